#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.h"

namespace qavra::test {

/// Runs the current test again, in a network namespace that has nothing but loopback:
///
///   if (rerun_without_network()) return;
///
/// In that second run it does nothing, and gives false.
inline bool rerun_without_network() {
  if (std::getenv("QAVRA_TEST_ISOLATED")) return false;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  const RunResult result =
      run({"unshare", "-rn", "sh", "-c", R"(PATH=$PATH:/usr/sbin; ip link set lo up && exec "$0" "$1")",
           std::filesystem::read_symlink("/proc/self/exe"),
           std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
          {{"QAVRA_TEST_ISOLATED", "1"}});
  EXPECT_EQ(result.status, 0) << result.output;
  return true;
}

}  // namespace qavra::test
