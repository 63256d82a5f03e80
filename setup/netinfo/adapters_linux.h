// The Linux backend of adapters.h, split into what the kernel and the
// resolver files report and the rules that turn that into entries, so the
// tests can feed either half their own data. Only adapters_linux.cpp and its
// test include this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "setup/netinfo/adapters.h"

namespace keyferry {

// The resolver files GetDnsServerList reads. When the first names only
// systemd-resolved's local stub, the second holds the servers the stub
// forwards to.
struct ResolverFiles {
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvedUpstream = "/run/systemd/resolve/resolv.conf";
};

// GetDnsServerList with the files given. Only IPv4 servers are listed: the
// scanners reach the PC over IPv4 and the text is a list of dotted
// addresses; IPv6 "nameserver" lines are left out (they still count when
// deciding whether the stub is the only server). An unreadable resolvConf
// appends nothing; an unreadable resolvedUpstream leaves the stub address
// itself as the list.
void GetDnsServerList(const ResolverFiles& files, std::u16string& text);

// One network interface as RTM_GETLINK reports it.
struct LinkRecord {
  int index = 0;
  unsigned flags = 0;                          // IFF_*
  std::vector<std::uint8_t> hardwareAddress;   // IFLA_ADDRESS; empty when the link has none
};

// One IPv4 address as RTM_GETADDR reports it, in the kernel's order.
struct Ipv4AddressRecord {
  int index = 0;
  std::uint32_t address = 0;  // host byte order
  int prefixLength = 0;
  bool secondary = false;     // IFA_F_SECONDARY
};

// One next hop of an IPv4 default route of the main table that has a
// gateway; a multipath route gives one record per next hop.
struct DefaultGatewayRecord {
  int outputIndex = 0;
  std::uint32_t gateway = 0;  // host byte order
  std::uint32_t metric = 0;   // RTA_PRIORITY, 0 when absent
};

// The three dumps, each in the order the kernel sent it.
struct NetworkSnapshot {
  std::vector<LinkRecord> links;
  std::vector<Ipv4AddressRecord> addresses;
  std::vector<DefaultGatewayRecord> gateways;
};

// Dumps links, IPv4 addresses and IPv4 routes of the calling thread's
// network namespace over one NETLINK_ROUTE socket. On failure returns false
// with *error saying which dump failed and why.
bool ReadNetworkSnapshot(NetworkSnapshot* snapshot, std::string* error);

// One entry per link but loopback, by ascending index, each with its first
// primary IPv4 address and the gateway of its lowest-metric default route
// (the first listed among equal metrics); `dnsServers` goes into every entry.
std::vector<AdapterEntry> BuildAdapterEntries(const NetworkSnapshot& snapshot,
                                              const std::u16string& dnsServers);

// "%02X-%02X-%02X-%02X-%02X-%02X" of the first six bytes; missing bytes
// are written as 00.
std::u16string HardwareAddressText(const std::vector<std::uint8_t>& bytes);

}  // namespace keyferry
