#include "setup/codes/code_sheet.h"

#include <algorithm>

#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"

namespace keyferry {
namespace {

// Quiet zones of 10 modules on each side, as on screen.
constexpr int kQuietModules = 10;
// The least bar height on paper, where 15% of the symbol is less.
constexpr double kLeastBarHeightMm = 15.0;
constexpr double kBarsTopMm = 50.0;

bool PrintableAscii(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

const SheetWords& ChineseSheetWords() {
  static const SheetWords words = [] {
    SheetWords w;
    w.font = SheetText::kChinese;
    w.stepBefore = "第 ";
    w.stepOf = " / ";
    w.stepAfter = " 个：";
    for (const SettingCodeInfo& info : kSettingCodes) {
      w.captions[static_cast<std::size_t>(info.kind)] = info.caption;
    }
    w.hint = kSheetHint;
    w.keyWarning = kSheetKeyWarning;
    w.keyWarningLatin = kSheetKeyWarningEnglish;
    return w;
  }();
  return words;
}

bool LayOutCodeSheet(const std::vector<SheetCode>& codes, std::vector<SheetPage>* pages,
                     std::string* error, const SheetWords& words) {
  pages->clear();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const SheetCode& code = codes[i];
    const SettingCodeInfo& info = SettingCodeFor(code.kind);
    const std::vector<bool> modules = Code128Modules(Code128SymbolValues(code.text));
    const int scanned = static_cast<int>(modules.size()) + 2 * kQuietModules;
    const double room = kSheetPageWidthMm - 2 * kSheetMarginMm;
    // The widest module of whole 600 dpi dots with which the code and its
    // quiet zones fit between the margins.
    double module = 0;
    for (int dots = 11; dots >= 6; --dots) {
      if (scanned * (dots * 25.4 / 600) <= room) {
        module = dots * 25.4 / 600;
        break;
      }
    }
    if (module == 0) {
      *error = std::string("the ") + info.fieldName + " code is " + std::to_string(scanned) +
               " modules wide: at 0.25 mm a module it does not fit an A4 page";
      pages->clear();
      return false;
    }

    SheetPage page;
    page.kind = code.kind;
    page.moduleMm = module;
    page.barsWidth = static_cast<double>(modules.size()) * module;
    page.barsHeight = std::max(kLeastBarHeightMm, scanned * module * kMinBarHeightPercent / 100.0);
    page.barsLeft = (kSheetPageWidthMm - page.barsWidth) / 2;
    page.barsTop = kBarsTopMm;
    // Neighbouring bar modules make one rectangle, so that no seam between
    // them shows however the output rounds.
    for (std::size_t k = 0; k < modules.size();) {
      if (!modules[k]) {
        ++k;
        continue;
      }
      std::size_t end = k;
      while (end < modules.size() && modules[end]) ++end;
      page.bars.push_back(SheetBar{page.barsLeft + static_cast<double>(k) * module, page.barsTop,
                                   static_cast<double>(end - k) * module, page.barsHeight});
      k = end;
    }

    page.texts.push_back(SheetText{kSheetMarginMm, 28, 20, words.font,
                                   words.stepBefore + std::to_string(i + 1) + words.stepOf +
                                       std::to_string(codes.size()) + words.stepAfter +
                                       words.captions[static_cast<std::size_t>(code.kind)]});
    page.texts.push_back(SheetText{kSheetMarginMm, 38, 12, words.font, words.hint});
    const double under = page.barsTop + page.barsHeight + 8;
    const std::string value = code.text.size() > 9 ? code.text.substr(9) : std::string();
    // The value in plain letters under the address and the SSID, as on
    // screen, where the sheet's Latin font can show every character of it;
    // the key is never printed in the clear.
    if (code.kind != SettingCodeKind::kNetworkKey && !value.empty() && PrintableAscii(value)) {
      page.texts.push_back(SheetText{page.barsLeft, under, 12, SheetText::kMonospace, value});
    }
    if (code.kind == SettingCodeKind::kNetworkKey) {
      page.texts.push_back(SheetText{kSheetMarginMm, 178, 14, words.font, words.keyWarning});
      if (!words.keyWarningLatin.empty()) {
        page.texts.push_back(
            SheetText{kSheetMarginMm, 186, 12, SheetText::kLatin, words.keyWarningLatin});
      }
    }
    pages->push_back(std::move(page));
  }
  return true;
}

}  // namespace keyferry
