#include "setup/ui/setup_session.h"

#include "common/socket.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "setup/codes/barcode.h"
#include "common/file_replace.h"

namespace keyferry {
namespace {

// Stands in when the user's protection key cannot be had: nothing unprotects
// (saved values are read as plain text) and nothing is protected (keys are
// then not remembered, rather than stored in the clear).
class NoDataProtection : public DataProtection {
 public:
  bool Protect(const std::string&, std::string*) override { return false; }
  bool Unprotect(const std::string&, std::string*) override { return false; }
};

// The value's check before anything is rendered, with the dialog's and the
// command line's reasons apart: text the locale can hold, within the code's
// largest value, and encodable by the barcode layer.
bool CheckValue(SettingCodeKind kind, const std::u16string& value, SetupNotice* notice) {
  notice->field = kind;
  std::string bytes;
  if (!TryWideToAnsi(FieldText(value, value.size()), &bytes)) {
    notice->kind = SetupNotice::kNotInCharset;
    notice->detail = LocaleCharsetName();
    return false;
  }
  const SettingCodeInfo& info = SettingCodeFor(kind);
  if (bytes.size() > info.maxValue) {
    notice->kind = SetupNotice::kTooLong;
    notice->size = bytes.size();
    notice->limit = info.maxValue;
    return false;
  }
  std::string why;
  if (!CheckSettingCode(kind, value, &why)) {
    notice->kind = SetupNotice::kDoesNotFit;
    notice->detail = BCLastError();
    return false;
  }
  return true;
}

// What keeps a scanner from reaching `address`, or null when nothing does
// (text that is no dotted address is left to the other checks).
const char* UnreachableKind(const std::u16string& address) {
  std::uint32_t a = 0;
  if (!ParseIpv4(Utf16ToUtf8(address), &a)) return nullptr;
  if ((a >> 24) == 0) return "unspecified";
  if ((a >> 24) == 127) return "loopback";
  if (a == 0xFFFFFFFFu) return "broadcast";
  if ((a >> 28) == 0xE) return "multicast";
  return nullptr;
}

// The key code's directory, made private when it is missing. An existing
// one that others can enter is refused with its own notice, which says how
// to close it.
bool ReadyKeyDirectory(const std::string& dir, SetupNotice* notice) {
  notice->field = SettingCodeKind::kNetworkKey;
  notice->path = dir;
  if (IsOwnDirectoryOpenToOthers(dir, &notice->detail)) {
    notice->kind = SetupNotice::kKeyDirOpen;
    return false;
  }
  if (!EnsureDirectory(dir, true, &notice->detail)) {
    notice->kind = SetupNotice::kKeyCodeNotMade;
    return false;
  }
  return true;
}

// The directory part of a path JoinPath made ("\\" where it has no "/").
std::string DirectoryOf(const std::string& path) {
  const bool windows = path.find('/') == std::string::npos;
  const std::size_t slash = path.rfind(windows ? '\\' : '/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool OpenSetupSession(const std::string& dataDir, const DiscoveryPorts& discovery,
                      SetupSession* session, std::string* error) {
  if (!ResolveSetupPaths(dataDir, &session->paths, error)) return false;
  session->protection = OpenUserDataProtection(session->paths.settingsDir, &session->protectionError);
  if (!session->protection) session->protection = std::make_unique<NoDataProtection>();

  discovery.getLocalAdapters(session->addresses);
  discovery.getStoredWlanNetworks(session->networks);
  const std::string file = session->paths.SettingsFile();
  if (!PathExists(file)) CreateDefaultWlanConfig(file);
  session->config = WlanConfig();
  session->unreadableKeys.clear();
  std::string why;
  if (!LoadWlanConfig(file, &session->config, *session->protection, &why) && PathExists(file)) {
    session->settingsError = why;
  }
  // A protected key that did not unprotect comes back as its protected
  // form; shown or rendered, it would pass for a wrong key.
  for (auto at = session->config.savedNetworks.begin(); at != session->config.savedNetworks.end();) {
    if (LooksProtected(Utf16ToUtf8(at->second))) {
      session->unreadableKeys.insert(at->first);
      // Without discovered networks it is still offered, with no key; over
      // a discovered network it lays nothing, so a stored key stays.
      if (session->networks.empty()) {
        at->second.clear();
        ++at;
      } else {
        at = session->config.savedNetworks.erase(at);
      }
    } else {
      ++at;
    }
  }
  std::vector<std::u16string> storedKeys;
  for (const WlanNetworkEntry& n : session->networks) storedKeys.push_back(n.key);
  ApplyWlanConfig(session->config, session->addresses, session->networks);
  session->savedOverStored.clear();
  for (std::size_t i = 0; i < storedKeys.size() && i < session->networks.size(); ++i) {
    const WlanNetworkEntry& n = session->networks[i];
    if (!storedKeys[i].empty() && !n.key.empty() && n.key != storedKeys[i]) {
      session->savedOverStored.insert(n.ssid);
    }
  }
  return true;
}

const WlanNetworkEntry* NetworkFor(const SetupSession& session, const std::u16string& ssid) {
  const WlanNetworkEntry* first = nullptr;
  for (const WlanNetworkEntry& n : session.networks) {
    if (n.ssid != ssid) continue;
    if (n.connected) return &n;
    if (first == nullptr) first = &n;
  }
  return first;
}

std::size_t OtherKeysFor(const SetupSession& session, const std::u16string& ssid,
                         const std::u16string& key) {
  std::size_t others = 0;
  for (const WlanNetworkEntry& n : session.networks) {
    if (n.ssid == ssid && !n.key.empty() && n.key != key) ++others;
  }
  return others;
}

bool SavedKeyUnreadable(const SetupSession& session, const std::u16string& ssid) {
  return session.unreadableKeys.count(ssid) != 0;
}

const std::u16string* SavedKey(const SetupSession& session, const std::u16string& ssid) {
  auto at = session.config.savedNetworks.find(ssid);
  return at == session.config.savedNetworks.end() ? nullptr : &at->second;
}

bool CheckGenerateChoice(const SetupSession& session, const GenerateChoice& choice,
                         SetupNotice* notice) {
  if (const char* kind = UnreachableKind(choice.address)) {
    notice->kind = SetupNotice::kAddressUnreachable;
    notice->field = SettingCodeKind::kServerAddress;
    notice->value = Utf16ToUtf8(choice.address);
    notice->detail = kind;
    return false;
  }
  if (!CheckValue(SettingCodeKind::kServerAddress, choice.address, notice)) return false;
  if (choice.ssid == nullptr) return true;
  if (!CheckValue(SettingCodeKind::kSsid, *choice.ssid, notice)) return false;
  // CheckValue has seen that the locale's set holds it.
  std::string ssidBytes;
  TryWideToAnsi(FieldText(*choice.ssid, choice.ssid->size()), &ssidBytes);
  if (ssidBytes.size() > kSsidUnits) {
    notice->kind = SetupNotice::kSsidTooLong;
    notice->field = SettingCodeKind::kSsid;
    notice->size = ssidBytes.size();
    notice->limit = kSsidUnits;
    return false;
  }
  const WlanNetworkEntry* network = NetworkFor(session, *choice.ssid);
  const WlanSecurity security = network != nullptr ? SecurityOf(*network) : WlanSecurity::kUnknown;
  if (security == WlanSecurity::kEnterprise) {
    notice->kind = SetupNotice::kScannerCannotJoin;
    notice->field = SettingCodeKind::kSsid;
    notice->ssid = Utf16ToUtf8(*choice.ssid);
    return false;
  }
  if (choice.key.empty() && SavedKeyUnreadable(session, *choice.ssid)) {
    notice->kind = SetupNotice::kSavedKeyUnreadable;
    notice->field = SettingCodeKind::kNetworkKey;
    notice->ssid = Utf16ToUtf8(*choice.ssid);
    notice->path = session.paths.settingsDir;
    return false;
  }
  if (choice.key.size() > kKeyUnits) {
    notice->kind = SetupNotice::kKeyTooManyCharacters;
    notice->field = SettingCodeKind::kNetworkKey;
    notice->size = choice.key.size();
    notice->limit = kKeyUnits;
    return false;
  }
  if (!CheckValue(SettingCodeKind::kNetworkKey, choice.key, notice)) return false;
  // A passphrase's length is in bytes, as the scanner hands them on.
  std::string keyBytes;
  TryWideToAnsi(FieldText(choice.key, choice.key.size()), &keyBytes);
  if (!KeyFitsSecurity(keyBytes, security)) {
    notice->kind = SetupNotice::kKeyBreaksRule;
    notice->field = SettingCodeKind::kNetworkKey;
    notice->size = keyBytes.size();
    notice->detail = security == WlanSecurity::kWep ? "wep" : "wpa";
    return false;
  }
  return true;
}

bool IsOpenNetwork(const SetupSession& session, const std::u16string& ssid) {
  for (const WlanNetworkEntry& n : session.networks) {
    if (n.ssid == ssid && n.authentication == u"open") return true;
  }
  return false;
}

bool CheckKeyGiven(const SetupSession& session, const GenerateChoice& choice,
                   SetupNotice* notice) {
  if (choice.ssid == nullptr || !choice.key.empty() || IsOpenNetwork(session, *choice.ssid)) {
    return true;
  }
  for (const WlanNetworkEntry& n : session.networks) {
    if (n.ssid == *choice.ssid && !n.key.empty()) return true;
  }
  if (const std::u16string* saved = SavedKey(session, *choice.ssid); saved != nullptr && !saved->empty()) {
    return true;
  }
  notice->kind = SetupNotice::kNoKnownKey;
  notice->field = SettingCodeKind::kNetworkKey;
  notice->ssid = Utf16ToUtf8(*choice.ssid);
  return false;
}

SettingCodeSet GenerateSettingCodes(SetupSession& session, const GenerateChoice& choice,
                                    const std::function<void(const SetupNotice&)>& report,
                                    bool* allRendered) {
  // The maker's own messages are left out: each failure is told here, with
  // its reason.
  SettingCodeMaker maker(session.paths.codesDir, session.paths.secretCodesDir, nullptr);
  // A key code left by an earlier Generate is not this one's.
  maker.RemovePasswdSettingCode();
  bool made[3] = {false, false, false};
  auto failed = [&](SettingCodeKind kind) {
    SetupNotice notice(SetupNotice::kRenderFailed);
    notice.field = kind;
    notice.detail = BCLastError();
    const std::string dir = DirectoryOf(maker.PathOf(kind));
    if (!IsWritableDirectory(dir)) notice.path = dir;
    report(notice);
  };
  AdapterEntry chosen;
  chosen.ipAddress = choice.address;
  made[0] = maker.MakeIpSettingCode(chosen);
  if (!made[0]) failed(SettingCodeKind::kServerAddress);
  if (choice.ssid != nullptr) {
    made[1] = maker.MakeSsidSettingCode(choice.ssid);
    if (!made[1]) failed(SettingCodeKind::kSsid);
    SetupNotice notice(SetupNotice::kKeyCodeNotMade);
    if (ReadyKeyDirectory(session.paths.secretCodesDir, &notice)) {
      made[2] = maker.MakePasswdSettingCode(&choice.key);
      if (!made[2]) failed(SettingCodeKind::kNetworkKey);
    } else {
      report(notice);
    }
  }
  if (choice.ssidToSave != nullptr && !session.protectionError.empty()) {
    SetupNotice notice(SetupNotice::kKeyNotRemembered);
    notice.path = session.paths.settingsDir;
    notice.detail = session.protectionError;
    report(notice);
  }
  // An empty key is no reason to forget the one saved: the network is then
  // left as the file has it.
  const std::u16string* ssidToSave = choice.ssidToSave;
  if (ssidToSave != nullptr && choice.key.empty()) {
    const std::u16string* saved = SavedKey(session, *ssidToSave);
    if ((saved != nullptr && !saved->empty()) || SavedKeyUnreadable(session, *ssidToSave)) {
      ssidToSave = nullptr;
    }
  }

  SettingCodeSet set;
  UpdateWlanConfig(session.paths.SettingsFile(), &choice.address, ssidToSave, choice.key,
                   *session.protection, &set.settingsError);
  const std::size_t count = choice.showAll ? 3 : 1;
  const std::u16string* values[3] = {&choice.address, choice.ssid, &choice.key};
  for (std::size_t i = 0; i < count; ++i) {
    if (!made[i]) continue;
    set.files.push_back(maker.PathOf(kSettingCodes[i].kind));
    set.captions.push_back(kSettingCodes[i].caption);
    SheetCode code{kSettingCodes[i].kind, {}};
    std::string ignored;  // it was composed once already, for the bitmap
    ComposeSettingCode(code.kind, *values[i], &code.text, &ignored);
    set.sheet.push_back(std::move(code));
  }
  *allRendered = made[0] && (choice.ssid == nullptr || (made[1] && made[2]));
  return set;
}

}  // namespace keyferry
