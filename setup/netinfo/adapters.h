// The PC's network adapters with their first IPv4 address: what the setup
// tool offers as the server address a scanner connects to.
#pragma once

#include <string>
#include <vector>

namespace keyferry {

// Widths of the text fields, in UTF-16 units without the terminator.
inline constexpr std::size_t kAdapterFieldUnits = 31;
inline constexpr std::size_t kDnsServersUnits = 63;

struct AdapterEntry {
  std::u16string ipAddress;   // first IPv4 address, dotted; empty when none or 0.0.0.0
  std::u16string macAddress;  // "%02X-%02X-%02X-%02X-%02X-%02X" of the first six bytes
  std::u16string subnetMask;  // the mask of the first address, dotted
  std::u16string gateway;     // the first default gateway through this adapter, dotted
  std::u16string dnsServers;  // the PC's DNS servers, each followed by ";"
};

// Empties `list` and appends one entry per adapter but loopback, in the
// platform's (interface index) order, including those without an address.
// A failure leaves the list empty. Platform backend: adapters_linux.cpp.
void GetLocalAdapters(std::vector<AdapterEntry>& list);

// Appends the PC's DNS server addresses to `text`, each followed by ";",
// stopping at the last one that fits in kDnsServersUnits.
void GetDnsServerList(std::u16string& text);

}  // namespace keyferry
