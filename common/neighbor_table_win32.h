// The Windows backend of neighbor_table.h, over IP Helper called through a
// table of its functions, so that tests can stand in for the system with
// address and neighbour tables of their own (Wine's neighbour table is
// empty, or holds no entry for a peer of the test's choosing). Only
// neighbor_table_win32.cpp and its test include this header.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/neighbor_table.h"

namespace keyferry {

// The IP Helper calls that LookUpPeer makes, with netioapi.h's signatures.
struct IpHelperCalls {
  // This PC's IPv4 addresses with their interfaces and prefix lengths.
  NETIO_STATUS(WINAPI* getUnicastIpAddressTable)(ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE*);
  // The neighbour table.
  NETIO_STATUS(WINAPI* getIpNetTable2)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*);
  // Asks the neighbour for its hardware address; waits for the answer.
  NETIO_STATUS(WINAPI* resolveIpNetEntry2)(PMIB_IPNET_ROW2, const SOCKADDR_INET*);
  VOID(WINAPI* freeMibTable)(PVOID);
  // The interface's name as the user sees it ("Wi-Fi").
  NETIO_STATUS(WINAPI* convertInterfaceLuidToAlias)(const NET_LUID*, PWSTR, SIZE_T);
};

// The system's iphlpapi.dll.
const IpHelperCalls& SystemIpHelper();

// LookUpPeer over `calls`.
bool LookUpPeer(const IpHelperCalls& calls, std::uint32_t address, std::chrono::milliseconds wait,
                PeerLink* link, std::string* error);

}  // namespace keyferry
