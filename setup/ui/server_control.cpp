/*
 * Decides when the server is started, stopped or told to pair, while each contact with the outside
 * goes through the callbacks in ServerControlPorts. StartServer trusts the probe for the exit
 * event, not the launch result. CodesPairing keeps a deadline, so that a server started after the
 * codes were shown gets only the time that is left.
 */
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
  ports.launch = [](const std::string& dataDir) {
    std::string error;
    return LaunchServer(dataDir, &error);
  };
  ports.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ports.setExitEvent = [] {
    std::string error;
    SetExitEvent(&error);
  };
  ports.launchOutput = [] { return ReadServerLog(); };
  ports.openPairing = [](std::chrono::seconds duration) {
    std::string answer, error;
    return RequestPairing(duration, &answer, &error);
  };
  ports.clock = [] { return std::chrono::steady_clock::now(); };
  return ports;
}

ServerButtons StartServer(const ServerControlPorts& ports, const std::string& dataDir,
                          std::string* message) {
  switch (ports.probe()) {
    // A failed probe cannot rule out a running server, so nothing is launched.
    case EventPresence::kFailed:
      *message = kStartFailedMessage;
      return ServerButtons::kUnchanged;
    case EventPresence::kPresent:
      return ServerButtons::kRunning;
    case EventPresence::kAbsent:
      break;
  }
  // Whether the start worked shows only in the probe that follows.
  ports.launch(dataDir);
  ports.sleep(kServerStartWait);
  if (ports.probe() == EventPresence::kPresent) return ServerButtons::kRunning;
  *message = kStartFailedMessage;
  return ServerButtons::kUnchanged;
}

ServerButtons StopServer(const ServerControlPorts& ports) {
  ports.setExitEvent();
  return ServerButtons::kStopped;
}

std::chrono::steady_clock::time_point CodesPairing::Now() const {
  return ports_.clock ? ports_.clock() : std::chrono::steady_clock::now();
}

EventPresence CodesPairing::Shown() {
  if (!ports_.openPairing) return EventPresence::kAbsent;
  // The deadline is set whatever the server answers, since Started() needs it when none was
  // running yet.
  until_ = Now() + kPairingWhileCodesShown;
  return ports_.openPairing(kPairingWhileCodesShown);
}

void CodesPairing::Started() {
  if (!ports_.openPairing) return;
  // Rounded up so that a last part of a second still counts: 0.4 s left asks for 1 s, where
  // truncation would give 0 and ask for nothing. Once the deadline has passed, the count is zero
  // or negative and no request is made.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until_ - Now());
  if (left.count() > 0) ports_.openPairing(left);
}

}  // namespace keyferry
