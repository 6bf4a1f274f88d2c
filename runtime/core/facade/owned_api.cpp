#include <qavra/connection.h>
#include <qavra/owned.h>

#include <cstdlib>
#include <cstring>

#include "foundation/live_handles.h"

using namespace qavra;

namespace {

/// Hands a record to the application as a live handle, so that a second release of it frees nothing. The record's
/// memory is held back from the allocator for a while, as that of every handle is.
template <typename Record>
Record* publish_record(Record* record, void* contents) {
  if (!record) return nullptr;
  const auto free_both = [contents](Record* freed) {
    std::free(contents);
    held_blocks_of<Record>().hold(freed, sizeof(Record), [](void* block, std::size_t) { std::free(block); });
  };
  try {
    add_live_handle(record, std::shared_ptr<Record>(record, free_both));
  } catch (const std::bad_alloc&) {
    free_both(record);
    return nullptr;
  }
  return record;
}

QavraOwnedBytes* copy_bytes(const void* data, size_t len) {
  if (!data && len != 0) return nullptr;
  auto* bytes = static_cast<QavraOwnedBytes*>(std::calloc(1, sizeof(QavraOwnedBytes)));
  if (!bytes || len == 0) return publish_record(bytes, nullptr);

  *bytes = {std::malloc(len), len};
  if (!bytes->data) {
    std::free(bytes);
    return nullptr;
  }
  std::memcpy(bytes->data, data, len);
  return publish_record(bytes, bytes->data);
}

}  // namespace

QavraOwnedBytes* qavra_conn_command_copy_payload(const QavraConnCommand* command) {
  return command ? copy_bytes(command->data, command->len) : nullptr;
}

QavraOwnedBytes* qavra_stream_message_copy_payload(const QavraStreamMessage* message) {
  return message ? copy_bytes(message->data, message->len) : nullptr;
}

QavraOwnedString* qavra_string_copy_owned(const char* text) {
  auto* string = static_cast<QavraOwnedString*>(std::calloc(1, sizeof(QavraOwnedString)));
  if (!string || !text) return publish_record(string, nullptr);

  string->str = strdup(text);
  if (!string->str) {
    std::free(string);
    return nullptr;
  }
  return publish_record(string, string->str);
}

void qavra_owned_bytes_release(QavraOwnedBytes* bytes) { end_live_handle(bytes); }

void qavra_owned_string_release(QavraOwnedString* string) { end_live_handle(string); }
