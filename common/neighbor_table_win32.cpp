// The neighbour table on Windows. The subnets come from the unicast address
// table (each address with its on-link prefix length), the hardware address
// from GetIpNetTable2, filtered here to the peer's interface and address.
//
// Only entries whose link-layer address the system stands by are taken:
// Reachable, Stale (confirmed before, not lately), Delay and Probe (being
// re-confirmed), Permanent. Incomplete and Unreachable ones carry none; for
// those, and for a peer with no entry at all, ResolveIpNetEntry2 asks the
// peer itself, and the table is looked at again until the wait is over. A
// peer that has just made a TCP connection has normally been resolved for
// it already, so neither costs anything then.
#include "common/neighbor_table_win32.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/text_win32.h"

namespace keyferry {
namespace {

constexpr std::chrono::milliseconds kRetryPause{20};

std::uint32_t HostOrder(const SOCKADDR_INET& address) {
  return ntohl(address.Ipv4.sin_addr.s_addr);
}

bool IsUsable(const MIB_IPNET_ROW2& row) {
  switch (row.State) {
    case NlnsReachable:
    case NlnsStale:
    case NlnsDelay:
    case NlnsProbe:
    case NlnsPermanent:
      break;
    default:
      return false;
  }
  if (row.PhysicalAddressLength == 0 || row.PhysicalAddressLength > IF_MAX_PHYS_ADDRESS_LENGTH) {
    return false;
  }
  for (ULONG i = 0; i < row.PhysicalAddressLength; ++i) {
    if (row.PhysicalAddress[i] != 0) return true;
  }
  return false;  // all zero: a placeholder, not an address
}

std::string FormatHardwareAddress(const MIB_IPNET_ROW2& row) {
  std::string text;
  char part[4];
  for (ULONG i = 0; i < row.PhysicalAddressLength; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02x" : "-%02x", row.PhysicalAddress[i]);
    text += part;
  }
  return text;
}

struct LocalInterface {
  NET_IFINDEX index = 0;
  NET_LUID luid{};
};

// Every interface, loopback left out, with an address in use whose subnet
// holds `address`, in the table's order: a PC may have two on one subnet
// (wired and Wi-Fi), and the peer's entry is on the one its route uses.
// False only when the table cannot be read.
bool FindLocalInterfaces(const IpHelperCalls& calls, std::uint32_t address,
                         std::vector<LocalInterface>* found, bool* thisPc, std::string* error) {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  const NETIO_STATUS status = calls.getUnicastIpAddressTable(AF_INET, &table);
  found->clear();
  *thisPc = false;
  if (status == ERROR_NOT_FOUND) return true;  // no address at all
  if (status != NO_ERROR) {
    *error = WindowsError("cannot list the addresses of the network interfaces", status);
    return false;
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    if (row.Address.si_family != AF_INET) continue;
    if (row.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    // Tentative, duplicate or invalid addresses are not in use.
    if (row.DadState != IpDadStatePreferred && row.DadState != IpDadStateDeprecated) continue;
    const unsigned prefix = row.OnLinkPrefixLength;
    if (prefix == 0 || prefix > 32) continue;
    const std::uint32_t own = HostOrder(row.Address);
    if ((own >> 24) == 127) continue;
    const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    if ((own & mask) != (address & mask)) continue;
    if (own == address) *thisPc = true;
    bool listed = false;
    for (const LocalInterface& known : *found) listed = listed || known.index == row.InterfaceIndex;
    if (!listed) found->push_back({row.InterfaceIndex, row.InterfaceLuid});
  }
  calls.freeMibTable(table);
  return true;
}

std::string InterfaceName(const IpHelperCalls& calls, const LocalInterface& local) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (calls.convertInterfaceLuidToAlias(&local.luid, alias, IF_MAX_STRING_SIZE + 1) == NO_ERROR &&
      alias[0] != L'\0') {
    return Utf16ToUtf8(reinterpret_cast<const char16_t*>(alias));
  }
  return "interface " + std::to_string(local.index);
}

// One look at the neighbour table: the usable hardware address of
// `address` on the first of `interfaces` that has one (*on: which), or empty.
bool ReadNeighbour(const IpHelperCalls& calls, std::uint32_t address,
                   const std::vector<LocalInterface>& interfaces, std::string* hardware,
                   std::size_t* on, std::string* error) {
  hardware->clear();
  *on = interfaces.size();
  PMIB_IPNET_TABLE2 table = nullptr;
  const NETIO_STATUS status = calls.getIpNetTable2(AF_INET, &table);
  if (status == ERROR_NOT_FOUND) return true;  // an empty table
  if (status != NO_ERROR) {
    *error = WindowsError("cannot read the neighbour table", status);
    return false;
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.Address.si_family != AF_INET) continue;
    std::size_t which = 0;
    while (which < interfaces.size() && interfaces[which].index != row.InterfaceIndex) ++which;
    if (which >= *on || HostOrder(row.Address) != address || !IsUsable(row)) continue;
    *hardware = FormatHardwareAddress(row);
    *on = which;
  }
  calls.freeMibTable(table);
  return true;
}

// Asks the peer; empty when it does not answer (or the system cannot ask).
std::string ResolveNeighbour(const IpHelperCalls& calls, std::uint32_t address,
                             const LocalInterface& local) {
  MIB_IPNET_ROW2 row{};
  row.Address.si_family = AF_INET;
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = htonl(address);
  row.InterfaceIndex = local.index;
  row.InterfaceLuid = local.luid;
  if (calls.resolveIpNetEntry2(&row, nullptr) != NO_ERROR || !IsUsable(row)) return "";
  return FormatHardwareAddress(row);
}

}  // namespace

const IpHelperCalls& SystemIpHelper() {
  static const IpHelperCalls calls{&GetUnicastIpAddressTable, &GetIpNetTable2,
                                   &ResolveIpNetEntry2, &FreeMibTable,
                                   &ConvertInterfaceLuidToAlias};
  return calls;
}

bool LookUpPeer(const IpHelperCalls& calls, std::uint32_t address, std::chrono::milliseconds wait,
                PeerLink* link, std::string* error) {
  *link = PeerLink();
  std::vector<LocalInterface> interfaces;
  if (!FindLocalInterfaces(calls, address, &interfaces, &link->thisPc, error)) return false;
  if (interfaces.empty()) return true;
  link->onLocalSubnet = true;
  if (link->thisPc) {
    link->interfaceName = InterfaceName(calls, interfaces.front());
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  std::size_t on = 0;
  auto found = [&] {
    if (link->hardwareAddress.empty()) return false;
    link->interfaceName = InterfaceName(calls, interfaces[on]);
    return true;
  };
  if (!ReadNeighbour(calls, address, interfaces, &link->hardwareAddress, &on, error)) return false;
  if (found()) return true;
  // Each interface asks the peer; the first that hears it answers.
  for (on = 0; on < interfaces.size() && link->hardwareAddress.empty(); ++on) {
    link->hardwareAddress = ResolveNeighbour(calls, address, interfaces[on]);
    if (!link->hardwareAddress.empty()) break;
  }
  if (found()) return true;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRetryPause);
    if (!ReadNeighbour(calls, address, interfaces, &link->hardwareAddress, &on, error)) {
      return false;
    }
    if (found()) return true;
  }
  for (const LocalInterface& i : interfaces) {
    link->interfaceName +=
        (link->interfaceName.empty() ? "" : " and ") + InterfaceName(calls, i);
  }
  return true;
}

bool LookUpPeer(std::uint32_t address, std::chrono::milliseconds wait, PeerLink* link,
                std::string* error) {
  return LookUpPeer(SystemIpHelper(), address, wait, link, error);
}

}  // namespace keyferry
