#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace qavra::facade {

class Input;
class Output;

using InputRef = std::shared_ptr<Input>;
using OutputRef = std::shared_ptr<Output>;

enum class Medium { kAudio, kVideo };
enum class InputKind { kAudio, kAudioEncoded, kVideo, kVideoEncoded };

/// Which object of one kind serves each stream id of a connection.
template <typename Ref>
struct StreamMap : std::map<uint8_t, Ref> {
  Ref lookup(uint8_t stream_id) const {
    const auto entry = this->find(stream_id);
    return entry == this->end() ? nullptr : entry->second;
  }

  /// Another object may have taken the stream over since.
  void erase_if_held_by(uint8_t stream_id, const Ref& object) {
    if (lookup(stream_id) == object) this->erase(stream_id);
  }
};

/// The connection's side of its bindings.
struct ConnBindings {
  StreamMap<InputRef>& of(InputKind kind) { return inputs[static_cast<int>(kind)]; }
  StreamMap<OutputRef>& of(Medium medium) { return outputs[static_cast<int>(medium)]; }

  std::array<StreamMap<InputRef>, 4> inputs;
  std::array<StreamMap<OutputRef>, 2> outputs;

  // Everything that points at the connection, those that have lost their stream to another included.
  std::set<InputRef> attached_inputs;
  std::set<OutputRef> attached_outputs;
};

}  // namespace qavra::facade
