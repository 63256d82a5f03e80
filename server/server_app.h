// KeyferryServer itself: the application object that keeps to one server
// per user, and the windowless "dialog" whose window thread validates, types
// and acknowledges every frame, started and ended by the exit event.
//
// Threads: the window thread runs DoModal (all frame handling, typing and
// acknowledging); the exit-wait thread waits for the exit event, stops the
// listener and ends the dialog; the listener's threads ask the gate about
// their peer (each connection on its own thread, before its first read) and
// hand reads over. A peer let in on trial is paired or closed by the window
// thread at its first frame.
//
// Fairness: each connection's reads wait in a lane of their own, at most
// kMaxPendingReads of them (the listener stops reading a connection whose
// lane is full), and the window thread takes one frame from each lane in
// turn. A peer that floods the server slows itself, not the other scanners,
// and what it sends never piles up in memory.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/exit_event.h"
#include "common/thread.h"
#include "server/dispatcher.h"
#include "server/key_injector.h"
#include "server/key_typing.h"
#include "server/scan_frame.h"
#include "server/scanner_gate.h"
#include "server/server_options.h"
#include "server/tcp_server.h"

namespace keyferry {

// Reads of one connection that may wait for the window thread: a scanner
// sends one frame per scan, so a few cover any burst, and a flooding peer
// holds at most this many reads of kReceiveBufferSize bytes here.
inline constexpr std::size_t kMaxPendingReads = 4;
// Connections of one admitted peer address served at once: a scanner needs
// one or two; a new one beyond them closes that peer's connection idle the
// longest.
inline constexpr std::size_t kMaxConnectionsPerPeer = 16;
// Connections waiting for the gate's answer (a neighbour look-up may take
// kNeighbourWait): a sweep of connects cannot make threads without end.
inline constexpr std::size_t kMaxConnectionsInCheck = 256;

// Sends the receipt "1" on the connection. Returns true once the byte has
// gone out; false when sending failed, after the connection has been closed
// (ClientClose) but not freed.
bool SendAck(TcpClient& client);

class CKeyferryServerDlg {
 public:
  // `injector` and `exitEvent` must outlive the dialog. With `status` set,
  // each handled frame's status text is written to it as one line. Peers
  // are let in by `gateways` (the neighbour table and the clocks), pairings
  // and refusals told on `notes`.
  CKeyferryServerDlg(KeyInjector& injector, ExitEventHolder& exitEvent,
                     const ServerOptions& options, std::FILE* status,
                     ScannerGatePorts gatePorts = PlatformScannerGatePorts(),
                     std::FILE* notes = stderr);
  ~CKeyferryServerDlg();
  CKeyferryServerDlg(const CKeyferryServerDlg&) = delete;
  CKeyferryServerDlg& operator=(const CKeyferryServerDlg&) = delete;

  // Starts the listener and the exit-wait thread. False when the listener
  // cannot start; *error then says why, and nothing is left running.
  bool OnInitDialog(std::string* error);

  // Before OnInitDialog: the process ends right after the dialog (see
  // CKeyferryServerApp::InitInstance), so the exit event stops the typing
  // and the listener and leaves the connections, idle from then on, to the
  // end of the process; the destructor still stops them when it runs.
  void LeaveConnectionsToProcessEnd() { leaveConnections_ = true; }

  // The window thread's loop; returns once the exit event has been set and
  // the listener and its connections have stopped (the listener alone, see
  // LeaveConnectionsToProcessEnd). Nothing is typed after it has returned.
  void DoModal();

  // Window thread: one frame — check it, type it when valid, acknowledge it
  // when its connection is still registered, the stop did not cut its typing
  // short and the injector still has its keyboard (else the exit event is
  // set, with failure() saying why), and set the status text.
  void OnRecvPacket(std::unique_ptr<RecvPacket> packet, ClientId client);

  // Window thread: the status text of the last frame.
  const std::string& statusText() const { return statusText_; }
  // After DoModal: why the server stopped by itself (the keyboard was lost),
  // or empty.
  const std::string& failure() const { return failure_; }
  TcpServer& server() { return server_; }
  ScannerGate& gate() { return gate_; }
  // Any thread: the connection's reads not yet handled in full.
  std::size_t PendingReads(ClientId client) const { return window_.Pending(client); }

 private:
  static void OnClientRead(void* userData, TcpClient* client, const std::uint8_t* bytes,
                           std::size_t count);
  static bool OnPeerCheck(void* userData, TcpClient* client);
  static void OnAcceptStalled(void* userData, TcpServer* server, int code);
  // Window thread: a connection the gate let in on trial; its first frame
  // pairs it or closes it.
  void OnTrial(ClientId client, const PeerConnection& peer, const PeerLink& link);
  // Window thread: one turn of a read's connection. Handles the next frame
  // of `read` from byte *taken on and moves *taken past it; true while
  // bytes remain for another turn.
  bool OnClientBytes(ClientId client, const RecvPacket& read, std::size_t* taken);
  void ArmFrameTimer();
  void ExpireFrames();
  void ExitWaitThread();

  KeyInjector& injector_;
  ExitEventHolder& exitEvent_;
  const ServerOptions options_;
  std::FILE* status_;
  std::FILE* notes_;
  ScannerGate gate_;
  TcpServer server_;
  Dispatcher window_;
  TypingStop typingStop_;  // set by the exit-wait thread: typing ends between two characters
  Thread exitWaitThread_;
  bool leaveConnections_ = false;
  std::optional<std::chrono::steady_clock::time_point> stallNoted_;  // accept thread only
  // Window thread only.
  std::unordered_map<ClientId, FrameCutter> cutters_;  // connections with an incomplete frame
  struct Trial {
    PeerConnection peer;
    PeerLink link;
    bool refused = false;  // its first frame did not pair it: the rest is dropped
  };
  std::unordered_map<ClientId, Trial> trials_;  // connections not yet paired by a first frame
  std::string statusText_;
  std::string failure_;
};

class CKeyferryServerApp {
 public:
  using InjectorFactory = std::function<std::unique_ptr<KeyInjector>(std::string* error)>;
  using ProcessEnd = void (*)(int status);

  // The server's whole life: creates the exit event (returning
  // kExitAlreadyRunning at once, silently unless SayWhenAnotherRuns, when
  // another server holds it),
  // checks the trusted-scanner list (a damaged one ends the server: it is
  // never taken for an empty one), opens the key injector, runs the dialog
  // until the exit event is set.
  // Errors go to `errors` as lines starting with "KeyferryServer: ".
  // Returns the exit status.
  //
  // With `endProcess`, a dialog that ran is followed by endProcess(status)
  // while everything is still in place: the typing has ended and the
  // listener is closed, and the connections' threads still wait on their
  // sockets, which the process's end then closes all at once (see
  // ProcessEndAtStop). Should it return, the connections are stopped and
  // everything is torn down as without it.
  int InitInstance(const ServerOptions& options, const InjectorFactory& openInjector,
                   std::FILE* errors, ProcessEnd endProcess = nullptr);

  // Before InitInstance: a server that finds another one running says so in
  // one line on `errors` (how to stop that one) instead of ending silently.
  // For a user at a terminal; the setup tool's launches stay silent.
  void SayWhenAnotherRuns(bool say) { sayWhenAnotherRuns_ = say; }

  // Any thread: sets the exit event when this server holds it, as a stop
  // from outside would; otherwise remembers the request so that a server
  // still starting up ends at once.
  void RequestStop();

 private:
  std::mutex mutex_;
  ExitEventHolder* exitEvent_ = nullptr;
  bool stopRequested_ = false;
  bool sayWhenAnotherRuns_ = false;
};

}  // namespace keyferry
