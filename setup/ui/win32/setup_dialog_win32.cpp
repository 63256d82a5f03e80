/*
 * Connects the main dialog's window with the shared logic in both directions: window messages go
 * from Proc through Handle to logic_, and logic_ calls back through the view methods to read and
 * change the controls. Proc ties the window to its object at WM_INITDIALOG, so nothing reaches
 * Handle earlier. Run and Create share this path and differ in modal_, which decides how the
 * window is closed. A failed start is passed back through initFailed_ and initError_, since it
 * happens inside the call that creates the dialog.
 */
#include "setup/ui/win32/setup_dialog_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.h"
#include "setup/codes/setting_codes.h"
#include "setup/ui/win32/dialog_language_win32.h"
#include "setup/ui/win32/resource.h"

namespace keyferry {
namespace {

// The resource script uses the _ID macros and this code the shared constants; if the two drift
// apart, compilation stops here instead of clicks going to the wrong control.
static_assert(IDC_GENERATE == IDC_GENERATE_ID && IDC_ADDRESS == IDC_ADDRESS_ID &&
              IDC_NETWORK == IDC_NETWORK_ID && IDC_PASSWORD == IDC_PASSWORD_ID && IDC_STOP == IDC_STOP_ID &&
              IDC_START == IDC_START_ID && IDC_LINK == IDC_LINK_ID);

// wchar_t is a 16-bit unit on Windows, so copying unit by unit keeps surrogate pairs whole.
std::wstring W(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::wstring W(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::u16string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One more than the length, for the terminating null: "abc" needs 4 units. The count
  // GetWindowTextW returns decides what is kept, as the length asked for first can be larger than
  // the text.
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
  const int n = GetWindowTextW(window, buffer.data(), length + 1);
  return std::u16string(buffer.begin(), buffer.begin() + std::max(0, n));
}

std::u16string ItemText(HWND combo, int item) {
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, item, 0);
  // An index that is no item's gives an empty text.
  if (length == CB_ERR) return {};
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
  SendMessageW(combo, CB_GETLBTEXT, item, reinterpret_cast<LPARAM>(buffer.data()));
  return std::u16string(buffer.begin(), buffer.begin() + length);
}

std::wstring ProgramDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD n = 0;
  // A return value equal to the buffer size means the path was cut off, so the buffer doubles and
  // the call is repeated: 260, 520, 1040 and so on.
  while ((n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) >= buffer.size()) {
    buffer.resize(buffer.size() * 2);
  }
  std::wstring path(buffer.data(), n);
  // Leaves out the last separator, so whoever appends a file name has to add one.
  return path.substr(0, path.find_last_of(L"\\/"));
}

}  // namespace

std::wstring GuideUrl() {
  const wchar_t* configured = _wgetenv(L"KEYFERRY_GUIDE_URL");
  // A variable that is set but empty counts as not set.
  if (configured != nullptr && *configured != L'\0') return configured;
  return ProgramDirectory() + L"\\setup-guide.html";
}

// logic_ is built before dialog_ is initialised, so the logic's constructor must not call back
// into the view.
SetupDialogWindow::SetupDialogWindow(std::string dataDir, DiscoveryPorts discovery, ServerControlPorts server)
    : logic_(*this, std::move(dataDir), std::move(discovery), std::move(server)) {}

bool SetupDialogWindow::Run(std::string* error) {
  // Must be set before the dialog is created, since WM_INITDIALOG already reads it inside the call
  // below.
  modal_ = true;
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), DialogTemplate(IDD_SETUP), nullptr, Proc,
                          reinterpret_cast<LPARAM>(this));
  if (initFailed_) *error = initError_;
  return !initFailed_;
}

HWND SetupDialogWindow::Create(std::string* error) {
  HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), DialogTemplate(IDD_SETUP), nullptr, Proc,
                                           reinterpret_cast<LPARAM>(this));
  if (initFailed_) {
    *error = initError_;
    // After a failed start Handle leaves a modeless window standing, so it is destroyed here.
    if (dialog != nullptr) DestroyWindow(dialog);
    return nullptr;
  }
  if (dialog != nullptr) ShowWindow(dialog, SW_SHOW);
  return dialog;
}

INT_PTR CALLBACK SetupDialogWindow::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<SetupDialogWindow*>(lParam);
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    self->dialog_ = dialog;
  }
  auto* self = reinterpret_cast<SetupDialogWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
  // Some messages arrive before WM_INITDIALOG. There is no object to pass them to yet, so FALSE
  // leaves them to the dialog manager.
  return self != nullptr ? self->Handle(message, wParam, lParam) : FALSE;
}

bool SetupDialogWindow::OnInitDialog() {
  // LoadIconW returns a shared icon, which must not be destroyed.
  icon_ = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_SETUP));
  SendMessageW(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(dialog_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  SendDlgItemMessageW(dialog_, IDC_PASSWORD, EM_LIMITTEXT, kPasswordFieldUnits, 0);
  FitWorkArea();
  if (!logic_.OnInitDialog(&initError_)) {
    initFailed_ = true;
    // The reason names the folder; the first line says what it means.
    ShowMessage(DialogWords("本工具的文件目录无法使用，请检查后重试：\n") + initError_);
    return false;
  }
  return true;
}

// A screen too short for the dialog (a large CJK font makes it some 920
// pixels tall) would hide its top or bottom. The operating steps under the
// buttons then take the height that is left, in a read-only field that
// scrolls, the link moves up under them, and the dialog is placed inside
// the work area; every button stays in view.
void SetupDialogWindow::FitWorkArea() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(dialog_, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT work = monitor.rcWork;
  RECT frame{};
  GetWindowRect(dialog_, &frame);
  // The height in pixels that does not fit: a dialog of 920 in a work area of 700 gives 220. Zero
  // or less leaves the steps alone.
  const int excess = (frame.bottom - frame.top) - (work.bottom - work.top);
  // The steps: the tallest text of the dialog.
  HWND steps = nullptr;
  RECT place{};
  for (HWND c = GetWindow(dialog_, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t name[16] = {};
    GetClassNameW(c, name, 16);
    RECT r{};
    GetWindowRect(c, &r);
    // Turns both corners of the rectangle from screen into client coordinates, which child windows
    // are placed in.
    MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&r), 2);
    if (lstrcmpiW(name, L"Static") == 0 && (steps == nullptr || r.bottom - r.top > place.bottom - place.top)) {
      steps = c;
      place = r;
    }
  }
  if (excess > 0 && steps != nullptr) {
    // Room for three lines at least.
    RECT lines{0, 0, 0, 3 * 8};
    MapDialogRect(dialog_, &lines);
    // With steps 300 tall, an excess of 220 and three lines taking 60, the height becomes 80 and
    // shrink 220. With an excess of 280 the minimum of 60 wins, shrink is 240, and 40 pixels still
    // hang over.
    const int height = std::max<int>(place.bottom - place.top - excess, lines.bottom);
    const int shrink = (place.bottom - place.top) - height;
    std::wstring text;
    for (wchar_t c : WindowText(steps)) {
      // An edit control breaks lines at CR LF, while the static text has a bare LF.
      if (c == L'\n') text += L'\r';
      text += c;
    }
    HWND field = CreateWindowExW(0, L"EDIT", text.c_str(),
                                 WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY,
                                 place.left, place.top, place.right - place.left, height, dialog_, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    // If the steps are no taller than three lines already, shrink is zero or negative; the new
    // field gains nothing and is thrown away below.
    if (field != nullptr && shrink > 0) {
      SendMessageW(field, WM_SETFONT, SendMessageW(steps, WM_GETFONT, 0, 0), FALSE);
      // In the steps' place in the dialog's order.
      SetWindowPos(field, steps, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      // Only now, because the old control supplied the font and the position in the order.
      DestroyWindow(steps);
      for (HWND c = GetWindow(dialog_, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(c, &r);
        MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&r), 2);
        // Moves only what began at or below the old bottom of the steps. The new field starts at
        // place.top and stays.
        if (r.top >= place.bottom) {
          SetWindowPos(c, nullptr, r.left, r.top - shrink, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
      }
      SetWindowPos(dialog_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top - shrink,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    } else if (field != nullptr) {
      DestroyWindow(field);
    }
  }
  // Read again, because the height may just have changed.
  GetWindowRect(dialog_, &frame);
  const int width = frame.right - frame.left, tall = frame.bottom - frame.top;
  // The outer max lets the left and top edges win when the dialog is still too large: at top 20
  // and 740 tall in a work area from 0 to 700, min gives -40 and max gives 0, so the caption stays
  // in view.
  const int x = std::max<int>(work.left, std::min<int>(frame.left, work.right - width));
  const int y = std::max<int>(work.top, std::min<int>(frame.top, work.bottom - tall));
  if (x != frame.left || y != frame.top) {
    SetWindowPos(dialog_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

INT_PTR SetupDialogWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      if (!OnInitDialog()) {
        // EndDialog is for modal dialogs only; a modeless one is left for Create to destroy.
        if (modal_) EndDialog(dialog_, IDCANCEL);
        return FALSE;
      }
      // The focus goes to the first tab stop, the Generate button.
      return TRUE;
    case WM_COMMAND: {
      const int id = LOWORD(wParam), code = HIWORD(wParam);
      if (id == IDC_GENERATE && code == BN_CLICKED) logic_.OnBnClickedGenerate();
      if (id == IDC_START && code == BN_CLICKED) logic_.OnBnClickedStart();
      if (id == IDC_STOP && code == BN_CLICKED) logic_.OnBnClickedStop();
      if (id == IDC_NETWORK && code == CBN_EDITCHANGE) networkTyped_ = true;
      if (id == IDC_NETWORK && code == CBN_SELCHANGE) {
        // Cleared before the logic runs: at this notification the field may still show the old
        // text, and ComboSelection would then answer -1 for a real pick.
        networkTyped_ = false;
        logic_.OnCbnSelchangeSsid();
      }
      // Enter (when no button has the focus), Escape and the close box end
      // the dialog.
      if (id == IDOK || id == IDCANCEL) {
        if (modal_) {
          EndDialog(dialog_, id);
        } else {
          DestroyWindow(dialog_);
        }
      }
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* note = reinterpret_cast<const NMHDR*>(lParam);
      // NM_CLICK comes from the mouse, NM_RETURN from Enter on the focused link.
      if (note->idFrom == IDC_LINK && (note->code == NM_CLICK || note->code == NM_RETURN)) OpenGuide();
      return TRUE;
    }
    case WM_ENDSESSION:
      // Logging off while the viewer is open: the key code goes as when
      // the viewer closes.
      if (wParam) {
        const SetupPaths& paths = logic_.session().paths;
        SettingCodeMaker(paths.codesDir, paths.secretCodesDir, nullptr).RemovePasswdSettingCode();
      }
      return TRUE;
  }
  return FALSE;
}

void SetupDialogWindow::OpenGuide() {
  const std::wstring url = GuideUrl();
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(dialog_, L"open", url.c_str(), nullptr, nullptr,
                                                              SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; anything up to 32 is an error code.
  if (result > 32) return;
  const std::u16string where(url.begin(), url.end());
  ShowMessage(DialogWords("无法打开操作指南，请手动打开：\n") + Utf16ToUtf8(where));
}

void SetupDialogWindow::AddComboItem(int combo, const std::u16string& text, std::size_t data) {
  const std::wstring item = W(text);
  const LRESULT at = SendDlgItemMessageW(dialog_, combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
  // A negative result means that nothing was added. The data is the caller's own index, which can
  // differ from the item's position: when an adapter without an address is skipped, item 1 carries
  // 2.
  if (at >= 0) SendDlgItemMessageW(dialog_, combo, CB_SETITEMDATA, at, static_cast<LPARAM>(data));
}

void SetupDialogWindow::SetComboSelection(int combo, int item) {
  SendDlgItemMessageW(dialog_, combo, CB_SETCURSEL, item, 0);
  // CB_SETCURSEL sends no CBN_SELCHANGE, so the flag has to be cleared here as well.
  if (combo == IDC_NETWORK) networkTyped_ = false;
}

int SetupDialogWindow::ComboSelection(int combo) const {
  HWND box = GetDlgItem(dialog_, combo);
  const int item = static_cast<int>(SendMessageW(box, CB_GETCURSEL, 0, 0));
  if (item < 0) return -1;
  // A text typed into the field that is not the selected item's is no
  // selection.
  if (combo == IDC_NETWORK && networkTyped_ && WindowText(box) != ItemText(box, item)) return -1;
  return item;
}

std::size_t SetupDialogWindow::ComboItemData(int combo, int item) const {
  return static_cast<std::size_t>(SendDlgItemMessageW(dialog_, combo, CB_GETITEMDATA, item, 0));
}

std::u16string SetupDialogWindow::ControlText(int control) const {
  return WindowText(GetDlgItem(dialog_, control));
}

void SetupDialogWindow::SetControlText(int control, const std::u16string& text) {
  SetDlgItemTextW(dialog_, control, W(text).c_str());
}

void SetupDialogWindow::EnableControl(int control, bool enabled) {
  EnableWindow(GetDlgItem(dialog_, control), enabled);
}

void SetupDialogWindow::SetFocus(int control) {
  // Goes through the dialog manager instead of the SetFocus function, so that its default-button
  // state follows the focus. TRUE says that wParam is a window handle.
  SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog_, control)), TRUE);
}

void SetupDialogWindow::ShowMessage(const std::string& text) {
  // Callers in this file pass text that is already translated and has a path or reason added;
  // having no English copy of its own, it comes through unchanged.
  const std::string shown = DialogWords(text);
  if (onMessage) {
    onMessage(shown);
    return;
  }
  MessageBoxW(dialog_, W(shown).c_str(), W(kMessageBoxCaption).c_str(), MB_OK);
}


void SetupDialogWindow::ShowSettingCodes(const SettingCodeSet& codes) {
  CodeViewerWindow viewer(dialog_, codes);
  // Set before Run, which returns only after the viewer has closed; the viewer object lives no
  // longer than this call.
  viewer.onShown = onViewerShown;
  viewer.Run();
}

}  // namespace keyferry
