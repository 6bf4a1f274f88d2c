// Sound and the pictures that follow it, sent to another process and back, whatever their times and whichever starts
// first. Each block of sound and each picture carries in its content the moment of the call that it belongs to, so that
// what is played can be matched with what was sent without trusting the times that travelled with it; those times are
// checked against the ones given, on their own.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/fixtures.h"
#include "support/files.h"
#include "support/sound_server.h"

namespace qavra::test {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr QavraAudioFormat kWideband{16000, 1, 16};
constexpr int kPictures = 200;  // Each has a grey of its own.
constexpr double kPictureMs = 1000.0 / 30;
constexpr double kMarginMs = 300;  // The call is judged but for its first and last pictures of this long.
constexpr double kToleranceMs = 45;
constexpr double kLongestGapMs = 400;
constexpr double kHeldPictureSpacingMs = 8;
constexpr double kHeldBlockSpacingMs = 10;
constexpr int kHoldMs = 2000;  // The longest that a picture waits for its sound.

struct SyncCase {
  const char* name;
  std::int64_t audio_time_ms = 0;  ///< The times of the sound and of the pictures at the call's moment 0.
  int video_time_ms = 0;
  int video_begins_ms = 0;
  int stall_at_ms = -1;  ///< The sound is held back for a while here, and then sent at once.
  int stall_ms = 0;
  bool stall_peer = false;      ///< Instead the far end stands still, and what it was sent in the while comes at once.
  bool stall_pictures = false;  ///< The pictures are held too.
  int jump_at_ms = -1;          ///< From here on the picture times are ahead by this much.
  int jump_ms = 0;
  int reattach_at_ms = -1;                        ///< The listener's audio output is detached and attached again.
  int sound_late_ms = 0;                          ///< Each block of sound is submitted this much after its time.
  QavraMediaCodec codec = QAVRA_MEDIA_CODEC_PCM;  ///< PCM blocks carry the number of the block; AAC does not.
  int block_ms = 20;
  QavraAudioFormat format = kWideband;
  bool reordered = false;    ///< Pictures with B-frames, as ffmpeg's encoder makes them by default.
  bool second_call = false;  ///< The runtime made a call like it before, and hung up.

  /// On one clock, with its pictures.
  bool one_clock() const { return std::abs(audio_time_ms - video_time_ms) < 2000; }
  bool by_content() const { return codec == QAVRA_MEDIA_CODEC_PCM; }
  double stall_ends_ms() const { return stall_at_ms + stall_ms; }
  bool sound_held_longer_than_the_hold() const { return stall_ms > kHoldMs && !stall_peer && !stall_pictures; }
};

void PrintTo(const SyncCase& sync_case, std::ostream* out) { *out << sync_case.name; }

AudioPacket pcm_of_block(const SyncCase& sync_case, int block) {
  const Samples samples(sync_case.block_ms * sync_case.format.sample_rate_hz / 1000,
                        static_cast<int16_t>(64 * (block + 1)));
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  return {bytes, bytes + samples.size() * sizeof(int16_t)};
}

/// The sound of the whole call, block by block.
std::vector<AudioPacket> sound_of(const SyncCase& sync_case, double call_ms) {
  const int blocks = static_cast<int>(call_ms / sync_case.block_ms) + 1;
  if (sync_case.by_content()) {
    std::vector<AudioPacket> packets;
    for (int block = 0; block < blocks; ++block) packets.push_back(pcm_of_block(sync_case, block));
    return packets;
  }
  const QavraAudioFormat& format = sync_case.format;
  const double seconds = blocks * sync_case.block_ms / 1000.0 + 1;  // And the coder's delay.
  return encode_audio(sync_case.codec, format, tone(format.sample_rate_hz, 440, seconds));
}

/// Undoes that, for a block that was played unchanged.
std::optional<int> block_of_sample(int16_t sample) {
  if (sample <= 0 || sample % 64 != 0) return std::nullopt;
  return sample / 64 - 1;
}

int picture_of(const Screen::Picture& picture) {
  const std::size_t luma = std::size_t{picture.shape.width} * picture.shape.height;
  double sum = 0;
  for (std::size_t i = 0; i < luma; ++i) sum += static_cast<uint8_t>(picture.bytes[i]);
  return static_cast<int>(std::lround(sum / static_cast<double>(luma))) - 16;
}

/// Flat greys, from 16 up, so that every picture tells which one it is.
const Clip& grey_clip() {
  static const Clip clip({.frames = kPictures, .arguments = {"-vf", "geq=lum='16+N':cb=128:cr=128"}});
  return clip;
}

/// The same greys with B-frames: each unit in the order they are decoded, and which picture it is.
struct ReorderedClip {
  std::vector<std::string> units;
  std::vector<int> pictures;
};

const ReorderedClip& reordered_grey_clip() {
  static const ReorderedClip clip = [] {
    const TempDir directory;
    const std::string stream = directory / "clip.mkv";
    output_of({"ffmpeg",
               "-nostdin",
               "-loglevel",
               "error",
               "-xerror",
               "-f",
               "lavfi",
               "-i",
               "testsrc2=rate=25:size=320x180",
               "-frames:v",
               std::to_string(kPictures),
               "-vf",
               "geq=lum='16+N':cb=128:cr=128",
               "-c:v",
               "libx264",
               "-preset",
               "veryfast",
               "-x264-params",
               "scenecut=0:repeat-headers=1:keyint=30",
               stream});
    output_of({"ffmpeg", "-nostdin", "-loglevel", "error", "-xerror", "-i", stream, "-c", "copy", "-bsf:v",
               "h264_mp4toannexb", "-f", "image2", "-start_number", "0", directory / "%d"});
    std::istringstream times(output_of(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", stream}));
    ReorderedClip made;
    for (int pts_ms = 0; times >> pts_ms;) {
      made.pictures.push_back(pts_ms / 40);
      made.units.push_back(read_file(directory / std::to_string(made.units.size())));
    }
    return made;
  }();
  return clip;
}

/// An IDR picture's unit.
bool is_key(std::string_view unit) {
  for (std::size_t at = unit.find(std::string_view("\0\0\1", 3)); at != std::string_view::npos && at + 3 < unit.size();
       at = unit.find(std::string_view("\0\0\1", 3), at + 3)) {
    if ((unit[at + 3] & 0x1f) == 5) return true;
  }
  return false;
}

/// When the sound of each moment of the call was played.
class Heard {
 public:
  Heard(Speaker& speaker, const SyncCase& sync_case)
      : samples_(speaker.heard()), blocks_(speaker.blocks()), case_(sync_case) {
    for (std::size_t at = 0; at < samples_.size(); ++at) {
      if (const auto block = block_of_sample(samples_[at])) onsets_.try_emplace(*block, at);
    }
  }

  /// Of a picture: by the sound's content where it tells its moment, else by the times that the output gave.
  std::optional<Clock::time_point> played(double moment_ms, std::int64_t pts_us) const {
    return case_.by_content() ? played_at_moment(moment_ms) : played_at_time(pts_us);
  }

 private:
  std::optional<Clock::time_point> played_at_moment(double moment_ms) const {
    const int block = static_cast<int>(moment_ms / case_.block_ms);
    const auto onset = onsets_.find(block);
    if (onset == onsets_.end()) return std::nullopt;
    const double within_ms = moment_ms - block * case_.block_ms;
    const std::size_t at = onset->second + static_cast<std::size_t>(within_ms * case_.format.sample_rate_hz / 1000);
    const auto played = std::ranges::upper_bound(blocks_, at, {}, &Speaker::Block::at);
    if (played == blocks_.begin()) return std::nullopt;
    const Speaker::Block& block_played = *std::prev(played);
    const double into_ms = static_cast<double>(at - block_played.at) * 1000 / case_.format.sample_rate_hz;
    return block_played.played + std::chrono::duration_cast<Clock::duration>(Ms(into_ms));
  }

  /// The last block played that began no later than the time.
  std::optional<Clock::time_point> played_at_time(std::int64_t pts_us) const {
    std::optional<Clock::time_point> played;
    for (const Speaker::Block& block : blocks_) {
      if (block.pts_us <= pts_us && pts_us - block.pts_us < 100'000) {
        played = block.played + std::chrono::microseconds(pts_us - block.pts_us);
      }
    }
    return played;
  }

  Samples samples_;
  std::vector<Speaker::Block> blocks_;
  const SyncCase& case_;
  std::map<int, std::size_t> onsets_;
};

/// Sends the call's sound and pictures as the case says, each at its moment.
class Sender {
 public:
  Sender(const SyncCase& sync_case, QavraAudioEncodedInput* sound, VideoFeed& pictures, Speaker& speaker, Conn& conn,
         Process& peer)
      : case_(sync_case),
        blocks_(sound_of(sync_case, send_ms())),
        sound_(sound),
        pictures_(pictures),
        speaker_(speaker),
        conn_(conn),
        peer_(peer) {}

  void run(Clock::time_point start) {
    struct Event {
      double due_ms;
      std::function<void()> send;
    };
    std::vector<Event> events;
    // A picture goes before the sound due with it: the first frame may have the later time. Where the pictures are
    // held too, both are given back in order a few milliseconds apart, faster than they play, as a link gives back
    // what a stall held: so that the input's queue keeps all the pictures, and the sound comes slower than they do.
    const auto due = [this](double moment_ms, double spacing_ms, double& last_ms) {
      if (!case_.stall_pictures) return held_until(moment_ms);
      return last_ms = std::max(held_until(moment_ms), last_ms + spacing_ms);
    };
    double last_picture_ms = -kHeldPictureSpacingMs, last_block_ms = -kHeldBlockSpacingMs;
    // An encoder gives each picture once it has seen those that the picture depends on.
    for (int unit = 0, latest = 0; unit < kPictures; ++unit) {
      latest = std::max(latest, picture_of_unit(case_, unit));
      const double moment_ms = picture_moment_ms(case_, latest);
      const double due_ms = case_.stall_pictures ? due(moment_ms, kHeldPictureSpacingMs, last_picture_ms) : moment_ms;
      events.push_back({due_ms, [this, unit] { send_picture(unit); }});
    }
    for (int block = 0; block * case_.block_ms < send_ms(); ++block) {
      const double due_ms = due(block * case_.block_ms + case_.sound_late_ms, kHeldBlockSpacingMs, last_block_ms);
      events.push_back({due_ms, [this, block] { send_sound(block); }});
    }
    if (case_.stall_peer) {
      events.push_back({static_cast<double>(case_.stall_at_ms), [this] { peer_.signal(SIGSTOP); }});
      events.push_back({case_.stall_ends_ms(), [this] { peer_.signal(SIGCONT); }});
    }
    if (case_.reattach_at_ms >= 0) {
      events.push_back({static_cast<double>(case_.reattach_at_ms), [this] {
                          EXPECT_OK(qavra_audio_output_detach(speaker_));
                          EXPECT_OK(qavra_audio_output_attach(speaker_, conn_, kStream));
                          // The detach closed this end's gate for the sound as well. The far end of a call would
                          // go on sending; here the mirror's echo of a subscription opens the gate again.
                          EXPECT_OK(qavra_conn_subscribe_audio(conn_, kStream));
                        }});
    }
    std::ranges::stable_sort(events, {}, &Event::due_ms);
    for (const Event& event : events) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(Ms(event.due_ms)));
      event.send();
    }
  }

  static double picture_moment_ms(const SyncCase& sync_case, int picture) {
    return sync_case.video_begins_ms + picture * kPictureMs;
  }
  static std::int64_t sound_time_us(const SyncCase& sync_case, int block) {
    return (sync_case.audio_time_ms + std::int64_t{block} * sync_case.block_ms) * 1000;
  }
  static std::int64_t picture_time_us(const SyncCase& sync_case, int picture) {
    const double moment_ms = picture_moment_ms(sync_case, picture);
    const bool jumped = sync_case.jump_at_ms >= 0 && moment_ms >= sync_case.jump_at_ms;
    return std::llround((sync_case.video_time_ms + moment_ms + (jumped ? sync_case.jump_ms : 0)) * 1000);
  }
  double send_ms() const { return picture_moment_ms(case_, kPictures); }
  /// Which picture the unit sent in that place is.
  static int picture_of_unit(const SyncCase& sync_case, int unit) {
    return sync_case.reordered ? reordered_grey_clip().pictures.at(unit) : unit;
  }

 private:
  double held_until(double due_ms) const {
    const bool held =
        case_.stall_at_ms >= 0 && !case_.stall_peer && due_ms >= case_.stall_at_ms && due_ms < case_.stall_ends_ms();
    return held ? case_.stall_ends_ms() : due_ms;
  }

  void send_sound(int block) {
    const auto frame = audio_frame(case_.codec, case_.format, blocks_.at(block), sound_time_us(case_, block));
    EXPECT_OK(qavra_audio_encoded_input_submit_frame(sound_, &frame));
  }

  void send_picture(int unit) {
    QavraVideoEncodedFrame frame = grey_clip().frame(unit);
    if (case_.reordered) {
      const std::string& bytes = reordered_grey_clip().units.at(unit);
      frame.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      frame.size = bytes.size();
      frame.key_frame = is_key(bytes);
    }
    frame.pts_us = picture_time_us(case_, picture_of_unit(case_, unit));
    EXPECT_OK(pictures_.submit(frame));
  }

  const SyncCase& case_;
  const std::vector<AudioPacket> blocks_;
  QavraAudioEncodedInput* const sound_;
  VideoFeed& pictures_;
  Speaker& speaker_;
  Conn& conn_;
  Process& peer_;
};

/// Sound and pictures on one stream, there and back.
struct Call {
  Call() {
    EXPECT_OK(qavra_audio_encoded_input_start(sound));
    EXPECT_OK(qavra_audio_encoded_input_attach(sound, conn, kStream));
    EXPECT_OK(qavra_video_encoded_input_attach(pictures, conn, kStream));
    EXPECT_OK(qavra_audio_output_attach(speaker, conn, kStream));
    EXPECT_OK(qavra_video_output_attach(screen, conn, kStream));
  }

  Conn conn;
  Owned<QavraAudioEncodedInput, qavra_audio_encoded_input_destroy> sound{qavra_audio_encoded_input_create};
  VideoFeed pictures;
  Speaker speaker;
  Screen screen;
};

class Sync : public WithMirror, public WithParamInterface<SyncCase> {
 protected:
  void SetUp() override {
    WithMirror::SetUp();
    grey_clip();
    if (GetParam().reordered) {
      ASSERT_EQ(reordered_grey_clip().units.size(), std::size_t{kPictures});
    }
    call_ = std::make_unique<Call>();
    ASSERT_TRUE(call_->conn.connect());
  }
  void TearDown() override {
    call_.reset();
    WithMirror::TearDown();
  }

  /// Those shown, once the last that has sound has been shown, and its sound played.
  std::vector<Screen::Picture> wait_for_the_end(double last_ms) {
    std::vector<Screen::Picture> shown;
    const bool ended = wait_until([&] {
      for (Screen::Picture& picture : call_->screen.take_pictures()) shown.push_back(std::move(picture));
      if (shown.empty() || moment_of(shown.back()) < last_ms) return false;
      return Heard(call_->speaker, GetParam()).played(moment_of(shown.back()), shown.back().pts_us).has_value();
    });
    EXPECT_TRUE(ended) << "the last picture shown: " << (shown.empty() ? -1 : picture_of(shown.back()));
    return shown;
  }

  double moment_of(const Screen::Picture& picture) const {
    return Sender::picture_moment_ms(GetParam(), picture_of(picture));
  }

  std::unique_ptr<Call> call_;
};

/// Sound and pictures keep the distances that they were given, to the millisecond, also from before the first frame:
/// on one clock, those between the two as well; on two, each begins where it was first submitted. All are times since
/// the runtime began. Each medium comes in the order sent, on a channel of its own.
void expect_times_as_given(const SyncCase& sync_case, Conn& conn) {
  std::vector<std::int64_t> offsets_us[2], firsts_ms;
  for (const Conn::Frame& frame : conn.frames()) {
    const bool sound = frame.codec == sync_case.codec;
    const int index = static_cast<int>(offsets_us[sound].size());
    const std::int64_t received_ms = static_cast<std::int32_t>(frame.timestamp_ms);
    if (index == 0) firsts_ms.push_back(received_ms);
    const std::int64_t given_us = sound ? Sender::sound_time_us(sync_case, index)
                                        : Sender::picture_time_us(sync_case, Sender::picture_of_unit(sync_case, index));
    offsets_us[sound].push_back(received_ms * 1000 - given_us);
  }
  ASSERT_EQ(firsts_ms.size(), 2u);
  EXPECT_THAT(firsts_ms, Each(AllOf(Ge(0), Lt(600'000))));
  if (sync_case.one_clock()) {
    offsets_us[0].insert(offsets_us[0].end(), offsets_us[1].begin(), offsets_us[1].end());
  } else {
    EXPECT_LT(std::abs(firsts_ms[1] - firsts_ms[0]), 100) << "submitted together";
  }
  for (const auto& offsets : offsets_us) {
    const auto [least, most] = std::ranges::minmax(offsets);
    EXPECT_LT(most - least, 1000) << "the wire's times moved against those given";
  }
}

/// A picture is shown with the sound of its time, however much later that comes, whatever the times of either: but the
/// peer holds none back for long for sound that does not come.
TEST_P(Sync, TheTimesArriveAsGivenAndPicturesAreShownWithTheirSound) {
  const SyncCase& sync_case = GetParam();
  if (sync_case.second_call) {
    Sender first(sync_case, call_->sound, call_->pictures, call_->speaker, call_->conn, *mirror_);
    first.run(Clock::now());
    wait_for_the_end(first.send_ms() - kMarginMs);
    call_ = std::make_unique<Call>();
    ASSERT_TRUE(call_->conn.connect());
  }
  Sender sender(sync_case, call_->sound, call_->pictures, call_->speaker, call_->conn, *mirror_);
  const Clock::time_point start = Clock::now();
  sender.run(start);
  const double last_ms = sender.send_ms() - kMarginMs;
  const std::vector<Screen::Picture> shown = wait_for_the_end(last_ms);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(call_->conn.sync());
  expect_times_as_given(sync_case, call_->conn);

  // Pictures that come while no sound has come go on by their own clock after a while; and the first ones wait as
  // long as their decoder takes to start.
  const double judged_from_ms =
      kMarginMs + (sync_case.stall_at_ms == 0 ? sync_case.stall_ends_ms() : Sender::picture_moment_ms(sync_case, 0));
  const auto at = [&](double moment_ms) { return start + std::chrono::duration_cast<Clock::duration>(Ms(moment_ms)); };
  const Heard heard(call_->speaker, sync_case);
  std::vector<double> offsets_ms;
  double most_ahead_after_stall_ms = 0;
  for (const Screen::Picture& picture : shown) {
    const double moment_ms = moment_of(picture);
    // A picture of the moment where the sound breaks off is as much with the end of the sound before.
    const bool at_stall = std::abs(moment_ms - sync_case.stall_at_ms) < 1;
    // Those that waited the whole hold for a sound that still did not come went on without it.
    const bool given_up = sync_case.sound_held_longer_than_the_hold() && moment_ms >= sync_case.stall_at_ms &&
                          moment_ms < sync_case.stall_at_ms + kHoldMs;
    if (moment_ms < judged_from_ms || moment_ms > last_ms || at_stall || given_up) continue;
    const auto played = heard.played(moment_ms, picture.pts_us);
    // The sound that came while the output was detached was not played.
    const bool detached = std::abs(moment_ms - sync_case.reattach_at_ms) < kMarginMs;
    if (!played && sync_case.reattach_at_ms >= 0 && detached) continue;
    ASSERT_TRUE(played) << "no sound was played for the picture of " << moment_ms << " ms";
    offsets_ms.push_back(Ms(picture.shown - *played).count());
    if (std::abs(offsets_ms.back()) > kToleranceMs) {
      ADD_FAILURE() << "the picture of " << moment_ms << " ms was shown " << offsets_ms.back() << " ms after its sound";
    }
    if (sync_case.stall_at_ms >= 0 && picture.shown >= at(sync_case.stall_ends_ms())) {
      most_ahead_after_stall_ms = std::min(most_ahead_after_stall_ms, offsets_ms.back());
    }
  }
  ASSERT_GE(offsets_ms.size(), 100u);
  std::ranges::sort(offsets_ms);
  std::cerr << sync_case.name << ": pictures shown " << offsets_ms[offsets_ms.size() / 2] << " ms after their sound ("
            << offsets_ms.front() << " to " << offsets_ms.back() << ")";
  if (sync_case.stall_at_ms >= 0)
    std::cerr << "; after the stall, at most " << -most_ahead_after_stall_ms << " ms ahead";
  std::cerr << '\n';

  // Only a stall of the sound may stop the pictures for long.
  const Clock::time_point stall_begins = at(sync_case.stall_at_ms);
  const Clock::time_point stall_ends = at(sync_case.stall_ends_ms() + kLongestGapMs);
  for (std::size_t i = 1; i < shown.size() && moment_of(shown[i]) <= last_ms; ++i) {
    const bool in_stall =
        sync_case.stall_at_ms >= 0 && shown[i].shown > stall_begins && shown[i - 1].shown < stall_ends;
    if (!in_stall) {
      EXPECT_LE(Ms(shown[i].shown - shown[i - 1].shown).count(), kLongestGapMs)
          << "before the picture of " << moment_of(shown[i]) << " ms";
    }
  }
}

constexpr std::int64_t kHourMs = 3'600'000;

INSTANTIATE_TEST_SUITE_P(
    , Sync,
    Values(SyncCase{.name = "TheSoundHeldAtTheStart", .stall_at_ms = 0, .stall_ms = 1000},
           SyncCase{.name = "ASecondCallAfterAStall", .stall_at_ms = 2000, .stall_ms = 1000, .second_call = true},
           SyncCase{.name = "TimesFromBeforeZero", .audio_time_ms = -500, .video_time_ms = -500},
           SyncCase{.name = "SoundOnAClockAnHourApart", .audio_time_ms = kHourMs},
           SyncCase{.name = "PicturesBeginLaterAndTheSoundStalls",
                    .video_begins_ms = 700,
                    .stall_at_ms = 2000,
                    .stall_ms = 1000},
           SyncCase{.name = "PictureTimesJump", .jump_at_ms = 2000, .jump_ms = 200},
           SyncCase{.name = "TheSpeakerAttachedAgainAndTheSoundStalls",
                    .stall_at_ms = 2500,
                    .stall_ms = 1000,
                    .reattach_at_ms = 1500},
           SyncCase{.name = "SoundSubmitted80MsLate", .sound_late_ms = 80},
           SyncCase{.name = "SoundSubmitted1500MsLate", .sound_late_ms = 1500},
           SyncCase{
               .name = "PicturesWithBFramesAndTheSoundAsLateAsTheirReorder", .sound_late_ms = 133, .reordered = true},
           SyncCase{.name = "SoundIn60MsBlocksSubmitted130MsLate", .sound_late_ms = 130, .block_ms = 60},
           SyncCase{.name = "NarrowbandAacSubmitted256MsLate",
                    .sound_late_ms = 256,
                    .codec = QAVRA_MEDIA_CODEC_AAC,
                    .block_ms = 128,
                    .format = kNarrowband},
           SyncCase{.name = "TheSoundHeld3s", .stall_at_ms = 2000, .stall_ms = 3000},
           SyncCase{.name = "TheFarEndStalls3s", .stall_at_ms = 2000, .stall_ms = 3000, .stall_peer = true},
           SyncCase{.name = "SoundAndPicturesHeld3s", .stall_at_ms = 2000, .stall_ms = 3000, .stall_pictures = true}),
    [](const auto& test) { return test.param.name; });

/// Which capture device opens first; the other opens 300 ms later.
class CapturedSync : public WithMirror, public WithParamInterface<bool> {};

TEST_P(CapturedSync, SoundAndPicturesKeepTheDistanceAtWhichTheyWereCaptured) {
  const bool camera_first = GetParam();
  const SoundServer server;
  struct Arrival {
    bool video;
    std::uint32_t timestamp_ms;
    Clock::time_point at;
  };
  Guarded<std::vector<Arrival>> arrivals;  // Outlives the connection, whose tap fills it.
  const auto tap = [](QavraConn*, const QavraConnReceivedMediaFrame* frame, void* kept) {
    const Arrival arrival{frame->codec >= kH264, frame->timestamp_ms, Clock::now()};
    static_cast<Guarded<std::vector<Arrival>>*>(kept)->with([&](auto& all) { all.push_back(arrival); });
  };
  Conn conn;
  Microphone microphone;
  Camera camera;
  Speaker speaker;
  Screen screen;
  ASSERT_OK(qavra_conn_set_received_media_frame_callback(conn, tap, &arrivals));
  ASSERT_OK(qavra_audio_input_attach(microphone, conn, kStream));
  ASSERT_OK(qavra_video_input_attach(camera, conn, kStream));
  ASSERT_OK(qavra_audio_output_attach(speaker, conn, kStream));
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  ASSERT_TRUE(conn.connect());

  const auto start_microphone = [&] { ASSERT_OK(qavra_audio_input_start(microphone)); };
  const auto start_camera = [&] { ASSERT_OK(qavra_video_input_start(camera)); };
  camera_first ? start_camera() : start_microphone();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  camera_first ? start_microphone() : start_camera();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Clock::time_point steady = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // How much later than its time each frame arrived, in the median: the same for both, but for encoding.
  const std::vector<Arrival> all = arrivals.copy();
  double lateness_ms[2];
  for (const bool video : {false, true}) {
    std::vector<double> late_ms;
    for (const Arrival& arrival : all) {
      if (arrival.video == video && arrival.at >= steady) {
        late_ms.push_back(Ms(arrival.at.time_since_epoch()).count() - arrival.timestamp_ms);
      }
    }
    ASSERT_GE(late_ms.size(), 30u) << video;
    std::ranges::nth_element(late_ms, late_ms.begin() + late_ms.size() / 2);
    lateness_ms[video] = late_ms[late_ms.size() / 2];
  }
  std::cerr << "The pictures travel " << lateness_ms[1] - lateness_ms[0] << " ms longer than their sound\n";
  EXPECT_THAT(lateness_ms[1] - lateness_ms[0], AllOf(Ge(-kToleranceMs), Le(kToleranceMs)));

  // And each is shown with the sound of its time.
  const std::vector<Speaker::Block> played = speaker.blocks();
  std::vector<Screen::Picture> shown = screen.take_pictures();
  ASSERT_FALSE(shown.empty());
  for (std::size_t i = 1; i < shown.size(); ++i) {
    EXPECT_LE(Ms(shown[i].shown - shown[i - 1].shown).count(), kLongestGapMs) << "before picture " << i;
  }
  std::erase_if(shown, [&](const Screen::Picture& picture) { return picture.shown < steady; });
  ASSERT_GE(shown.size(), 30u);
  for (const Screen::Picture& picture : shown) {
    const auto block = std::ranges::upper_bound(played, picture.pts_us, {}, &Speaker::Block::pts_us);
    ASSERT_NE(block, played.begin());
    const Speaker::Block& sound = *std::prev(block);
    const auto sound_played = sound.played + std::chrono::microseconds(picture.pts_us - sound.pts_us);
    EXPECT_THAT(Ms(picture.shown - sound_played).count(), AllOf(Ge(-kToleranceMs), Le(kToleranceMs))) << picture.pts_us;
  }
}

INSTANTIATE_TEST_SUITE_P(, CapturedSync, Bool(),
                         [](const auto& test) { return test.param ? "CameraFirst" : "MicrophoneFirst"; });

}  // namespace
}  // namespace qavra::test
