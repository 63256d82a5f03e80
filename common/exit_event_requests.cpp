/*
 * Packs a client's request into fixed bytes and unpacks it on the holder's side, runs the holder's
 * handler, and checks the answer as the client reads it. The answer built by Answer is what
 * ReadAnswerText takes apart, so the two must change together, as must the encoder and decoder.
 * The request calls at the end only pick a kind and an argument and leave the transport to
 * AskExitEventHolder.
 */
#include "common/exit_event_requests.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace keyferry {
namespace {

// How often WaitForExitEventGone looks: nothing tells of the holder's end.
constexpr std::chrono::milliseconds kGonePollPeriod{5};

}  // namespace

namespace exit_event {

RequestBytes EncodeRequest(const Request& request) {
  RequestBytes bytes{};
  bytes[0] = request.kind;
  const std::int64_t deadline_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(request.deadline.time_since_epoch())
          .count();
  // Copied bytewise because offset 1 is not aligned for a 64-bit integer. The deadline fills bytes
  // 1 to 8, the argument 9 to 16.
  std::memcpy(bytes.data() + 1, &deadline_ns, sizeof deadline_ns);
  std::memcpy(bytes.data() + 1 + sizeof deadline_ns, &request.argument, sizeof request.argument);
  return bytes;
}

Request DecodeRequest(const RequestBytes& bytes) {
  Request request;
  request.kind = bytes[0];
  std::int64_t deadline_ns;
  std::memcpy(&deadline_ns, bytes.data() + 1, sizeof deadline_ns);
  std::memcpy(&request.argument, bytes.data() + 1 + sizeof deadline_ns, sizeof request.argument);
  request.deadline = Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadline_ns)));
  return request;
}

bool TooLateToAnswer(const Request& request, Clock::time_point now) {
  // With the margin of 250 ms, a request with exactly 250 ms left is still answered; one with 249
  // ms left is dropped.
  return now + kAnswerMargin > request.deadline;
}

void ServerRequestDispatcher::SetHandler(ServerRequestHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// The handler runs with mu_ held, so it must not call SetHandler or Answer on this dispatcher: the
// mutex is not recursive.
std::string ServerRequestDispatcher::Answer(const Request& request) {
  if (request.kind != kPairingRequest && request.kind != kReportRequest) return std::string();
  std::string text;
  {
    // Held during the call: SetHandler waits for it, so the handler's owner
    // may go away once that returns.
    std::lock_guard<std::mutex> lock(mu_);
    if (request.kind == kPairingRequest && handler_.openPairing) {
      // A request for -5 seconds becomes 0, which closes the window; INT64_MAX becomes 86400.
      const std::int64_t seconds =
          std::clamp<std::int64_t>(request.argument, 0, kMaxPairingRequest.count());
      text = handler_.openPairing(std::chrono::seconds(seconds));
    } else if (request.kind == kReportRequest && handler_.report) {
      text = handler_.report();
    } else {
      return std::string(1, kNotServedAnswer);
    }
  }
  // Cut before the length is taken, so that the two agree and the client's own bound check passes.
  if (text.size() > kMaxAnswerText) text.resize(kMaxAnswerText);
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  std::string answer(1, request.kind);
  answer.append(reinterpret_cast<const char*>(&length), sizeof length);
  answer += text;
  return answer;
}

bool ReadAnswerText(char kind, char head,
                    const std::function<bool(char* data, std::size_t size)>& read_exactly,
                    const std::string& server, std::string* text, std::string* error) {
  // Tested before the kind, since this byte differs from every request kind and would otherwise be
  // reported as an unexpected answer.
  if (head == kNotServedAnswer) {
    *error = server + " does not take this request (yet)";
    return false;
  }
  if (head != kind) {
    *error = "unexpected answer from " + server;
    return false;
  }
  std::uint32_t length = 0;
  // The bound is checked before the length sizes the buffer, so a broken answer cannot demand a
  // huge allocation.
  if (read_exactly(reinterpret_cast<char*>(&length), sizeof length) && length <= kMaxAnswerText) {
    text->assign(length, '\0');
    if (read_exactly(text->data(), length)) return true;
  }
  *error = server + " sent a broken answer";
  return false;
}

}  // namespace exit_event

EventPresence RequestPairing(std::chrono::seconds duration, std::string* answer,
                             std::string* error) {
  return exit_event::AskExitEventHolder(exit_event::kPairingRequest, duration.count(), answer,
                                        error);
}

EventPresence RequestServerReport(std::string* report, std::string* error) {
  return exit_event::AskExitEventHolder(exit_event::kReportRequest, 0, report, error);
}

EventPresence WaitForExitEventGone(std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const EventPresence presence = ProbeExitEvent(error);
    // Both kAbsent and kFailed end the wait at once; only a present event is polled again.
    if (presence != EventPresence::kPresent) return presence;
    // Checked after the probe, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return EventPresence::kPresent;
    std::this_thread::sleep_for(kGonePollPeriod);
  }
}

}  // namespace keyferry
