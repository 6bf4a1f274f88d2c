/*
 * Starts a child process, talks to it through a socket and a pipe, and collects its exit status.
 * read_more does the reading from the child and fills unread_, from which the other readers take
 * their text. wait reaps the child and sets status_; signal and the destructor check that first,
 * as the id of a reaped child may pass to another process. run puts these steps in order.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qavra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_with_own(const Environment& added) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Own variables that are also in `added` are left out, so the added value is the one the child
    // sees.
    if (!added.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  return entries;
}

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  // Rounding up avoids a spin of zero-length polls in the last fraction of a millisecond. A
  // negative timeout would make poll wait forever.
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Process::Process(const Command& command, const Environment& environment) {
  // All this is built before fork, because in a threaded program the child may do little but
  // system calls until exec.
  const std::vector<std::string> entries = merged_with_own(environment);
  const std::vector<char*> argv = pointers_to(command);
  const std::vector<char*> envp = pointers_to(entries);

  // The input is a socket so that writing to a dead child raises no SIGPIPE.
  int input[2], output[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      (id_ = fork()) < 0) {
    throw std::runtime_error("cannot start " + command.front());
  }
  if (id_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Both sides set the group, so it exists before either goes on, whichever runs first.
  setpgid(id_, id_);
  close(input[0]);
  // If the parent kept this end, its reads would never see the end of the output.
  close(output[1]);
  input_ = input[1];
  output_ = output[0];
}

Process::~Process() {
  if (!status_) {
    kill(-id_, SIGKILL);
    waitpid(id_, nullptr, 0);
  }
  close(input_);
  close(output_);
}

void Process::write_line(const std::string& line) {
  const std::string text = line + '\n';
  send(input_, text.data(), text.size(), MSG_NOSIGNAL);
}

void Process::close_input() { shutdown(input_, SHUT_WR); }

bool Process::read_more(Clock::time_point deadline) {
  pollfd readable{.fd = output_, .events = POLLIN};
  // The macro evaluates the whole call again after an interrupting signal, time left included.
  // With no time left, poll still reports output that is waiting.
  if (TEMP_FAILURE_RETRY(poll(&readable, 1, static_cast<int>(time_left(deadline).count()))) <= 0) return false;
  char chunk[65536];
  const ssize_t count = read(output_, chunk, sizeof chunk);
  if (count > 0) unread_.append(chunk, static_cast<std::size_t>(count));
  return count > 0;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = unread_.find('\n')) == std::string::npos) {
    // A partial line stays in unread_: after "a" and a newline, then "bc", the first call gives
    // "a", and "bc" waits for its newline or for read_to_end.
    if (!read_more(deadline)) return std::nullopt;
  }
  std::string line = unread_.substr(0, end);
  unread_.erase(0, end + 1);
  return line;
}

std::optional<std::string> Process::read_line_with(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (auto line = read_line(time_left(deadline))) {
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

std::string Process::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (read_more(deadline)) {
  }
  return std::exchange(unread_, {});
}

void Process::signal(int number) {
  if (!status_) kill(id_, number);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  int status = 0;
  if (!status_ && wait_until([&] { return waitpid(id_, &status, WNOHANG) == id_; }, timeout)) {
    // An exit with 3 gives 3, and an end by SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

RunResult run(const Command& command, const Environment& environment, std::chrono::milliseconds timeout) {
  Process process(command, environment);
  process.close_input();
  // Reading comes before waiting, since a child blocked on a full pipe would not end.
  std::string output = process.read_to_end(timeout);
  return {process.wait().value_or(-1), std::move(output)};
}

std::string output_of(const Command& command, const Environment& environment) {
  RunResult result = run(command, environment);
  if (result.status != 0) throw std::runtime_error(command.front() + " ended with " + std::to_string(result.status));
  return std::move(result.output);
}

}  // namespace qavra::test
