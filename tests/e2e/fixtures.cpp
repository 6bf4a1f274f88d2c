/*
 * Wraps the library's C handles in objects that record what its callbacks report, so that tests
 * can wait for a result and then inspect it. Each constructor passes its object as the callbacks'
 * void pointer; the callbacks cast it back and store into events, guarded values or atomics, which
 * the waiting methods poll. The feeds work the other way and submit encoded media. WithLibrary
 * starts the library before a test and checks afterwards that it has really stopped, while
 * start_mirror runs the far end as a separate process.
 */
#include "e2e/fixtures.h"

#include <algorithm>

namespace qavra::test {
namespace {

using std::to_string;

template <typename Object>
void note_state(Object*, uint32_t state, void* events) {
  static_cast<Events*>(events)->add("state " + to_string(state));
}

template <typename Object>
void note_error(Object*, QavraError error, QavraOwnedString* message, void* events) {
  // The callback owns the message and must release it; the event keeps just the error number.
  qavra_owned_string_release(message);
  static_cast<Events*>(events)->add("error " + to_string(error));
}

}  // namespace

// The callbacks write into members of this object. The handle is declared last in the class, so it
// is created after those members and destroyed before them.
Conn::Conn() {
  const QavraConnCallbacks callbacks{
      [](QavraConn*, QavraConnState state, QavraError, void* self) { static_cast<Conn*>(self)->state_ = state; },
      [](QavraConn*, uint32_t, QavraOwnedBytes* payload, void* self) {
        // The payload is copied by its length, so zero bytes survive, and before the release that
        // ends its life.
        static_cast<Conn*>(self)->commands_.add({static_cast<const char*>(payload->data), payload->len});
        qavra_owned_bytes_release(payload);
      }};
  const auto tap = [](QavraConn*, const QavraConnReceivedMediaFrame* frame, void* self) {
    // The copy is made before the lock is taken, so a reader waits for no more than the push.
    Frame kept{frame->stream_id, frame->codec, frame->timestamp_ms,
               std::string(static_cast<const char*>(frame->payload), frame->length)};
    static_cast<Conn*>(self)->frames_.with([&](auto& frames) { frames.push_back(std::move(kept)); });
  };
  EXPECT_OK(qavra_conn_set_callbacks(handle, &callbacks, this));
  EXPECT_OK(qavra_conn_set_received_media_frame_callback(handle, tap, this));
}

// A CONNECTED state alone is not enough: the ping must also come back, which proves that the
// mirror answers.
bool Conn::connect(const char* device) {
  const QavraConnConnectOptions options{device, CloudFixture::kToken};
  return qavra_conn_connect(handle, &options) == QAVRA_ERROR_OK &&
         wait_until([&] { return state_ == QAVRA_CONN_STATE_CONNECTED; }) && sync();
}

bool Conn::sync() {
  // Counted before sending: after two earlier pings this waits for a third. Counting afterwards
  // could include a quick answer and wait for one that never comes.
  const long before = commands_.count("ping");
  return send_command("ping") == QAVRA_ERROR_OK && commands_.wait_for("ping", before + 1);
}

QavraError Conn::send_command(const std::string& text) {
  const QavraConnCommand command{QAVRA_FIRST_APPLICATION_COMMAND, text.data(), text.size()};
  return qavra_conn_send_command(handle, &command);
}

std::size_t Conn::frame_count() {
  return frames_.with([](const auto& frames) { return frames.size(); });
}

bool Conn::wait_for_frames(std::size_t count) {
  return wait_until([&] { return frame_count() >= count; });
}

Speaker::Speaker()
    : callbacks_{
          .on_frame =
              [](QavraAudioAout*, const QavraAudioPcmFrame* frame, void* self) {
                const SampleSpan block(frame->data, frame->size_bytes / sizeof(int16_t));
                static_cast<Speaker*>(self)->heard_.with([&](Heard& heard) {
                  // The block is noted before its samples are added, so `at` is the index of its
                  // first sample: 320 after two blocks of 160. One lock covers both steps.
                  heard.blocks.push_back({heard.samples.size(), frame->pts_us, std::chrono::steady_clock::now()});
                  heard.samples.insert(heard.samples.end(), block.begin(), block.end());
                });
              },
          .user_data = this} {
  const QavraAudioOutputObserver observer{note_state, note_error};
  // The cast to Events* matters, because the observer's functions turn the void pointer back into
  // exactly that type.
  EXPECT_OK(qavra_audio_output_set_observer(output, &observer, static_cast<Events*>(this)));
  EXPECT_OK(qavra_audio_output_set_aout(output, aout_));
}

bool Speaker::wait_for_sound(std::size_t samples) {
  return wait_until([&] {
    // Silence is left out of the count: 480 samples of which 160 are zero count as 320.
    const Samples so_far = heard();
    return so_far.size() - static_cast<std::size_t>(std::ranges::count(so_far, 0)) >= samples;
  });
}

Screen::Screen()
    : callbacks_{.on_frame =
                     [](QavraVideoVout*, const QavraVideoPixelFrame* frame, void* self) {
                       Picture kept{frame->pts_us,
                                    {frame->width, frame->height, frame->pixel_format},
                                    packed(*frame),
                                    std::chrono::steady_clock::now()};
                       static_cast<Screen*>(self)->pictures_.with([&](auto& all) { all.push_back(std::move(kept)); });
                       // The count rises after the picture is stored, so whoever sees the new
                       // count also finds the picture.
                       if (++static_cast<Screen*>(self)->picture_count_ == 1)
                         static_cast<Screen*>(self)->on_first_picture();
                     },
                 .user_data = this} {
  const auto note_size = [](QavraVideoOutput*, uint32_t width, uint32_t height, void* events) {
    static_cast<Events*>(events)->add("size " + to_string(width) + "x" + to_string(height));
  };
  const QavraVideoOutputObserver observer{note_state, note_size, note_error};
  EXPECT_OK(qavra_video_output_set_observer(output, &observer, static_cast<Events*>(this)));
  EXPECT_OK(qavra_video_output_attach_view(output, vout_));
}

std::vector<Screen::Picture> Screen::take_pictures() {
  // Empties the list but leaves picture_count_ alone, so wait_for_more still works after a take.
  return pictures_.with([](auto& all) { return std::exchange(all, {}); });
}

bool Screen::wait_for_more(std::size_t count) {
  const std::size_t target = picture_count() + count;
  return wait_until([&] { return picture_count() >= target; });
}

Camera::Camera() {
  const QavraVideoInputOptions options{kH264, 320, 240, 30};
  EXPECT_OK(qavra_video_input_set_vin(input, vin_));
  EXPECT_OK(qavra_video_input_set_options(input, &options));
}

QavraError AudioFeed::submit(char mark) {
  // G.711 has one byte a sample, so 160 bytes at 8000 Hz last 20 ms. The timestamps run 0, 20000,
  // 40000 µs, and advance even if the submit fails.
  const AudioPacket packet(160, mark);
  const auto frame =
      audio_frame(QAVRA_MEDIA_CODEC_G711A, kNarrowband, packet, std::exchange(pts_us_, pts_us_ + 20'000));
  return qavra_audio_encoded_input_submit_frame(input, &frame);
}

VideoFeed::VideoFeed(QavraMediaCodec codec) {
  const QavraVideoEncodedInputOptions options{codec, bitstream_of(codec)};
  const QavraVideoEncodedInputObserver observer{.on_key_frame_requested = [](QavraVideoEncodedInput*, void* events) {
    static_cast<Events*>(events)->add("key frame");
  }};
  EXPECT_OK(qavra_video_encoded_input_set_options(input, &options));
  EXPECT_OK(qavra_video_encoded_input_set_observer(input, &observer, static_cast<Events*>(this)));
  EXPECT_OK(qavra_video_encoded_input_start(input));
}

void WithLibrary::init(const std::string& endpoint) {
  const QavraInitOptions options{"test", endpoint.c_str(), log_root_.path().c_str()};
  ASSERT_OK(qavra_init(&options));
}

void WithLibrary::TearDown() {
  // A library object that is still alive would keep the library initialised. Members of a fixture
  // outlive TearDown, so such objects belong in the test body.
  qavra_uninit();
  int trace = 0;
  EXPECT_EQ(qavra_get_media_trace_enabled(&trace), QAVRA_ERROR_NOT_INITIALIZED) << "something was left alive";
}

std::string WithLibrary::raw_dump() const {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(log_root_ / "logging/media_raw_dump")) {
    if (entry.is_regular_file()) files.push_back(read_file(entry.path()));
  }
  // Exactly one file is expected, as directory iteration has no fixed order to choose by.
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? "" : files.front();
}

std::unique_ptr<Process> start_mirror(const std::string& endpoint, const char* device, Command launcher) {
  // The mirror's command goes after the launcher's; with an empty launcher it runs directly.
  launcher.insert(launcher.end(), {QAVRA_TEST_BIN_DIR "/mirror", endpoint, CloudFixture::credential(device)});
  auto mirror = std::make_unique<Process>(launcher);
  EXPECT_EQ(mirror->read_line(), "ready");
  return mirror;
}

}  // namespace qavra::test
