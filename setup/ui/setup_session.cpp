#include "setup/ui/setup_session.h"

#include <sys/stat.h>

#include "common/text.h"
#include "common/user_dirs.h"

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

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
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
  if (!FileExists(file)) CreateDefaultWlanConfig(file);
  session->config = WlanConfig();
  std::string why;
  if (!LoadWlanConfig(file, &session->config, *session->protection, &why) && FileExists(file)) {
    session->settingsError = why;
  }
  ApplyWlanConfig(session->config, session->addresses, session->networks);
  return true;
}

bool CheckGenerateChoice(const GenerateChoice& choice, std::string* error) {
  if (!CheckSettingCode(SettingCodeKind::kServerAddress, choice.address, error)) return false;
  if (choice.ssid == nullptr) return true;
  if (!CheckSettingCode(SettingCodeKind::kSsid, *choice.ssid, error)) return false;
  if (choice.key.size() > kKeyUnits) {
    *error = "the network key has " + std::to_string(choice.key.size()) +
             " characters; a network key has at most " + std::to_string(kKeyUnits);
    return false;
  }
  return CheckSettingCode(SettingCodeKind::kNetworkKey, choice.key, error);
}

SettingCodeSet GenerateSettingCodes(SetupSession& session, const GenerateChoice& choice,
                                    const std::function<void(const std::string&)>& report,
                                    bool* allRendered) {
  SettingCodeMaker maker(session.paths.codesDir, session.paths.secretCodesDir, report);
  const bool withSsid = choice.ssid != nullptr;
  AdapterEntry chosen;
  chosen.ipAddress = choice.address;
  bool ok = maker.MakeIpSettingCode(chosen);
  if (withSsid) {
    ok = maker.MakeSsidSettingCode(choice.ssid) && ok;
    std::string why;
    if (EnsureDirectory(session.paths.secretCodesDir, true, &why)) {
      ok = maker.MakePasswdSettingCode(&choice.key) && ok;
    } else {
      report("The network key code was not made: " + why);
      ok = false;
    }
  }
  if (choice.ssidToSave != nullptr && !session.protectionError.empty()) {
    report("The network key is not remembered: " + session.protectionError);
  }
  SettingCodeSet set;
  UpdateWlanConfig(session.paths.SettingsFile(), &choice.address, choice.ssidToSave, choice.key,
                   *session.protection, &set.settingsError);
  const std::size_t count = choice.showAll ? 3 : 1;
  for (std::size_t i = 0; i < count; ++i) {
    set.files.push_back(maker.PathOf(kSettingCodes[i].kind));
    set.captions.push_back(kSettingCodes[i].caption);
  }
  *allRendered = ok;
  return set;
}

}  // namespace keyferry
