// The chain indexes' in-memory maps follow the engine's undo: an insert that fails after it has
// changed a compose chain (split a page, linked a new one) or a time index (filled a data page,
// started a new one) is undone page by page, and so is the map. Every later operation answers
// from the pages as they are, checked here against a model after each failed attempt.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/db.h"
#include "core/index/registry.h"
#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

// Fails the n-th page read (counted from arming), once.
class FailNthRead : public PageFaults {
 public:
  void Arm(int n) {
    n_ = n;
    seen_ = 0;
  }
  void Disarm() { n_ = 0; }
  Status Before(Kind kind, PageId id) override {
    if (n_ == 0 || kind != kRead || ++seen_ != n_) return OkStatus();
    return Error::Msg("injected read fault at page " + std::to_string(id));
  }

 private:
  int n_ = 0;
  int seen_ = 0;
};

Bytes BE32(std::uint32_t v) {
  Bytes b(4);
  StoreBE32(b.data(), v);
  return b;
}

struct Kind {
  const char* name;
  std::uint8_t row_index;     // primary or time, over column k
  std::uint8_t chain_column;  // compose over age, or none (the time index is the chain)
};

TEST(IndexMemoUndo, FailedInsertsLeaveNoTraceInTheMaps) {
  for (const Kind kind : {Kind{"compose", IndexTypePrimary, 2}, Kind{"time", IndexTypeTime, 0}}) {
    SCOPED_TRACE(kind.name);
    testing::MemFileSystem fs;
    auto db = DB::Open("memo.db", {.fs = &fs});
    ASSERT_OK(db);
    auto created = (*db)->CreateTable("t", {{FieldType_8byte, "k"},
                                            {FieldType_4byte, "age"},
                                            {FieldType_16byte, "tag"},
                                            {FieldType_64byte, "pad"}});
    ASSERT_OK(created);
    Table& t = **created;
    auto add = [&](std::string_view name, std::uint8_t type, std::uint8_t field) {
      ASSERT_OK(t.CreateIndex(name, type, std::span<const std::uint8_t>(&field, 1)));
    };
    add("main", kind.row_index, 0);
    if (kind.row_index == IndexTypePrimary) add("by_age", IndexTypeCompose, 1);
    add("by_tag", IndexTypeBTree, 2);  // last: an insert can fail after the chain changed

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>> model;  // row key -> age, time
    auto values = [&](std::uint32_t age, std::uint64_t time) {
      return std::vector<FieldValue>{{"k", kind.row_index == IndexTypeTime ? time : 0},
                                     {"age", static_cast<std::int32_t>(age)},
                                     {"tag", "tag" + std::to_string(time)},
                                     {"pad", std::string(40, 'p')}};
    };
    // Ages in ascending order fill the chain's pages full, so that later inserts split them.
    std::uint64_t clock = 0;
    for (std::uint32_t i = 1; i <= 3000; ++i) {
      auto pk = t.InsertRow(values(2 * i, clock += 10));
      ASSERT_OK(pk);
      model[*pk] = {2 * i, clock};
    }
    auto check = [&] {
      for (auto it = model.begin(); it != model.end(); std::advance(it, 97)) {
        const auto [age, time] = it->second;
        auto row = kind.row_index == IndexTypeTime
                       ? t.SearchByIndex("by_tag", testing::B("tag" + std::to_string(time)))
                       : t.SearchByIndex("by_age", BE32(age));
        ASSERT_TRUE(row.has_value()) << "row " << it->first;
        if (std::distance(it, model.end()) <= 97) break;
      }
      const IndexMeta* m = t.indexMeta().metas().size() > 1
                               ? &t.indexMeta().metas()[kind.row_index == IndexTypeTime ? 0 : 1]
                               : nullptr;
      ASSERT_NE(m, nullptr);
      std::size_t entries = 0;
      ASSERT_OK(Compose()
                    .GetHandler(m->IndexType)
                    ->RangeScan(t.handle(), m->EntryPage, std::nullopt, std::nullopt, true, true,
                                false, [&](ConstByteSpan) {
                                  ++entries;
                                  return true;
                                }));
      EXPECT_EQ(entries, model.size());
    };
    FailNthRead faults;
    (*db)->pager().SetPageFaults(&faults);
    int failures = 0;
    for (int round = 0; round < 40; ++round) {
      // Ages between the filled ones go into full pages; times go back into filled data pages.
      const std::uint32_t age = 2 * (1 + static_cast<std::uint32_t>(rng() % 3000)) + 1;
      const std::uint64_t time = 10 * (1 + rng() % 3000) + 5;
      for (int k = 1;; ++k) {
        ASSERT_LT(k, 1000) << "the insert never completes";
        faults.Arm(k);
        auto pk = t.InsertRow(values(age, time));
        faults.Disarm();
        if (pk) {
          model[*pk] = {age, time};
          break;
        }
        ++failures;
        check();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    (*db)->pager().SetPageFaults(nullptr);
    EXPECT_GT(failures, 40);
    check();
    ASSERT_OK((*db)->Close());
  }
}

}  // namespace
}  // namespace vyke::core
