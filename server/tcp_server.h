// The server's transport: a TCP listener on all IPv4 interfaces, one thread
// per accepted connection, and a table of callbacks that the owner fills in.
// It knows nothing of frames or keys.
//
// Threads: one accept thread per listener, one thread per connection; each
// waits on its socket and the server's quit signal together, so a stop is
// seen at once. Records are shared (std::shared_ptr): a thread that has not
// ended within its wait and is left behind, or a caller that found a record
// just before it was removed, never touches freed memory.
//
// Flow control: with maxPendingReads set, a read handed to OnClientRead
// stays pending until the owner calls ClientReadTaken; a connection with that
// many pending reads waits before reading more. Its socket buffers then fill
// and TCP slows that peer alone, so what one peer sends cannot pile up in the
// server. A stop wakes a connection that waits so at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/address_filter.h"
#include "common/socket.h"
#include "common/thread.h"

namespace keyferry {

struct TcpServer;
struct TcpClient;
struct AcceptGate;  // tcp_server.cpp

// Identifies a connection for the whole life of the process; never reused.
using ClientId = std::uint64_t;

inline constexpr std::size_t kReceiveBufferSize = 1024;
inline constexpr std::chrono::milliseconds kAcceptThreadWait{1000};
inline constexpr std::chrono::milliseconds kClientThreadWait{1100};
// Connection threads touch little stack; a small reservation lets a server
// hold many thousands of them.
inline constexpr std::size_t kClientThreadStack = 256 * 1024;

struct TcpServer {
  // Set by the owner before ServerStart.
  std::uint32_t port = 0;  // 0 picks a free port; boundPort tells which
  void* userData = nullptr;
  // Each callback may be empty; each receives userData first. They run on
  // the thread named for them and must not block for long.
  void (*OnClientConnect)(void* userData, TcpClient* client) = nullptr;          // accept thread
  void (*OnClientClose)(void* userData, TcpClient* client) = nullptr;            // connection thread
  void (*OnClientRead)(void* userData, TcpClient* client,                        // connection thread;
                       const std::uint8_t* bytes, std::size_t count) = nullptr;  // bytes valid during the call
  void (*OnClientError)(void* userData, TcpClient* client, int code) = nullptr;  // code: socket error, 1 for a failed wait
  void (*OnServerError)(void* userData, TcpServer* server, int code) = nullptr;  // accept thread
  // Reads of one connection that may wait for the owner (see ClientReadTaken)
  // before its thread stops reading. 0: no bound, and the owner is done with
  // a read when OnClientRead returns.
  std::size_t maxPendingReads = 0;
  // Peers outside these networks are closed right after accept, before a
  // byte is read; no callback is called for them.
  AddressFilter allowedPeers = AddressFilter::LocalNetworks();
  // Asked for each peer the filter lets in, on the connection's own thread
  // before its first read (after OnClientConnect), so that a check that
  // waits (a neighbour look-up) holds up no other connection. False closes
  // the connection; no other callback is called for it. Empty: every such
  // peer is served. REQUIRES: returns well within kClientThreadWait.
  bool (*OnPeerCheck)(void* userData, TcpClient* client) = nullptr;
  // Connections whose OnPeerCheck has not answered yet; a peer beyond them
  // is closed at accept. 0: no bound.
  std::size_t maxConnectionsInCheck = 0;
  // Connections of one peer address that are served at once: a new one
  // beyond them closes the one of that peer idle the longest (a scanner
  // that lost its link comes back on a new connection and leaves the old
  // one behind). 0: no bound.
  std::size_t maxConnectionsPerPeer = 0;
  // Accept thread: accepting fails for want of descriptors or buffers
  // (`code`, a socket error). Called once when that starts, again only
  // after an accept has worked since; the peers wait in the listen queue and
  // the thread tries again every little while.
  void (*OnAcceptStalled)(void* userData, TcpServer* server, int code) = nullptr;

  // Filled by ServerStart.
  std::uint16_t boundPort = 0;
  int lastError = 0;  // OS error code of a failed ServerStart

  // Internal.
  std::mutex listenMutex;
  SocketHandle listenSocket = kInvalidSocket;
  Thread acceptThread;
  // The accept thread has a wake of its own, so that it ends before the
  // connections are woken: under Wine a thread that wakes together with a
  // thousand others waits its turn in the one wineserver for as long as
  // they take to end.
  WakeSignal acceptQuit;
  WakeSignal quit;  // wakes all of this server's connection threads
  std::atomic<std::size_t> inCheck{0};  // connections whose OnPeerCheck runs or waits to
  bool socketsStarted = false;  // guarded by listenMutex
  // Shared with the accept thread, which may outlive ServerStop's wait while
  // inside OnClientConnect; once ServerStop closes it, that thread touches
  // the server no more. Guarded by listenMutex.
  std::shared_ptr<AcceptGate> acceptGate;
};

struct TcpClient {
  TcpServer* server = nullptr;
  ClientId id = 0;
  std::string address;     // the peer's IPv4 address, dotted decimal
  std::uint32_t port = 0;  // the peer's port, host order
  std::uint32_t peerAddress = 0;   // the same address, host order
  std::uint32_t localAddress = 0;  // this end's address and port, host order
  std::uint16_t localPort = 0;

  // Internal.
  std::mutex socketMutex;  // a send and the close of the socket never overlap
  SocketHandle socket = kInvalidSocket;  // guarded by socketMutex; invalid once closed
  // Guarded by socketMutex. While the connection's thread runs it may still
  // wait on the handle, so a close from elsewhere only shuts the socket down
  // and leaves the handle in deferredClose for the thread to close on its
  // way out: a handle number is never reused under a running thread.
  bool threadRunning = false;
  SocketHandle deferredClose = kInvalidSocket;
  std::atomic<bool> stop{false};
  Thread thread;
  // Reads handed to OnClientRead and not yet taken; the connection's thread
  // waits on readTaken while the server's maxPendingReads are pending, and a
  // stop wakes it there.
  std::mutex readsMutex;
  std::condition_variable readTaken;
  std::size_t pendingReads = 0;  // guarded by readsMutex
  // Set once OnPeerCheck has let it in: it counts for maxConnectionsPerPeer.
  std::atomic<bool> admitted{false};
  // When it was let in or last read, steady clock: the idle one goes first.
  std::atomic<std::int64_t> lastActive{0};
};

// The live connections of every server, in order of acceptance. All
// operations take the list's one lock.
class ClientList {
 public:
  // The registered record with this id, or null. The record stays allocated
  // while the caller holds it, even when it is removed meanwhile.
  std::shared_ptr<TcpClient> Find(ClientId id) const;
  bool Contains(ClientId id) const;
  std::size_t size() const;

  // Used by the transport.
  void Append(std::shared_ptr<TcpClient> client);
  std::shared_ptr<TcpClient> Unlink(ClientId id);  // null when not registered
  std::list<std::shared_ptr<TcpClient>> UnlinkAll(const TcpServer* server);
  // When more than `limit` admitted connections of `server` come from
  // `address`: the one of them to close, idle (no pending read) and longest
  // inactive; `newest` itself when all the others are busy. Else null.
  std::shared_ptr<TcpClient> Surplus(const TcpServer* server, std::uint32_t address,
                                     std::size_t limit, ClientId newest) const;

 private:
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<TcpClient>> clients_;
  // Every frame looks its connection up: by id, not by walking the list.
  std::unordered_map<ClientId, std::list<std::shared_ptr<TcpClient>>::iterator> index_;
};

extern ClientList g_ClientList;

// Starts listening, with the longest queue of pending connections the
// system allows (a burst of scanners reconnecting at once must not have its
// connects dropped and retried a second later), and the accept thread.
// Returns 1 on success; -1 when the socket library cannot be started or the
// accept thread cannot be created; -3 when bind or listen fails
// (server.lastError holds the OS code).
int ServerStart(TcpServer& server);

// Stops the accept thread (waiting up to kAcceptThreadWait), closes the
// listener, then wakes all of this server's connections at once and waits
// for each in list order (up to kClientThreadWait each), and releases the
// socket library. Calls no callback. A second call finds nothing to stop.
void ServerStop(TcpServer& server);

// The first half of ServerStop: stops the accept thread and closes the
// listener, so that no connection comes any more; the connections go on
// until ServerStop. For a process that ends right after, and lets its end
// close the connections and end their threads all together. Calls no
// callback; ServerStop afterwards does the rest.
void ServerStopAccepting(TcpServer& server);

// Stops one connection's thread and closes its socket; the record stays
// registered. REQUIRES: not called on the connection's own thread.
void ClientClose(TcpClient& client);

// Unlinks the record from g_ClientList and releases what it still holds;
// nothing when it is not registered.
void ClientRemove(TcpClient& client);

// Any thread: the owner has taken one of the connection's pending reads, so
// its thread may read again. Nothing when none is pending.
void ClientReadTaken(TcpClient& client);
// Any thread: the reads of the connection that wait for the owner.
std::size_t ClientPendingReads(TcpClient& client);

// Sends on the connection's socket; -1 with *error when the socket has been
// closed (error 0) or the send failed.
long ClientSend(TcpClient& client, const void* data, std::size_t size, int* error);

}  // namespace keyferry
