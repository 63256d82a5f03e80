// Whose process made a TCP connection that arrived over loopback. Anyone
// logged in to this PC can connect to 127.0.0.1; the server serves only its
// own user's peers there, so one account cannot type into another's session.
//
// Backends: connection_owner_linux.cpp (the kernel's socket table through
// NETLINK_SOCK_DIAG: the uid of the connecting socket),
// connection_owner_win32.cpp (the connection's owning process from
// GetExtendedTcpTable, and the user of its token; under Wine, whose table
// names no owner, every connection passes). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace keyferry {

// The connection from peerAddress:peerPort to localAddress:localPort (this
// process's accepted end; IPv4 and ports in host order). *own: its
// connecting socket belongs to the user this process runs as. False with
// *error when that cannot be told, a connecting end that has gone
// meanwhile included; the caller then refuses the peer.
bool IsOwnUsersConnection(std::uint32_t peerAddress, std::uint16_t peerPort,
                          std::uint32_t localAddress, std::uint16_t localPort, bool* own,
                          std::string* error);

}  // namespace keyferry
