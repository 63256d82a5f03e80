#include "setup/ui/setup_cli.h"

#include "common/address_filter.h"
#include "common/socket.h"
#include "common/text.h"
#include "keyferry_version.h"

namespace keyferry {
namespace {

struct Command {
  enum Kind { kNone, kList, kGenerate, kStart, kStop, kStatus, kHelp, kVersion } kind = kNone;
  bool showKeys = false;
  bool passwordStdin = false;
  bool haveIp = false, haveSsid = false;
  std::string ip, ssid, dataDir;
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
    else if (a == "--start") ok = setKind(Command::kStart, a);
    else if (a == "--stop") ok = setKind(Command::kStop, a);
    else if (a == "--status") ok = setKind(Command::kStatus, a);
    else if (a == "--help" || a == "-h") ok = setKind(Command::kHelp, a);
    else if (a == "--version") ok = setKind(Command::kVersion, a);
    else if (a == "--show-keys") c->showKeys = true;
    else if (a == "--password-stdin") c->passwordStdin = true;
    else if (a == "--ip") { ok = take(); c->ip = value; c->haveIp = true; }
    else if (a == "--ssid") { ok = take(); c->ssid = value; c->haveSsid = true; }
    else if (a == "--data-dir") {
      ok = take();
      c->dataDir = value;
      if (ok && value.empty()) {
        *error = "--data-dir needs a directory";
        ok = false;
      }
    } else {
      *error = "unknown argument '" + args[i] + "'";
      ok = false;
    }
    if (!ok) return false;
  }
  if (c->showKeys && c->kind != Command::kList) {
    *error = "--show-keys goes with --list";
    return false;
  }
  if ((c->haveIp || c->haveSsid || c->passwordStdin) && c->kind != Command::kGenerate) {
    *error = "--ip, --ssid and --password-stdin go with --generate";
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

std::string Masked(const std::u16string& key) { return key.empty() ? "(none)" : "********"; }

void PrintList(const SetupSession& s, bool showKeys, std::FILE* out) {
  std::fprintf(out, "Server addresses:\n");
  bool any = false;
  for (const AdapterEntry& a : s.addresses) {
    if (a.ipAddress.empty()) continue;  // the dialog offers only entries with an address
    any = true;
    const bool saved = a.ipAddress == s.config.serverAddress;
    std::fprintf(out, "  %s%s\n", Utf16ToUtf8(a.ipAddress).c_str(), saved ? "  (last used)" : "");
    if (!a.subnetMask.empty() || !a.macAddress.empty()) {
      std::fprintf(out, "      mask %s  gateway %s  MAC %s  DNS %s\n",
                   a.subnetMask.empty() ? "-" : Utf16ToUtf8(a.subnetMask).c_str(),
                   a.gateway.empty() ? "-" : Utf16ToUtf8(a.gateway).c_str(),
                   a.macAddress.empty() ? "-" : Utf16ToUtf8(a.macAddress).c_str(),
                   a.dnsServers.empty() ? "-" : Utf16ToUtf8(a.dnsServers).c_str());
    }
  }
  if (!any) std::fprintf(out, "  (none)\n");
  std::fprintf(out, "Wi-Fi networks:\n");
  for (const WlanNetworkEntry& n : s.networks) {
    std::fprintf(out, "  %s%s\n", Utf16ToUtf8(n.ssid).c_str(), n.connected ? "  (connected)" : "");
    std::fprintf(out, "      authentication %s  encryption %s  key %s\n",
                 n.authentication.empty() ? "-" : Utf16ToUtf8(n.authentication).c_str(),
                 n.encryption.empty() ? "-" : Utf16ToUtf8(n.encryption).c_str(),
                 showKeys ? (n.key.empty() ? "(none)" : Utf16ToUtf8(n.key).c_str())
                          : Masked(n.key).c_str());
  }
  if (s.networks.empty()) std::fprintf(out, "  (none)\n");
}

}  // namespace

std::string SetupUsage() {
  return R"(Usage: WlanSetupTool [--data-dir DIR]
       WlanSetupTool --list [--show-keys] [--data-dir DIR]
       WlanSetupTool --generate --ip ADDR [--ssid SSID] [--password-stdin] [--data-dir DIR]
       WlanSetupTool --start | --stop | --status
Puts a KX57 scanner on your Wi-Fi network and points it at this PC: renders
the setting codes that the scanner scans on its wireless-scan configuration
screen (the server address, then the SSID, then the network key), and starts
and stops KeyferryServer. Without a command it opens the setup dialog.

Commands:
  --list            the server addresses and Wi-Fi networks on offer, with the
                    saved choices laid over them; keys are masked
  --show-keys       with --list: show the network keys
  --generate        render the setting codes and remember the choice; prints
                    the path of each bitmap, in the order to scan them
  --ip ADDR         the server address, dotted IPv4 (e.g. 192.168.1.20)
  --ssid SSID       the network to join; without it only the address code is
                    made. The key is that of the stored network of that name,
                    unless --password-stdin is given
  --password-stdin  read the network key from the first line of standard input
                    (never give a key on the command line: others can read it)
  --start           start KeyferryServer (next to this program, else on PATH)
  --stop            stop the running KeyferryServer
  --status          print "running" or "stopped"
  --data-dir DIR    keep the settings, the protection key and the bitmaps
                    directly in DIR (portable use) instead of the usual places
  --help, --version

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
                 error.c_str());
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
        std::fprintf(err, "WlanSetupTool: %s\n", kServerNotStartedMessage);
        return kSetupExitFailure;
      }
      std::fputs(p == EventPresence::kPresent ? "running\n" : "stopped\n", out);
      return p == EventPresence::kPresent ? kSetupExitOk : kSetupExitFailure;
    }
    case Command::kStart: {
      std::string message;
      if (StartServer(ports.server, &message) == ServerButtons::kUnchanged) {
        std::fprintf(err, "WlanSetupTool: %s\n", message.c_str());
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
    case Command::kList:
    case Command::kGenerate:
      break;
  }

  SetupSession session;
  if (!OpenSetupSession(c.dataDir, ports.discovery, &session, &error)) {
    std::fprintf(err, "WlanSetupTool: %s\n", error.c_str());
    return kSetupExitFailure;
  }
  if (c.kind == Command::kList) {
    if (!session.settingsError.empty()) {
      std::fprintf(err, "WlanSetupTool: the saved settings were not read: %s\n", session.settingsError.c_str());
    }
    PrintList(session, c.showKeys, out);
    return kSetupExitOk;
  }

  GenerateChoice choice;
  choice.address = Utf8ToUtf16(c.ip);
  std::u16string ssid = AnsiToWide(c.ssid);
  if (c.haveSsid && !ssid.empty()) {
    choice.ssid = choice.ssidToSave = &ssid;
    choice.showAll = true;
    if (c.passwordStdin) {
      std::string line;
      std::getline(in, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      choice.key = AnsiToWide(line);
    } else {
      // As picking the network in the dialog fills the password field.
      for (const WlanNetworkEntry& n : session.networks) {
        if (n.ssid == ssid) choice.key = n.key;
      }
    }
  }
  if (!CheckGenerateChoice(choice, &error)) {
    std::fprintf(err, "WlanSetupTool: %s\n", error.c_str());
    return kSetupExitUsage;
  }
  bool allRendered = false;
  SettingCodeSet set = GenerateSettingCodes(
      session, choice, [err](const std::string& m) { std::fprintf(err, "WlanSetupTool: %s\n", m.c_str()); },
      &allRendered);
  if (!set.settingsError.empty()) std::fprintf(err, "WlanSetupTool: %s\n", set.settingsError.c_str());
  if (!allRendered) return kSetupExitFailure;
  for (const std::string& file : set.files) std::fprintf(out, "%s\n", file.c_str());
  return set.settingsError.empty() ? kSetupExitOk : kSetupExitFailure;
}

}  // namespace keyferry
