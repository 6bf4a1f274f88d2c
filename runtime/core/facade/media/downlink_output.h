#pragma once

#include "facade/media/output.h"

namespace qavra::facade {

/// An output with its downlink pipeline, a new one for each binding. `Api` names the pipeline's records and functions.
template <typename Api>
class DownlinkOutput : public Output {
 public:
  using Downlink = typename Api::Downlink;
  using Output::Output;

  /// Null while there is none. A downlink that is stopped meanwhile stays valid, and drops what it is given.
  std::shared_ptr<Downlink> retain_downlink() {
    const std::lock_guard lock(mutex);
    return downlink_;
  }

  QavraError ensure_downlink_started() override {
    std::unique_lock lock(mutex);
    if (!conn || downlink_) return QAVRA_ERROR_OK;
    std::shared_ptr<Downlink> fresh;
    if (const QavraError error = create_downlink_locked(fresh)) return error;

    // Started under the mutex, so that a detach cannot stop it first. A start makes no callback.
    kLog.info("[%s_downlink_start] output=%p stage=before_start downlink=%p", name, this, fresh.get());
    if (const QavraError error = Api::start(fresh.get())) return error;
    downlink_ = fresh;
    lock.unlock();

    on_downlink_started(fresh.get());
    return QAVRA_ERROR_OK;
  }

  void stop_downlink() override {
    typename Api::Metrics last_metrics;
    typename Api::Debug last_debug;
    read_metrics(last_metrics);
    read_debug(last_debug);

    std::unique_lock lock(mutex);
    const std::shared_ptr<Downlink> old = std::exchange(downlink_, nullptr);
    if (old) former_downlink_ = old;
    metrics_.pending_undecoded_ms = metrics_.pending_decoded_ms = 0;
    lock.unlock();
    stop_former_downlink();
  }

  void signal_downlink_eos() override {
    if (const auto downlink = retain_downlink()) Api::signal_end_of_stream(downlink.get());
  }

  void bind_locked(ConnRef to, uint8_t stream_id) override {
    Output::bind_locked(std::move(to), stream_id);
    metrics_ = {};
    debug_ = {};
  }

  QavraError start_raw_dump() {
    std::string prefix;
    if (const QavraError error = build_dump_prefix(prefix)) return error;
    if (const QavraError error = ensure_downlink_started()) return error;
    const auto downlink = retain_downlink();
    return downlink ? Api::start_raw_dump(downlink.get(), prefix.c_str()) : refuse_dump("start", is_bound());
  }

  QavraError stop_raw_dump() {
    const auto downlink = retain_downlink();
    return downlink ? Api::stop_raw_dump(downlink.get()) : refuse_dump("stop", is_bound());
  }

  void reset_metrics_session() {
    if (const auto downlink = retain_downlink()) Api::reset_metrics_session(downlink.get());
    const std::lock_guard lock(mutex);
    metrics_ = {};
  }

 protected:
  /// Sets a new downlink up for its start. The mutex is held.
  virtual QavraError configure_locked(Downlink* downlink) = 0;
  virtual void on_downlink_started(Downlink* /*downlink*/) {}

  /// The first slot of the downlink's observer, whose user data is this object as a DownlinkOutput.
  static void on_downlink_state_changed(Downlink*, QavraMediaDownlinkState state, QavraError error, void* output) {
    share(static_cast<DownlinkOutput*>(output))->on_downlink_state(state, error);
  }

  /// The downlink's present figures, or without one its last.
  QavraError read_metrics(typename Api::Metrics& out) { return read(Api::get_metrics_snapshot, metrics_, out); }
  QavraError read_debug(typename Api::Debug& out) { return read(Api::get_debug_snapshot, debug_, out); }

  /// Another thread may be stopping it already. Stopping it once more waits for that, unless this thread is inside one
  /// of the downlink's callbacks, for which the other is waiting.
  void stop_former_downlink() {
    std::unique_lock lock(mutex);
    const std::shared_ptr<Downlink> old = former_downlink_.lock();
    lock.unlock();
    if (!old) return;
    Api::clear_observer(old.get());
    Api::stop(old.get());
  }

  bool is_in_use_locked() const override { return conn || downlink_; }

  // Guarded by the mutex.
  std::shared_ptr<Downlink> downlink_;
  std::weak_ptr<Downlink> former_downlink_;
  typename Api::Metrics metrics_{};
  typename Api::Debug debug_{};

 private:
  bool is_bound() {
    const std::lock_guard lock(mutex);
    return conn != nullptr;
  }

  QavraError create_downlink_locked(std::shared_ptr<Downlink>& out) {
    Downlink* created = nullptr;
    if (const QavraError error = Api::create(&created)) {
      kLog.error("[ensure_%s_downlink_started] failed reason=create_downlink error=%d created_downlink=%p output=%p",
                 medium_name(), error, created, this);
      return error;
    }
    out.reset(created, Api::release);
    if (const QavraError error = configure_locked(created)) return error;
    if (!buffer_options_) return QAVRA_ERROR_OK;
    log_buffer_options(created);
    return Api::set_buffer_options(created, &*buffer_options_);
  }

  template <typename Get, typename Snapshot>
  QavraError read(Get get, Snapshot& cache, Snapshot& out) {
    const auto downlink = retain_downlink();
    Snapshot fresh{};
    if (const QavraError error = downlink ? get(downlink.get(), &fresh) : QAVRA_ERROR_OK) return error;
    const std::lock_guard lock(mutex);
    if (downlink && downlink == downlink_) cache = fresh;
    out = cache;
    return QAVRA_ERROR_OK;
  }
};

}  // namespace qavra::facade
