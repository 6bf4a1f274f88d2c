/*
 * Provides a playout device without sound hardware: rendered audio goes into a raw file up to a
 * byte limit, and a JSON summary is written with the first block. `PacedAout` runs the worker and
 * calls the overrides in order: prepare() on the opening thread, deliver() on the worker, and
 * finish() after the worker has been joined. That order lets the file and the counters do without
 * a lock, while `failed_` is atomic because flush() may read it from another thread.
 */
#include <atomic>
#include <filesystem>

#include "audio/device/paced_aout.h"
#include "foundation/clock.h"
#include "foundation/exception_barrier.h"
#include "foundation/file.h"
#include "foundation/file_replacement.h"
#include "foundation/logger.h"
#include "foundation/text.h"

using namespace qavra;
using namespace qavra::audio;
namespace fs = std::filesystem;

namespace {

constexpr Logger kLog{"audio_headless_capture"};

// 65536 bytes, about 4 seconds of 8000 Hz mono at 16000 bytes a second. It applies when the option
// is 0.
constexpr uint32_t kDefaultCaptureBytes = 64 << 10;
constexpr uint32_t kMaxCaptureBytes = 16 << 20;

/// Plays into a raw file, and writes a summary once the first sound has arrived.
class QavraAudioHeadlessAoutState final : public PacedAout {
 public:
  QavraAudioHeadlessAoutState(QavraAudioAout& aout, const QavraAudioHeadlessCaptureOptions& options)
      : PacedAout(aout),
        summary_path_(options.summary_path),
        raw_path_(options.raw_path),
        max_capture_bytes_(options.max_capture_bytes) {}

  /// Writes are not buffered, so all that is left to do is to own up to one that failed.
  QavraError flush() { return failed_ ? QAVRA_ERROR_FILE_WRITE_FAILED : QAVRA_ERROR_OK; }

 private:
  QavraError prepare(const QavraAudioIoConfig& config) override {
    // The old summary is removed before the capture starts, so one found later is not left over
    // from an earlier run.
    const bool ready =
        ensure_parent_directory(summary_path_) && remove_file(summary_path_) && ensure_parent_directory(raw_path_);
    if (ready) raw_ = File::create(raw_path_);
    // After this result open() starts no worker and does not call finish().
    if (!raw_) return QAVRA_ERROR_DUMP_ROOT_UNAVAILABLE;
    config_ = config;
    opened_at_us_ = monotonic_time_us();
    // The state outlives a close, so each open has to start these over.
    captured_bytes_ = 0;
    summary_written_ = false;
    return QAVRA_ERROR_OK;
  }

  bool deliver(const QavraAudioPcmFrame& block) override {
    // After the first failed write append() is not called again until a close has cleared
    // `failed_`, so the raw file has no gap in its middle.
    if (!failed_ && !append(block)) failed_ = true;
    // A capture that has begun keeps pulling even when the disk is full, so that whoever feeds it does not stall.
    if (summary_written_) return true;
    // Reached with the first block only: either the summary is written now, or the false result
    // ends the playout. If the append above failed, the summary is not tried.
    summary_written_ = !failed_ && write_summary();
    failed_ = !summary_written_;
    return summary_written_;
  }

  QavraError finish() override {
    // Closed before `failed_` is looked at, so the file is closed after a failed write too.
    const bool closed = !raw_ || raw_.close();
    // The exchange reads and clears the failure in one step, so one close reports it and the next
    // open starts afresh.
    if (!failed_.exchange(false) && closed) return QAVRA_ERROR_OK;
    kLog.error("[headless_aout_close] failed reason=write_failed aout=%p", &aout_);
    return QAVRA_ERROR_FILE_WRITE_FAILED;
  }

  bool append(const QavraAudioPcmFrame& block) {
    // Reaching the limit is no failure. With a limit of 65536 and blocks of 160 bytes, 409 blocks
    // take 65440 bytes, the next gives its first 96 and later ones give 0. The subtraction cannot
    // wrap, as the count never passes the limit.
    const uint64_t size = std::min(block.size_bytes, max_capture_bytes_ - captured_bytes_);
    if (!raw_.write(block.data, size)) return false;
    captured_bytes_ += size;
    return true;
  }

  // Runs right after the first block, so the byte count is that block's and the time runs from the
  // open to that block.
  bool write_summary() const {
    const std::string summary = string_printf(
        "{\n"
        "  \"sample_rate_hz\": %u,\n"
        "  \"channels\": %u,\n"
        "  \"sample_format\": \"pcm_s16le\",\n"
        "  \"captured_bytes\": %llu,\n"
        "  \"first_output_ms\": %lld\n"
        "}\n",
        config_.sample_rate_hz, config_.channels, ull{captured_bytes_},
        ll{(monotonic_time_us() - opened_at_us_) / 1000});
    return ensure_parent_directory(summary_path_) && replace_file(summary_path_, summary) == QAVRA_ERROR_OK;
  }

  const fs::path summary_path_;
  const fs::path raw_path_;
  const uint32_t max_capture_bytes_;
  std::atomic<bool> failed_ = false;

  // The worker's while it runs.
  File raw_;
  QavraAudioIoConfig config_{};
  int64_t opened_at_us_ = 0;
  uint64_t captured_bytes_ = 0;
  bool summary_written_ = false;
};

void destroy(QavraAudioAout* aout) {
  auto* const state = state_of<QavraAudioHeadlessAoutState>(aout);
  if (!state) return;
  // The worker runs on this object, so it must have been joined before the state is freed. When
  // refused, the state stays set, which tells the device API that the destroy was put off.
  if (!state->close_for_destroy())
    return kLog.error("[headless_aout_destroy] rejected reason=in_callback aout=%p", aout);
  free_state<QavraAudioHeadlessAoutState>(*aout);
}

constexpr QavraAudioAoutBackendOps kHeadlessAoutBackendOps = paced_aout_ops<QavraAudioHeadlessAoutState>(destroy);

}  // namespace

QavraError qavra_audio_aout_create_headless_capture(const QavraAudioHeadlessCaptureOptions* options,
                                                    QavraAudioAout** out_aout) {
  // Cleared before the checks, so every failure with a usable `out_aout` leaves null there.
  if (out_aout) *out_aout = nullptr;
  if (!out_aout || !options || !is_non_empty(options->summary_path) || !is_non_empty(options->raw_path) ||
      options->max_capture_bytes > kMaxCaptureBytes) {
    kLog.error("[headless_aout_create] failed reason=invalid_argument");
    return QAVRA_ERROR_INVALID_ARGUMENT;
  }
  QavraAudioHeadlessCaptureOptions effective = *options;
  if (effective.max_capture_bytes == 0) effective.max_capture_bytes = kDefaultCaptureBytes;
  return exception_barrier([&] {
    create_device<QavraAudioHeadlessAoutState>(out_aout, kHeadlessAoutBackendOps, effective);
    kLog.info("[headless_aout_create] done aout=%p max_capture_bytes=%u", *out_aout, effective.max_capture_bytes);
    return QAVRA_ERROR_OK;
  });
}
