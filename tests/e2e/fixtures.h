/// The two ends of a call, through the public API only. The far end is a mirror, so what is sent here is played here.
#pragma once

#include <gmock/gmock.h>
#include <qavra/qavra.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "support/audio_packets.h"
#include "support/clips.h"
#include "support/cloud_fixture.h"
#include "support/events.h"
#include "support/scoped_env.h"

#define ASSERT_OK(call) ASSERT_EQ((call), QAVRA_ERROR_OK)
#define EXPECT_OK(call) EXPECT_EQ((call), QAVRA_ERROR_OK)

namespace qavra::test {

inline constexpr uint8_t kStream = 1;
inline constexpr QavraAudioFormat kNarrowband{8000, 1, 16};

/// Owns an object of the library, and stands for it in calls.
template <typename T, auto kDestroy>
class Owned {
 public:
  template <typename Create, typename... Arguments>
  explicit Owned(Create create, Arguments... arguments) {
    EXPECT_OK(create(arguments..., &handle_));
  }
  Owned(const Owned&) = delete;
  ~Owned() { destroy(); }

  operator T*() const { return handle_; }
  void destroy() { kDestroy(std::exchange(handle_, nullptr)); }

 private:
  T* handle_ = nullptr;
};

/// A value that the library's threads write and the test reads.
template <typename T>
class Guarded {
 public:
  template <typename Use>
  auto with(Use use) {
    const std::lock_guard lock(mutex_);
    return use(value_);
  }
  T copy() {
    return with([](const T& value) { return value; });
  }

 private:
  std::mutex mutex_;
  T value_{};
};

/// A connection that keeps every frame and command that it receives.
class Conn {
 public:
  struct Frame {
    uint8_t stream_id;
    QavraMediaCodec codec;
    uint32_t timestamp_ms;
    std::string bytes;
  };

  Conn();
  operator QavraConn*() const { return handle; }

  [[nodiscard]] bool connect(const char* device = CloudFixture::kDevice);
  /// Returns once the mirror has answered every command and request so far.
  [[nodiscard]] bool sync();
  QavraError send_command(const std::string& text);

  QavraConnState state() const { return state_; }
  std::vector<Frame> frames() { return frames_.copy(); }
  std::size_t frame_count();
  [[nodiscard]] bool wait_for_frames(std::size_t count);
  const Events& commands() const { return commands_; }

 private:
  std::atomic<QavraConnState> state_ = QAVRA_CONN_STATE_IDLE;
  Events commands_;
  Guarded<std::vector<Frame>> frames_;

 public:
  Owned<QavraConn, qavra_conn_destroy> handle{qavra_conn_create, nullptr};
};

/// An audio output that keeps what it plays. Its events are "state N" and "error N".
class Speaker : public Events {
 public:
  Speaker();
  operator QavraAudioOutput*() const { return output; }

  /// Where a block that was played begins in what was heard, the time of its first sample, and when it was played.
  struct Block {
    std::size_t at;
    std::int64_t pts_us;
    std::chrono::steady_clock::time_point played;
  };

  Samples heard() {
    return heard_.with([](const Heard& heard) { return heard.samples; });
  }
  std::vector<Block> blocks() {
    return heard_.with([](const Heard& heard) { return heard.blocks; });
  }
  /// Waits until this many samples that are not silence have been played.
  [[nodiscard]] bool wait_for_sound(std::size_t samples);

 private:
  struct Heard {
    Samples samples;
    std::vector<Block> blocks;
  };

  Guarded<Heard> heard_;
  const QavraAudioAoutCallbacks callbacks_;
  Owned<QavraAudioAout, qavra_audio_aout_destroy> aout_{qavra_audio_aout_create_callback, &callbacks_};

 public:
  Owned<QavraAudioOutput, qavra_audio_output_destroy> output{qavra_audio_output_create};
};

/// A video output that keeps what it shows. Its events are "state N", "error N" and "size WxH".
class Screen : public Events {
 public:
  struct Picture {
    std::int64_t pts_us;
    PictureShape shape;
    std::string bytes;
    std::chrono::steady_clock::time_point shown;
  };

  Screen();
  operator QavraVideoOutput*() const { return output; }
  QavraVideoVout* view() const { return vout_; }

  /// Those shown since the last call.
  std::vector<Picture> take_pictures();
  std::size_t picture_count() const { return picture_count_; }
  [[nodiscard]] bool wait_for_more(std::size_t count = 3);

  /// Runs inside the view's callback.
  std::function<void()> on_first_picture = [] {};

 private:
  Guarded<std::vector<Picture>> pictures_;
  std::atomic<std::size_t> picture_count_ = 0;
  const QavraVideoVoutCallbacks callbacks_;
  Owned<QavraVideoVout, qavra_video_vout_destroy> vout_{qavra_video_vout_create_callback, &callbacks_};

 public:
  Owned<QavraVideoOutput, qavra_video_output_destroy> output{qavra_video_output_create};
};

/// A video input on the pattern camera, not yet started.
class Camera {
 public:
  Camera();
  operator QavraVideoInput*() const { return input; }

 private:
  Owned<QavraVideoVin, qavra_video_vin_destroy> vin_{qavra_video_apple_create_avfoundation_vin};

 public:
  Owned<QavraVideoInput, qavra_video_input_destroy> input{qavra_video_input_create};
};

/// An audio input on the sound server's default source, not yet started.
class Microphone {
 public:
  Microphone() { EXPECT_OK(qavra_audio_input_set_ain(input, ain_)); }
  operator QavraAudioInput*() const { return input; }

 private:
  Owned<QavraAudioAin, qavra_audio_ain_destroy> ain_{qavra_audio_apple_create_audio_toolbox_ain};

 public:
  Owned<QavraAudioInput, qavra_audio_input_destroy> input{qavra_audio_input_create};
};

/// A started encoded audio input.
class AudioFeed {
 public:
  AudioFeed() { EXPECT_OK(qavra_audio_encoded_input_start(input)); }
  operator QavraAudioEncodedInput*() const { return input; }

  /// Submits 20 ms of G.711 whose every byte is `mark`.
  QavraError submit(char mark);

  Owned<QavraAudioEncodedInput, qavra_audio_encoded_input_destroy> input{qavra_audio_encoded_input_create};

 private:
  std::int64_t pts_us_ = 0;
};

/// A started encoded video input. Its events are "key frame".
class VideoFeed : public Events {
 public:
  explicit VideoFeed(QavraMediaCodec codec = kH264);
  operator QavraVideoEncodedInput*() const { return input; }

  QavraError submit(const QavraVideoEncodedFrame& frame) {
    return qavra_video_encoded_input_submit_frame(input, &frame);
  }

  Owned<QavraVideoEncodedInput, qavra_video_encoded_input_destroy> input{qavra_video_encoded_input_create};
};

/// The library, initialised with log files. The test fails if it leaves anything that keeps it from stopping.
class WithLibrary : public testing::Test {
 protected:
  void SetUp() override { init(""); }
  void TearDown() override;
  void init(const std::string& endpoint);

  /// The bytes of the one raw dump that has been made.
  std::string raw_dump() const;

  TempDir log_root_;

 private:
  ScopedEnv camera_{"QAVRA_CAMERA", "pattern"};
};

/// `launcher` is a command that runs the one after it.
std::unique_ptr<Process> start_mirror(const std::string& endpoint, const char* device, Command launcher = {});

/// The library, with a mirror waiting as CloudFixture::kDevice.
class WithMirror : public WithLibrary {
 protected:
  void SetUp() override { init(cloud_.endpoint()); }

  CloudFixture cloud_;
  const ScopedEnv trust_{"QAVRA_CA_FILE", cloud_.ca_file()};
  const std::unique_ptr<Process> mirror_ = start_mirror(cloud_.endpoint(), CloudFixture::kDevice);
};

}  // namespace qavra::test
