/*
 * Checks the splitters for Annex B and length-prefixed video units. The units of each must lie in
 * order inside the input and survive being joined and split again. The splitter that takes either
 * form must agree with one of the two, and its units are then sorted as H.264 and as H.265.
 */
#include <algorithm>

#include "fuzz/targets.h"
#include "platform/video/nal_units.h"

namespace qavra::fuzz {
namespace {

using namespace platform;
using Units = std::vector<AnnexBNal>;

Bytes join(const Units& units, void append(Bytes&, AnnexBNal)) {
  Bytes joined;
  for (const AnnexBNal unit : units) append(joined, unit);
  return joined;
}

bool same_units(const Units& a, const Units& b) { return std::ranges::equal(a, b, std::ranges::equal); }

void require_in_order_inside(const Units& units, Input rest) {
  for (const AnnexBNal unit : units) {
    REQUIRE(!unit.empty() && is_inside(unit, rest));
    // What follows this unit is all that the next may lie in, so an overlap or a step back fails.
    rest = {unit.data() + unit.size(), rest.data() + rest.size()};
  }
}

/// Each unit is either a parameter set or goes into the sample.
void require_sorted_out(QavraMediaCodec codec, Units units) {
  const Bytes sample = make_sample(codec, units);
  ParameterSets sets;
  const bool found_sets = sets.update(codec, units);
  // Runs last, because it leaves in units only what the sample must hold.
  const auto set_count = std::erase_if(units, [&](AnnexBNal unit) { return is_parameter_set(nal_kind(codec, unit)); });
  REQUIRE(found_sets == (set_count > 0));
  REQUIRE(same_units(split_length_prefixed(sample), units));
}

}  // namespace

void nal_units(Input input) {
  const Units annex_b = split_annex_b(input);
  const Units prefixed = split_length_prefixed(input);
  require_in_order_inside(annex_b, input);
  require_in_order_inside(prefixed, input);
  REQUIRE(same_units(split_annex_b(join(annex_b, append_annex_b)), annex_b));
  // Bytes that belong to no unit would be missing here, so a split that cannot use the whole input
  // must give nothing.
  REQUIRE(prefixed.empty() || std::ranges::equal(join(prefixed, append_length_prefixed), input));

  const Units either = split_access_unit(input);
  REQUIRE(same_units(either, annex_b) || same_units(either, prefixed));
  REQUIRE(either.empty() == (annex_b.empty() && prefixed.empty()));
  require_sorted_out(QAVRA_MEDIA_CODEC_H264, either);
  require_sorted_out(QAVRA_MEDIA_CODEC_H265, either);
}

}  // namespace qavra::fuzz
