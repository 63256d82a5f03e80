// Pictures of the Win32 setup dialog, the viewer with its three codes and a
// message box, as the screen shows them (frames included), in PNG files
// written through the Windowing Imaging Component: a made-up PC (two
// addresses, two stored networks) and no server, as the Qt screenshots.
// Run by `make screenshots` under Wine on a private X server, in a Chinese
// locale (scripts/windows-screenshots.sh).
// Usage: screenshot_tool_win32 OUT_DIR   (writes main-dialog.png,
// viewer-1..3.png, message-box.png)
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "setup/ui/win32/setup_dialog_win32.h"

namespace keyferry {
namespace {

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

std::string Utf8(const std::wstring& text) { return Utf16ToUtf8(std::u16string(text.begin(), text.end())); }

// Lets the windows paint and the X server show it.
void Settle() {
  // Each round empties the queue and then waits, because handling one message can post others.
  // Five rounds of 60 ms give the screen at least 300 ms.
  for (int round = 0; round < 5; ++round) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(60);
  }
}

// 32-bit BGR pixels, top row first, as a PNG file.
bool WritePng(const std::wstring& path, int width, int height, const void* pixels, std::string* error) {
  // All four start as null so that the release loop at the end can tell which were created. Every
  // step runs only while hr is a success, so hr keeps the first failure.
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  // SetPixelFormat writes back the format the encoder will really take. If that is not 32-bit BGR,
  // the pixels would be read in the wrong layout, so it counts as a failure.
  if (SUCCEEDED(hr) && format != GUID_WICPixelFormat32bppBGR) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    // Rows of 4-byte pixels need no padding, so the stride is width * 4: a 100 x 50 picture has a
    // stride of 400 and a buffer of 20000 bytes.
    hr = frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(width) * 4,
                            static_cast<UINT>(width) * 4 * static_cast<UINT>(height),
                            static_cast<BYTE*>(const_cast<void*>(pixels)));
  }
  // The frame has to be committed before the encoder that contains it; without both commits the
  // PNG is not complete.
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  // Released in the reverse order of creation, on success and on failure alike.
  for (IUnknown* p : std::initializer_list<IUnknown*>{frame, encoder, stream, factory}) {
    if (p != nullptr) p->Release();
  }
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    *error = "cannot write " + Utf8(path) + " as PNG (HRESULT " + code + ")";
  }
  return SUCCEEDED(hr);
}

// The window as the screen shows it, frame and all, into OUT_DIR\name.
bool Save(HWND window, const std::wstring& dir, const wchar_t* name) {
  // Repaints the frame and all the children at once; Settle then gives the result time to reach
  // the screen, which is what gets copied.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  Settle();
  RECT r{};
  GetWindowRect(window, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // The copy is taken from the screen and not from the window, so anything lying over the window
  // would be in the picture too.
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* pixels = nullptr;
  HBITMAP shot = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, shot);
  const bool copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT) != 0;
  // GDI may batch its drawing. The flush makes sure the copy has reached the bitmap's memory
  // before WritePng reads it directly.
  GdiFlush();
  // Stands as the reason when BitBlt fails; WritePng replaces it with its own when the writing
  // fails.
  std::string error = "cannot copy the window from the screen";
  const std::wstring path = dir + L"\\" + name;
  const bool ok = copied && WritePng(path, width, height, pixels, &error);
  // A bitmap must not be deleted while it is selected into a device context, so the previous one
  // goes back first.
  SelectObject(memory, previous);
  DeleteObject(shot);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (ok) {
    std::printf("%s\n", Utf8(path).c_str());
  } else {
    std::fprintf(stderr, "screenshot_tool_win32: %s\n", error.c_str());
  }
  return ok;
}

// The message box, once it shows (from a thread timer, which runs in the
// box's own modal loop): saved, then closed.
struct BoxShot {
  std::wstring dir;
  UINT_PTR timer = 0;
  bool ok = false;
};
// A timer callback gets no pointer of the caller's, so the request is passed here. Null means that
// no picture is wanted, or that one is already being taken.
BoxShot* g_box = nullptr;

void CALLBACK SaveMessageBox(HWND, UINT, UINT_PTR, DWORD) {
  if (g_box == nullptr) return;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM) -> BOOL {
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        // TRUE goes on to the thread's next window; FALSE further down ends the search once the
        // box has been handled.
        if (!IsWindowVisible(window) || std::wstring(title) != L"WlanSetupTool") return TRUE;
        // Saving lets the box paint, timer messages and all: this timer
        // must not come back meanwhile.
        KillTimer(nullptr, g_box->timer);
        // KillTimer does not take back a timer message that is already queued. With g_box null,
        // such a late tick returns at once instead of saving a second time while Save pumps
        // messages.
        BoxShot* box = std::exchange(g_box, nullptr);
        box->ok = Save(window, box->dir, L"message-box.png");
        // Pressing OK ends the box's modal loop, which lets the blocked Generate click in Main
        // return.
        SendMessageW(window, WM_COMMAND, IDOK, 0);
        return FALSE;
      },
      0);
}

// Returns 0 when every picture was saved, 1 when something failed and 2 for a wrong command line.
int Main(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot_tool_win32 OUT_DIR\n");
    return 2;
  }
  const std::wstring out = std::filesystem::absolute(argv[1]).wstring();
  std::error_code error;
  std::filesystem::create_directories(out, error);
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES | ICC_LINK_CLASS};
  InitCommonControlsEx(&controls);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  // The process id in the name keeps runs at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(error) / ("kf-screenshots-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir, error);
  // The saved server address equals the first adapter's, so the dialog opens with that address
  // already selected.
  std::ofstream(dir / "VR30WlanConfig.xml", std::ios::binary)
      << "<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>";
  DiscoveryPorts discovery;
  discovery.getLocalAdapters = [](std::vector<AdapterEntry>& l) {
    l = {Adapter(u"192.168.1.20"), Adapter(u"10.0.0.5")};
  };
  discovery.getStoredWlanNetworks = [](std::vector<WlanNetworkEntry>& l) {
    l = {Network(u"Office-WLAN", u"correct-horse-battery", true), Network(u"Lager 2", u"staple-42", false)};
  };
  ServerControlPorts server;
  // No server is present and a launch reports failure, so no process is started for the pictures.
  server.probe = [] { return EventPresence::kAbsent; };
  server.launch = [](const std::string&) { return false; };
  server.sleep = [](std::chrono::milliseconds) {};
  server.setExitEvent = [] {};

  bool ok = true;
  {
    // The inner scope ends the dialog object before its data folder is removed and COM is shut
    // down.
    SetupDialogWindow dialog(Utf16ToUtf8(dir.u16string()), discovery, server);
    std::string why;
    HWND main = dialog.Create(&why);
    if (main == nullptr) {
      std::fprintf(stderr, "screenshot_tool_win32: %s\n", why.c_str());
      return 1;
    }
    SetForegroundWindow(main);
    // Save stands before `&& ok` so that it still runs after an earlier failure; one bad picture
    // does not stop the others.
    ok = Save(main, out, L"main-dialog.png") && ok;
    // Has to be set before the Generate click below: the viewer runs modally inside that
    // SendMessageW, so this callback is the only place from which it can be driven.
    dialog.onViewerShown = [&](CodeViewerWindow& viewer) {
      const wchar_t* names[] = {L"viewer-1.png", L"viewer-2.png", L"viewer-3.png"};
      for (const wchar_t* name : names) {
        ok = Save(viewer.hwnd(), out, name) && ok;
        // Pressed after each picture, the third included; on the last code there is no further
        // page, so that press changes nothing.
        SendMessageW(viewer.hwnd(), WM_COMMAND, MAKEWPARAM(IDC_NEXT, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(viewer.hwnd(), IDC_NEXT)));
      }
      SendMessageW(viewer.hwnd(), WM_COMMAND, IDCANCEL, 0);
    };
    SendMessageW(main, WM_COMMAND, MAKEWPARAM(IDC_GENERATE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(main, IDC_GENERATE)));
    // The shortest of the dialog's messages, in the program's message box.
    SendDlgItemMessageW(main, IDC_ADDRESS, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    BoxShot box{out};
    g_box = &box;
    // Without a window SetTimer chooses the id itself, so it has to be kept for KillTimer. The
    // timer must run before the click, which blocks until the box closes.
    box.timer = SetTimer(nullptr, 0, 100, SaveMessageBox);
    SendMessageW(main, WM_COMMAND, MAKEWPARAM(IDC_GENERATE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(main, IDC_GENERATE)));
    // If no box ever appeared the timer is still running, and g_box would go on pointing at a
    // local variable; both are cleared here.
    KillTimer(nullptr, box.timer);
    g_box = nullptr;
    // box.ok is still false when the box was never found, so a missing message box fails the run.
    ok = box.ok && ok;
    DestroyWindow(main);
  }
  std::filesystem::remove_all(dir, error);
  CoUninitialize();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace keyferry

int wmain(int argc, wchar_t** argv) { return keyferry::Main(argc, argv); }
