// The rules of inputs and outputs that need no peer.
#include "e2e/fixtures.h"

namespace qavra::test {
namespace {

using namespace testing;
using Objects = WithLibrary;

// The speaker is alive at the first qavra_uninit(), so the library must still be running for the
// feed to be created. Once both objects are gone the second call takes effect, and a create fails
// and leaves its pointer null.
TEST_F(Objects, NeedTheLibraryAndKeepItRunning) {
  Speaker speaker;
  qavra_uninit();
  AudioFeed feed;  // That was refused.

  // Both are destroyed by hand, since leaving it to the end of the scope would have the second
  // qavra_uninit() refused as well.
  speaker.output.destroy();
  feed.input.destroy();
  qavra_uninit();
  QavraVideoInput* input = nullptr;
  EXPECT_EQ(qavra_video_input_create(&input), QAVRA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(input, nullptr);
}

TEST_F(Objects, AnInputReportsEachChangeOfStateAndAFailedStart) {
  Events events;
  const QavraVideoInputObserver observer{
      .on_state = [](QavraVideoInput*, QavraInputState state,
                     void* seen) { static_cast<Events*>(seen)->add("state " + std::to_string(state)); },
      .on_error =
          [](QavraVideoInput*, QavraError error, QavraOwnedString* message, void* seen) {
            static_cast<Events*>(seen)->add(std::to_string(error) + " " + message->str);
            // The callback owns the message, so it copies the text into the event first and then
            // releases it.
            qavra_owned_string_release(message);
          }};
  const Owned<QavraVideoVin, qavra_video_vin_destroy> vin(qavra_video_apple_create_avfoundation_vin);
  const Owned<QavraVideoInput, qavra_video_input_destroy> input(qavra_video_input_create);
  ASSERT_OK(qavra_video_input_set_observer(input, &observer, &events));

  // With no vin set the start fails, which the observer sees as "state 3" followed by the error.
  EXPECT_EQ(qavra_video_input_start(input), QAVRA_ERROR_NOT_INITIALIZED);
  ASSERT_OK(qavra_video_input_set_vin(input, vin));
  // Two rounds show that a stopped input can start again. The repeated start and stop return OK
  // but add no event, so a round yields one "state 1" and one "state 2".
  for (int round = 0; round < 2; ++round) {
    EXPECT_OK(qavra_video_input_start(input));
    EXPECT_OK(qavra_video_input_start(input));
    // A started input refuses a vin, even the one it already has.
    EXPECT_EQ(qavra_video_input_set_vin(input, vin), QAVRA_ERROR_INVALID_ARGUMENT);
    EXPECT_OK(qavra_video_input_stop(input));
    EXPECT_OK(qavra_video_input_stop(input));
  }
  const std::string failure = std::to_string(QAVRA_ERROR_NOT_INITIALIZED) + " video input start failed";
  EXPECT_THAT(events.all(), ElementsAre("state 3", failure, "state 1", "state 2", "state 1", "state 2"));
}

TEST_F(Objects, InputsRefuseBadOptions) {
  Camera camera;
  // Only the first row spells out its type, and the list takes its element type from it. A row
  // spoils one value and keeps the rest acceptable: 25 is refused in the place where the later
  // rows pass 30. Trailing fields left out are zero.
  for (const QavraVideoInputOptions& options : {QavraVideoInputOptions{QAVRA_MEDIA_CODEC_AAC, 320, 180},
                                                {kH264, 15, 180},
                                                {kH264, 320, 4097},
                                                {kH264, 320, 180, 25},
                                                {kH264, 320, 180, 30, 20001},
                                                {kH264, 320, 180, 30, 0, 3}}) {
    EXPECT_EQ(qavra_video_input_set_options(camera, &options), QAVRA_ERROR_INVALID_ARGUMENT);
  }
  Microphone microphone;
  for (const QavraAudioInputOptions& options :
       {QavraAudioInputOptions{QAVRA_MEDIA_CODEC_OPUS}, {0, 44100}, {0, 0, 3}}) {
    EXPECT_EQ(qavra_audio_input_set_options(microphone, &options), QAVRA_ERROR_INVALID_ARGUMENT);
  }
  AudioFeed feed;
  // The rows are no codec, a codec at a rate it does not have (AMR-NB is 8000 Hz), and a video
  // codec on an audio input.
  for (const QavraAudioEncodedInputOptions& options :
       {QavraAudioEncodedInputOptions{0, 8000, 1}, {QAVRA_MEDIA_CODEC_AMR_NB, 16000, 1}, {kH264, 8000, 1}}) {
    EXPECT_EQ(qavra_audio_encoded_input_set_options(feed, &options), QAVRA_ERROR_INVALID_ARGUMENT);
  }
}

TEST_F(Objects, EncodedInputsTakeOnlyWhatTheirOptionsAllowAndOnlyWhileStarted) {
  AudioFeed audio;
  const QavraAudioEncodedInputOptions wideband{QAVRA_MEDIA_CODEC_G711A, 16000, 1};
  EXPECT_OK(audio.submit('a'));
  ASSERT_OK(qavra_audio_encoded_input_set_options(audio, &wideband));
  // The same packet was accepted before the options asked for 16000 Hz, so the refusal comes from
  // the options and not from the packet.
  EXPECT_EQ(audio.submit('a'), QAVRA_ERROR_INVALID_ARGUMENT);
  ASSERT_OK(qavra_audio_encoded_input_stop(audio));
  // The packet still does not match the options, yet the code is now NOT_STARTED: being stopped is
  // reported ahead of a bad frame.
  EXPECT_EQ(audio.submit('a'), QAVRA_ERROR_NOT_STARTED);

  VideoFeed video(kMjpeg);
  const Clip mjpeg({.codec = kMjpeg, .frames = 1}), h264({.frames = 1});
  EXPECT_OK(video.submit(mjpeg.frame(0)));
  EXPECT_EQ(video.submit(h264.frame(0)), QAVRA_ERROR_INVALID_ARGUMENT);
  ASSERT_OK(qavra_video_encoded_input_stop(video));
  // This frame was accepted while the input ran, so stopping alone is what refuses it.
  EXPECT_EQ(video.submit(mjpeg.frame(0)), QAVRA_ERROR_NOT_STARTED);
}

TEST_F(Objects, AnAttachedOutputRefusesEachSetterWithItsOwnCode) {
  Conn conn;
  Speaker speaker;
  Screen screen;
  // Calls the four setters and returns their codes in the order written, which a braced list
  // guarantees. ElementsAre below matches by that position: audio options, video options, audio
  // buffer, video buffer.
  const auto set_all = [&] {
    const QavraAudioOutputOptions audio{};
    const QavraVideoOutputOptions video{};
    const QavraOutputBufferOptions buffer{};
    return std::vector{qavra_audio_output_set_options(speaker, &audio), qavra_video_output_set_options(screen, &video),
                       qavra_audio_output_set_buffer_options(speaker, &buffer),
                       qavra_video_output_set_buffer_options(screen, &buffer)};
  };
  ASSERT_OK(qavra_audio_output_attach(speaker, conn, 0));
  ASSERT_OK(qavra_video_output_attach(screen, conn, kStream));
  EXPECT_THAT(set_all(), ElementsAre(QAVRA_ERROR_INVALID_ARGUMENT, QAVRA_ERROR_ALREADY_BOUND, QAVRA_ERROR_IN_USE,
                                     QAVRA_ERROR_IN_USE));
  // The speaker is attached, as its setters have just shown, but on stream 0 it does not count as
  // bound for a dump. The screen, on kStream, does.
  EXPECT_EQ(qavra_audio_output_start_raw_dump(speaker), QAVRA_ERROR_NOT_BOUND) << "stream 0";
  EXPECT_OK(qavra_video_output_start_raw_dump(screen));
  EXPECT_EQ(qavra_video_output_start_raw_dump(screen), QAVRA_ERROR_DUMP_ALREADY_ACTIVE);

  // The raw handle is kept aside because destroying the connection through its wrapper leaves
  // nothing else to try the late attach with.
  QavraConn* const stale = conn;
  conn.handle.destroy();
  // Destroying the connection released both outputs without a detach: the setters work again, and
  // the dump that was running has no binding left to stop.
  EXPECT_THAT(set_all(), Each(QAVRA_ERROR_OK));
  EXPECT_EQ(qavra_video_output_stop_raw_dump(screen), QAVRA_ERROR_NOT_BOUND);
  EXPECT_EQ(qavra_video_output_attach(screen, stale, kStream), QAVRA_ERROR_ALREADY_DESTROYED);
}

TEST_F(Objects, APreviewHasItsOutputToItselfAndEndsWithEitherSide) {
  Conn conn;
  Camera camera, other_camera;
  Screen first, second;
  ASSERT_OK(qavra_video_output_attach(first, conn, kStream));
  // The connection holds the output here, so the code is IN_USE. Once a preview holds it, the
  // refusals below are VIDEO_PREVIEW_IN_USE instead.
  EXPECT_EQ(qavra_video_input_attach_preview(camera, first), QAVRA_ERROR_IN_USE);
  ASSERT_OK(qavra_video_output_detach(first));
  ASSERT_OK(qavra_video_output_detach_view(first));
  // Free of the connection but without a view, the output still cannot take a preview, so the view
  // is put back before the next attempt.
  EXPECT_EQ(qavra_video_input_attach_preview(camera, first), QAVRA_ERROR_NOT_BOUND);
  ASSERT_OK(qavra_video_output_attach_view(first, first.view()));

  ASSERT_OK(qavra_video_input_attach_preview(camera, first));
  ASSERT_OK(qavra_video_input_start(camera));
  ASSERT_TRUE(first.wait_for_more());
  EXPECT_EQ(qavra_video_input_attach_preview(other_camera, first), QAVRA_ERROR_VIDEO_PREVIEW_IN_USE);
  EXPECT_EQ(qavra_video_output_attach(first, conn, kStream), QAVRA_ERROR_VIDEO_PREVIEW_IN_USE);

  first.output.destroy();
  // Read after the output is destroyed, so the count should be final. Pictures arriving on the
  // second screen then prove that the camera is still running, which gives the unchanged count its
  // meaning.
  const std::size_t shown = first.picture_count();
  ASSERT_OK(qavra_video_input_attach_preview(camera, second));
  ASSERT_TRUE(second.wait_for_more());
  EXPECT_EQ(first.picture_count(), shown);

  camera.input.destroy();
  // The same kind of attach was refused while a preview held the output. It succeeds here with no
  // detach, because destroying the camera ended the preview.
  EXPECT_OK(qavra_video_output_attach(second, conn, kStream));
}

}  // namespace
}  // namespace qavra::test
