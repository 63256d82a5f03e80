#include "setup/ui/setup_cli.h"

#include <cstdio>
#include <cstdlib>

#include "common/address_filter.h"
#include "common/socket.h"
#include "common/text.h"
#include "common/file_replace.h"
#include "keyferry_version.h"
#include "setup/ui/dialog_language.h"
#include "setup/ui/autostart.h"
#include "setup/ui/server_launcher.h"

namespace keyferry {
namespace {

struct Command {
  enum Kind {
    kNone, kList, kGenerate, kRemoveKeyCode, kStart, kStop, kStatus, kAutostart, kHelp, kVersion
  } kind = kNone;
  bool showKeys = false;
  bool passwordStdin = false;
  bool haveIp = false, haveSsid = false, haveSheet = false;
  bool autostartOn = false;
  std::string ip, ssid, dataDir, sheet;
};

bool Parse(const std::vector<std::string>& args, Command* c, std::string* error) {
  auto setKind = [&](Command::Kind k, const std::string& name) {
    if (c->kind != Command::kNone && c->kind != k) {
      *error = name + " cannot be combined with another command";
      return false;
    }
    c->kind = k;
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool hasValue = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    auto take = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    bool ok = true;
    if (a == "--list") ok = setKind(Command::kList, a);
    else if (a == "--generate") ok = setKind(Command::kGenerate, a);
    else if (a == "--remove-key-code") ok = setKind(Command::kRemoveKeyCode, a);
    else if (a == "--start") ok = setKind(Command::kStart, a);
    else if (a == "--stop") ok = setKind(Command::kStop, a);
    else if (a == "--status") ok = setKind(Command::kStatus, a);
    else if (a == "--autostart") {
      ok = setKind(Command::kAutostart, a) && take();
      if (ok && value != "on" && value != "off") {
        *error = "--autostart takes on or off, not '" + value + "'";
        ok = false;
      }
      c->autostartOn = value == "on";
    }
    else if (a == "--help" || a == "-h") ok = setKind(Command::kHelp, a);
    else if (a == "--version") ok = setKind(Command::kVersion, a);
    else if (a == "--show-keys") c->showKeys = true;
    else if (a == "--password-stdin") c->passwordStdin = true;
    else if (a == "--ip") { ok = take(); c->ip = value; c->haveIp = true; }
    else if (a == "--ssid") { ok = take(); c->ssid = value; c->haveSsid = true; }
    else if (a == "--sheet") {
      ok = take();
      c->sheet = value;
      c->haveSheet = true;
      if (ok && value.empty()) {
        *error = "--sheet needs a file name, such as codes.pdf";
        ok = false;
      }
    }
    else if (a == "--data-dir") {
      ok = take();
      c->dataDir = value;
      if (ok && value.empty()) {
        *error = "--data-dir needs a directory";
        ok = false;
      }
    } else {
      *error = (args[i].rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") + args[i] + "'";
      ok = false;
    }
    if (!ok) return false;
  }
  if (c->showKeys && c->kind != Command::kList) {
    *error = "--show-keys goes with --list";
    return false;
  }
  if ((c->haveIp || c->haveSsid || c->passwordStdin || c->haveSheet) &&
      c->kind != Command::kGenerate) {
    *error = "--ip, --ssid, --password-stdin and --sheet go with --generate";
    return false;
  }
  if (c->kind == Command::kGenerate) {
    std::uint32_t address = 0;
    if (!c->haveIp) {
      *error = "--generate needs --ip ADDR, the address the scanner connects to";
      return false;
    }
    if (!ParseIpv4(c->ip, &address)) {
      *error = "'" + c->ip + "' is not a dotted IPv4 address such as 192.168.1.20";
      return false;
    }
    if (c->passwordStdin && !c->haveSsid) {
      *error = "--password-stdin goes with --ssid";
      return false;
    }
  }
  return true;
}

// Text for the terminal, as the standard streams take it (TextForOutput):
// in the locale's character set on Linux, as the user's arguments and
// standard input are read there. What the set lacks shows as "?".
std::string ForTerminal(const std::string& utf8) { return TextForOutput(utf8); }
std::string ForTerminal(const std::u16string& text) { return TextForOutput(Utf16ToUtf8(text)); }

void Say(std::FILE* err, const std::string& utf8) {
  std::fprintf(err, "WlanSetupTool: %s\n", ForTerminal(utf8).c_str());
}

std::string KeyShown(const SetupSession& s, const WlanNetworkEntry& n, bool showKeys) {
  if (n.key.empty() && SavedKeyUnreadable(s, n.ssid)) return "(the saved key can no longer be read)";
  if (n.key.empty()) return "(none)";
  return showKeys ? ForTerminal(n.key) : "********";
}

void PrintList(const SetupSession& s, bool showKeys, std::FILE* out) {
  std::fprintf(out, "Server addresses:\n");
  bool any = false;
  for (const AdapterEntry& a : s.addresses) {
    if (a.ipAddress.empty()) continue;  // the dialog offers only entries with an address
    any = true;
    const bool saved = a.ipAddress == s.config.serverAddress;
    std::fprintf(out, "  %s%s\n", ForTerminal(a.ipAddress).c_str(), saved ? "  (last used)" : "");
    if (!a.subnetMask.empty() || !a.macAddress.empty()) {
      std::fprintf(out, "      mask %s  gateway %s  MAC %s  DNS %s\n",
                   a.subnetMask.empty() ? "-" : ForTerminal(a.subnetMask).c_str(),
                   a.gateway.empty() ? "-" : ForTerminal(a.gateway).c_str(),
                   a.macAddress.empty() ? "-" : ForTerminal(a.macAddress).c_str(),
                   a.dnsServers.empty() ? "-" : ForTerminal(a.dnsServers).c_str());
    }
  }
  if (!any) std::fprintf(out, "  (none)\n");
  std::fprintf(out, "Wi-Fi networks:\n");
  for (const WlanNetworkEntry& n : s.networks) {
    std::fprintf(out, "  %s%s\n", ForTerminal(n.ssid).c_str(), n.connected ? "  (connected)" : "");
    std::string notes;
    if (s.savedOverStored.count(n.ssid) != 0) notes += "  (saved key, used instead of the PC's stored one)";
    if (NetworkFor(s, n.ssid) == &n && OtherKeysFor(s, n.ssid, n.key) > 0) {
      notes += "  (the one --generate uses)";
    }
    if (SecurityOf(n) == WlanSecurity::kEnterprise) notes += "  (802.1X: the scanner cannot join it)";
    if (SecurityOf(n) == WlanSecurity::kOwe) notes += "  (OWE: no key; the scanner must join it as open)";
    std::fprintf(out, "      authentication %s  encryption %s  key %s%s\n",
                 n.authentication.empty() ? "-" : ForTerminal(n.authentication).c_str(),
                 n.encryption.empty() ? "-" : ForTerminal(n.encryption).c_str(),
                 KeyShown(s, n, showKeys).c_str(), notes.c_str());
  }
  if (s.networks.empty()) std::fprintf(out, "  (none)\n");
}

// The key for `ssid` when none comes on standard input: the listed
// network's (the merge has laid the key saved when codes were last made for
// it over the PC's stored one; of several of that name, the one NetworkFor
// picks, else the first with a key), else the saved one (also when the merge
// does not offer that network), else none for an open or OWE network. False
// with *notice when no key is known.
bool KnownKey(const SetupSession& session, const std::u16string& ssid, std::u16string* key,
              SetupNotice* notice) {
  if (const WlanNetworkEntry* n = NetworkFor(session, ssid); n != nullptr && !n->key.empty()) {
    *key = n->key;  // as picking the network in the dialog fills the password field
    return true;
  }
  bool open = false;
  for (const WlanNetworkEntry& n : session.networks) {
    if (n.ssid != ssid) continue;
    if (!n.key.empty()) {
      *key = n.key;
      return true;
    }
    const WlanSecurity security = SecurityOf(n);
    open = open || security == WlanSecurity::kOpen || security == WlanSecurity::kOwe;
  }
  if (const std::u16string* saved = SavedKey(session, ssid); saved != nullptr && !saved->empty()) {
    *key = *saved;
    return true;
  }
  notice->ssid = Utf16ToUtf8(ssid);
  notice->field = SettingCodeKind::kNetworkKey;
  if (SavedKeyUnreadable(session, ssid)) {
    notice->kind = SetupNotice::kSavedKeyUnreadable;
    notice->path = session.paths.settingsDir;
    return false;
  }
  if (open) {
    key->clear();
    return true;
  }
  notice->kind = SetupNotice::kNoKnownKey;
  return false;
}

// The key on standard input: its first line, without the line end, as
// text in the locale's character set. False with *error when there is none
// or it is not such text: a key is never cut or mended.
bool ReadKey(std::istream& in, std::u16string* key, std::string* error) {
  std::string line;
  if (!std::getline(in, line) && line.empty()) {
    *error = "--password-stdin: standard input holds no network key";
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = "--password-stdin: the network key on standard input is empty";
    return false;
  }
  if (line.find('\0') != std::string::npos) {
    *error = "--password-stdin: the network key on standard input holds a NUL byte";
    return false;
  }
  if (!TryAnsiToWide(line, key)) {
    *error = "--password-stdin: the network key on standard input is not valid text in the "
             "locale's character set (" + LocaleCharsetName() + ")";
    return false;
  }
  return true;
}

// What the user should know about the key taken for `ssid` without
// --password-stdin: which of several stored networks of that name gave it,
// that a saved key stood in for the PC's own, or that an OWE network has
// none.
void SayWhichKey(const SetupSession& session, const std::u16string& ssid, const std::u16string& key,
                 std::FILE* err) {
  const std::string name = Utf16ToUtf8(ssid);
  const WlanNetworkEntry* network = NetworkFor(session, ssid);
  if (network != nullptr && SecurityOf(*network) == WlanSecurity::kOwe) {
    Say(err, "network '" + name + "' is an Enhanced Open (OWE) network, which has no key: the key "
             "code is empty, and the scanner joins the network only if it can join it as an open "
             "network (see the setup guide)");
  }
  if (const std::size_t others = OtherKeysFor(session, ssid, key); others > 0) {
    Say(err, std::to_string(others + 1) + " stored networks are named '" + name +
                 "' with different keys; the key of " +
                 (network != nullptr && network->connected && network->key == key
                      ? std::string("the one this PC is connected to")
                      : std::string("the first one --list shows")) +
                 " is used; give another with --password-stdin");
  }
  if (session.savedOverStored.count(ssid) != 0) {
    Say(err, "the key saved for network '" + name +
                 "' when codes were last made differs from the PC's stored key, and the saved one "
                 "is used; to use another, give it with --password-stdin (it is then saved)");
  }
}

// Where the key code stays after --generate, and until when.
std::string KeyCodeLifetime(const SetupPaths& paths, const std::string& dataDir) {
  if (paths.secretCodesGoAtLogout) {
    return "the network key code stays in " + paths.secretCodesDir +
           " until you log out; remove it sooner with: WlanSetupTool --remove-key-code";
  }
  return "the network key code stays in " + paths.secretCodesDir +
         " until you remove it with: WlanSetupTool --remove-key-code" +
         (dataDir.empty() ? std::string() : " --data-dir " + dataDir);
}

// The codes of `set` as a printable PDF at `path`; private when it holds
// the key, as the key's bitmap is.
bool WriteSheet(const SettingCodeSet& set, const std::string& path, DialogLanguage language,
                std::FILE* err) {
  std::vector<SheetPage> pages;
  std::string error;
  bool key = false;
  for (const SheetCode& code : set.sheet) key = key || code.kind == SettingCodeKind::kNetworkKey;
  if (!LayOutCodeSheet(set.sheet, &pages, &error, SheetWordsIn(language)) ||
      !WriteCodeSheetPdf(pages, path, key ? 0600 : 0644, &error)) {
    Say(err, "--sheet: the sheet was not written: " + error);
    return false;
  }
  Say(err, "the setting codes are ready to print in " + path +
               (key ? "; it holds the network key: destroy the paper after use and delete the file"
                    : ""));
  return true;
}

}  // namespace

std::string SetupUsage() {
  return R"(Usage: WlanSetupTool [--data-dir DIR]
       WlanSetupTool --list [--show-keys] [--data-dir DIR]
       WlanSetupTool --generate --ip ADDR [--ssid SSID] [--password-stdin]
                     [--sheet FILE.pdf] [--data-dir DIR]
       WlanSetupTool --remove-key-code [--data-dir DIR]
       WlanSetupTool --start | --stop | --status
)" + AutostartUsageLine() + R"(Puts a KX57 scanner on your Wi-Fi network and points it at this PC: renders
the setting codes that the scanner scans on its wireless-scan configuration
screen (the server address, then the SSID, then the network key), and starts
and stops KeyferryServer. Without a command it opens the setup dialog.

Commands:
  --list            the server addresses and Wi-Fi networks on offer, with the
                    saved choices laid over them; keys are masked
  --show-keys       with --list: show the network keys
  --generate        render the setting codes and remember the choice; prints
                    the path of each bitmap, in the order to scan them. The
                    network key code goes )" + KeyCodePlaceHelp() + R"( and stays there until
                    --remove-key-code removes it or the next --generate
                    replaces it
  --ip ADDR         the server address, dotted IPv4 (e.g. 192.168.1.20): this
                    PC's address on the scanner's network, not a loopback,
                    broadcast, multicast or unspecified one
  --ssid SSID       the network to join (at most 32 bytes); without it only
                    the address code is made. Unless --password-stdin is
                    given, the key is the one saved when codes were last made
                    for that network, which stands in for the PC's stored key
                    of it (told when the two differ), else the PC's stored
                    key; of several stored networks of that name, the one
                    the PC is connected to, else the first --list shows. A
                    network without a known key (other than an open or OWE
                    one) needs --password-stdin; one that signs in by 802.1X
                    (WPA-Enterprise) is refused: the scanner cannot join it
  --sheet FILE.pdf  with --generate: also write the codes as a PDF to print,
                    one A4 page per code in the order to scan them (for a
                    screen too narrow to show a long code whole); with the
                    key's code it is readable by you alone and holds the key:
                    destroy the paper after use
  --password-stdin  read the network key from the first line of standard input
                    (never give a key on the command line: others can read it);
                    WPA takes 8 to 63 characters or 64 hex digits, WEP 5 or 13
                    characters or 10 or 26 hex digits
  --remove-key-code remove the network key code that --generate left
  --start           start KeyferryServer (next to this program, else on PATH)
  --stop            stop the running KeyferryServer
  --status          print "running" or "stopped"
)" + AutostartHelp() + R"(  --data-dir DIR    keep the settings, the protection key and the bitmaps
                    directly in DIR (portable use) instead of the usual places;
                    )" + DataDirKeyCodeHelp() + R"(;
                    it must be yours, writable by no one else, and is made
                    (its last level only) by the commands that write
  --help, --version

Values are read and the codes written in the locale's character set; a
value that it cannot hold is refused.

Exit status: 0 done (--status: running); 1 failure (--status: stopped);
2 bad command line or value.
)";
}

int RunSetupCommandLine(const std::vector<std::string>& args, const SetupCliPorts& ports,
                        std::istream& in, std::FILE* out, std::FILE* err, std::string* dataDir) {
  Command c;
  std::string error;
  if (!Parse(args, &c, &error)) {
    std::fprintf(err, "WlanSetupTool: %s\nTry 'WlanSetupTool --help' for more information.\n",
                 error.c_str());  // the user's own bytes in it are in the locale's set already
    return kSetupExitUsage;
  }
  *dataDir = c.dataDir;
  switch (c.kind) {
    case Command::kNone:
      return kSetupOpenDialog;
    case Command::kHelp:
      std::fputs(SetupUsage().c_str(), out);
      return kSetupExitOk;
    case Command::kVersion:
      std::fprintf(out, "WlanSetupTool %s\n", KEYFERRY_VERSION);
      return kSetupExitOk;
    case Command::kStatus: {
      EventPresence p = ports.server.probe();
      if (p == EventPresence::kFailed) {
        Say(err, WithEnglishMeaning(kServerNotStartedMessage));
        return kSetupExitFailure;
      }
      std::fputs(p == EventPresence::kPresent ? "running\n" : "stopped\n", out);
      return p == EventPresence::kPresent ? kSetupExitOk : kSetupExitFailure;
    }
    case Command::kStart: {
      std::string message;
      if (StartServer(ports.server, c.dataDir, &message) == ServerButtons::kUnchanged) {
        Say(err, WithEnglishMeaning(message));
        // The server's own words say why, when it ended at once.
        const std::string said = ports.server.launchOutput ? ports.server.launchOutput() : "";
        if (!said.empty()) std::fprintf(err, "%s%s", said.c_str(), said.back() == '\n' ? "" : "\n");
        return kSetupExitFailure;
      }
      std::fputs("running\n", out);
      return kSetupExitOk;
    }
    case Command::kStop:
      StopServer(ports.server);
      std::fputs("stopped\n", out);
      return kSetupExitOk;
    case Command::kAutostart: {
      std::string server = FindServerProgram(), done;
      if (c.autostartOn && server.empty()) {
        Say(err, std::string("no ") + kServerProgramName + " next to this program or on PATH to start at login");
        return kSetupExitFailure;
      }
      // The server started at login keeps its list there: the directory is
      // made now, as by the other commands that write, so that a mistyped
      // one is told here rather than at every login.
      SetupPaths paths;
      if (c.autostartOn && !c.dataDir.empty() && !ResolveSetupPaths(c.dataDir, &paths, &error, /*create=*/true)) {
        Say(err, error);
        return kSetupExitFailure;
      }
      if (!SetServerAutostart(c.autostartOn, server, c.dataDir, &done, &error)) {
        Say(err, error);
        return kSetupExitFailure;
      }
      std::fprintf(out, "%s\n", done.c_str());
      return kSetupExitOk;
    }
    case Command::kRemoveKeyCode: {
      SetupPaths paths;
      // Removing makes no directory: where there is none, there is no code.
      if (!ResolveSetupPaths(c.dataDir, &paths, &error, /*create=*/false)) {
        Say(err, error);
        return kSetupExitFailure;
      }
      const std::string path =
          SettingCodeMaker(paths.codesDir, paths.secretCodesDir, nullptr).PathOf(SettingCodeKind::kNetworkKey);
      switch (RemoveFile(path, &error)) {
        case FileRemoveResult::kRemoved:
          std::fprintf(out, "removed %s\n", path.c_str());
          break;
        case FileRemoveResult::kMissing:
          std::fprintf(out, "no network key code at %s\n", path.c_str());
          break;
        case FileRemoveResult::kFailed:
          Say(err, error);
          return kSetupExitFailure;
      }
      return kSetupExitOk;
    }
    case Command::kList:
    case Command::kGenerate:
      break;
  }

  if (c.haveSheet && IsDirectory(c.sheet)) {
    Say(err, "--sheet: " + c.sheet +
                 " is a directory; give the name of the PDF file to write, such as codes.pdf in it");
    return kSetupExitUsage;
  }
  // Values must arrive unchanged: an SSID that is no valid text is refused
  // here, one that the codes' character set cannot hold by the checks of
  // Generate.
  std::u16string ssid;
  if (!TryArgumentToWide(c.ssid, &ssid)) {
    Say(err, "--ssid: '" + Utf16ToUtf8(AnsiToWide(c.ssid)) +
                 "' is not valid text in the locale's character set (" + LocaleCharsetName() + ")");
    return kSetupExitUsage;
  }
  GenerateChoice choice;
  if (c.haveSsid && !ssid.empty() && c.passwordStdin && !ReadKey(in, &choice.key, &error)) {
    Say(err, error);
    return kSetupExitUsage;
  }

  SetupSession session;
  // --list only reads: a mistyped --data-dir is then made nowhere.
  if (!OpenSetupSession(c.dataDir, ports.discovery, &session, &error, c.kind != Command::kList)) {
    Say(err, error);
    return kSetupExitFailure;
  }
  if (c.kind == Command::kList) {
    if (!c.dataDir.empty() && !PathExists(session.paths.settingsDir)) {
      Say(err, session.paths.settingsDir + " does not exist; nothing saved there is shown");
    }
    if (!session.settingsError.empty()) {
      Say(err, "the saved settings were not read: " + session.settingsError);
    }
    PrintList(session, c.showKeys, out);
    if (!session.savedOverStored.empty()) {
      Say(err, "a key saved when codes were last made differs from the PC's stored key of that "
               "network, and the saved one is used; to use another, generate with --password-stdin "
               "(it is then saved)");
    }
    return kSetupExitOk;
  }

  choice.address = Utf8ToUtf16(c.ip);
  SetupNotice noKey(SetupNotice::kNoKnownKey);
  bool keyKnown = true;
  if (c.haveSsid && !ssid.empty()) {
    choice.ssid = choice.ssidToSave = &ssid;
    choice.showAll = true;
    if (!c.passwordStdin) keyKnown = KnownKey(session, ssid, &choice.key, &noKey);
  }
  // The address and the SSID are checked first, so that a bad one is told
  // rather than the missing key of a network that cannot be.
  SetupNotice notice(SetupNotice::kTooLong);
  if (!CheckGenerateChoice(session, choice, &notice)) {
    Say(err, CommandLineText(notice));
    return kSetupExitUsage;
  }
  if (!keyKnown) {
    Say(err, CommandLineText(noKey));
    return kSetupExitUsage;
  }
  if (choice.ssid != nullptr && !c.passwordStdin) SayWhichKey(session, ssid, choice.key, err);
  bool allRendered = false;
  // Held until the paths are printed: another --generate at the same time
  // waits, so the three files named are this run's own when they are told.
  std::unique_ptr<FileLock> lock;
  SettingCodeSet set = GenerateSettingCodes(
      session, choice, [err](const SetupNotice& n) { Say(err, CommandLineText(n)); }, &allRendered, &lock);
  if (!set.settingsError.empty()) Say(err, set.settingsError);
  if (!allRendered) return kSetupExitFailure;
  for (const std::string& file : set.files) std::fprintf(out, "%s\n", file.c_str());
  std::fflush(out);
  lock.reset();
  if (choice.ssid != nullptr) Say(err, KeyCodeLifetime(session.paths, c.dataDir));
  if (c.haveSheet && !WriteSheet(set, c.sheet, ports.sheetLanguage, err)) return kSetupExitFailure;
  // The user is about to scan the codes: the scanner that then connects is
  // paired by the running server. The command ends here, so it cannot
  // wait for a server started later, as the dialog does.
  if (ports.server.openPairing) {
    const long long minutes = kPairingWhileCodesShown.count();
    switch (ports.server.openPairing(kPairingWhileCodesShown)) {
      case EventPresence::kPresent:
        Say(err, "KeyferryServer pairs a new scanner by its first scan in the next " +
                     std::to_string(minutes) + " minutes");
        break;
      case EventPresence::kAbsent:
        // Nothing to tell: a server started later pairs the first scanner
        // by itself, and --pair pairs another.
        break;
      case EventPresence::kFailed:
        Say(err, "KeyferryServer was not told to pair the scanner; let it pair with "
                 "KeyferryServer --pair");
        break;
    }
  }
  return set.settingsError.empty() ? kSetupExitOk : kSetupExitFailure;
}

}  // namespace keyferry
