#pragma once

#include <gmock/gmock.h>
#include <qavra/logging.h>

#include <random>

#include "media/raw_dump/raw_dump_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace qavra::test {

/// A test with log files, and the means to fill and read the dumps beside them.
class WithLogRoot : public testing::Test {
 protected:
  using Dump = media::internal::MediaRawDumpState;

  void SetUp() override { ASSERT_EQ(qavra_logging_initialize(root_.path().c_str()), QAVRA_ERROR_OK); }

  static std::shared_ptr<Dump> start_dump(const char* prefix) {
    auto dump = std::make_shared<Dump>(media::internal::kAudioKind);
    EXPECT_EQ(dump->start_raw_dump_with_prefix(prefix), QAVRA_ERROR_OK);
    return dump;
  }

  static void append(Dump& dump, std::string_view bytes, QavraMediaCodec codec = QAVRA_MEDIA_CODEC_AAC) {
    dump.append_audio_raw_dump(codec, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  static std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::ranges::generate(bytes, std::minstd_rand());
    return bytes;
  }

  std::vector<std::filesystem::path> dump_dirs() const { return list_directory(dumps_).value(); }

  /// Unpacks a bundle into `unpacked_` with an independent reader, and gives the names in it, one per line.
  std::string unpack(const std::string& bundle) const {
    return output_of({QAVRA_PYTHON, QAVRA_TESTS_DIR "/services/read_bundle.py", bundle, unpacked_.path()});
  }

  const LogCapture log_;
  const TempDir root_;
  const TempDir unpacked_;
  const std::string dumps_ = root_ / "logging/media_raw_dump";
};

}  // namespace qavra::test
