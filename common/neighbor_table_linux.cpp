// The neighbour table on Linux. The subnets come from getifaddrs; the
// hardware address from a netlink RTM_GETNEIGH dump of the IPv4 neighbours,
// filtered here to the peer's interfaces and address (a dump is one request
// whatever the kernel version, where a single-entry get needs 5.x).
//
// Only entries whose link-layer address the kernel stands by are taken:
// REACHABLE, STALE (confirmed before, not lately), DELAY and PROBE (being
// re-confirmed), PERMANENT. INCOMPLETE and FAILED carry none; those are
// looked at again until the wait is over.
#include "common/neighbor_table.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace keyferry {
namespace {

constexpr std::chrono::milliseconds kRetryPause{20};

std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

struct LocalInterface {
  std::string name;
  int index = 0;
};

// Every interface that is up, loopback left out, whose IPv4 subnet holds
// `address`, in the order getifaddrs gives them. A PC may have two on one
// subnet (wired and Wi-Fi); the peer's entry is on the one its route uses.
bool FindLocalInterfaces(std::uint32_t address, std::vector<LocalInterface>* found,
                         bool* thisPc, std::string* error) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    *error = PosixError("cannot list the network interfaces", errno);
    return false;
  }
  found->clear();
  *thisPc = false;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    if (it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    const std::uint32_t own =
        ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    const std::uint32_t mask =
        ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    if (mask == 0 || (own & mask) != (address & mask)) continue;
    if (own == address) *thisPc = true;
    const bool listed = std::any_of(found->begin(), found->end(), [&](const LocalInterface& i) {
      return i.name == it->ifa_name;
    });
    const int index = static_cast<int>(if_nametoindex(it->ifa_name));
    if (!listed && index != 0) found->push_back({it->ifa_name, index});  // 0: gone meanwhile
  }
  freeifaddrs(list);
  return true;
}

std::string FormatHardwareAddress(const unsigned char* bytes, std::size_t size) {
  std::string text;
  char part[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02x" : "-%02x", bytes[i]);
    text += part;
  }
  return text;
}

// One dump of the IPv4 neighbour table: the usable hardware address of
// `address` on the first of `interfaces` that has one, and that
// interface's name; both empty when none has.
bool DumpNeighbour(std::uint32_t address, const std::vector<LocalInterface>& interfaces,
                   std::string* hardware, std::string* on, std::string* error) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *error = PosixError("cannot open a netlink socket", errno);
    return false;
  }
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    *error = PosixError("cannot ask the kernel for its neighbour table", errno);
    close(fd);
    return false;
  }
  const std::uint32_t wanted = htonl(address);
  constexpr unsigned kUsable =
      NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
  alignas(nlmsghdr) char buffer[16384];
  hardware->clear();
  on->clear();
  std::size_t best = interfaces.size();  // the earliest interface with an entry so far
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = PosixError("cannot read the kernel's neighbour table", errno);
      close(fd);
      return false;
    }
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_type == NLMSG_DONE) {
        close(fd);
        if (best < interfaces.size()) *on = interfaces[best].name;
        return true;
      }
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        *error = PosixError("the kernel refused to show its neighbour table", -err->error);
        close(fd);
        return false;
      }
      if (msg->nlmsg_type != RTM_NEWNEIGH) continue;
      const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(msg));
      std::size_t which = 0;
      while (which < interfaces.size() && interfaces[which].index != entry->ndm_ifindex) ++which;
      if (which >= best || (entry->ndm_state & kUsable) == 0) continue;
      bool same_address = false;
      const unsigned char* lladdr = nullptr;
      std::size_t lladdr_size = 0;
      int attr_left = static_cast<int>(RTM_PAYLOAD(msg));
      for (auto* attr = RTM_RTA(entry); RTA_OK(attr, attr_left); attr = RTA_NEXT(attr, attr_left)) {
        if (attr->rta_type == NDA_DST && RTA_PAYLOAD(attr) == sizeof wanted) {
          same_address = std::memcmp(RTA_DATA(attr), &wanted, sizeof wanted) == 0;
        } else if (attr->rta_type == NDA_LLADDR) {
          lladdr = static_cast<const unsigned char*>(RTA_DATA(attr));
          lladdr_size = RTA_PAYLOAD(attr);
        }
      }
      if (same_address && lladdr != nullptr && lladdr_size > 0) {
        *hardware = FormatHardwareAddress(lladdr, lladdr_size);
        best = which;
      }
    }
  }
}

}  // namespace

bool LookUpPeer(std::uint32_t address, std::chrono::milliseconds wait, PeerLink* link,
                std::string* error) {
  *link = PeerLink();
  std::vector<LocalInterface> interfaces;
  if (!FindLocalInterfaces(address, &interfaces, &link->thisPc, error)) return false;
  if (interfaces.empty()) return true;
  link->onLocalSubnet = true;
  if (link->thisPc) {
    link->interfaceName = interfaces.front().name;
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string on;
    if (!DumpNeighbour(address, interfaces, &link->hardwareAddress, &on, error)) return false;
    if (!link->hardwareAddress.empty()) {
      link->interfaceName = on;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  for (const LocalInterface& i : interfaces) {
    link->interfaceName += (link->interfaceName.empty() ? "" : " and ") + i.name;
  }
  return true;
}

}  // namespace keyferry
