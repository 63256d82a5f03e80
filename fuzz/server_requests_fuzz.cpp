// What another process can hand KeyferryServer: its command line and the
// requests that reach it through the exit event. The first byte chooses:
//   even: the rest is a command line, arguments split at NUL bytes, parsed
//         by ParseServerOptions; what it accepts must hold together, and
//         what it refuses must say why;
//   odd:  the rest is a request and an answer as they come over the wire.
//         A request decodes, encodes back to the same bytes, and the holder
//         answers it (or not) in the form a client reads, with the text the
//         handler gave cut to the limit and a pairing time within the
//         window's bounds; an answer's arbitrary bytes are read without
//         reading past them or taking more than the limit.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/exit_event_requests.h"
#include "server/server_options.h"

namespace {

namespace ee = keyferry::exit_event;

void FuzzCommandLine(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);
  keyferry::ServerOptions options;
  std::string error;
  if (!keyferry::ParseServerOptions(args, &options, &error)) {
    if (error.empty()) std::abort();
    return;
  }
  if (!error.empty() || options.port == 0) std::abort();
  if (options.keyDelay < std::chrono::milliseconds(0) || options.keyDelay > std::chrono::seconds(10)) {
    std::abort();
  }
  if (options.pairing && (*options.pairing < std::chrono::minutes(0) || *options.pairing > std::chrono::hours(24))) {
    std::abort();
  }
  if (options.action == keyferry::ServerOptions::Action::kForget && options.forget.empty()) std::abort();
  if (options.action == keyferry::ServerOptions::Action::kPair && !options.pairing) std::abort();
  // What was accepted is accepted again alike.
  keyferry::ServerOptions again;
  if (!keyferry::ParseServerOptions(args, &again, &error) || again.action != options.action ||
      again.port != options.port || again.forget != options.forget || again.dataDir != options.dataDir ||
      again.pairing != options.pairing) {
    std::abort();
  }
}

void FuzzRequest(const std::uint8_t* data, std::size_t size) {
  ee::RequestBytes bytes{};
  const std::size_t taken = std::min(size, bytes.size());
  std::memcpy(bytes.data(), data, taken);
  data += taken;
  size -= taken;
  const ee::Request request = ee::DecodeRequest(bytes);
  if (ee::EncodeRequest(request) != bytes) std::abort();
  (void)ee::TooLateToAnswer(request);

  // The handler answers with the rest of the input, repeated up to past the
  // limit when its first byte says so.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && (text[0] & 1) != 0) {
    while (text.size() <= ee::kMaxAnswerText) text += text + "x";
  }
  std::chrono::seconds asked{-1};
  keyferry::ServerRequestHandler handler;
  handler.openPairing = [&](std::chrono::seconds duration) {
    asked = duration;
    return text;
  };
  handler.report = [&] { return text; };
  ee::ServerRequestDispatcher dispatcher;
  const std::string unserved = dispatcher.Answer(request);
  dispatcher.SetHandler(handler);
  const std::string answer = dispatcher.Answer(request);
  const bool ours = request.kind == ee::kPairingRequest || request.kind == ee::kReportRequest;
  if (!ours) {
    if (!answer.empty() || !unserved.empty()) std::abort();
  } else {
    if (unserved != std::string(1, ee::kNotServedAnswer)) std::abort();
    if (request.kind == ee::kPairingRequest &&
        (asked < std::chrono::seconds(0) || asked > ee::kMaxPairingRequest)) {
      std::abort();
    }
    // The client reads back exactly what the handler said, within the limit.
    std::size_t at = 1;
    auto read_exactly = [&](char* out, std::size_t n) {
      if (answer.size() - at < n) return false;
      std::memcpy(out, answer.data() + at, n);
      at += n;
      return true;
    };
    std::string got, why;
    if (!ee::ReadAnswerText(request.kind, answer[0], read_exactly, "the server", &got, &why) ||
        got != text.substr(0, ee::kMaxAnswerText) || at != answer.size()) {
      std::abort();
    }
  }

  // The same bytes taken as an answer from a holder: never read past them.
  if (size == 0) return;
  std::size_t at = 1;
  auto read_exactly = [&](char* out, std::size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  };
  std::string got, why;
  const bool read = ee::ReadAnswerText(request.kind, static_cast<char>(data[0]), read_exactly, "the server",
                                       &got, &why);
  if (read ? got.size() > ee::kMaxAnswerText || !why.empty() : why.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    FuzzCommandLine(data + 1, size - 1);
  } else {
    FuzzRequest(data + 1, size - 1);
  }
  return 0;
}
