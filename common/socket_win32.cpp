// Windows backend of the socket port: Winsock 2, with every wait on Win32
// events (WSAEventSelect and WaitForMultipleObjects), so a socket and a
// WakeSignal are waited on together and no FD_SETSIZE limit applies.
//
// A local shutdown() wakes no thread that waits on the socket (so it is
// under Wine, in select, WSAPoll and WSAEventSelect alike), while the server
// stops a single connection by shutting it down. So each socket made here
// gets a wake event of its own, which ShutdownSocket sets and WaitReadable
// waits on besides the socket's network events; CloseSocket frees both.
//
// Wine reads a connection the peer reset as an orderly end (recv gives 0),
// while WSAPoll still reports the error; so a wait that sees POLLERR marks
// the socket, and a Receive that then reads the end reports the reset, as
// Windows itself does.
//
// OS errors leave here as WSA error codes; SocketErrorText is the one place
// that turns them into text.
#include "common/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/text_win32.h"

namespace keyferry {

namespace {

// What this backend keeps per socket, from its creation to CloseSocket.
struct SocketEvents {
  WSAEVENT network = WSA_INVALID_EVENT;  // WSAEventSelect's, during a wait
  HANDLE shutdown = nullptr;             // set by ShutdownSocket
  bool blocking = true;                  // WSAEventSelect makes it non-blocking; put back after
  bool reset = false;                    // a wait saw POLLERR: the peer reset the connection
  ~SocketEvents() {
    if (network != WSA_INVALID_EVENT) WSACloseEvent(network);
    if (shutdown != nullptr) CloseHandle(shutdown);
  }
};

std::mutex g_mutex;
std::unordered_map<SOCKET, std::shared_ptr<SocketEvents>>& Registry() {
  static auto* registry = new std::unordered_map<SOCKET, std::shared_ptr<SocketEvents>>;
  return *registry;
}

// Takes `s` into the registry; on failure closes it and returns false.
bool Register(SOCKET s, bool blocking, int* error) {
  auto events = std::make_shared<SocketEvents>();
  events->network = WSACreateEvent();
  events->shutdown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  events->blocking = blocking;
  if (events->network == WSA_INVALID_EVENT || events->shutdown == nullptr) {
    *error = static_cast<int>(GetLastError());
    closesocket(s);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  Registry()[s] = std::move(events);
  return true;
}

std::shared_ptr<SocketEvents> Find(SOCKET s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Registry().find(s);
  return it == Registry().end() ? nullptr : it->second;
}

sockaddr_in Ipv4SocketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

SOCKET NewTcpSocket() {
  // Not inherited: a program the server starts must not keep port 7757.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SetBlockingMode(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

DWORD WaitMs(int timeout_ms, std::chrono::steady_clock::time_point deadline) {
  if (timeout_ms < 0) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// Whether `socket` is readable now (1) or not (0), without waiting; -1 with
// *error. Notes a reset in `events`.
int PollNow(SOCKET socket, SocketEvents& events, int* error) {
  WSAPOLLFD p{socket, POLLRDNORM, 0};
  const int polled = WSAPoll(&p, 1, 0);
  if (polled == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  if (polled > 0 && (p.revents & POLLNVAL)) {
    *error = WSAENOTSOCK;
    return -1;
  }
  if (polled > 0 && (p.revents & POLLERR)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    events.reset = true;
  }
  return polled > 0 ? 1 : 0;
}

}  // namespace

bool SocketsStartup(std::string* error) {
  WSADATA data;
  // WSAStartup counts its calls; each SocketsCleanup undoes one.
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    *error = "cannot start Winsock: " + SocketErrorText(rc);
    return false;
  }
  return true;
}

void SocketsCleanup() { WSACleanup(); }

std::string SocketErrorText(int code) { return SystemErrorText(static_cast<DWORD>(code)); }

// SOMAXCONN asks Winsock for the largest queue it allows, whatever its
// number.
int MaxListenBacklog() { return SOMAXCONN; }

SocketHandle ListenTcp4(std::uint16_t port, int backlog, int* error) {
  SOCKET s = NewTcpSocket();
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return kInvalidSocket;
  }
  // SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the latter would let a
  // second server bind the port that the first listens on. Connections of
  // an ended server in TIME_WAIT do not block the bind either way.
  BOOL on = TRUE;
  sockaddr_in sa = Ipv4SocketAddress(INADDR_ANY, port);
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0 ||
      !SetBlockingMode(s, false)) {
    *error = WSAGetLastError();
    // A port that another socket holds exclusively is refused with "access
    // denied", which would send the user looking for a permission problem.
    if (*error == WSAEACCES) *error = WSAEADDRINUSE;
    closesocket(s);
    return kInvalidSocket;
  }
  if (!Register(s, false, error)) return kInvalidSocket;
  return static_cast<SocketHandle>(s);
}

std::uint16_t LocalPort(SocketHandle s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

bool LocalEndpoint(SocketHandle s, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET) {
    return false;
  }
  *address = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return true;
}

SocketHandle AcceptTcp4(SocketHandle listener, std::uint32_t* peer_address,
                        std::uint16_t* peer_port, int* error) {
  sockaddr_in sa{};
  int len = sizeof sa;
  SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return kInvalidSocket;
  }
  // An accepted socket inherits the listener's non-blocking mode and event
  // selection; the port promises a plain blocking socket.
  WSAEventSelect(s, nullptr, 0);
  if (!SetBlockingMode(s, true)) {
    *error = WSAGetLastError();
    closesocket(s);
    return kInvalidSocket;
  }
  if (!Register(s, true, error)) return kInvalidSocket;
  *peer_address = ntohl(sa.sin_addr.s_addr);
  *peer_port = ntohs(sa.sin_port);
  return static_cast<SocketHandle>(s);
}

SocketHandle ConnectTcp4(std::uint32_t address, std::uint16_t port, int* error,
                         std::uint32_t source) {
  SOCKET s = NewTcpSocket();
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return kInvalidSocket;
  }
  if (source != 0) {
    sockaddr_in from = Ipv4SocketAddress(source, 0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      *error = WSAGetLastError();
      closesocket(s);
      return kInvalidSocket;
    }
  }
  sockaddr_in sa = Ipv4SocketAddress(address, port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    *error = WSAGetLastError();
    closesocket(s);
    return kInvalidSocket;
  }
  if (!Register(s, true, error)) return kInvalidSocket;
  return static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle s, int* error) {
  if (!SetBlockingMode(static_cast<SOCKET>(s), false)) {
    *error = WSAGetLastError();
    return false;
  }
  if (auto events = Find(static_cast<SOCKET>(s))) {
    std::lock_guard<std::mutex> lock(g_mutex);
    events->blocking = false;
  }
  return true;
}

long Receive(SocketHandle s, void* buffer, std::size_t size, int* error) {
  const int n = recv(static_cast<SOCKET>(s), static_cast<char*>(buffer),
                     static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), 0);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    // After our own ShutdownSocket, as on POSIX: the connection has ended.
    if (*error == WSAESHUTDOWN) return 0;
    return -1;
  }
  if (n == 0 && size > 0) {
    auto events = Find(static_cast<SOCKET>(s));
    if (events != nullptr && WaitForSingleObject(events->shutdown, 0) != WAIT_OBJECT_0) {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (events->reset) {
        *error = WSAECONNRESET;
        return -1;
      }
    }
  }
  return n;
}

long Send(SocketHandle s, const void* data, std::size_t size, int* error) {
  const int n = send(static_cast<SOCKET>(s), static_cast<const char*>(data),
                     static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), 0);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

bool IsOutOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

void ShutdownSocket(SocketHandle s) {
  shutdown(static_cast<SOCKET>(s), SD_BOTH);
  if (auto events = Find(static_cast<SOCKET>(s))) SetEvent(events->shutdown);
}

void CloseSocket(SocketHandle s) {
  std::shared_ptr<SocketEvents> events;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Registry().find(static_cast<SOCKET>(s));
    if (it != Registry().end()) {
      events = std::move(it->second);
      Registry().erase(it);
    }
  }
  // The events themselves go with the last waiter's reference.
  closesocket(static_cast<SOCKET>(s));
}

WakeSignal::WakeSignal() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  handle_ = event != nullptr ? reinterpret_cast<std::intptr_t>(event) : kInvalidSocket;
}

WakeSignal::~WakeSignal() {
  if (ok()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void WakeSignal::Set() {
  if (ok()) SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void WakeSignal::Reset() {
  if (ok()) ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

bool WakeSignal::IsSet() const {
  return ok() && WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0;
}

WaitResult WaitReadable(SocketHandle s, const WakeSignal& signal, int timeout_ms, int* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  HANDLE handles[3];
  DWORD count = 0;
  if (signal.ok()) handles[count++] = reinterpret_cast<HANDLE>(signal.native());
  if (s == kInvalidSocket) {
    if (count == 0) {
      Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
      return WaitResult::kTimeout;
    }
    DWORD r = WaitForMultipleObjects(count, handles, FALSE, WaitMs(timeout_ms, deadline));
    return r == WAIT_OBJECT_0 ? WaitResult::kSignalled : WaitResult::kTimeout;
  }
  const SOCKET socket = static_cast<SOCKET>(s);
  std::shared_ptr<SocketEvents> events = Find(socket);
  if (events == nullptr) {
    *error = WSAENOTSOCK;
    return WaitResult::kError;
  }
  if (signal.IsSet()) return WaitResult::kSignalled;
  // What is readable already (data, an end, a pending connection, an
  // error) is found without waiting; the network event below then only
  // needs to catch what comes later.
  int polled = PollNow(socket, *events, error);
  if (polled < 0) return WaitResult::kError;
  if (polled > 0) return WaitResult::kReadable;
  if (WaitForSingleObject(events->shutdown, 0) == WAIT_OBJECT_0) return WaitResult::kReadable;

  WSAResetEvent(events->network);
  if (WSAEventSelect(socket, events->network, FD_READ | FD_ACCEPT | FD_CLOSE) != 0) {
    *error = WSAGetLastError();
    return WaitResult::kError;
  }
  handles[count++] = events->shutdown;
  handles[count++] = events->network;
  const DWORD r = WaitForMultipleObjects(count, handles, FALSE, WaitMs(timeout_ms, deadline));
  const DWORD failure = r == WAIT_FAILED ? GetLastError() : 0;
  // Back to no selection, and to blocking when the caller's socket was.
  WSAEventSelect(socket, nullptr, 0);
  bool blocking;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    blocking = events->blocking;
  }
  if (blocking) SetBlockingMode(socket, true);
  if (r == WAIT_TIMEOUT) return WaitResult::kTimeout;
  if (r == WAIT_FAILED) {
    *error = static_cast<int>(failure);
    return WaitResult::kError;
  }
  // A set signal wins over a readable socket.
  if (signal.IsSet()) return WaitResult::kSignalled;
  int ignored = 0;
  PollNow(socket, *events, &ignored);  // to see a reset
  return WaitResult::kReadable;
}

}  // namespace keyferry
