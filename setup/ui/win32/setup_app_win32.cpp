// The application object on Windows: common controls (SysLink among them),
// COM for the multithreaded apartment, and the main dialog, run modally; the
// program ends when the dialog ends.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <exception>
#include <string>

#include "common/text_win32.h"
#include "setup/ui/setup_app.h"
#include "setup/ui/win32/dialog_language_win32.h"
#include "setup/ui/win32/setup_dialog_win32.h"

namespace keyferry {
namespace {

class CVR30WlanBarcodeBuilderApp {
 public:
  int InitInstance(const std::string& dataDir, const SetupCliPorts& ports) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES | ICC_LINK_CLASS};
    InitCommonControlsEx(&controls);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = kSetupExitOk;
    {
      SetupDialogWindow dialog(dataDir, ports.discovery, ports.server);
      std::string error;
      if (!dialog.Run(&error)) status = kSetupExitFailure;
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return status;
  }
};

}  // namespace

DialogLanguage UserDialogLanguage() { return Win32DialogLanguage(); }

int RunSetupDialogProgram(int& /*argc*/, char** /*argv*/, const std::string& dataDir,
                          const SetupCliPorts& ports) {
  // The dialog's user has no console to read a reason in: what no part of
  // the tool expected is said in a message box before the tool ends.
  std::string what;
  try {
    CVR30WlanBarcodeBuilderApp app;
    return app.InitInstance(dataDir, ports);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  const std::wstring text = Utf8ToWide(DialogWords("本工具因意外错误而退出：") + what);
  MessageBoxW(nullptr, text.c_str(), L"WlanSetupTool", MB_OK | MB_ICONERROR);
  return kSetupExitFailure;
}

}  // namespace keyferry
