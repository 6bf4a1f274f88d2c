#include <qavra/connection.h>
#include <qavra/owned.h>

#include <cstdlib>
#include <cstring>

namespace {

QavraOwnedBytes* copy_bytes(const void* data, size_t len) {
  if (!data && len != 0) return nullptr;
  auto* bytes = static_cast<QavraOwnedBytes*>(std::calloc(1, sizeof(QavraOwnedBytes)));
  if (!bytes || len == 0) return bytes;

  *bytes = {std::malloc(len), len};
  if (!bytes->data) {
    std::free(bytes);
    return nullptr;
  }
  std::memcpy(bytes->data, data, len);
  return bytes;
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
  if (!string || !text) return string;

  string->str = strdup(text);
  if (!string->str) {
    std::free(string);
    return nullptr;
  }
  return string;
}

void qavra_owned_bytes_release(QavraOwnedBytes* bytes) {
  if (bytes) std::free(bytes->data);
  std::free(bytes);
}

void qavra_owned_string_release(QavraOwnedString* string) {
  if (string) std::free(string->str);
  std::free(string);
}
