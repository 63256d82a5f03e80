// The Windows key injector against a real window under Wine: what a window
// in focus receives (key downs and ups, characters) for a few characters,
// on the US layout, on a German one and on the French bépo, whose digits'
// row Caps Lock shifts. Runs on a display of its own whose keyboard layout
// the ctest entry sets (see tests/win32/CMakeLists.txt): the cases of the
// layout in force run, the others are skipped.
// Before windows.h, whose KF_EXTENDED macro would clash with the key table's.
#include "server/key_injector_backends.h"
#include "server/key_typing.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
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

// Runs a job on the thread of a window of this process: its window
// procedure is taken over for the one message that carries the job.
constexpr UINT kRunJob = WM_APP + 1;
WNDPROC previousProc = nullptr;

LRESULT CALLBACK JobProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunJob) {
    (*reinterpret_cast<std::function<void()>*>(l))();
    return 0;
  }
  return CallWindowProcW(previousProc, window, message, w, l);
}

void RunOnThreadOf(HWND window, std::function<void()> job) {
  previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(JobProc)));
  SendMessageW(window, kRunJob, 0, reinterpret_cast<LPARAM>(&job));
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousProc));
}

// Types `text` (UTF-8) with the Windows injector into a fresh window in focus and
// returns what the window received once the last key's release has come.
// With `caps`, Caps Lock is pressed before (and again after), and the
// injector types from the window's own thread: Wine clears the key state
// of the threads AttachThreadInput joins, Caps Lock among it, so that the
// injector's reading of Caps Lock from another thread would turn it off for
// the window.
std::string Typed(const std::string& text, bool caps) {
  EditWindow window;
  EXPECT_TRUE(window.ok());
  if (caps) {
    EXPECT_TRUE(testing::SetCapsLock(true, kGenerous));
    std::this_thread::sleep_for(milliseconds(300));
    window.TakeMessages();
  }
  TypingReport report;
  auto type = [&] {
    std::unique_ptr<KeyInjector> keys = CreateWin32KeyInjector();
    report = TypeText(*keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  if (caps) {
    RunOnThreadOf(GetForegroundWindow(), type);
  } else {
    type();
  }
  EXPECT_EQ(report.untyped, "");
  window.WaitForText(Widen(text), kGenerous);
  // The releases come after the last character.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(AnyModifierDown()) << "a modifier was left held";
  const std::string received = Describe(window.TakeMessages());
  if (caps) {
    EXPECT_TRUE(testing::SetCapsLock(false, kGenerous));
  }
  return received;
}

// The display's layout, told by where '@' is: "us" (Shift+2), "de"
// (AltGr+Q), "fr-bepo" (the key of 6 alone); "" for another.
std::string DisplayLayout() {
  const SHORT at = VkKeyScanExW(L'@', GetKeyboardLayout(0));
  if (at == (0x100 | '2')) return "us";
  if (at == (0x600 | 'Q')) return "de";
  if (at == '6') return "fr-bepo";
  return "";
}

struct Case {
  const char* layout;
  const char* text;
  const char* received;
  bool caps = false;
};

class Win32KeyInjectorTest : public ::testing::TestWithParam<Case> {};

TEST_P(Win32KeyInjectorTest, WindowReceives) {
  const Case& c = GetParam();
  if (DisplayLayout() != c.layout) GTEST_SKIP() << "the display's layout is not " << c.layout;
  EXPECT_EQ(Typed(c.text, c.caps), c.received) << (c.caps ? "Caps Lock on" : "");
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
// With Caps Lock on (the last cases), Shift turned around for letters; on
// bépo for the digits' row too ('@' is the key of 6 alone, '4' that key
// with Shift; Caps Lock turns both around), which the layout tells when
// asked what each key gives with Caps Lock on (Wine answers from the X
// keymap): taken as Shift on letters only, '@' came out as 6 and '4' as (.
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
                    "down Shift, up Shift"},
    Case{"us", "a1!", "down Shift, down A, char a, up A, up Shift, down 1, char 1, up 1, "
                      "down Shift, down 1, char !, up 1, up Shift", true},
    Case{"de", "z\"", "down Shift, down Z, char z, up Z, up Shift, "
                      "down Shift, down 2, char \", up 2, up Shift", true},
    Case{"fr-bepo", "@4", "down Shift, up Shift, down 6, char @, up 6, down Shift, up Shift, "
                          "down Shift, down 4, char 4, up 4, up Shift"},
    Case{"fr-bepo", "@4", "down Shift, down 6, char @, up 6, up Shift, down 4, char 4, up 4",
         true},
    Case{"fr-bepo", "\"1a", "down Shift, down 1, char \", up 1, up Shift, down 1, char 1, up 1, "
                            "down Shift, down A, char a, up A, up Shift", true}));

}  // namespace
}  // namespace keyferry
