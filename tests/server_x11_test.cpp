// The x11 injector against a real X server: a private Xvfb, the key sink
// (x11_key_sink.cpp) holding the focus, and the text the sink receives
// compared with the text typed. First in-process (OpenX11Injector and
// TypeText), then through KeyferryServer and its TCP port.
// gtest before Xlib, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"
#include "server/key_typing.h"
#include "tests/program.h"
#include "tests/x11_session.h"

namespace keyferry {
namespace {

using testing::ChildProcess;
using testing::IsOnPath;
using testing::FreeServerPort;
using testing::Program;
using testing::SetKeyboardLayout;
using testing::StartKeySink;
using testing::Xvfb;

constexpr std::chrono::seconds kLineTimeout(20);

// Every character of the key table that has a key, except the line end:
// both cases, the digits, each punctuation mark, space and tab.
const std::string kEveryTypedCharacter =
    "The Quick brown FOX jumps over the LAZY dog 0123456789 "
    "!\"#$%&()*+,-./:;<=>?@[\\]^_`{|}~\tend";

// Every printable ASCII character, space to tilde.
std::string PrintableAscii() {
  std::string text;
  for (char c = 0x20; c <= 0x7E; ++c) text += c;
  return text;
}

// For a failure message: the characters that came out wrong, as
// "expected->got" at each differing position, and a length mismatch.
std::string WrongCharacters(const std::string& expected, const std::string& got) {
  std::string wrong;
  for (std::size_t i = 0; i < expected.size() || i < got.size(); ++i) {
    const std::string want = i < expected.size() ? std::string(1, expected[i]) : "(none)";
    const std::string have = i < got.size() ? std::string(1, got[i]) : "(none)";
    if (want == have) continue;
    if (!wrong.empty()) wrong += " ";
    wrong += want + "->" + have;
  }
  if (expected.size() != got.size()) {
    wrong += " (" + std::to_string(got.size()) + " characters for " +
             std::to_string(expected.size()) + ")";
  }
  return wrong;
}

// The key events the X server handles, from every client, recorded with
// the RECORD extension, as "+NAME" for a press and "-NAME" for a release,
// NAME being the first keysym of the key on the first group when Stop() is
// called.
class KeyEventRecorder {
 public:
  explicit KeyEventRecorder(const std::string& display) {
    control_ = XOpenDisplay(display.c_str());
    data_ = XOpenDisplay(display.c_str());
    int major = 0, minor = 0;
    if (control_ == nullptr || data_ == nullptr || !XRecordQueryVersion(control_, &major, &minor)) {
      return;
    }
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0 || !XRecordEnableContextAsync(data_, context_, &Intercept,
                                                     reinterpret_cast<XPointer>(this))) {
      return;
    }
    // Recording starts when the server has answered the enable request.
    WaitFor(&started_);
  }

  ~KeyEventRecorder() {
    if (started_ && !ended_) Stop();
    if (context_ != 0) XRecordFreeContext(control_, context_);
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }

  bool recording() const { return started_ && !ended_; }

  // Ends the recording and returns the events, space-separated.
  std::string Stop() {
    XRecordDisableContext(control_, context_);
    XSync(control_, False);
    WaitFor(&ended_);
    std::string text;
    for (const auto& [down, keycode] : events_) {
      const KeySym keysym = XkbKeycodeToKeysym(control_, keycode, 0, 0);
      const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
      if (!text.empty()) text += ' ';
      text += down ? '+' : '-';
      text += name != nullptr ? name : "keycode" + std::to_string(keycode);
    }
    return text;
  }

 private:
  static void Intercept(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<KeyEventRecorder*>(closure);
    if (data->category == XRecordStartOfData) self->started_ = true;
    if (data->category == XRecordEndOfData) self->ended_ = true;
    if (data->category == XRecordFromServer && data->data_len > 0) {
      const int type = data->data[0] & 0x7F;
      if (type == KeyPress || type == KeyRelease) {
        self->events_.emplace_back(type == KeyPress, static_cast<KeyCode>(data->data[1]));
      }
    }
    XRecordFreeData(data);
  }

  void WaitFor(const bool* flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*flag && std::chrono::steady_clock::now() < deadline) {
      XRecordProcessReplies(data_);
      if (!*flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  bool started_ = false;
  bool ended_ = false;
  std::vector<std::pair<bool, KeyCode>> events_;
};

// A private X server with the sink focused on it, and a connection of the
// test's own to set lock states, hold keys and look at the keymap.
class X11Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsOnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    std::string error;
    xvfb_ = Xvfb::Start(&error);
    ASSERT_NE(xvfb_, nullptr) << error;
    sink_ = StartKeySink(KF_KEY_SINK, xvfb_->display(), &error);
    ASSERT_NE(sink_, nullptr) << error;
    control_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(control_, nullptr);
  }

  void TearDown() override {
    if (control_ != nullptr) XCloseDisplay(control_);
  }

  void SetLocks(bool caps_lock, bool num_lock) {
    const unsigned num_mask = XkbKeysymToModifiers(control_, XK_Num_Lock);
    ASSERT_NE(num_mask, 0u);
    XkbLockModifiers(control_, XkbUseCoreKbd, LockMask | num_mask,
                     (caps_lock ? LockMask : 0) | (num_lock ? num_mask : 0));
    XSync(control_, False);
  }

  // Presses (down) or releases a key as the user would, from outside the
  // injector.
  void UserKey(KeySym keysym, bool down) {
    const KeyCode keycode = XKeysymToKeycode(control_, keysym);
    ASSERT_NE(keycode, 0) << XKeysymToString(keysym);
    XTestFakeKeyEvent(control_, keycode, down ? True : False, CurrentTime);
    XSync(control_, False);
  }

  // How many keycodes carry `keysym` on any level.
  int KeycodesCarrying(KeySym keysym) {
    int min = 0, max = 0, per_keycode = 0;
    XDisplayKeycodes(control_, &min, &max);
    KeySym* map = XGetKeyboardMapping(control_, static_cast<KeyCode>(min), max - min + 1,
                                      &per_keycode);
    int count = 0;
    for (int keycode = 0; keycode <= max - min; ++keycode) {
      bool carries = false;
      for (int i = 0; i < per_keycode; ++i) {
        carries = carries || map[keycode * per_keycode + i] == keysym;
      }
      count += carries;
    }
    XFree(map);
    return count;
  }

  // Empties the key that carries `keysym`, as a layout without it would.
  void RemoveFromKeymap(KeySym keysym) {
    const KeyCode keycode = XKeysymToKeycode(control_, keysym);
    ASSERT_NE(keycode, 0) << XKeysymToString(keysym);
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(control_, keycode, 1, &none, 1);
    XSync(control_, False);
    ASSERT_EQ(XKeysymToKeycode(control_, keysym), 0) << XKeysymToString(keysym);
  }

  // Empties every key that has `keysym` on its first level.
  void EmptyKeycodesWithFirstLevel(KeySym keysym) {
    int min = 0, max = 0, per_keycode = 0;
    XDisplayKeycodes(control_, &min, &max);
    KeySym* map = XGetKeyboardMapping(control_, static_cast<KeyCode>(min), max - min + 1,
                                      &per_keycode);
    for (int keycode = min; keycode <= max; ++keycode) {
      if (map[(keycode - min) * per_keycode] != keysym) continue;
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(control_, keycode, 1, &none, 1);
    }
    XFree(map);
    XSync(control_, False);
  }

  // Switches the display to `layout` and restarts the sink, so that it
  // starts from the new keymap as a freshly started client would.
  void UseLayout(const std::string& layout) {
    std::string error;
    ASSERT_TRUE(SetKeyboardLayout(xvfb_->display(), layout, &error)) << error;
    sink_.reset();
    sink_ = StartKeySink(KF_KEY_SINK, xvfb_->display(), &error);
    ASSERT_NE(sink_, nullptr) << error;
  }

  void LockGroup(unsigned group) {
    XkbLockGroup(control_, XkbUseCoreKbd, group);
    XSync(control_, False);
  }

  // Fills every keycode without symbols but the last `spare` with F35, so
  // that only those are left to bind.
  void LeaveSpareKeycodes(int spare) {
    int min = 0, max = 0, per_keycode = 0;
    XDisplayKeycodes(control_, &min, &max);
    KeySym* map = XGetKeyboardMapping(control_, static_cast<KeyCode>(min), max - min + 1,
                                      &per_keycode);
    int left = spare;
    for (int keycode = max; keycode >= min; --keycode) {
      bool empty = true;
      for (int i = 0; i < per_keycode; ++i) {
        empty = empty && map[(keycode - min) * per_keycode + i] == NoSymbol;
      }
      if (!empty) continue;
      if (left > 0) {
        --left;
        continue;
      }
      KeySym filler = XK_F35;
      XChangeKeyboardMapping(control_, keycode, 1, &filler, 1);
    }
    XFree(map);
    XSync(control_, False);
    ASSERT_EQ(left, 0) << "the keymap has fewer than " << spare << " spare keycodes";
  }

  // The keycodes that carry no keysym.
  std::vector<KeyCode> EmptyKeycodes() {
    int min = 0, max = 0, per_keycode = 0;
    XDisplayKeycodes(control_, &min, &max);
    KeySym* map = XGetKeyboardMapping(control_, static_cast<KeyCode>(min), max - min + 1,
                                      &per_keycode);
    std::vector<KeyCode> empty;
    for (int keycode = min; keycode <= max; ++keycode) {
      bool carries = false;
      for (int i = 0; i < per_keycode; ++i) {
        carries = carries || map[(keycode - min) * per_keycode + i] != NoSymbol;
      }
      if (!carries) empty.push_back(static_cast<KeyCode>(keycode));
    }
    XFree(map);
    return empty;
  }

  // What the keycodes `keycodes` are bound to, as the characters of their
  // first two levels ("6^" for a key with 6 and, on Shift, ^), sorted and
  // space-separated; keycodes without symbols left out.
  std::string BindingsOf(const std::vector<KeyCode>& keycodes) {
    std::set<std::string> bindings;
    for (KeyCode keycode : keycodes) {
      std::string binding;
      for (int level = 0; level < 2; ++level) {
        const KeySym keysym = XkbKeycodeToKeysym(control_, keycode, 0, level);
        if (keysym >= 0x20 && keysym <= 0x7E) binding += static_cast<char>(keysym);
      }
      if (!binding.empty()) bindings.insert(binding);
    }
    std::string text;
    for (const std::string& binding : bindings) text += (text.empty() ? "" : " ") + binding;
    return text;
  }

  std::unique_ptr<KeyInjector> OpenInjector() {
    std::string error;
    std::unique_ptr<KeyInjector> injector = OpenX11Injector(xvfb_->display().c_str(), &error);
    EXPECT_NE(injector, nullptr) << error;
    return injector;
  }

  // Types `text` and a carriage return, and returns the line the sink got.
  std::string TypeLine(KeyInjector& injector, const std::string& text) {
    const std::string bytes = text + "\r";
    TypeText(injector, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::string line;
    EXPECT_TRUE(sink_->ReadLine(&line, kLineTimeout)) << "no line from the sink for: " << text;
    // The frame's last requests (the user's group and held keys given back)
    // follow its last key: the injector's own state round trip makes sure
    // the X server has handled them before the test looks at the keyboard.
    injector.ReadModifierState();
    return line;
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<ChildProcess> sink_;
  Display* control_ = nullptr;
};

TEST_F(X11Session, TypesEveryCharacterUnderEachLockAndHeldShift) {
  struct Case {
    const char* name;
    bool caps_lock;
    bool num_lock;
    bool user_holds_shift;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"locks off", false, false, false, kEveryTypedCharacter, kEveryTypedCharacter},
      {"Caps Lock on", true, false, false, kEveryTypedCharacter, kEveryTypedCharacter},
      {"Num Lock on", false, true, false, kEveryTypedCharacter, kEveryTypedCharacter},
      {"both locks on", true, true, false, kEveryTypedCharacter, kEveryTypedCharacter},
      {"address, Num Lock off", false, false, false, "192.168.1.20", "192.168.1.20"},
      {"address, Num Lock on", false, true, false, "192.168.1.20", "192.168.1.20"},
      // A held Shift leaves the keypad's symbols as they are, whatever it
      // does to Num Lock's level.
      {"keypad, Shift held, Num Lock off", false, false, true, "*+-./", "*+-./"},
      {"keypad, Shift held, Num Lock on", false, true, true, "*+-./", "*+-./"},
  };
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocks(c.caps_lock, c.num_lock);
    if (c.user_holds_shift) UserKey(XK_Shift_L, true);
    EXPECT_EQ(TypeLine(*injector, c.text), c.expected);
    if (c.user_holds_shift) UserKey(XK_Shift_L, false);
  }
}

// The injector stays open while the user switches layouts, as the server's
// does.
TEST_F(X11Session, TypesEveryPrintableCharacterOnEachLayout) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  struct Case {
    const char* layout;
    unsigned group;  // the group locked, 0 for the first
  };
  const Case cases[] = {
      {"us", 0}, {"de", 0}, {"fr", 0}, {"ru", 0},
      // de as the second group of two, the first being US.
      {"us,de", 1},
      // ru active, the Latin letters typed in the US group.
      {"us,ru", 1},
  };
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  const std::string text = PrintableAscii();
  for (const Case& c : cases) {
    UseLayout(c.layout);
    if (HasFatalFailure()) return;
    LockGroup(c.group);
    for (bool caps_lock : {false, true}) {
      SetLocks(caps_lock, false);
      // ru lacks about 60 of these characters, Xvfb's keymap has 19 spare
      // keycodes of four levels: the line is one scan.
      const std::size_t scan = text.size();
      for (std::size_t i = 0; i < text.size(); i += scan) {
        const std::string part = text.substr(i, scan);
        const std::string got = TypeLine(*injector, part);
        EXPECT_EQ(got, part) << "layout " << c.layout << ", group " << c.group + 1
                             << ", Caps Lock " << (caps_lock ? "on" : "off")
                             << ", wrong: " << WrongCharacters(part, got);
      }
    }
    LockGroup(0);
  }
}

// The modifiers the user holds are released for the scan and pressed again
// after it: neither a held Shift nor a Ctrl, Alt, AltGr or Super changes a
// character or turns a key into a shortcut.
TEST_F(X11Session, TypesExactlyWhileTheUserHoldsAModifier) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  struct Case {
    const char* layout;
    KeySym held;
    bool caps_lock;
  };
  const Case cases[] = {
      {"us", XK_Shift_L, false},   {"us", XK_Shift_L, true},    {"us", XK_Shift_R, false},
      {"us", XK_Control_L, false}, {"us", XK_Alt_L, false},     {"us", XK_Super_L, false},
      {"de", XK_Shift_L, false},   {"de", XK_ISO_Level3_Shift, false},
      {"de", XK_Control_L, true},  {"fr", XK_Shift_L, false},
  };
  const std::string text = PrintableAscii();
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  std::string layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ", " + XKeysymToString(c.held) +
                 (c.caps_lock ? " held, Caps Lock on" : " held"));
    if (layout != c.layout) {
      UseLayout(c.layout);
      if (HasFatalFailure()) return;
      layout = c.layout;
    }
    SetLocks(c.caps_lock, false);
    UserKey(c.held, true);
    const std::string got = TypeLine(*injector, text);
    // Still held afterwards, as the user left it.
    char keys[32];
    XQueryKeymap(control_, keys);
    const KeyCode held = XKeysymToKeycode(control_, c.held);
    EXPECT_NE(keys[held / 8] & (1 << (held % 8)), 0);
    UserKey(c.held, false);
    EXPECT_EQ(got, text) << "wrong: " << WrongCharacters(text, got);
  }
  SetLocks(false, false);
}

// The layout switched under a running Xlib client and a running injector,
// to layouts with dead keys and to layouts without Latin letters: the
// first scan after each switch is typed in full. Thai and Armenian lack
// more of the line's symbols than the spare keycodes hold beside the Latin
// letters: those are reported, and no character arrives as another.
TEST_F(X11Session, TheFirstScanAfterALayoutSwitchIsWhole) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  struct Case {
    const char* layout;
    bool whole;
  };
  const Case cases[] = {{"de", true}, {"at", true},  {"ch", true},  {"es", true},  {"pt", true},
                        {"se", true}, {"no", true},  {"fi", true},  {"dk", true},  {"be", true},
                        {"ca", true}, {"ru", true},  {"ua", true},  {"by", true},  {"bg", true},
                        {"gr", true}, {"il", true},  {"ara", true}, {"th", false}, {"ir", true},
                        {"ge", true}, {"am", false}, {"mk", true},  {"rs", true},  {"kz", true},
                        {"us", true}};
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  const std::string text = PrintableAscii() + "\r";
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(SetKeyboardLayout(xvfb_->display(), c.layout, &error)) << error;
    const TypingReport report =
        TypeText(*injector, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string expected;
    for (char ch : PrintableAscii()) {
      if (report.untyped.find(ch) == std::string::npos) expected += ch;
    }
    std::string got;
    ASSERT_TRUE(sink_->ReadLine(&got, kLineTimeout)) << c.layout;
    EXPECT_EQ(got, expected) << "layout " << c.layout << ", wrong: " << WrongCharacters(expected, got);
    EXPECT_EQ(report.untyped.empty(), c.whole) << c.layout << ": " << report.untyped;
  }
}

TEST_F(X11Session, TypesAddressesAndNumbersOnGermanAndFrenchLayouts) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  const std::string texts[] = {"https://ex.com/a?b=1;c=[2]", "4006381333931"};
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (const char* layout : {"de", "fr"}) {
    UseLayout(layout);
    if (HasFatalFailure()) return;
    for (bool num_lock : {false, true}) {
      SetLocks(false, num_lock);
      for (const std::string& text : texts) {
        const std::string got = TypeLine(*injector, text);
        EXPECT_EQ(got, text) << "layout " << layout << ", Num Lock " << (num_lock ? "on" : "off")
                             << ", wrong: " << WrongCharacters(text, got);
      }
    }
  }
}

// The keys pressed, as the X server sees them: on a US layout those of a US
// keyboard (the case by Shift against Caps Lock, symbols by Shift), on
// another layout the level that gives the character there, AltGr included,
// with our Shift lifted around a key whose level must not have it.
TEST_F(X11Session, PressesTheKeysAndLevelsThatGiveEachCharacter) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  struct Case {
    const char* layout;
    bool caps_lock;
    std::string text;
    std::string events;  // before the line's Return
  };
  const Case cases[] = {
      {"us", false, "aA1!;:'\"*\t",
       "+a -a +Shift_L +a -a -Shift_L +1 -1 +Shift_L +1 -1 -Shift_L +semicolon -semicolon "
       "+Shift_L +semicolon -semicolon -Shift_L +apostrophe -apostrophe +Shift_L +apostrophe "
       "-apostrophe -Shift_L +KP_Multiply -KP_Multiply +Tab -Tab"},
      {"us", true, "aA1!", "+Shift_L +a -a -Shift_L +a -a +1 -1 +Shift_L +1 -1 -Shift_L"},
      // @ is AltGr+Q and { AltGr+7 on de, without the Shift of the US key.
      {"de", false, "@{a",
       "+ISO_Level3_Shift +q -q -ISO_Level3_Shift +ISO_Level3_Shift +7 -7 -ISO_Level3_Shift "
       "+a -a"},
      {"de", true, "@", "+ISO_Level3_Shift +q -q -ISO_Level3_Shift"},
      // On us,ru with ru active, Latin letters in the US group; Cyrillic
      // keys carry the Latin names of their first group here.
      {"us,ru", false, "a", "+a -a"},
      // The digits are Shift+key on fr.
      {"fr", false, "1a", "+Shift_L +ampersand -ampersand -Shift_L +a -a"},
  };
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + (c.caps_lock ? ", Caps Lock on" : ", Caps Lock off"));
    UseLayout(c.layout);
    if (HasFatalFailure()) return;
    if (std::string(c.layout) == "us,ru") LockGroup(1);
    SetLocks(c.caps_lock, false);
    KeyEventRecorder recorder(xvfb_->display());
    ASSERT_TRUE(recorder.recording()) << "the X server does not record (RECORD extension)";
    EXPECT_EQ(TypeLine(*injector, c.text), c.text);
    EXPECT_EQ(recorder.Stop(), c.events + " +Return -Return");
  }
}

// What the layout has is typed with its own keys: only what it lacks, or
// has only as a dead key, goes through a spare keycode.
TEST_F(X11Session, BindsSpareKeycodesOnlyForWhatTheLayoutLacks) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  struct Case {
    const char* layout;
    const char* spare_bindings;
  };
  // On de, ^ and ` are dead keys: the two share one spare keycode.
  const Case cases[] = {{"us", ""}, {"de", "^`"}};
  const std::string text = PrintableAscii();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    UseLayout(c.layout);
    if (HasFatalFailure()) return;
    const std::vector<KeyCode> spares = EmptyKeycodes();
    std::unique_ptr<KeyInjector> injector = OpenInjector();
    ASSERT_NE(injector, nullptr);
    for (bool caps_lock : {false, true}) {
      SetLocks(caps_lock, false);
      EXPECT_EQ(TypeLine(*injector, text), text);
    }
    EXPECT_EQ(BindingsOf(spares), c.spare_bindings);
  }
}

// Whatever it had to press, the injector leaves the user's state as it
// found it: the locks, the group, a Shift the user holds, and no key of
// its own down.
TEST_F(X11Session, LeavesTheUsersModifierStateAsItFoundIt) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  struct Case {
    const char* layout;
    unsigned group;
  };
  const Case cases[] = {{"us", 0}, {"de", 0}, {"fr", 0}, {"ru", 0}, {"us,de", 1}};
  const std::string text = PrintableAscii();
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (const Case& c : cases) {
    UseLayout(c.layout);
    if (HasFatalFailure()) return;
    LockGroup(c.group);
    for (bool caps_lock : {false, true}) {
      for (bool num_lock : {false, true}) {
        for (bool user_holds_shift : {false, true}) {
          SCOPED_TRACE(std::string(c.layout) + (caps_lock ? ", Caps Lock" : "") +
                       (num_lock ? ", Num Lock" : "") + (user_holds_shift ? ", Shift held" : ""));
          SetLocks(caps_lock, num_lock);
          if (user_holds_shift) UserKey(XK_Shift_L, true);
          XkbStateRec before;
          ASSERT_EQ(XkbGetState(control_, XkbUseCoreKbd, &before), Success);
          TypeLine(*injector, text);
          XkbStateRec after;
          ASSERT_EQ(XkbGetState(control_, XkbUseCoreKbd, &after), Success);
          EXPECT_EQ(after.locked_mods, before.locked_mods);
          EXPECT_EQ(after.locked_group, before.locked_group);
          EXPECT_EQ(after.base_mods, before.base_mods);
          EXPECT_EQ(after.latched_mods, 0u);
          char keys[32];
          XQueryKeymap(control_, keys);
          const KeyCode shift = XKeysymToKeycode(control_, XK_Shift_L);
          for (int keycode = 8; keycode < 256; ++keycode) {
            const bool down = (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
            EXPECT_EQ(down, user_holds_shift && keycode == shift) << "keycode " << keycode;
          }
          if (user_holds_shift) UserKey(XK_Shift_L, false);
        }
      }
    }
    LockGroup(0);
  }
}

// Five letter pairs the keymap lacks and one spare keycode (four levels, two
// pairs) for them: a scan that needs more than two is typed in part and the
// rest reported,
// never typed through a keycode rebound while its presses may still be
// unread; scans that need two each get them in turn.
TEST_F(X11Session, ReportsWhatDoesNotFitTheSpareKeycodesAtOnce) {
  for (KeySym letter : {XK_q, XK_w, XK_e, XK_r, XK_t}) RemoveFromKeymap(letter);
  LeaveSpareKeycodes(1);
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  const std::string text = "qwertQWERT\r";
  const TypingReport report =
      TypeText(*injector, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(report.untyped, "ertERT");
  std::string line;
  ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
  EXPECT_EQ(line, "qwQW");
  for (bool caps_lock : {false, true}) {
    SetLocks(caps_lock, false);
    for (const std::string scan : {"eErR", "tTqQ", "wWtT", "qwQW"}) {
      EXPECT_EQ(TypeLine(*injector, scan), scan) << (caps_lock ? "Caps Lock on" : "Caps Lock off");
    }
  }
}

// With room for two of three missing letters, the one rebound for a later
// scan is the one used least recently.
TEST_F(X11Session, RebindsTheLeastRecentlyUsedSpareKeycode) {
  for (KeySym letter : {XK_q, XK_w, XK_e}) RemoveFromKeymap(letter);
  LeaveSpareKeycodes(1);
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  EXPECT_EQ(TypeLine(*injector, "qw"), "qw");
  EXPECT_EQ(TypeLine(*injector, "q"), "q");
  EXPECT_EQ(TypeLine(*injector, "e"), "e");
  EXPECT_EQ(KeycodesCarrying(XK_q), 1);
  EXPECT_EQ(KeycodesCarrying(XK_w), 0);
  EXPECT_EQ(KeycodesCarrying(XK_e), 1);
}

// A character the layout lacks while no keycode is free to bind it to is
// reported, not dropped in silence; the characters around it are typed.
TEST_F(X11Session, ReportsACharacterNoKeyCanGive) {
  RemoveFromKeymap(XK_grave);
  LeaveSpareKeycodes(0);
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  const std::string text = "a`b\r";
  const TypingReport report =
      TypeText(*injector, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(report.untyped, "`");
  EXPECT_EQ(report.why,
            "the X keyboard layout has no key for it and the keymap has no spare keycode to bind "
            "it to");
  std::string line;
  ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
  EXPECT_EQ(line, "ab");
}

TEST_F(X11Session, RecordAndUnitSeparatorsPressTheArrowKeys) {
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  EXPECT_EQ(TypeLine(*injector, "up\x1e" "down\x1f"), "up<Up>down<Down>");
}

TEST_F(X11Session, ReadsLocksAndHeldModifiers) {
  struct Case {
    const char* name;
    bool caps_lock;
    KeySym held;  // NoSymbol: none
    ModifierState expected;
  };
  const Case cases[] = {
      {"nothing", false, NoSymbol, {false, false, false, false}},
      {"Caps Lock", true, NoSymbol, {true, false, false, false}},
      {"Shift", false, XK_Shift_L, {false, true, false, false}},
      {"right Shift", false, XK_Shift_R, {false, true, false, false}},
      {"Ctrl", false, XK_Control_L, {false, false, true, false}},
      {"Alt", false, XK_Alt_L, {false, false, false, true}},
      {"Caps Lock and Ctrl", true, XK_Control_L, {true, false, true, false}},
  };
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocks(c.caps_lock, false);
    if (c.held != NoSymbol) UserKey(c.held, true);
    const ModifierState state = injector->ReadModifierState();
    if (c.held != NoSymbol) UserKey(c.held, false);
    EXPECT_EQ(state.capsLockOn, c.expected.capsLockOn);
    EXPECT_EQ(state.shiftDown, c.expected.shiftDown);
    EXPECT_EQ(state.ctrlDown, c.expected.ctrlDown);
    EXPECT_EQ(state.altDown, c.expected.altDown);
  }
}

TEST_F(X11Session, SeesItsOwnModifierPresses) {
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  injector->SendKeyEvent(VK_SHIFT_KEY, false, true, 0);
  EXPECT_TRUE(injector->ReadModifierState().shiftDown);
  injector->SendKeyEvent(VK_SHIFT_KEY, true, true, 0);
  EXPECT_FALSE(injector->ReadModifierState().shiftDown);
}

TEST_F(X11Session, TypesKeysTheKeymapLacks) {
  // Opened first, so that it has to notice the keymap change.
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  RemoveFromKeymap(XK_grave);
  RemoveFromKeymap(XK_q);
  for (bool caps_lock : {false, true}) {
    SCOPED_TRACE(caps_lock ? "Caps Lock on" : "Caps Lock off");
    SetLocks(caps_lock, false);
    EXPECT_EQ(TypeLine(*injector, "`~qQ"), "`~qQ");
  }
}

TEST_F(X11Session, TypesTheKeypadFullStopWhateverNumLock) {
  // Keep only the key where the full stop shares its key with KP_Delete and
  // needs Num Lock (the one-level KP_Decimal key of some keymaps would hide
  // the problem).
  EmptyKeycodesWithFirstLevel(XK_KP_Decimal);
  ASSERT_NE(XKeysymToKeycode(control_, XK_KP_Decimal), 0);
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (bool num_lock : {false, true}) {
    for (bool user_holds_shift : {false, true}) {
      SCOPED_TRACE(std::string(num_lock ? "Num Lock on" : "Num Lock off") +
                   (user_holds_shift ? ", Shift held" : ""));
      SetLocks(false, num_lock);
      if (user_holds_shift) UserKey(XK_Shift_L, true);
      EXPECT_EQ(TypeLine(*injector, "*+-./.*"), "*+-./.*");
      if (user_holds_shift) UserKey(XK_Shift_L, false);
      EXPECT_EQ(TypeLine(*injector, "192.168.1.20"), "192.168.1.20");
    }
  }
}

TEST_F(X11Session, GivesBackTheKeycodesItBorrowed) {
  RemoveFromKeymap(XK_grave);
  {
    std::unique_ptr<KeyInjector> injector = OpenInjector();
    ASSERT_NE(injector, nullptr);
    EXPECT_EQ(TypeLine(*injector, "`"), "`");
    EXPECT_EQ(KeycodesCarrying(XK_grave), 1);
  }
  EXPECT_EQ(KeycodesCarrying(XK_grave), 0);
}

// The injector starts a frame while the X server still works through the
// one before, from the state that one started from. Frames back to back
// with nothing changed are all right and none is in doubt; a change of the
// user's in between (Caps Lock, from another connection, while a long frame
// is still being handled) is either seen before the next frame, which is
// then typed right, or puts that frame in doubt: a wrong frame never passes
// for a right one.
TEST_F(X11Session, AChangeWhileTheFrameBeforeIsTypedIsSeenOrPutsTheNextInDoubt) {
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  auto type = [&](const std::string& text) {
    const std::string bytes = text + "\r";
    TypeText(*injector, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  const std::string line = PrintableAscii();
  for (int i = 0; i < 40; ++i) {
    type(line);
    EXPECT_EQ(injector->FrameInDoubt(), "") << "frame " << i;
  }
  for (int i = 0; i < 40; ++i) {
    std::string got;
    ASSERT_TRUE(sink_->ReadLine(&got, kLineTimeout));
    EXPECT_EQ(got, line) << "line " << i;
  }

  const std::string long_line(20000, 'q');
  int in_doubt = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    type(long_line);
    SetLocks(attempt % 2 == 0, false);
    type("abcXYZ");
    const std::string doubt = injector->FrameInDoubt();
    std::string first, second;
    ASSERT_TRUE(sink_->ReadLine(&first, kLineTimeout));
    ASSERT_TRUE(sink_->ReadLine(&second, kLineTimeout));
    if (doubt.empty()) {
      EXPECT_EQ(second, "abcXYZ") << "attempt " << attempt;
    } else {
      ++in_doubt;
      EXPECT_EQ(doubt,
                "the keyboard's group, locks or held keys changed while the scan before was typed");
    }
    injector->ReadModifierState();  // the X server is through both
  }
  RecordProperty("frames_in_doubt", in_doubt);
  SetLocks(false, false);
}

TEST_F(X11Session, ReleasesItsKeysWhenDestroyed) {
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  injector->SendKeyEvent(VK_SHIFT_KEY, false, true, 0);  // a frame cut short
  injector->Flush();
  injector.reset();
  XkbStateRec state;
  ASSERT_EQ(XkbGetState(control_, XkbUseCoreKbd, &state), Success);
  EXPECT_EQ(state.base_mods & ShiftMask, 0u);
}

TEST_F(X11Session, OutlivesTheXServer) {
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  EXPECT_EQ(injector->Failure(), "");
  XCloseDisplay(control_);
  control_ = nullptr;
  xvfb_.reset();
  // Xlib's default would end this process at the first call below.
  const std::string text = "lost\r";
  TypeText(*injector, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const ModifierState state = injector->ReadModifierState();
  EXPECT_FALSE(state.capsLockOn || state.shiftDown || state.ctrlDown || state.altDown);
  EXPECT_NE(injector->Failure().find("went away"), std::string::npos) << injector->Failure();
  injector.reset();
}

// A Qt text field as the receiver, as a user's application: qt_key_sink
// on a private Xvfb, busy (10 ms on every key press, so that it falls far
// behind the keys) where the test says.
class QtField : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsOnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
    std::string error;
    xvfb_ = Xvfb::Start(&error);
    ASSERT_NE(xvfb_, nullptr) << error;
    control_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(control_, nullptr);
  }
  void TearDown() override {
    field_.reset();
    if (control_ != nullptr) XCloseDisplay(control_);
  }

  void StartField(int busy_ms = 0) {
    field_.reset();
    std::string error;
    field_ = StartKeySink(KF_QT_KEY_SINK, xvfb_->display(), &error,
                          {"--busy-ms", std::to_string(busy_ms)});
    ASSERT_NE(field_, nullptr) << error;
  }

  void SetLayout(const std::string& layout, unsigned group = 0) {
    std::string error;
    ASSERT_TRUE(SetKeyboardLayout(xvfb_->display(), layout, &error)) << error;
    XkbLockGroup(control_, XkbUseCoreKbd, group);
    XSync(control_, False);
  }

  std::unique_ptr<KeyInjector> OpenInjector() {
    std::string error;
    std::unique_ptr<KeyInjector> injector = OpenX11Injector(xvfb_->display().c_str(), &error);
    EXPECT_NE(injector, nullptr) << error;
    return injector;
  }

  // Sends `text` and a Return as one scan.
  static TypingReport Send(KeyInjector& injector, const std::string& text) {
    const std::string bytes = text + "\r";
    return TypeText(injector, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  std::string ReadLine() {
    std::string line;
    EXPECT_TRUE(field_->ReadLine(&line, std::chrono::seconds(60))) << "no line from the field";
    return line;
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<ChildProcess> field_;
  Display* control_ = nullptr;
};

// Barcode-like scans: letters of both cases, digits, - . /; 6 to 20 long.
std::vector<std::string> RandomScans(unsigned seed, int count) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./";
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(6, 20);
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::vector<std::string> scans;
  for (int i = 0; i < count; ++i) {
    std::string scan;
    for (int n = length(random); n > 0; --n) scan += kAlphabet[pick(random)];
    scans.push_back(scan);
  }
  return scans;
}

// The scans go out one after the other as fast as the server types them,
// while the field handles each key press 10 ms late: whatever the field
// reads late, it still gets every character as scanned.
TEST_F(QtField, ABusyFieldGetsEveryScanRight) {
  struct Case {
    const char* layout;
    unsigned group;
  };
  const Case cases[] = {{"us", 0}, {"de", 0}, {"fr", 0}, {"ru", 0}, {"us,ru", 1}};
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ", group " + std::to_string(c.group + 1));
    SetLayout(c.layout, c.group);
    StartField(10);
    if (HasFatalFailure()) return;
    const std::vector<std::string> scans = RandomScans(7757 + c.group, 25);
    for (const std::string& scan : scans) {
      const TypingReport report = Send(*injector, scan);
      EXPECT_EQ(report.untyped, "") << report.why;
    }
    int wrong = 0;
    for (const std::string& scan : scans) {
      const std::string got = ReadLine();
      if (got != scan) {
        ++wrong;
        ADD_FAILURE() << scan << " arrived as " << got;
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << scans.size();
  }
}

// The layout switched between two scans, with the field and the injector
// left running: the first scan after the switch is right.
TEST_F(QtField, TheFirstScanAfterALayoutSwitchIsRight) {
  SetLayout("us");
  StartField();
  if (HasFatalFailure()) return;
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  const std::string scan = "LOT42/batch-7.^`~#$A!";
  EXPECT_EQ((Send(*injector, scan), ReadLine()), scan);
  struct Case {
    const char* layout;
    unsigned group;
  };
  for (const Case& c : {Case{"ru", 0}, Case{"de", 0}, Case{"us,ru", 1}, Case{"fr", 0},
                        Case{"ru", 0}, Case{"us", 0}}) {
    SCOPED_TRACE(std::string(c.layout) + ", group " + std::to_string(c.group + 1));
    SetLayout(c.layout, c.group);
    EXPECT_EQ((Send(*injector, scan), ReadLine()), scan);
  }
}

// A window opened after the server has bound its spare keycodes reads them
// from the keymap it fetches at its start, and gets the scan right.
TEST_F(QtField, AWindowOpenedLaterGetsTheBoundKeysRight) {
  SetLayout("ru");
  StartField();
  if (HasFatalFailure()) return;
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  EXPECT_EQ((Send(*injector, "ABCDEFGHIJKLM"), ReadLine()), "ABCDEFGHIJKLM");
  StartField();
  if (HasFatalFailure()) return;
  EXPECT_EQ((Send(*injector, "LOT42BATCH7"), ReadLine()), "LOT42BATCH7");
}

// A UTF-8 scan: Chinese, an umlaut, the Euro and the numero sign arrive as
// themselves in the field.
TEST_F(QtField, AUtf8ScanArrivesAsItsCharacters) {
  for (const char* layout : {"us", "de", "ru"}) {
    SCOPED_TRACE(layout);
    SetLayout(layout);
    StartField();
    if (HasFatalFailure()) return;
    std::unique_ptr<KeyInjector> injector = OpenInjector();
    ASSERT_NE(injector, nullptr);
    const std::string scan = "品名:绿茶 500ml Größe €3,50 №7";
    const TypingReport report = Send(*injector, scan);
    EXPECT_EQ(report.untyped, "") << report.why;
    EXPECT_EQ(ReadLine(), scan);
  }
}

// A Ctrl the user holds would make every key a shortcut (Ctrl+A selects the
// field's text, Ctrl+U empties it): it is lifted for the scan.
TEST_F(QtField, AHeldCtrlOrShiftChangesNothing) {
  SetLayout("us");
  StartField();
  if (HasFatalFailure()) return;
  std::unique_ptr<KeyInjector> injector = OpenInjector();
  ASSERT_NE(injector, nullptr);
  for (KeySym held : {XK_Control_L, XK_Shift_L, XK_Alt_L}) {
    SCOPED_TRACE(XKeysymToString(held));
    const KeyCode keycode = XKeysymToKeycode(control_, held);
    XTestFakeKeyEvent(control_, keycode, True, CurrentTime);
    XSync(control_, False);
    EXPECT_EQ((Send(*injector, "abuAZ09"), ReadLine()), "abuAZ09");
    XTestFakeKeyEvent(control_, keycode, False, CurrentTime);
    XSync(control_, False);
  }
}

TEST(X11InjectorOpen, FailsWithReasonWithoutServer) {
  std::string error;
  // A display number no server uses: its socket does not exist.
  EXPECT_EQ(OpenX11Injector(":32767", &error), nullptr);
  EXPECT_NE(error.find(":32767"), std::string::npos) << error;
}

// A scan frame as a scanner sends it: [length][checksum][data...], the
// length counting itself and the checksum, the checksum the data's byte sum
// with 0 sent as 1.
std::string Frame(const std::string& data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  const unsigned char checksum = static_cast<unsigned char>(sum % 256 == 0 ? 1 : sum % 256);
  return std::string(1, static_cast<char>(data.size() + 2)) + static_cast<char>(checksum) + data;
}

// Connects to 127.0.0.1:port, retrying while the server starts.
int ConnectWhenListening(std::uint16_t port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Sends one frame and waits for the server's answer byte.
std::string SendFrame(int s, const std::string& frame) {
  if (send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return "(send failed)";
  }
  timeval timeout{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char answer = 0;
  return recv(s, &answer, 1, 0) == 1 ? std::string(1, answer) : "(no answer)";
}

class ServerOnX11 : public X11Session {
 protected:
  void SetUp() override {
    X11Session::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The server's single-instance lock lives in the runtime dir: a private
    // one keeps this server apart from any other of this user.
    char runtime_template[] = "/tmp/kf-x11-test-XXXXXX";
    ASSERT_NE(mkdtemp(runtime_template), nullptr);
    runtime_dir_ = runtime_template;
    port_ = FreeServerPort();
    std::string error;
    server_ = ChildProcess::Start(
        {std::string(KF_BIN_DIR) + "/KeyferryServer", "--injector", "x11", "--port",
         std::to_string(port_)},
        {"DISPLAY=" + xvfb_->display(), "XDG_RUNTIME_DIR=" + runtime_dir_}, false, &error);
    ASSERT_NE(server_, nullptr) << error;
    socket_ = ConnectWhenListening(port_, std::chrono::seconds(20));
    ASSERT_GE(socket_, 0) << "KeyferryServer does not listen on port " << port_;
  }

  void TearDown() override {
    if (socket_ >= 0) close(socket_);
    server_.reset();
    if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_);
    X11Session::TearDown();
  }

  std::string runtime_dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  int socket_ = -1;
};

TEST_F(ServerOnX11, TypesValidFramesAndAnswersEveryFrame) {
  struct Step {
    const char* name;
    std::string frame;
    const char* typed_line;  // null: nothing may be typed
  };
  std::string bad_checksum = Frame("WRONG\r");
  bad_checksum[1] = static_cast<char>(bad_checksum[1] + 1);
  std::string bad_length = Frame("LONGER\r");
  bad_length[0] = static_cast<char>(bad_length[0] + 1);
  const Step steps[] = {
      {"every character", Frame(kEveryTypedCharacter + "\r"), kEveryTypedCharacter.c_str()},
      {"an address", Frame("192.168.1.20\r"), "192.168.1.20"},
      {"bad checksum", bad_checksum, nullptr},
      {"bad length", bad_length, nullptr},
      {"line feed types nothing", Frame("line\nfeed\r"), "linefeed"},
      {"arrows", Frame("a\x1e" "b\x1f\r"), "a<Up>b<Down>"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(SendFrame(socket_, step.frame), "1");
    if (step.typed_line != nullptr) {
      std::string line;
      ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
      EXPECT_EQ(line, step.typed_line);
    }
  }
  // What a rejected frame might have typed would show before this line.
  EXPECT_EQ(SendFrame(socket_, Frame("end\r")), "1");
  std::string line;
  ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
  EXPECT_EQ(line, "end");
}

TEST_F(ServerOnX11, TypesUnderCapsLockAndNumLock) {
  SetLocks(true, false);
  EXPECT_EQ(SendFrame(socket_, Frame("Mixed Case 10.0.0.1*/+-\r")), "1");
  std::string line;
  ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
  EXPECT_EQ(line, "Mixed Case 10.0.0.1*/+-");
}

// The server was started on a US layout; the user switches to de.
TEST_F(ServerOnX11, TypesEveryPrintableCharacterOnAGermanLayout) {
  if (!IsOnPath("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
  UseLayout("de");
  if (HasFatalFailure()) return;
  const std::string text = PrintableAscii();
  for (bool caps_lock : {false, true}) {
    SetLocks(caps_lock, false);
    EXPECT_EQ(SendFrame(socket_, Frame(text + "\r")), "1");
    std::string line;
    ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
    EXPECT_EQ(line, text) << "Caps Lock " << (caps_lock ? "on" : "off")
                          << ", wrong: " << WrongCharacters(text, line);
  }
}

TEST_F(ServerOnX11, EndsOnTerminationSignal) {
  int status = 0;
  ASSERT_TRUE(server_->Stop(std::chrono::seconds(20), &status));
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The session ends under a running server: the next scan cannot be typed
// anywhere, so it gets no receipt (the scanner keeps it), and the server ends
// with a failure instead of answering scans it loses.
TEST_F(ServerOnX11, ScanAfterTheDisplayWentAwayIsNotAcknowledged) {
  sink_.reset();
  XCloseDisplay(control_);
  control_ = nullptr;
  xvfb_.reset();
  EXPECT_EQ(SendFrame(socket_, Frame("lost scan\r")), "(no answer)");
  int status = 0;
  ASSERT_TRUE(server_->WaitFor(std::chrono::seconds(20), &status));
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Through the real programs: a character that nothing can type costs the
// scanner no receipt, and the server names it once per frame on stderr and
// in the status line, while the rest of the scan is typed.
TEST_F(X11Session, ServerAcknowledgesAScanWithUntypableCharactersAndNamesThem) {
  RemoveFromKeymap(XK_grave);
  LeaveSpareKeycodes(0);
  char dir_template[] = "/tmp/kf-x11-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // The children inherit these: the display, and a runtime directory of
  // their own for the single-instance lock.
  setenv("DISPLAY", xvfb_->display().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string port = std::to_string(FreeServerPort());
  const std::string bin = KF_BIN_DIR;
  auto server = std::make_unique<Program>(
      std::vector<std::string>{bin + "/KeyferryServer", "--injector", "x11", "--verbose", "--port",
                               port},
      dir, "server");
  const int s = ConnectWhenListening(static_cast<std::uint16_t>(std::stoi(port)),
                                     std::chrono::seconds(20));
  ASSERT_GE(s, 0) << server->err();
  close(s);
  Program scan({bin + "/keyferry-scan", "--enter", "--port", port, "a`b``c", "d`"}, dir, "scan");
  EXPECT_EQ(scan.Wait(std::chrono::seconds(20)), 0) << scan.err();
  const std::string receipts = scan.out();
  EXPECT_NE(receipts.find("receipt \"1\"\n"), std::string::npos) << receipts;
  EXPECT_NE(receipts.find("receipt \"1\"\n"), receipts.rfind("receipt \"1\"\n"))
      << "not two receipts: " << receipts;
  std::string line;
  ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
  EXPECT_EQ(line, "abc");
  ASSERT_TRUE(sink_->ReadLine(&line, kLineTimeout));
  EXPECT_EQ(line, "d");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
  const std::string err = server->err();
  const std::string why =
      "(the X keyboard layout has no key for it and the keymap has no spare keycode to bind it "
      "to)";
  const std::string note = "KeyferryServer: a scan was not typed in full: not typed: \"`\" " + why;
  const std::string status = "[not typed: \"`\" " + why + "]";
  auto count = [&err](const std::string& what) {
    int n = 0;
    for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(note), 2) << err;    // once for each of the two frames
  EXPECT_EQ(count(status), 2) << err;  // the status line of each
  std::filesystem::remove_all(dir);
}

// A stop while a slow scan of capitals is typed: the server ends between two
// characters, and the X server holds no key, Shift included, afterwards.
TEST_F(X11Session, StopDuringSlowTypingLeavesNoKeyDown) {
  char runtime_template[] = "/tmp/kf-x11-test-XXXXXX";
  ASSERT_NE(mkdtemp(runtime_template), nullptr);
  const std::string runtime_dir = runtime_template;
  const std::uint16_t port = FreeServerPort();
  std::string error;
  auto server = ChildProcess::Start(
      {std::string(KF_BIN_DIR) + "/KeyferryServer", "--injector", "x11", "--key-delay", "200",
       "--port", std::to_string(port)},
      {"DISPLAY=" + xvfb_->display(), "XDG_RUNTIME_DIR=" + runtime_dir}, false, &error);
  ASSERT_NE(server, nullptr) << error;
  const int s = ConnectWhenListening(port, std::chrono::seconds(20));
  ASSERT_GE(s, 0);
  const std::string frame = Frame("ABCDEFGHIJKLMNOPQRSTUVWXYZ\r");
  ASSERT_EQ(send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few capitals in

  int status = 0;
  ASSERT_TRUE(server->Stop(std::chrono::seconds(5), &status)) << "not ended within 5 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  char keys[32];
  XQueryKeymap(control_, keys);
  for (int keycode = 0; keycode < 256; ++keycode) {
    EXPECT_EQ(keys[keycode / 8] & (1 << (keycode % 8)), 0) << "keycode " << keycode << " is down";
  }
  XkbStateRec state;
  ASSERT_EQ(XkbGetState(control_, XkbUseCoreKbd, &state), Success);
  EXPECT_EQ(state.base_mods, 0u) << "a modifier is held";
  close(s);
  std::filesystem::remove_all(runtime_dir);
}

}  // namespace
}  // namespace keyferry
