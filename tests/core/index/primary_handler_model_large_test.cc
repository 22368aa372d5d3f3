// Model-based randomised test of the primary index, large: with half-size nodes each seed grows a
// table of a few hundred thousand rows until the tree has depth 3, checking it against a map and
// the structural checker after every batch, then shrinks it again.
#include "core/index/btree/bt_model_driver.h"

namespace vyke::testing {
namespace {

TEST(PrimaryHandlerModelLarge, RandomOperationsOnDepthThreeTreesMatchAMap) {
  FillFactorScope half_nodes(50);
  const std::uint64_t seeds[] = {1, 20261216, 0xC0FFEE};
  for (std::uint64_t seed : seeds)
    RunModel(seed, /*depth=*/3, /*batch_ops=*/25000, /*extra=*/1, /*scattered_pct=*/1);
}

}  // namespace
}  // namespace vyke::testing
