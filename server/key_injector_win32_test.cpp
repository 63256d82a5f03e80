// The Windows key injector against a real window under Wine: what a window
// in focus receives (key downs and ups, characters) for a few characters,
// on the US layout and on a German one. Runs on a display of its own whose
// keyboard layout the ctest entry sets (see tests/win32/CMakeLists.txt):
// the cases of the layout in force run, the others are skipped.
// Before windows.h, whose KF_EXTENDED macro would clash with the key table's.
#include "server/key_injector_backends.h"
#include "server/key_typing.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/edit_window.h"

namespace keyferry {
namespace {

using std::chrono::milliseconds;
using testing::EditWindow;
using testing::KeyMessage;
constexpr milliseconds kGenerous{10000};

std::string KeyName(WPARAM vk) {
  switch (vk) {
    case VK_SHIFT: return "Shift";
    case VK_CONTROL: return "Ctrl";
    case VK_MENU: return "Alt";
    case VK_PACKET: return "Packet";
    case VK_SPACE: return "Space";
    case VK_RETURN: return "Return";
  }
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return std::string(1, static_cast<char>(vk));
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(vk));
  return hex;
}

// "down Shift, down 2, char @, up 2, up Shift": what the window received.
std::string Describe(const std::vector<KeyMessage>& messages) {
  std::string text;
  for (const KeyMessage& m : messages) {
    if (!text.empty()) text += ", ";
    switch (m.message) {
      case WM_KEYDOWN: text += "down " + KeyName(m.wParam); break;
      case WM_KEYUP: text += "up " + KeyName(m.wParam); break;
      case WM_SYSKEYDOWN: text += "sysdown " + KeyName(m.wParam); break;
      case WM_SYSKEYUP: text += "sysup " + KeyName(m.wParam); break;
      case WM_CHAR: {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(m.wParam));
        text += "char " + (m.wParam < 0x80 ? std::string(1, static_cast<char>(m.wParam)) : code);
      }
    }
  }
  return text;
}

bool AnyModifierDown() {
  for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LSHIFT, VK_RSHIFT}) {
    if (GetAsyncKeyState(vk) & 0x8000) return true;
  }
  return false;
}

std::wstring Widen(const std::string& utf8) {
  std::wstring wide(utf8.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                  wide.data(), static_cast<int>(wide.size())));
  return wide;
}

// Types `text` (UTF-8) with the Windows injector into a fresh window in focus and
// returns what the window received once the last key's release has come.
std::string Typed(const std::string& text) {
  EditWindow window;
  EXPECT_TRUE(window.ok());
  std::unique_ptr<KeyInjector> keys = CreateWin32KeyInjector();
  TypingReport report =
      TypeText(*keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(report.untyped, "");
  window.WaitForText(Widen(text), kGenerous);
  // The releases come after the last character.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(AnyModifierDown()) << "a modifier was left held";
  return Describe(window.TakeMessages());
}

bool LayoutIs(const char* which) {
  const bool german = VkKeyScanExW(L'@', GetKeyboardLayout(0)) == (0x600 | 'Q');
  return german == (std::string(which) == "de");
}

struct Case {
  const char* layout;
  const char* text;
  const char* received;
};

class Win32KeyInjectorTest : public ::testing::TestWithParam<Case> {};

TEST_P(Win32KeyInjectorTest, WindowReceives) {
  const Case& c = GetParam();
  if (!LayoutIs(c.layout)) GTEST_SKIP() << "the display's layout is not " << c.layout;
  EXPECT_EQ(Typed(c.text), c.received);
}

// On US, exactly the key table's events; on German, the keys that give the
// character there, Shift put right around the key and back after it; a
// dead key's character as a Unicode packet (VK_PACKET). A UTF-8 scan's
// character is typed with the layout's key where it has one, else as a
// Unicode packet; Wine's VkKeyScanExW finds no key for any character beyond
// ASCII, so here even the German ö is a packet (key_scan_map_test.cpp
// shows the keys). '@' is AltGr+Q on
// German, pressed as Ctrl+Alt: the keys arrive, but Wine types no
// character for an injected AltGr (Windows types '@'; see
// docs/platform-differences.md).
INSTANTIATE_TEST_SUITE_P(Cases, Win32KeyInjectorTest, ::testing::Values(
    Case{"us", "a", "down A, char a, up A"},
    Case{"us", "A", "down Shift, down A, char A, up A, up Shift"},
    Case{"us", "@", "down Shift, down 2, char @, up 2, up Shift"},
    Case{"us", " 1", "down Space, char  , up Space, down 1, char 1, up 1"},
    Case{"us", "\xc3\xb6", "down Packet, char U+00F6, up Packet"},
    Case{"de", "a", "down A, char a, up A"},
    Case{"de", "z", "down Z, char z, up Z"},
    Case{"de", "\"", "down Shift, down 2, char \", up 2, up Shift"},
    Case{"de", "/", "down Shift, down 7, char /, up 7, up Shift"},
    Case{"de", "^", "down Shift, down Packet, char ^, up Packet, up Shift"},
    Case{"de", "\xc3\xb6", "down Packet, char U+00F6, up Packet"},
    Case{"de", "@", "down Shift, up Shift, down Ctrl, down Alt, down Q, up Q, up Alt, up Ctrl, "
                    "down Shift, up Shift"}));

}  // namespace
}  // namespace keyferry
