// The exit event on Linux. Its place is a private directory of the user:
// $XDG_RUNTIME_DIR/keyferry, or ${TMPDIR:-/tmp}/keyferry-UID without a runtime
// dir. In it:
//
//   KEYFERRY_Exit_Event.lock  flock(LOCK_EX)'d by the holder for its whole
//                             life. The kernel drops the lock when the holder's
//                             process ends in any way, kill -9 included, so a
//                             lock file that nobody holds means "absent" and a
//                             crashed server blocks nobody. The file is never
//                             removed: unlinking a lock file lets two processes
//                             lock two different inodes of the same name.
//   KEYFERRY_Exit_Event.sock  the holder's listening Unix stream socket. A
//                             client sends a request (kSetRequest, or one of
//                             the server's own: pairing, report), the time
//                             by which it wants the answer and an argument;
//                             the holder, if the peer runs as the same uid
//                             and that time is not too near, acts and
//                             answers. Bound only while the lock is held, so
//                             an old socket file found then is stale.
//
// A request that waited in the listener's queue until its client gave up (a
// stopped holder, one short of descriptors) is dropped when it is finally
// read: a client that reported "not stopped" must not have stopped it. The
// time is CLOCK_MONOTONIC (steady_clock), which client and holder on one
// machine share. To answer at once even when every other descriptor of the
// process is taken (a flood of scanner connections), the holder keeps one
// descriptor in reserve and gives it up for the accept of a request.
//
// A probe opens the lock file read-only and tries LOCK_SH without blocking:
// it creates nothing, and a holder that starts in that very instant finds the
// lock taken and ends, as a second server would.

#include "common/exit_event.h"

#include "common/user_dirs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace keyferry {
namespace {

constexpr char kLockFileName[] = "KEYFERRY_Exit_Event.lock";
constexpr char kSocketFileName[] = "KEYFERRY_Exit_Event.sock";
constexpr char kSetRequest = 'S';
constexpr char kSetAnswer = 'S';
constexpr char kPairingRequest = 'P';  // argument: seconds the window stays open; 0 closes it
constexpr char kReportRequest = 'R';   // argument unused
constexpr char kNotServedAnswer = '?';  // a request the holder has no handler for (yet)
// The request: its kind, then the client's deadline as steady_clock
// nanoseconds since its epoch, then the argument (both std::int64_t, host
// byte order). kSetAnswer is one byte; the answer to the server's own
// requests is the request's kind, a std::uint32_t length and that much text.
constexpr std::size_t kRequestSize = 1 + 2 * sizeof(std::int64_t);
constexpr std::uint32_t kMaxAnswerText = 64 * 1024;

// How long SetExitEvent waits for a holder to listen and answer, and how long
// the holder waits for a connected client's request.
constexpr std::chrono::milliseconds kSetTimeout{2000};
constexpr int kRequestTimeoutMs = 1000;
// The holder takes a request only while at least this much of the client's
// time is left, so that its answer arrives before the client gives up.
constexpr std::chrono::milliseconds kAnswerMargin{250};
constexpr std::chrono::milliseconds kRetryPause{10};
constexpr std::chrono::milliseconds kGonePollPeriod{5};

// The one place where an OS error becomes text.
std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The event's directory, checked to be private to this user, and open.
struct EventPlace {
  std::string dir;
  UniqueFd dir_fd;
  std::string LockPath() const { return dir + "/" + kLockFileName; }
  std::string SocketPath() const { return dir + "/" + kSocketFileName; }
};

enum class PlaceResult { kOpen, kMissing, kFailed };

// Opens the event's directory, creating it first when `create`. Without
// `create` a missing directory is kMissing and nothing is made. The directory
// must be a real directory (not a symlink), owned by this user and closed to
// group and others: anyone who could write there could pose as the server.
PlaceResult OpenPlace(bool create, EventPlace* place, std::string* error) {
  place->dir = PrivateRuntimeDirPath();
  const std::string& dir = place->dir;
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = PosixError("cannot create " + dir, errno);
    return PlaceResult::kFailed;
  }
  struct stat link_st;
  if (lstat(dir.c_str(), &link_st) != 0) {
    if (errno == ENOENT && !create) return PlaceResult::kMissing;
    *error = PosixError("cannot examine " + dir, errno);
    return PlaceResult::kFailed;
  }
  if (S_ISLNK(link_st.st_mode)) {
    *error = dir + " is a symbolic link; refusing to use it for the exit event";
    return PlaceResult::kFailed;
  }
  if (!S_ISDIR(link_st.st_mode)) {
    *error = dir + " is not a directory; refusing to use it for the exit event";
    return PlaceResult::kFailed;
  }
  if (link_st.st_uid != getuid()) {
    *error = dir + " is owned by uid " + std::to_string(link_st.st_uid) + ", not by uid " +
             std::to_string(getuid()) + "; refusing to use it for the exit event";
    return PlaceResult::kFailed;
  }
  if ((link_st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(link_st.st_mode & 07777));
    *error = dir + " is accessible to group or others (mode " + mode +
             ", must be 0700); refusing to use it for the exit event";
    return PlaceResult::kFailed;
  }
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *error = PosixError("cannot open " + dir, errno);
    return PlaceResult::kFailed;
  }
  // The checks above were made on a path; make sure they hold for what was
  // opened.
  struct stat fd_st;
  if (fstat(fd.get(), &fd_st) != 0) {
    *error = PosixError("cannot examine " + dir, errno);
    return PlaceResult::kFailed;
  }
  if (fd_st.st_dev != link_st.st_dev || fd_st.st_ino != link_st.st_ino) {
    *error = dir + " was replaced while being opened; refusing to use it for the exit event";
    return PlaceResult::kFailed;
  }
  place->dir_fd = std::move(fd);
  return PlaceResult::kOpen;
}

bool FillSocketAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) {
    *error = "socket path " + path + " is too long (at most " +
             std::to_string(sizeof addr->sun_path - 1) + " bytes)";
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits for `fd` to become readable, or for `wake_fd` (when >= 0). Returns
// false on time-out, on a wake-up or on a poll error.
bool WaitReadable(int fd, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int n = poll(fds, count, timeout_ms);
    if (n < 0 && errno == EINTR) continue;  // the time-out restarts; bounded all the same
    if (n <= 0) return false;
    if (count == 2 && fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

EventPresence ProbeAt(const EventPlace& place, std::string* error) {
  UniqueFd lock(openat(place.dir_fd.get(), kLockFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) {
    if (errno == ENOENT) return EventPresence::kAbsent;
    *error = PosixError("cannot open " + place.LockPath(), errno);
    return EventPresence::kFailed;
  }
  if (flock(lock.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return EventPresence::kPresent;
    *error = PosixError("cannot lock " + place.LockPath(), errno);
    return EventPresence::kFailed;
  }
  return EventPresence::kAbsent;  // closing `lock` drops the shared lock
}

class PosixExitEventHolder final : public ExitEventHolder {
 public:
  PosixExitEventHolder(UniqueFd lock, UniqueFd listener, UniqueFd wake, UniqueFd reserve,
                       std::string socket_path)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        reserve_(std::move(reserve)),
        socket_path_(std::move(socket_path)) {}

  // Starts the thread that hears set requests; false (with *error) when it
  // cannot be started.
  bool Start(std::string* error) {
    try {
      requests_thread_ = std::thread([this] { ServeRequests(); });
    } catch (const std::system_error& e) {
      *error = std::string("cannot start the exit event's thread: ") + e.what();
      return false;
    }
    return true;
  }

  ~PosixExitEventHolder() override {
    if (requests_thread_.joinable()) {
      const std::uint64_t one = 1;
      ssize_t ignored = write(wake_.get(), &one, sizeof one);
      (void)ignored;
      requests_thread_.join();
    }
    // The socket file goes before the lock: once the lock is released the
    // next holder may bind a socket of the same name, which must not be
    // removed by us.
    unlink(socket_path_.c_str());
    listener_.Reset();
    lock_.Reset();
  }

  void Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    set_cv_.wait(lock, [this] { return set_; });
  }

  void Set() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    set_cv_.notify_all();
  }

  bool IsSet() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

  void SetRequestHandler(ServerRequestHandler handler) override {
    std::lock_guard<std::mutex> lock(handler_mu_);
    handler_ = std::move(handler);
  }

 private:
  // Runs on requests_thread_ until the wake fd is written.
  void ServeRequests() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // cannot happen with two valid fds; the event just stops hearing requests
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd conn = AcceptRequest();
      if (!conn.valid()) {
        // EAGAIN/ECONNABORTED: the client went away. Out of descriptors
        // without a reserve, or out of memory: pause rather than spin, but
        // stay wakeable.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
          pollfd wake = {wake_.get(), POLLIN, 0};
          if (poll(&wake, 1, 100) > 0) return;
        }
        continue;
      }
      Answer(conn.get());
      conn.Reset();
      KeepReserve();
    }
  }

  // Accepts one client. When the process has run out of descriptors, the
  // reserve is given up for it; KeepReserve takes it back once the client is
  // closed. Another thread may take the freed number first; the reserve is
  // then missing until a descriptor comes free, and requests wait for that.
  UniqueFd AcceptRequest() {
    KeepReserve();
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid() || (errno != EMFILE && errno != ENFILE) || !reserve_.valid()) return conn;
    reserve_.Reset();
    return UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  void KeepReserve() {
    if (!reserve_.valid()) reserve_ = UniqueFd(fcntl(wake_.get(), F_DUPFD_CLOEXEC, 0));
  }

  // One client: only a process of our own uid may set the event; any other
  // is closed without a word.
  void Answer(int conn) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
    char request[kRequestSize];
    std::size_t got = 0;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    while (got < sizeof request) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(conn, wake_.get(), static_cast<int>(left.count()))) {
        return;
      }
      ssize_t n = recv(conn, request + got, sizeof request - got, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    std::int64_t deadline_ns;
    std::memcpy(&deadline_ns, request + 1, sizeof deadline_ns);
    std::int64_t argument;
    std::memcpy(&argument, request + 1 + sizeof deadline_ns, sizeof argument);
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    if (now_ns > deadline_ns - std::chrono::nanoseconds(kAnswerMargin).count()) {
      return;  // its client has given up, or will before an answer arrives
    }
    if (request[0] == kSetRequest) {
      Set();
      send(conn, &kSetAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
    if (request[0] != kPairingRequest && request[0] != kReportRequest) return;
    char kind = request[0];
    std::string text;
    {
      // Held during the call: SetRequestHandler waits for it, so its owner
      // may go away once that returns.
      std::lock_guard<std::mutex> lock(handler_mu_);
      if (kind == kPairingRequest && handler_.openPairing) {
        text = handler_.openPairing(std::chrono::seconds(std::max<std::int64_t>(argument, 0)));
      } else if (kind == kReportRequest && handler_.report) {
        text = handler_.report();
      } else {
        kind = kNotServedAnswer;
      }
    }
    if (text.size() > kMaxAnswerText) text.resize(kMaxAnswerText);
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    std::string answer(1, kind);
    answer.append(reinterpret_cast<const char*>(&length), sizeof length);
    answer += text;
    // The client waits for the whole answer; the socket's buffer holds it.
    send(conn, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  UniqueFd lock_;      // holds LOCK_EX for the holder's life
  UniqueFd listener_;  // non-blocking listening socket at socket_path_
  UniqueFd wake_;      // eventfd; written by the destructor to end the thread
  UniqueFd reserve_;   // a spare descriptor (a dup of wake_); see AcceptRequest
  const std::string socket_path_;
  std::thread requests_thread_;

  mutable std::mutex mu_;
  std::condition_variable set_cv_;
  bool set_ = false;  // guarded by mu_; never goes back to false

  std::mutex handler_mu_;
  ServerRequestHandler handler_;  // guarded by handler_mu_
};

enum class RequestResult { kAnswered, kNoListener, kFailed };

// Reads up to `size` bytes until `deadline`; false on time-out or error.
bool ReceiveAll(int fd, char* data, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!WaitReadable(fd, -1, static_cast<int>(std::max<long long>(left.count(), 0)))) {
      return false;
    }
    ssize_t n = recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the request `kind` with `argument` to the holder listening at
// `path` and waits until `deadline` for its answer: for a set request the
// answer byte only, else the text into *text. kNoListener: nobody listens
// there (a holder that is just starting or ending) or it hung up without an
// answer.
RequestResult SendRequest(const std::string& path, char kind, std::int64_t argument,
                          std::chrono::steady_clock::time_point deadline, std::string* text,
                          std::string* error) {
  sockaddr_un addr;
  if (!FillSocketAddress(path, &addr, error)) return RequestResult::kFailed;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    *error = PosixError("cannot create a socket to reach " + path, errno);
    return RequestResult::kFailed;
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EAGAIN: the holder's backlog is full; try again like a missing listener.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) {
      return RequestResult::kNoListener;
    }
    *error = PosixError("cannot connect to " + path, errno);
    return RequestResult::kFailed;
  }
  char request[kRequestSize];
  request[0] = kind;
  const std::int64_t deadline_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  std::memcpy(request + 1, &deadline_ns, sizeof deadline_ns);
  std::memcpy(request + 1 + sizeof deadline_ns, &argument, sizeof argument);
  // A fresh Unix socket takes a request this small in one piece.
  if (send(fd.get(), request, sizeof request, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof request)) {
    if (errno == EPIPE || errno == ECONNRESET) return RequestResult::kNoListener;
    *error = PosixError("cannot send the set request to " + path, errno);
    return RequestResult::kFailed;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!WaitReadable(fd.get(), -1, static_cast<int>(std::max<long long>(left.count(), 0)))) {
    *error = "no answer from the server at " + path + " within " +
             std::to_string(kSetTimeout.count()) + " ms";
    return RequestResult::kFailed;
  }
  char answer = 0;
  ssize_t n = recv(fd.get(), &answer, 1, 0);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return RequestResult::kNoListener;
  if (n < 0) {
    *error = PosixError("cannot read the answer from " + path, errno);
    return RequestResult::kFailed;
  }
  if (kind == kSetRequest && answer == kSetAnswer) return RequestResult::kAnswered;
  if (answer == kNotServedAnswer && kind != kSetRequest) {
    *error = "the server at " + path + " does not take this request (yet)";
    return RequestResult::kFailed;
  }
  if (kind != kSetRequest && answer == kind) {
    std::uint32_t length = 0;
    if (ReceiveAll(fd.get(), reinterpret_cast<char*>(&length), sizeof length, deadline) &&
        length <= kMaxAnswerText) {
      text->assign(length, '\0');
      if (ReceiveAll(fd.get(), text->data(), length, deadline)) return RequestResult::kAnswered;
    }
    *error = "the server at " + path + " sent a broken answer";
    return RequestResult::kFailed;
  }
  *error = "unexpected answer from the server at " + path;
  return RequestResult::kFailed;
}

// Opens the place and sends the request, retrying while a holder is between
// its lock and its socket.
EventPresence AskHolder(char kind, std::int64_t argument, std::string* text, std::string* error) {
  EventPlace place;
  switch (OpenPlace(/*create=*/false, &place, error)) {
    case PlaceResult::kMissing:
      return EventPresence::kAbsent;
    case PlaceResult::kFailed:
      return EventPresence::kFailed;
    case PlaceResult::kOpen:
      break;
  }
  const std::string socket_path = place.SocketPath();
  const auto deadline = std::chrono::steady_clock::now() + kSetTimeout;
  for (;;) {
    EventPresence presence = ProbeAt(place, error);
    if (presence != EventPresence::kPresent) return presence;
    switch (SendRequest(socket_path, kind, argument, deadline, text, error)) {
      case RequestResult::kAnswered:
        return EventPresence::kPresent;
      case RequestResult::kFailed:
        return EventPresence::kFailed;
      case RequestResult::kNoListener:
        break;  // a holder between its lock and its socket; look again
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "a server holds " + place.LockPath() + " but does not answer on " + socket_path;
      return EventPresence::kFailed;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

std::unique_ptr<ExitEventHolder> ExitEventHolder::Create(CreateResult* result,
                                                         std::string* error) {
  *result = CreateResult::kFailed;
  EventPlace place;
  if (OpenPlace(/*create=*/true, &place, error) != PlaceResult::kOpen) return nullptr;

  UniqueFd lock(openat(place.dir_fd.get(), kLockFileName,
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    *error = PosixError("cannot open " + place.LockPath(), errno);
    return nullptr;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      *result = CreateResult::kAlreadyExists;
      return nullptr;
    }
    *error = PosixError("cannot lock " + place.LockPath(), errno);
    return nullptr;
  }

  // We hold the lock, so a socket file left here belongs to a holder that
  // has died.
  const std::string socket_path = place.SocketPath();
  sockaddr_un addr;
  if (!FillSocketAddress(socket_path, &addr, error)) return nullptr;
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    *error = PosixError("cannot remove the stale " + socket_path, errno);
    return nullptr;
  }
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) {
    *error = PosixError("cannot create a socket for " + socket_path, errno);
    return nullptr;
  }
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *error = PosixError("cannot bind " + socket_path, errno);
    return nullptr;
  }
  // The directory already keeps others out; the socket's own mode is a second
  // fence, and the peer's uid a third.
  if (chmod(socket_path.c_str(), 0600) != 0 || listen(listener.get(), 16) != 0) {
    *error = PosixError("cannot listen on " + socket_path, errno);
    unlink(socket_path.c_str());
    return nullptr;
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd reserve(wake.valid() ? fcntl(wake.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!reserve.valid()) {
    *error = PosixError("cannot create an eventfd (and its spare) for the exit event", errno);
    unlink(socket_path.c_str());
    return nullptr;
  }

  auto holder = std::make_unique<PosixExitEventHolder>(std::move(lock), std::move(listener),
                                                       std::move(wake), std::move(reserve),
                                                       socket_path);
  if (!holder->Start(error)) return nullptr;  // the destructor removes the socket
  *result = CreateResult::kCreated;
  return holder;
}

EventPresence ProbeExitEvent(std::string* error) {
  EventPlace place;
  switch (OpenPlace(/*create=*/false, &place, error)) {
    case PlaceResult::kMissing:
      return EventPresence::kAbsent;
    case PlaceResult::kFailed:
      return EventPresence::kFailed;
    case PlaceResult::kOpen:
      break;
  }
  return ProbeAt(place, error);
}

EventPresence SetExitEvent(std::string* error) {
  std::string unused;
  return AskHolder(kSetRequest, 0, &unused, error);
}

EventPresence RequestPairing(std::chrono::seconds duration, std::string* answer,
                             std::string* error) {
  return AskHolder(kPairingRequest, duration.count(), answer, error);
}

EventPresence RequestServerReport(std::string* report, std::string* error) {
  return AskHolder(kReportRequest, 0, report, error);
}

EventPresence WaitForExitEventGone(std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    EventPresence presence = ProbeExitEvent(error);
    if (presence != EventPresence::kPresent) return presence;
    if (std::chrono::steady_clock::now() >= deadline) return EventPresence::kPresent;
    std::this_thread::sleep_for(kGonePollPeriod);
  }
}

}  // namespace keyferry
