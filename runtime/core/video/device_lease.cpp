#include "video/device_lease.h"

#include "foundation/live_handles.h"
#include "video/device.h"

namespace qavra::video {

void EndedLeases::add(std::shared_ptr<DeviceLease> lease) {
  const std::lock_guard lock(mutex_);
  leases_.push_back(std::move(lease));
}

void EndedLeases::finish() {
  std::unique_lock lock(mutex_);
  // Each stays listed until it is finished, so that a second caller waits for it too.
  for (const std::shared_ptr<DeviceLease>& lease : std::vector(leases_)) {
    lock.unlock();
    const bool finished = lease->finish();
    lock.lock();
    if (finished) std::erase(leases_, lease);
  }
}

void EndedLeases::remove(const DeviceLease& lease) {
  const std::lock_guard lock(mutex_);
  std::erase_if(leases_, [&](const std::shared_ptr<DeviceLease>& listed) { return listed.get() == &lease; });
}

void DeviceLease::end() {
  users_.close();
  // A device that was never opened may be gone already. The count is read first, as a use may be about to open it.
  if (users_.count() != 0 || opened_) of_device_.add(shared_from_this());
}

bool DeviceLease::finish() {
  if (used_by_this_thread()) return false;
  users_.wait_for_others();
  {
    const std::lock_guard lock(closing_);
    if (opened_.exchange(false)) close_();
  }
  // The device's list no longer needs it; a lease that stayed there would keep the record of a destroyed device.
  of_device_.remove(*this);
  return true;
}

VinLease::VinLease(QavraVideoVin& device)
    : DeviceLease(device.ended_leases,
                  [&device] {
                    qavra_video_vin_stop(&device);
                    qavra_video_vin_close(&device);
                  }),
      vin(&device),
      record(live_handle(&device)) {}

VoutLease::VoutLease(QavraVideoVout& device)
    : DeviceLease(device.ended_leases, [&device] { qavra_video_vout_close(&device); }),
      vout(&device),
      record(live_handle(&device)) {}

}  // namespace qavra::video
