/*
 * Streams frames from a V4L2 device on a capture thread of its own. Starting sets the format, maps
 * and queues the driver's buffers, turns the stream on and then launches the thread. The thread
 * waits for the device or the stop signal, takes the newest filled buffer, converts it, calls the
 * handler and queues the buffer again. Stopping undoes all this in reverse, and also cleans up
 * after a start that failed halfway.
 */
#include "platform/video/v4l2_camera.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/logger.h"
#include "foundation/thread.h"
#include "platform/video/camera_frame_converter.h"
#include "platform/video/mapping.h"

namespace qavra::platform {
namespace {

constexpr Logger kLog{"video_v4l2"};
constexpr std::uint32_t kBufferCount = 4;
constexpr std::uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

// The type and memory must match those given to VIDIOC_REQBUFS. The index matters for querying and
// queueing; on dequeueing the driver fills it in.
v4l2_buffer buffer_record(std::uint32_t index = 0) {
  return {.index = index, .type = kCapture, .memory = V4L2_MEMORY_MMAP};
}

// Widens the seconds before multiplying, so that a 32-bit tv_sec cannot overflow. 3 s and 250000
// us give 3250000.
std::int64_t time_us(const timeval& time) { return std::int64_t{time.tv_sec} * 1'000'000 + time.tv_usec; }

class V4l2Camera final : public Camera {
 public:
  explicit V4l2Camera(V4l2Device device) : device_(std::move(device)) {}
  ~V4l2Camera() override { stop(); }

  std::vector<CameraFormat> formats() const override { return device_.formats(); }
  std::optional<CameraFormat> active_format() const override { return device_.active_format(); }

  /// The setting belongs to the device and not to this descriptor, so it is made only when the camera starts.
  void configure(const CameraFormat& format, double frame_duration_s) override {
    format_ = format;
    frame_duration_s_ = frame_duration_s;
  }

  bool start(FrameHandler on_frame) override {
    // Runs stop on the early return, after errno has been logged. The stop signal is opened first
    // because stop does nothing without it.
    ScopeExit undo([this] { stop(); });
    stop_signal_ = File(eventfd(0, EFD_CLOEXEC));
    const std::optional<v4l2_pix_format> format = stop_signal_ ? apply_format() : std::nullopt;
    std::uint32_t type = kCapture;
    // The order counts: the buffers are sized for the format just set, and they are queued before
    // streaming begins.
    if (!format || !queue_buffers() || !device_.request(VIDIOC_STREAMON, &type)) {
      kLog.error("[v4l2_start] failed errno=%d", errno);
      return false;
    }
    thread_ =
        start_thread(kCameraThreadName, [this, format, on_frame = std::move(on_frame)] { run(*format, on_frame); });
    undo.dismiss();
    return true;
  }

  void stop() override {
    if (!stop_signal_) return;
    // Nobody reads this count back, so the signal stays raised and the thread sees it at its next
    // poll even if it is busy in the handler now.
    eventfd_write(stop_signal_.descriptor(), 1);
    // The thread must be gone before the mappings are, as it reads them. They in turn go before
    // the buffers are released, since a driver may refuse to free mapped ones.
    if (thread_.joinable()) thread_.join();
    stop_signal_ = {};

    std::uint32_t type = kCapture;
    device_.request(VIDIOC_STREAMOFF, &type);
    buffers_.clear();
    request_buffers(0);  // Only this frees the device for others.
  }

 private:
  /// Gives the format as the driver has adjusted it.
  std::optional<v4l2_pix_format> apply_format() {
    v4l2_format format{.type = kCapture};
    format.fmt.pix = {
        .width = format_.width, .height = format_.height, .pixelformat = format_.encoding, .field = V4L2_FIELD_NONE};
    // The driver may change the size, and the converter then works with the size it chose. Another
    // encoding counts as failure.
    if (!device_.request(VIDIOC_S_FMT, &format) || format.fmt.pix.pixelformat != format_.encoding) return std::nullopt;

    constexpr int kLargestTerm = 100'000;
    // Turns seconds into a fraction with terms up to the limit: 0.0333667 becomes 1001/30000, and
    // 0.04 becomes 1/25.
    const AVRational duration = av_d2q(frame_duration_s_, kLargestTerm);
    v4l2_streamparm timing{.type = kCapture};
    timing.parm.capture.timeperframe = {static_cast<std::uint32_t>(duration.num),
                                        static_cast<std::uint32_t>(duration.den)};
    device_.request(VIDIOC_S_PARM, &timing);  // A device with a single rate may refuse.
    return format.fmt.pix;
  }

  /// Gives the number that the driver granted.
  std::uint32_t request_buffers(std::uint32_t count) {
    v4l2_requestbuffers wanted{.count = count, .type = kCapture, .memory = V4L2_MEMORY_MMAP};
    return device_.request(VIDIOC_REQBUFS, &wanted) ? wanted.count : 0;
  }

  bool queue_buffers() {
    const std::uint32_t count = request_buffers(kBufferCount);
    // Goes by the number granted, which may differ from the number wanted. Mappings are added in
    // index order, as the capture loop looks them up by the driver's index.
    for (std::uint32_t index = 0; index < count; ++index) {
      v4l2_buffer buffer = buffer_record(index);
      if (!device_.request(VIDIOC_QUERYBUF, &buffer)) return false;
      buffers_.push_back(map_shared(device_.descriptor(), buffer.length, buffer.m.offset));
      if (!buffers_.back() || !device_.request(VIDIOC_QBUF, &buffer)) return false;
    }
    return count > 0;
  }

  void run(const v4l2_pix_format& format, const FrameHandler& on_frame) {
    CameraFrameConverter converter(format);
    while (wait_for_frame()) {
      std::optional<v4l2_buffer> buffer = take_latest_buffer();
      if (!buffer && errno == EAGAIN) continue;
      if (!buffer) return kLog.error("[v4l2_capture] failed reason=dequeue errno=%d", errno);

      const Mapping& memory = buffers_.at(buffer->index);
      // Bounds the bytes by the mapping's size, whatever the driver reports as used.
      const std::span bytes(memory.get(), std::min<std::size_t>(buffer->bytesused, memory.get_deleter().size));
      const auto picture = buffer->flags & V4L2_BUF_FLAG_ERROR ? std::nullopt : converter.convert(bytes);
      if (picture) on_frame(*picture, time_us(buffer->timestamp));
      // Comes after the handler, so that the driver cannot overwrite the memory while the picture
      // is in use. Buffers flagged as faulty are returned too, or the driver would run out of
      // them.
      device_.request(VIDIOC_QBUF, &*buffer);
    }
  }

  /// False once the camera is stopped or has failed.
  bool wait_for_frame() {
    pollfd events[] = {{.fd = stop_signal_.descriptor(), .events = POLLIN},
                       {.fd = device_.descriptor(), .events = POLLIN}};
    // These are references, so they show the revents that poll fills in below. The stop signal is
    // checked first and wins when both are ready.
    const auto& [stopped, device] = events;
    while (poll(events, std::size(events), -1) < 0 && errno == EINTR) continue;
    if (stopped.revents != 0) return false;
    if (device.revents & POLLIN) return true;
    kLog.error("[v4l2_capture] failed reason=device_lost");
    return false;
  }

  /// The older ones go straight back to the driver.
  std::optional<v4l2_buffer> take_latest_buffer() {
    std::optional<v4l2_buffer> latest;
    // With A, B and C filled, B's arrival sends A back and C's sends B back; the fourth request
    // fails and C is returned. The limit ends the loop even if the driver refills buffers as fast
    // as they come back.
    for (std::size_t taken = 0; taken < buffers_.size(); ++taken) {
      v4l2_buffer next = buffer_record();
      if (!device_.request(VIDIOC_DQBUF, &next)) break;
      if (latest) device_.request(VIDIOC_QBUF, &*latest);
      latest = next;
    }
    return latest;
  }

  // The capture thread only reads these; they change while it does not run.
  const V4l2Device device_;
  CameraFormat format_;
  double frame_duration_s_ = 0;
  std::vector<Mapping> buffers_;
  File stop_signal_;  // Open from start to stop.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Camera> make_v4l2_camera(V4l2Device device) { return std::make_unique<V4l2Camera>(std::move(device)); }

}  // namespace qavra::platform
