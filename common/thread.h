// A thread with a chosen stack size and a bounded join: what the server's
// stop steps need ("wait up to N ms for the thread"), which std::thread lacks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace keyferry {

class Thread {
 public:
  Thread();
  ~Thread();  // REQUIRES: the thread was joined or detached.
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread; stack_bytes 0 takes the platform default.
  // Returns false when the thread cannot be created.
  bool Start(std::function<void()> body, std::size_t stack_bytes = 0);

  // Waits up to `timeout` for the thread to end; true once it has ended and
  // been joined. After a false the thread may still run: call Detach, and
  // make sure what it uses stays alive (the server hands it shared records).
  bool JoinFor(std::chrono::milliseconds timeout);
  void Detach();
  bool started() const;
  // True when called on this thread itself.
  bool IsCurrent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace keyferry
