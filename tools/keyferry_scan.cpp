// keyferry-scan: a stand-in for the KX57 scanner. Sends texts as scan frames
// (or raw bytes) to a Keyferry server and prints each receipt.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/socket.h"
#include "keyferry_version.h"
#include "server/scan_frame.h"

namespace {

using keyferry::SocketHandle;

// Turns command-line texts, or lines of standard input, into byte sequences and sends them one at
// a time over a single TCP connection, waiting for an answer before the next goes out. main parses
// the options, prepares every sequence up front and only then connects, so bad input ends the run
// before anything is sent. SendAndAwaitReceipt does the exchange for each sequence, and its first
// failure ends the run. ParseHex and Hex convert between raw bytes and their printed form.
const char kUsage[] = R"(Usage: keyferry-scan [OPTION]... [TEXT]...
Sends each TEXT to a Keyferry server as one scan, as a KX57 scanner would,
and prints the receipt the server answers. Without TEXT, each line of
standard input is one scan.

Options:
  --host ADDR     the server's IPv4 address (default 127.0.0.1)
  --port N        the server's port (default 7757)
  --enter         end every scan with a carriage return (types Enter)
  --hex           TEXT is raw bytes in hex ("05 26 61 62 63"), sent as they are
  --timeout MS    how long to wait for each receipt (default 2000)
  --quiet         print nothing; the exit status tells
  --help          show this help and exit
  --version       show the version and exit

Exit status: 0 every scan got its receipt; 1 a scan got none or the server
could not be reached; 2 bad command line.
)";

// Separators are dropped before the digits are paired, so they need not fall on byte boundaries:
// "05 26" and "0:526" both give 0x05 0x26. An empty list or an odd digit count is refused. Bytes
// are appended, so the caller passes an empty vector.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // std::stoi cannot throw here, because the loop above let only hex digits through and each
    // piece is exactly two long.
    bytes->push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Holds the longest piece exactly: a space, two digits and the terminating NUL.
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", b);
    out += buf;
  }
  return out;
}

// Sends the bytes and waits for one receipt byte. Returns false when none came.
// With `linger_ms`, also collects the receipts that come within that time
// after the last one (raw bytes may hold several frames).
bool SendAndAwaitReceipt(SocketHandle s, const std::vector<std::uint8_t>& bytes, int timeout_ms,
                         int linger_ms, std::string* receipt, std::string* error) {
  int code = 0;
  std::size_t sent = 0;
  // A send may take only part of the bytes, so the loop continues from the first unsent one.
  while (sent < bytes.size()) {
    long n = keyferry::Send(s, bytes.data() + sent, bytes.size() - sent, &code);
    if (n < 0) {
      *error = "send failed: " + keyferry::SocketErrorText(code);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Nothing in this function raises this signal; it is here because WaitReadable requires one.
  keyferry::WakeSignal never;
  switch (keyferry::WaitReadable(s, never, timeout_ms, &code)) {
    case keyferry::WaitResult::kReadable:
      break;
    case keyferry::WaitResult::kTimeout:
      *error = "no receipt within " + std::to_string(timeout_ms) + " ms";
      return false;
    default:
      *error = "waiting for the receipt failed: " + keyferry::SocketErrorText(code);
      return false;
  }
  char byte = 0;
  // Reads a single byte, so any further receipts stay in the socket for the linger loop below.
  long n = keyferry::Receive(s, &byte, 1, &code);
  if (n <= 0) {
    *error = n == 0 ? "the server closed the connection" : keyferry::SocketErrorText(code);
    return false;
  }
  *receipt = std::string(1, byte);
  // The wait starts anew after each byte, so linger_ms limits the gap between receipts, not the
  // total time. A timeout, close or error here just ends the collecting: the first receipt already
  // counts as success.
  while (linger_ms > 0 &&
         keyferry::WaitReadable(s, never, linger_ms, &code) == keyferry::WaitResult::kReadable &&
         keyferry::Receive(s, &byte, 1, &code) == 1) {
    *receipt += byte;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 7757;
  long timeout_ms = 2000;
  bool enter = false, hex = false, quiet = false;
  std::vector<std::string> texts;
  bool texts_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as a number from 1 to max. Trailing characters ("80x") fail the
    // *end test, an empty argument yields 0 and is refused, and strtol's clamped result on
    // overflow lies above max.
    auto value = [&](long* out, long max) -> bool {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      *out = std::strtol(argv[++i], &end, 10);
      return *end == 0 && *out > 0 && *out <= max;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("keyferry-scan %s\n", KEYFERRY_VERSION);
      return 0;
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port") {
      if (!value(&port, 65535)) {
        std::fprintf(stderr, "keyferry-scan: --port needs a number from 1 to 65535\n");
        return 2;
      }
    } else if (a == "--timeout") {
      if (!value(&timeout_ms, 600000)) {
        std::fprintf(stderr, "keyferry-scan: --timeout needs milliseconds\n");
        return 2;
      }
    } else if (a == "--enter") {
      enter = true;
    } else if (a == "--hex") {
      hex = true;
    } else if (a == "--quiet" || a == "-q") {
      quiet = true;
    } else if (a == "--") {
      // Everything after "--" is text, which lets a scan begin with a dash.
      for (++i; i < argc; ++i) texts.push_back(argv[i]);
      texts_given = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "keyferry-scan: unknown option '%s'\nTry 'keyferry-scan --help'.\n",
                   a.c_str());
      return 2;
    } else {
      texts.push_back(a);
      texts_given = true;
    }
  }
  // Tests the flag rather than texts.empty(), so a bare "--" sends nothing instead of reading
  // standard input.
  if (!texts_given) {
    for (std::string line; std::getline(std::cin, line);) texts.push_back(line);
  }

  std::vector<std::vector<std::uint8_t>> sends;
  for (const std::string& text : texts) {
    if (hex) {
      std::vector<std::uint8_t> bytes;
      if (!ParseHex(text, &bytes)) {
        std::fprintf(stderr, "keyferry-scan: '%s' is not a list of hex bytes\n", text.c_str());
        return 2;
      }
      sends.push_back(bytes);
      continue;
    }
    // The carriage return counts towards the limit: a text of exactly kMaxFrameData bytes fits
    // without --enter but is refused with it.
    std::string data = enter ? text + "\r" : text;
    if (data.size() > keyferry::kMaxFrameData) {
      std::fprintf(stderr, "keyferry-scan: a scan holds at most %zu bytes; '%s' has %zu\n",
                   keyferry::kMaxFrameData, text.c_str(), data.size());
      return 2;
    }
    sends.push_back(keyferry::EncodeScanFrame(data));
  }

  std::uint32_t address = 0;
  // The one host name accepted; no name lookup is done.
  if (host == "localhost") host = "127.0.0.1";
  if (!keyferry::ParseIpv4(host, &address)) {
    std::fprintf(stderr, "keyferry-scan: '%s' is not an IPv4 address\n", host.c_str());
    return 2;
  }
  std::string error;
  if (!keyferry::SocketsStartup(&error)) {
    std::fprintf(stderr, "keyferry-scan: %s\n", error.c_str());
    return 1;
  }
  int code = 0;
  SocketHandle s = keyferry::ConnectTcp4(address, static_cast<std::uint16_t>(port), &code);
  if (s == keyferry::kInvalidSocket) {
    std::fprintf(stderr,
                 "keyferry-scan: cannot connect to %s:%ld: %s\n"
                 "Is KeyferryServer running? Start it with the setup tool's Start button (开始工作)\n"
                 "or run KeyferryServer, which lies beside keyferry-scan.\n",
                 host.c_str(), port, keyferry::SocketErrorText(code).c_str());
    keyferry::SocketsCleanup();
    return 1;
  }
  int status = 0;
  for (const auto& bytes : sends) {
    std::string receipt;
    // Raw bytes may hold several frames, hence the 700 ms linger with --hex; an encoded scan is
    // one frame and needs one receipt. The cast fits because --timeout is capped at 600000.
    if (!SendAndAwaitReceipt(s, bytes, static_cast<int>(timeout_ms), hex ? 700 : 0, &receipt,
                             &error)) {
      std::fprintf(stderr, "keyferry-scan: sent %s: %s\n", Hex(bytes).c_str(), error.c_str());
      status = 1;
      // Going on could pair a late receipt with the wrong scan, so the remaining ones are not
      // sent.
      break;
    }
    if (!quiet) std::printf("sent %s, receipt \"%s\"\n", Hex(bytes).c_str(), receipt.c_str());
  }
  std::fflush(stdout);
  keyferry::CloseSocket(s);
  keyferry::SocketsCleanup();
  return status;
}
