// The Win32 views of the setup dialog and the viewer, built from the
// program's own resources and driven through the Win32 API as the dialog
// manager and the controls do (WM_COMMAND with BN_CLICKED, WM_CHAR into an
// edit field, the controls' own messages), with real setting-code files in a
// folder of the test's own. Discovery and the server come from the test.
// Runs under Wine on a private X server (see setup/CMakeLists.txt).
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/platform_testing.h"
#include "common/text.h"
#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"
#include "setup/codes/code_sheet.h"
#include "setup/codes/setting_codes.h"
#include "setup/ui/setup_notice.h"
#include "setup/ui/win32/bitmap_static_win32.h"
#include "setup/ui/win32/code_viewer_win32.h"
#include "setup/ui/win32/dialog_language_win32.h"
#include "setup/ui/win32/resource.h"
#include "setup/ui/win32/setup_dialog_win32.h"

namespace keyferry {
namespace {

namespace fs = std::filesystem;

AdapterEntry Adapter(const char16_t* ip) {
  AdapterEntry a;
  a.ipAddress = ip;
  return a;
}

WlanNetworkEntry Network(const char16_t* ssid, const char16_t* key, bool connected) {
  WlanNetworkEntry n;
  n.ssid = ssid;
  n.key = key;
  n.connected = connected;
  return n;
}

fs::path PathOf(const std::string& utf8) { return fs::path(Utf8ToUtf16(utf8)); }

std::string Utf8(const std::wstring& text) { return Utf16ToUtf8(std::u16string(text.begin(), text.end())); }

std::string TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return Utf8(text);
}

std::string ItemText(HWND dialog, int id) {
  wchar_t text[512] = {};
  GetDlgItemTextW(dialog, id, text, 512);
  return Utf8(text);
}

std::string ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return Utf8(name);
}

LONG_PTR StyleOf(HWND window) { return GetWindowLongPtrW(window, GWL_STYLE); }

// The dialog's controls in template order (their z-order).
std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> children;
  for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
  return children;
}

// A click as the button reports it to its dialog.
void Click(HWND dialog, int id) {
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// Characters typed into an edit control, as its window procedure gets them.
void Type(HWND edit, const std::wstring& text) {
  for (wchar_t c : text) SendMessageW(edit, WM_CHAR, c, 1);
}

// The control's rectangle in its dialog's client coordinates.
RECT RectIn(HWND dialog, HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

SIZE SizeOf(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// Runs the messages that are waiting, through the dialog manager as a
// modeless dialog's loop does.
void Pump(HWND dialog) {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (dialog != nullptr && IsWindow(dialog) && IsDialogMessageW(dialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// A message box as the user sees it: its caption, its text, its buttons'
// texts and whether it shows an icon.
struct SeenMessageBox {
  std::string caption, text;
  std::vector<std::string> buttons;
  bool icon = false;
};

// Watches this thread's windows for a message box (from a thread timer,
// which runs inside the box's own modal loop), records it and presses its
// OK button.
class MessageBoxWatcher {
 public:
  MessageBoxWatcher() {
    current_ = this;
    timer_ = SetTimer(nullptr, 0, 50, Tick);
  }
  ~MessageBoxWatcher() {
    KillTimer(nullptr, timer_);
    current_ = nullptr;
  }
  std::vector<SeenMessageBox> seen;

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (current_ == nullptr) return;
    EnumThreadWindows(GetCurrentThreadId(), Look, 0);
  }
  static BOOL CALLBACK Look(HWND window, LPARAM) {
    if (!IsWindowVisible(window) || ClassOf(window) != "#32770" || TextOf(window) != kMessageBoxCaption) {
      return TRUE;
    }
    SeenMessageBox box;
    box.caption = TextOf(window);
    for (HWND c : Children(window)) {
      if (!IsWindowVisible(c)) continue;
      const std::string cls = ClassOf(c);
      if (cls == "Button") box.buttons.push_back(TextOf(c));
      if (cls == "Static" && (StyleOf(c) & SS_TYPEMASK) == SS_ICON && SendMessageW(c, STM_GETICON, 0, 0) != 0) {
        box.icon = true;
      }
      if (cls == "Static" && (StyleOf(c) & SS_TYPEMASK) != SS_ICON && !TextOf(c).empty()) box.text = TextOf(c);
    }
    current_->seen.push_back(box);
    SendMessageW(window, WM_COMMAND, IDOK, 0);
    return FALSE;
  }
  static MessageBoxWatcher* current_;
  UINT_PTR timer_ = 0;
};
MessageBoxWatcher* MessageBoxWatcher::current_ = nullptr;

// The title a window of `owner` has as it is first shown.
class TitleAtShow {
 public:
  explicit TitleAtShow(HWND owner) {
    owner_ = owner;
    title_.clear();
    hook_ = SetWindowsHookExW(WH_CALLWNDPROC, Hook, nullptr, GetCurrentThreadId());
  }
  ~TitleAtShow() { UnhookWindowsHookEx(hook_); }
  const std::string& title() const { return title_; }

 private:
  static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
    const auto* m = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && m->message == WM_SHOWWINDOW && m->wParam && title_.empty() &&
        GetWindow(m->hwnd, GW_OWNER) == owner_) {
      title_ = TextOf(m->hwnd);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
  static inline HWND owner_ = nullptr;
  static inline std::string title_;
  HHOOK hook_ = nullptr;
};

class Win32DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The second address is the saved server address, so it is preselected.
    Write("VR30WlanConfig.xml", "<Root><ServerConfig><ServerIp>10.0.0.5</ServerIp></ServerConfig></Root>");
    adapters_ = {Adapter(u"192.168.1.20"), Adapter(u""), Adapter(u"10.0.0.5")};
    networks_ = {Network(u"Office-WLAN", u"correct-horse", true), Network(u"Lager 2", u"staple-42", false)};
    discovery_.getLocalAdapters = [this](std::vector<AdapterEntry>& l) { l = adapters_; };
    discovery_.getStoredWlanNetworks = [this](std::vector<WlanNetworkEntry>& l) { l = networks_; };
    server_.probe = [] { return EventPresence::kAbsent; };
    server_.launch = [](const std::string&) { return false; };
    server_.sleep = [](std::chrono::milliseconds) {};
    server_.setExitEvent = [] {};
  }
  void TearDown() override {
    if (window_ && IsWindow(window_->hwnd())) DestroyWindow(window_->hwnd());
    Pump(nullptr);
    // A message box the test did not expect says what it said.
    for (const std::string& m : messages_) ADD_FAILURE() << "message box: " << m;
    // The key code never stays behind.
    if (window_) {
      EXPECT_FALSE(fs::exists(KeyCode()));
    }
  }

  void Write(const char* name, const std::string& content) {
    std::ofstream(Dir() / name, std::ios::binary) << content;
  }
  fs::path Dir() const { return PathOf(dir_.path()); }
  fs::path KeyCode() const {
    const SetupPaths& paths = window_->logic().session().paths;
    return PathOf(SettingCodeMaker(paths.codesDir, paths.secretCodesDir, nullptr)
                      .PathOf(SettingCodeKind::kNetworkKey));
  }

  // The main dialog, shown; its message boxes collected in messages_
  // unless `realMessageBoxes`.
  HWND Open(bool realMessageBoxes = false) {
    if (window_ && IsWindow(window_->hwnd())) DestroyWindow(window_->hwnd());
    window_ = std::make_unique<SetupDialogWindow>(dir_.path(), discovery_, server_);
    if (!realMessageBoxes) window_->onMessage = [this](const std::string& m) { messages_.push_back(m); };
    std::string error;
    HWND dialog = window_->Create(&error);
    EXPECT_NE(dialog, nullptr) << error;
    Pump(dialog);
    return dialog;
  }
  // Runs `inspect` on the viewer once it runs modally, then closes it.
  void WhenViewerRuns(std::function<void(CodeViewerWindow&)> inspect) {
    window_->onViewerShown = [inspect](CodeViewerWindow& viewer) {
      inspect(viewer);
      if (IsWindow(viewer.hwnd())) SendMessageW(viewer.hwnd(), WM_COMMAND, IDCANCEL, 0);
    };
  }
  // Takes the messages collected so far.
  std::vector<std::string> TakeMessages() { return std::exchange(messages_, {}); }

  testing::TempDir dir_{"kf-win32-dialogs"};
  std::vector<AdapterEntry> adapters_;
  std::vector<WlanNetworkEntry> networks_;
  DiscoveryPorts discovery_;
  ServerControlPorts server_;
  std::unique_ptr<SetupDialogWindow> window_;
  std::vector<std::string> messages_;
};

constexpr int kStatic = -1;

// The template as it must come out: every control in tab order with its
// kind, text and place in dialog units.
TEST_F(Win32DialogsTest, MainDialogHasItsControlsTextsIdsAndLayout) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(TextOf(dialog), "KX57无线扫描配置工具   v1.1.0");
  const LONG_PTR style = StyleOf(dialog);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME) << "fixed size";
  EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | WS_SYSMENU), WS_POPUP | WS_CAPTION | WS_SYSMENU);
  EXPECT_TRUE(GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW) << "in the task bar";
  EXPECT_EQ(GetWindow(dialog, GW_OWNER), nullptr);
  RECT size{0, 0, 199, 299};
  MapDialogRect(dialog, &size);
  RECT client{};
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);

  const char* instructions =
      "操作步骤：\n"
      "\n"
      "第一步：点击\"开始工作\"\n"
      "第二步：填写IP地址和WIFI网络，生成设置码\n"
      "第三步：进入KX57\"无线扫描\"配置界面，依次扫描IP设置码、WIFI SSID设置码、WIFI密码设置码\n"
      "第四步：KX57提示连接成功后，开始扫码，扫描数据会在电脑上当前输入位置显示\n"
      "第五步：想结束工作时，请点击\"停止工作\"，再退出程序";
  const struct {
    int id;
    const char* cls;
    const char* text;
    RECT dlu;  // left, top, width, height
    bool tabStop;
  } expected[] = {
      {1000, "Button", "生成设置码", {66, 118, 56, 18}, true},
      {kStatic, "Static", "1、IP地址：", {18, 29, 105, 8}, false},
      {1001, "ComboBox", "", {33, 42, 125, 43}, true},
      {kStatic, "Static", "SSID：", {33, 76, 24, 8}, false},
      {1002, "ComboBox", "Office-WLAN", {60, 74, 97, 43}, true},
      {kStatic, "Static", "密码：", {33, 92, 25, 8}, false},
      {1003, "Edit", "correct-horse", {60, 90, 97, 12}, true},
      {1012, "Button", "停止工作", {108, 163, 50, 22}, false},
      {1014, "Button", "开始工作", {28, 163, 50, 22}, false},
      {kStatic, "Static", "2、WIFI路由器：", {18, 62, 108, 8}, false},
      {kStatic, "Button", "生成设置码", {9, 6, 171, 145}, false},
      {kStatic, "Static", instructions, {5, 195, 192, 75}, false},
      {1022, "SysLink", "打开操作指南", {10, 279, 139, 7}, true},
  };
  const std::vector<HWND> children = Children(dialog);
  ASSERT_EQ(children.size(), std::size(expected));
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(::testing::Message() << "control " << i << " (" << e.id << ")");
    HWND c = children[i];
    EXPECT_EQ(GetDlgCtrlID(c), e.id);
    EXPECT_EQ(ClassOf(c), e.cls);
    if (e.id == IDC_ADDRESS) {
      EXPECT_EQ(ItemText(dialog, IDC_ADDRESS), "10.0.0.5");  // the selected item's text
    } else if (e.id == IDC_LINK) {
      // SysLink keeps its markup in the text; what shows is the link's.
      EXPECT_EQ(TextOf(c), std::string("<a>") + e.text + "</a>");
    } else {
      EXPECT_EQ(TextOf(c), e.text);
    }
    EXPECT_EQ((StyleOf(c) & WS_TABSTOP) != 0, e.tabStop);
    // Place and size in pixels as the dialog manager makes them of the
    // dialog units, each on its own.
    RECT place{e.dlu.left, e.dlu.top, 0, 0}, size{0, 0, e.dlu.right, e.dlu.bottom};
    MapDialogRect(dialog, &place);
    MapDialogRect(dialog, &size);
    const RECT got = RectIn(dialog, c);
    EXPECT_EQ(got.left, place.left);
    EXPECT_EQ(got.top, place.top);
    EXPECT_EQ(got.right - got.left, size.right);
    // A combo box's template height holds its dropped-down list.
    if (e.cls != std::string("ComboBox")) {
      EXPECT_EQ(got.bottom - got.top, size.bottom);
    }
    if (e.cls == std::string("Button")) {
      EXPECT_NE(StyleOf(c) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    }
  }
  HWND address = GetDlgItem(dialog, IDC_ADDRESS), network = GetDlgItem(dialog, IDC_NETWORK);
  EXPECT_EQ(StyleOf(address) & 3, CBS_DROPDOWNLIST) << "choose only";
  EXPECT_EQ(StyleOf(network) & 3, CBS_DROPDOWN) << "choose or type";
  // The scroll bar is the dropped-down list's, there once it has more
  // items than it shows.
  for (HWND combo : {address, network}) {
    for (int i = 0; i < 20; ++i) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"more"));
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(combo, &info));
    EXPECT_TRUE(StyleOf(info.hwndList) & WS_VSCROLL);
  }
  EXPECT_FALSE(StyleOf(address) & CBS_SORT);
  EXPECT_FALSE(StyleOf(network) & CBS_SORT);
  HWND password = GetDlgItem(dialog, IDC_PASSWORD);
  EXPECT_TRUE(StyleOf(password) & ES_PASSWORD);
  EXPECT_TRUE(StyleOf(password) & ES_AUTOHSCROLL);
  // Bordered: the edit control draws the template's border as a sunken edge.
  EXPECT_TRUE((StyleOf(password) & WS_BORDER) || (GetWindowLongPtrW(password, GWL_EXSTYLE) & WS_EX_CLIENTEDGE));
  EXPECT_EQ(SendMessageW(password, EM_GETLIMITTEXT, 0, 0), 64);
  EXPECT_EQ((StyleOf(children[10]) & BS_TYPEMASK), BS_GROUPBOX);
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0),
            reinterpret_cast<LRESULT>(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_SETUP))));
}

// On any screen the dialog's caption and buttons are in view, and the whole
// dialog lies in the work area where it can: on a screen shorter than the
// dialog (the win32_dialogs_short_screen tests: 700 pixels, which it fits
// once its steps scroll, and 600, too short even for that), the operating steps scroll in a
// read-only field of the height left, all of their text still there.
TEST_F(Win32DialogsTest, TheDialogFitsTheWorkAreaWithItsButtonsInView) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT work = monitor.rcWork;
  auto inside = [](const RECT& r, const RECT& area) {
    return r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom;
  };
  RECT frame{};
  GetWindowRect(dialog, &frame);
  const std::string where = "dialog " + std::to_string(frame.left) + "," + std::to_string(frame.top) + " - " +
                            std::to_string(frame.right) + "," + std::to_string(frame.bottom) + " in a work area of " +
                            std::to_string(work.right - work.left) + "x" + std::to_string(work.bottom - work.top);
  SCOPED_TRACE(where);
  EXPECT_GE(frame.top, work.top) << "the caption in view";
  EXPECT_GE(frame.left, work.left);
  RECT client{};
  GetClientRect(dialog, &client);
  for (int id : {IDC_GENERATE, IDC_START, IDC_STOP, IDC_LINK}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(inside(RectIn(dialog, GetDlgItem(dialog, id)), client));
  }
  for (int id : {IDC_GENERATE, IDC_START, IDC_STOP}) {
    SCOPED_TRACE(id);
    RECT button{};
    GetWindowRect(GetDlgItem(dialog, id), &button);
    EXPECT_TRUE(inside(button, work)) << "on the screen";
  }
  // The steps: the one control that holds their text, first line to last.
  const char* first = ChineseDialogs() ? "操作步骤：" : "Steps:";
  const char* last = ChineseDialogs() ? "第五步" : "Step 5:";
  HWND steps = nullptr;
  for (HWND c : Children(dialog)) {
    if (TextOf(c).find(last) != std::string::npos) steps = c;
  }
  ASSERT_NE(steps, nullptr);
  EXPECT_EQ(TextOf(steps).rfind(first, 0), 0u);
  EXPECT_TRUE(inside(RectIn(dialog, steps), client));
  EXPECT_LT(RectIn(dialog, steps).bottom, RectIn(dialog, GetDlgItem(dialog, IDC_LINK)).top);
  // The dialog as its template makes it, against the work area.
  RECT full{0, 0, 199, ChineseDialogs() ? 299 : 340};
  MapDialogRect(dialog, &full);
  AdjustWindowRectEx(&full, static_cast<DWORD>(StyleOf(dialog)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
  RECT threeLines{0, 0, 0, 3 * 8};
  MapDialogRect(dialog, &threeLines);
  if (full.bottom - full.top > work.bottom - work.top) {
    // The dialog fits, unless the steps are down to three lines.
    const RECT field = RectIn(dialog, steps);
    if (field.bottom - field.top > threeLines.bottom) EXPECT_TRUE(inside(frame, work));
    EXPECT_EQ(ClassOf(steps), "Edit");
    EXPECT_TRUE(StyleOf(steps) & WS_VSCROLL);
    EXPECT_TRUE(StyleOf(steps) & ES_READONLY);
    EXPECT_FALSE(StyleOf(steps) & WS_TABSTOP);
    // Its text scrolls: more lines than it shows.
    EXPECT_GT(SendMessageW(steps, EM_GETLINECOUNT, 0, 0), 3);
  } else {
    EXPECT_TRUE(inside(frame, work));
    EXPECT_EQ(ClassOf(steps), "Static");
  }
}

TEST_F(Win32DialogsTest, TabOrderStartsAtGenerateAndPassesOverTheServerButtons) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  // The focus starts on the first tab stop.
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_GENERATE));
  // The dialog manager's next tab stop, as Tab moves the focus.
  std::vector<int> order;
  HWND at = GetNextDlgTabItem(dialog, nullptr, FALSE);
  for (int i = 0; i < 6 && at != nullptr; ++i) {
    order.push_back(GetDlgCtrlID(at));
    at = GetNextDlgTabItem(dialog, at, FALSE);
  }
  EXPECT_EQ(order, (std::vector<int>{1000, 1001, 1002, 1003, 1022, 1000}));
  // Shift+Tab goes back the same way.
  EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(dialog, GetDlgItem(dialog, IDC_GENERATE), TRUE)), IDC_LINK);
}

TEST_F(Win32DialogsTest, CombosCarryTheirEntriesAndThePreselection) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  HWND address = GetDlgItem(dialog, IDC_ADDRESS), network = GetDlgItem(dialog, IDC_NETWORK);
  // The entry without an address gets no item; the item data keeps the index.
  ASSERT_EQ(SendMessageW(address, CB_GETCOUNT, 0, 0), 2);
  wchar_t text[64] = {};
  SendMessageW(address, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text));
  EXPECT_EQ(Utf8(text), "10.0.0.5");
  EXPECT_EQ(SendMessageW(address, CB_GETITEMDATA, 0, 0), 0);
  EXPECT_EQ(SendMessageW(address, CB_GETITEMDATA, 1, 0), 2);
  EXPECT_EQ(SendMessageW(address, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(SendMessageW(network, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(network, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(ItemText(dialog, IDC_NETWORK), "Office-WLAN");
  EXPECT_EQ(ItemText(dialog, IDC_PASSWORD), "correct-horse");
  // No server, so only Start.
  EXPECT_TRUE(Enabled(dialog, IDC_START));
  EXPECT_FALSE(Enabled(dialog, IDC_STOP));
}

TEST_F(Win32DialogsTest, NothingIsPreselectedWithoutASavedAddress) {
  Write("VR30WlanConfig.xml", "<Root/>");
  networks_ = {Network(u"Lager 2", u"staple-42", false)};
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(SendDlgItemMessageW(dialog, IDC_ADDRESS, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendDlgItemMessageW(dialog, IDC_NETWORK, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(ItemText(dialog, IDC_NETWORK), "");
  EXPECT_EQ(ItemText(dialog, IDC_PASSWORD), "");
}

TEST_F(Win32DialogsTest, TypingInTheNetworkComboClearsItsSelectionAndPickingSetsTheKey) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  HWND network = GetDlgItem(dialog, IDC_NETWORK);
  HWND field = FindWindowExW(network, nullptr, L"Edit", nullptr);
  ASSERT_NE(field, nullptr);
  SendMessageW(field, EM_SETSEL, 0, -1);
  Type(field, L"Guest");
  EXPECT_EQ(window_->ComboSelection(IDC_NETWORK), -1);
  EXPECT_EQ(window_->ControlText(IDC_NETWORK), u"Guest");
  EXPECT_EQ(SendMessageW(network, CB_GETCOUNT, 0, 0), 2) << "typing adds no item";
  HWND password = GetDlgItem(dialog, IDC_PASSWORD);
  Type(password, L"typed");
  // Down in the field picks an item, as a pick in the list does: its key
  // replaces the typed one. After a text that is no item's, the first.
  SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(network), TRUE);
  auto down = [&] {
    PostMessageW(field, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(field, WM_KEYUP, VK_DOWN, 0xC0000001);
    Pump(dialog);
  };
  down();
  EXPECT_EQ(window_->ComboSelection(IDC_NETWORK), 0);
  EXPECT_EQ(ItemText(dialog, IDC_NETWORK), "Office-WLAN");
  EXPECT_EQ(ItemText(dialog, IDC_PASSWORD), "correct-horse");
  Type(password, L"typed");
  down();
  EXPECT_EQ(window_->ComboSelection(IDC_NETWORK), 1);
  EXPECT_EQ(ItemText(dialog, IDC_NETWORK), "Lager 2");
  EXPECT_EQ(ItemText(dialog, IDC_PASSWORD), "staple-42");
  // The password field takes at most 64 characters.
  SetWindowTextW(password, L"");
  Type(password, std::wstring(70, L'k'));
  EXPECT_EQ(GetWindowTextLengthW(password), 64);
}

TEST_F(Win32DialogsTest, EnterAndEscapeEndTheDialogUnlessAButtonHasTheFocus) {
  const struct {
    int focus;
    WPARAM key;
    bool ends;
  } cases[] = {
      {IDC_PASSWORD, VK_RETURN, true}, {IDC_NETWORK, VK_RETURN, true}, {IDC_NETWORK, VK_ESCAPE, true},
      {IDC_ADDRESS, VK_ESCAPE, true},  {IDC_GENERATE, VK_ESCAPE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "focus " << c.focus << " key " << c.key);
    HWND dialog = Open();
    ASSERT_NE(dialog, nullptr);
    HWND target = GetDlgItem(dialog, c.focus);
    if (HWND field = FindWindowExW(target, nullptr, L"Edit", nullptr)) target = field;
    SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, c.focus)), TRUE);
    // The key as it comes from the queue, through the dialog manager.
    PostMessageW(target, WM_KEYDOWN, c.key, 1);
    PostMessageW(target, WM_KEYUP, c.key, 0xC0000001);
    Pump(dialog);
    EXPECT_EQ(!IsWindow(dialog), c.ends);
  }
}

TEST_F(Win32DialogsTest, EnterOnTheFocusedGenerateButtonGenerates) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  int viewers = 0;
  WhenViewerRuns([&](CodeViewerWindow&) { ++viewers; });
  SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, IDC_GENERATE)), TRUE);
  PostMessageW(GetDlgItem(dialog, IDC_GENERATE), WM_KEYDOWN, VK_RETURN, 1);
  PostMessageW(GetDlgItem(dialog, IDC_GENERATE), WM_KEYUP, VK_RETURN, 0xC0000001);
  Pump(dialog);
  EXPECT_EQ(viewers, 1);
  EXPECT_TRUE(IsWindow(dialog)) << "still open after the viewer";
}

TEST_F(Win32DialogsTest, GenerateShowsTheThreeCodesInOrderAndRemovesTheKeyCode) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  struct Step {
    std::string title, caption;
    bool previous, next;
    HBITMAP bitmap;
    SIZE drawn;
  };
  std::vector<Step> steps;
  bool keyCodeWhileOpen = false, visibleWhenShown = false;
  std::string hint;
  std::vector<std::string> pageTexts;
  WhenViewerRuns([&](CodeViewerWindow& viewer) {
    HWND v = viewer.hwnd();
    keyCodeWhileOpen = fs::exists(KeyCode());
    visibleWhenShown = IsWindowVisible(v) != FALSE;
    EXPECT_EQ(GetWindow(v, GW_OWNER), dialog);
    hint = ItemText(v, IDC_CODE_HINT_ID);
    for (HWND c : Children(v)) {
      pageTexts.push_back(std::to_string(GetDlgCtrlID(c)) + " " + ClassOf(c) + " " + TextOf(c));
      if (ClassOf(c) == "Button") {
        EXPECT_NE(StyleOf(c) & BS_TYPEMASK, BS_DEFPUSHBUTTON) << "no default button";
      }
    }
    auto record = [&] {
      steps.push_back({TextOf(v), ItemText(v, IDC_CODE_CAPTION), Enabled(v, IDC_PREVIOUS), Enabled(v, IDC_NEXT),
                       viewer.picture().bitmap(), viewer.picture().DrawnSize()});
    };
    record();
    for (int i = 0; i < 3; ++i) {  // one press more than there are codes
      Click(v, IDC_NEXT);
      record();
    }
    Click(v, IDC_PREVIOUS);
    record();
  });
  {
    TitleAtShow shown(dialog);
    Click(dialog, IDC_GENERATE);
    // The template's "Dialog" is replaced before the viewer first shows.
    EXPECT_EQ(shown.title(), "IP设置码");
  }

  EXPECT_TRUE(keyCodeWhileOpen);
  EXPECT_TRUE(visibleWhenShown);
  EXPECT_EQ(hint, "提示：请使用KX57进入“无线扫描”配置界面，然后扫描该设置码");
  EXPECT_EQ(pageTexts, (std::vector<std::string>{
                           "-1 Static 提示：请使用KX57进入“无线扫描”配置界面，然后扫描该设置码",
                           "1018 Static ", "1019 Static IP设置码", "1023 Button 上一个",
                           "1024 Button 下一个"}));
  ASSERT_EQ(steps.size(), 5u);
  const struct {
    const char* caption;
    bool previous, next;
  } expected[] = {{"IP设置码", false, true},
                  {"wifi ssid 设置码", true, true},
                  {"wifi密钥 设置码", true, false},
                  {"wifi密钥 设置码", true, false},
                  {"wifi ssid 设置码", true, true}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].title, expected[i].caption);
    EXPECT_EQ(steps[i].caption, expected[i].caption);
    EXPECT_EQ(steps[i].previous, expected[i].previous);
    EXPECT_EQ(steps[i].next, expected[i].next);
    EXPECT_NE(steps[i].bitmap, nullptr);
    EXPECT_GT(steps[i].drawn.cx, 0);
  }
  EXPECT_NE(steps[0].bitmap, steps[1].bitmap);
  EXPECT_NE(steps[1].bitmap, steps[2].bitmap);
  EXPECT_FALSE(fs::exists(KeyCode()));
  EXPECT_TRUE(fs::exists(Dir() / "KX57ServerIpSetting.bmp"));
  EXPECT_TRUE(fs::exists(Dir() / "KX57WlanSSIDSetting.bmp"));
  // The dialog is as before.
  EXPECT_EQ(window_->ComboSelection(IDC_ADDRESS), 1);
  EXPECT_EQ(ItemText(dialog, IDC_NETWORK), "Office-WLAN");
}

TEST_F(Win32DialogsTest, WithoutAnSsidOnlyTheAddressCodeIsShown) {
  networks_.clear();
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  std::string caption;
  bool previous = true, next = true;
  WhenViewerRuns([&](CodeViewerWindow& viewer) {
    caption = ItemText(viewer.hwnd(), IDC_CODE_CAPTION);
    previous = Enabled(viewer.hwnd(), IDC_PREVIOUS);
    next = Enabled(viewer.hwnd(), IDC_NEXT);
    Click(viewer.hwnd(), IDC_NEXT);  // offers no page beyond it
    EXPECT_EQ(ItemText(viewer.hwnd(), IDC_CODE_CAPTION), "IP设置码");
  });
  Click(dialog, IDC_GENERATE);
  EXPECT_EQ(caption, "IP设置码");
  EXPECT_FALSE(previous);
  EXPECT_FALSE(next);
  EXPECT_FALSE(fs::exists(Dir() / "KX57WlanSSIDSetting.bmp"));
}

TEST_F(Win32DialogsTest, AMissingBitmapShowsNoCodeButANoticeUnderItsCaption) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  bool hadPicture = false, pictureAfter = true;
  std::string caption;
  WhenViewerRuns([&](CodeViewerWindow& viewer) {
    hadPicture = viewer.picture().bitmap() != nullptr;
    fs::remove(Dir() / "KX57WlanSSIDSetting.bmp");
    Click(viewer.hwnd(), IDC_NEXT);
    pictureAfter = viewer.picture().bitmap() != nullptr;
    caption = ItemText(viewer.hwnd(), IDC_CODE_CAPTION);
  });
  Click(dialog, IDC_GENERATE);
  EXPECT_TRUE(hadPicture);
  EXPECT_FALSE(pictureAfter) << "the address code must not stay under the SSID's caption";
  EXPECT_EQ(caption, "wifi ssid 设置码");
}

// The viewer is sized for its widest code before it shows, so stepping
// through the codes neither clips one nor makes the window jump.
TEST_F(Win32DialogsTest, TheViewerGrowsToShowItsWidestCodeWhole) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  SetDlgItemTextW(dialog, IDC_PASSWORD, std::wstring(48, L'k').c_str());  // as long a key as one code holds
  std::vector<SIZE> sizes;
  SIZE picture{}, drawn{};
  bool nextInside = false;
  WhenViewerRuns([&](CodeViewerWindow& viewer) {
    HWND v = viewer.hwnd();
    sizes.push_back(SizeOf(v));
    Click(v, IDC_NEXT);
    sizes.push_back(SizeOf(v));
    Click(v, IDC_NEXT);
    sizes.push_back(SizeOf(v));
    RECT client{};
    GetClientRect(viewer.picture().hwnd(), &client);
    picture = SIZE{client.right, client.bottom};
    drawn = viewer.picture().DrawnSize();
    RECT dialogClient{};
    GetClientRect(v, &dialogClient);
    const RECT next = RectIn(v, GetDlgItem(v, IDC_NEXT));
    nextInside = next.right <= dialogClient.right && next.bottom <= dialogClient.bottom;
  });
  Click(dialog, IDC_GENERATE);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_GT(drawn.cx, 1000) << "the test's key code should be wide";
  EXPECT_GE(picture.cx, drawn.cx);
  EXPECT_GE(picture.cy, drawn.cy);
  EXPECT_TRUE(nextInside);
  for (const SIZE& s : sizes) {
    EXPECT_EQ(s.cx, sizes[0].cx);
    EXPECT_EQ(s.cy, sizes[0].cy);
  }
  EXPECT_LE(sizes[0].cx, GetSystemMetrics(SM_CXSCREEN));
}

// A code wider than the screen is shrunk by a whole divisor of its module
// width only as far as 2 pixels a module, which a scanner still reads off a
// screen; one that would need less is not shown, and its page says how to
// print the codes instead.
TEST_F(Win32DialogsTest, ACodeWiderThanTheScreenShrinksNoFurtherThanTwoPixelsAModule) {
  const int screen = GetSystemMetrics(SM_CXSCREEN);
  const struct {
    const char* name;
    int module;  // pixels
    bool shown;
  } cases[] = {
      {"4-pixel modules, shown at 2", 4, true},
      {"2-pixel modules, not shown", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wider than the screen, but whole at half its size.
    BarcodePicture wide;
    wide.width = screen + screen / 2;
    wide.height = 60;
    wide.black.assign(static_cast<std::size_t>(wide.width) * wide.height, 0);
    for (int y = 0; y < wide.height; ++y) {
      for (int x = 0; x + c.module <= wide.width; x += 4 * c.module) {
        for (int dx = 0; dx < c.module; ++dx) wide.black[static_cast<std::size_t>(y) * wide.width + x + dx] = 1;
      }
    }
    const std::vector<unsigned char> bmp = EncodeBmp(wide);
    const fs::path file = Dir() / "wide.bmp";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()),
                                                static_cast<std::streamsize>(bmp.size()));
    SettingCodeSet codes;
    codes.files = {Utf16ToUtf8(file.u16string())};
    codes.captions = {"wifi密钥 设置码"};
    CodeViewerWindow viewer(nullptr, codes);
    int module = 0;
    SIZE drawn{}, picture{}, size{};
    bool hasBitmap = false;
    viewer.onShown = [&](CodeViewerWindow& v) {
      hasBitmap = v.picture().bitmap() != nullptr;
      if (hasBitmap) module = NarrowestBar(v.picture().bitmap());
      drawn = v.picture().DrawnSize();
      RECT client{};
      GetClientRect(v.picture().hwnd(), &client);
      picture = SIZE{client.right, client.bottom};
      size = SizeOf(v.hwnd());
      SendMessageW(v.hwnd(), WM_COMMAND, IDCANCEL, 0);
    };
    viewer.Run();
    EXPECT_LE(size.cx, screen);
    EXPECT_EQ(hasBitmap, c.shown);
    if (c.shown) {
      EXPECT_EQ(module, c.module);
      EXPECT_EQ(drawn.cx, wide.width / 2);
      EXPECT_EQ(drawn.cy, 30);
      EXPECT_GE(picture.cx, drawn.cx);
    }
  }
}

// What GDI puts on the printer's page: at 150 dpi (the coarsest a printer
// has) every module of every code is where the sheet lays it, read at the
// middle of each module across the bars; with a printer's unprintable
// margin, everything moves by it.
TEST_F(Win32DialogsTest, ThePrintedPageHoldsEachModuleWhereTheSheetLaysIt) {
  const std::vector<SheetCode> codes = {
      {SettingCodeKind::kServerAddress, "$$%^6002_192.168.1.20"},
      {SettingCodeKind::kNetworkKey, "$$%^6005_" + std::string(63, 'k')}};
  std::vector<SheetPage> pages;
  std::string error;
  ASSERT_TRUE(LayOutCodeSheet(codes, &pages, &error)) << error;
  constexpr double kDpi = 150;
  const int width = static_cast<int>(kSheetPageWidthMm * kDpi / 25.4);
  const int height = static_cast<int>(kSheetPageHeightMm * kDpi / 25.4);
  for (int offset : {0, 25}) {
    for (std::size_t p = 0; p < pages.size(); ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1) + ", margin " + std::to_string(offset));
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = width;
      info.bmiHeader.biHeight = -height;  // top-down
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      void* bits = nullptr;
      HDC dc = CreateCompatibleDC(nullptr);
      HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
      ASSERT_NE(dib, nullptr);
      HGDIOBJ old = SelectObject(dc, dib);
      const RECT all{0, 0, width, height};
      FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      DrawSheetPage(dc, pages[p], kDpi, kDpi, offset, offset);
      GdiFlush();
      const auto* pixels = static_cast<const std::uint32_t*>(bits);
      auto black = [&](double mmX, double mmY) {
        const int x = static_cast<int>(mmX * kDpi / 25.4) - offset;
        const int y = static_cast<int>(mmY * kDpi / 25.4) - offset;
        return (pixels[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF) == 0;
      };
      const std::vector<bool> modules = Code128Modules(Code128SymbolValues(codes[p].text));
      const SheetPage& page = pages[p];
      const double row = page.barsTop + page.barsHeight / 2;
      int wrong = 0;
      for (std::size_t k = 0; k < modules.size(); ++k) {
        wrong += black(page.barsLeft + (k + 0.5) * page.moduleMm, row) != modules[k];
      }
      EXPECT_EQ(wrong, 0) << "of " << modules.size() << " modules";
      for (int q = 1; q <= 10; ++q) {  // the quiet zones stay white
        EXPECT_FALSE(black(page.barsLeft - q * page.moduleMm + page.moduleMm / 2, row));
        EXPECT_FALSE(black(page.barsLeft + page.barsWidth + q * page.moduleMm - page.moduleMm / 2, row));
      }
      SelectObject(dc, old);
      DeleteObject(dib);
      DeleteDC(dc);
    }
  }
}

// Ctrl+P, with the focus on a button of the viewer, offers the printer
// dialog (here a stand-in that cancels), whatever page is showing.
TEST_F(Win32DialogsTest, CtrlPInTheViewerOffersThePrinter) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  int offered = 0;
  HWND owner = nullptr;
  window_->onViewerShown = [&](CodeViewerWindow& viewer) {
    viewer.choosePrinter = [&](HWND o) {
      ++offered;
      owner = o;
      PostMessageW(o, WM_COMMAND, IDCANCEL, 0);
      return static_cast<HDC>(nullptr);  // cancelled
    };
    // Closed after a while all the same, should the key go astray.
    SetTimer(viewer.hwnd(), 1, 10000, [](HWND v, UINT, UINT_PTR, DWORD) {
      PostMessageW(v, WM_COMMAND, IDCANCEL, 0);
    });
    HWND next = GetDlgItem(viewer.hwnd(), IDC_NEXT);
    SetFocus(next);
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    PostMessageW(next, WM_KEYDOWN, 'P', 0);
  };
  Click(dialog, IDC_GENERATE);
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
  EXPECT_EQ(offered, 1);
  EXPECT_NE(owner, nullptr);
  EXPECT_TRUE(TakeMessages().empty()) << "cancelling says nothing";
}

TEST_F(Win32DialogsTest, GenerateWithoutAnAddressSaysSoInAPlainMessageBox) {
  Write("VR30WlanConfig.xml", "<Root/>");
  HWND dialog = Open(true);
  ASSERT_NE(dialog, nullptr);
  int viewers = 0;
  WhenViewerRuns([&](CodeViewerWindow&) { ++viewers; });
  MessageBoxWatcher watcher;
  Click(dialog, IDC_GENERATE);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].caption, "WlanSetupTool");
  EXPECT_EQ(watcher.seen[0].text, "请填写IP地址");
  // One button, the system's own OK (Wine's Chinese one in this locale).
  EXPECT_EQ(watcher.seen[0].buttons, (std::vector<std::string>{ChineseDialogs() ? "确定" : "OK"}));
  EXPECT_FALSE(watcher.seen[0].icon);
  EXPECT_EQ(viewers, 0);
}

TEST_F(Win32DialogsTest, AFailedProbeAtStartUpSaysTheServerIsNotStartedAndLeavesBothButtons) {
  server_.probe = [] { return EventPresence::kFailed; };
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"服务还未启动"}));
  EXPECT_TRUE(Enabled(dialog, IDC_START));
  EXPECT_TRUE(Enabled(dialog, IDC_STOP));
}

TEST_F(Win32DialogsTest, StartAndStopTurnTheButtonsAndMoveTheFocus) {
  std::deque<EventPresence> probes = {EventPresence::kAbsent, EventPresence::kAbsent, EventPresence::kPresent,
                                      EventPresence::kAbsent, EventPresence::kAbsent};
  int launches = 0, stops = 0;
  server_.probe = [&] {
    EventPresence p = probes.empty() ? EventPresence::kAbsent : probes.front();
    if (!probes.empty()) probes.pop_front();
    return p;
  };
  server_.launch = [&](const std::string&) { return ++launches, true; };
  server_.setExitEvent = [&] { ++stops; };
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, IDC_START)), TRUE);
  Click(dialog, IDC_START);
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(Enabled(dialog, IDC_START));
  EXPECT_TRUE(Enabled(dialog, IDC_STOP));
  // The clicked button is disabled now: the focus is on the other, so that
  // Enter does not fall to the link.
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_STOP));
  Click(dialog, IDC_STOP);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(Enabled(dialog, IDC_START));
  EXPECT_FALSE(Enabled(dialog, IDC_STOP));
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_START));
  // A start whose server does not come up says so and changes nothing.
  Click(dialog, IDC_START);
  EXPECT_EQ(launches, 2);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"启动服务失败"}));
  EXPECT_TRUE(Enabled(dialog, IDC_START));
  EXPECT_FALSE(Enabled(dialog, IDC_STOP));
}

// In the UI language's words: the Qt dialog's English where it is not Chinese.
TEST_F(Win32DialogsTest, TheLinkOpensTheGuideOrSaysWhereItIs) {
  const struct {
    const char* url;
    const char* message;  // null: opened
  } cases[] = {
      {"C:\\windows\\system32\\hostname.exe", nullptr},
      {"C:\\keyferry\\nowhere\\setup-guide.md",
       ChineseDialogs() ? "无法打开操作指南，请手动打开：\nC:\\keyferry\\nowhere\\setup-guide.md"
                        : "The setup guide could not be opened. Open it yourself:\nC:\\keyferry\\nowhere\\setup-guide.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    testing::ScopedEnv url("KEYFERRY_GUIDE_URL", std::string(c.url));
    HWND dialog = Open();
    ASSERT_NE(dialog, nullptr);
    // What SysLink tells its dialog on a click.
    NMLINK click{};
    click.hdr.hwndFrom = GetDlgItem(dialog, IDC_LINK);
    click.hdr.idFrom = IDC_LINK;
    click.hdr.code = NM_CLICK;
    SendMessageW(dialog, WM_NOTIFY, IDC_LINK, reinterpret_cast<LPARAM>(&click));
    EXPECT_EQ(TakeMessages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    DestroyWindow(dialog);
  }
  // Without the variable the guide is the one installed beside the program.
  testing::ScopedEnv none("KEYFERRY_GUIDE_URL", std::nullopt);
  const std::wstring guide = GuideUrl();
  EXPECT_TRUE(guide.ends_with(L"\\setup-guide.html")) << Utf8(guide);
}

// A code that cannot be written is told before the viewer opens, and the
// viewer offers the codes that were made, each under its own caption.
TEST_F(Win32DialogsTest, TheViewerOffersOnlyTheCodesThatWereMade) {
  // A folder where the SSID code's bitmap would go.
  fs::create_directory(Dir() / "KX57WlanSSIDSetting.bmp");
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  std::size_t messagesWhenShown = 99;
  std::vector<std::string> captions;
  bool lastHasNext = true;
  WhenViewerRuns([&](CodeViewerWindow& viewer) {
    messagesWhenShown = messages_.size();
    HWND v = viewer.hwnd();
    captions.push_back(ItemText(v, IDC_CODE_CAPTION));
    Click(v, IDC_NEXT);
    captions.push_back(ItemText(v, IDC_CODE_CAPTION));
    Click(v, IDC_NEXT);
    captions.push_back(ItemText(v, IDC_CODE_CAPTION));
    lastHasNext = Enabled(v, IDC_NEXT);
  });
  Click(dialog, IDC_GENERATE);
  const std::vector<std::string> messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("生成设置码失败", 0), 0u) << messages[0];
  EXPECT_EQ(messagesWhenShown, 1u);
  EXPECT_EQ(captions, (std::vector<std::string>{"IP设置码", "wifi密钥 设置码", "wifi密钥 设置码"}));
  EXPECT_FALSE(lastHasNext);
}

// An SSID that the ANSI code page cannot hold makes no code with "?" in its
// place; the message says what a Windows user can do about it.
TEST_F(Win32DialogsTest, AnSsidTheCodePageCannotHoldIsRefusedSayingWhatToDo) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8, which holds every SSID";
  networks_ = {Network(u"\u16a0\u16a2\u16a6", u"runic-key", true)};  // Runic, in no ANSI code page
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  int viewers = 0;
  WhenViewerRuns([&](CodeViewerWindow&) { ++viewers; });
  Click(dialog, IDC_GENERATE);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"SSID含有当前字符集（" + LocaleCharsetName() +
                                                      "）无法表示的字符，" + CharsetAdviceDialogText()}));
  EXPECT_EQ(viewers, 0);
  EXPECT_FALSE(fs::exists(Dir() / "KX57ServerIpSetting.bmp"));
}

TEST_F(Win32DialogsTest, LoggingOffWhileTheViewerIsOpenRemovesTheKeyCode) {
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  bool before = false, after = true;
  WhenViewerRuns([&](CodeViewerWindow&) {
    before = fs::exists(KeyCode());
    SendMessageW(dialog, WM_ENDSESSION, TRUE, 0);
    after = fs::exists(KeyCode());
  });
  Click(dialog, IDC_GENERATE);
  EXPECT_TRUE(before);
  EXPECT_FALSE(after);
}

TEST_F(Win32DialogsTest, AFolderThatCannotBeUsedIsToldAndTheDialogDoesNotOpen) {
  const fs::path file = Dir() / "not-a-folder";
  std::ofstream(file) << "x";
  SetupDialogWindow window(Utf16ToUtf8(file.u16string()), discovery_, server_);
  std::vector<std::string> messages;
  window.onMessage = [&](const std::string& m) { messages.push_back(m); };
  std::string error;
  EXPECT_EQ(window.Create(&error), nullptr);
  EXPECT_FALSE(error.empty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind(ChineseDialogs() ? "本工具的文件目录无法使用，请检查后重试：\n"
                                                : "The tool's folders cannot be used. Check them and try again:\n",
                              0),
            0u)
      << messages[0];
}

// Where the user's UI language is not Chinese (win32_dialogs_english, in
// en_US.UTF-8), the dialog, its message boxes and the viewer speak English,
// with the same controls in the same order.
TEST_F(Win32DialogsTest, EnglishOutsideAChineseUiLanguage) {
  if (ChineseDialogs()) GTEST_SKIP() << "the UI language is Chinese here";
  HWND dialog = Open();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(TextOf(dialog), "KX57 Wireless Scan Setup Tool   v1.1.0");
  const struct {
    int id;
    const char* cls;
    const char* text;
  } expected[] = {
      {1000, "Button", "Generate"},
      {kStatic, "Static", "1. IP address:"},
      {1001, "ComboBox", "10.0.0.5"},
      {kStatic, "Static", "SSID:"},
      {1002, "ComboBox", "Office-WLAN"},
      {kStatic, "Static", "Password:"},
      {1003, "Edit", "correct-horse"},
      {1012, "Button", "Stop"},
      {1014, "Button", "Start"},
      {kStatic, "Static", "2. Wi-Fi router:"},
      {kStatic, "Button", "Generate setting codes"},
      {kStatic, "Static",
       "Steps:\n\nStep 1: click \"Start\"\nStep 2: choose the IP address and the Wi-Fi network, and generate "
       "the setting codes\nStep 3: on the KX57, open the \"Wireless scan\" settings screen and scan the IP setting "
       "code, the Wi-Fi SSID setting code and the Wi-Fi password setting code, in this order\nStep 4: once the "
       "KX57 reports that it is connected, start scanning; the scanned data appears where the cursor is on the PC\n"
       "Step 5: to finish, click \"Stop\", then close the program"},
      {1022, "SysLink", "<a>Open the setup guide</a>"},
  };
  const std::vector<HWND> children = Children(dialog);
  ASSERT_EQ(children.size(), std::size(expected));
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "control " << i);
    EXPECT_EQ(GetDlgCtrlID(children[i]), expected[i].id);
    EXPECT_EQ(ClassOf(children[i]), expected[i].cls);
    EXPECT_EQ(children[i] == GetDlgItem(dialog, IDC_ADDRESS) ? ItemText(dialog, IDC_ADDRESS) : TextOf(children[i]),
              expected[i].text);
  }

  // The message boxes, the fixed ones and Generate's notices.
  networks_ = {Network(u"\u16a0\u16a2\u16a6", u"runic-key", true)};  // Runic, in no ANSI code page
  dialog = Open();
  ASSERT_NE(dialog, nullptr);
  Click(dialog, IDC_GENERATE);
  EXPECT_EQ(TakeMessages(),
            (std::vector<std::string>{"The SSID holds characters that the current character set (" +
                                      LocaleCharsetName() + ") cannot represent. " +
                                      CharsetAdviceDialogText(DialogLanguage::kEnglish)}));
  Write("VR30WlanConfig.xml", "<Root/>");
  adapters_ = {Adapter(u"192.168.1.20")};
  dialog = Open();
  ASSERT_NE(dialog, nullptr);
  Click(dialog, IDC_GENERATE);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"Please choose an IP address"}));

  // The viewer: its hint, captions and buttons.
  Write("VR30WlanConfig.xml", "<Root><ServerConfig><ServerIp>10.0.0.5</ServerIp></ServerConfig></Root>");
  adapters_ = {Adapter(u"10.0.0.5")};
  networks_ = {Network(u"Office-WLAN", u"correct-horse", true)};
  dialog = Open();
  ASSERT_NE(dialog, nullptr);
  std::vector<std::string> seen;
  WhenViewerRuns([&](CodeViewerWindow& viewer) {
    HWND v = viewer.hwnd();
    seen = {TextOf(v), ItemText(v, IDC_CODE_HINT_ID), ItemText(v, IDC_CODE_CAPTION_ID), ItemText(v, IDC_PREVIOUS_ID),
            ItemText(v, IDC_NEXT_ID)};
    SendMessageW(v, WM_COMMAND, MAKEWPARAM(IDC_NEXT_ID, BN_CLICKED), 0);
    seen.push_back(TextOf(v));
    SendMessageW(v, WM_COMMAND, MAKEWPARAM(IDC_NEXT_ID, BN_CLICKED), 0);
    seen.push_back(ItemText(v, IDC_CODE_CAPTION_ID));
  });
  Click(dialog, IDC_GENERATE);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "IP setting code",
                      "Tip: on the KX57, open the \"Wireless scan\" settings screen, then scan this setting code",
                      "IP setting code", "Previous", "Next", "Wi-Fi SSID setting code",
                      "Wi-Fi password setting code"}));
}

}  // namespace
}  // namespace keyferry

int main(int argc, char** argv) {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES | ICC_LINK_CLASS};
  InitCommonControlsEx(&controls);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  CoUninitialize();
  return status;
}
