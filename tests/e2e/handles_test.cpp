// Handles that the application has destroyed: a second destroy does nothing and every later call is refused, also
// when the call races the destroy on another thread. Under AddressSanitizer a read of the freed object would fail these
// tests.
#include <algorithm>
#include <atomic>
#include <functional>
#include <unordered_set>

#include "e2e/fixtures.h"
#include "support/pictures.h"
#include "support/race.h"
#include "support/sound_server.h"
#include "support/wait.h"
#include "support/x_server.h"

namespace qavra::test {
namespace {

using Handles = WithLibrary;

/// One kind of handle: how it is made, ended, and used afterwards.
struct Kind {
  // Names the kind in failure messages, since one test loops over them all.
  const char* name;
  // Gives the new handle as a void pointer, or null if the library made none. The pointer must go
  // back to the functions of the same Kind, which cast it to the type it had.
  std::function<void*()> create;
  std::function<void(void*)> destroy;
  // Some call that a live handle answers with anything but QAVRA_ERROR_ALREADY_DESTROYED. It need
  // not succeed, so a start without a device will do.
  std::function<QavraError(void*)> use;
};

/// A Kind whose handle has the type `T`.
template <typename T>
Kind kind(const char* name, std::function<QavraError(T**)> create, void (*destroy)(T*),
          std::function<QavraError(T*)> use) {
  // The typed functions are captured by copy in wrappers that take void pointers, so kinds of
  // different types fit in one vector and stay usable after this function has returned.
  return {name,
          [=]() -> void* {
            T* handle = nullptr;
            EXPECT_OK(create(&handle)) << name;
            return handle;
          },
          [=](void* handle) { destroy(static_cast<T*>(handle)); },
          [=](void* handle) { return use(static_cast<T*>(handle)); }};
}

// These do nothing, because the tests that pass them look at return codes and not at the media.
void on_audio_frame(QavraAudioAout*, const QavraAudioPcmFrame*, void*) {}
void on_video_frame(QavraVideoVout*, const QavraVideoPixelFrame*, void*) {}
void on_captured(QavraVideoVin*, const QavraVideoPixelFrame*, void*) {}

// The configurations are static because the creating lambdas refer to them without capturing them,
// and run after this function has returned. The headless options hold pointers into `summary` and
// `raw`, so those strings have to last as long.
std::vector<Kind> every_kind(const std::string& files) {
  static const QavraAudioAoutCallbacks audio_callbacks{.on_frame = on_audio_frame};
  static const QavraVideoVoutCallbacks video_callbacks{.on_frame = on_video_frame};
  static const QavraVideoEncoderConfig encoder{.codec = QAVRA_MEDIA_CODEC_MJPEG,
                                               .bitstream_format = QAVRA_VIDEO_BITSTREAM_FORMAT_MJPEG_JFIF,
                                               .width = 64,
                                               .height = 64,
                                               .fps = 10};
  static const QavraVideoDecoderConfig decoder{QAVRA_MEDIA_CODEC_H264, QAVRA_VIDEO_BITSTREAM_FORMAT_H264_ANNEXB};
  static const QavraAudioProcessorConfig audio_processor{.sample_rate = 8000, .ans_level = 1};
  static const QavraVideoProcessorConfig video_processor{};
  static const std::string summary = files + "/summary", raw = files + "/raw";
  static const QavraAudioHeadlessCaptureOptions headless_audio{summary.c_str(), raw.c_str()};
  static const QavraVideoHeadlessCaptureOptions headless_video{summary.c_str(), raw.c_str()};
  // This one is an ordinary local, so the lambdas that need it capture it by value.
  const QavraVideoIoConfig picture{64, 64, 10, QAVRA_VIDEO_PIXEL_FORMAT_I420};

  // A type appears more than once where several factories make it, since each factory builds a
  // different device behind the same handle type. The audio downlink is ended here by its release
  // function, the counterpart of retain; another test ends one by destroy.
  return {
      kind<QavraConn>(
          "conn", [](QavraConn** out) { return qavra_conn_create(nullptr, out); }, qavra_conn_destroy,
          qavra_conn_disconnect),
      kind<QavraAudioInput>("audio input", qavra_audio_input_create, qavra_audio_input_destroy,
                            qavra_audio_input_start),
      kind<QavraAudioEncodedInput>("audio encoded input", qavra_audio_encoded_input_create,
                                   qavra_audio_encoded_input_destroy, qavra_audio_encoded_input_start),
      kind<QavraVideoInput>("video input", qavra_video_input_create, qavra_video_input_destroy, qavra_video_input_stop),
      kind<QavraVideoEncodedInput>("video encoded input", qavra_video_encoded_input_create,
                                   qavra_video_encoded_input_destroy, qavra_video_encoded_input_start),
      kind<QavraAudioOutput>("audio output", qavra_audio_output_create, qavra_audio_output_destroy,
                             qavra_audio_output_detach),
      kind<QavraVideoOutput>("video output", qavra_video_output_create, qavra_video_output_destroy,
                             qavra_video_output_detach_view),
      kind<QavraAudioAin>("ain", qavra_audio_apple_create_audio_toolbox_ain, qavra_audio_ain_destroy,
                          qavra_audio_ain_close),
      kind<QavraAudioAout>("aout", qavra_audio_apple_create_audio_queue_aout, qavra_audio_aout_destroy,
                           qavra_audio_aout_flush),
      kind<QavraAudioAout>(
          "callback aout", [](QavraAudioAout** out) { return qavra_audio_aout_create_callback(&audio_callbacks, out); },
          qavra_audio_aout_destroy, [](QavraAudioAout* aout) { return qavra_audio_aout_pause(aout, 1); }),
      kind<QavraAudioAout>(
          "headless aout",
          [](QavraAudioAout** out) { return qavra_audio_aout_create_headless_capture(&headless_audio, out); },
          qavra_audio_aout_destroy, [](QavraAudioAout* aout) { return qavra_audio_aout_set_volume(aout, 50); }),
      kind<QavraVideoVin>(
          "vin", qavra_video_apple_create_avfoundation_vin, qavra_video_vin_destroy,
          [=](QavraVideoVin* vin) { return qavra_video_vin_open(vin, &picture, on_captured, nullptr); }),
      kind<QavraVideoVout>("vout", qavra_video_apple_create_core_video_vout, qavra_video_vout_destroy,
                           qavra_video_vout_close),
      kind<QavraVideoVout>(
          "callback vout", [](QavraVideoVout** out) { return qavra_video_vout_create_callback(&video_callbacks, out); },
          qavra_video_vout_destroy, [=](QavraVideoVout* vout) { return qavra_video_vout_open(vout, &picture); }),
      kind<QavraVideoVout>(
          "headless vout",
          [](QavraVideoVout** out) { return qavra_video_vout_create_headless_capture(&headless_video, out); },
          qavra_video_vout_destroy, qavra_video_vout_flush),
      kind<QavraVideoEncoder>(
          "encoder", [](QavraVideoEncoder** out) { return qavra_video_encoder_create(&encoder, out); },
          qavra_video_encoder_destroy, qavra_video_encoder_request_key_frame),
      kind<QavraVideoDecoder>(
          "decoder", [](QavraVideoDecoder** out) { return qavra_video_decoder_create(&decoder, out); },
          qavra_video_decoder_destroy, qavra_video_decoder_reset),
      kind<QavraAudioProcessor>(
          "audio processor",
          [](QavraAudioProcessor** out) { return qavra_audio_processor_create(&audio_processor, out); },
          qavra_audio_processor_destroy, qavra_audio_processor_reset),
      kind<QavraVideoProcessor>(
          "video processor",
          [](QavraVideoProcessor** out) { return qavra_video_processor_create(&video_processor, out); },
          qavra_video_processor_destroy, qavra_video_processor_reset),
      kind<QavraMediaPtsTimeline>(
          "pts source", qavra_media_uplink_pts_source_create, qavra_media_uplink_pts_source_destroy,
          [](QavraMediaPtsTimeline* pts_source) {
            // The source is used by handing it to an uplink made just for this call. The result is
            // kept in a variable so that the uplink can be destroyed before returning, which
            // leaves no extra object alive to hold up the library's shutdown.
            QavraMediaUplinkAudio* uplink = nullptr;
            EXPECT_OK(qavra_media_uplink_audio_create(&uplink));
            const QavraError error = qavra_media_uplink_audio_set_pts_source(uplink, pts_source);
            qavra_media_uplink_audio_destroy(uplink);
            return error;
          }),
      kind<QavraMediaDownlinkAudio>("audio downlink", qavra_media_downlink_audio_create,
                                    qavra_media_downlink_audio_release, qavra_media_downlink_audio_start),
      kind<QavraMediaDownlinkVideo>("video downlink", qavra_media_downlink_video_create,
                                    qavra_media_downlink_video_destroy, qavra_media_downlink_video_stop),
      kind<QavraMediaUplinkAudio>("audio uplink", qavra_media_uplink_audio_create, qavra_media_uplink_audio_destroy,
                                  qavra_media_uplink_audio_start),
      kind<QavraMediaUplinkVideo>("video uplink", qavra_media_uplink_video_create, qavra_media_uplink_video_destroy,
                                  qavra_media_uplink_video_stop),
  };
}

TEST_F(Handles, OfEveryKindRefuseUseAfterDestroyAndIgnoreASecondDestroy) {
  for (const Kind& kind : every_kind(log_root_.path())) {
    void* const handle = kind.create();
    ASSERT_NE(handle, nullptr) << kind.name;
    kind.destroy(handle);
    // The repeated destroy comes while the pointer is already stale, and the call after it must
    // still be refused in the ordinary way.
    kind.destroy(handle);
    EXPECT_EQ(kind.use(handle), QAVRA_ERROR_ALREADY_DESTROYED) << kind.name;
  }
  // The records that callbacks hand over are freed once.
  for (const QavraStreamMessage& message : {QavraStreamMessage{.data = "data", .len = 4}, QavraStreamMessage{}}) {
    // The second message is empty, with no data and a length of 0. Its copy must still be a record
    // that can be released, not null.
    QavraOwnedBytes* const bytes = qavra_stream_message_copy_payload(&message);
    ASSERT_NE(bytes, nullptr);
    qavra_owned_bytes_release(bytes);
    qavra_owned_bytes_release(bytes);
  }
  QavraOwnedString* const text = qavra_string_copy_owned("text");
  ASSERT_NE(text, nullptr);
  qavra_owned_string_release(text);
  qavra_owned_string_release(text);

  // Nothing is left alive that would keep the runtime from shutting down, and a stale handle stays refused after it.
  qavra_uninit();
  // The handle is made in a second run of the library, to be used after that run has ended too.
  QavraAudioEncodedInput* input = nullptr;
  init("");
  ASSERT_OK(qavra_audio_encoded_input_create(&input));
  qavra_audio_encoded_input_destroy(input);
  qavra_uninit();
  // With the library stopped, the answer is still that the handle is destroyed, and not
  // QAVRA_ERROR_NOT_INITIALIZED as the getter in TearDown gives.
  EXPECT_EQ(qavra_audio_encoded_input_start(input), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_audio_encoded_input_stop(input), QAVRA_ERROR_ALREADY_DESTROYED);
  // Starts the library once more, so that TearDown has a running library to stop.
  init("");
}

TEST_F(Handles, OfEveryKindAreNeverGivenAgainAndStayRefused) {
  // More objects of each kind than an allocator, or a few held back from it, would keep apart.
  constexpr int kCycles = 100;
  for (const Kind& kind : every_kind(log_root_.path())) {
    void* const stale = kind.create();
    ASSERT_NE(stale, nullptr) << kind.name;
    kind.destroy(stale);
    // Destroyed handles are kept as bare pointer values to compare with; nothing here reads
    // through them. After the loop the set should hold 101 different ones, the first and one for
    // each cycle.
    std::unordered_set<void*> destroyed{stale};
    int given_again = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      void* const handle = kind.create();
      // The check comes before the insert, so a handle is compared with the earlier ones and not
      // with itself. A true result adds 1.
      given_again += destroyed.contains(handle);
      kind.destroy(handle);
      destroyed.insert(handle);
    }
    EXPECT_EQ(given_again, 0) << kind.name;
    // Unlike the handles in the loop, this one stays alive while the stale one is used again.
    void* const next = kind.create();
    EXPECT_FALSE(destroyed.contains(next)) << kind.name;
    // If both handles led to the same object, this would destroy `next`, and the check two lines
    // down would notice.
    kind.destroy(stale);
    EXPECT_EQ(kind.use(stale), QAVRA_ERROR_ALREADY_DESTROYED) << kind.name;
    // A live handle may refuse the call for its own reasons, so any other result passes.
    EXPECT_NE(kind.use(next), QAVRA_ERROR_ALREADY_DESTROYED) << kind.name;
    kind.destroy(next);
  }
  const QavraStreamMessage message{.data = "data", .len = 4};
  QavraOwnedBytes* const stale = qavra_stream_message_copy_payload(&message);
  qavra_owned_bytes_release(stale);
  // Strings and byte records share one set, because a record of one sort must not take the address
  // of a released one of the other sort either. Each cycle adds two, for 201 addresses at the end.
  std::unordered_set<void*> released{stale};
  int given_again = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    QavraOwnedString* const text = qavra_string_copy_owned("text");
    QavraOwnedBytes* const bytes = qavra_stream_message_copy_payload(&message);
    // Both records are alive at this point, so they differ from each other by nature and are
    // compared with the released ones alone. The sum grows by 0, 1 or 2.
    given_again += released.contains(text) + released.contains(bytes);
    qavra_owned_string_release(text);
    qavra_owned_bytes_release(bytes);
    released.insert(text);
    released.insert(bytes);
  }
  EXPECT_EQ(given_again, 0) << "owned records";
  QavraOwnedBytes* const next = qavra_stream_message_copy_payload(&message);
  // Releases the oldest record again while `next` is in use. The contents read afterwards show
  // that the new record was left alone.
  qavra_owned_bytes_release(stale);
  EXPECT_EQ(std::string(static_cast<const char*>(next->data), next->len), "data");
  qavra_owned_bytes_release(next);
}

/// The pictures that a callback vout was given, and the handle that each came with.
struct Shown {
  // Atomic, as is `by`, so that a test may read it whichever thread the callback runs on.
  std::atomic<int> pictures = 0;
  std::atomic<QavraVideoVout*> by = nullptr;
};

void show(QavraVideoVout* vout, const QavraVideoPixelFrame*, void* shown) {
  // The handle is stored before the count goes up, so a reader who sees the new count also sees
  // the handle that belongs to it.
  static_cast<Shown*>(shown)->by = vout;
  ++static_cast<Shown*>(shown)->pictures;
}

/// A video output with the vout that shows it, and an aout, as an application that plays a stream makes them.
struct Outputs {
  // Attaches the vout to the output but does not open it, so a test that wants to render directly
  // must open the vout itself.
  explicit Outputs(const QavraVideoVoutCallbacks& screen) {
    static const QavraAudioAoutCallbacks speaker{.on_frame = on_audio_frame};
    EXPECT_OK(qavra_video_output_create(&output));
    EXPECT_OK(qavra_video_vout_create_callback(&screen, &vout));
    EXPECT_OK(qavra_audio_aout_create_callback(&speaker, &aout));
    EXPECT_OK(qavra_video_output_attach_view(output, vout));
  }

  // A plain method and not a destructor, because the test reads the three pointers after the
  // objects are gone. It leaves them unchanged for the same reason, and ends the output before the
  // vout that is attached to it.
  void destroy() const {
    qavra_video_output_destroy(output);
    qavra_video_vout_destroy(vout);
    qavra_audio_aout_destroy(aout);
  }

  QavraVideoOutput* output = nullptr;
  QavraVideoVout* vout = nullptr;
  QavraAudioAout* aout = nullptr;
};

TEST_F(Handles, OfOutputsAndTheirDevicesMadeAThousandTimesReachNoLaterObject) {
  // The thousand destroyed vouts report to `shown_before` and the live one to `shown`, so the
  // counts tell which of them a picture reached.
  Shown shown_before, shown;
  std::unordered_set<void*> outputs, vouts, aouts;
  std::size_t given_again = 0;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    const Outputs made({.on_frame = show, .user_data = &shown_before});
    // Each type has its own set, so an address counts as given again only when the same type had
    // it before.
    given_again += outputs.contains(made.output) + vouts.contains(made.vout) + aouts.contains(made.aout);
    made.destroy();
    outputs.insert(made.output);
    vouts.insert(made.vout);
    aouts.insert(made.aout);
  }
  EXPECT_EQ(given_again, 0u);

  // Made after all the others are destroyed, and kept alive while every stale handle is tried, so
  // it is the object that a mistaken lookup would hit.
  const Outputs live({.on_frame = show, .user_data = &shown});
  // Copies the three pointers in the order in which the struct declares them; `live` still does
  // the destroying.
  const auto [output, vout, aout] = live;
  const Picture picture{{64, 48}};
  const QavraVideoIoConfig format{64, 48, 30, QAVRA_VIDEO_PIXEL_FORMAT_I420};
  // Opened with the picture's own 64x48 size, so that the render further down can succeed on the
  // live vout.
  ASSERT_OK(qavra_video_vout_open(vout, &format));
  const QavraVideoPixelFrame frame = picture.frame();
  // Each stale vout is both rendered to and destroyed once more. Either call would show if it got
  // through: the first as a picture in `shown`, the second as a failure of the live vout later.
  for (void* const stale : vouts) {
    EXPECT_EQ(qavra_video_vout_render_frame(static_cast<QavraVideoVout*>(stale), &frame),
              QAVRA_ERROR_ALREADY_DESTROYED);
    qavra_video_vout_destroy(static_cast<QavraVideoVout*>(stale));
  }
  for (void* const stale : aouts) {
    EXPECT_EQ(qavra_audio_aout_set_volume(static_cast<QavraAudioAout*>(stale), 50), QAVRA_ERROR_ALREADY_DESTROYED);
    qavra_audio_aout_destroy(static_cast<QavraAudioAout*>(stale));
  }
  for (void* const stale : outputs) {
    EXPECT_EQ(qavra_video_output_detach_view(static_cast<QavraVideoOutput*>(stale)), QAVRA_ERROR_ALREADY_DESTROYED);
    qavra_video_output_destroy(static_cast<QavraVideoOutput*>(stale));
  }
  // Checked before the live vout renders for the first time, so a count above 0 could come from a
  // stale handle alone.
  EXPECT_EQ(shown.pictures, 0);

  // The new objects live on, and the callback names the vout by the handle that it was given.
  EXPECT_OK(qavra_video_vout_render_frame(vout, &frame));
  // The count is read with no wait, so this also expects a callback vout to have called back by
  // the time the render returns.
  EXPECT_EQ(std::pair(shown.pictures.load(), shown.by.load()), std::pair(1, vout));
  EXPECT_OK(qavra_audio_aout_set_volume(aout, 50));
  EXPECT_OK(qavra_video_output_detach_view(output));
  live.destroy();
  // Checked last, after the live objects have been used and destroyed, so it covers the whole
  // test.
  EXPECT_EQ(shown_before.pictures, 0);
}

TEST_F(Handles, OfEveryKindRefuseTheCallsThatRaceTheirDestroy) {
  for (const Kind& kind : every_kind(log_root_.path())) {
    // A single race may always fall out the same way, so each kind gets 20, each with a fresh
    // handle because a destroyed one cannot be raced again.
    for (int round = 0; round < 20; ++round) {
      void* const handle = kind.create();
      ASSERT_NE(handle, nullptr) << kind.name;
      // The first function is the call and the second is the destroy that it races; both capture
      // the handle by reference, which stays in scope for the round.
      race_destroy(
          kind.name, [&] { return kind.use(handle); }, [&] { kind.destroy(handle); });
    }
  }
}

/// The callbacks of a device, which must not be called once its destroy has returned.
struct Callbacks {
  // A callback that comes while the destroy is still running is allowed. The flag is raised once
  // the destroy has returned, and from then on a callback fails the test.
  void note() {
    EXPECT_FALSE(destroyed) << "a callback after the destroy";
    ++calls;
  }

  // Written by the thread that destroys and read by the callbacks, hence atomic.
  std::atomic<bool> destroyed = false;
  std::atomic<int> calls = 0;
};

int render_sound(QavraAudioAout*, QavraAudioPcmFrame* to_fill, void* callbacks) {
  static_cast<Callbacks*>(callbacks)->note();
  // The result is in bytes, not samples, and claims the whole buffer.
  return static_cast<int>(to_fill->size_bytes);
}

template <typename Device, typename Frame>
void take(Device*, const Frame*, void* callbacks) {
  // One template serves each device whose callback takes the device, a const frame and the user
  // pointer. That pointer must lead to a Callbacks, or the cast reads something else.
  static_cast<Callbacks*>(callbacks)->note();
}

/// A device of one kind, opened and running: its callbacks are called while another thread calls it.
struct DeviceKind {
  std::string name;
  // Creates the device and gets it running, with the given Callbacks as its user data. Those have
  // to outlive the device, since it holds their address.
  std::function<void*(Callbacks&)> start;
  std::function<void(void*)> destroy;
  // Takes the Callbacks as well, because a call that opens the device needs them again.
  std::function<QavraError(void*, Callbacks&)> use;
};

/// `create` makes a device, `open` gets it running, and `use` is the call that races its destroy.
template <typename T>
DeviceKind running(const char* name, std::function<QavraError(T**, Callbacks&)> create,
                   std::function<QavraError(T*, Callbacks&)> open, void (*destroy)(T*),
                   std::function<QavraError(T*, Callbacks&)> use) {
  return {name,
          [=](Callbacks& callbacks) -> void* {
            T* device = nullptr;
            EXPECT_OK(create(&device, callbacks)) << name;
            // A failed create is already recorded as a test failure, so a null device is just
            // passed on and never opened. A device that fails to open is still returned, so that
            // the caller can destroy it.
            if (device) {
              EXPECT_OK(open(device, callbacks)) << name;
            }
            return device;
          },
          [=](void* device) { destroy(static_cast<T*>(device)); },
          [=](void* device, Callbacks& callbacks) { return use(static_cast<T*>(device), callbacks); }};
}

// What the lambdas use is static, as they run long after this function has returned. The names
// have to match the parameters given to RunningDevice, which looks its device up by name.
std::vector<DeviceKind> every_device(const std::string& files) {
  static const std::string summary = files + "/summary", raw = files + "/raw";
  static const QavraAudioHeadlessCaptureOptions headless_audio{summary.c_str(), raw.c_str()};
  static const QavraVideoHeadlessCaptureOptions headless_video{summary.c_str(), raw.c_str()};
  static const QavraAudioIoConfig sound{16000, 1, 16, 160};
  static const QavraVideoIoConfig picture{64, 48, 30, QAVRA_VIDEO_PIXEL_FORMAT_I420};
  static const Picture frame{{64, 48}};
  // Opening an aout also gives it a callback that asks for sound, so the device can call back
  // without anything being submitted.
  const auto play = [](QavraAudioAout* aout, Callbacks& callbacks) {
    return qavra_audio_aout_open(aout, &sound, render_sound, &callbacks);
  };
  // Refused while open, but it may open the device again once the destroy has closed it.
  const auto record = [](QavraAudioAin* ain, Callbacks& callbacks) {
    return qavra_audio_ain_open(ain, &sound, take<QavraAudioAin, QavraAudioPcmFrame>, &callbacks);
  };
  const auto show = [](QavraVideoVout* vout, Callbacks&) { return qavra_video_vout_open(vout, &picture); };
  const auto capture = [](QavraVideoVin* vin, Callbacks& callbacks) {
    const QavraError error = qavra_video_vin_open(vin, &picture, take<QavraVideoVin, QavraVideoPixelFrame>, &callbacks);
    // Success is 0, so an error from the open is returned at once, and the camera is started only
    // after a clean open.
    return error ? error : qavra_video_vin_start(vin);
  };
  const auto set_volume = [](QavraAudioAout* aout, Callbacks&) { return qavra_audio_aout_set_volume(aout, 50); };
  const auto render = [](QavraVideoVout* vout, Callbacks&) {
    // The frame is described afresh for each call, from the one static picture that holds the
    // pixels.
    const QavraVideoPixelFrame shown = frame.frame();
    return qavra_video_vout_render_frame(vout, &shown);
  };
  // The camera is already started when this races its destroy, so it repeats the second half of
  // `capture`.
  const auto start_again = [](QavraVideoVin* vin, Callbacks&) { return qavra_video_vin_start(vin); };
  // Fits a factory that knows no callbacks to the two-argument form that `running` expects. The
  // device type is deduced from the pointer it is called with.
  const auto without_callbacks = [](auto factory) {
    return [=](auto** device, Callbacks&) { return factory(device); };
  };

  return {
      running<QavraAudioAout>(
          "callback aout",
          [](QavraAudioAout** aout, Callbacks& callbacks) {
            // This aout reports to the same Callbacks twice over: here with the frames it is
            // given, and through `play` when it asks for sound. Both must have ceased once the
            // destroy returns.
            const QavraAudioAoutCallbacks client{.on_frame = take<QavraAudioAout, QavraAudioPcmFrame>,
                                                 .user_data = &callbacks};
            return qavra_audio_aout_create_callback(&client, aout);
          },
          play, qavra_audio_aout_destroy, set_volume),
      running<QavraAudioAout>(
          "headless aout",
          [](QavraAudioAout** aout, Callbacks&) {
            return qavra_audio_aout_create_headless_capture(&headless_audio, aout);
          },
          play, qavra_audio_aout_destroy, set_volume),
      running<QavraAudioAout>("speaker aout", without_callbacks(qavra_audio_apple_create_audio_queue_aout), play,
                              qavra_audio_aout_destroy, set_volume),
      running<QavraAudioAin>("microphone ain", without_callbacks(qavra_audio_apple_create_audio_toolbox_ain), record,
                             qavra_audio_ain_destroy, record),
      running<QavraVideoVout>(
          "callback vout",
          [](QavraVideoVout** vout, Callbacks& callbacks) {
            // Here the racing render is what brings pictures to the callback, so a destroy may
            // meet one that is under way.
            const QavraVideoVoutCallbacks client{.on_frame = take<QavraVideoVout, QavraVideoPixelFrame>,
                                                 .user_data = &callbacks};
            return qavra_video_vout_create_callback(&client, vout);
          },
          show, qavra_video_vout_destroy, render),
      running<QavraVideoVout>(
          "headless vout",
          [](QavraVideoVout** vout, Callbacks&) {
            return qavra_video_vout_create_headless_capture(&headless_video, vout);
          },
          show, qavra_video_vout_destroy, render),
      running<QavraVideoVout>("window vout", without_callbacks(qavra_video_apple_create_core_video_vout), show,
                              qavra_video_vout_destroy, render),
      running<QavraVideoVin>("camera", without_callbacks(qavra_video_apple_create_avfoundation_vin), capture,
                             qavra_video_vin_destroy, start_again),
  };
}

/// One kind of device, on a sound server, an X server and the pattern camera.
class RunningDevice : public Handles, public testing::WithParamInterface<const char*> {
 protected:
  // Both servers are members, so they start before SetUp initialises the library and stop after
  // TearDown has shut it down.
  const SoundServer sound_;
  const XServer screen_;
};

INSTANTIATE_TEST_SUITE_P(, RunningDevice,
                         testing::Values("callback aout", "headless aout", "speaker aout", "microphone ain",
                                         "callback vout", "headless vout", "window vout", "camera"),
                         [](const auto& test) {
                           // A test name may not contain spaces, so "callback aout" becomes
                           // "callback_aout". The parameter keeps its space for the lookup.
                           std::string name = test.param;
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

TEST_P(RunningDevice, RefusesTheCallsThatRaceItsDestroy) {
  const std::vector<DeviceKind> kinds = every_device(log_root_.path());
  const auto kind = std::ranges::find(kinds, std::string(GetParam()), &DeviceKind::name);
  // A parameter with no device of that name fails here, before the iterator is used.
  ASSERT_NE(kind, kinds.end());
  // Shared by all the rounds and declared outside the loop, so it outlives each device that points
  // to it.
  Callbacks callbacks;
  for (int round = 0; round < 300; ++round) {
    // Lowered before the new device starts, because its first callback may come at once and would
    // fail while the flag from the last round was still up.
    callbacks.destroyed = false;
    void* const device = kind->start(callbacks);
    ASSERT_NE(device, nullptr);
    race_destroy(
        GetParam(), [&] { return kind->use(device, callbacks); },
        [&] {
          kind->destroy(device);
          // Set after the destroy has returned, not before it. Raised earlier, it would condemn
          // callbacks that the destroy is still entitled to wait for.
          callbacks.destroyed = true;
        });
  }
}

TEST_F(Handles, OfAnotherObjectAreRefusedOnceDestroyed) {
  // These five stay alive throughout, so a refusal below can only be about the argument and not
  // about the object that receives it.
  const Owned<QavraAudioInput, qavra_audio_input_destroy> microphone(qavra_audio_input_create);
  const Owned<QavraVideoInput, qavra_video_input_destroy> camera(qavra_video_input_create);
  const Owned<QavraAudioOutput, qavra_audio_output_destroy> speaker(qavra_audio_output_create);
  const Owned<QavraVideoOutput, qavra_video_output_destroy> screen(qavra_video_output_create);
  const Owned<QavraMediaDownlinkVideo, qavra_media_downlink_video_destroy> video(qavra_media_downlink_video_create);

  // Plain pointers, because Owned sets its handle to null on destroy and would pass null on
  // instead of the stale handle.
  QavraAudioAin* ain = nullptr;
  QavraVideoVin* vin = nullptr;
  QavraAudioAout* aout = nullptr;
  QavraVideoVout* vout = nullptr;
  QavraVideoOutput* output = nullptr;
  QavraMediaDownlinkAudio* audio = nullptr;
  ASSERT_OK(qavra_audio_apple_create_audio_toolbox_ain(&ain));
  ASSERT_OK(qavra_video_apple_create_avfoundation_vin(&vin));
  ASSERT_OK(qavra_audio_apple_create_audio_queue_aout(&aout));
  ASSERT_OK(qavra_video_apple_create_core_video_vout(&vout));
  ASSERT_OK(qavra_video_output_create(&output));
  ASSERT_OK(qavra_media_downlink_audio_create(&audio));
  qavra_audio_ain_destroy(ain);
  qavra_video_vin_destroy(vin);
  qavra_audio_aout_destroy(aout);
  qavra_video_vout_destroy(vout);
  qavra_video_output_destroy(output);
  qavra_media_downlink_audio_destroy(audio);

  EXPECT_EQ(qavra_audio_input_set_ain(microphone, ain), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_video_input_set_vin(camera, vin), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_audio_output_set_aout(speaker, aout), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_video_output_attach_view(screen, vout), QAVRA_ERROR_ALREADY_DESTROYED);
  // Here the refused argument is a whole video output that would show the preview, not a device.
  EXPECT_EQ(qavra_video_input_attach_preview(camera, output), QAVRA_ERROR_ALREADY_DESTROYED);
  EXPECT_EQ(qavra_media_downlink_video_follow_audio(video, audio), QAVRA_ERROR_ALREADY_DESTROYED);
  // Retain returns a handle and no error code, so null is how it refuses.
  EXPECT_EQ(qavra_media_downlink_audio_retain(audio), nullptr);
}

/// Counts the pictures or blocks that a callback device is given.
template <typename Device, typename Frame>
void count(Device*, const Frame*, void* counter) {
  // The user pointer must be the address of a std::atomic<int>; callbacks from several threads may
  // then count in it at once.
  ++*static_cast<std::atomic<int>*>(counter);
}

void note_state(auto*, QavraMediaDownlinkState state, QavraError error, void* events) {
  // Writes the state and the error as two numbers, so state 3 without an error is "3 0". One
  // template serves the video and the audio observer.
  static_cast<Events*>(events)->add(std::to_string(state) + " " + std::to_string(error));
}

TEST_F(Handles, OfDevicesThatADownlinkStillUsesAreRefusedWithoutHarm) {
  // Declared before the downlinks, as the events are, so that they are destroyed later and the
  // addresses held as user data stay valid until the downlinks are gone.
  std::atomic<int> pictures = 0, blocks = 0;
  const QavraVideoVoutCallbacks screen{.on_frame = count<QavraVideoVout, QavraVideoPixelFrame>, .user_data = &pictures};
  const QavraAudioAoutCallbacks speaker{.on_frame = count<QavraAudioAout, QavraAudioPcmFrame>, .user_data = &blocks};
  // Kept as plain handles, since the test destroys both devices while the downlinks are still
  // running.
  QavraVideoVout* vout = nullptr;
  QavraAudioAout* aout = nullptr;
  ASSERT_OK(qavra_video_vout_create_callback(&screen, &vout));
  ASSERT_OK(qavra_audio_aout_create_callback(&speaker, &aout));

  Events video_states, audio_states;
  const QavraMediaDownlinkVideoObserver video_observer{.on_state_changed = note_state};
  const QavraMediaDownlinkAudioObserver audio_observer{.on_state_changed = note_state};
  const Owned<QavraMediaDownlinkVideo, qavra_media_downlink_video_destroy> video(qavra_media_downlink_video_create);
  const Owned<QavraMediaDownlinkAudio, qavra_media_downlink_audio_destroy> audio(qavra_media_downlink_audio_create);
  ASSERT_OK(qavra_media_downlink_video_set_observer(video, &video_observer, &video_states));
  ASSERT_OK(qavra_media_downlink_audio_set_observer(audio, &audio_observer, &audio_states));
  ASSERT_OK(qavra_media_downlink_video_set_vout(video, vout));
  ASSERT_OK(qavra_media_downlink_audio_set_aout(audio, aout));
  ASSERT_OK(qavra_media_downlink_video_start(video));
  ASSERT_OK(qavra_media_downlink_audio_start(audio));

  // One clip of 40 pictures is split in two: 0 to 19 for the live devices, and 20 to 39 for after
  // their destroy.
  const Clip clip({.codec = kMjpeg, .width = 64, .height = 48, .frames = 40});
  const std::vector<AudioPacket> packets =
      encode_audio(QAVRA_MEDIA_CODEC_G711A, kNarrowband, Samples(kNarrowband.sample_rate_hz * 2, 1000));
  const auto submit = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const QavraVideoEncodedFrame picture = clip.frame(i);
      EXPECT_OK(qavra_media_downlink_video_submit_frame(video, &picture));
      // The sound takes the picture's timestamp, so both streams move along one timeline.
      const QavraAudioEncodedFrame block =
          audio_frame(QAVRA_MEDIA_CODEC_G711A, kNarrowband, packets.at(i), picture.pts_us);
      EXPECT_OK(qavra_media_downlink_audio_submit_frame(audio, &block));
    }
  };
  submit(0, 20);
  // Waits for each device to have been called, so that both are truly in use when they are
  // destroyed.
  ASSERT_TRUE(wait_until([&] { return pictures > 0 && blocks > 0; }));
  qavra_video_vout_destroy(vout);
  qavra_audio_aout_destroy(aout);
  // The submits must still succeed, as `submit` itself checks: a lost device is no fault of the
  // frame that is handed in.
  submit(20, 40);
  // The refusal surfaces through the observer and not through a submit, so the test has to wait
  // for it. The text pairs state 3 with the error of a destroyed handle.
  EXPECT_TRUE(video_states.wait_for("3 " + std::to_string(QAVRA_ERROR_ALREADY_DESTROYED)));
  // A downlink that has lost its device can still be stopped in the ordinary way.
  EXPECT_OK(qavra_media_downlink_video_stop(video));
  EXPECT_OK(qavra_media_downlink_audio_stop(audio));
}

TEST_F(Handles, OfACameraAndAPreviewThatAnUplinkStillUsesAreRefusedWithoutHarm) {
  std::atomic<int> frames = 0, previews = 0;
  const QavraVideoVoutCallbacks screen{.on_frame = count<QavraVideoVout, QavraVideoPixelFrame>, .user_data = &previews};
  QavraVideoVin* vin = nullptr;
  QavraVideoVout* preview = nullptr;
  ASSERT_OK(qavra_video_apple_create_avfoundation_vin(&vin));
  ASSERT_OK(qavra_video_vout_create_callback(&screen, &preview));
  const Owned<QavraMediaUplinkVideo, qavra_media_uplink_video_destroy> uplink(qavra_media_uplink_video_create);
  const QavraMediaUplinkVideoOptions options{QAVRA_MEDIA_CODEC_MJPEG, 64, 48, 30};
  // The sink counts encoded pictures, and its counter is passed separately along with it. The
  // preview's counter travels inside its callbacks instead.
  const QavraMediaUplinkVideoSink sink{count<QavraMediaUplinkVideo, QavraVideoEncodedFrame>};
  // Camera, preview, options and sink are all in place before the start, which needs them to
  // produce anything to count.
  ASSERT_OK(qavra_media_uplink_video_set_vin(uplink, vin));
  ASSERT_OK(qavra_media_uplink_video_set_preview_vout(uplink, preview));
  ASSERT_OK(qavra_media_uplink_video_set_options(uplink, &options));
  ASSERT_OK(qavra_media_uplink_video_set_sink(uplink, &sink, &frames));
  ASSERT_OK(qavra_media_uplink_video_start(uplink));
  // A picture must have come out of both branches, the encoded one and the preview, before their
  // devices are taken away.
  ASSERT_TRUE(wait_until([&] { return frames > 0 && previews > 0; }));

  // The uplink is still running here, so it may be using either device at this moment. The stop
  // that follows must succeed without them.
  qavra_video_vout_destroy(preview);
  qavra_video_vin_destroy(vin);
  EXPECT_OK(qavra_media_uplink_video_stop(uplink));
}

}  // namespace
}  // namespace qavra::test
