// For the tests of the exit event, shared and per backend: readable values
// in failure messages, and the calls that a test expects to succeed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "common/exit_event.h"

namespace keyferry {

inline void PrintTo(EventPresence p, std::ostream* os) {
  switch (p) {
    case EventPresence::kPresent: *os << "kPresent"; return;
    case EventPresence::kAbsent: *os << "kAbsent"; return;
    case EventPresence::kFailed: *os << "kFailed"; return;
  }
  *os << "EventPresence(" << static_cast<int>(p) << ")";
}

inline void PrintTo(ExitEventHolder::CreateResult r, std::ostream* os) {
  switch (r) {
    case ExitEventHolder::CreateResult::kCreated: *os << "kCreated"; return;
    case ExitEventHolder::CreateResult::kAlreadyExists: *os << "kAlreadyExists"; return;
    case ExitEventHolder::CreateResult::kFailed: *os << "kFailed"; return;
  }
  *os << "CreateResult(" << static_cast<int>(r) << ")";
}

namespace testing {

// A new holder, expected to be made.
inline std::unique_ptr<ExitEventHolder> MustCreateHolder() {
  ExitEventHolder::CreateResult result;
  std::string error;
  auto holder = ExitEventHolder::Create(&result, &error);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kCreated) << error;
  EXPECT_NE(holder, nullptr);
  return holder;
}

// ProbeExitEvent and SetExitEvent, expected not to fail.
inline EventPresence MustProbe() {
  std::string error;
  const EventPresence p = ProbeExitEvent(&error);
  EXPECT_NE(p, EventPresence::kFailed) << error;
  return p;
}

inline EventPresence MustSet() {
  std::string error;
  const EventPresence p = SetExitEvent(&error);
  EXPECT_NE(p, EventPresence::kFailed) << error;
  return p;
}

}  // namespace testing
}  // namespace keyferry
