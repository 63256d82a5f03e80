#include "server/dispatcher.h"

#include <thread>
#include <utility>

namespace keyferry {

constexpr std::chrono::microseconds kSpinBeforeSleep{50};

bool Dispatcher::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quit_) {
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_release);
      // A loop that is busy or still spinning sees the task without a wake-up.
      if (sleeping_) wake_.notify_one();
      return true;
    }
  }
  task = nullptr;  // destroyed outside the lock
  return false;
}

void Dispatcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (quit_) break;
    if (timerAt_ && Clock::now() >= *timerAt_) {
      Task timer = std::move(timer_);
      timerAt_.reset();
      lock.unlock();
      timer();
      lock.lock();
      continue;
    }
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    // Scans come in bursts: a short spin before sleeping saves the next
    // frame of a burst the cost of waking this thread.
    lock.unlock();
    const auto spinUntil = Clock::now() + kSpinBeforeSleep;
    while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < spinUntil) {
      std::this_thread::yield();
    }
    lock.lock();
    if (!queue_.empty() || quit_) continue;
    sleeping_ = true;
    if (timerAt_) {
      wake_.wait_until(lock, *timerAt_);
    } else {
      wake_.wait(lock);
    }
    sleeping_ = false;
  }
  std::deque<Task> dropped;
  dropped.swap(queue_);
  lock.unlock();
}

void Dispatcher::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  wake_.notify_all();
}

void Dispatcher::SetTimer(Clock::time_point when, Task timer) {
  timerAt_ = when;
  timer_ = std::move(timer);
}

void Dispatcher::CancelTimer() {
  timerAt_.reset();
  timer_ = nullptr;
}

}  // namespace keyferry
