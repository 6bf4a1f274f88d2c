#include "harness/role.h"

#include <ctime>
#include <iostream>
#include <thread>

namespace qavra::bench {
namespace {

std::map<std::string, void (*)()>& bodies() {
  static std::map<std::string, void (*)()> all;
  return all;
}

}  // namespace

Role::Role(const char* name, void (*body)()) : name_(name) { bodies().emplace(name, body); }

void Role::play(const std::string& name) { bodies().at(name)(); }

void report(std::string_view name, const Values& values) {
  std::cout << name << std::fixed;
  for (const double value : values) std::cout << ' ' << value;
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
  return cpu / (Clock::now() - start);
}

}  // namespace qavra::bench
