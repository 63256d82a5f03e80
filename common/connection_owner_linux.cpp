// The connecting socket's owner on Linux: one exact look-up in the kernel's
// TCP socket table (inet_diag over NETLINK_SOCK_DIAG) for the socket whose
// source is the peer's address and port and whose destination is our end.
// The kernel fills in the uid that made the socket.
//
// One netlink socket serves every look-up, one at a time (each is a single
// quick request): a server that has run out of descriptors can still tell
// its own user's connections from others'.
#include "common/connection_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace keyferry {
namespace {

std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

std::mutex g_diagMutex;
int g_diagSocket = -1;  // guarded by g_diagMutex; opened at the first look-up, kept

// One request and its answer on the shared socket. REQUIRES: g_diagMutex held.
bool AskKernel(const void* request, std::size_t size, char* answer, std::size_t room, ssize_t* got,
               std::string* error) {
  if (g_diagSocket < 0) {
    g_diagSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (g_diagSocket < 0) {
      *error = PosixError("cannot open a socket-diagnostics netlink socket", errno);
      return false;
    }
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(g_diagSocket, request, size, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    *error = PosixError("cannot ask the kernel for the connecting socket", errno);
    close(g_diagSocket);  // opened afresh next time
    g_diagSocket = -1;
    return false;
  }
  do {
    *got = recv(g_diagSocket, answer, room, 0);
  } while (*got < 0 && errno == EINTR);
  if (*got < 0) {
    *error = PosixError("cannot read the kernel's socket table", errno);
    close(g_diagSocket);
    g_diagSocket = -1;
    return false;
  }
  return true;
}

}  // namespace

bool IsOwnUsersConnection(std::uint32_t peerAddress, std::uint16_t peerPort,
                          std::uint32_t localAddress, std::uint16_t localPort, bool* own,
                          std::string* error) {
  *own = false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(peerPort);
  request.body.id.idiag_dport = htons(localPort);
  request.body.id.idiag_src[0] = htonl(peerAddress);
  request.body.id.idiag_dst[0] = htonl(localAddress);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = 0;
  {
    std::lock_guard<std::mutex> lock(g_diagMutex);
    static std::uint32_t sequence = 0;
    request.header.nlmsg_seq = ++sequence;
    if (!AskKernel(&request, sizeof request, buffer, sizeof buffer, &n, error)) return false;
  }
  int left = static_cast<int>(n);
  for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, left);
       msg = NLMSG_NEXT(msg, left)) {
    if (msg->nlmsg_type == NLMSG_ERROR) {
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
      *error = err == ENOENT ? std::string("its connecting socket is no longer there")
                             : PosixError("the kernel's socket table cannot be read", err);
      return false;
    }
    if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
    *own = entry->idiag_uid == geteuid();
    return true;
  }
  *error = "the kernel's socket table gave no answer";
  return false;
}

}  // namespace keyferry
