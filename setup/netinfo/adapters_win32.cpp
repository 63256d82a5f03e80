// The PC's adapters through IP Helper: GetAdaptersInfo for the adapters,
// GetNetworkParams for the DNS servers, each called once without a buffer
// to learn the size and once with it. The texts IP Helper gives are in the
// ANSI code page (dotted addresses: ASCII).
#include "setup/netinfo/adapters_win32.h"

#include <cstdio>
#include <vector>

#include "common/text.h"

namespace keyferry {
namespace {

std::u16string Text(const char* ansi, std::size_t units) {
  return FieldText(AnsiToWide(ansi), units);
}

// A buffer of the size the first call reported; the second call fills it.
// ULONG-aligned as the records need.
template <typename Call>
std::vector<ULONGLONG> SizedCall(Call call, bool* ok) {
  ULONG size = 0;
  call(nullptr, &size);
  std::vector<ULONGLONG> buffer((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG) + 1);
  *ok = size > 0 && call(buffer.data(), &size) == ERROR_SUCCESS;
  return buffer;
}

}  // namespace

std::vector<AdapterEntry> BuildAdapterEntries(const IP_ADAPTER_INFO* chain,
                                              const std::u16string& dnsServers) {
  std::vector<AdapterEntry> entries;
  for (const IP_ADAPTER_INFO* adapter = chain; adapter != nullptr; adapter = adapter->Next) {
    AdapterEntry entry;
    // Six byte values whatever the address's length: the record is zeroed
    // behind a shorter one.
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", adapter->Address[0],
                  adapter->Address[1], adapter->Address[2], adapter->Address[3], adapter->Address[4],
                  adapter->Address[5]);
    entry.macAddress = Utf8ToUtf16(mac);
    const char* address = adapter->IpAddressList.IpAddress.String;
    if (address[0] != '\0' && std::string(address) != "0.0.0.0") {
      entry.ipAddress = Text(address, kAdapterFieldUnits);
    }
    if (adapter->IpAddressList.IpMask.String[0] != '\0') {
      entry.subnetMask = Text(adapter->IpAddressList.IpMask.String, kAdapterFieldUnits);
    }
    if (adapter->GatewayList.IpAddress.String[0] != '\0') {
      entry.gateway = Text(adapter->GatewayList.IpAddress.String, kAdapterFieldUnits);
    }
    entry.dnsServers = dnsServers;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void AppendDnsServers(const FIXED_INFO& params, std::u16string& text) {
  for (const IP_ADDR_STRING* server = &params.DnsServerList; server != nullptr; server = server->Next) {
    const std::u16string address = FieldText(AnsiToWide(server->IpAddress.String), 259);
    if (address.empty()) continue;
    // A list that does not fit stops at the last address that does, so
    // that no address is cut.
    if (text.size() + address.size() + 1 > kDnsServersUnits) break;
    text += address;
    text += u';';
  }
}

void GetDnsServerList(std::u16string& text) {
  bool ok = false;
  std::vector<ULONGLONG> buffer =
      SizedCall([](void* b, ULONG* size) { return GetNetworkParams(static_cast<FIXED_INFO*>(b), size); }, &ok);
  if (ok) AppendDnsServers(*reinterpret_cast<const FIXED_INFO*>(buffer.data()), text);
}

void GetLocalAdapters(std::vector<AdapterEntry>& list) {
  list.clear();
  std::u16string dns;
  GetDnsServerList(dns);
  bool ok = false;
  std::vector<ULONGLONG> buffer = SizedCall(
      [](void* b, ULONG* size) { return GetAdaptersInfo(static_cast<IP_ADAPTER_INFO*>(b), size); }, &ok);
  if (!ok) return;
  list = BuildAdapterEntries(reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()), dns);
}

}  // namespace keyferry
