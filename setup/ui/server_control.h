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

inline constexpr char kStartFailedMessage[] = "启动服务失败";
inline constexpr char kServerNotStartedMessage[] = "服务还未启动";

// The outside world of the two buttons; tests supply their own.
struct ServerControlPorts {
  std::function<EventPresence()> probe;             // ProbeServer
  std::function<bool()> launch;                     // start the server program
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> setExitEvent;               // open, set if present, close
  // What the last started server printed on its error output (why it
  // ended); may be empty or unset.
  std::function<std::string()> launchOutput;
};

// The ports of the real platform.
ServerControlPorts PlatformServerControlPorts();

// Whether a server of this user runs.
EventPresence ProbeServer();

enum class ServerButtons { kStopped, kRunning, kUnchanged };

// Start: returns the buttons' new state; with kUnchanged, *message holds
// "启动服务失败" to show.
ServerButtons StartServer(const ServerControlPorts& ports, std::string* message);

// Stop: sets the exit event if a server holds it; always kStopped.
ServerButtons StopServer(const ServerControlPorts& ports);

}  // namespace keyferry
