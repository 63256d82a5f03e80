// The socket services both programs need, as one small port. The portable
// core (the listener, the scanner simulator's logic) speaks only this; each
// platform has one backend file (socket_posix.cpp, later socket_win32.cpp)
// that turns the OS's errors into text in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keyferry {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Starts and stops the platform's socket library (WSAStartup/WSACleanup on
// Windows, nothing on POSIX). Calls nest.
bool SocketsStartup(std::string* error);
void SocketsCleanup();

// Text for a socket error code returned by the calls below.
std::string SocketErrorText(int code);

// A TCP listener on all IPv4 interfaces (INADDR_ANY) and `port` (0 picks a
// free one; see LocalPort). The socket is non-blocking. On failure returns
// kInvalidSocket and sets *error to the OS error code.
SocketHandle ListenTcp4(std::uint16_t port, int backlog, int* error);
// The longest queue of not yet accepted connections the system allows
// (SOMAXCONN; the kernel may cap it further by its own setting).
int MaxListenBacklog();
// The local port a socket is bound to, in host order; 0 on failure.
std::uint16_t LocalPort(SocketHandle s);
// The local address and port of a bound or connected socket, host order;
// false when the socket has none.
bool LocalEndpoint(SocketHandle s, std::uint32_t* address, std::uint16_t* port);

// Accepts one pending connection. *peer_address is the peer's IPv4 address
// in host order. The accepted socket is blocking until SetNonBlocking.
SocketHandle AcceptTcp4(SocketHandle listener, std::uint32_t* peer_address,
                        std::uint16_t* peer_port, int* error);

// Connects to an IPv4 address given in host order; blocking socket. A
// `source` address other than 0 is bound first (a loopback address of the
// caller's choosing: 127.0.0.2 is another peer than 127.0.0.1).
SocketHandle ConnectTcp4(std::uint32_t address, std::uint16_t port, int* error,
                         std::uint32_t source = 0);

bool SetNonBlocking(SocketHandle s, int* error);

// Read and write. Return the byte count (0 from Receive: the peer closed), or
// -1 with *error set. Send never raises SIGPIPE. When a non-blocking socket
// has nothing to give or no room, *error is a code for which IsWouldBlock
// is true. A signal interrupting the call is retried, never reported.
long Receive(SocketHandle s, void* buffer, std::size_t size, int* error);
long Send(SocketHandle s, const void* data, std::size_t size, int* error);
bool IsWouldBlock(int error);
// The process or the system has run out of sockets (descriptors, buffers):
// an accept that fails so leaves the peer waiting in the queue.
bool IsOutOfDescriptors(int error);

// Ends both directions of a connection, so that a thread waiting on it
// wakes up; the handle stays valid until CloseSocket.
void ShutdownSocket(SocketHandle s);
void CloseSocket(SocketHandle s);

// A manual-reset signal that any number of threads can wait on together
// with a socket (an eventfd on Linux). Thread-safe.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool ok() const { return handle_ != kInvalidSocket; }
  void Set();
  void Reset();
  bool IsSet() const;
  // For the backend's wait: the OS object to wait on.
  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_ = kInvalidSocket;
};

enum class WaitResult { kReadable, kSignalled, kTimeout, kError };

// Waits until `s` is readable (or closed, or reset), or `signal` is set, or
// `timeout_ms` passes (-1: no time-out). A set signal wins over a readable
// socket. Holds no limit on descriptor values (poll, not select). With
// kInvalidSocket as `s` it waits on the signal alone (a back-off that a stop
// still cuts short).
WaitResult WaitReadable(SocketHandle s, const WakeSignal& signal, int timeout_ms, int* error);

// The text form is the same everywhere, so these two are defined once, in
// the portable address_filter.cpp, not by each backend.
// Parses dotted IPv4 text ("192.168.1.20") into host order; each part is
// 0 to 255 without a leading zero.
bool ParseIpv4(const std::string& text, std::uint32_t* address);
// Formats a host-order IPv4 address as dotted decimal.
std::string FormatIpv4(std::uint32_t address);

}  // namespace keyferry
