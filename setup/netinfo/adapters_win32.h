// The Windows backend of adapters.h, split into the IP Helper calls and the
// rules that turn their records into entries, so that the tests can feed
// the rules adapter chains of their own (an adapter without an address, one
// with two, a short hardware address, a DNS list that does not fit). Only
// adapters_win32.cpp and its test include this header.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "setup/netinfo/adapters.h"

namespace keyferry {

// One entry per record of the chain, in its order: the first address of
// IpAddressList unless it is empty or "0.0.0.0", its mask, the first
// gateway, the first six bytes of Address; `dnsServers` in every entry.
std::vector<AdapterEntry> BuildAdapterEntries(const IP_ADAPTER_INFO* chain,
                                              const std::u16string& dnsServers);

// Appends the DnsServerList of `params`, each address followed by ";",
// stopping at the last one that fits in kDnsServersUnits.
void AppendDnsServers(const FIXED_INFO& params, std::u16string& text);

}  // namespace keyferry
