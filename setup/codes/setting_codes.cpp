#include "setup/codes/setting_codes.h"

#include <cstdio>

#include "common/text.h"
#include "setup/codes/barcode.h"
#include "common/file_replace.h"

namespace keyferry {

namespace {

constexpr const char kRenderFailed[] = "生成设置码失败";

// The modes of the bitmaps: the key's code is for its owner's eyes only.
constexpr unsigned kCodeMode = 0644;
constexpr unsigned kKeyCodeMode = 0600;

}  // namespace

// The largest values leave room for the prefix, the underscore and a
// terminating zero in the scanner's 64- and 256-byte buffers.
const SettingCodeInfo kSettingCodes[3] = {
    {SettingCodeKind::kServerAddress, "$$%^6002", 54, "KX57ServerIpSetting.bmp", "IP设置码",
     "server address"},
    {SettingCodeKind::kSsid, "$$%^6004", 246, "KX57WlanSSIDSetting.bmp", "wifi ssid 设置码", "SSID"},
    {SettingCodeKind::kNetworkKey, "$$%^6005", 246, "KX57WlanPasswdSetting.bmp", "wifi密钥 设置码",
     "network key"},
};

const SettingCodeInfo& SettingCodeFor(SettingCodeKind kind) {
  for (const SettingCodeInfo& info : kSettingCodes) {
    if (info.kind == kind) return info;
  }
  return kSettingCodes[0];  // not reached: every kind is in the table
}

bool ComposeSettingCode(SettingCodeKind kind, const std::u16string& value, std::string* text,
                        std::string* error) {
  const SettingCodeInfo& info = SettingCodeFor(kind);
  std::string bytes;
  // The value ends at a zero unit, as the C string it stands for. A
  // character put in place of one the locale lacks would make the scanner
  // join another network, or use a wrong key.
  if (!TryWideToAnsi(FieldText(value, value.size()), &bytes)) {
    if (error != nullptr) {
      *error = std::string("the ") + info.fieldName +
               " holds characters that the locale's character set (" + LocaleCharsetName() +
               ") cannot hold";
    }
    return false;
  }
  if (bytes.size() > info.maxValue) {
    if (error != nullptr) {
      *error = std::string("the ") + info.fieldName + " is " + std::to_string(bytes.size()) +
               " bytes long; a setting code holds at most " + std::to_string(info.maxValue);
    }
    return false;
  }
  *text = std::string(info.prefix) + "_" + bytes;
  return true;
}

namespace {

// Sets the code's parameters and renders it into the layer's image.
int GenerateCode(const std::string& text, bool showText) {
  BarcodeBaseParam base;
  base.type = kBarcodeTypeCode128;
  base.text = text.data();
  base.length = static_cast<std::int32_t>(text.size());
  base.showText = showText;
  SetBCBaseParam(&base);
  const BarcodeEachParam each;  // 50 px bars, 2 px modules, no rotation, quiet zones
  SetBCEachParam(&each, kBarcodeTypeCode128);
  // A parameter the layer refused shows up here: GenBarCode then fails.
  return GenBarCode();
}

}  // namespace

bool CheckSettingCode(SettingCodeKind kind, const std::u16string& value, std::string* error) {
  std::string text;
  if (!ComposeSettingCode(kind, value, &text, error)) return false;
  InitBCDll();
  if (GenerateCode(text, false) == 1) return true;
  *error = std::string("the ") + SettingCodeFor(kind).fieldName +
           " is too long for a setting code: " + BCLastError();
  return false;
}

int RenderSettingCode(const std::string& path, const std::string& text, unsigned mode,
                      const std::function<void(const std::string&)>& report, bool showText) {
  if (GenerateCode(text, showText) == 1 && BCSaveTo(path.c_str(), "bmp", mode) == 1) return 1;
  if (report) report(kRenderFailed);
  return 0;
}

SettingCodeMaker::SettingCodeMaker(std::string codesDir, std::string keyDir,
                                   std::function<void(const std::string&)> report)
    : codesDir_(std::move(codesDir)), keyDir_(std::move(keyDir)), report_(std::move(report)) {}

std::string SettingCodeMaker::PathOf(SettingCodeKind kind) const {
  const SettingCodeInfo& info = SettingCodeFor(kind);
  return JoinPath(kind == SettingCodeKind::kNetworkKey ? keyDir_ : codesDir_, info.fileName);
}

bool SettingCodeMaker::Make(SettingCodeKind kind, const std::u16string& value) {
  std::string text, error;
  if (!ComposeSettingCode(kind, value, &text, &error)) {
    if (report_) report_(error);
    return false;
  }
  const bool key = kind == SettingCodeKind::kNetworkKey;
  return RenderSettingCode(PathOf(kind), text, key ? kKeyCodeMode : kCodeMode, report_, !key) == 1;
}

bool SettingCodeMaker::MakeIpSettingCode(const AdapterEntry& entry) {
  return Make(SettingCodeKind::kServerAddress, entry.ipAddress);
}

bool SettingCodeMaker::MakeSsidSettingCode(const std::u16string* ssid) {
  if (ssid == nullptr) return false;
  return Make(SettingCodeKind::kSsid, *ssid);
}

bool SettingCodeMaker::MakePasswdSettingCode(const std::u16string* key) {
  return Make(SettingCodeKind::kNetworkKey, key != nullptr ? *key : std::u16string());
}

void SettingCodeMaker::RemovePasswdSettingCode() {
  // A key code that is already gone, or cannot be removed, is not reported.
  std::string ignored;
  RemoveFile(PathOf(SettingCodeKind::kNetworkKey), &ignored);
}

}  // namespace keyferry
