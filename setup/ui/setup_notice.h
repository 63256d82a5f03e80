// What the setup tool has to tell its user about Generate and the saved
// keys, as data: the dialog words it in its language (Chinese, like the
// rest of its texts, or English; short and saying what to do), the command
// line in English. All thus say the same thing, each in its own words.
#pragma once

#include <cstddef>
#include <string>

#include "setup/codes/setting_codes.h"
#include "setup/ui/dialog_language.h"

namespace keyferry {

struct SetupNotice {
  enum Kind {
    kTooLong,                // `field`'s converted value has `size` bytes, at most `limit`
    kKeyTooManyCharacters,   // the key has `size` characters, at most `limit`
    kDoesNotFit,             // the barcode layer cannot encode `field`; `detail`: its reason
    kNotInCharset,           // `field` holds what the locale's set (`detail`) cannot
    kKeyDirOpen,             // the key code's directory `path` is open to others; `detail`: its mode
    kKeyCodeNotMade,         // the key code's directory `path` cannot be used; `detail`: why
    kRenderFailed,           // `field`'s code was not written; `detail`: the layer's reason;
                             // `path`: the directory, when it cannot be written to
    kKeyNotRemembered,       // no protection for saved keys; `path`: its directory; `detail`: why
    kSavedKeyUnreadable,     // the saved key of `ssid` no longer unprotects; `path`: key directory
    kNoKnownKey,             // no key is known for `ssid`
    kAddressUnreachable,     // the address `value` is one no scanner can reach; `detail`: which
                             // kind ("unspecified", "loopback", "broadcast", "multicast")
    kSsidTooLong,            // the SSID has `size` bytes in the code's character set, at most `limit`
    kKeyBreaksRule,          // the key (`size` bytes) fits no rule of its network;
                             // `detail` "wep" for WEP's, else WPA's
    kScannerCannotJoin,      // network `ssid` signs in by 802.1X, which the scanner cannot
  };
  explicit SetupNotice(Kind k) : kind(k) {}
  Kind kind;
  SettingCodeKind field = SettingCodeKind::kServerAddress;
  std::size_t size = 0, limit = 0;
  std::string path;
  std::string detail;  // English: an OS or library reason, or a mode or character set
  std::string ssid;    // UTF-8
  std::string value;   // UTF-8: the value refused, where the words quote it
};

// What the user can do about a character set that lacks a value's
// characters, as the platform lets them choose it: the locale on Linux, the
// system's language for non-Unicode programs on Windows. In the command
// line's words and in the dialog's. Backends: setup_notice_posix.cpp,
// setup_notice_win32.cpp.
std::string CharsetAdviceText();
std::string CharsetAdviceDialogText(DialogLanguage language = DialogLanguage::kChinese);
// Why a saved key whose protection lies in `dir` can no longer be read, as
// the platform protects it (a key file there; the user's DPAPI keys).
std::string SavedKeyLossText(const std::string& dir);

// The command line's words (English, UTF-8), without the program's name.
std::string CommandLineText(const SetupNotice& notice);
// The dialog's words (UTF-8).
std::string DialogText(const SetupNotice& notice,
                       DialogLanguage language = DialogLanguage::kChinese);

}  // namespace keyferry
