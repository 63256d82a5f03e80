// Windows backend of the stop signals: a console control handler for
// Ctrl+C, Ctrl+Break, the console window's close and the end of the session.
// Windows calls the handler on a thread it makes for each event, which is
// the "ordinary thread" the port promises. Broken pipes raise no signal on
// Windows, so IgnoreBrokenPipes has nothing to do.
#include <windows.h>

#include <mutex>

#include "common/stop_signals.h"

namespace keyferry {
namespace {

// The one handler's state: the process has one set of console handlers, and
// the program makes one StopSignals.
std::mutex g_mutex;
std::function<void()>* g_on_stop = nullptr;  // guarded by g_mutex

BOOL WINAPI OnConsoleControl(DWORD type) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_on_stop == nullptr) return FALSE;
    (*g_on_stop)();
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this returns; holding on gives
    // the server the time to stop as it would on Ctrl+C (main returning
    // ends this thread with the process).
    Sleep(5000);
  }
  return TRUE;
}

class Win32StopSignals final : public StopSignals {
 public:
  explicit Win32StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}

  ~Win32StopSignals() override {
    if (!installed_) return;
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    // Taking the lock waits for a handler that is running now.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_on_stop = nullptr;
  }

  bool Install(std::string* error) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_on_stop != nullptr) {
        *error = "the stop signals are taken over already";
        return false;
      }
      g_on_stop = &on_stop_;
    }
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
      *error = "cannot install the console control handler (error " +
               std::to_string(GetLastError()) + ")";
      std::lock_guard<std::mutex> lock(g_mutex);
      g_on_stop = nullptr;
      return false;
    }
    installed_ = true;
    return true;
  }

 private:
  std::function<void()> on_stop_;
  bool installed_ = false;
};

}  // namespace

std::unique_ptr<StopSignals> StopSignals::Start(std::function<void()> on_stop,
                                                std::string* error) {
  auto signals = std::make_unique<Win32StopSignals>(std::move(on_stop));
  if (!signals->Install(error)) return nullptr;
  return signals;
}

void IgnoreBrokenPipes() {}

}  // namespace keyferry
