// Long calls, many calls and bad networks. They are short here; scripts/soak runs them at full length.
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "e2e/bad_link.h"
#include "e2e/fixtures.h"
#include "support/isolation.h"
#include "support/relay.h"
#include "support/sound_server.h"

namespace qavra::test {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The variable's presence counts, not its value: setting it to 0 also selects the full length.
const bool kFullLength = std::getenv("QAVRA_TEST_SOAK") != nullptr;

/// Sound and pictures on one stream of one connection, there and back.
struct Session {
  Session() {
    EXPECT_OK(qavra_audio_output_attach(speaker, conn, kStream));
    EXPECT_OK(qavra_video_output_attach(screen, conn, kStream));
    EXPECT_OK(qavra_audio_encoded_input_attach(sound, conn, kStream));
  }

  // Declared first and so destroyed last, after the input and outputs that are attached to it.
  Conn conn;
  AudioFeed sound;
  Speaker speaker;
  Screen screen;
};

/// What a process holds.
struct Usage {
  explicit Usage(pid_t process) {
    const std::filesystem::path directory = "/proc/" + std::to_string(process);
    // Linux lists one entry per thread under task and one per open descriptor under fd. The empty
    // braces stand for the end iterator.
    threads = std::distance(std::filesystem::directory_iterator(directory / "task"), {});
    descriptors = std::distance(std::filesystem::directory_iterator(directory / "fd"), {});
    long size_pages = 0, resident_pages = 0, file_pages = 0;
    std::ifstream(directory / "statm") >> size_pages >> resident_pages >> file_pages;
    // The third figure of statm is resident memory shared or backed by files, so the difference is
    // roughly the process's own. With 4096-byte pages, 5000 resident and 1000 shared pages give
    // 16000 KiB.
    memory_kib = (resident_pages - file_pages) * getpagesize() / 1024;
  }

  friend std::ostream& operator<<(std::ostream& out, const Usage& usage) {
    return out << usage.threads << " threads, " << usage.descriptors << " descriptors, " << usage.memory_kib << " KiB";
  }

  long threads, descriptors, memory_kib;
};

using Soak = WithMirror;

// Makes whole calls one after another, with new objects each time. A failed ASSERT only returns
// from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void connect_stream_and_destroy(int times) {
  for (int i = 0; i < times; ++i) {
    Session session;
    Camera camera;
    ASSERT_OK(qavra_video_input_attach(camera, session.conn, kStream));
    ASSERT_TRUE(session.conn.connect()) << i;
    ASSERT_OK(qavra_video_input_start(camera));
    for (int packet = 0; packet < 10; ++packet) ASSERT_OK(session.sound.submit('a'));
    // Waits until sound and a picture have come back from the mirror, so that a round covers media
    // in both directions before everything is destroyed.
    ASSERT_TRUE(session.speaker.wait_for_sound(1) && wait_until([&] { return session.screen.picture_count() > 0; }))
        << i;
  }
}

TEST_F(Soak, CallsLeaveNothingBehind) {
  constexpr long kSpare = 3;             // GLib keeps a few workers for a while.
  constexpr long kSpareKib = 16 * 1024;  // The allocator's arenas settle slowly.
  constexpr std::size_t kSpareHeapBytes = 1024 * 1024;
  const pid_t processes[] = {getpid(), mirror_->id()};
  // Warms both processes up before the baseline is taken, so that one-time costs such as caches
  // and worker threads are not counted as growth.
  ASSERT_NO_FATAL_FAILURE(connect_stream_and_destroy(kFullLength ? 100 : 2));
  const Usage warm[] = {Usage(processes[0]), Usage(processes[1])};
  // Counts bytes handed out by the allocator, which leaves out freed memory it keeps. It covers
  // this process only, so the mirror has no such figure.
  const std::size_t warm_heap = mallinfo2().uordblks;
  ASSERT_NO_FATAL_FAILURE(connect_stream_and_destroy(kFullLength ? 1000 : 12));

  for (int side = 0; side < 2; ++side) {
    // Polls, because threads and descriptors may take a moment to go after the last call is
    // destroyed.
    EXPECT_TRUE(wait_until([&] {
      const Usage now(processes[side]);
      return now.threads <= warm[side].threads + kSpare && now.descriptors <= warm[side].descriptors + kSpare;
    }));
    const Usage last(processes[side]);
    std::cerr << (side == 0 ? "Caller: " : "Device: ") << warm[side] << ", and then " << last << '\n';
    // Memory is judged at full length alone. Spread over 1000 calls, the spare 16384 KiB is about
    // 16 KiB a call, and the heap check below is finer, at about 1 KiB a call.
    EXPECT_TRUE(!kFullLength || last.memory_kib <= warm[side].memory_kib + kSpareKib);
  }
  // A short run is too noisy for these figures, and leaves leaks to LeakSanitizer.
  if (!kFullLength) return;
  std::cerr << "Caller's heap: " << warm_heap << " bytes in use, and then " << mallinfo2().uordblks << '\n';
  EXPECT_LE(mallinfo2().uordblks, warm_heap + kSpareHeapBytes);
}

TEST_F(Soak, ACallOutlivesTheServerAndTheDeviceCanBeCalledAgain) {
  Conn conn;
  Camera camera;
  Screen screen;
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  ASSERT_OK(qavra_video_input_attach(camera, conn, kStream));
  ASSERT_OK(qavra_video_input_start(camera));
  ASSERT_TRUE(conn.connect());

  cloud_.stop();
  // Fresh pictures must keep coming with the server down, so the established call does not depend
  // on it.
  EXPECT_TRUE(screen.wait_for_more(15));
  cloud_.start();
  // A second, temporary connection is made and dropped while the first is still up. The mirror is
  // not restarted, so it must have found its way back to the server by itself.
  EXPECT_TRUE(Conn().connect());
  EXPECT_TRUE(screen.wait_for_more() && conn.sync());
}

/// The library starts only in the processes that exit.
class SoakDeathTest : public WithMirror {
 protected:
  void SetUp() override {}

  void exit_in_mid_call() {
    // If the exit hangs, the alarm signal ends the child. That is not an exit with code 0, so the
    // test fails instead of waiting forever.
    alarm(60);
    init(cloud_.endpoint());
    Session session;
    Microphone microphone;
    Camera camera;
    EXPECT_OK(qavra_audio_input_attach(microphone, session.conn, kStream));
    EXPECT_OK(qavra_video_input_attach(camera, session.conn, kStream));
    EXPECT_OK(qavra_audio_input_start(microphone));
    EXPECT_OK(qavra_video_input_start(camera));
    // std::exit does not unwind the stack, so the session, microphone and camera are never
    // destroyed and the process ends with the call running. Code 1 means that the call did not get
    // as far as a picture.
    std::exit(session.conn.connect() && session.screen.wait_for_more() ? 0 : 1);
  }
};

TEST_F(SoakDeathTest, AProcessMayExitInMidCall) {
  const SoundServer server;
  for (int i = 0; i < (kFullLength ? 50 : 2); ++i) ASSERT_EXIT(exit_in_mid_call(), ExitedWithCode(0), "") << i;
}

/// A call to a mirror at the far end of a bad link: 640x360 at 600 kbit/s, with sound and a command for each picture.
class SoakOverBadLink : public WithLibrary {
 protected:
  // Nothing starts here: call() has to set up the link, the server and the environment before
  // init().
  void SetUp() override {}

  // The order matters. The link comes first because the later steps use its addresses, the server
  // precedes the mirror that needs its endpoint, and the environment is set before the library
  // starts in this process.
  void call(bool through_relay) {
    CloudOptions options{.address = BadLink::kServerAddress};
    link_.emplace();
    if (through_relay) {
      // Without this the call could take the direct path and pass without using the relay.
      link_->block_direct_path();
      options.ice_servers = {relay_.emplace(BadLink::kServerAddress).ice_server(BadLink::kServerAddress, "udp")};
    }
    trust_.emplace("QAVRA_CA_FILE", cloud_.emplace(options).ca_file());
    setenv("QXRTC_BIND_ADDRESS", BadLink::kNearAddress, 1);
    mirror_ = start_mirror(cloud_->endpoint(), CloudFixture::kDevice, link_->far_end());

    clip_.emplace(ClipOptions{.width = 640, .height = 360, .frames = 50, .arguments = {"-b:v", "600k"}});
    originals_ = clip_->pictures();
    init(cloud_->endpoint());
    ASSERT_OK(qavra_video_encoded_input_attach(video_.emplace(), session_.emplace().conn, kStream));
    ASSERT_TRUE(session_->conn.connect());
  }

  // The session and the feed are members, which would otherwise outlive this function, so they are
  // released before the base class takes the library down.
  void TearDown() override {
    session_.reset();
    video_.reset();
    WithLibrary::TearDown();
  }

  /// On a schedule of its own: a send that comes late is made up for by the next, so that no oversleep of the test
  /// stays with the call as delay.
  void talk(std::chrono::seconds duration) {
    constexpr std::chrono::microseconds kInterval(Clip::kFrameDurationUs);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < duration / kInterval; ++i) {
      // The number of commands so far is also the number of pictures sent, across all calls of
      // talk(). With 50 pictures in the clip, picture 53 is clip frame 3 but carries a time of 53
      // frame durations. Both uses must come before the command is appended below.
      QavraVideoEncodedFrame frame = clip_->frame(commands_.size() % originals_.size());
      frame.pts_us = std::ssize(commands_) * Clip::kFrameDurationUs;
      ASSERT_OK(video_->submit(frame));
      for (int packet = 0; packet < 2; ++packet) ASSERT_OK(send_sound());
      // The text is made before the string is appended, so the commands run "0", "1", "2" and so
      // on.
      ASSERT_OK(session_->conn.send_command(commands_.emplace_back(std::to_string(commands_.size()))));
      check_pictures();
      std::this_thread::sleep_until(start + (i + 1) * kInterval);
    }
  }

  /// 20 ms of G.711: a mark, or the next of `speech_` if there is one.
  QavraError send_sound() {
    if (speech_.empty()) return session_->sound.submit('a');
    // Taken just before the first packet leaves, as the zero point for measuring how late the
    // sound is played.
    if (sound_sent_ == 0) first_sound_ = Clock::now();
    // The time keeps growing while the packets of speech_ repeat: packet 3 is at 60,000
    // microseconds. It must be worked out before sound_sent_ is advanced in the next statement.
    const std::int64_t pts_us = sound_sent_ * 20'000;
    const auto frame =
        audio_frame(QAVRA_MEDIA_CODEC_G711A, kNarrowband, speech_[sound_sent_++ % speech_.size()], pts_us);
    return qavra_audio_encoded_input_submit_frame(session_->sound.input, &frame);
  }

  /// The time of the first picture, which went out at the time since the runtime began.
  std::optional<std::int64_t> first_picture_us() {
    for (const Conn::Frame& frame : session_->conn.frames()) {
      // Codec values from kH264 upwards are taken as pictures, and lower ones are passed over as
      // sound. Widening before the multiplication keeps a large timestamp from overflowing.
      if (frame.codec >= kH264) return std::int64_t{frame.timestamp_ms} * 1000;
    }
    return std::nullopt;
  }

  void check_pictures() {
    // Until the first returned picture's time is known, pictures cannot be numbered, so they stay
    // with the screen for a later check.
    if (!first_picture_us_ && !(first_picture_us_ = first_picture_us())) return;
    for (const Screen::Picture& picture : session_->screen.take_pictures()) {
      // Recovers the picture's number from its time: three frame durations after the first is
      // number 3. The bytes are then compared with that original, so a skipped picture does not
      // throw off those after it.
      last_shown_ = (picture.pts_us - *first_picture_us_) / Clip::kFrameDurationUs;
      EXPECT_TRUE(picture.bytes == originals_[last_shown_ % originals_.size()]) << "picture " << last_shown_;
    }
  }

  void expect_nothing_lost() {
    Conn& conn = session_->conn;
    // A round of talk() sends one picture and two sound packets, which makes three frames for each
    // command.
    EXPECT_TRUE(conn.wait_for_frames(3 * commands_.size()));
    // The last picture must be shown, but earlier ones may have been skipped on screen. The comma
    // runs check_pictures() on each poll to bring last_shown_ up to date before it is compared.
    EXPECT_TRUE(wait_until([&] { return check_pictures(), last_shown_ + 1 == std::ssize(commands_); }));
    ASSERT_TRUE(conn.sync());
    std::vector<std::string> returned = conn.commands().all();
    // The commands of talk() are decimal numbers, so this removes none of them. The comparison
    // that follows catches loss, duplicates and changes of order.
    std::erase(returned, "ping");
    EXPECT_EQ(returned, commands_);
    for (const auto& events : {session_->speaker.all(), session_->screen.all()}) {
      EXPECT_THAT(events, Not(Contains(AnyOf("state 3", StartsWith("error")))));
    }
    // Had the link dropped nothing, the checks above would say nothing about a bad network.
    EXPECT_GT(link_->packets_lost(), 0);

    QavraAudioOutputMetricsSnapshot audio{};
    ASSERT_OK(qavra_metrics_audio_output_get_snapshot(session_->speaker, &audio));
    std::cerr << link_->packets_lost() << " packets lost; " << session_->screen.picture_count() << " of "
              << commands_.size() << " pictures shown; the sound stalled " << audio.stutter.session_stutter_count
              << " times, and was held here for " << audio.local_latency.session_total.average_ms << " ms on average\n";
  }

  // Members are destroyed in reverse, so the link goes last, after the mirror running at its far
  // end and the server.
  std::optional<BadLink> link_;
  std::optional<Relay> relay_;
  std::optional<CloudFixture> cloud_;
  std::optional<ScopedEnv> trust_;
  std::unique_ptr<Process> mirror_;
  std::optional<Clip> clip_;
  std::vector<std::string> originals_;
  std::optional<Session> session_;
  std::optional<VideoFeed> video_;
  std::vector<std::string> commands_;
  // Starts at -1 so that last_shown_ + 1 is 0 until a picture has been shown.
  long last_shown_ = -1;
  std::optional<std::int64_t> first_picture_us_;
  std::vector<AudioPacket> speech_;
  // Counts packets of speech_ only; the plain marks leave it at 0.
  std::int64_t sound_sent_ = 0;
  Clock::time_point first_sound_;
};

TEST_F(SoakOverBadLink, ADirectCallLosesNothing) {
  // Asked before call(), so that when it returns true this process has set up no link, server or
  // library.
  if (rerun_without_network()) return;
  ASSERT_NO_FATAL_FAILURE(call(/*through_relay=*/false));
  talk(kFullLength ? 60s : 3s);
  expect_nothing_lost();
}

TEST_F(SoakOverBadLink, ARelayedCallLosesNothing) {
  if (rerun_without_network()) return;
  ASSERT_NO_FATAL_FAILURE(call(/*through_relay=*/true));
  talk(kFullLength ? 60s : 3s);
  expect_nothing_lost();
}

// A click shows up as a jump between neighbouring samples: 3, 10, -5 gives 15. Fewer than two
// samples give 0.
int largest_step(SampleSpan samples) {
  int largest = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) largest = std::max(largest, std::abs(samples[i] - samples[i - 1]));
  return largest;
}

TEST_F(SoakOverBadLink, TheSoundStaysAsLateAsItBeganAndIsCutWithoutAClick) {
  if (rerun_without_network()) return;
  // Must be filled before talk(), because send_sound() falls back to marks while it is empty.
  speech_ = encode_audio(QAVRA_MEDIA_CODEC_G711A, kNarrowband, speech(8000, 10));
  ASSERT_NO_FATAL_FAILURE(call(/*through_relay=*/false));
  talk(kFullLength ? 60s : 20s);

  const std::vector<Speaker::Block> blocks = session_->speaker.blocks();
  const Samples heard = session_->speaker.heard();
  ASSERT_GT(blocks.size(), 100u);
  // How late each block was played, and in which second of the call.
  const auto late_ms = [&](const Speaker::Block& block) {
    // Time since the first send, less the block's position in the sound. A block played 1250 ms
    // after that send, and 1000 ms into the sound, is 250 ms late.
    return std::chrono::duration<double, std::milli>(block.played - first_sound_).count() -
           (block.pts_us - blocks.front().pts_us) / 1000.0;
  };
  // The division gives whole seconds, so 2.9 s falls in second 2.
  const auto second_of = [&](const Speaker::Block& block) { return (block.played - first_sound_) / 1s; };
  // The range includes its first second and excludes its last. With no block in it the result is
  // 0, not a division by zero.
  const auto mean_late_ms = [&](auto from_second, auto to_second) {
    double sum = 0;
    int count = 0;
    for (const Speaker::Block& block : blocks) {
      if (second_of(block) >= from_second && second_of(block) < to_second) sum += late_ms(block), ++count;
    }
    return sum / std::max(count, 1);
  };
  const auto last_second = second_of(blocks.back());
  // Covers seconds 2 and 3, leaving out the first two while playback settles. The end figure
  // covers the last three: 17, 18 and 19 if the last block falls in second 19.
  const double at_start_ms = mean_late_ms(2, 4);
  const double at_end_ms = mean_late_ms(last_second - 2, last_second + 1);

  // Every seam where sound was taken out lies inside a played block; between blocks the sound may stall.
  const int own_largest_step = largest_step(decode_audio(QAVRA_MEDIA_CODEC_G711A, kNarrowband, speech_));
  int largest_in_blocks = 0;
  // A block ends where the next begins, so the last one, which has no successor, is left out.
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    const SampleSpan block = SampleSpan(heard).subspan(blocks[i].at, blocks[i + 1].at - blocks[i].at);
    largest_in_blocks = std::max(largest_in_blocks, largest_step(block));
  }
  std::cerr << "The sound was " << at_start_ms << " ms late at the start and " << at_end_ms
            << " ms at the end; its largest step was " << largest_in_blocks << " against its own " << own_largest_step
            << "\n";
  // The latency controller catches up only once more than 1.5 times its water mark is held.
  constexpr double kHeldAtMostMs = 1.5 * 200;
  // The bound is 300 ms either way: 180 ms at the start and 420 ms at the end differ by 240 and
  // pass.
  EXPECT_LE(std::abs(at_end_ms - at_start_ms), kHeldAtMostMs);
  EXPECT_LE(largest_in_blocks, own_largest_step);
  expect_nothing_lost();
}

TEST_F(SoakOverBadLink, AShortBlackoutPassesAndALastingOneEndsTheCall) {
  if (rerun_without_network()) return;
  ASSERT_NO_FATAL_FAILURE(call(/*through_relay=*/false));
  talk(1s);
  link_->set_blackout(true);
  // Sending goes on through the blackout, and submits must still succeed. What is sent in these
  // three seconds is counted by expect_nothing_lost(), so it has to arrive once the link is back.
  talk(3s);
  link_->set_blackout(false);
  talk(2s);
  expect_nothing_lost();

  link_->set_blackout(true);
  const Clock::time_point start = Clock::now();
  // Nobody closes the connection here; it must notice the silence and reach the disconnected state
  // by itself within the limit.
  EXPECT_TRUE(wait_until([&] { return session_->conn.state() == QAVRA_CONN_STATE_DISCONNECTED; },
                         kFullLength ? 12s : kDeadline));
  std::cerr << "The call ended after " << (Clock::now() - start) / 1ms << " ms of silence\n";
}

}  // namespace
}  // namespace qavra::test
