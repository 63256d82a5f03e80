/*
 * Turns the command line into a ServerOptions and builds the help text that goes with it.
 * ParseServerOptions walks the arguments once from left to right, splits "--name=value", and hands
 * numbers and layouts to strict helpers that leave their outputs alone on failure. What differs by
 * platform, namely the injector names, whether a layout may be named and parts of the help, comes
 * from PlatformKeyboardOptions. The first bad argument ends the walk with a message; the clash
 * between --layout and the injector is looked for only after the walk.
 */
#include "server/server_options.h"

#include <algorithm>
#include <charconv>

#include "common/user_dirs.h"

namespace keyferry {
namespace {

// Reads a whole decimal number from 0 to max. std::from_chars stops at the first character that
// does not fit, so the end pointer has to be checked as well: "77x" yields 77 but ends one
// character short and is refused. Empty text and overflow arrive as an error code. *value is
// written only on success.
bool ParseNumber(const std::string& text, long max, long* value) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) return false;
  *value = v;
  return true;
}

// An XKB layout or variant name: "de", "nodeadkeys", "dvorak-intl".
bool IsXkbName(const std::string& text) {
  // This is what refuses "de:" and "de()" in ParseLayout, where the variant comes out empty.
  if (text.empty()) return false;
  for (const char c : text) {
    // A comma, dot, slash or blank fails, so neither a list like "us,ru" nor a path passes as a
    // name.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "de", "de:nodeadkeys", or "de(nodeadkeys)" as XKB writes it.
bool ParseLayout(const std::string& text, std::string* layout, std::string* variant) {
  std::string name = text;
  std::string var;
  // Text that fits neither form stays whole in name, so a stray bracket as in "de(" is caught by
  // the name check at the end.
  if (auto colon = text.find(':'); colon != std::string::npos) {
    name = text.substr(0, colon);
    var = text.substr(colon + 1);
    // Only the first colon splits; a second one lands in var and fails here.
    if (!IsXkbName(var)) return false;
  } else if (auto open = text.find('('); open != std::string::npos && text.back() == ')') {
    name = text.substr(0, open);
    // For "de(nodeadkeys)" open is 2 and the size 14, so 14 - 2 - 2 = 10 characters are taken,
    // which leaves out both brackets.
    var = text.substr(open + 1, text.size() - open - 2);
    if (!IsXkbName(var)) return false;
  }
  // The outputs are set together after the last check. The variant is overwritten even when empty,
  // so a later "--layout de" drops the variant of an earlier one.
  if (!IsXkbName(name)) return false;
  *layout = name;
  *variant = var;
  return true;
}

}  // namespace

// Fills *options as it goes: after a false return it may still hold what the arguments before the
// bad one set. A repeated option overwrites its earlier value, except --allow, which adds to the
// list.
bool ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options,
                        std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only words that start with "--" are split, at their first '=': "--port=8000" becomes
    // "--port" and "8000", while "-v=1" stays whole and ends as an unknown option. The value must
    // be copied before name is cut.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Prefers the value after '=', even an empty one, and otherwise consumes the next word by
    // advancing i. That word may start with '-': "--key-delay -1" reads "-1" and leaves the
    // refusal to the range check.
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    // Refuses "--verbose=yes". A separate word after a flag is not looked at here; the loop meets
    // it next as an argument of its own.
    auto noValue = [&]() -> bool {
      if (!hasValue) return true;
      *error = "option " + name + " takes no value";
      return false;
    };

    // The options that set an action overwrite one another, so the last one given wins; only
    // --pair gives way to an action already chosen.
    if (name == "--help" || name == "-h") {
      if (!noValue()) return false;
      options->action = ServerOptions::Action::kHelp;
    } else if (name == "--version") {
      if (!noValue()) return false;
      options->action = ServerOptions::Action::kVersion;
    } else if (name == "--stop") {
      if (!noValue()) return false;
      options->action = ServerOptions::Action::kStop;
    } else if (name == "--status") {
      if (!noValue()) return false;
      options->action = ServerOptions::Action::kStatus;
    } else if (name == "--verbose" || name == "-v") {
      if (!noValue()) return false;
      options->verbose = true;
    } else if (name == "--injector") {
      if (!takeValue()) return false;
      // A reference is enough because PlatformKeyboardOptions returns an object with static
      // storage.
      const std::vector<std::string>& known = PlatformKeyboardOptions().injectors;
      if (std::find(known.begin(), known.end(), value) == known.end()) {
        std::string names;
        for (std::size_t k = 0; k < known.size(); ++k) {
          // The test for k == 0 comes first so that the list never starts with a separator. Four
          // names read "auto, uinput, x11 or log", two read "auto or log".
          names += (k == 0 ? "" : k + 1 == known.size() ? " or " : ", ") + known[k];
        }
        *error = "unknown injector '" + value + "' (use " + names + ")";
        return false;
      }
      options->injector = value;
    } else if (name == "--port") {
      long port = 0;
      if (!takeValue()) return false;
      // ParseNumber lets 0 through, so it is refused separately. The limit of 65535 is also what
      // makes the cast to 16 bits below lossless.
      if (!ParseNumber(value, 65535, &port) || port == 0) {
        *error = "--port needs a port number from 1 to 65535, not '" + value + "'";
        return false;
      }
      options->port = static_cast<std::uint16_t>(port);
    } else if (name == "--ascii-only") {
      if (!noValue()) return false;
      options->asciiOnly = true;
    } else if (name == "--key-delay") {
      long ms = 0;
      if (!takeValue()) return false;
      if (!ParseNumber(value, 10000, &ms)) {
        *error = "--key-delay needs milliseconds from 0 to 10000, not '" + value + "'";
        return false;
      }
      options->keyDelay = std::chrono::milliseconds(ms);
    } else if (name == "--layout") {
      // Asked before the value is taken, so that a bare "--layout" also gets the platform's reason
      // instead of "needs a value".
      if (!PlatformKeyboardOptions().layoutRefusal.empty()) {
        *error = PlatformKeyboardOptions().layoutRefusal;
        return false;
      }
      if (!takeValue()) return false;
      if (!ParseLayout(value, &options->layout, &options->layoutVariant)) {
        *error = "--layout needs one keyboard layout as LAYOUT or LAYOUT:VARIANT, e.g. de or "
                 "de:nodeadkeys, not '" + value + "'";
        return false;
      }
    } else if (name == "--allow") {
      if (!takeValue()) return false;
      std::string why;
      // Add checks the network itself and supplies the reason that ends the message.
      if (!options->allowedNetworks.Add(value, &why)) {
        *error = "--allow " + value + ": " + why;
        return false;
      }
    } else if (name == "--pair") {
      // The minutes are optional: a following word that is not an option is
      // taken for them.
      if (!hasValue && i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
        value = args[++i];
        hasValue = true;
      }
      long minutes = kDefaultPairingMinutes;
      // Zero minutes can only be asked for as "off"; a typed 0 is refused below. The result is a
      // pairing that is set but zero, which differs from one that was never given.
      if (hasValue && value == "off") {
        minutes = 0;
      } else if (hasValue && (!ParseNumber(value, 24 * 60, &minutes) || minutes == 0)) {
        *error = "--pair needs minutes from 1 to 1440, or off, not '" + value + "'";
        return false;
      }
      options->pairing = std::chrono::minutes(minutes);
      // Takes over only from the default, so "--stop --pair 5" still stops. An action option after
      // --pair replaces kPair as well, though the minutes stay stored.
      if (options->action == ServerOptions::Action::kRun) options->action = ServerOptions::Action::kPair;
    } else if (name == "--scanners") {
      if (!noValue()) return false;
      options->action = ServerOptions::Action::kScanners;
    } else if (name == "--forget") {
      if (!takeValue()) return false;
      // Reached by "--forget=", which counts as having a value. What kind of address it is, or
      // whether it is one, is not checked here.
      if (value.empty()) {
        *error = "--forget needs a hardware address, an IPv4 address or all";
        return false;
      }
      options->action = ServerOptions::Action::kForget;
      options->forget = value;
    } else if (name == "--data-dir") {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = "--data-dir needs a directory";
        return false;
      }
      options->dataDir = value;
    } else {
      *error = (args[i].rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") + args[i] + "'";
      // The message quotes args[i] and not name, so an unknown "--foo=1" is shown as it was typed.
      return false;
    }
  }
  // Checked after the loop because --layout and --injector may come in either order. "auto"
  // passes, since it may end up as uinput.
  if (!options->layout.empty() && (options->injector == "x11" || options->injector == "log")) {
    *error = "--layout is for the uinput injector; --injector " + options->injector +
             (options->injector == "x11" ? " types with the X server's own layout"
                                         : " presses no layout's keys");
    return false;
  }
  return true;
}

// An empty dataDir can only mean that the option was not given, because the parser refuses an
// empty value.
std::string TrustedScannersDir(const ServerOptions& options) {
  return options.dataDir.empty() ? SettingsDirPath() : options.dataDir;
}

// The platform's pieces are spliced between raw strings, so each must end with a newline or the
// next option would run on in its last line. The port, the default minutes and the limits are
// plain text here and have to be edited along with the constants and checks they describe.
std::string ServerUsage() {
  return R"(Usage: KeyferryServer [OPTION]...
Types what a KX57 scanner scans into the window that has the keyboard focus.
Listens on TCP port 7757 for scanners and answers every frame with "1".
One server runs per user; a second one ends at once.

Only your own scanners type. A new scanner is paired by its first scan
(a connect alone pairs nothing) while the pairing window is open: for 10
minutes after the server starts with no trusted scanner or WlanSetupTool
shows the setting codes, and for the minutes --pair gives; then it closes.
A paired scanner is known by its hardware address. Every other peer on the
network, and other users of this PC connecting over loopback, are refused
before they can send a byte. Once scanners have been paired, a list of
trusted scanners that has gone or names no scanner is no new start, even
after a restart (TrustedScanners.paired beside it remembers): no window
opens by itself, only --pair's and the setup tool's. A damaged list, an
emptied file or a link to nothing pairs nobody. --forget all starts over.

Options:
)" + PlatformKeyboardOptions().usage + R"(  --port N          listen on port N instead of 7757 (the scanner uses 7757)
  --allow CIDR      serve every peer of this IPv4 network without pairing, e.g.
                    192.168.1.0/24: for scanners behind a router, whose
                    hardware address this PC cannot see; repeat for more
  --pair [MINUTES]  let new scanners pair for MINUTES (default 10; up to
                    1440): tells the running server, or runs one with the
                    window open. --pair off closes it
  --scanners        list the trusted scanners
  --forget ADDRESS  remove the trusted scanner with this hardware address
                    (aa-bb-cc-dd-ee-ff) or last IPv4 address; --forget all
                    removes every one and starts a new list (the next
                    server start opens the pairing window for 10 minutes)
  --data-dir DIR    keep the list of trusted scanners in DIR instead of
                    beside the setup tool's settings (WlanSetupTool passes
                    its own --data-dir to the server it starts); DIR is
                    made when missing, but not its parent
  --key-delay MS    pause MS milliseconds between characters (default 0),
                    for applications that drop fast input
  --ascii-only      type only the ASCII bytes of a scan and skip every byte
                    of 0x80 and above, instead of typing UTF-8 characters
)" + PlatformKeyboardOptions().verboseUsage + R"(  --stop            stop the running server of this user and wait until it
                    has ended
  --status          tell whether a server of this user runs, whether its
                    pairing window is open and until when, and which peers
                    it refused
  --help            show this help and exit
  --version         show the version and exit

Exit status: 0 ended normally (--stop: a server was stopped and has ended;
--status: one runs); 1 failure (--stop: no server runs, or it did not take
the request or end within 5 s; --status: no server runs; --forget: no such
scanner; the trusted-scanner list cannot be read); 2 bad command line; 3
another server of this user already runs.
)";
}

}  // namespace keyferry
