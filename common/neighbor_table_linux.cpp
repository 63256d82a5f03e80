// The neighbour table on Linux. The subnets come from getifaddrs; the
// hardware address from a netlink RTM_GETNEIGH dump of the IPv4 neighbours,
// filtered here to the peer's interface and address (a dump is one request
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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace keyferry {
namespace {

constexpr std::chrono::milliseconds kRetryPause{20};

std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

// The first non-loopback interface whose IPv4 subnet holds `address`.
bool FindLocalInterface(std::uint32_t address, std::string* name, std::string* error) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    *error = PosixError("cannot list the network interfaces", errno);
    return false;
  }
  name->clear();
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    if (it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    const std::uint32_t own =
        ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    const std::uint32_t mask =
        ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    if (mask != 0 && (own & mask) == (address & mask)) {
      *name = it->ifa_name;
      break;
    }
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
// `address` on interface `ifindex`, or empty.
bool DumpNeighbour(std::uint32_t address, int ifindex, std::string* hardware, std::string* error) {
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
  request.body.ndm_ifindex = ifindex;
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
      if (entry->ndm_ifindex != ifindex || (entry->ndm_state & kUsable) == 0) continue;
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
      if (same_address && lladdr != nullptr && lladdr_size > 0 && hardware->empty()) {
        *hardware = FormatHardwareAddress(lladdr, lladdr_size);
      }
    }
  }
}

}  // namespace

bool LookUpPeer(std::uint32_t address, std::chrono::milliseconds wait, PeerLink* link,
                std::string* error) {
  *link = PeerLink();
  std::string name;
  if (!FindLocalInterface(address, &name, error)) return false;
  if (name.empty()) return true;
  link->onLocalSubnet = true;
  link->interfaceName = name;
  const int ifindex = static_cast<int>(if_nametoindex(name.c_str()));
  if (ifindex == 0) return true;  // gone since getifaddrs: no entry to find
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!DumpNeighbour(address, ifindex, &link->hardwareAddress, error)) return false;
    if (!link->hardwareAddress.empty() || std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace keyferry
