// The delay of sound from one side's microphone to the other side's speaker, each side with a sound server of its own,
// and how each device adds to it.
#include <qavra/audio_codec.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "measurements/measurements.h"
#include "media/sound_probe.h"
#include "media/sources.h"
#include "support/sound_server.h"

namespace qavra::bench {
namespace {

using test::SoundServer;

constexpr std::chrono::seconds kLength = 20s;
constexpr std::chrono::seconds kProbeLength = 6s;
/// A device's first second, and a call's first two, are not measured.
constexpr std::chrono::seconds kSettling = 1s;
constexpr std::uint32_t kNarrowRate = QAVRA_AUDIO_SAMPLE_RATE_8000;
constexpr QavraAudioIoConfig kDeviceConfig{kNarrowRate, 1, 16, kNarrowRate / 100};

/// Notes when each marker reaches the network thread, before any buffer.
class Arrivals {
 public:
  explicit Arrivals(QavraConn* conn) {
    check(qavra_conn_set_received_media_frame_callback(conn, on_frame, this), "watch the frames");
  }

  Values times() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  static void on_frame(QavraConn*, const QavraConnReceivedMediaFrame* frame, void* user_data) {
    auto& self = *static_cast<Arrivals*>(user_data);
    const double now = now_ms();
    if (frame->codec != QAVRA_MEDIA_CODEC_G711A) return;
    std::vector<std::int16_t> samples(frame->length);
    const QavraAudioEncodedFrame encoded{frame->codec,
                                         {QAVRA_AUDIO_SAMPLE_RATE_16000, 1, 16},
                                         0,
                                         static_cast<const std::uint8_t*>(frame->payload),
                                         frame->length};
    QavraAudioPcmFrame decoded{};
    if (qavra_audio_g711a_decode(&encoded, samples.data(), 2 * samples.size(), &decoded)) return;
    const std::lock_guard lock(self.mutex_);
    if (self.finder_.find(samples) >= 0) self.times_.push_back(now);
  }

  mutable std::mutex mutex_;
  OnsetFinder finder_{QAVRA_AUDIO_SAMPLE_RATE_16000};  // Guarded by mutex_.
  Values times_;                                       // Guarded by mutex_.
};

/// One side of a two-way call, with a microphone and a speaker of its own.
void take_part(const Link& link) {
  const Arrivals arrivals(link);
  Microphone microphone;
  Loudspeaker speaker;
  microphone.attach(link);
  speaker.attach(link);
  wait_for_start();
  microphone.start();
  wait_for_cue();
  QavraAudioOutputMetricsSnapshot metrics{};
  check(qavra_metrics_audio_output_get_snapshot(speaker.output(), &metrics), "read the metrics");
  const QavraMediaDownlinkLocalLatencyMetricsSnapshot& latency = metrics.local_latency;
  report("arrived", arrivals.times());
  report("inside", {static_cast<double>(latency.session_buffer.average_ms),
                    static_cast<double>(latency.session_decode_or_ready.average_ms),
                    static_cast<double>(latency.session_output.average_ms)});
}

void talk() {
  const Library library;
  Link link;
  link.connect();
  take_part(link);
}

void hear() {
  const Library library;
  Listener listener;
  take_part(Link(listener.accept()));
}

const Role kTalker{"mouth-talker", talk};
const Role kHearer{"mouth-hearer", hear};

std::string address_of(const SoundServer& server) { return server.environment().at("PULSE_SERVER"); }

/// Makes the library's devices in this process use `server`.
void use(const SoundServer& server) {
  for (const auto& [name, value] : server.environment()) setenv(name.c_str(), value.c_str(), 1);
}

template <typename Device>
void open_device(Device* device, auto callback, void* user_data) {
  if constexpr (std::is_same_v<Device, QavraAudioAin>) {
    check(qavra_audio_ain_open(device, &kDeviceConfig, callback, user_data), "open the microphone");
  } else {
    check(qavra_audio_aout_open(device, &kDeviceConfig, callback, user_data), "open the speaker");
  }
}

/// From a marker in the microphone's source to the ain's callback that holds it.
double capture_delay(const SoundServer& server) {
  use(server);
  setenv("PULSE_SOURCE", "mic.monitor", 1);
  struct Heard {
    OnsetFinder finder{QAVRA_AUDIO_SAMPLE_RATE_8000};
    Values times;
  } heard;
  const auto on_frame = [](QavraAudioAin*, const QavraAudioPcmFrame* frame, void* user_data) {
    auto& [finder, times] = *static_cast<Heard*>(user_data);
    if (finder.find({frame->data, frame->samples_per_channel}) >= 0) times.push_back(now_ms());
  };
  const auto ain = make(qavra_audio_apple_create_audio_toolbox_ain, qavra_audio_ain_destroy, "make a microphone");
  const Listening source(address_of(server), "mic.monitor");
  const Playing voice(address_of(server), "mic");
  open_device(ain.get(), +on_frame, &heard);
  const double opened = now_ms();
  std::this_thread::sleep_for(kProbeLength);
  check(qavra_audio_ain_close(ain.get()), "close the microphone");
  return median(delays_between(source.onsets(), heard.times, opened + Milliseconds(kSettling).count()));
}

/// From the aout's render callback that begins a marker to the marker in the sink's monitor.
double playout_delay(const SoundServer& server) {
  use(server);
  struct Rendered {
    std::size_t position = 0;
    Values times;
  } rendered;
  const auto render = [](QavraAudioAout*, QavraAudioPcmFrame* frame, void* user_data) {
    auto& [position, times] = *static_cast<Rendered*>(user_data);
    const auto period = static_cast<std::size_t>(kMarkerSpacing.count() * kNarrowRate / 1000);
    const std::span<const std::int16_t> tone = marker();
    for (std::uint32_t i = 0; i < frame->samples_per_channel; ++i, position = (position + 1) % period) {
      if (position == 0) times.push_back(now_ms());
      const std::size_t at = position * (kProbeRate / kNarrowRate);
      frame->data[i] = at < tone.size() ? tone[at] : 0;
    }
    return static_cast<int>(frame->size_bytes);
  };
  const auto aout = make(qavra_audio_apple_create_audio_queue_aout, qavra_audio_aout_destroy, "make a speaker");
  const Listening monitor(address_of(server), "speaker.monitor");
  open_device(aout.get(), +render, &rendered);
  const double opened = now_ms();
  std::this_thread::sleep_for(kProbeLength);
  check(qavra_audio_aout_close(aout.get()), "close the speaker");
  return median(delays_between(rendered.times, monitor.onsets(), opened + Milliseconds(kSettling).count()));
}

/// A two-way call in which one side speaks, and what the other side heard.
struct Conversation {
  Values spoken;  // Times.
  Values delays;  // Of each, from `measured_from` on.
  Values sent;    // To the peer's network thread.
  Values inside;  // The peer's buffering, decoding and output.
};

Conversation converse(const Stage& stage, const SoundServer& mouth_side, const SoundServer& ear_side,
                      Clock::duration length) {
  const auto side = [](const SoundServer& server) {
    test::Environment environment = server.environment();
    environment.emplace("PULSE_SOURCE", "mic.monitor");
    return environment;
  };
  Call call(stage, kHearer, kTalker, side(ear_side), side(mouth_side));
  const double measured_from = now_ms() + 2 * Milliseconds(kSettling).count();
  const Listening mouth(address_of(mouth_side), "mic.monitor");
  const Listening ear(address_of(ear_side), "speaker.monitor");
  {
    const Playing voice(address_of(mouth_side), "mic");
    std::this_thread::sleep_for(length);
  }
  std::this_thread::sleep_for(kMargin);
  for (Peer* peer : {&call.callee, &call.caller}) peer->cue();
  Conversation conversation{.spoken = mouth.onsets()};
  std::erase_if(conversation.spoken, [&](double time) { return time < measured_from; });
  conversation.delays = delays_between(conversation.spoken, ear.onsets(), measured_from);
  conversation.sent = delays_between(conversation.spoken, call.callee.read("arrived"), measured_from);
  conversation.inside = call.callee.read("inside");
  call.caller.read("arrived");
  call.caller.read("inside");
  return conversation;
}

/// How much the delay of the markers spoken in the window of 2 s from `at` differs from that of those at the start.
double change_of_delay(const Conversation& conversation, Milliseconds at) {
  const auto window = [&](Milliseconds begin) {
    Values delays;
    for (std::size_t i = 0; i < conversation.spoken.size(); ++i) {
      const double since = conversation.spoken[i] - conversation.spoken.front();
      if (since >= begin.count() && since < (begin + 2s).count()) delays.push_back(conversation.delays[i]);
    }
    return median(delays);
  };
  return window(at) - window(0s);
}

}  // namespace

// Each side's microphone hears what is played into its "mic", and its speaker plays into "speaker".
Figures measure_mouth_to_ear(const Stage& stage) {
  const SoundServer mouth_side({"speaker", "mic"});
  const SoundServer ear_side({"speaker", "mic"});
  const double capture = capture_delay(mouth_side);
  const double playout = playout_delay(ear_side);
  const Conversation conversation = converse(stage, mouth_side, ear_side, kLength);
  const double total = median(conversation.delays);
  const double sent = median(conversation.sent);
  const Values& inside = conversation.inside;
  std::printf(
      "  capture %.1f ms; processing, encoding and sending %.1f ms; buffered %.0f ms and decoded %.0f ms on\n"
      "  average; the speaker's device %.1f ms; left over %.1f ms; in all %.1f ms, for %zu markers\n",
      capture, sent - capture, inside[0], inside[1], playout, total - sent - inside[0] - inside[1] - playout, total,
      conversation.delays.size());
  return {{"mouth_to_ear_p50_ms", total}, {"mouth_to_ear_p99_ms", percentile(conversation.delays, 99)}};
}

// The sender's sound server runs its clock 100 ppm fast, and then slow, against the receiver's.
Figures measure_audio_drift(const Stage& stage) {
  constexpr double kSkew = 1e-4;
  constexpr std::chrono::seconds kMinute = 60s;
  const SoundServer ear_side({"speaker", "mic"});
  double drift = 0;
  for (const double rate : {1 + kSkew, 1 - kSkew}) {
    const SoundServer mouth_side({"speaker", "mic"}, rate);
    const Conversation conversation = converse(stage, mouth_side, ear_side, kMinute + 2 * kSettling + 4s);
    const double change = change_of_delay(conversation, kMinute);
    std::printf("  sender %+.0f ppm: the delay went from %.1f ms by %+.1f ms in a minute\n", (rate - 1) * 1e6,
                median(conversation.delays), change);
    drift = std::max(drift, std::abs(change));
  }
  return {{"audio_drift_ms", drift}};
}

}  // namespace qavra::bench
