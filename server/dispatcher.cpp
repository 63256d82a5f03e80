#include "server/dispatcher.h"

#include <thread>
#include <utility>

namespace keyferry {

constexpr std::chrono::microseconds kSpinBeforeSleep{50};
constexpr std::size_t kSpareLanes = 64;

bool Dispatcher::Post(Lane lane, Task task) {
  return PostSteps(lane, [task = std::move(task)] {
    task();
    return false;
  });
}

bool Dispatcher::PostSteps(Lane lane, Steps steps) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quit_) {
      auto at = lanes_.find(lane);
      if (at == lanes_.end()) {
        if (spareLanes_.empty()) {
          at = lanes_.try_emplace(lane).first;
        } else {
          auto spare = std::move(spareLanes_.back());
          spareLanes_.pop_back();
          spare.key() = lane;
          at = lanes_.insert(std::move(spare)).position;
        }
      }
      LaneQueue& queue = at->second;
      // A running lane goes back into the turn order when its step ends.
      if (queue.tasks.empty() && !queue.running) ready_.push_back(lane);
      queue.tasks.push_back(std::move(steps));
      queued_.fetch_add(1, std::memory_order_release);
      // A loop that is busy or still spinning sees the task without a wake-up.
      if (sleeping_) wake_.notify_one();
      return true;
    }
  }
  steps = nullptr;  // destroyed outside the lock
  return false;
}

std::size_t Dispatcher::Pending(Lane lane) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = lanes_.find(lane);
  if (at == lanes_.end()) return 0;
  return at->second.tasks.size() + (at->second.running ? 1 : 0);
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
    if (!ready_.empty()) {
      const Lane lane = ready_.front();
      ready_.pop_front();
      // Map nodes stay put while other lanes come and go, and only this
      // thread erases a lane, so the reference outlives the unlocked step.
      LaneQueue& queue = lanes_.find(lane)->second;
      Steps steps = std::move(queue.tasks.front());
      queue.tasks.pop_front();
      queue.running = true;
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      const bool more = steps && steps();
      if (!more) steps = nullptr;
      lock.lock();
      queue.running = false;
      if (more) {
        queue.tasks.push_front(std::move(steps));
        queued_.fetch_add(1, std::memory_order_relaxed);
      }
      if (queue.tasks.empty()) {
        auto spare = lanes_.extract(lane);
        if (spareLanes_.size() < kSpareLanes) spareLanes_.push_back(std::move(spare));
      } else {
        ready_.push_back(lane);
      }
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
    if (!ready_.empty() || quit_) continue;
    sleeping_ = true;
    if (timerAt_) {
      wake_.wait_until(lock, *timerAt_);
    } else {
      wake_.wait(lock);
    }
    sleeping_ = false;
  }
  std::unordered_map<Lane, LaneQueue> dropped;
  dropped.swap(lanes_);
  ready_.clear();
  queued_.store(0, std::memory_order_relaxed);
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
