// KeyferryServer: parses the command line and wires the platform's pieces
// (key injector, exit event, stop signals) to the server.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_event.h"
#include "common/process_setup.h"
#include "common/stop_signals.h"
#include "keyferry_version.h"
#include "server/key_injector.h"
#include "server/server_app.h"
#include "server/server_options.h"
#include "server/trusted_scanners.h"

namespace {

using keyferry::EventPresence;

// How long --stop waits for the server to end after it took the request.
// A stop cuts typing short between two characters and every thread of the
// server waits on the stop together with its work, so a server that has not
// ended by then is stuck.
constexpr std::chrono::seconds kStopWait{5};

int Stop() {
  std::string error;
  EventPresence presence = keyferry::SetExitEvent(&error);
  if (presence == EventPresence::kFailed) {
    std::fprintf(stderr, "KeyferryServer: the server was not stopped: %s\n", error.c_str());
    return keyferry::kExitFailure;
  }
  if (presence == EventPresence::kAbsent) {
    std::fprintf(stderr, "KeyferryServer: no server of this user is running\n");
    return keyferry::kExitFailure;
  }
  // The event is set. Wait for the server to end, so that a start right
  // after this returns is not taken for a second instance, and so that
  // "stopped" means stopped.
  presence = keyferry::WaitForExitEventGone(kStopWait, &error);
  if (presence == EventPresence::kFailed) {
    std::fprintf(stderr,
                 "KeyferryServer: the server was asked to stop, but whether it ended is "
                 "unknown: %s\n",
                 error.c_str());
    return keyferry::kExitFailure;
  }
  if (presence == EventPresence::kPresent) {
    std::fprintf(stderr,
                 "KeyferryServer: the server was asked to stop but has not ended within %lld s\n",
                 static_cast<long long>(kStopWait.count()));
    return keyferry::kExitFailure;
  }
  return keyferry::kExitOk;
}

int Status() {
  std::string error;
  EventPresence presence = keyferry::ProbeExitEvent(&error);
  if (presence == EventPresence::kFailed) {
    std::fprintf(stderr, "KeyferryServer: %s\n", error.c_str());
    return keyferry::kExitFailure;
  }
  std::puts(presence == EventPresence::kPresent ? "running" : "stopped");
  if (presence != EventPresence::kPresent) return keyferry::kExitFailure;
  // The pairing window and the refused peers. A server that has just ended
  // has nothing more to say; "running" stays the answer it gave.
  std::string report;
  if (keyferry::RequestServerReport(&report, &error) == EventPresence::kPresent) {
    std::fputs(report.c_str(), stdout);
  } else if (!error.empty()) {
    std::fprintf(stderr, "KeyferryServer: the server's report cannot be had: %s\n",
                 error.c_str());
  }
  return keyferry::kExitOk;
}

// --pair: tells the running server. kExitAlreadyRunning is not the answer
// here; -1: no server runs, so this process is to become one.
int Pair(std::chrono::minutes minutes) {
  std::string answer, error;
  switch (keyferry::RequestPairing(minutes, &answer, &error)) {
    case EventPresence::kPresent:
      std::printf("%s\n", answer.c_str());
      return keyferry::kExitOk;
    case EventPresence::kFailed:
      std::fprintf(stderr, "KeyferryServer: the pairing window was not %s: %s\n",
                   minutes.count() > 0 ? "opened" : "closed", error.c_str());
      return keyferry::kExitFailure;
    case EventPresence::kAbsent:
      break;
  }
  if (minutes.count() == 0) {
    std::fprintf(stderr, "KeyferryServer: no server of this user is running\n");
    return keyferry::kExitFailure;
  }
  std::fprintf(stderr,
               "KeyferryServer: no server was running; this one lets new scanners pair for "
               "%lld minute%s\n",
               static_cast<long long>(minutes.count()), minutes.count() == 1 ? "" : "s");
  return -1;
}

int Run(int argc, char** argv) {
  keyferry::ServerOptions options;
  std::string error;
  if (!keyferry::ParseServerOptions(keyferry::CommandLineArguments(argc, argv), &options,
                                    &error)) {
    std::fprintf(stderr, "KeyferryServer: %s\nTry 'KeyferryServer --help' for more information.\n",
                 error.c_str());
    return keyferry::kExitUsage;
  }
  switch (options.action) {
    case keyferry::ServerOptions::Action::kHelp:
      std::fputs(keyferry::ServerUsage().c_str(), stdout);
      return keyferry::kExitOk;
    case keyferry::ServerOptions::Action::kVersion:
      std::printf("KeyferryServer %s\n", KEYFERRY_VERSION);
      return keyferry::kExitOk;
    case keyferry::ServerOptions::Action::kStop:
      return Stop();
    case keyferry::ServerOptions::Action::kStatus:
      return Status();
    case keyferry::ServerOptions::Action::kScanners:
      return keyferry::ListTrustedScanners(keyferry::TrustedScannerFileFor(options), stdout,
                                           stderr, keyferry::StartOverCommand(options));
    case keyferry::ServerOptions::Action::kForget:
      return keyferry::ForgetTrustedScanners(keyferry::TrustedScannerFileFor(options),
                                             options.forget, stdout, stderr);
    case keyferry::ServerOptions::Action::kPair:
      if (const int status = Pair(*options.pairing); status >= 0) return status;
      break;
    case keyferry::ServerOptions::Action::kRun:
      break;
  }

  keyferry::RaiseDescriptorLimit();
  keyferry::CKeyferryServerApp app;
  // A user who started a second server by hand learns why it ended; the
  // setup tool's launches, whose output goes to a file, stay silent.
  app.SayWhenAnotherRuns(options.verbose || keyferry::StandardErrorIsTerminal());
  // The signal thread calls into `app`. `signals` is made after `app` and
  // reset before it, and its destructor joins that thread: no signal that
  // comes while the program ends can reach an application object that is
  // being destroyed (a later one stays blocked and pending, and is lost
  // with the process).
  std::unique_ptr<keyferry::StopSignals> signals =
      keyferry::StopSignals::Start([&app] { app.RequestStop(); }, &error);
  if (!signals) {
    std::fprintf(stderr, "KeyferryServer: %s\n", error.c_str());
    return keyferry::kExitFailure;
  }
  const int status = app.InitInstance(
      options,
      [&options](std::string* why) {
        keyferry::KeyboardChoice keyboard;
        keyboard.layout = options.layout;
        keyboard.variant = options.layoutVariant;
        keyboard.notes = options.verbose ? stderr : nullptr;
        return keyferry::CreateKeyInjector(options.injector, keyboard, why);
      },
      stderr, keyferry::ProcessEndAtStop());
  signals.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  keyferry::AttachParentConsole();
  // Everything printed is best effort: a reader that went away (`| head`)
  // must not end the server, nor a --status or --stop before it is done.
  keyferry::IgnoreBrokenPipes();
  // What no part of the server expected (memory, a library's exception)
  // ends it with its reason, not with terminate.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KeyferryServer: stopped by an unexpected error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "KeyferryServer: stopped by an unexpected error\n");
  }
  return keyferry::kExitFailure;
}
