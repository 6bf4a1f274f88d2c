// Usage: qavra-bench [--json FILE] [NAME...]
// Runs the named measurements, or all, and prints their figures. A missed target is a result; only a measurement that
// could not be taken makes the exit status 1.
#include <algorithm>
#include <cstdio>
#include <span>

#include "measurements/measurements.h"

namespace qavra::bench {
namespace {

struct Measurement {
  std::string_view name;
  Figures (*take)(const Stage&);
};

constexpr Measurement kMeasurements[] = {
    {"mouth_to_ear", measure_mouth_to_ear},
    {"drift", measure_audio_drift},
    {"video", measure_video},
    {"av_offset", measure_av_offset},
    {"connect", measure_connect},
    {"round_trip", measure_round_trip},
    {"throughput", measure_throughput},
    {"memory", measure_memory},
    {"fanout", measure_fanout},
    {"stall", measure_stall},
    {"jump", measure_jump},
};

// Keeps the order given, and takes a name twice if it is listed twice. An unknown name throws
// here, before anything is measured.
std::vector<Measurement> select(std::span<const std::string> names) {
  if (names.empty()) return {std::begin(kMeasurements), std::end(kMeasurements)};
  std::vector<Measurement> selected;
  for (const std::string& name : names) {
    const auto found = std::ranges::find(kMeasurements, name, &Measurement::name);
    if (found == std::end(kMeasurements)) throw std::runtime_error("no measurement is called " + name);
    selected.push_back(*found);
  }
  return selected;
}

bool take(const Measurement& measurement, Figures& figures) {
  // data() works with %s only because the names in the table are string literals, which end in a
  // null.
  std::printf("Measuring %s\n", measurement.name.data());
  std::fflush(stdout);
  try {
    // Each measurement gets a Stage, and so a cloud, of its own. If it throws, none of its figures
    // are merged.
    figures.merge(measurement.take(Stage()));
    return true;
  } catch (const std::exception& error) {
    // Caught here so that the remaining measurements still run.
    std::printf("  failed: %s\n", error.what());
    return false;
  }
}

int run(std::span<const std::string> arguments) {
  // A child process ends up here. This comes before any printing, because its standard output
  // carries the reports.
  if (arguments.size() == 2 && arguments[0] == kRoleOption) {
    Role::play(arguments[1]);
    return EXIT_SUCCESS;
  }
  // The option counts only in first place: with "--json out.json video", the names start at index
  // 2.
  const bool writes_json = arguments.size() >= 2 && arguments[0] == "--json";
  Figures figures;
  bool complete = true;
  for (const Measurement& measurement : select(arguments.subspan(writes_json ? 2 : 0))) {
    // Unlike &&, this still calls take() after an earlier failure.
    complete &= take(measurement, figures);
  }
  print_table(figures);
  if (writes_json) test::put_file(arguments[1], to_json(figures));
  return complete ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace
}  // namespace qavra::bench

int main(int argc, char** argv) {
  try {
    // The temporary vector lives until run() returns, so the span over it stays valid.
    return qavra::bench::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qavra-bench: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
