// The three setting codes a KX57 scans to join a network and find the server:
// the server address, the SSID and the network key, each "PREFIX_value" in
// the locale's character set, rendered to a bitmap in the codes directory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "setup/netinfo/adapters.h"

namespace keyferry {

enum class SettingCodeKind { kServerAddress, kSsid, kNetworkKey };

struct SettingCodeInfo {
  SettingCodeKind kind;
  const char* prefix;       // 8 ASCII bytes
  std::size_t maxValue;     // bytes of the converted value
  const char* fileName;     // in the codes directory
  const char* caption;      // the viewer's caption (UTF-8)
  const char* fieldName;    // for messages
};

// In showing order.
extern const SettingCodeInfo kSettingCodes[3];
const SettingCodeInfo& SettingCodeFor(SettingCodeKind kind);

// The bytes of a code: prefix, "_", the value in the locale's character set.
// False with *error naming the field when the set cannot hold the value
// (nothing is substituted), or naming its limit when the converted value
// exceeds the kind's largest value (nothing is cut: a cut key is a wrong key).
bool ComposeSettingCode(SettingCodeKind kind, const std::u16string& value, std::string* text,
                        std::string* error);

// Whether the value makes a setting code the barcode layer can render:
// ComposeSettingCode's check, then a trial encoding (a symbol wider than
// kMaxBarcodeModules could not be scanned off a screen). False with *error
// naming the field. Runs InitBCDll.
bool CheckSettingCode(SettingCodeKind kind, const std::u16string& value, std::string* error);

// Renders one code through the barcode layer (InitBCDll must have run).
// Returns 1, or 0 after reporting "生成设置码失败" through `report`.
// `showText` false leaves the value out of the picture (the key's code).
int RenderSettingCode(const std::string& path, const std::string& text, unsigned mode,
                      const std::function<void(const std::string&)>& report,
                      bool showText = true);

// The operations of the main dialog that make the codes. `codesDir` holds
// the bitmaps; `keyDir` the key code's (a private directory); `report`
// shows a message to the user.
class SettingCodeMaker {
 public:
  SettingCodeMaker(std::string codesDir, std::string keyDir,
                   std::function<void(const std::string&)> report);

  // Each returns true when the code's bitmap was written.
  bool MakeIpSettingCode(const AdapterEntry& entry);
  bool MakeSsidSettingCode(const std::u16string* ssid);  // none: does nothing
  bool MakePasswdSettingCode(const std::u16string* key);  // none counts as empty
  void RemovePasswdSettingCode();

  // Where the kind's bitmap lies.
  std::string PathOf(SettingCodeKind kind) const;

 private:
  bool Make(SettingCodeKind kind, const std::u16string& value);

  std::string codesDir_, keyDir_;
  std::function<void(const std::string&)> report_;
};

}  // namespace keyferry
