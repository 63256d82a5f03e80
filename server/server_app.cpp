#include "server/server_app.h"

#include <algorithm>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/key_typing.h"

namespace keyferry {

// Stack of the thread that only waits for the exit event.
constexpr std::size_t kExitWaitThreadStack = 128 * 1024;

namespace {

// What became of a frame, for the status line: CheckFrame compares the
// length byte first, so a frame wrong in both is reported by its length.
const char* FrameVerdict(const FrameCheck& check, const TypingReport& typed, bool lost,
                         bool inDoubt) {
  if (!check.valid) {
    return check.lengthByte != check.readLength ? "length mismatch, not typed"
                                                : "checksum mismatch, not typed";
  }
  if (lost) return "not typed";
  if (inDoubt) return "typed, in doubt";
  return typed.interrupted || !typed.untyped.empty() ? "typed in part" : "typed";
}

}  // namespace

bool SendAck(TcpClient& client) {
  static const std::uint8_t kAck[1] = {kAckByte};
  std::size_t sent = 0;
  for (;;) {
    int error = 0;
    long n = ClientSend(client, kAck + sent, sizeof kAck - sent, &error);
    if (n < 0) {
      TcpServer* server = client.server;
      if (server && server->OnClientError) server->OnClientError(server->userData, &client, error);
      if (server && server->OnClientClose) server->OnClientClose(server->userData, &client);
      ClientClose(client);
      return false;
    }
    sent += static_cast<std::size_t>(n);
    if (sent >= sizeof kAck) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

CKeyferryServerDlg::CKeyferryServerDlg(KeyInjector& injector, ExitEventHolder& exitEvent,
                                       const ServerOptions& options, std::FILE* status,
                                       ScannerGatePorts gatePorts, std::FILE* notes)
    : injector_(injector),
      exitEvent_(exitEvent),
      options_(options),
      status_(status),
      notes_(notes),
      gate_(TrustedScannerFileFor(options), options.allowedNetworks,
            std::move(gatePorts), notes, StartOverCommand(options)) {
  server_.port = options_.port;
  server_.userData = this;
  server_.OnClientRead = &CKeyferryServerDlg::OnClientRead;
  server_.maxPendingReads = kMaxPendingReads;
  // The gate decides about every peer, by its network and its hardware
  // address; the listener's own filter lets them all through to it.
  server_.allowedPeers = AddressFilter();
  server_.allowedPeers.Add("0.0.0.0/0", nullptr);
  server_.OnPeerCheck = &CKeyferryServerDlg::OnPeerCheck;
  server_.maxConnectionsInCheck = kMaxConnectionsInCheck;
  server_.maxConnectionsPerPeer = kMaxConnectionsPerPeer;
  server_.OnAcceptStalled = &CKeyferryServerDlg::OnAcceptStalled;
  if (options_.pairing) gate_.OpenPairing(*options_.pairing);
}

CKeyferryServerDlg::~CKeyferryServerDlg() {
  // No request of another process may reach the gate once it is gone.
  exitEvent_.SetRequestHandler({});
  // Normally the exit-wait thread has stopped everything already; this
  // covers a dialog that is destroyed without the event having been set.
  if (exitWaitThread_.started()) {
    exitEvent_.Set();
    exitWaitThread_.JoinFor(std::chrono::hours(1));
  }
  ServerStop(server_);
}

bool CKeyferryServerDlg::OnInitDialog(std::string* error) {
  int started = ServerStart(server_);
  if (started <= 0) {
    if (started == -3) {
      *error = "port " + std::to_string(options_.port) + ": " + SocketErrorText(server_.lastError);
    } else {
      *error = "the listener could not be started";
      if (server_.lastError != 0) *error += ": " + SocketErrorText(server_.lastError);
    }
    ServerStop(server_);
    return false;
  }
  if (!exitWaitThread_.Start([this] { ExitWaitThread(); }, kExitWaitThreadStack)) {
    *error = "the exit-wait thread could not be started";
    ServerStop(server_);
    return false;
  }
  ServerRequestHandler requests;
  requests.openPairing = [this](std::chrono::seconds duration) {
    return gate_.OpenPairing(duration);
  };
  requests.report = [this] { return gate_.Report(); };
  exitEvent_.SetRequestHandler(std::move(requests));
  return true;
}

bool CKeyferryServerDlg::OnPeerCheck(void* userData, TcpClient* client) {
  auto* dlg = static_cast<CKeyferryServerDlg*>(userData);
  PeerConnection peer;
  peer.address = client->peerAddress;
  peer.port = static_cast<std::uint16_t>(client->port);
  peer.localAddress = client->localAddress;
  peer.localPort = client->localPort;
  PeerLink link;
  switch (dlg->gate_.Admit(peer, &link)) {
    case Admission::kRefused:
      return false;
    case Admission::kServed:
      return true;
    case Admission::kPairOnFirstFrame:
      break;
  }
  // Posted to the connection's own lane before any of its reads can be:
  // the window thread knows of the trial when the first frame comes.
  const ClientId id = client->id;
  return dlg->window_.Post(id, [dlg, id, peer, link] { dlg->OnTrial(id, peer, link); });
}

void CKeyferryServerDlg::OnAcceptStalled(void* userData, TcpServer*, int code) {
  auto* dlg = static_cast<CKeyferryServerDlg*>(userData);
  // A server at its limit may run out again whenever a connection comes
  // and goes: told once, then once an hour at most.
  const auto now = std::chrono::steady_clock::now();
  if (dlg->stallNoted_ && now - *dlg->stallNoted_ < kRefusalNoteInterval) return;
  dlg->stallNoted_ = now;
  if (dlg->notes_ == nullptr) return;
  std::fprintf(dlg->notes_,
               "KeyferryServer: new connections cannot be accepted: %s (%zu connections open); "
               "they wait until some close, and the open ones are served meanwhile\n",
               SocketErrorText(code).c_str(), g_ClientList.size());
  std::fflush(dlg->notes_);
}

void CKeyferryServerDlg::OnTrial(ClientId client, const PeerConnection& peer,
                                 const PeerLink& link) {
  // Trials of connections that have gone and left nothing to handle.
  for (auto it = trials_.begin(); it != trials_.end();) {
    if (it->first != client && window_.Pending(it->first) == 0 &&
        cutters_.count(it->first) == 0 && !g_ClientList.Contains(it->first)) {
      it = trials_.erase(it);
    } else {
      ++it;
    }
  }
  trials_[client] = Trial{peer, link, false};
}

void CKeyferryServerDlg::DoModal() { window_.Run(); }

void CKeyferryServerDlg::ExitWaitThread() {
  exitEvent_.Wait();
  typingStop_.Set();
  if (leaveConnections_) {
    ServerStopAccepting(server_);
  } else {
    ServerStop(server_);
  }
  window_.Quit();
}

void CKeyferryServerDlg::OnClientRead(void* userData, TcpClient* client, const std::uint8_t* bytes,
                                      std::size_t count) {
  if (count == 0) return;
  auto* dlg = static_cast<CKeyferryServerDlg*>(userData);
  std::shared_ptr<RecvPacket> packet;
  try {
    packet = std::make_shared<RecvPacket>();
  } catch (const std::bad_alloc&) {
    std::fputs("KeyferryServer: new err ! CScannerServerMFCDlg::OnClientRead:pGenBuf\n", stderr);
    // The read cannot be handed over: it is dropped, unacknowledged, and
    // gives its connection's place for a waiting read back.
    ClientReadTaken(*client);
    return;
  }
  try {
    packet->data = std::make_unique<std::uint8_t[]>(count + 1);
  } catch (const std::bad_alloc&) {
    std::fputs("KeyferryServer: new err ! OnClientRead:pRecvBuf\n", stderr);
    ClientReadTaken(*client);
    return;
  }
  std::copy(bytes, bytes + count, packet->data.get());
  packet->data[count] = 0;
  packet->length = static_cast<std::int32_t>(count);
  const ClientId id = client->id;
  // The connection's lane: its reads keep their order, and a read of many
  // frames takes one turn per frame. When the window thread has gone, the
  // packet is freed with the task.
  dlg->window_.PostSteps(id, [dlg, id, packet, taken = std::size_t{0}]() mutable {
    return dlg->OnClientBytes(id, *packet, &taken);
  });
}

bool CKeyferryServerDlg::OnClientBytes(ClientId client, const RecvPacket& read,
                                       std::size_t* taken) {
  if (auto trial = trials_.find(client); trial != trials_.end() && trial->second.refused) {
    *taken = static_cast<std::size_t>(read.length);  // a refused peer's bytes are not handled
    return false;
  }
  const auto now = Dispatcher::Clock::now();
  const std::uint8_t* rest = read.data.get() + *taken;
  const std::size_t left = static_cast<std::size_t>(read.length) - *taken;
  std::unique_ptr<RecvPacket> frame;
  auto held = cutters_.find(client);
  if (held != cutters_.end()) {
    *taken += held->second.FeedOne(rest, left, now, &frame);
    if (held->second.empty()) cutters_.erase(held);
  } else {
    // Most reads hold whole frames: a connection gets a cutter of its own
    // only while one of its frames is incomplete, which is only ever at the
    // end of a read, so the frame timer never cuts into the middle of one.
    FrameCutter cutter;
    *taken += cutter.FeedOne(rest, left, now, &frame);
    if (!cutter.empty()) cutters_.emplace(client, std::move(cutter));
  }
  if (frame) OnRecvPacket(std::move(frame), client);
  if (*taken < static_cast<std::size_t>(read.length)) return true;
  // The read is done: its connection may read another.
  if (std::shared_ptr<TcpClient> registered = g_ClientList.Find(client)) {
    ClientReadTaken(*registered);
  }
  ArmFrameTimer();
  return false;
}

void CKeyferryServerDlg::ArmFrameTimer() {
  std::optional<Dispatcher::Clock::time_point> earliest;
  for (const auto& [id, cutter] : cutters_) {
    auto at = cutter.deadline();
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (earliest) {
    window_.SetTimer(*earliest, [this] { ExpireFrames(); });
  } else {
    window_.CancelTimer();
  }
}

void CKeyferryServerDlg::ExpireFrames() {
  const auto now = Dispatcher::Clock::now();
  std::vector<std::pair<ClientId, std::unique_ptr<RecvPacket>>> expired;
  for (auto it = cutters_.begin(); it != cutters_.end();) {
    if (auto frame = it->second.Expire(now)) expired.emplace_back(it->first, std::move(frame));
    if (it->second.empty()) {
      it = cutters_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, frame] : expired) OnRecvPacket(std::move(frame), id);
  ArmFrameTimer();
}

void CKeyferryServerDlg::OnRecvPacket(std::unique_ptr<RecvPacket> packet, ClientId client) {
  const FrameCheck check = CheckFrame(*packet);
  if (auto trial = trials_.find(client); trial != trials_.end()) {
    if (trial->second.refused) return;
    if (!gate_.PairByFirstFrame(trial->second.peer, trial->second.link, check.valid)) {
      // Neither typed nor answered: the peer was never served.
      trial->second.refused = true;
      cutters_.erase(client);
      if (std::shared_ptr<TcpClient> registered = g_ClientList.Find(client)) {
        ClientRemove(*registered);
      }
      return;
    }
    trials_.erase(trial);
  }
  TypingReport typed;
  if (check.valid) {
    TypingOptions typing;
    typing.keyDelay = options_.keyDelay;
    typing.asciiOnly = options_.asciiOnly;
    typing.stop = &typingStop_;
    typed = TypeText(injector_, packet->data.get() + 2,
                     static_cast<std::size_t>(packet->length - 2), typing);
  }
  // Without a keyboard (the X display or the virtual keyboard went away) the
  // frame's keys went nowhere: like a frame the stop cut short, it gets no
  // receipt, so the scanner keeps the scan and sends it again to the server
  // the user starts next, instead of a lost scan passing for a typed one.
  if (check.valid && failure_.empty()) failure_ = injector_.Failure();
  const bool lost = check.valid && !failure_.empty();
  // Keys that may have given other characters (the keyboard changed while
  // they were on their way) get no receipt either: the scanner sends the
  // scan again rather than a wrong one passing for it.
  const std::string doubt = check.valid && !lost ? injector_.FrameInDoubt() : std::string();
  // A frame that the stop cut short gets no receipt: the scanner then tells
  // its user that the scan did not arrive, instead of a half-typed scan
  // passing for a whole one.
  if (!typed.interrupted && !lost && doubt.empty()) {
    if (std::shared_ptr<TcpClient> registered = g_ClientList.Find(client)) {
      if (!SendAck(*registered)) ClientRemove(*registered);
    }
  }
  const std::string frameText = FormatStatusText(*packet, check);
  std::string notes;
  if (typed.interrupted) {
    notes += " [typing cut short by the stop; not acknowledged]";
    std::fputs("KeyferryServer: the stop cut a scan short; it was not acknowledged\n", stderr);
    std::fflush(stderr);
  }
  if (lost) {
    notes += " [the keyboard is gone; not acknowledged]";
    std::fprintf(stderr, "KeyferryServer: a scan could not be typed and was not acknowledged: %s\n",
                 failure_.c_str());
    std::fflush(stderr);
  } else if (!doubt.empty()) {
    notes += " [" + doubt + "; not acknowledged]";
    std::fprintf(stderr,
                 "KeyferryServer: a scan may have been typed wrong and was not acknowledged, so "
                 "the scanner sends it again: %s\n",
                 doubt.c_str());
    std::fflush(stderr);
  } else if (!typed.untyped.empty()) {
    // The scanner has its receipt, but the user must learn that the window
    // did not get the whole scan: once per frame, on stderr and in the status.
    std::string untyped;
    AppendPrintable(reinterpret_cast<const std::uint8_t*>(typed.untyped.data()),
                    typed.untyped.size(), &untyped);
    const std::string note = "not typed: \"" + untyped + "\" (" + typed.why + ")";
    notes += " [" + note + "]";
    std::fprintf(stderr, "KeyferryServer: a scan was not typed in full: %s\n", note.c_str());
    std::fflush(stderr);
  }
  statusText_ = frameText + notes;
  if (status_) {
    // The line says what became of the frame, which its numbers leave to
    // the reader to work out.
    std::fprintf(status_, "%s [%s]%s\n", frameText.c_str(), FrameVerdict(check, typed, lost, !doubt.empty()),
                 notes.c_str());
    std::fflush(status_);
  }
  // Without a keyboard every further scan would be lost: the server ends
  // instead, and says why.
  if (lost) exitEvent_.Set();
}

int CKeyferryServerApp::InitInstance(const ServerOptions& options,
                                     const InjectorFactory& openInjector, std::FILE* errors,
                                     ProcessEnd endProcess) {
  ExitEventHolder::CreateResult created;
  std::string error;
  std::unique_ptr<ExitEventHolder> exitEvent = ExitEventHolder::Create(&created, &error);
  if (created == ExitEventHolder::CreateResult::kAlreadyExists) {
    if (sayWhenAnotherRuns_) {
      std::fputs("KeyferryServer: a server of this user is already running; stop it with "
                 "'KeyferryServer --stop'\n",
                 errors);
      std::fflush(errors);
    }
    return kExitAlreadyRunning;
  }
  if (!exitEvent) {
    std::fprintf(errors, "KeyferryServer: cannot create the exit event: %s\n", error.c_str());
    return kExitFailure;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exitEvent_ = exitEvent.get();
    if (stopRequested_) exitEvent->Set();
  }
  int status = kExitOk;
  const TrustedScannerFile list = TrustedScannerFileFor(options);
  std::vector<TrustedScanner> scanners;
  // The list's directory is made by its first save, and of a directory the
  // user named only the last level: a mistyped one is told now rather than
  // at the first pairing.
  if (!list.DirectoryReachable(&error)) {
    std::fprintf(errors, "KeyferryServer: --data-dir: %s\n", error.c_str());
    status = kExitFailure;
  } else if (!list.Load(&scanners, &error)) {
    const std::string forget = StartOverCommand(options);
    std::fprintf(errors,
                 "KeyferryServer: %s. Mend the file, or start a new list with %s (your scanners "
                 "must then be paired again)\n",
                 error.c_str(), forget.c_str());
    status = kExitFailure;
  } else if (std::unique_ptr<KeyInjector> injector = openInjector(&error)) {
    CKeyferryServerDlg dlg(*injector, *exitEvent, options, options.verbose ? stderr : nullptr);
    if (endProcess) dlg.LeaveConnectionsToProcessEnd();
    if (dlg.OnInitDialog(&error)) {
      dlg.DoModal();
      if (!dlg.failure().empty()) {
        std::fprintf(errors, "KeyferryServer: %s\n", dlg.failure().c_str());
        status = kExitFailure;
      }
      if (endProcess) endProcess(status);
    } else {
      std::fprintf(errors, "KeyferryServer: 监听失败 (listening failed): %s\n", error.c_str());
      status = kExitFailure;
    }
  } else {
    std::fprintf(errors, "KeyferryServer: %s\n", error.c_str());
    status = kExitFailure;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exitEvent_ = nullptr;
  }
  return status;
}

void CKeyferryServerApp::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  if (exitEvent_) exitEvent_->Set();
}

}  // namespace keyferry
