/*
 * Formats log lines with a colour, time and tag, and hands each to the host's callback or, without
 * one, to a stream. Logf and log_error drop what the level excludes; vLogf does not test the
 * level, so a direct call is never filtered. It builds the line on the stack and turns to the heap
 * only for a long one. The level, the callback and the line-end flag are shared by the whole
 * process and change independently of each other.
 */
#include "engine/logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "engine/platform.h"
#include "foundation/ownership.h"

namespace qavra::engine {
namespace {

constexpr size_t kStackLineBytes = 512;
constexpr int kDefaultLevel = 4;
constexpr std::string_view kResetColour = "\033[0m";

std::atomic<int> g_level = kDefaultLevel;
// False after a line without a line end; the next prefix then starts with one, unless it is raw.
std::atomic<bool> g_last_line_ended = true;
std::atomic<QAVRALOGCALLBACK> g_callback = nullptr;

// kLogRaw is a flag carried on top of the level, so it is masked out before comparing. Lower
// levels are the more urgent ones.
bool enabled(int level) { return (level & ~kLogRaw) <= g_level; }

const char* colour_of(int level) {
  switch (level & ~kLogRaw) {
    case kLogError: return "\033[1;31m";
    case kLogWarning: return "\033[1;33m";
    case kLogNotice: return "\033[1;32m";
    case kLogDetail: return "\033[1;34m";
    default: return "";
  }
}

// Must keep step with colour_of: a coloured level missing here would let its colour run on into
// later output.
bool resets_colour(int level) {
  level &= ~kLogRaw;
  return level <= kLogNotice || level == kLogDetail;
}

size_t write_prefix(std::span<char> line, int level, const char* tag) {
  int length = 0;
  if (level & kLogRaw) {
    length = std::snprintf(line.data(), line.size(), "%s", colour_of(level));
  } else {
    // For example, 123,456,789 ns divided by 100,000 gives 1234, printed as ".1234".
    constexpr long kNanosecondsPerUnit = 100'000;  // Four digits follow the seconds.
    timespec now{};
    tm local{};
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &local);
    length =
        std::snprintf(line.data(), line.size(), "%s%s[%02d-%02d %02d:%02d:%02d.%04d] [%s] ",
                      g_last_line_ended ? "" : "\n", colour_of(level), local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / kNanosecondsPerUnit), tag);
  }
  // snprintf returns the length it wanted, or a negative number on an error. The clamp keeps the
  // result within the buffer: at most 511 of 512, which leaves vLogf room for the terminator.
  return std::min(static_cast<size_t>(std::max(length, 0)), line.size() - 1);
}

/// Puts the reset code in front of the line end, if there is room. Returns the new length.
size_t insert_colour_reset(std::span<char> line, size_t length) {
  // The terminator needs a byte too: in 512 bytes a line of 507 grows to 511, while one of 508
  // stays as it is.
  if (length + kResetColour.size() >= line.size()) return length;
  const std::string_view text(line.data(), length);
  const size_t line_end = text.ends_with("\r\n") ? 2 : text.ends_with('\n') ? 1 : 0;
  char* const at = line.data() + length - line_end;
  // Moves the line end out of the way together with the terminator, hence the 1.
  std::memmove(at + kResetColour.size(), at, line_end + 1);
  kResetColour.copy(at, kResetColour.size());
  return length + kResetColour.size();
}

/// A callback takes the place of the stream: the host that set it decides where lines go, and whether they are shown.
void emit(FILE* stream, const char* line, size_t length) {
  // Loaded once, so that a callback removed by another thread meanwhile is not called as null.
  if (const auto callback = g_callback.load()) return callback(line, static_cast<uint32_t>(length));
  std::fwrite(line, 1, length, stream);
  std::fflush(stream);
}

}  // namespace

void vLogf(int level, FILE* stream, const char* tag, const char* format, va_list arguments) {
  if (!stream) stream = stdout;
  std::array<char, kStackLineBytes> line;
  const size_t prefix = write_prefix(line, level, tag);

  va_list first_pass;
  // Formatting uses up an argument list, and a long line has to be formatted a second time from
  // the original.
  va_copy(first_pass, arguments);
  const int text = std::vsnprintf(line.data() + prefix, line.size() - prefix, format, first_pass);
  va_end(first_pass);
  if (text < 0) return;

  const size_t length = prefix + static_cast<size_t>(text);
  // `text` is the length wanted, even if it was cut. After a prefix of 40, a text of 471 just
  // fits, and one of 472 goes to the heap.
  if (length < line.size()) {
    emit(stream, line.data(), resets_colour(level) ? insert_colour_reset(line, length) : length);
  } else if (const Owned<char, Mx_free> long_line{static_cast<char*>(Mx_malloc(length + 1))}) {
    // The prefix is copied and not written anew, so the time stays that of the first pass.
    std::memcpy(long_line.get(), line.data(), prefix);
    std::vsnprintf(long_line.get() + prefix, length + 1 - prefix, format, arguments);
    emit(stream, long_line.get(), length);
  }
  // Judged by the format alone: with "%s", a line end inside the argument does not count.
  g_last_line_ended = std::string_view(format).ends_with('\n');
}

void Logf(int level, FILE* stream, const char* tag, const char* format, ...) {
  if (!enabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  vLogf(level, stream, tag, format, arguments);
  va_end(arguments);
}

void log_error(const char* format, ...) {
  if (!enabled(kLogError)) return;
  va_list arguments;
  va_start(arguments, format);
  vLogf(kLogError, stderr, qaVRALogTag, format, arguments);
  va_end(arguments);
}

void LogfSetLevel(int level) { g_level = level; }

// Null brings back output to the stream.
void LogfSetCallback(QAVRALOGCALLBACK callback, void* /*ignored*/) { g_callback = callback; }

}  // namespace qavra::engine
