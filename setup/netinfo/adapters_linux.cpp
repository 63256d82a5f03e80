// Linux backend of the adapter list: links, IPv4 addresses and default
// routes from rtnetlink dumps (the kernel's own order, which is also what
// `ip link`, `ip -4 addr` and `ip -4 route` show), DNS servers from the
// resolver's configuration files. Netlink errors become text in
// NetlinkErrorText only; the public calls drop that text, as their callers
// show nothing of a failure.
#include "setup/netinfo/adapters_linux.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "common/text.h"

namespace keyferry {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text);
// these overloads take whichever the C library declares.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

std::string NetlinkErrorText(const std::string& what, int code) {
  char buffer[256] = {};
  return what + ": " + StrerrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string DottedText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::uint32_t PrefixMask(int prefixLength) {
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefixLength);
}

std::u16string FieldFromAscii(const std::string& text, std::size_t units) {
  return FieldText(Utf8ToUtf16(text), units);
}

// Netlink payloads are only 4-byte aligned and their lengths come from the
// kernel, so every read goes through a bounds check and memcpy.
template <typename T>
bool ReadStruct(const char* data, std::size_t length, T* out) {
  if (length < sizeof(T)) return false;
  std::memcpy(out, data, sizeof(T));
  return true;
}

bool ReadIpv4(const char* data, std::size_t length, std::uint32_t* out) {
  std::uint32_t network = 0;
  if (length != sizeof network) return false;
  std::memcpy(&network, data, sizeof network);
  *out = ntohl(network);
  return true;
}

bool ReadU32(const char* data, std::size_t length, std::uint32_t* out) {
  if (length != sizeof *out) return false;
  std::memcpy(out, data, sizeof *out);
  return true;
}

// Calls visit(type, payload, payload_length) for each rtattr in the block;
// stops at the first malformed one.
template <typename Visit>
void ForEachAttribute(const char* data, std::size_t length, Visit visit) {
  while (length >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, data, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length) return;
    visit(attribute.rta_type & NLA_TYPE_MASK, data + RTA_LENGTH(0),
          static_cast<std::size_t>(attribute.rta_len - RTA_LENGTH(0)));
    std::size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= length) return;
    data += step;
    length -= step;
  }
}

// One NETLINK_ROUTE socket, owned and closed by this object.
class RouteSocket {
 public:
  RouteSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) open_error_ = errno;
  }
  ~RouteSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  int open_error() const { return fd_ < 0 ? open_error_ : 0; }

  using Handler = std::function<void(const char* payload, std::size_t length)>;

  // Sends a dump request of `type` with `body` and hands each answer's
  // payload (after its nlmsghdr) to `handle`. *interrupted tells whether the
  // kernel flagged the dump as changed under it. Returns 0 or an errno value.
  template <typename Body>
  int Dump(std::uint16_t type, const Body& body, const Handler& handle, bool* interrupted) {
    struct {
      nlmsghdr header;
      Body body;
    } request{};
    static_assert(sizeof request == NLMSG_LENGTH(sizeof(Body)), "request has padding");
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body = body;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t sent = sendto(fd_, &request, sizeof request, 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      if (sent == static_cast<ssize_t>(sizeof request)) break;
      if (sent < 0 && errno == EINTR) continue;
      return sent < 0 ? errno : EIO;
    }
    *interrupted = false;
    for (;;) {
      bool done = false;
      int error = ReceiveBatch(request.header.nlmsg_seq, handle, interrupted, &done);
      if (error != 0) return error;
      if (done) return 0;
    }
  }

 private:
  // Reads one datagram of answers. Sets *done at NLMSG_DONE.
  int ReceiveBatch(std::uint32_t sequence, const Handler& handle, bool* interrupted, bool* done) {
    ssize_t size;
    do {
      size = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0) return errno;
    buffer_.resize(std::max<std::size_t>(static_cast<std::size_t>(size), sizeof(nlmsghdr)));

    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    ssize_t got;
    do {
      got = recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &from_length);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    if (from.nl_pid != 0) return 0;  // not from the kernel

    const char* data = buffer_.data();
    std::size_t left = static_cast<std::size_t>(got);
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, data, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) return EBADMSG;
      const char* payload = data + NLMSG_HDRLEN;
      std::size_t payload_length = header.nlmsg_len - NLMSG_HDRLEN;
      if (header.nlmsg_seq == sequence) {
        if (header.nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
        if (header.nlmsg_type == NLMSG_DONE) {
          // Newer kernels put the dump's own result after NLMSG_DONE.
          int result = 0;
          ReadStruct(payload, payload_length, &result);
          *done = true;
          return result < 0 ? -result : 0;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr answer{};
          if (!ReadStruct(payload, payload_length, &answer)) return EBADMSG;
          if (answer.error != 0) return -answer.error;
        } else if (header.nlmsg_type >= NLMSG_MIN_TYPE) {
          handle(payload, payload_length);
        }
      }
      std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
      if (step >= left) break;
      data += step;
      left -= step;
    }
    return 0;
  }

  int fd_;
  int open_error_ = 0;
  std::uint32_t sequence_ = 0;
  std::vector<char> buffer_;
};

void TakeLink(const char* payload, std::size_t length, std::vector<LinkRecord>* links) {
  ifinfomsg info;
  if (!ReadStruct(payload, length, &info)) return;
  LinkRecord link;
  link.index = info.ifi_index;
  link.flags = info.ifi_flags;
  std::size_t skip = NLMSG_ALIGN(sizeof info);
  if (length > skip) {
    ForEachAttribute(payload + skip, length - skip, [&](unsigned type, const char* data, std::size_t size) {
      if (type == IFLA_ADDRESS) link.hardwareAddress.assign(data, data + size);
    });
  }
  links->push_back(std::move(link));
}

void TakeAddress(const char* payload, std::size_t length, std::vector<Ipv4AddressRecord>* addresses) {
  ifaddrmsg info;
  if (!ReadStruct(payload, length, &info) || info.ifa_family != AF_INET) return;
  Ipv4AddressRecord record;
  record.index = static_cast<int>(info.ifa_index);
  record.prefixLength = info.ifa_prefixlen;
  std::uint32_t flags = info.ifa_flags;
  // IFA_LOCAL is this host's address; IFA_ADDRESS is the peer's on a
  // point-to-point link and equal to IFA_LOCAL elsewhere.
  bool have_local = false, have_address = false;
  std::uint32_t local = 0, address = 0;
  std::size_t skip = NLMSG_ALIGN(sizeof info);
  if (length > skip) {
    ForEachAttribute(payload + skip, length - skip, [&](unsigned type, const char* data, std::size_t size) {
      if (type == IFA_LOCAL) have_local = ReadIpv4(data, size, &local);
      if (type == IFA_ADDRESS) have_address = ReadIpv4(data, size, &address);
      if (type == IFA_FLAGS) ReadU32(data, size, &flags);
    });
  }
  if (!have_local && !have_address) return;
  record.address = have_local ? local : address;
  record.secondary = (flags & IFA_F_SECONDARY) != 0;
  addresses->push_back(record);
}

void TakeNextHopGateway(const char* data, std::size_t size, std::uint32_t metric,
                        std::vector<DefaultGatewayRecord>* gateways) {
  while (size >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, data, sizeof hop);
    if (hop.rtnh_len < sizeof hop || hop.rtnh_len > size) return;
    DefaultGatewayRecord record;
    record.outputIndex = hop.rtnh_ifindex;
    record.metric = metric;
    bool have_gateway = false;
    std::size_t skip = RTNH_ALIGN(sizeof hop);
    if (hop.rtnh_len > skip) {
      ForEachAttribute(data + skip, hop.rtnh_len - skip, [&](unsigned type, const char* a, std::size_t n) {
        if (type == RTA_GATEWAY) have_gateway = ReadIpv4(a, n, &record.gateway);
      });
    }
    if (have_gateway) gateways->push_back(record);
    std::size_t step = RTNH_ALIGN(hop.rtnh_len);
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

// Keeps the gateways of unicast default routes of the main table, the one
// `ip route` shows; defaults in policy-routing tables serve only the
// traffic their rules pick.
void TakeRoute(const char* payload, std::size_t length, std::vector<DefaultGatewayRecord>* gateways) {
  rtmsg info;
  if (!ReadStruct(payload, length, &info)) return;
  if (info.rtm_family != AF_INET || info.rtm_dst_len != 0 || info.rtm_type != RTN_UNICAST) return;
  std::uint32_t table = info.rtm_table;
  std::uint32_t metric = 0;
  DefaultGatewayRecord single;
  bool have_gateway = false, have_oif = false;
  const char* multipath = nullptr;
  std::size_t multipath_size = 0;
  std::size_t skip = NLMSG_ALIGN(sizeof info);
  if (length > skip) {
    ForEachAttribute(payload + skip, length - skip, [&](unsigned type, const char* data, std::size_t size) {
      std::uint32_t value = 0;
      switch (type) {
        case RTA_TABLE: ReadU32(data, size, &table); break;
        case RTA_PRIORITY: ReadU32(data, size, &metric); break;
        case RTA_GATEWAY: have_gateway = ReadIpv4(data, size, &single.gateway); break;
        case RTA_OIF:
          if (ReadU32(data, size, &value)) {
            single.outputIndex = static_cast<int>(value);
            have_oif = true;
          }
          break;
        case RTA_MULTIPATH:
          multipath = data;
          multipath_size = size;
          break;
        default: break;
      }
    });
  }
  if (table != RT_TABLE_MAIN) return;
  if (have_gateway && have_oif) {
    single.metric = metric;
    gateways->push_back(single);
  } else if (multipath != nullptr) {
    TakeNextHopGateway(multipath, multipath_size, metric, gateways);
  }
}

int DumpOnce(RouteSocket& socket, NetworkSnapshot* snapshot, bool* interrupted, std::string* what) {
  bool links_interrupted = false, addresses_interrupted = false, routes_interrupted = false;
  ifinfomsg link_request{};
  link_request.ifi_family = AF_UNSPEC;
  *what = "dumping the network links";
  int error = socket.Dump(
      RTM_GETLINK, link_request,
      [&](const char* p, std::size_t n) { TakeLink(p, n, &snapshot->links); }, &links_interrupted);
  if (error != 0) return error;

  ifaddrmsg address_request{};
  address_request.ifa_family = AF_INET;
  *what = "dumping the IPv4 addresses";
  error = socket.Dump(
      RTM_GETADDR, address_request,
      [&](const char* p, std::size_t n) { TakeAddress(p, n, &snapshot->addresses); },
      &addresses_interrupted);
  if (error != 0) return error;

  rtmsg route_request{};
  route_request.rtm_family = AF_INET;
  *what = "dumping the IPv4 routes";
  error = socket.Dump(
      RTM_GETROUTE, route_request,
      [&](const char* p, std::size_t n) { TakeRoute(p, n, &snapshot->gateways); },
      &routes_interrupted);
  if (error != 0) return error;

  *interrupted = links_interrupted || addresses_interrupted || routes_interrupted;
  return 0;
}

// Reads the nameserver lines of one resolv.conf the way the C library's
// resolver does: the keyword starts the line and a blank follows it; the
// address is the next word. `all` counts every server line with an address
// of either family; `ipv4` keeps the IPv4 ones as written.
bool ReadNameServers(const std::string& path, std::vector<std::string>* ipv4, std::size_t* all) {
  std::ifstream file(path);
  if (!file) return false;
  static constexpr char kKeyword[] = "nameserver";
  constexpr std::size_t kKeywordLength = sizeof kKeyword - 1;
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, kKeywordLength, kKeyword) != 0) continue;
    if (line.size() <= kKeywordLength || (line[kKeywordLength] != ' ' && line[kKeywordLength] != '\t')) continue;
    std::size_t begin = line.find_first_not_of(" \t", kKeywordLength);
    if (begin == std::string::npos) continue;
    std::size_t end = line.find_first_of(" \t\r", begin);
    std::string word = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, word.c_str(), &v4) == 1) {
      ipv4->push_back(word);
      ++*all;
    } else if (inet_pton(AF_INET6, word.substr(0, word.find('%')).c_str(), &v6) == 1) {
      ++*all;
    }
  }
  return true;
}

}  // namespace

std::u16string HardwareAddressText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < 6; ++i) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::uint8_t byte = i < bytes.size() ? bytes[i] : 0;
    if (i > 0) text += '-';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return Utf8ToUtf16(text);
}

bool ReadNetworkSnapshot(NetworkSnapshot* snapshot, std::string* error) {
  RouteSocket socket;
  if (socket.open_error() != 0) {
    *error = NetlinkErrorText("opening a netlink socket", socket.open_error());
    return false;
  }
  // A dump that raced with a change of the tables is taken again; after a
  // few tries the last one stands, as the list is a snapshot anyway.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    *snapshot = NetworkSnapshot{};
    bool interrupted = false;
    std::string what;
    int code = DumpOnce(socket, snapshot, &interrupted, &what);
    if (code != 0) {
      *error = NetlinkErrorText(what, code);
      *snapshot = NetworkSnapshot{};
      return false;
    }
    if (!interrupted || attempt == kTries) return true;
  }
}

std::vector<AdapterEntry> BuildAdapterEntries(const NetworkSnapshot& snapshot,
                                              const std::u16string& dnsServers) {
  std::vector<const LinkRecord*> links;
  for (const LinkRecord& link : snapshot.links) {
    if (!(link.flags & IFF_LOOPBACK)) links.push_back(&link);
  }
  std::stable_sort(links.begin(), links.end(),
                   [](const LinkRecord* a, const LinkRecord* b) { return a->index < b->index; });

  std::vector<AdapterEntry> entries;
  entries.reserve(links.size());
  for (const LinkRecord* link : links) {
    AdapterEntry entry;
    entry.macAddress = FieldText(HardwareAddressText(link->hardwareAddress), kAdapterFieldUnits);

    // The kernel lists an interface's primaries before their secondaries,
    // so this is the first address `ip -4 addr` shows for it.
    auto first = std::find_if(snapshot.addresses.begin(), snapshot.addresses.end(),
                              [&](const Ipv4AddressRecord& a) { return a.index == link->index && !a.secondary; });
    if (first != snapshot.addresses.end()) {
      if (first->address != 0) entry.ipAddress = FieldFromAscii(DottedText(first->address), kAdapterFieldUnits);
      entry.subnetMask = FieldFromAscii(DottedText(PrefixMask(first->prefixLength)), kAdapterFieldUnits);
    }

    const DefaultGatewayRecord* best = nullptr;
    for (const DefaultGatewayRecord& gateway : snapshot.gateways) {
      if (gateway.outputIndex != link->index) continue;
      if (best == nullptr || gateway.metric < best->metric) best = &gateway;
    }
    if (best != nullptr) entry.gateway = FieldFromAscii(DottedText(best->gateway), kAdapterFieldUnits);

    entry.dnsServers = FieldText(dnsServers, kDnsServersUnits);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void GetDnsServerList(const ResolverFiles& files, std::u16string& text) {
  std::vector<std::string> servers;
  std::size_t all = 0;
  if (!ReadNameServers(files.resolvConf, &servers, &all)) return;
  // systemd-resolved's stubs (127.0.0.53 answers, 127.0.0.54 only proxies)
  // say nothing about the network; the servers behind them do.
  if (all == 1 && servers.size() == 1 && (servers[0] == "127.0.0.53" || servers[0] == "127.0.0.54")) {
    std::vector<std::string> upstream;
    std::size_t upstream_all = 0;
    if (ReadNameServers(files.resolvedUpstream, &upstream, &upstream_all)) servers = std::move(upstream);
  }
  for (const std::string& server : servers) {
    std::u16string piece = Utf8ToUtf16(server) + u";";
    if (text.size() + piece.size() > kDnsServersUnits) break;
    text += piece;
  }
}

void GetDnsServerList(std::u16string& text) { GetDnsServerList(ResolverFiles{}, text); }

void GetLocalAdapters(std::vector<AdapterEntry>& list) {
  list.clear();
  std::u16string dns;
  GetDnsServerList(dns);
  NetworkSnapshot snapshot;
  std::string error;
  if (!ReadNetworkSnapshot(&snapshot, &error)) return;
  list = BuildAdapterEntries(snapshot, dns);
}

}  // namespace keyferry
