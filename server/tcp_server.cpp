// The listener, its accept thread and one thread per connection.
//
// Every thread waits on its socket and a quit signal together (the accept
// thread on one of its own, the connections on the server's), so ServerStop
// wakes them all at once and its bounded waits are only upper bounds. A single connection is stopped by setting its stop flag and
// shutting its socket down, which wakes its wait the same way; a connection
// that waits for its owner to take a read (flow control) waits on its
// readTaken condition instead, which the stopper notifies.
//
// Lifetimes: records are shared. The list, the connection's own thread and
// any caller that found a record each hold a reference, so whoever unlinks a
// record last does not free it under the others. The socket handle is
// closed only when no thread can still wait on it (see TcpClient).
//
// Locks: the list's lock is only held inside ClientList's methods; nothing
// waits for a thread while holding any lock, so a connection thread that
// removes itself cannot deadlock with a stopper that waits for it.
#include "server/tcp_server.h"

#include <utility>

namespace keyferry {

struct AcceptGate {
  std::mutex mutex;
  bool closed = false;  // ServerStop has given up waiting for the accept thread
};

ClientList g_ClientList;

namespace {

std::atomic<ClientId> g_nextClientId{1};

// After an accept failure other than "nothing pending" (the peer gave up,
// or descriptors ran out) the listener may stay readable; a short pause
// keeps the loop from spinning while a stop still ends it at once.
constexpr int kAcceptRetryPauseMs = 50;

std::int64_t SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// True once this connection must call no callback and touch nothing more of
// its server. The record's own flag is read first: a thread left behind by a
// stop finds it set and never reaches the server, which may be gone.
bool Stopping(const TcpClient& client, const TcpServer& server) {
  return client.stop.load() || server.quit.IsSet();
}

void CloseClientSocket(TcpClient& client, bool by_own_thread) {
  std::lock_guard<std::mutex> lock(client.socketMutex);
  if (client.socket == kInvalidSocket) return;
  if (client.threadRunning && !by_own_thread) {
    ShutdownSocket(client.socket);
    client.deferredClose = client.socket;
  } else {
    CloseSocket(client.socket);
  }
  client.socket = kInvalidSocket;
}

// Stops the connection's thread (waiting up to kClientThreadWait, leaving it
// behind after that) and closes the socket. Safe to repeat, from any
// thread, the connection's own included.
void StopConnection(TcpClient& client) {
  client.stop.store(true);
  {
    std::lock_guard<std::mutex> lock(client.socketMutex);
    if (client.socket != kInvalidSocket) ShutdownSocket(client.socket);
  }
  {
    // Taking the lock orders the flag before a waiter's next look at it.
    std::lock_guard<std::mutex> lock(client.readsMutex);
  }
  client.readTaken.notify_all();
  bool own_thread = client.thread.IsCurrent();
  if (own_thread || !client.thread.JoinFor(kClientThreadWait)) client.thread.Detach();
  CloseClientSocket(client, own_thread);
}

// Waits until the owner has taken enough of the connection's reads for one
// more, or the connection stops (false).
bool WaitForReadRoom(TcpClient& client, TcpServer& server, std::size_t max_pending) {
  std::unique_lock<std::mutex> lock(client.readsMutex);
  while (client.pendingReads >= max_pending) {
    if (Stopping(client, server)) return false;
    client.readTaken.wait(lock);
  }
  return true;
}

// The connection's thread. `fd` is the record's socket, which stays open
// until this thread has ended or closed it itself.
void ConnectionLoop(TcpClient& client, TcpServer& server, SocketHandle fd) {
  struct OnExit {
    TcpClient& client;
    ~OnExit() {
      std::lock_guard<std::mutex> lock(client.socketMutex);
      client.threadRunning = false;
      if (client.deferredClose != kInvalidSocket) {
        CloseSocket(client.deferredClose);
        client.deferredClose = kInvalidSocket;
      }
    }
  } on_exit{client};

  if (server.OnPeerCheck) {
    const bool admitted = server.OnPeerCheck(server.userData, &client);
    if (Stopping(client, server)) return;
    server.inCheck.fetch_sub(1);
    if (!admitted) {
      // A refused peer learns nothing but a closed connection.
      CloseClientSocket(client, true);
      ClientRemove(client);
      return;
    }
  }
  client.lastActive.store(SteadyNow());
  client.admitted.store(true);
  if (server.maxConnectionsPerPeer > 0) {
    const std::shared_ptr<TcpClient> surplus = g_ClientList.Surplus(
        &server, client.peerAddress, server.maxConnectionsPerPeer, client.id);
    if (surplus != nullptr && surplus->id == client.id) {
      CloseClientSocket(client, true);
      ClientRemove(client);
      return;
    }
    if (surplus != nullptr) ClientRemove(*surplus);
  }

  std::uint8_t buffer[kReceiveBufferSize];
  // Without a reader nobody would take the reads: no bound then.
  const std::size_t max_pending = server.OnClientRead ? server.maxPendingReads : 0;
  for (;;) {
    if (Stopping(client, server)) return;
    if (max_pending > 0 && !WaitForReadRoom(client, server, max_pending)) return;
    int error = 0;
    WaitResult waited = WaitReadable(fd, server.quit, -1, &error);
    if (Stopping(client, server)) return;
    if (waited == WaitResult::kTimeout) continue;
    if (waited == WaitResult::kError) {
      // The record stays registered; ServerStop or a ClientRemove frees it.
      if (server.OnClientError) server.OnClientError(server.userData, &client, 1);
      CloseClientSocket(client, true);
      return;
    }
    if (waited != WaitResult::kReadable) return;

    long n = Receive(fd, buffer, sizeof buffer, &error);
    if (n < 0 && IsWouldBlock(error)) continue;
    if (Stopping(client, server)) return;
    if (n > 0) {
      client.lastActive.store(SteadyNow());
      if (max_pending > 0) {
        // Counted before the call: the owner may take the read before it returns.
        std::lock_guard<std::mutex> lock(client.readsMutex);
        ++client.pendingReads;
      }
      if (server.OnClientRead) {
        server.OnClientRead(server.userData, &client, buffer, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && server.OnClientError) server.OnClientError(server.userData, &client, error);
    if (n < 0 && Stopping(client, server)) return;
    if (server.OnClientClose) server.OnClientClose(server.userData, &client);
    CloseClientSocket(client, true);
    ClientRemove(client);
    return;
  }
}

// Registers a filled record and starts its thread. Called by the accept
// thread with the gate held, so ServerStop's walk never races with it.
void StartConnection(TcpServer& server, const std::shared_ptr<TcpClient>& client) {
  SocketHandle fd = kInvalidSocket;
  {
    std::lock_guard<std::mutex> lock(client->socketMutex);
    // OnClientConnect may have handed the record to a thread that closed it.
    if (client->stop.load() || client->socket == kInvalidSocket) {
      if (client->socket != kInvalidSocket) CloseSocket(client->socket);
      client->socket = kInvalidSocket;
      return;
    }
    fd = client->socket;
    client->threadRunning = true;
  }
  g_ClientList.Append(client);
  if (server.OnPeerCheck) server.inCheck.fetch_add(1);
  // The thread holds its own reference: the record outlives any unlinking
  // for as long as the thread runs.
  bool started = client->thread.Start(
      [client, server_ptr = &server, fd] { ConnectionLoop(*client, *server_ptr, fd); },
      kClientThreadStack);
  if (!started) {
    if (server.OnPeerCheck) server.inCheck.fetch_sub(1);
    {
      std::lock_guard<std::mutex> lock(client->socketMutex);
      client->threadRunning = false;
    }
    CloseClientSocket(*client, false);
    g_ClientList.Unlink(client->id);
  }
}

void AcceptLoop(TcpServer& server, SocketHandle listener, const std::shared_ptr<AcceptGate>& gate) {
  bool stalled = false;  // accepting fails for want of descriptors
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      if (gate->closed) return;
    }
    int error = 0;
    WaitResult waited = WaitReadable(listener, server.acceptQuit, -1, &error);
    if (waited == WaitResult::kSignalled) return;
    if (waited == WaitResult::kTimeout) continue;
    if (waited == WaitResult::kError) {
      // Accepting ends; the connections go on until ServerStop.
      if (!server.acceptQuit.IsSet() && server.OnServerError) {
        server.OnServerError(server.userData, &server, error);
      }
      std::lock_guard<std::mutex> lock(server.listenMutex);
      if (server.listenSocket == listener) {
        CloseSocket(server.listenSocket);
        server.listenSocket = kInvalidSocket;
      }
      return;
    }

    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
    SocketHandle s = AcceptTcp4(listener, &peer_address, &peer_port, &error);
    if (s == kInvalidSocket) {
      if (IsOutOfDescriptors(error)) {
        if (!stalled && server.OnAcceptStalled) {
          server.OnAcceptStalled(server.userData, &server, error);
        }
        stalled = true;
      }
      if (!IsWouldBlock(error)) {
        WaitReadable(kInvalidSocket, server.acceptQuit, kAcceptRetryPauseMs, &error);
      }
      continue;
    }
    stalled = false;
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    // A refused peer learns nothing but a closed connection.
    if (!server.allowedPeers.Allows(peer_address) ||
        (server.OnPeerCheck && server.maxConnectionsInCheck > 0 &&
         server.inCheck.load() >= server.maxConnectionsInCheck) ||
        !LocalEndpoint(s, &local_address, &local_port) || !SetNonBlocking(s, &error)) {
      CloseSocket(s);
      continue;
    }

    auto client = std::make_shared<TcpClient>();
    client->server = &server;
    client->id = g_nextClientId.fetch_add(1);
    client->address = FormatIpv4(peer_address);
    client->port = peer_port;
    client->peerAddress = peer_address;
    client->localAddress = local_address;
    client->localPort = local_port;
    client->socket = s;
    if (server.acceptQuit.IsSet()) {
      CloseSocket(s);
      return;
    }
    if (server.OnClientConnect) server.OnClientConnect(server.userData, client.get());

    std::lock_guard<std::mutex> lock(gate->mutex);
    if (gate->closed) {
      CloseSocket(s);
      return;
    }
    StartConnection(server, client);
  }
}

}  // namespace

std::shared_ptr<TcpClient> ClientList::Find(ClientId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = index_.find(id);
  return at == index_.end() ? nullptr : *at->second;
}

bool ClientList::Contains(ClientId id) const { return Find(id) != nullptr; }

std::size_t ClientList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

void ClientList::Append(std::shared_ptr<TcpClient> client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ClientId id = client->id;
  clients_.push_back(std::move(client));
  index_[id] = std::prev(clients_.end());
}

std::shared_ptr<TcpClient> ClientList::Unlink(ClientId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = index_.find(id);
  if (at == index_.end()) return nullptr;
  std::shared_ptr<TcpClient> client = std::move(*at->second);
  clients_.erase(at->second);
  index_.erase(at);
  return client;
}

std::list<std::shared_ptr<TcpClient>> ClientList::UnlinkAll(const TcpServer* server) {
  std::list<std::shared_ptr<TcpClient>> unlinked;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto next = std::next(it);
    if ((*it)->server == server) {
      index_.erase((*it)->id);
      unlinked.splice(unlinked.end(), clients_, it);
    }
    it = next;
  }
  return unlinked;
}

std::shared_ptr<TcpClient> ClientList::Surplus(const TcpServer* server, std::uint32_t address,
                                               std::size_t limit, ClientId newest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  std::shared_ptr<TcpClient> idlest;
  std::int64_t idlest_at = 0;
  std::shared_ptr<TcpClient> self;
  for (const std::shared_ptr<TcpClient>& c : clients_) {
    if (c->server != server || c->peerAddress != address || !c->admitted.load()) continue;
    ++count;
    if (c->id == newest) {
      self = c;
      continue;
    }
    {
      std::lock_guard<std::mutex> reads(c->readsMutex);
      if (c->pendingReads > 0) continue;
    }
    const std::int64_t at = c->lastActive.load();
    if (idlest == nullptr || at < idlest_at) {
      idlest = c;
      idlest_at = at;
    }
  }
  if (count <= limit) return nullptr;
  return idlest != nullptr ? idlest : self;
}

int ServerStart(TcpServer& server) {
  std::string startup_error;
  if (!server.quit.ok() || !server.acceptQuit.ok() || !SocketsStartup(&startup_error)) return -1;
  if (server.port > 0xffff) {
    // No OS call was made: there is no OS code to report.
    server.lastError = 0;
    SocketsCleanup();
    return -3;
  }
  int error = 0;
  SocketHandle listener =
      ListenTcp4(static_cast<std::uint16_t>(server.port), MaxListenBacklog(), &error);
  if (listener == kInvalidSocket) {
    server.lastError = error;
    SocketsCleanup();
    return -3;
  }
  server.lastError = 0;
  server.boundPort = LocalPort(listener);
  server.quit.Reset();
  server.acceptQuit.Reset();
  server.inCheck.store(0);
  auto gate = std::make_shared<AcceptGate>();
  {
    std::lock_guard<std::mutex> lock(server.listenMutex);
    server.listenSocket = listener;
    server.acceptGate = gate;
    server.socketsStarted = true;
  }
  bool started = server.acceptThread.Start(
      [server_ptr = &server, listener, gate] { AcceptLoop(*server_ptr, listener, gate); });
  if (!started) {
    std::lock_guard<std::mutex> lock(server.listenMutex);
    CloseSocket(server.listenSocket);
    server.listenSocket = kInvalidSocket;
    server.acceptGate = nullptr;
    server.socketsStarted = false;
    SocketsCleanup();
    return -1;
  }
  return 1;
}

void ServerStopAccepting(TcpServer& server) {
  server.acceptQuit.Set();
  if (!server.acceptThread.JoinFor(kAcceptThreadWait)) {
    std::shared_ptr<AcceptGate> gate;
    {
      std::lock_guard<std::mutex> lock(server.listenMutex);
      gate = server.acceptGate;
    }
    if (gate != nullptr) {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->closed = true;
    }
    server.acceptThread.Detach();
  }
  {
    std::lock_guard<std::mutex> lock(server.listenMutex);
    server.acceptGate = nullptr;
    if (server.listenSocket != kInvalidSocket) {
      CloseSocket(server.listenSocket);
      server.listenSocket = kInvalidSocket;
    }
  }
}

void ServerStop(TcpServer& server) {
  ServerStopAccepting(server);
  // The accept thread has ended or been shut out, so no record of this
  // server is added from here on. One signal wakes every connection; the
  // waits below then only collect threads that are ending meanwhile.
  server.quit.Set();
  for (const std::shared_ptr<TcpClient>& client : g_ClientList.UnlinkAll(&server)) {
    StopConnection(*client);
  }
  bool cleanup = false;
  {
    std::lock_guard<std::mutex> lock(server.listenMutex);
    cleanup = std::exchange(server.socketsStarted, false);
  }
  if (cleanup) SocketsCleanup();
}

void ClientClose(TcpClient& client) { StopConnection(client); }

void ClientRemove(TcpClient& client) {
  std::shared_ptr<TcpClient> unlinked = g_ClientList.Unlink(client.id);
  if (unlinked != nullptr) StopConnection(*unlinked);
}

void ClientReadTaken(TcpClient& client) {
  {
    std::lock_guard<std::mutex> lock(client.readsMutex);
    if (client.pendingReads == 0) return;
    --client.pendingReads;
  }
  client.readTaken.notify_all();
}

std::size_t ClientPendingReads(TcpClient& client) {
  std::lock_guard<std::mutex> lock(client.readsMutex);
  return client.pendingReads;
}

long ClientSend(TcpClient& client, const void* data, std::size_t size, int* error) {
  std::lock_guard<std::mutex> lock(client.socketMutex);
  if (client.socket == kInvalidSocket) {
    *error = 0;
    return -1;
  }
  return Send(client.socket, data, size, error);
}

}  // namespace keyferry
