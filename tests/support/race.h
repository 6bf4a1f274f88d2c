#pragma once

#include <gtest/gtest.h>
#include <qavra/error.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/wait.h"

namespace qavra::test {

/// Calls `use` on another thread until the destroy turns it away, and destroys meanwhile. A call that begins after the
/// destroy has returned must be refused.
inline void race_destroy(const char* name, const std::function<QavraError()>& use,
                         const std::function<void()>& destroy) {
  std::atomic<bool> destroyed = false;
  std::atomic<int> calls = 0;
  std::thread user([&] {
    for (bool after_destroy = false; !after_destroy; ++calls) {
      after_destroy = destroyed;
      const QavraError result = use();
      if (after_destroy) {
        EXPECT_EQ(result, QAVRA_ERROR_ALREADY_DESTROYED) << name;
      }
    }
  });
  EXPECT_TRUE(wait_until([&] { return calls > 0; })) << name;
  destroy();
  destroyed = true;
  user.join();
}

}  // namespace qavra::test
