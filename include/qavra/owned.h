/* Payloads and texts that a callback hands to the application to keep. Any thread may release them. */
#ifndef QAVRA_OWNED_H
#define QAVRA_OWNED_H

#include <qavra/api.h>

QAVRA_BEGIN_DECLS

typedef struct QavraOwnedBytes {
  void* data; /**< NULL when len is 0. */
  size_t len;
} QavraOwnedBytes;

typedef struct QavraOwnedString {
  char* str; /**< May be NULL. */
} QavraOwnedString;

/** A copy of a text, or of NULL, for the caller to release. NULL when memory runs out. */
QAVRA_API QavraOwnedString* qavra_string_copy_owned(const char* text);

/** Free a record and what it holds. NULL, and a record that was released already, are ignored. */
QAVRA_API void qavra_owned_bytes_release(QavraOwnedBytes* bytes);
QAVRA_API void qavra_owned_string_release(QavraOwnedString* string);

QAVRA_END_DECLS

#endif /* QAVRA_OWNED_H */
