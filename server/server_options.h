// KeyferryServer's command line. The server needs none: every option has
// the default a scanner expects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/address_filter.h"

namespace keyferry {

inline constexpr std::uint16_t kServerPort = 7757;
inline constexpr long kDefaultPairingMinutes = 10;

// Exit statuses of KeyferryServer.
inline constexpr int kExitOk = 0;
// Listener, keyboard access or exit event failed; --stop and --status: no
// server runs; --stop: the server did not take the request or did not end in
// time.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitAlreadyRunning = 3;  // another server of this user runs (nothing printed)

struct ServerOptions {
  enum class Action { kRun, kStop, kStatus, kHelp, kVersion, kPair, kScanners, kForget };
  Action action = Action::kRun;
  std::string injector = "auto";
  std::uint16_t port = kServerPort;
  // --allow: networks whose peers are served without pairing (scanners
  // behind a router). Loopback is served whatever this holds.
  AddressFilter allowedNetworks;
  // --pair [MINUTES]: open the pairing window for this long; --pair off: 0.
  std::optional<std::chrono::minutes> pairing;
  // --forget ADDRESS|all: a hardware or IPv4 address, or "all".
  std::string forget;
  // --data-dir DIR: the trusted-scanner list lives there instead of beside
  // the setup tool's settings in their usual place (SettingsDirPath).
  std::string dataDir;
  std::chrono::milliseconds keyDelay{0};
  // --ascii-only: bytes of 0x80 and above are skipped, not read as UTF-8.
  bool asciiOnly = false;
  // --layout LAYOUT[:VARIANT], for the uinput injector; empty: the system's.
  std::string layout;
  std::string layoutVariant;
  bool verbose = false;
};

// The keyboard options of this platform (server_options_linux.cpp,
// server_options_win32.cpp), which the command line and its help offer.
struct KeyboardOptions {
  // The names --injector takes, "auto" first.
  std::vector<std::string> injectors;
  // Why --layout is no option here, for the error; empty where it is one.
  std::string layoutRefusal;
  // --help's lines for --injector (and --layout).
  std::string usage;
  // --help's line for --verbose: what it prints.
  std::string verboseUsage;
};
const KeyboardOptions& PlatformKeyboardOptions();

// Parses the arguments after the program name. On failure returns false
// with *error naming the offending argument.
bool ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options,
                        std::string* error);

// The --help text.
std::string ServerUsage();

// Where the trusted-scanner list lives: --data-dir, else the config dir.
std::string TrustedScannersDir(const ServerOptions& options);

}  // namespace keyferry
