/*
 * Holds measured figures against a fixed table of targets and writes them out as printed text or
 * JSON. Both functions walk kRows in order, so the table decides which keys appear and in what
 * sequence; a key without a row appears in neither. A row without a figure is skipped in print but
 * kept as null in JSON.
 */
#include "harness/figures.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace qavra::bench {
namespace {

enum class Bound { kNone, kAtMost, kBelow, kAtLeast };

/// The limit is `constant`, plus `factor` times the figure `reference` where there is one.
struct Row {
  const char* key;
  Bound bound = Bound::kNone;
  double constant = 0;
  const char* reference = nullptr;
  double factor = 1;
};

constexpr Row kRows[] = {
    {"mouth_to_ear_p50_ms", Bound::kAtMost, 80},
    {"mouth_to_ear_p99_ms"},
    {"video_floor_ms"},
    {"video_p50_ms", Bound::kAtMost, 4, "video_floor_ms"},
    {"video_p99_ms", Bound::kAtMost, 25, "video_floor_ms"},
    {"video_anchor_ms"},
    {"av_offset_p95_ms", Bound::kAtMost, 20},
    {"audio_drift_ms", Bound::kBelow, 10},
    {"connect_ms", Bound::kAtMost, 150},
    {"first_picture_ms", Bound::kAtMost, 250},
    {"command_rtt_ms", Bound::kBelow, 0, "aiortc_rtt_ms"},
    {"aiortc_rtt_ms"},
    {"throughput_mb_s", Bound::kAtLeast, 0, "aiortc_throughput_mb_s", 8},
    {"aiortc_throughput_mb_s"},
    {"call_cpu_ratio", Bound::kAtMost, 1.3},
    {"call_library_cores"},
    {"call_rss_mb", Bound::kAtMost, 150},
    {"fanout_32_delivered", Bound::kAtLeast, 1},
    {"fanout_32_cpu_ratio", Bound::kAtMost, 1.2},
    {"delay_after_stall_ms", Bound::kBelow, 250},
    {"jump_freeze_ms", Bound::kBelow, 1000},
};

void print_verdict(const Row& row, double value, const Figures& figures) {
  // With a constant of 4 and a floor of 10, the limit is 14; a factor of 8 on a reference of 50
  // gives 400. at() throws if the reference was not taken, so a figure and its reference belong in
  // the same run.
  const double limit = row.constant + (row.reference ? row.factor * figures.at(row.reference) : 0);
  const auto print = [&](const char* relation, bool met) {
    std::printf("   %-2s %8.3f   %s", relation, limit, met ? "met" : "MISSED");
  };
  // A value that is NaN compares false in each case, and so reads MISSED.
  switch (row.bound) {
    case Bound::kAtMost: return print("<=", value <= limit);
    case Bound::kBelow: return print("<", value < limit);
    case Bound::kAtLeast: return print(">=", value >= limit);
    case Bound::kNone: return;
  }
}

}  // namespace

void print_table(const Figures& figures) {
  std::printf("\n%-24s %9s   %11s\n", "figure", "measured", "target");
  for (const Row& row : kRows) {
    const auto figure = figures.find(row.key);
    if (figure == figures.end()) continue;
    std::printf("%-24s %9.3f", row.key, figure->second);
    print_verdict(row, figure->second, figures);
    std::putchar('\n');
  }
}

std::string to_json(const Figures& figures) {
  std::ostringstream json;
  for (const Row& row : kRows) {
    // The address tells the first row from the rest, so the loop must bind by reference.
    json << (&row == kRows ? "{" : ",") << "\n  \"" << row.key << "\": ";
    const auto figure = figures.find(row.key);
    // JSON has no notation for infinity, which a percentile yields when too many frames were lost.
    figure != figures.end() && std::isfinite(figure->second) ? json << figure->second : json << "null";
  }
  json << "\n}\n";
  return json.str();
}

}  // namespace qavra::bench
