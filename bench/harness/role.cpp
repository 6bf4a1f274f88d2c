/*
 * Keeps the roles that this program can play, and gives them their line protocol and processor
 * time readings. Role objects register themselves during static initialisation; main then looks up
 * the name that Stage::command() passed. Reports are a name followed by numbers, which
 * Peer::read() parses.
 */
#include "harness/role.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qavra::bench {
namespace {

std::map<std::string, void (*)()>& bodies() {
  // Built on first use, so roles in other source files can register whatever the order of
  // initialisation.
  static std::map<std::string, void (*)()> all;
  return all;
}

}  // namespace

// emplace() keeps the first body under a name, so names must be unique across all measurements.
Role::Role(const char* name, void (*body)()) : name_(name) { bodies().emplace(name, body); }

void Role::play(const std::string& name) { bodies().at(name)(); }

void report(std::string_view name, const Values& values) {
  std::cout << name << std::fixed;
  for (const double value : values) std::cout << ' ' << value;
  // endl flushes, without which the waiting reader might not see the line.
  std::cout << std::endl;
}

void wait_for_cue() {
  std::string line;
  std::getline(std::cin, line);
}

void wait_for_start() {
  report("ready");
  wait_for_cue();
}

double cpu_load_over(Clock::duration duration) {
  const Clock::time_point start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  std::this_thread::sleep_for(duration);
  const std::chrono::duration<double> cpu(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  // Divides by the time that really passed, since a sleep can overrun: 1.5 s of processor time in
  // 1 s is 1.5 cores.
  return cpu / (Clock::now() - start);
}

std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> seconds;
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::stringstream stat;
    stat << std::ifstream(task.path() / "stat").rdbuf();
    // The fields after the name, which is in parentheses and may hold anything: state is the 3rd field, and the
    // user and system times are the 14th and 15th.
    const std::string text = stat.str();
    const auto end = text.rfind(')');
    if (name.empty() || end == std::string::npos) continue;  // A thread that has just ended.
    // Skipping the parenthesis and the space makes the 3rd field values[0], so the 14th and 15th
    // are values[11] and values[12].
    std::istringstream fields(text.substr(end + 2));
    const std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    if (values.size() < 13) continue;
    seconds[name] += tick * (std::stod(values[11]) + std::stod(values[12]));
  }
  return seconds;
}

}  // namespace qavra::bench
