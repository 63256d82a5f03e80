// The server's window thread: one thread that takes work from queues and
// does it one piece at a time. Receive threads post what they read;
// everything that validates, types and acknowledges runs here, so the
// characters of one frame are typed as one block.
//
// Work is posted to lanes (the server gives each connection a lane of its
// own). Each lane keeps its order; the lanes that have work are served in
// turn, one step each, so a lane with a long queue delays the others by one
// step per round, not by its whole queue. A task may take several steps
// (PostSteps): a read holding many frames handles one frame per turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace keyferry {

class Dispatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  // One step of a longer task; returns true while the task has more steps.
  using Steps = std::function<bool()>;
  using Lane = std::uint64_t;
  // The lane of Post(task): tasks that belong to no connection.
  static constexpr Lane kCommonLane = 0;

  // Any thread. Queues `task` behind the earlier tasks of its lane. Returns
  // false, and destroys the task on the caller's thread, once Quit has been
  // called: nothing runs after the loop has ended.
  bool Post(Task task) { return Post(kCommonLane, std::move(task)); }
  bool Post(Lane lane, Task task);
  // As Post, for a task that runs one step at each turn of its lane until a
  // step returns false; the lane's later tasks wait for it.
  bool PostSteps(Lane lane, Steps steps);

  // Any thread: the tasks of `lane` not yet finished, the one running
  // included.
  std::size_t Pending(Lane lane) const;

  // Runs posted tasks on the calling thread until Quit. Tasks still queued
  // when Quit is called are dropped.
  void Run();

  // Any thread: ends Run.
  void Quit();

  // Loop thread only: runs `timer` once when `when` has come, between steps;
  // replaces the timer set before.
  void SetTimer(Clock::time_point when, Task timer);
  void CancelTimer();

 private:
  struct LaneQueue {
    std::deque<Steps> tasks;  // waiting, in posting order
    bool running = false;     // its first task is taking a step on the loop thread
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Lanes with a task waiting or running; a lane is dropped once it has none.
  std::unordered_map<Lane, LaneQueue> lanes_;
  // Dropped lanes kept for the next lane to get work: a scanner's lane comes
  // and goes with every read, and reusing one saves its allocations.
  std::vector<std::unordered_map<Lane, LaneQueue>::node_type> spareLanes_;
  std::deque<Lane> ready_;              // lanes with a waiting task and none running, in turn order
  std::atomic<std::size_t> queued_{0};  // tasks waiting in all lanes, readable without the lock
  bool sleeping_ = false;               // the loop waits on wake_
  bool quit_ = false;
  // Touched by the loop thread only.
  std::optional<Clock::time_point> timerAt_;
  Task timer_;
};

}  // namespace keyferry
