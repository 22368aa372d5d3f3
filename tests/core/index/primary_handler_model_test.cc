// Model-based randomised test of the primary index with half-size nodes: trees of depth 2 with
// heavy churn, under every build. primary_handler_model_large_test.cc grows trees of depth 3.
#include "core/index/btree/bt_model_driver.h"

namespace vyke::testing {
namespace {

TEST(PrimaryHandlerModel, RandomOperationsMatchAMapAndKeepTheTreeSound) {
  FillFactorScope half_nodes(50);
  const std::uint64_t seeds[] = {1, 2, 3, 20261216};
  for (std::uint64_t seed : seeds)
    RunModel(seed, /*depth=*/2, /*batch_ops=*/3000, /*extra=*/8, /*scattered_pct=*/10);
}

}  // namespace
}  // namespace vyke::testing
