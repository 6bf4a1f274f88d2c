#pragma once

#include <qavra/video_io.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/in_flight.h"

namespace qavra::video {

class DeviceLease;

/// Leases that have ended, and whose devices may still have to be closed. Any thread may call.
class EndedLeases {
 public:
  void add(std::shared_ptr<DeviceLease> lease);
  /// Finishes them all, but for those that the calling thread is using. No lock may be held.
  void finish();
  /// Forgets a lease that was finished elsewhere.
  void remove(const DeviceLease& lease);

 private:
  std::mutex mutex_;  // A leaf: guards the list.
  std::vector<std::shared_ptr<DeviceLease>> leases_;
};

/// A pipeline's hold on a device of the application, from when it takes the device until it has closed it.
///
/// A device cannot be closed from inside its own callback, which is just where an application may give it up. So ending
/// a lease never waits, and the close is a second step, made by whoever can first: the pipeline, or the application's
/// next open or destroy of the device. The device is therefore never freed or reopened under a late close.
class DeviceLease : public std::enable_shared_from_this<DeviceLease> {
 public:
  /// The device is touched only during a use, and by the close.
  InFlight::Pin use() { return users_.enter(); }
  bool used_by_this_thread() const { return users_.entered_by_this_thread(); }

  /// During a use: makes the lease responsible for closing the device.
  void note_opened() { opened_ = true; }
  bool opened() const { return opened_; }

  /// Turns new uses away. It may be called under any lock.
  void end();
  /// After the end: waits for the uses, and closes the device once. False from inside a use, where it does nothing.
  bool finish();

 protected:
  DeviceLease(EndedLeases& of_device, std::function<void()> close) : of_device_(of_device), close_(std::move(close)) {}

 private:
  EndedLeases& of_device_;
  const std::function<void()> close_;
  InFlight users_;
  std::atomic<bool> opened_{false};
  std::mutex closing_;  // Held during the close, so that every finish waits for it.
};

// Each keeps the device's record, should the application destroy the device during the lease.

struct VinLease : DeviceLease {
  explicit VinLease(QavraVideoVin& device);
  QavraVideoVin* const vin;
  const std::shared_ptr<QavraVideoVin> record;
};

struct VoutLease : DeviceLease {
  explicit VoutLease(QavraVideoVout& device);
  QavraVideoVout* const vout;
  const std::shared_ptr<QavraVideoVout> record;
};

}  // namespace qavra::video
