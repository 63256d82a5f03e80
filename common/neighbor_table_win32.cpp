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

#include "common/text.h"

namespace keyferry {
namespace {

constexpr std::chrono::milliseconds kRetryPause{20};

// The one place where an OS error becomes text.
std::string WinError(const std::string& what, DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide = n > 0 ? std::u16string(reinterpret_cast<char16_t*>(text), n) : u"";
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u'.' ||
                           wide.back() == u' ')) {
    wide.pop_back();
  }
  return what + ": " + (wide.empty() ? "error " + std::to_string(code) : Utf16ToUtf8(wide));
}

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

// The first interface, loopback left out, with an address in use whose
// subnet holds `address`. False only when the table cannot be read.
bool FindLocalInterface(const IpHelperCalls& calls, std::uint32_t address, bool* found,
                        LocalInterface* local, std::string* error) {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  const NETIO_STATUS status = calls.getUnicastIpAddressTable(AF_INET, &table);
  *found = false;
  if (status == ERROR_NOT_FOUND) return true;  // no address at all
  if (status != NO_ERROR) {
    *error = WinError("cannot list the addresses of the network interfaces", status);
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
    if ((own & mask) == (address & mask)) {
      *found = true;
      local->index = row.InterfaceIndex;
      local->luid = row.InterfaceLuid;
      break;
    }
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
// `address` on the interface, or empty.
bool ReadNeighbour(const IpHelperCalls& calls, std::uint32_t address, const LocalInterface& local,
                   std::string* hardware, std::string* error) {
  hardware->clear();
  PMIB_IPNET_TABLE2 table = nullptr;
  const NETIO_STATUS status = calls.getIpNetTable2(AF_INET, &table);
  if (status == ERROR_NOT_FOUND) return true;  // an empty table
  if (status != NO_ERROR) {
    *error = WinError("cannot read the neighbour table", status);
    return false;
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.Address.si_family != AF_INET || row.InterfaceIndex != local.index) continue;
    if (HostOrder(row.Address) != address || !IsUsable(row)) continue;
    *hardware = FormatHardwareAddress(row);
    break;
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
  bool found = false;
  LocalInterface local;
  if (!FindLocalInterface(calls, address, &found, &local, error)) return false;
  if (!found) return true;
  link->onLocalSubnet = true;
  link->interfaceName = InterfaceName(calls, local);
  const auto until = std::chrono::steady_clock::now() + wait;
  if (!ReadNeighbour(calls, address, local, &link->hardwareAddress, error)) return false;
  if (!link->hardwareAddress.empty()) return true;
  link->hardwareAddress = ResolveNeighbour(calls, address, local);
  while (link->hardwareAddress.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kRetryPause);
    if (!ReadNeighbour(calls, address, local, &link->hardwareAddress, error)) return false;
  }
  return true;
}

bool LookUpPeer(std::uint32_t address, std::chrono::milliseconds wait, PeerLink* link,
                std::string* error) {
  return LookUpPeer(SystemIpHelper(), address, wait, link, error);
}

}  // namespace keyferry
