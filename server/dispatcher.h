// The server's window thread: one thread that takes work from a queue and
// does it one piece at a time, in the order it was posted. Receive threads
// post what they read; everything that validates, types and acknowledges
// runs here, so the characters of one frame are typed as one block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace keyferry {

class Dispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // Any thread. Returns false, and destroys the task on the caller's thread,
  // once Quit has been called: nothing runs after the loop has ended.
  bool Post(Task task);

  // Runs posted tasks on the calling thread until Quit. Tasks still queued
  // when Quit is called are dropped.
  void Run();

  // Any thread: ends Run.
  void Quit();

  // Loop thread only: runs `timer` once when `when` has come, between tasks;
  // replaces the timer set before.
  void SetTimer(Clock::time_point when, Task timer);
  void CancelTimer();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
  bool sleeping_ = false;               // the loop waits on wake_
  bool quit_ = false;
  // Touched by the loop thread only.
  std::optional<Clock::time_point> timerAt_;
  Task timer_;
};

}  // namespace keyferry
