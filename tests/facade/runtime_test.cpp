#include <gmock/gmock.h>
#include <qavra/qavra.h>
#include <sys/utsname.h>

#include <atomic>
#include <latch>

#include "support/files.h"
#include "support/log_capture.h"

namespace qavra::test {
namespace {

using namespace testing;

TEST(Runtime, ReportsItsStartWithoutSecrets) {
  const TempDir root;
  const std::string app_id(300, 'a');
  const QavraInitOptions options{app_id.c_str(), "https://me:secret@host:1/p?secret", root.path().c_str(), 0};
  ASSERT_EQ(qavra_init(&options), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_init(&options), QAVRA_ERROR_ALREADY_INITIALIZED);
  qavra_uninit();

  utsname system{};
  uname(&system);
  const std::string log = decode_logs(root.path());
  for (const std::string& field : std::vector<std::string>{
           std::string("target_abi: linux-") + system.machine, "logging_sink: file", "endpoint_mode: custom",
           "endpoint_origin: https://host:1", "app_id_length: 300", "logging_dir: " + root / "logging"}) {
    EXPECT_THAT(log, HasSubstr("[runtime_startup]   |__ " + field + " startup_sequence=1\n"));
  }
  EXPECT_THAT(log, HasSubstr("Skipped startup_sequence=2 status=skipped reason=already_initialized"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_THAT(qavra_build_version_string(),
              MatchesRegex(R"([0-9.]+-alpha\.[0-9]{14}\+g[0-9a-f]{8}\.c[0-9]+\.b[^/]+\.t[0-9]{8}T[0-9]{6}Z)"));
}

TEST(Runtime, AFailedStartCanBeRepeatedAndAStopClearsTheTraceSwitch) {
  const LogCapture log;
  QavraInitOptions options{.log_root_dir = "/dev/null", .console_log_enabled = 1};
  EXPECT_EQ(qavra_init(nullptr), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qavra_init(&options), QAVRA_ERROR_FILE_OPEN_FAILED);
  EXPECT_TRUE(log.contains("Failed startup_sequence=2 status=failed code=6044 stage=logging_initialize"));
  EXPECT_EQ(qavra_set_media_trace_enabled(1), QAVRA_ERROR_NOT_INITIALIZED);

  options.log_root_dir = nullptr;
  for (int round = 0; round < 2; ++round) {
    int enabled = -1;
    ASSERT_EQ(qavra_init(&options), QAVRA_ERROR_OK);
    qavra_get_media_trace_enabled(&enabled);
    EXPECT_EQ(enabled, 0);
    qavra_set_media_trace_enabled(7);
    qavra_get_media_trace_enabled(&enabled);
    EXPECT_EQ(enabled, 1);
    qavra_uninit();
  }
}

TEST(Runtime, ExactlyOneOfConcurrentStartsSucceeds) {
  const TempDir root;
  const QavraInitOptions options{.log_root_dir = root.path().c_str()};
  std::latch ready(8);
  std::atomic<int> succeeded = 0;
  run_on_threads(8, [&](int) {
    ready.arrive_and_wait();
    succeeded += qavra_init(&options) == QAVRA_ERROR_OK;
  });
  EXPECT_EQ(succeeded, 1);
}

}  // namespace
}  // namespace qavra::test
