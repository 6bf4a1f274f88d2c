#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace qavra::test {

using Command = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

/// A child process whose standard input and output the test holds; its standard error is the test's. It is killed,
/// with its own children, at the end of the scope, and dies with the thread that started it.
class Process {
 public:
  /// `environment` is added to the test's own.
  explicit Process(const Command& command, const Environment& environment = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t id() const { return id_; }

  void write_line(const std::string& line);
  void close_input();

  /// The next line without its newline. Nothing at the end of the output, or when the time runs out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kDeadline);
  /// Skips to the first line that contains `text`.
  std::optional<std::string> read_line_with(const std::string& text, std::chrono::milliseconds timeout = kDeadline);
  std::string read_to_end(std::chrono::milliseconds timeout = kDeadline);

  void signal(int number);
  /// The exit status, or 128 plus the signal that ended it. Nothing when the time runs out.
  std::optional<int> wait(std::chrono::milliseconds timeout = kDeadline);

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t id_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string unread_;
  std::optional<int> status_;
};

struct RunResult {
  int status;  ///< -1 if the command did not end in time.
  std::string output;
};

RunResult run(const Command& command, const Environment& environment = {}, std::chrono::milliseconds timeout = 120s);

/// The standard output of a command that must succeed; throws if it does not.
std::string output_of(const Command& command, const Environment& environment = {});

}  // namespace qavra::test
