// POSIX backend of the socket port: BSD sockets, poll() for every wait (no
// FD_SETSIZE limit) and an eventfd as the wake signal. OS errors leave here
// as errno values; SocketErrorText is the one place that turns them into
// text.
#include "common/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace keyferry {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text);
// these overloads take whichever the C library declares.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

sockaddr_in Ipv4SocketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// A blocking connect interrupted by a signal goes on in the background;
// wait for it to finish and take its result.
int FinishInterruptedConnect(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
    return so_error;
  }
}

}  // namespace

bool SocketsStartup(std::string*) { return true; }
void SocketsCleanup() {}

std::string SocketErrorText(int code) {
  char buffer[256] = {};
  return StrerrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
}

int MaxListenBacklog() { return SOMAXCONN; }

SocketHandle ListenTcp4(std::uint16_t port, int backlog, int* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return kInvalidSocket;
  }
  // SO_REUSEADDR lets a restarted server bind while connections of the
  // previous one linger in TIME_WAIT. Linux still refuses the bind (or the
  // listen) while another socket listens on the port.
  int on = 1;
  sockaddr_in sa = Ipv4SocketAddress(INADDR_ANY, port);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, backlog) != 0) {
    *error = errno;
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

std::uint16_t LocalPort(SocketHandle s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

bool LocalEndpoint(SocketHandle s, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET) {
    return false;
  }
  *address = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return true;
}

SocketHandle AcceptTcp4(SocketHandle listener, std::uint32_t* peer_address,
                        std::uint16_t* peer_port, int* error) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&sa), &len,
                     SOCK_CLOEXEC);
    if (fd >= 0) {
      *peer_address = ntohl(sa.sin_addr.s_addr);
      *peer_port = ntohs(sa.sin_port);
      return fd;
    }
    if (errno == EINTR) continue;
    *error = errno;
    return kInvalidSocket;
  }
}

SocketHandle ConnectTcp4(std::uint32_t address, std::uint16_t port, int* error,
                         std::uint32_t source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return kInvalidSocket;
  }
  if (source != 0) {
    sockaddr_in from = Ipv4SocketAddress(source, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      *error = errno;
      close(fd);
      return kInvalidSocket;
    }
  }
  sockaddr_in sa = Ipv4SocketAddress(address, port);
  int result = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    result = errno == EINTR ? FinishInterruptedConnect(fd) : errno;
  }
  if (result != 0) {
    *error = result;
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

bool SetNonBlocking(SocketHandle s, int* error) {
  int fd = static_cast<int>(s);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *error = errno;
    return false;
  }
  return true;
}

long Receive(SocketHandle s, void* buffer, std::size_t size, int* error) {
  for (;;) {
    ssize_t n = recv(static_cast<int>(s), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

long Send(SocketHandle s, const void* data, std::size_t size, int* error) {
  for (;;) {
    ssize_t n = send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void ShutdownSocket(SocketHandle s) { shutdown(static_cast<int>(s), SHUT_RDWR); }

void CloseSocket(SocketHandle s) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  close(static_cast<int>(s));
}

// The eventfd's counter is the state: non-zero is set. Set adds one, Reset
// reads (and so zeroes) it; both are single atomic system calls.
WakeSignal::WakeSignal() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  handle_ = fd >= 0 ? fd : kInvalidSocket;
}

WakeSignal::~WakeSignal() {
  if (ok()) close(static_cast<int>(handle_));
}

void WakeSignal::Set() {
  if (!ok()) return;
  std::uint64_t one = 1;
  // Fails only with EAGAIN when the counter is about to overflow, and then
  // the signal is set already.
  [[maybe_unused]] ssize_t n = write(static_cast<int>(handle_), &one, sizeof one);
}

void WakeSignal::Reset() {
  if (!ok()) return;
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = read(static_cast<int>(handle_), &value, sizeof value);
}

bool WakeSignal::IsSet() const {
  if (!ok()) return false;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  while (poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (p.revents & POLLIN) != 0;
}

WaitResult WaitReadable(SocketHandle s, const WakeSignal& signal, int timeout_ms, int* error) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // poll skips entries with a negative descriptor, so an invalid socket or a
  // signal that could not be made leaves a wait on the other one.
  pollfd p[2] = {{static_cast<int>(signal.native()), POLLIN, 0},
                 {static_cast<int>(s), POLLIN, 0}};
  for (;;) {
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = poll(p, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = errno;
      return WaitResult::kError;
    }
    if (r == 0) return WaitResult::kTimeout;
    if (p[0].revents & POLLIN) return WaitResult::kSignalled;
    if (p[1].revents & POLLNVAL) {
      *error = EBADF;
      return WaitResult::kError;
    }
    // Hang-up and error count as readable: the read that follows reports
    // them.
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) return WaitResult::kReadable;
    if (p[0].revents & POLLNVAL) {
      *error = EBADF;
      return WaitResult::kError;
    }
  }
}

}  // namespace keyferry
