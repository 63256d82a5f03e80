#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/platform_testing.h"
#include "server/key_injector_backends.h"
#include "server/key_typing.h"
#include "server/scan_frame.h"

namespace keyferry {
namespace {

std::string KeyName(unsigned code) {
  static const std::map<unsigned, std::string> names = {
      {KEY_A, "A"},           {KEY_Q, "Q"},           {KEY_Y, "Y"},
      {KEY_Z, "Z"},           {KEY_0, "0"},           {KEY_1, "1"},
      {KEY_2, "2"},           {KEY_9, "9"},           {KEY_TAB, "TAB"},
      {KEY_ENTER, "ENTER"},   {KEY_SPACE, "SPACE"},   {KEY_UP, "UP"},
      {KEY_DOWN, "DOWN"},     {KEY_LEFTSHIFT, "LEFTSHIFT"}, {KEY_LEFTCTRL, "LEFTCTRL"},
      {KEY_LEFTALT, "LEFTALT"}, {KEY_RIGHTALT, "RIGHTALT"}, {KEY_SEMICOLON, "SEMICOLON"},
      {KEY_DOT, "DOT"},       {KEY_COMMA, "COMMA"},   {KEY_EQUAL, "EQUAL"},
      {KEY_GRAVE, "GRAVE"},   {KEY_102ND, "102ND"},   {KEY_KPASTERISK, "KPASTERISK"},
      {KEY_KP1, "KP1"},
  };
  auto it = names.find(code);
  return it != names.end() ? it->second : std::to_string(code);
}

KeyboardLayoutName Layout(const std::string& layout, const std::string& variant = "") {
  KeyboardLayoutName name;
  name.layout = layout;
  name.variant = variant;
  name.source = "from --layout";
  return name;
}

// Types through the backend into a pipe and reads the event stream back as
// one line per event: "KEY A 1", "SYN".
class UinputStream : public ::testing::Test {
 protected:
  void SetUp() override { Open(Layout("us")); }

  // Types for `layout` from now on, with a new pipe.
  void Open(const KeyboardLayoutName& layout) {
    injector_.reset();
    if (read_fd_ >= 0) close(read_fd_);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    ASSERT_EQ(fcntl(read_fd_, F_SETFL, O_NONBLOCK), 0);
    // Room for every printable character's events in one go.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::string error;
    injector_ = CreateUinputInjector(fds[1], [this] { return state_; }, layout, &error);
    ASSERT_NE(injector_, nullptr) << error;
  }
  void TearDown() override {
    injector_.reset();
    if (read_fd_ >= 0) close(read_fd_);
  }

  std::vector<input_event> ReadEvents() {
    std::vector<input_event> events;
    input_event ev;
    ssize_t n;
    while ((n = read(read_fd_, &ev, sizeof ev)) == static_cast<ssize_t>(sizeof ev)) {
      events.push_back(ev);
    }
    EXPECT_LE(n, 0) << "a partial input_event in the stream";
    return events;
  }

  std::string Lines() {
    std::string text;
    for (const input_event& ev : ReadEvents()) {
      if (ev.type == EV_KEY) {
        text += "KEY " + KeyName(ev.code) + " " + std::to_string(ev.value) + "\n";
      } else if (ev.type == EV_SYN && ev.code == SYN_REPORT && ev.value == 0) {
        text += "SYN\n";
      } else {
        text += "type " + std::to_string(ev.type) + " code " + std::to_string(ev.code) + " value " +
                std::to_string(ev.value) + "\n";
      }
    }
    return text;
  }

  TypingReport Type(const std::string& text) {
    return TypeText(*injector_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  ModifierState state_;
  int read_fd_ = -1;
  std::unique_ptr<KeyInjector> injector_;
};

TEST_F(UinputStream, TypesCharactersAsEvdevKeys) {
  Type("aA:.\r");
  EXPECT_EQ(Lines(),
            // a
            "KEY A 1\nSYN\nKEY A 0\nSYN\n"
            // A
            "KEY LEFTSHIFT 1\nSYN\nKEY A 1\nSYN\nKEY A 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            // :
            "KEY LEFTSHIFT 1\nSYN\nKEY SEMICOLON 1\nSYN\nKEY SEMICOLON 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            // . (the main block's dot, not the keypad's: see the backend)
            "KEY DOT 1\nSYN\nKEY DOT 0\nSYN\n"
            // carriage return
            "KEY ENTER 1\nSYN\nKEY ENTER 0\nSYN\n");
}

TEST_F(UinputStream, CapsLockComesFromTheStateSource) {
  state_.capsLockOn = true;
  Type("aA");
  EXPECT_EQ(Lines(),
            "KEY LEFTSHIFT 1\nSYN\nKEY A 1\nSYN\nKEY A 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            "KEY A 1\nSYN\nKEY A 0\nSYN\n");
}

TEST_F(UinputStream, ModifiersAreTheLeftKeys) {
  injector_->SendKeyEvent(VK_CONTROL_KEY, false, true, 0);
  injector_->SendKeyEvent(VK_MENU_KEY, false, true, 0);
  injector_->SendKeyEvent(VK_MENU_KEY, true, true, 0);
  injector_->SendKeyEvent(VK_CONTROL_KEY, true, true, 0);
  EXPECT_EQ(Lines(), "KEY LEFTCTRL 1\nSYN\nKEY LEFTALT 1\nSYN\nKEY LEFTALT 0\nSYN\nKEY LEFTCTRL 0\nSYN\n");
}

TEST_F(UinputStream, UnknownKeyWritesNothing) {
  injector_->SendKeyEvent(0x07, false, false, 0);
  injector_->SendKeyEvent(0xFF, true, true, 0);
  EXPECT_EQ(Lines(), "");
}

// Every character the key table types lands on the key of the US layout
// that carries it, with Shift where that layout needs it.
TEST_F(UinputStream, EveryTypedCharacterHasItsUsKey) {
  struct Row {
    char c;
    unsigned key;
    bool shift;
  };
  const Row rows[] = {
      {'\t', KEY_TAB, false},       {'\r', KEY_ENTER, false},       {'\x1e', KEY_UP, false},
      {'\x1f', KEY_DOWN, false},    {' ', KEY_SPACE, false},        {'!', KEY_1, true},
      {'"', KEY_APOSTROPHE, true},  {'#', KEY_3, true},             {'$', KEY_4, true},
      {'%', KEY_5, true},           {'&', KEY_7, true},             {'(', KEY_9, true},
      {')', KEY_0, true},           {'*', KEY_KPASTERISK, false},   {'+', KEY_KPPLUS, false},
      {',', KEY_COMMA, false},      {'-', KEY_KPMINUS, false},      {'.', KEY_DOT, false},
      {'/', KEY_KPSLASH, false},    {'0', KEY_0, false},            {'5', KEY_5, false},
      {'9', KEY_9, false},          {':', KEY_SEMICOLON, true},     {';', KEY_SEMICOLON, false},
      {'<', KEY_COMMA, true},       {'=', KEY_EQUAL, false},        {'>', KEY_DOT, true},
      {'?', KEY_SLASH, true},       {'@', KEY_2, true},             {'A', KEY_A, true},
      {'M', KEY_M, true},           {'Q', KEY_Q, true},             {'Z', KEY_Z, true},
      {'[', KEY_LEFTBRACE, false},  {'\\', KEY_BACKSLASH, false},   {']', KEY_RIGHTBRACE, false},
      {'^', KEY_6, true},           {'_', KEY_MINUS, true},         {'`', KEY_GRAVE, false},
      {'a', KEY_A, false},          {'p', KEY_P, false},            {'w', KEY_W, false},
      {'y', KEY_Y, false},          {'{', KEY_LEFTBRACE, true},     {'|', KEY_BACKSLASH, true},
      {'}', KEY_RIGHTBRACE, true},  {'~', KEY_GRAVE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("character 0x") + "0123456789abcdef"[(row.c >> 4) & 0xF] +
                 "0123456789abcdef"[row.c & 0xF]);
    Type(std::string(1, row.c));
    std::vector<unsigned> keys;
    for (const input_event& ev : ReadEvents()) {
      if (ev.type == EV_KEY) keys.push_back(ev.code);
    }
    std::vector<unsigned> want = {row.key, row.key};
    if (row.shift) want = {KEY_LEFTSHIFT, row.key, row.key, KEY_LEFTSHIFT};
    EXPECT_EQ(keys, want);
  }
}

// And no character of the table is left without a key by this backend.
TEST_F(UinputStream, EveryTableKeyIsMapped) {
  for (int c = 0; c < 128; ++c) {
    if (g_KeyTable[c].vk == 0) continue;
    SCOPED_TRACE("character " + std::to_string(c));
    TypeKey(*injector_, g_KeyTable[c].flags, g_KeyTable[c].vk);
    int keys = 0;
    for (const input_event& ev : ReadEvents()) {
      if (ev.type == EV_KEY) {
        EXPECT_NE(ev.code, 0);
        ++keys;
      }
    }
    EXPECT_GE(keys, 2);
  }
}

// What the desktop's layout makes of the keys: on de, '@' is AltGr+Q and
// Shift must not be down with it; y and z swap; < has a key of its own; ^
// and ` are dead keys only, so the space bar follows. On fr the digits need
// Shift and the full stop is Shift with the ; key.
TEST_F(UinputStream, PressesWhatGivesTheCharacterOnTheLayout) {
  const struct {
    const char* layout;
    const char* text;
    const char* events;
  } cases[] = {
      {"de", "@", "KEY RIGHTALT 1\nSYN\nKEY Q 1\nSYN\nKEY Q 0\nSYN\nKEY RIGHTALT 0\nSYN\n"},
      {"de", "z", "KEY Y 1\nSYN\nKEY Y 0\nSYN\n"},
      {"de", "Z", "KEY LEFTSHIFT 1\nSYN\nKEY Y 1\nSYN\nKEY Y 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"},
      {"de", "<", "KEY 102ND 1\nSYN\nKEY 102ND 0\nSYN\n"},
      {"de", "|",
       "KEY RIGHTALT 1\nSYN\nKEY 102ND 1\nSYN\nKEY 102ND 0\nSYN\nKEY RIGHTALT 0\nSYN\n"},
      {"de", "^", "KEY GRAVE 1\nSYN\nKEY GRAVE 0\nSYN\nKEY SPACE 1\nSYN\nKEY SPACE 0\nSYN\n"},
      {"de", "`",
       "KEY LEFTSHIFT 1\nSYN\nKEY EQUAL 1\nSYN\nKEY EQUAL 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
       "KEY SPACE 1\nSYN\nKEY SPACE 0\nSYN\n"},
      {"de", "*", "KEY KPASTERISK 1\nSYN\nKEY KPASTERISK 0\nSYN\n"},
      {"fr", "1", "KEY LEFTSHIFT 1\nSYN\nKEY 1 1\nSYN\nKEY 1 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"},
      {"fr", "a", "KEY Q 1\nSYN\nKEY Q 0\nSYN\n"},
      {"fr", ".",
       "KEY LEFTSHIFT 1\nSYN\nKEY COMMA 1\nSYN\nKEY COMMA 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"},
      {"fr", "@", "KEY RIGHTALT 1\nSYN\nKEY 0 1\nSYN\nKEY 0 0\nSYN\nKEY RIGHTALT 0\nSYN\n"},
      {"fr", "2", "KEY LEFTSHIFT 1\nSYN\nKEY 2 1\nSYN\nKEY 2 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " '" + c.text + "'");
    Open(Layout(c.layout));
    const TypingReport report = Type(c.text);
    EXPECT_EQ(report.untyped, "");
    EXPECT_EQ(Lines(), c.events);
  }
}

// The user's own Shift counts: on fr it already gives the digit, so none of
// ours is added; on us the events are those of today.
// A state source that reports a held Shift (the backend's own never does:
// other keyboards are not read) gets the keys of an idle keyboard, and no
// Shift of ours is left down after the frame.
TEST_F(UinputStream, AShiftReportedHeldLeavesTheKeysAsWithout) {
  state_.shiftDown = true;
  Open(Layout("fr"));
  Type("1");
  EXPECT_EQ(Lines(), "KEY LEFTSHIFT 1\nSYN\nKEY 1 1\nSYN\nKEY 1 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n");
  Open(Layout("us"));
  Type("!a");
  EXPECT_EQ(Lines(),
            "KEY LEFTSHIFT 1\nSYN\nKEY 1 1\nSYN\nKEY 1 0\nSYN\nKEY LEFTSHIFT 0\nSYN\n"
            "KEY A 1\nSYN\nKEY A 0\nSYN\n");
}

// Caps Lock as the LED events the system sends to our own device say: the
// last one before a frame counts.
TEST(UinputLedTest, CapsLockComesFromTheDevicesOwnLeds) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::string error;
  std::unique_ptr<KeyInjector> injector = CreateUinputInjector(fds[0], nullptr, Layout("us"), &error);
  ASSERT_NE(injector, nullptr) << error;
  auto led = [&](int code, int value) {
    input_event ev{};
    ev.type = EV_LED;
    ev.code = static_cast<std::uint16_t>(code);
    ev.value = value;
    ASSERT_EQ(write(fds[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  };
  auto keys = [&](const std::string& text) {
    TypeText(*injector, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string lines;
    input_event ev;
    while (read(fds[1], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
      if (ev.type == EV_KEY) lines += KeyName(ev.code) + " " + std::to_string(ev.value) + " ";
    }
    return lines;
  };
  EXPECT_EQ(keys("a"), "A 1 A 0 ");
  led(LED_CAPSL, 1);
  EXPECT_EQ(keys("a"), "LEFTSHIFT 1 A 1 A 0 LEFTSHIFT 0 ");
  EXPECT_TRUE(injector->ReadModifierState().capsLockOn);
  EXPECT_FALSE(injector->ReadModifierState().shiftDown);
  led(LED_NUML, 1);
  led(LED_CAPSL, 0);
  EXPECT_EQ(keys("a"), "A 1 A 0 ");
  injector.reset();
  close(fds[1]);
}

// Num Lock too: where only the keypad gives a character (the ASCII digits
// on bd, whose main block has the Bengali ones), it is typed there while
// the LED says Num Lock is on, and reported while it is off.
TEST(UinputLedTest, NumLockComesFromTheDevicesOwnLeds) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::string error;
  std::unique_ptr<KeyInjector> injector =
      CreateUinputInjector(fds[0], nullptr, Layout("bd"), &error);
  ASSERT_NE(injector, nullptr) << error;
  auto led = [&](int value) {
    input_event ev{};
    ev.type = EV_LED;
    ev.code = LED_NUML;
    ev.value = value;
    ASSERT_EQ(write(fds[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  };
  auto keys = [&](const std::string& text, TypingReport* report) {
    *report = TypeText(*injector, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string lines;
    input_event ev;
    while (read(fds[1], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
      if (ev.type == EV_KEY) lines += KeyName(ev.code) + " " + std::to_string(ev.value) + " ";
    }
    return lines;
  };
  TypingReport report;
  EXPECT_EQ(keys("1", &report), "");
  EXPECT_EQ(report.untyped, "1");
  EXPECT_EQ(report.why, "the keyboard layout bd gives it only while Num Lock is on");
  led(1);
  EXPECT_EQ(keys("1", &report), "KP1 1 KP1 0 ");
  EXPECT_EQ(report.untyped, "");
  led(0);
  EXPECT_EQ(keys("1", &report), "");
  EXPECT_EQ(report.untyped, "1");
  injector.reset();
  close(fds[1]);
}

// Characters of a UTF-8 scan: where the layout has them, their key and
// level; else reported.
TEST_F(UinputStream, TypesUtf8CharactersTheLayoutHas) {
  Open(Layout("de"));
  const TypingReport report = Type("\xc3\xb6\xe2\x82\xac\xe4\xb8\xad");  // ö € 中
  EXPECT_EQ(Lines(),
            "KEY SEMICOLON 1\nSYN\nKEY SEMICOLON 0\nSYN\n"
            "KEY RIGHTALT 1\nSYN\nKEY 18 1\nSYN\nKEY 18 0\nSYN\nKEY RIGHTALT 0\nSYN\n");  // 18: E
  EXPECT_EQ(report.untyped, "\xe4\xb8\xad");
  EXPECT_EQ(report.why, "the keyboard layout de has no key for it");
}

TEST_F(UinputStream, ACharacterTheLayoutLacksPressesNothing) {
  Open(Layout("ru"));
  for (const char* text : {"s", "S", "{"}) {
    SCOPED_TRACE(text);
    const TypingReport report = Type(text);
    EXPECT_EQ(report.untyped, text);
    EXPECT_EQ(report.why, "the keyboard layout ru has no key for it");
    EXPECT_EQ(Lines(), "");  // not even the Shift the typing logic asked for
  }
  // The characters around it are typed: ru has the digits and the comma's key.
  const TypingReport report = Type("1s2");
  EXPECT_EQ(report.untyped, "s");
  EXPECT_EQ(Lines(), "KEY 1 1\nSYN\nKEY 1 0\nSYN\nKEY 2 1\nSYN\nKEY 2 0\nSYN\n");

  // The reason names the variant too.
  Open(Layout("ru", "phonetic"));
  EXPECT_EQ(Type("q").why, "the keyboard layout ru(phonetic) has no key for it");
  EXPECT_EQ(Lines(), "");
}

TEST(UinputLayoutTest, ALayoutThatDoesNotCompileIsNamed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string error;
  EXPECT_EQ(CreateUinputInjector(fds[1], nullptr, Layout("xx", "yy"), &error), nullptr);
  EXPECT_EQ(error,
            "the keyboard layout xx(yy) (from --layout) does not exist in this machine's XKB data. "
            "Name the layout of your desktop with --layout LAYOUT[:VARIANT], for example "
            "--layout de or --layout de:nodeadkeys");
  // The injector took the write end and closed it.
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0);
  close(fds[0]);
}

// The keys of < > | on de and of AltGr must be declared on the device, or
// the kernel drops them.
TEST(UinputLayoutTest, TheDeviceDeclaresTheLayoutsKeys) {
  const std::vector<std::uint16_t> keys = UinputDeviceKeys(Layout("de"));
  for (const unsigned key : {KEY_102ND, KEY_RIGHTALT, KEY_LEFTSHIFT, KEY_SPACE, KEY_A, KEY_KPSLASH,
                             KEY_UP, KEY_LEFTCTRL, KEY_LEFTALT}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
}

// An evdev stream read back into text by a keyboard of the layout, as the
// desktop would: its own libxkbcommon state fed the same key events, and
// the Compose table for dead keys.
class EvdevReader {
 public:
  EvdevReader(const KeyboardLayoutName& name, bool capsLock) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_rule_names names{};
    names.layout = name.layout.c_str();
    names.variant = name.variant.c_str();
    keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    state_ = xkb_state_new(keymap_);
    compose_table_ = xkb_compose_table_new_from_locale(context_, "en_US.UTF-8",
                                                       XKB_COMPOSE_COMPILE_NO_FLAGS);
    compose_ = xkb_compose_state_new(compose_table_, XKB_COMPOSE_STATE_NO_FLAGS);
    if (capsLock) {
      auto tap = [this](unsigned key) {
        xkb_state_update_key(state_, key + 8, XKB_KEY_DOWN);
        xkb_state_update_key(state_, key + 8, XKB_KEY_UP);
      };
      tap(KEY_CAPSLOCK);
      // jp's Caps Lock key is Eisu_toggle alone, Caps Lock with Shift.
      if (xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) <= 0) {
        xkb_state_update_key(state_, KEY_LEFTSHIFT + 8, XKB_KEY_DOWN);
        tap(KEY_CAPSLOCK);
        xkb_state_update_key(state_, KEY_LEFTSHIFT + 8, XKB_KEY_UP);
      }
    }
  }
  ~EvdevReader() {
    xkb_compose_state_unref(compose_);
    xkb_compose_table_unref(compose_table_);
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
  }
  bool ok() const { return state_ != nullptr && compose_ != nullptr; }

  void Feed(const input_event& ev) {
    if (ev.type != EV_KEY) return;
    const xkb_keycode_t keycode = ev.code + 8;
    if (ev.value == 0) {
      down_.erase(ev.code);
      xkb_state_update_key(state_, keycode, XKB_KEY_UP);
      return;
    }
    down_.insert(ev.code);
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, keycode);
    xkb_state_update_key(state_, keycode, XKB_KEY_DOWN);
    if (xkb_compose_state_feed(compose_, sym) == XKB_COMPOSE_FEED_IGNORED) return;
    switch (xkb_compose_state_get_status(compose_)) {
      case XKB_COMPOSE_COMPOSING:
        return;
      case XKB_COMPOSE_COMPOSED: {
        char utf8[16];
        xkb_compose_state_get_utf8(compose_, utf8, sizeof utf8);
        text_ += utf8;
        xkb_compose_state_reset(compose_);
        return;
      }
      case XKB_COMPOSE_CANCELLED:
        text_ += "<cancelled>";
        xkb_compose_state_reset(compose_);
        return;
      case XKB_COMPOSE_NOTHING:
        break;
    }
    if (sym == XKB_KEY_Up) {
      text_ += '\x1e';
    } else if (sym == XKB_KEY_Down) {
      text_ += '\x1f';
    } else if (const std::uint32_t u = xkb_keysym_to_utf32(sym); u > 0 && u < 128) {
      text_ += static_cast<char>(u);
    } else if (u != 0) {
      text_ += "<U+" + std::to_string(u) + ">";
    }
  }

  const std::string& text() const { return text_; }
  const std::set<unsigned>& down() const { return down_; }

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_compose_table* compose_table_ = nullptr;
  xkb_compose_state* compose_ = nullptr;
  std::set<unsigned> down_;
  std::string text_;
};

// The text with bytes outside printable ASCII as \xNN, as the status line
// shows them.
std::string Printable(const std::string& text) {
  std::string out;
  AppendPrintable(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &out);
  return out;
}

// Every printable ASCII character, tab, carriage return and the arrows,
// scanned on each layout with Caps Lock off and on, reaches a desktop of that
// layout as exactly the scanned text, and no key is left down. ru, gr and
// ara lack the Latin letters and a few signs (ru's $ sits only on a key X
// clients cannot get), bd the ASCII digits while Num Lock is off: those are
// reported, the rest is typed.
TEST_F(UinputStream, EveryCharacterReadsBackAsScannedOnItsLayout) {
  std::string all = "\t\r\x1e\x1f";
  for (char c = 0x20; c < 0x7F; ++c) all += c;
  const struct {
    KeyboardLayoutName layout;
    const char* untyped;  // what the layout cannot give
    // The keys pressed beyond the main block and the key table's keypad and
    // arrow keys: those of Japanese keyboards only, where nothing else
    // gives \ _ and |.
    std::set<unsigned> beyond = {};
  } cases[] = {
      {Layout("us"), ""},
      {Layout("de"), ""},
      {Layout("de", "nodeadkeys"), ""},
      {Layout("fr"), ""},
      {Layout("ch", "fr"), ""},
      {Layout("gb"), ""},
      {Layout("ru"), "#$&'<>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^`abcdefghijklmnopqrstuvwxyz{}~"},
      {Layout("ch"), ""},
      {Layout("be"), ""},
      {Layout("jp"), "", {KEY_RO, KEY_YEN}},
      {Layout("us", "intl"), ""},
      {Layout("gr"), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {Layout("ara"), ";?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {Layout("bd"), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
  };
  // The main block of a pc105 keyboard, the keys the key table names off it
  // and the modifiers.
  auto ordinary = [](unsigned key) {
    return (key >= KEY_1 && key <= KEY_EQUAL) || (key >= KEY_TAB && key <= KEY_ENTER) ||
           (key >= KEY_A && key <= KEY_GRAVE) || (key >= KEY_BACKSLASH && key <= KEY_SLASH) ||
           key == KEY_SPACE || key == KEY_102ND || key == KEY_KPASTERISK || key == KEY_KPPLUS ||
           key == KEY_KPMINUS || key == KEY_KPSLASH || key == KEY_UP || key == KEY_DOWN ||
           key == KEY_LEFTSHIFT || key == KEY_RIGHTALT;
  };
  for (const auto& c : cases) {
    const std::vector<std::uint16_t> declared = UinputDeviceKeys(c.layout);
    ASSERT_FALSE(declared.empty());
    for (const bool caps : {false, true}) {
      SCOPED_TRACE(c.layout.Name() + (caps ? ", Caps Lock on" : ", Caps Lock off"));
      Open(c.layout);
      state_ = ModifierState{};
      state_.capsLockOn = caps;
      const TypingReport report = Type(all);
      std::string untyped = report.untyped;
      std::sort(untyped.begin(), untyped.end());
      EXPECT_EQ(untyped, c.untyped);

      EvdevReader reader(c.layout, caps);
      ASSERT_TRUE(reader.ok());
      for (const input_event& ev : ReadEvents()) {
        if (ev.type == EV_KEY) {
          EXPECT_NE(std::find(declared.begin(), declared.end(), ev.code), declared.end())
              << "key " << ev.code << " is not declared on the device";
          EXPECT_TRUE(ordinary(ev.code) || c.beyond.count(ev.code) != 0)
              << "key " << ev.code << " is beyond the main block";
        }
        reader.Feed(ev);
      }
      std::string expected;
      for (const char ch : all) {
        if (std::string(c.untyped).find(ch) == std::string::npos) expected += ch;
      }
      EXPECT_EQ(Printable(reader.text()), Printable(expected));
      EXPECT_TRUE(reader.down().empty()) << "keys left down: " << reader.down().size();
    }
  }
}

TEST(UinputOpenTest, MissingDeviceSaysHowToGetAccess) {
  std::string error;
  EXPECT_EQ(OpenUinputInjector("/nonexistent/uinput", Layout("us"), &error), nullptr);
  EXPECT_EQ(error, "cannot open /nonexistent/uinput: No such file or directory. " + UinputAccessHelp());
}

// An installed program has no source tree to copy the rule from, and the
// package has installed it already: the advice follows what the system has.
TEST(UinputOpenTest, AccessHelpFollowsWhetherTheUdevRuleIsInstalled) {
  testing::TempDir empty("kf-rules-none"), installed("kf-rules");
  const std::string rule = installed.path() + "/60-keyferry-uinput.rules";
  std::ofstream(rule) << "KERNEL==\"uinput\"\n";
  const std::string others =
      ". Or choose another backend: --injector x11 in an X session, or --injector log to print "
      "the keys instead of typing them";
  EXPECT_EQ(UinputAccessHelp({empty.path()}),
            "To type through a virtual keyboard, load the uinput module (sudo modprobe uinput), "
            "install Keyferry's udev rule (copy 60-keyferry-uinput.rules from the packaging "
            "folder of its sources to /etc/udev/rules.d/ and run sudo udevadm trigger "
            "--sysname-match=uinput), then log out and in again: the rule gives /dev/uinput to the "
            "user of the active local session" + others);
  EXPECT_EQ(UinputAccessHelp({empty.path(), installed.path()}),
            "To type through a virtual keyboard, load the uinput module (sudo modprobe uinput), "
            "then log out and in again: " + rule +
                " gives /dev/uinput to the user of the active local session" + others);
}

TEST(UinputOpenTest, DefaultDeviceOnThisMachine) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has a writable /dev/uinput";
  std::string error;
  EXPECT_EQ(OpenUinputInjector(Layout("us"), &error), nullptr);
  EXPECT_NE(error.find("cannot open /dev/uinput: "), std::string::npos) << error;
  EXPECT_NE(error.find("60-keyferry-uinput.rules"), std::string::npos) << error;
  EXPECT_NE(error.find("--injector log"), std::string::npos) << error;
}

TEST(UinputOpenTest, NotAUinputDevice) {
  std::string error;
  EXPECT_EQ(OpenUinputInjector("/dev/null", Layout("us"), &error), nullptr);
  EXPECT_EQ(error,
            "cannot create a virtual keyboard on /dev/null (UI_SET_EVBIT): Inappropriate ioctl "
            "for device. Choose another backend: --injector x11 in an X session, or --injector "
            "log to print the keys instead of typing them");
}

TEST(UinputInjectorFailure, AFailedWriteIsReportedOnce) {
  // /dev/full refuses every write, as a removed device would.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string error;
  std::unique_ptr<KeyInjector> injector = CreateUinputInjector(fd, nullptr, Layout("us"), &error);
  ASSERT_NE(injector, nullptr) << error;
  EXPECT_EQ(injector->Failure(), "");
  injector->SendKeyEvent(0x41, false, false, 0);
  EXPECT_EQ(injector->Failure(), "the virtual keyboard stopped taking keys: No space left on device");
}

}  // namespace
}  // namespace keyferry
