// Who a connected peer is on the local network: whether it sits on the
// subnet of one of this PC's interfaces, and the hardware address that the
// PC's neighbour table holds for it. A scanner speaks no authentication, so
// its hardware address is the one thing that tells a user's own scanner
// from another device on the same network.
//
// Backends: neighbor_table_linux.cpp (getifaddrs and netlink RTM_GETNEIGH),
// neighbor_table_win32.cpp (the unicast address table, GetIpNetTable2 and
// ResolveIpNetEntry2). Thread-safe: every call opens and closes what it
// uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace keyferry {

struct PeerLink {
  // The peer's address is inside the subnet of an interface of this PC
  // (loopback left out), so it was reached without a router.
  bool onLocalSubnet = false;
  // The address is one of this PC's own: the peer is a process on this PC
  // (its connection runs over loopback), and no neighbour table holds it.
  bool thisPc = false;
  // When onLocalSubnet: the interface whose table holds the entry; without
  // one, every interface on the peer's subnet ("eth0 and wlan0"), as each
  // was asked.
  std::string interfaceName;
  // "aa-bb-cc-dd-ee-ff" (lower case), empty when the neighbour table has no
  // usable entry for the peer on that interface.
  std::string hardwareAddress;
};

// Looks `address` (IPv4, host order) up. An entry the kernel is still
// resolving is waited for up to `wait`; a peer with an established TCP
// connection has normally been resolved already. False only when the
// tables cannot be read at all (*error says why); a peer that is not on a
// local subnet or has no entry is true with the fields left empty.
bool LookUpPeer(std::uint32_t address, std::chrono::milliseconds wait, PeerLink* link,
                std::string* error);

}  // namespace keyferry
