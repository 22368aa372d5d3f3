// Leaf chains that loop back on themselves (only a damaged file has them) end every walk.
#include <gtest/gtest.h>

#include "core/index/btree/bt_tree.h"
#include "core/index/datapage/data_page.h"
#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

TEST(BtChainCycle, WalksOverALoopingLeafChainEnd) {
  testing::MemHandle h;
  PageId root = 0;
  for (std::uint64_t k = 1; k <= 5; ++k) {
    // Each entry names an empty data page of its own (a page the scan can read, so that only
    // the loop can end it).
    DataPage page = DataPage::New(h);
    page.Save();
    auto r = BTreePKInsert(root, testing::BE64(k), page.PageID(), h);
    ASSERT_OK(r);
    root = r->root;
  }
  // The root is the only leaf: link it to itself both ways.
  auto leaf = h.EditPage(root);
  ASSERT_OK(leaf);
  SetNextPage((*leaf)->data(), root);
  SetPrePage((*leaf)->data(), root);

  EXPECT_EQ(GetDataPageIDs(h, root).size(), 5u);
  for (bool reverse : {false, true}) {
    Status st = BTreePKRangeScan(root, h, std::nullopt, std::nullopt, true, true, reverse,
                                 [](ConstByteSpan) { return true; });
    ASSERT_FALSE(st.has_value()) << "reverse=" << reverse;
    EXPECT_TRUE(st.error().Is(ErrChainCycle));
  }
}

}  // namespace
}  // namespace vyke::core
