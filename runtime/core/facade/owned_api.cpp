#include <qavra/connection.h>
#include <qavra/owned.h>

#include <cstdlib>
#include <cstring>

#include "foundation/live_handles.h"

using namespace qavra;

namespace {

/// A record that the application owns, and what it points to.
template <typename Record>
struct RecordWith {
  RecordWith() = default;
  RecordWith(const RecordWith&) = delete;
  RecordWith& operator=(const RecordWith&) = delete;
  ~RecordWith() { std::free(contents); }

  Record record{};
  void* contents = nullptr;
};

/// Hands a record to the application as a live handle, so that a second release of it frees nothing, and it is made
/// as every handle is, at an address that no later record has. Takes `contents`, which the record points to.
template <typename Record>
Record* publish_record(const Record& fields, void* contents) {
  const auto held = try_make_handle<RecordWith<Record>>();
  if (!held) {
    std::free(contents);
    return nullptr;
  }
  held->record = fields;
  held->contents = contents;
  try {
    add_live_handle(&held->record, held);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &held->record;
}

QavraOwnedBytes* copy_bytes(const void* data, size_t len) {
  if (!data && len != 0) return nullptr;
  if (len == 0) return publish_record(QavraOwnedBytes{}, nullptr);
  void* const copy = std::malloc(len);
  if (!copy) return nullptr;
  std::memcpy(copy, data, len);
  return publish_record(QavraOwnedBytes{copy, len}, copy);
}

}  // namespace

QavraOwnedBytes* qavra_conn_command_copy_payload(const QavraConnCommand* command) {
  return command ? copy_bytes(command->data, command->len) : nullptr;
}

QavraOwnedBytes* qavra_stream_message_copy_payload(const QavraStreamMessage* message) {
  return message ? copy_bytes(message->data, message->len) : nullptr;
}

QavraOwnedString* qavra_string_copy_owned(const char* text) {
  if (!text) return publish_record(QavraOwnedString{}, nullptr);
  char* const copy = strdup(text);
  return copy ? publish_record(QavraOwnedString{copy}, copy) : nullptr;
}

void qavra_owned_bytes_release(QavraOwnedBytes* bytes) { end_live_handle(bytes); }

void qavra_owned_string_release(QavraOwnedString* string) { end_live_handle(string); }
