// What both backends of the exit event share about the server's own
// requests (pairing, report): their kinds and bytes, the times a client and
// the holder give each other, the holder's dispatch to its handler and the
// client's reading of the answer. Each backend keeps its own transport
// (exit_event_posix.cpp: a Unix socket; exit_event_win32.cpp: a named pipe)
// and implements AskExitEventHolder on it; the calls of exit_event.h that
// are no more than a request are made here.
//
// A request is kRequestSize bytes: its kind, then the client's deadline as
// steady_clock nanoseconds since its epoch (one clock for the whole
// machine), then the argument; both std::int64_t in host byte order. The
// answer is the request's kind, a std::uint32_t length and that much text,
// or kNotServedAnswer alone when the holder has no handler for the request.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/exit_event.h"

namespace keyferry::exit_event {

using Clock = std::chrono::steady_clock;

// The server's own requests. A backend may use further kinds of its own
// (the Linux one sends "set" as a request too) but none of these.
constexpr char kPairingRequest = 'P';  // argument: seconds the window stays open; 0 closes it
constexpr char kReportRequest = 'R';   // argument unused
constexpr char kNotServedAnswer = '?';  // a request the holder has no handler for (yet)

constexpr std::size_t kRequestSize = 1 + 2 * sizeof(std::int64_t);
constexpr std::uint32_t kMaxAnswerText = 64 * 1024;
// The longest pairing window a request opens; a longer one asked for is cut
// to it (--pair allows a day), so that no time reckoned from it overflows.
constexpr std::chrono::seconds kMaxPairingRequest{24 * 60 * 60};

// How long a client waits for the holder to answer, and how long the holder
// waits for a connected client's request.
constexpr std::chrono::milliseconds kAnswerWait{2000};
constexpr std::chrono::milliseconds kRequestReadWait{1000};
// The holder takes a request only while at least this much of the client's
// time is left, so that its answer arrives before the client gives up.
constexpr std::chrono::milliseconds kAnswerMargin{250};
// A client's pause before it tries again to reach a holder that is just
// starting or ending.
constexpr std::chrono::milliseconds kRetryPause{10};

struct Request {
  char kind = 0;
  Clock::time_point deadline;  // the client gives up then
  std::int64_t argument = 0;
};

using RequestBytes = std::array<char, kRequestSize>;

RequestBytes EncodeRequest(const Request& request);
Request DecodeRequest(const RequestBytes& bytes);

// True when the request's client has given up, or will before an answer
// made now reaches it: such a request is dropped unanswered.
bool TooLateToAnswer(const Request& request, Clock::time_point now = Clock::now());

// The holder's side: the handler of the server's own requests, installed and
// called under one lock, so that whoever takes the handler away may go once
// SetHandler returns.
class ServerRequestDispatcher {
 public:
  void SetHandler(ServerRequestHandler handler);
  // Calls the handler for `request` and returns the answer's bytes, the text
  // cut at kMaxAnswerText. Empty when the kind is not one of the server's
  // own requests: the holder closes without a word.
  std::string Answer(const Request& request);

 private:
  std::mutex mu_;
  ServerRequestHandler handler_;  // guarded by mu_
};

// The client's side: the rest of the answer to the server's own request
// `kind`, whose first byte `head` has been read. `read_exactly` reads that
// many bytes by the client's deadline, or fails. `server` names the holder
// in the messages ("the server at PATH"). False with *error when the holder
// did not take the request or answered with something else.
bool ReadAnswerText(char kind, char head,
                    const std::function<bool(char* data, std::size_t size)>& read_exactly,
                    const std::string& server, std::string* text, std::string* error);

// Each backend's: sends the request `kind` with `argument` to the event's
// holder and waits for its answer text, trying again while a holder is just
// starting or ending. kAbsent when no server holds the event.
EventPresence AskExitEventHolder(char kind, std::int64_t argument, std::string* text,
                                 std::string* error);

}  // namespace keyferry::exit_event
