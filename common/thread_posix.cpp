// POSIX backend of Thread: pthreads with an explicit stack size. The bounded
// join waits on a completion flag that the thread raises as its last act
// (a condition variable, so it needs no non-portable timed join), then joins.
#include "common/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace keyferry {

namespace {

// What the running thread shares with its Thread object. The thread holds
// its own reference, so a Thread that is detached and destroyed while its
// thread still runs leaves nothing dangling.
struct Completion {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::thread::id id;  // set by the thread itself before its body runs
};

struct StartBlock {
  std::function<void()> body;
  std::shared_ptr<Completion> completion;
};

void* Trampoline(void* arg) {
  auto* block = static_cast<StartBlock*>(arg);
  std::shared_ptr<Completion> completion = std::move(block->completion);
  {
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->id = std::this_thread::get_id();
  }
  block->body();
  // The body and what it captured go before the thread reports its end, so
  // that a successful JoinFor also means the captures have been released.
  delete block;
  {
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->ended = true;
  }
  completion->ended_cv.notify_all();
  return nullptr;
}

std::size_t RoundUpStack(std::size_t bytes) {
  std::size_t minimum = PTHREAD_STACK_MIN;
  if (bytes < minimum) bytes = minimum;
  long page = sysconf(_SC_PAGESIZE);
  std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  if (bytes > SIZE_MAX - p) return bytes;  // let pthread_create refuse it
  return (bytes + p - 1) / p * p;
}

}  // namespace

// All members are guarded by `mutex`, so Start, JoinFor, Detach and
// IsCurrent may be called from different threads, the thread itself
// included. No lock is held while waiting for the thread.
struct Thread::State {
  std::mutex mutex;
  bool running = false;  // started and neither joined nor detached
  bool started = false;
  pthread_t handle{};
  std::shared_ptr<Completion> completion;
};

Thread::Thread() : state_(std::make_unique<State>()) {}

Thread::~Thread() {
  // A thread nobody joined or detached would leak its resources; detaching
  // is the least harmful way out of a broken REQUIRES.
  Detach();
}

bool Thread::Start(std::function<void()> body, std::size_t stack_bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->running) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack_bytes != 0 && pthread_attr_setstacksize(&attr, RoundUpStack(stack_bytes)) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  auto completion = std::make_shared<Completion>();
  auto* block = new StartBlock{std::move(body), completion};
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    return false;
  }
  state_->handle = handle;
  state_->completion = std::move(completion);
  state_->running = true;
  state_->started = true;
  return true;
}

bool Thread::JoinFor(std::chrono::milliseconds timeout) {
  std::shared_ptr<Completion> completion;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->started) return true;
    if (!state_->running) return state_->completion == nullptr;  // joined: true; detached: false
    completion = state_->completion;
  }
  {
    std::unique_lock<std::mutex> lock(completion->mutex);
    // A thread cannot wait for its own end.
    if (completion->id == std::this_thread::get_id()) return false;
    if (!completion->ended_cv.wait_for(lock, timeout, [&] { return completion->ended; })) {
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->running && state_->completion == completion) {
    // The thread has run its last statement; this join is immediate.
    pthread_join(state_->handle, nullptr);
    state_->running = false;
    state_->completion = nullptr;
    return true;
  }
  // Joined meanwhile by another caller (true) or detached (false).
  return state_->completion == nullptr;
}

void Thread::Detach() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->running) return;
  pthread_detach(state_->handle);
  state_->running = false;
}

bool Thread::started() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->started;
}

bool Thread::IsCurrent() const {
  std::shared_ptr<Completion> completion;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    completion = state_->completion;
  }
  if (completion == nullptr) return false;
  std::lock_guard<std::mutex> lock(completion->mutex);
  return completion->id == std::this_thread::get_id();
}

}  // namespace keyferry
