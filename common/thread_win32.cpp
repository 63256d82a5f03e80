// Windows backend of Thread: _beginthreadex (so the C runtime's per-thread
// state is set up) with the stack size as a reservation, and the bounded
// join as a wait on the thread handle.
#include "common/thread.h"

#include <windows.h>
#include <process.h>

#include <mutex>

namespace keyferry {

namespace {

struct StartBlock {
  std::function<void()> body;
};

unsigned __stdcall Trampoline(void* arg) {
  auto* block = static_cast<StartBlock*>(arg);
  block->body();
  // The body and what it captured go before the thread ends, so that a
  // successful JoinFor also means the captures have been released.
  delete block;
  return 0;
}

}  // namespace

// All members are guarded by `mutex`; no lock is held while waiting for the
// thread. The handle stays open until the thread is joined or detached, so
// the thread id cannot be reused by another thread while IsCurrent looks.
struct Thread::State {
  std::mutex mutex;
  bool started = false;
  bool detached = false;
  HANDLE handle = nullptr;  // started and neither joined nor detached
  DWORD id = 0;
};

Thread::Thread() : state_(std::make_unique<State>()) {}

Thread::~Thread() { Detach(); }

bool Thread::Start(std::function<void()> body, std::size_t stack_bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->handle != nullptr) return false;
  if (stack_bytes > 0xFFFFFFFFu) return false;  // _beginthreadex takes 32 bits
  auto* block = new StartBlock{std::move(body)};
  unsigned id = 0;
  // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size would only be the
  // committed part, and the reservation would stay the executable's 2 MB.
  const uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), Trampoline, block,
                     stack_bytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
  if (handle == 0) {
    delete block;
    return false;
  }
  state_->handle = reinterpret_cast<HANDLE>(handle);
  state_->id = id;
  state_->started = true;
  state_->detached = false;
  return true;
}

bool Thread::JoinFor(std::chrono::milliseconds timeout) {
  HANDLE handle;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->started) return true;
    if (state_->handle == nullptr) return !state_->detached;  // joined: true; detached: false
    if (state_->id == GetCurrentThreadId()) return false;  // a thread cannot wait for its own end
    // A handle of our own, so that a Detach meanwhile cannot close the one
    // we wait on.
    if (!DuplicateHandle(GetCurrentProcess(), state_->handle, GetCurrentProcess(), &handle,
                         SYNCHRONIZE, FALSE, 0)) {
      return false;
    }
  }
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD wait = WaitForSingleObject(
      handle, ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms));
  CloseHandle(handle);
  if (wait != WAIT_OBJECT_0) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->handle != nullptr) {
    CloseHandle(state_->handle);
    state_->handle = nullptr;
    return true;
  }
  return !state_->detached;  // joined meanwhile by another caller, or detached
}

void Thread::Detach() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->handle == nullptr) return;
  CloseHandle(state_->handle);
  state_->handle = nullptr;
  state_->detached = true;
}

bool Thread::started() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->started;
}

bool Thread::IsCurrent() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->handle != nullptr && state_->id == GetCurrentThreadId();
}

}  // namespace keyferry
