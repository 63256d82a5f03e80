#include "server/dispatcher.h"

#include <utility>

namespace keyferry {

bool Dispatcher::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quit_) {
      // The loop only sleeps on an empty queue: wake it only then.
      const bool wasEmpty = queue_.empty();
      queue_.push_back(std::move(task));
      if (wasEmpty) wake_.notify_one();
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
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (timerAt_) {
      wake_.wait_until(lock, *timerAt_);
    } else {
      wake_.wait(lock);
    }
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
