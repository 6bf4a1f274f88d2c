// The whole way of a peer's bytes: the data-channel reader, the transport, the routing, both downlinks with their
// decoders, and the outputs. Only the network is left out: this thread plays the WebRTC library's.
//
// An input is a byte of Setup flags and then any number of messages, each kMarker, a byte and the message. The byte's
// two low bits choose the channel; the others are milliseconds to wait afterwards, in which the downlinks work.
#include <qavra/qavra.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/wire.h"
#include "foundation/ownership.h"
#include "fuzz/targets.h"
#include "support/wait.h"
#include "transport/transport_pemo_runtime_callbacks.h"
#include "video/frame_rules.h"

namespace qavra::fuzz {
namespace {

using namespace std::chrono_literals;
using engine::Channel;
using transport::transport_pemo_runtime_internal::kEngineCallbacks;

enum Setup : uint8_t {
  kUnbufferedAudio = 1 << 0,
  kUnbufferedVideo = 1 << 1,
  kProcessedAudio = 1 << 2,
  kTraced = 1 << 3,
  kShortBuffers = 1 << 4,
};

constexpr std::string_view kMarker = "|MSG";
constexpr uint8_t kStream = 1;
/// Every wait is one run less, so an input gets this much between its messages, and this much again after them.
constexpr std::chrono::milliseconds kMaxWait = 40ms;
constexpr std::chrono::milliseconds kLastWait = 5ms;

/// The sanitizer sees any byte that is not there.
void touch(const void* data, size_t size) {
  std::vector<char> copy(size);
  std::copy_n(static_cast<const char*>(data), size, copy.begin());
}

void consume(QavraOwnedBytes* payload) {
  touch(payload->data, payload->len);
  qavra_owned_bytes_release(payload);
}

template <typename Owner>
void create(Owner& owner, auto factory, auto... options) {
  typename Owner::pointer object = nullptr;
  REQUIRE(!factory(options..., &object));
  owner.reset(object);
}

QavraOutputBufferOptions buffer_options(bool unbuffered, uint8_t setup) {
  if (unbuffered) return {.strategy = QAVRA_OUTPUT_BUFFER_STRATEGY_NO_BUFFER};
  return {.strategy = QAVRA_OUTPUT_BUFFER_STRATEGY_AUTOMATIC, .has_max = (setup & kShortBuffers) != 0, .max_ms = 20};
}

/// An accepted call with an audio and a video output on kStream.
class Call {
 public:
  static void start_service() {
    setenv("QAVRA_AV_TRANSPORT_TEST_FAKE_SERVICE_START", "1", 1);
    const QavraInitOptions init{.app_id = "fuzz", .console_log_enabled = 1};
    const QavraConnServiceOptions login{.device_id = "device", .secret_key = "secret"};
    const QavraConnServiceObserver observer{
        .on_connected = [](QavraConnService*, QavraConn* conn, void*) { accepted_ = conn; }};
    QavraConnService* service = nullptr;
    REQUIRE(!qavra_init(&init) && !qavra_conn_service_start(&login, &observer, nullptr, &service));
  }

  explicit Call(uint8_t setup) {
    qavra_set_media_trace_enabled(setup & kTraced);
    kEngineCallbacks.on_conn_accepted(handle());
    conn_.reset(std::exchange(accepted_, nullptr));
    observe_connection();
    play_audio(setup);
    play_video(setup);
  }

  ~Call() { kEngineCallbacks.on_disconnected(handle()); }

  void receive(Channel channel, Input message) {
    std::vector<uint8_t> exact(message.begin(), message.end());
    if (channel != Channel::kCommand && exact.size() >= engine::kFrameHeaderBytes) {
      // The length is put right, so that a mutation can resize a payload. channel_message tries the wrong ones.
      constexpr size_t kOffset = offsetof(engine::QAVRAFRAMEINFO, length);
      const auto length = static_cast<uint32_t>(exact.size() - engine::kFrameHeaderBytes);
      const auto header = engine::encode_frame_header({.length = length});
      std::copy(header.begin() + kOffset, header.end(), exact.begin() + kOffset);
    }
    engine::read_message(channel, exact, kEngineCallbacks, handle());
  }

  /// Gives the decoders a moment for what is queued. It may be in vain: audio is held back while it buffers.
  void settle() {
    QavraAudioOutputMetricsSnapshot audio{};
    QavraVideoOutputMetricsSnapshot video{};
    std::ignore = test::wait_until(
        [&] {
          qavra_metrics_audio_output_get_snapshot(audio_.get(), &audio);
          qavra_metrics_video_output_get_snapshot(video_.get(), &video);
          return audio.pending_undecoded_ms == 0 && video.pending_undecoded_ms == 0;
        },
        kMaxWait);
    std::this_thread::sleep_for(kLastWait);
  }

  bool has_played_both() const { return heard_ && seen_; }

 private:
  engine::_qavra_conn* handle() { return reinterpret_cast<engine::_qavra_conn*>(this); }

  void observe_connection() {
    const QavraConnCallbacks callbacks{
        .on_command = [](QavraConn*, uint32_t, QavraOwnedBytes* payload, void*) { consume(payload); },
        .on_stream_message = [](QavraConn*, uint8_t, uint32_t, QavraOwnedBytes* payload, void*) { consume(payload); }};
    const auto tap = [](QavraConn*, const QavraConnReceivedMediaFrame* frame, void*) {
      touch(frame->payload, frame->length);
    };
    REQUIRE(!qavra_conn_set_callbacks(conn_.get(), &callbacks, nullptr));
    REQUIRE(!qavra_conn_set_received_media_frame_callback(conn_.get(), tap, nullptr));
  }

  void play_audio(uint8_t setup) {
    const QavraAudioAoutCallbacks callbacks{.on_frame = on_sound, .user_data = this};
    const uint32_t level = setup & kProcessedAudio ? 1 : 0;
    const QavraAudioOutputOptions options{.agc_level = level, .ans_level = level};
    const auto buffer = buffer_options(setup & kUnbufferedAudio, setup);
    create(aout_, qavra_audio_aout_create_callback, &callbacks);
    create(audio_, qavra_audio_output_create);
    REQUIRE(!qavra_audio_output_set_aout(audio_.get(), aout_.get()));
    REQUIRE(!qavra_audio_output_set_options(audio_.get(), &options));
    REQUIRE(!qavra_audio_output_set_buffer_options(audio_.get(), &buffer));
    REQUIRE(!qavra_audio_output_attach(audio_.get(), conn_.get(), kStream));
  }

  void play_video(uint8_t setup) {
    const QavraVideoVoutCallbacks callbacks{.on_frame = on_picture, .user_data = this};
    const auto buffer = buffer_options(setup & kUnbufferedVideo, setup);
    create(vout_, qavra_video_vout_create_callback, &callbacks);
    create(video_, qavra_video_output_create);
    REQUIRE(!qavra_video_output_attach_view(video_.get(), vout_.get()));
    REQUIRE(!qavra_video_output_set_buffer_options(video_.get(), &buffer));
    REQUIRE(!qavra_video_output_attach(video_.get(), conn_.get(), kStream));
  }

  static void on_sound(QavraAudioAout*, const QavraAudioPcmFrame* frame, void* call) {
    REQUIRE(frame->size_bytes % (sizeof(int16_t) * frame->format.channels) == 0);
    touch(frame->data, frame->size_bytes);
    static_cast<Call*>(call)->heard_ = true;
  }

  static void on_picture(QavraVideoVout*, const QavraVideoPixelFrame* frame, void* call) {
    REQUIRE(video::is_valid_frame_layout(frame));
    for (uint32_t plane = 0; plane < frame->plane_count; ++plane)
      touch(frame->planes[plane], frame->plane_bytes[plane]);
    static_cast<Call*>(call)->seen_ = true;
  }

  static inline QavraConn* accepted_ = nullptr;

  std::atomic<bool> heard_ = false;
  std::atomic<bool> seen_ = false;
  Owned<QavraConn, qavra_conn_destroy> conn_;
  Owned<QavraAudioAout, qavra_audio_aout_destroy> aout_;
  Owned<QavraVideoVout, qavra_video_vout_destroy> vout_;
  Owned<QavraAudioOutput, qavra_audio_output_destroy> audio_;
  Owned<QavraVideoOutput, qavra_video_output_destroy> video_;
};

std::vector<uint8_t> frame_message(const engine::QAVRAFRAMEINFO& info, Input payload) {
  const auto header = engine::encode_frame_header(info);
  std::vector<uint8_t> message(header.begin(), header.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

/// Without this, a target whose messages went nowhere would look as well as any.
void require_that_good_frames_play() {
  constexpr uint8_t kSound[160] = {};
  constexpr uint8_t kGreyKeyFrame[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x1e, 0xc0, 0x44,
                                       0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48,
                                       0x99, 0x20, 0x00, 0x00, 0x00, 0x01, 0x68, 0xcb, 0x83, 0xcb, 0x20, 0x00,
                                       0x00, 0x01, 0x65, 0x88, 0x84, 0x0a, 0xf2, 0x62, 0x80, 0x01, 0x7c};
  Call call(kUnbufferedAudio | kUnbufferedVideo);
  uint32_t ts = 0;
  REQUIRE(test::wait_until([&] {
    call.receive(Channel::kAudio, frame_message({kStream, QAVRA_TRANSPORT_MEDIA_AUDIO_PCM, 0, 0, ts}, kSound));
    call.receive(
        Channel::kVideo,
        frame_message({kStream, QAVRA_TRANSPORT_MEDIA_VIDEO_H264, engine::kFrameFlagKey, 0, ts}, kGreyKeyFrame));
    ts += 10;
    std::this_thread::sleep_for(10ms);
    return call.has_played_both();
  }));
}

std::vector<Input> split_at_markers(Input input) {
  std::vector<Input> pieces;
  for (size_t end; (end = text_of(input).find(kMarker)) != std::string_view::npos;) {
    pieces.push_back(input.first(end));
    input = input.subspan(end + kMarker.size());
  }
  pieces.push_back(input);
  return pieces;
}

}  // namespace

void peer(Input input) {
  [[maybe_unused]] static const bool ready = (Call::start_service(), require_that_good_frames_play(), true);
  if (input.empty()) return;

  Call call(input.front());
  auto wait_left = kMaxWait;
  for (const Input piece : split_at_markers(input.subspan(1))) {
    if (piece.empty()) continue;
    call.receive(static_cast<Channel>((piece.front() & 3) % engine::kChannelLabels.size()), piece.subspan(1));
    const auto wait = std::min(wait_left, std::chrono::milliseconds(piece.front() >> 2));
    wait_left -= wait;
    std::this_thread::sleep_for(wait);
  }
  call.settle();
}

}  // namespace qavra::fuzz
