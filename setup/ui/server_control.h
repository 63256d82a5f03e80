// Starting and stopping the server from the setup tool. The only link
// between the two programs is the server's exit event: its presence means a
// server runs, setting it stops the server.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/exit_event.h"

namespace keyferry {

// How long the server gets to create its exit event after being started.
inline constexpr std::chrono::milliseconds kServerStartWait{500};
// How long the server lets new scanners pair once the setting codes are
// shown: time to scan the three codes and for the scanner to join the
// network and connect.
inline constexpr std::chrono::minutes kPairingWhileCodesShown{10};

inline constexpr char kStartFailedMessage[] = "启动服务失败";
inline constexpr char kServerNotStartedMessage[] = "服务还未启动";

// The outside world of the two buttons; tests supply their own.
struct ServerControlPorts {
  std::function<EventPresence()> probe;             // ProbeServer
  // Start the server program, with the setup tool's data directory (may
  // be empty) for its trusted scanners.
  std::function<bool(const std::string& dataDir)> launch;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> setExitEvent;               // open, set if present, close
  // What the last started server printed on its error output (why it
  // ended); may be empty or unset.
  std::function<std::string()> launchOutput;
  // Asks the running server, on the exit event's channel, to let new
  // scanners pair for this long (RequestPairing); may be unset, and then no
  // server is told.
  std::function<EventPresence(std::chrono::seconds)> openPairing;
  std::function<std::chrono::steady_clock::time_point()> clock;  // unset: the steady clock
};

// The ports of the real platform.
ServerControlPorts PlatformServerControlPorts();

// Whether a server of this user runs.
EventPresence ProbeServer();

enum class ServerButtons { kStopped, kRunning, kUnchanged };

// Start: returns the buttons' new state; with kUnchanged, *message holds
// "启动服务失败" to show. A server it starts keeps its trusted scanners in
// `dataDir`, the setup tool's own --data-dir (empty: the usual place).
ServerButtons StartServer(const ServerControlPorts& ports, const std::string& dataDir,
                          std::string* message);

// Stop: sets the exit event if a server holds it; always kStopped.
ServerButtons StopServer(const ServerControlPorts& ports);

// The pairing window that showing the setting codes opens. Shown() tells the
// running server at once; when none runs, the server started later through
// Started() gets the rest of the time. Dialog thread only.
class CodesPairing {
 public:
  explicit CodesPairing(const ServerControlPorts& ports) : ports_(ports) {}
  // The codes are about to be shown. What the server's probe said:
  // kAbsent when no server runs to be told now.
  EventPresence Shown();
  // A server has just been started, or found running, by Start.
  void Started();

 private:
  std::chrono::steady_clock::time_point Now() const;

  const ServerControlPorts& ports_;
  std::chrono::steady_clock::time_point until_{};
};

}  // namespace keyferry
