// The server's exit event, "KEYFERRY_Exit_Event": a per-user, named,
// manual-reset event. It exists exactly while a server of this user holds
// it; setting it asks that server to stop; once set it stays set. Other
// users can neither see nor set it. A probe or a stop when no server runs
// leaves nothing behind, and a crashed server leaves nothing that blocks the
// next one.
//
// Linux backend (exit_event_posix.cpp): a lock file flock'd by the holder and
// a Unix socket on which the holder hears "set" requests, both in a 0700
// directory of the user's runtime dir ($XDG_RUNTIME_DIR/keyferry, or
// ${TMPDIR:-/tmp}/keyferry-UID when there is none); the peer's uid is checked.
// Windows backend (exit_event_win32.cpp): the named event itself, in the
// session's namespace, and for the server's own requests a named pipe of the
// session that admits this user alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace keyferry {

inline constexpr char kExitEventName[] = "KEYFERRY_Exit_Event";

enum class EventPresence { kPresent, kAbsent, kFailed };

// The server's own requests on the event's channel, besides "set": the
// per-user way for the setup tool and the command line to reach a running
// server. Each returns the words the asker prints. They run on the event's
// thread, one at a time, and must not block for long.
struct ServerRequestHandler {
  // Open the pairing window for this long; zero closes it.
  std::function<std::string(std::chrono::seconds duration)> openPairing;
  // What --status prints after "running".
  std::function<std::string()> report;
};

// The server's hold on the event. Thread-safe.
class ExitEventHolder {
 public:
  enum class CreateResult { kCreated, kAlreadyExists, kFailed };

  // Creates the event for this user. kAlreadyExists: another holder (a
  // running server) has it; kFailed: *error says why. Returns the holder only
  // with kCreated.
  static std::unique_ptr<ExitEventHolder> Create(CreateResult* result, std::string* error);

  virtual ~ExitEventHolder() = default;  // the event is gone once this returns

  // Blocks until the event is set, by SetExitEvent of any process of this
  // user or by Set. Returns at once when it is already set.
  virtual void Wait() = 0;
  // Sets the event from within this process.
  virtual void Set() = 0;
  virtual bool IsSet() const = 0;
  // Installs the handler of the server's own requests (empty members: such
  // requests are answered as not taken). Waits for a request being handled,
  // so the handler's owner may go once this returns with an empty handler.
  virtual void SetRequestHandler(ServerRequestHandler handler) = 0;
};

// ProbeServer's question: does a server of this user hold the event? Creates
// nothing that outlives the call. kFailed only when the per-user place of the
// event cannot be used; *error then says why.
EventPresence ProbeExitEvent(std::string* error);

// Opens the event and sets it if it exists (a server holds it); otherwise
// does nothing. Returns kPresent when it was set, kAbsent when no server held
// it. Does not wait for the server to end.
EventPresence SetExitEvent(std::string* error);

// Asks the running server to open its pairing window for `duration` (zero:
// close it). kPresent with *answer the server's words; kAbsent when no server
// runs; kFailed with *error when it did not answer.
EventPresence RequestPairing(std::chrono::seconds duration, std::string* answer,
                             std::string* error);

// Asks the running server for its report (refused peers, the pairing
// window); as RequestPairing.
EventPresence RequestServerReport(std::string* report, std::string* error);

// Waits up to `timeout` for the event to disappear, that is for the server
// that held it to end, probing now and then. kAbsent once it is gone,
// kPresent when it is still held at the time-out, kFailed as ProbeExitEvent.
EventPresence WaitForExitEventGone(std::chrono::milliseconds timeout, std::string* error);

}  // namespace keyferry
