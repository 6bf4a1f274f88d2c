#include "facade/media/bindings.h"

#include <algorithm>

#include "facade/media/input.h"
#include "facade/media/video_output.h"

namespace qavra::facade {
namespace {

/// A binding is recorded on both of its sides, whose mutexes are never held together. This one makes each change of
/// both a single step. It is taken before either, and no callback runs under it.
constinit std::mutex g_binding_mutex;

using BindingLock = std::lock_guard<std::mutex>;

QavraError refuse_invalid(const char* name, const char* action) {
  kLog.error("[%s_%s] failed reason=invalid_argument", name, action);
  return QAVRA_ERROR_INVALID_ARGUMENT;
}

QavraError refuse_destroyed(const MediaObject& object, const char* role, const char* reason, const QavraConn* conn,
                            uint8_t stream_id) {
  kLog.warn("[%s_attach] failed reason=%s %s=%p conn=%p stream_id=%u", object.name, reason, role, &object, conn,
            stream_id);
  return QAVRA_ERROR_ALREADY_DESTROYED;
}

// Inputs

/// False if the input is not bound to the connection.
bool detach_input_binding(const BindingLock&, const InputRef& input, const QavraConn* conn) {
  std::unique_lock input_lock(input->mutex);
  const auto found =
      std::ranges::find_if(input->bindings, [&](const Input::Binding& binding) { return binding.conn.get() == conn; });
  if (found == input->bindings.end()) return false;
  const auto [bound, stream_id] = *found;
  input->bindings.erase(found);
  input_lock.unlock();

  const std::lock_guard conn_lock(bound->state_mutex);
  bound->bindings.of(input->kind).erase_if_held_by(stream_id, input);
  bound->bindings.attached_inputs.erase(input);
  bound->send_gate(input->medium).reset(stream_id);
  return true;
}

/// False if the connection has been destroyed.
bool bind_input(const InputRef& input, const ConnRef& conn, uint8_t stream_id) {
  const BindingLock binding_lock(g_binding_mutex);
  detach_input_binding(binding_lock, input, conn.get());
  if (const LockedConn locked{conn}) {
    conn->bindings.attached_inputs.insert(input);
    conn->bindings.of(input->kind)[stream_id] = input;
  } else {
    return false;
  }
  const std::lock_guard lock(input->mutex);
  input->bindings.push_back({conn, stream_id});
  return true;
}

// Outputs

/// False if the output is not bound.
bool unbind_output(const BindingLock&, const OutputRef& output) {
  std::unique_lock output_lock(output->mutex);
  const ConnRef conn = std::exchange(output->conn, nullptr);
  const uint8_t stream_id = std::exchange(output->stream, 0);
  output_lock.unlock();
  if (!conn) return false;

  const std::lock_guard conn_lock(conn->state_mutex);
  conn->bindings.of(output->medium).erase_if_held_by(stream_id, output);
  conn->bindings.attached_outputs.erase(output);
  conn->send_gate(output->medium).reset(stream_id);
  return true;
}

/// An output that is still bound to the stream takes it back from whichever has displaced it. False if it is not.
bool reclaim_stream(const OutputRef& output, const ConnRef& conn, uint8_t stream_id) {
  const BindingLock binding_lock(g_binding_mutex);
  if (const std::lock_guard lock(output->mutex); output->conn != conn || output->stream != stream_id) return false;
  const LockedConn locked(conn);
  if (locked) conn->bindings.of(output->medium)[stream_id] = output;
  return static_cast<bool>(locked);
}

QavraError bind_output(const OutputRef& output, const ConnRef& conn, uint8_t stream_id) {
  const BindingLock binding_lock(g_binding_mutex);
  unbind_output(binding_lock, output);  // Its observer may have attached it again.
  if (const std::lock_guard lock(output->mutex);
      const QavraError error = output->check_attachable_locked(*conn, stream_id)) {
    return error;
  } else {
    output->bind_locked(conn, stream_id);
  }

  if (const LockedConn locked{conn}) {
    conn->bindings.attached_outputs.insert(output);
    conn->bindings.of(output->medium)[stream_id] = output;
    return QAVRA_ERROR_OK;
  }
  unbind_output(binding_lock, output);
  return refuse_destroyed(*output, Output::kRole, "conn_destroyed_after_detach", conn.get(), stream_id);
}

}  // namespace

QavraError attach_input(const char* name, Input* input, QavraConn* handle, uint8_t stream_id) {
  kLog.info("[%s_attach] start input=%p conn=%p stream_id=%u", name, input, handle, stream_id);
  if (!input || !handle) return refuse_invalid(name, "attach");
  return exception_barrier([&]() -> QavraError {
    const InputRef pinned = share(input);
    const ConnRef conn = find_live_conn(handle);
    if (!LockedConn(conn)) return refuse_destroyed(*input, Input::kRole, "conn_destroyed", handle, stream_id);
    if (!bind_input(pinned, conn, stream_id))
      return refuse_destroyed(*input, Input::kRole, "conn_destroyed_after_detach", handle, stream_id);
    begin_sending(*input, conn, stream_id);
    kLog.info("[%s_attach] done input=%p conn=%p stream_id=%u", name, input, handle, stream_id);
    return QAVRA_ERROR_OK;
  });
}

QavraError detach_input(const char* name, Input* input, QavraConn* conn) {
  kLog.info("[%s_detach] start input=%p conn=%p", name, input, conn);
  if (!input || !conn) return QAVRA_ERROR_INVALID_ARGUMENT;
  return exception_barrier([&] {
    if (!detach_input_binding(BindingLock(g_binding_mutex), share(input), conn)) {
      kLog.info("[%s_detach] skipped reason=binding_missing input=%p conn=%p", name, input, conn);
    }
    kLog.info("[%s_detach] done input=%p conn=%p", name, input, conn);
    return QAVRA_ERROR_OK;
  });
}

QavraError attach_output(const char* name, Output* output, QavraConn* handle, uint8_t stream_id) {
  kLog.info("[%s_attach] start output=%p conn=%p stream_id=%u", name, output, handle, stream_id);
  if (!output || !handle) return refuse_invalid(name, "attach");
  return exception_barrier([&]() -> QavraError {
    const OutputRef pinned = share(output);
    const ConnRef conn = find_live_conn(handle);
    if (!LockedConn(conn)) return refuse_destroyed(*output, Output::kRole, "conn_destroyed", handle, stream_id);
    if (reclaim_stream(pinned, conn, stream_id)) return QAVRA_ERROR_OK;

    detach_output(name, output);
    if (const QavraError error = bind_output(pinned, conn, stream_id)) return error;
    output->warm_up(conn);
    kLog.info("[%s_attach] done output=%p conn=%p stream_id=%u", name, output, handle, stream_id);
    return QAVRA_ERROR_OK;
  });
}

QavraError detach_output(const char* name, Output* output) {
  kLog.info("[%s_detach] start output=%p", name, output);
  if (!output) return refuse_invalid(name, "detach");
  return exception_barrier([&] {
    const OutputRef pinned = share(output);
    if (unbind_output(BindingLock(g_binding_mutex), pinned)) {
      output->finish_unbinding();
      kLog.info("[%s_detach] done output=%p", name, output);
    } else {
      output->stop_downlink();
    }
    return QAVRA_ERROR_OK;
  });
}

void detach_input_from_all(Input& input) {
  const BindingLock binding_lock(g_binding_mutex);
  std::unique_lock lock(input.mutex);
  const std::vector<Input::Binding> bindings = input.bindings;
  lock.unlock();
  for (const Input::Binding& binding : bindings) detach_input_binding(binding_lock, share(&input), binding.conn.get());
}

void detach_all_from(QavraConn& conn) {
  ConnBindings bindings;
  {
    const BindingLock binding_lock(g_binding_mutex);
    std::unique_lock lock(conn.state_mutex);
    bindings = std::exchange(conn.bindings, {});
    lock.unlock();
    for (const InputRef& input : bindings.attached_inputs) detach_input_binding(binding_lock, input, &conn);
    for (const OutputRef& output : bindings.attached_outputs) unbind_output(binding_lock, output);
  }
  for (const OutputRef& output : bindings.attached_outputs) output->finish_unbinding();
}

void begin_sending(Input& input, const ConnRef& conn, uint8_t stream_id) {
  std::unique_lock lock(input.mutex);
  const bool started = input.started;
  lock.unlock();
  if (const LockedConn locked{conn}; locked && started && conn->state == QAVRA_CONN_STATE_CONNECTED) {
    conn->send_gate(input.medium).set(stream_id);
  }
  // Only now: a key frame that came at once would find the gate closed.
  if (input.medium == Medium::kVideo) maybe_request_video_uplink_key_frame(conn, stream_id);
}

void begin_sending_all(const ConnRef& conn, const ConnBindings& bindings) {
  for (const StreamMap<InputRef>& inputs : bindings.inputs) {
    for (const auto& [stream_id, input] : inputs) {
      if (input->medium == Medium::kVideo) {
        kLog.info("[conn_state_changed] connected_open_video_gate %sconn=%p stream=%u input=%p",
                  input->kind == InputKind::kVideoEncoded ? "route=platform_encoded " : "", conn.get(), stream_id,
                  input.get());
      }
      begin_sending(*input, conn, stream_id);
    }
  }
}

void maybe_request_video_uplink_key_frame(const ConnRef& conn, uint8_t stream_id) {
  LockedConn locked(conn);
  if (!locked || conn->state != QAVRA_CONN_STATE_CONNECTED) {
    return kLog.warn(
        "[video_key_frame_request] skipped reason=conn_not_connected conn=%p stream=%u destroyed=%d state=%d",
        conn.get(), stream_id, conn->destroyed, conn->state);
  }
  InputRef input = conn->bindings.of(InputKind::kVideo).lookup(stream_id);
  if (!input) input = conn->bindings.of(InputKind::kVideoEncoded).lookup(stream_id);
  locked.unlock();

  if (!input)
    return kLog.warn("[video_key_frame_request] skipped reason=input_missing conn=%p stream=%u", conn.get(), stream_id);
  input->request_key_frame(*conn, stream_id);
}

void pin_conn_metrics(QavraConn& conn) {
  std::unique_lock lock(conn.state_mutex);
  const StreamMap<OutputRef> outputs = conn.bindings.of(Medium::kVideo);
  lock.unlock();
  for (const auto& [stream_id, output] : outputs)
    static_cast<QavraVideoOutput&>(*output).maybe_pin_video_output_conn_metrics(conn);
}

}  // namespace qavra::facade
