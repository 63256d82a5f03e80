#include "common/exit_event.h"
#include "common/user_dirs.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keyferry {

void PrintTo(EventPresence p, std::ostream* os) {
  switch (p) {
    case EventPresence::kPresent: *os << "kPresent"; return;
    case EventPresence::kAbsent: *os << "kAbsent"; return;
    case EventPresence::kFailed: *os << "kFailed"; return;
  }
  *os << "EventPresence(" << static_cast<int>(p) << ")";
}

void PrintTo(ExitEventHolder::CreateResult r, std::ostream* os) {
  switch (r) {
    case ExitEventHolder::CreateResult::kCreated: *os << "kCreated"; return;
    case ExitEventHolder::CreateResult::kAlreadyExists: *os << "kAlreadyExists"; return;
    case ExitEventHolder::CreateResult::kFailed: *os << "kFailed"; return;
  }
  *os << "CreateResult(" << static_cast<int>(r) << ")";
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uid_t kNobody = 65534;
constexpr auto kGenerous = std::chrono::seconds(10);

// Runs `body` in a forked child and returns its pid; the child ends with
// _exit(body()). Fork only while this process runs no other thread.
pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit code, or 128 + the signal that ended it.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads one byte from `fd`, waiting at most a generous while.
std::optional<char> ReadByte(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1) {
    return std::nullopt;
  }
  char c = 0;
  if (read(fd, &c, 1) != 1) return std::nullopt;
  return c;
}

// Every test gets a sandbox of its own: XDG_RUNTIME_DIR and TMPDIR (the base
// of the fallback place) both point into a fresh temporary directory.
class ExitEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kf-exit-event-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    root_ = name;
    runtime_dir_ = root_ + "/run";
    tmp_dir_ = root_ + "/tmp";
    ASSERT_EQ(mkdir(runtime_dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp_dir_.c_str(), 0700), 0);
    SaveEnv("XDG_RUNTIME_DIR", &saved_runtime_dir_);
    SaveEnv("TMPDIR", &saved_tmpdir_);
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    setenv("TMPDIR", tmp_dir_.c_str(), 1);
  }

  void TearDown() override {
    RestoreEnv("XDG_RUNTIME_DIR", saved_runtime_dir_);
    RestoreEnv("TMPDIR", saved_tmpdir_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Switches to the place used when there is no runtime dir.
  void UseFallback() { unsetenv("XDG_RUNTIME_DIR"); }
  std::string RuntimePlace() const { return runtime_dir_ + "/keyferry"; }
  std::string FallbackPlace() const { return tmp_dir_ + "/keyferry-" + std::to_string(getuid()); }

  // Everything in the sandbox, to show that a call made nothing.
  std::set<std::string> SandboxEntries() const {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root_)) entries.insert(e.path());
    return entries;
  }

  static std::unique_ptr<ExitEventHolder> MustCreate() {
    ExitEventHolder::CreateResult result;
    std::string error;
    auto holder = ExitEventHolder::Create(&result, &error);
    EXPECT_EQ(result, ExitEventHolder::CreateResult::kCreated) << error;
    EXPECT_NE(holder, nullptr);
    return holder;
  }

  static EventPresence Probe() {
    std::string error;
    EventPresence p = ProbeExitEvent(&error);
    EXPECT_NE(p, EventPresence::kFailed) << error;
    return p;
  }

  static EventPresence Set() {
    std::string error;
    EventPresence p = SetExitEvent(&error);
    EXPECT_NE(p, EventPresence::kFailed) << error;
    return p;
  }

  std::string root_, runtime_dir_, tmp_dir_;

 private:
  static void SaveEnv(const char* name, std::optional<std::string>* saved) {
    const char* value = std::getenv(name);
    if (value != nullptr) *saved = value;
  }
  static void RestoreEnv(const char* name, const std::optional<std::string>& saved) {
    if (saved) {
      setenv(name, saved->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> saved_runtime_dir_, saved_tmpdir_;
};

TEST_F(ExitEventTest, ProbeAndSetWithoutServerLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool fallback;
    EventPresence (*call)(std::string*);
  };
  const Case cases[] = {
      {"probe, runtime dir", false, ProbeExitEvent},
      {"set, runtime dir", false, SetExitEvent},
      {"probe, fallback place", true, ProbeExitEvent},
      {"set, fallback place", true, SetExitEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fallback) UseFallback();
    const auto before = SandboxEntries();
    std::string error;
    EXPECT_EQ(c.call(&error), EventPresence::kAbsent) << error;
    EXPECT_EQ(SandboxEntries(), before);
  }
}

TEST_F(ExitEventTest, OneHolderAtATimeAndGoneWithIt) {
  auto holder = MustCreate();
  EXPECT_EQ(Probe(), EventPresence::kPresent);

  ExitEventHolder::CreateResult result;
  std::string error;
  EXPECT_EQ(ExitEventHolder::Create(&result, &error), nullptr);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kAlreadyExists);
  EXPECT_EQ(Probe(), EventPresence::kPresent) << "the refused second holder took the event away";

  holder.reset();
  EXPECT_EQ(Probe(), EventPresence::kAbsent);
  EXPECT_EQ(Set(), EventPresence::kAbsent);
  holder = MustCreate();
  EXPECT_FALSE(holder->IsSet()) << "a new event starts unset";
}

TEST_F(ExitEventTest, SettingWakesWaitAndStaysSet) {
  struct Case {
    const char* name;
    std::function<void(ExitEventHolder*)> set;
  };
  const Case cases[] = {
      {"SetExitEvent, as another process would",
       [](ExitEventHolder*) { EXPECT_EQ(Set(), EventPresence::kPresent); }},
      {"Set, from within the holder's process", [](ExitEventHolder* h) { h->Set(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MustCreate();
    ASSERT_FALSE(holder->IsSet());
    std::promise<void> woke;
    std::thread waiter([&] {
      holder->Wait();
      woke.set_value();
    });
    c.set(holder.get());
    const bool woken = woke.get_future().wait_for(kGenerous) == std::future_status::ready;
    EXPECT_TRUE(woken) << "Wait() did not return";
    if (!woken) holder->Set();  // let the waiter go so the test can end
    waiter.join();

    EXPECT_TRUE(holder->IsSet());
    holder->Wait();  // returns at once: the event stays set
    EXPECT_EQ(Set(), EventPresence::kPresent) << "a set event can be set again";
    EXPECT_TRUE(holder->IsSet());
    EXPECT_EQ(Probe(), EventPresence::kPresent) << "setting does not remove the event";
  }
}

TEST_F(ExitEventTest, KilledHolderLeavesNothingThatBlocksTheNext) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = ForkChild([&] {
    ExitEventHolder::CreateResult result;
    std::string error;
    auto holder = ExitEventHolder::Create(&result, &error);
    if (holder == nullptr) return 1;
    if (write(ready[1], "R", 1) != 1) return 2;
    for (;;) pause();
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  const std::optional<char> byte = ReadByte(ready[0]);
  close(ready[0]);
  if (!byte) {
    kill(child, SIGKILL);
    WaitChild(child);
    FAIL() << "the child did not create the event";
  }
  EXPECT_EQ(Probe(), EventPresence::kPresent);

  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);

  EXPECT_EQ(Probe(), EventPresence::kAbsent);
  EXPECT_EQ(Set(), EventPresence::kAbsent);
  auto holder = MustCreate();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(Set(), EventPresence::kPresent) << "the new holder must hear requests";
  EXPECT_TRUE(holder->IsSet());
}

TEST_F(ExitEventTest, ServerStartingDuringAProbeEnds) {
  // A probe holds the lock shared for an instant; a holder that starts in
  // that instant must count the event as taken, like a second server.
  MustCreate().reset();  // leaves the lock file, unheld
  const std::string lock_path = RuntimePlace() + "/KEYFERRY_Exit_Event.lock";
  int probe_fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe_fd, 0) << lock_path << ": " << std::strerror(errno);
  ASSERT_EQ(flock(probe_fd, LOCK_SH | LOCK_NB), 0);

  ExitEventHolder::CreateResult result;
  std::string error;
  EXPECT_EQ(ExitEventHolder::Create(&result, &error), nullptr);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kAlreadyExists);

  close(probe_fd);
  EXPECT_NE(MustCreate(), nullptr);
}

TEST_F(ExitEventTest, HolderThatDoesNotAnswerIsReportedWithItsPath) {
  // Someone holds the lock but listens on no socket.
  ASSERT_EQ(mkdir(RuntimePlace().c_str(), 0700), 0);
  const std::string lock_path = RuntimePlace() + "/KEYFERRY_Exit_Event.lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  std::string error;
  EXPECT_EQ(SetExitEvent(&error), EventPresence::kFailed);
  EXPECT_THAT(error, HasSubstr(RuntimePlace() + "/KEYFERRY_Exit_Event.sock"));
  close(fd);
}

TEST_F(ExitEventTest, PlaceIsMadePrivate) {
  struct Case {
    const char* name;
    const char* runtime_dir;  // nullptr: unset; "": the sandbox's own
    bool fallback_place;
  };
  const Case cases[] = {
      {"runtime dir", "", false},
      {"no runtime dir", nullptr, true},
      {"relative runtime dir is ignored", "run", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_dir == nullptr) {
      UseFallback();
    } else if (c.runtime_dir[0] != '\0') {
      setenv("XDG_RUNTIME_DIR", c.runtime_dir, 1);
    }
    const std::string place = c.fallback_place ? FallbackPlace() : RuntimePlace();
    {
      auto holder = MustCreate();
      struct stat st;
      ASSERT_EQ(lstat(place.c_str(), &st), 0) << place;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, getuid());
      EXPECT_EQ(Probe(), EventPresence::kPresent);
      EXPECT_EQ(Set(), EventPresence::kPresent);
      EXPECT_TRUE(holder->IsSet());
    }
    std::error_code ignored;
    fs::remove_all(place, ignored);
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }
}

TEST_F(ExitEventTest, MissingRuntimeDirIsReportedAndProbeMakesNothing) {
  const std::string missing = root_ + "/no-such-dir";
  setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
  const auto before = SandboxEntries();
  EXPECT_EQ(Probe(), EventPresence::kAbsent);
  EXPECT_EQ(Set(), EventPresence::kAbsent);
  EXPECT_EQ(SandboxEntries(), before);

  ExitEventHolder::CreateResult result;
  std::string error;
  EXPECT_EQ(ExitEventHolder::Create(&result, &error), nullptr);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kFailed);
  EXPECT_THAT(error, HasSubstr("cannot create " + missing + "/keyferry"));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

TEST_F(ExitEventTest, UnsafePlaceIsRefused) {
  struct Case {
    const char* name;
    bool fallback;
    bool needs_root;
    std::function<void(const std::string& place)> make;
    const char* reason;
  };
  const std::string elsewhere = root_ + "/elsewhere";
  const Case cases[] = {
      {"runtime place is a symlink", false, false,
       [&](const std::string& place) {
         mkdir(elsewhere.c_str(), 0700);
         ASSERT_EQ(symlink(elsewhere.c_str(), place.c_str()), 0);
       },
       "is a symbolic link"},
      {"fallback open to others", true, false,
       [](const std::string& place) {
         ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
         ASSERT_EQ(chmod(place.c_str(), 0755), 0);
       },
       "mode 0755, must be 0700"},
      {"fallback open to the group", true, false,
       [](const std::string& place) {
         ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
         ASSERT_EQ(chmod(place.c_str(), 0770), 0);
       },
       "mode 0770, must be 0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && getuid() != 0) continue;
    if (c.fallback) UseFallback();
    const std::string place = c.fallback ? FallbackPlace() : RuntimePlace();
    c.make(place);

    ExitEventHolder::CreateResult result;
    std::string error;
    EXPECT_EQ(ExitEventHolder::Create(&result, &error), nullptr);
    EXPECT_EQ(result, ExitEventHolder::CreateResult::kFailed);
    EXPECT_THAT(error, HasSubstr(place));
    EXPECT_THAT(error, HasSubstr(c.reason));

    error.clear();
    EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kFailed);
    EXPECT_THAT(error, HasSubstr(c.reason));
    error.clear();
    EXPECT_EQ(SetExitEvent(&error), EventPresence::kFailed);
    EXPECT_THAT(error, HasSubstr(c.reason));
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through a refused symlink";
    }

    std::error_code ignored;
    fs::remove_all(place, ignored);
    fs::remove_all(elsewhere, ignored);
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }
}

// Without a runtime dir, a fallback name that someone else holds (a
// symlink, a file, another user's directory) is passed by: the event lives
// in a private directory of this user's beside it, found again by every
// later call, and nothing is made through the name.
TEST_F(ExitEventTest, TakenFallbackNameGivesAPlaceOfOurOwn) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& place)> make;
  };
  const std::string elsewhere = root_ + "/elsewhere";
  const Case cases[] = {
      {"a symlink to a private dir", false,
       [&](const std::string& place) {
         mkdir(elsewhere.c_str(), 0700);
         ASSERT_EQ(symlink(elsewhere.c_str(), place.c_str()), 0);
       }},
      {"a file", false,
       [](const std::string& place) {
         int fd = open(place.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
       }},
      {"another user's directory", true,
       [](const std::string& place) {
         ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
         ASSERT_EQ(chown(place.c_str(), kNobody, kNobody), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && getuid() != 0) continue;
    UseFallback();
    const std::string place = FallbackPlace();
    c.make(place);

    ExitEventHolder::CreateResult result;
    std::string error;
    auto holder = ExitEventHolder::Create(&result, &error);
    ASSERT_NE(holder, nullptr) << error;
    EXPECT_EQ(result, ExitEventHolder::CreateResult::kCreated);
    EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kPresent) << error;
    const std::string own = PrivateRuntimeDirPath();
    EXPECT_EQ(own.rfind(place + ".", 0), 0u) << own;
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through the symlink";
    }
    holder.reset();

    std::error_code ignored;
    fs::remove_all(place, ignored);
    fs::remove_all(own, ignored);
    fs::remove_all(elsewhere, ignored);
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }
}

TEST_F(ExitEventTest, OtherUserCannotSetIt) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  enum Outcome { kRefusedAtConnect = 10, kClosedWithoutAnswer, kAnswered, kApiFailed, kApiSet,
                 kApiAbsent, kChildBroken };
  struct Case {
    const char* name;
    bool through_api;      // SetExitEvent, or a raw connection to the socket
    bool doors_open;       // directories and socket opened to others, leaving the uid check
    Outcome expected;
  };
  const Case cases[] = {
      {"SetExitEvent", true, false, kApiFailed},
      {"raw connection", false, false, kRefusedAtConnect},
      {"raw connection, only the peer check in the way", false, true, kClosedWithoutAnswer},
  };
  const std::string socket_path = RuntimePlace() + "/KEYFERRY_Exit_Event.sock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child is forked before the holder starts its thread; it waits for
    // the go byte before it acts.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = ForkChild([&]() -> int {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 1) return kChildBroken;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        return kChildBroken;
      }
      if (c.through_api) {
        std::string error;
        switch (SetExitEvent(&error)) {
          case EventPresence::kPresent: return kApiSet;
          case EventPresence::kAbsent: return kApiAbsent;
          case EventPresence::kFailed: return kApiFailed;
        }
      }
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return kRefusedAtConnect;
      }
      if (send(fd, "S", 1, MSG_NOSIGNAL) != 1) return kClosedWithoutAnswer;
      std::optional<char> answer = ReadByte(fd);
      return answer ? kAnswered : kClosedWithoutAnswer;
    });
    ASSERT_GT(child, 0);
    close(go[0]);

    auto holder = MustCreate();
    if (c.doors_open) {
      for (const std::string& dir : {root_, runtime_dir_, RuntimePlace()}) {
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0) << dir;
      }
      ASSERT_EQ(chmod(socket_path.c_str(), 0777), 0);
    }
    ASSERT_EQ(write(go[1], "G", 1), 1);
    close(go[1]);
    EXPECT_EQ(WaitChild(child), c.expected);
    EXPECT_FALSE(holder->IsSet());
    for (const std::string& dir : {root_, runtime_dir_, RuntimePlace()}) chmod(dir.c_str(), 0700);
    EXPECT_EQ(Probe(), EventPresence::kPresent);
    holder.reset();
  }
}

TEST_F(ExitEventTest, TheServersOwnRequestsReachItsHandler) {
  std::string answer, error;
  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kAbsent);
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kAbsent);

  auto holder = MustCreate();
  // A server that has not installed its handler yet says so.
  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kFailed);
  EXPECT_NE(error.find("does not take this request"), std::string::npos) << error;

  std::vector<long long> asked;
  ServerRequestHandler handler;
  handler.openPairing = [&](std::chrono::seconds duration) {
    asked.push_back(duration.count());
    return "pairing: open for " + std::to_string(duration.count()) + " s";
  };
  // Longer than one read of the socket's buffer takes.
  handler.report = [] { return "refused: 192.168.1.77\n" + std::string(100000, 'x'); };
  holder->SetRequestHandler(handler);

  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kPresent)
      << error;
  EXPECT_EQ(answer, "pairing: open for 600 s");
  EXPECT_EQ(RequestPairing(std::chrono::seconds(0), &answer, &error), EventPresence::kPresent)
      << error;
  EXPECT_EQ(asked, (std::vector<long long>{600, 0}));
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kPresent) << error;
  EXPECT_EQ(answer.rfind("refused: 192.168.1.77\n", 0), 0u);
  EXPECT_EQ(answer.size(), 64u * 1024) << "cut at the answer's bound";
  EXPECT_FALSE(holder->IsSet()) << "a request of the server's own is not a stop";

  // Once the handler is taken away, its owner may go: nothing reaches it.
  holder->SetRequestHandler({});
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kFailed);
  EXPECT_EQ(SetExitEvent(&error), EventPresence::kPresent) << error;
  EXPECT_TRUE(holder->IsSet());
}

TEST_F(ExitEventTest, WaitForExitEventGone) {
  std::string error;
  EXPECT_EQ(WaitForExitEventGone(std::chrono::milliseconds(0), &error), EventPresence::kAbsent)
      << error;

  auto holder = MustCreate();
  EXPECT_EQ(WaitForExitEventGone(std::chrono::milliseconds(50), &error), EventPresence::kPresent)
      << "still held at the time-out";

  // A stand-in server: ends when the event is set.
  std::thread server([h = std::move(holder)]() mutable {
    h->Wait();
    h.reset();
  });
  EXPECT_EQ(Set(), EventPresence::kPresent);
  EXPECT_EQ(WaitForExitEventGone(kGenerous, &error), EventPresence::kAbsent) << error;
  server.join();
  EXPECT_THAT(error, IsEmpty());
}

}  // namespace
}  // namespace keyferry

namespace keyferry {
namespace {

// A server flooded with connections may have no descriptor left when the
// stop comes; the holder keeps one in reserve for the request.
TEST_F(ExitEventTest, HolderWithoutFreeDescriptorsStillAnswers) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = ForkChild([&] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    auto holder = MustCreate();
    if (holder == nullptr) return 2;
    int filled = 0;
    while (fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) ++filled;
    if (errno != EMFILE || filled == 0) return 3;
    if (write(ready[1], "R", 1) != 1) return 4;
    for (;;) pause();
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  const bool ready_seen = ReadByte(ready[0]).has_value();
  EXPECT_TRUE(ready_seen) << "the child did not use up its descriptors";
  if (ready_seen) {
    // The holder answers only once it has set the event.
    std::string error;
    EXPECT_EQ(SetExitEvent(&error), EventPresence::kPresent) << error;
  }
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL) << "the child failed on its own";
  close(ready[0]);
}

// A request that waited until its client gave up (here: the holder was
// stopped) is not carried out when the holder reads it later: the client
// has already said that the server was not stopped.
TEST_F(ExitEventTest, RequestReadAfterItsClientGaveUpIsDropped) {
  int ready[2], ask[2], tell[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(ask), 0);
  ASSERT_EQ(pipe(tell), 0);
  pid_t child = ForkChild([&] {
    auto holder = MustCreate();
    if (holder == nullptr) return 1;
    if (write(ready[1], "R", 1) != 1) return 2;
    char byte;
    if (read(ask[0], &byte, 1) != 1) return 3;
    return write(tell[1], holder->IsSet() ? "S" : "N", 1) == 1 ? 0 : 4;
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  close(ask[0]);
  close(tell[1]);
  ASSERT_TRUE(ReadByte(ready[0]).has_value()) << "the child did not create the event";

  ASSERT_EQ(kill(child, SIGSTOP), 0);
  // kill() returns before every thread of the child has stopped; the stop is
  // reported only once all have.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::string error;
  EXPECT_EQ(SetExitEvent(&error), EventPresence::kFailed);
  EXPECT_THAT(error, HasSubstr("no answer"));
  ASSERT_EQ(kill(child, SIGCONT), 0);

  // The holder serves connections in order: once it has closed this later
  // one (a request it rejects), it has read the stale one too.
  const std::string socket_path = RuntimePlace() + "/KEYFERRY_Exit_Event.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  const char rejected[9] = {'X'};
  ASSERT_EQ(send(fd, rejected, sizeof rejected, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof rejected));
  EXPECT_EQ(ReadByte(fd), std::nullopt) << "closed without an answer";
  close(fd);

  ASSERT_EQ(write(ask[1], "?", 1), 1);
  EXPECT_EQ(ReadByte(tell[0]), std::optional<char>('N')) << "the stale request set the event";
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(Set(), EventPresence::kAbsent);
  close(ready[0]);
  close(ask[1]);
  close(tell[0]);
}

}  // namespace
}  // namespace keyferry
