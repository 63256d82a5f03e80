#include "setup/ui/server_control.h"

#include <thread>

#include "setup/ui/server_launcher.h"

namespace keyferry {

EventPresence ProbeServer() {
  std::string error;
  return ProbeExitEvent(&error);
}

ServerControlPorts PlatformServerControlPorts() {
  ServerControlPorts ports;
  ports.probe = [] { return ProbeServer(); };
  ports.launch = [] {
    std::string error;
    return LaunchServer(&error);
  };
  ports.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ports.setExitEvent = [] {
    std::string error;
    SetExitEvent(&error);
  };
  ports.launchOutput = [] { return ReadServerLog(); };
  return ports;
}

ServerButtons StartServer(const ServerControlPorts& ports, std::string* message) {
  switch (ports.probe()) {
    case EventPresence::kFailed:
      *message = kStartFailedMessage;
      return ServerButtons::kUnchanged;
    case EventPresence::kPresent:
      return ServerButtons::kRunning;
    case EventPresence::kAbsent:
      break;
  }
  // Whether the start worked shows only in the probe that follows.
  ports.launch();
  ports.sleep(kServerStartWait);
  if (ports.probe() == EventPresence::kPresent) return ServerButtons::kRunning;
  *message = kStartFailedMessage;
  return ServerButtons::kUnchanged;
}

ServerButtons StopServer(const ServerControlPorts& ports) {
  ports.setExitEvent();
  return ServerButtons::kStopped;
}

}  // namespace keyferry
