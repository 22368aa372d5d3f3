// Random tables, random condition trees and sort keys: whatever access path the planner picks,
// a query returns the rows that a full scan and a plain filter over an in-memory copy of the table
// return, in sort-key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/query/query.h"
#include "core/query/query_fixture.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::Insert;
using testing::QueryDb;
using testing::RowStr;
using testing::RowStrs;

struct Col {
  std::string name;
  FieldType type;
};

class World {
 public:
  World(std::uint32_t seed, bool time_series) : rng_(seed), time_series_(time_series) {
    cols_.push_back(Col{time_series ? "ts" : "_id", FieldType_8byte});
    const FieldType kinds[] = {FieldType_1byte,      FieldType_2byte,  FieldType_4byte,
                               FieldType_8byte,      FieldType_16byte, FieldType_32byte,
                               FieldType_Dynamicbyte};
    const int n = 3 + Pick(3);
    for (int i = 0; i < n; ++i)
      cols_.push_back(Col{std::string("c") + std::to_string(i), kinds[Pick(7)]});
    std::vector<FieldInfo> fields;
    for (const Col& c : cols_) fields.push_back(FieldInfo{c.type, c.name});
    t_ = db_.Create("world", fields);
    AddIndex(t_, "rows", time_series ? IndexTypeTime : IndexTypePrimary, 0);
    btree_col_ = 1 + Pick(n);
    compose_col_ = 1 + (btree_col_ % n);  // another column
    AddIndex(t_, "bt", Pick(2) ? IndexTypeBTree : IndexTypeStr, std::uint8_t(btree_col_));
    AddIndex(t_, "cp", IndexTypeCompose, std::uint8_t(compose_col_));
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  TypedValue RandomValue(FieldType type) {
    static const char* const texts[] = {"", "a", "ab", "abc", "b", "ba", "\xc3\x84", "\xc3\xa4"};
    switch (type & 0x7F) {
      case FieldType_1byte:
        return std::uint8_t(Pick(5));
      case FieldType_2byte:
        return std::int16_t(Pick(7) - 3);
      case FieldType_4byte:
        return std::int32_t(Pick(7) - 3);
      case FieldType_8byte:
        return std::uint64_t(Pick(6));
      default:
        return ByteString{texts[Pick(8)]};
    }
  }

  // Inserts, updates, deletes and schema changes, kept in step with the in-memory copy.
  void Populate() {
    std::uint64_t time = 0;
    auto values = [&](std::uint64_t key) {
      std::vector<FieldValue> v;
      for (std::size_t i = 1; i < cols_.size(); ++i) {
        if (!dropped(i)) v.push_back(FieldValue{cols_[i].name, RandomValue(cols_[i].type)});
      }
      if (time_series_) {
        time += Pick(4);  // mostly ascending, with equal times
        const std::uint64_t ts = Pick(10) == 0 ? time / 2 : time;
        v.push_back(FieldValue{"ts", ts});
      } else {
        v.push_back(FieldValue{"_id", key});
      }
      return v;
    };
    auto insert = [&] {
      const std::uint64_t key = t_->NextRowKey();
      auto v = values(key);
      if (!time_series_) v.pop_back();  // the key column is left 0: InsertRow fills it
      ASSERT_EQ(Insert(t_, v), key);
      if (!time_series_) v.push_back(FieldValue{"_id", key});
      model_[key] = t_->serializeRow(v);
    };
    for (int i = 0; i < 220; ++i) insert();
    // A new column, and sometimes the B-tree's column dropped (its index must then go unused).
    const FieldType added = Pick(2) ? FieldType_2byte : FieldType_16byte;
    ASSERT_OK(t_->AddField(FieldInfo{added, "late"}));
    cols_.push_back(Col{"late", added});
    if (Pick(3) == 0) {
      ASSERT_OK(t_->DropField(cols_[btree_col_].name));
      dropped_.push_back(btree_col_);
    }
    for (int i = 0; i < 150; ++i) insert();
    if (time_series_) return;  // rows of a time index are not addressed by key
    for (int i = 0; i < 60; ++i) {
      auto it = model_.begin();
      std::advance(it, Pick(static_cast<int>(model_.size())));
      const std::uint64_t key = it->first;
      if (Pick(2) == 0) {
        ASSERT_OK(t_->DeleteRow("rows", testing::BE64(key)));
        model_.erase(it);
      } else {
        const auto v = values(key);
        ASSERT_OK(t_->UpdateRow("rows", testing::BE64(key), v));
        it->second = t_->serializeRow(v);
      }
    }
  }

  CondPtr RandomCondition(int depth) {
    const int k = Pick(depth >= 2 ? 6 : 10);
    // Live columns and sometimes a dropped one (a name the table lacks fails the query).
    const Col& c = cols_[Pick(static_cast<int>(cols_.size()))];
    const std::string field = c.name;
    const FieldType type = c.type;
    TypedValue value;
    if (field == "_id" || field == "ts") {
      value = std::uint64_t(Pick(static_cast<int>(model_.size()) + 40));
    } else {
      value = RandomValue(type);
    }
    if (Pick(15) == 0) value = std::int32_t(1);  // a value of the wrong kind
    switch (k) {
      case 0:
        return Eq(field, value, type);
      case 1:
        return Ge(field, value, type);
      case 2:
        return Gt(field, value, type);
      case 3:
        return Le(field, value, type);
      case 4:
        return Lt(field, value, type);
      case 5: {
        // A pattern on a number column fails the query (Query, UnknownColumnsAndPatterns...).
        if (type >= FieldType_1byte && type <= FieldType_8byte) return Eq(field, value, type);
        static const char* const patterns[] = {"%", "a%", "%b", "a%b", "", "ab", "\xc3\xa4%"};
        return std::make_shared<LikeCondition>(field, patterns[Pick(7)], Pick(3) != 0);
      }
      case 6:
        return Not(RandomCondition(depth + 1));
      default: {
        std::vector<CondPtr> parts;
        for (int i = Pick(4); i > 0; --i) parts.push_back(RandomCondition(depth + 1));
        return k == 9 ? Or(std::move(parts)) : And(std::move(parts));
      }
    }
  }

  // Rows of the in-memory copy that pass `cond`, as text.
  std::vector<std::string> ModelRows(const CondPtr& cond) const {
    std::vector<std::string> out;
    for (const auto& [key, image] : model_) {
      if (cond == nullptr || cond->Match(image, *t_))
        out.push_back(RowStr(t_->deserializeRow(image)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> FullScanRows(const CondPtr& cond) const {
    std::vector<std::string> out;
    Query q(*t_);
    q.Where(cond);
    EXPECT_OK(q.fullTableScan([&](ConstByteSpan image) {
      out.push_back(RowStr(t_->deserializeRow(image)));
      return true;
    }));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Checks that consecutive rows respect the sort keys (rows with equal values in any order). A
  // row stored before its column was added sorts as the column's zero.
  void ExpectSorted(const std::vector<ResultRow>& rows, const std::vector<SortField>& keys) const {
    for (std::size_t i = 1; i < rows.size(); ++i) {
      for (const SortField& k : keys) {
        const int master = t_->findFieldIndex(k.Field);
        if (master < 0) continue;
        const FieldType type = t_->Field()[static_cast<std::size_t>(master)].Type & 0x7F;
        const TypedValue zero = type == FieldType_1byte   ? TypedValue(std::uint8_t{0})
                                : type == FieldType_2byte ? TypedValue(std::int16_t{0})
                                : type == FieldType_4byte ? TypedValue(std::int32_t{0})
                                : type == FieldType_8byte
                                    ? TypedValue(std::uint64_t{0})
                                    : TypedValue(ByteString{std::string(GetSize(type), '\0')});
        const TypedValue* a = findFieldValue(rows[i - 1], k.Field);
        const TypedValue* b = findFieldValue(rows[i], k.Field);
        if (a == nullptr) a = &zero;
        if (b == nullptr) b = &zero;
        int c = compareFieldValues(*a, *b);
        if (k.Descending) c = -c;
        ASSERT_LE(c, 0) << "rows " << i - 1 << " and " << i << " out of order on " << k.Field;
        if (c < 0) break;
      }
    }
  }

  void RunQueries(int n) {
    // The store itself agrees with the copy.
    ASSERT_EQ(FullScanRows(nullptr), ModelRows(nullptr));
    int planned = 0;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("query " + std::to_string(i));
      CondPtr cond = RandomCondition(0);
      // Often a bound on an indexed column, so that index paths are taken.
      if (Pick(2) == 0) {
        const std::size_t col = std::vector<std::size_t>{0, btree_col_, compose_col_}[Pick(3)];
        const Col& c = cols_[col];
        const TypedValue lo = col == 0 ? TypedValue(std::uint64_t(Pick(200))) : RandomValue(c.type);
        const TypedValue hi = col == 0 ? TypedValue(std::uint64_t(Pick(400))) : RandomValue(c.type);
        cond = And(Ge(c.name, lo, c.type), Le(c.name, hi, c.type), cond);
      }
      Query q(*t_);
      q.Where(cond);
      std::vector<SortField> keys;
      for (int j = Pick(3); j > 0; --j) {
        keys.push_back(SortField{cols_[Pick(static_cast<int>(cols_.size()))].name, Pick(2) == 0});
        q.OrderBy(keys.back().Field, keys.back().Descending);
      }
      planned += q.buildScanPlan().has_value();

      auto found = q.Find();
      ASSERT_OK(found);
      std::vector<std::string> got = RowStrs(*found);
      std::sort(got.begin(), got.end());
      const std::vector<std::string> want = ModelRows(cond);
      ASSERT_EQ(got, want);
      ASSERT_EQ(FullScanRows(cond), want);
      ExpectSorted(*found, keys);
      auto count = q.Count();
      ASSERT_OK(count);
      ASSERT_EQ(*count, static_cast<std::int64_t>(want.size()));

      // Offset and limit cut the same sequence (each run plans and sorts alike); a sort with a
      // limit keeps only the first offset + limit rows as they arrive, which must give the same
      // rows in the same order, ties included, as the full sort. Limits past the result too.
      const std::int64_t offset = Pick(4) - 1;
      const std::int64_t limit = Pick(4) == 0 ? Pick(60) + 1 : Pick(6) - 1;
      q.Offset(offset).Limit(limit);
      auto cut = q.Find();
      ASSERT_OK(cut);
      const std::size_t begin =
          std::min<std::size_t>(std::max<std::int64_t>(offset, 0), found->size());
      std::size_t end = found->size();
      if (limit >= 0) end = std::min(end, begin + static_cast<std::size_t>(limit));
      ASSERT_EQ(RowStrs(*cut),
                RowStrs(std::vector<ResultRow>(found->begin() + begin, found->begin() + end)));
      auto cut_count = q.Count();
      ASSERT_OK(cut_count);
      ASSERT_EQ(*cut_count, static_cast<std::int64_t>(end - begin));
    }
    EXPECT_GT(planned, n / 5) << "index paths should be exercised";
  }

 private:
  bool dropped(std::size_t col) const {
    return std::find(dropped_.begin(), dropped_.end(), col) != dropped_.end();
  }

  std::mt19937 rng_;
  bool time_series_;
  QueryDb db_;
  Table* t_ = nullptr;
  std::vector<Col> cols_;
  std::vector<std::size_t> dropped_;
  std::size_t btree_col_ = 0, compose_col_ = 0;
  std::map<std::uint64_t, Bytes> model_;
};

TEST(QueryProperty, EveryAccessPathReturnsTheRowsOfAPlainFilter) {
  for (std::uint32_t seed : {101u, 202u, 303u, 404u, 505u, 606u, 707u, 808u}) {
    const bool time_series = seed == 505 || seed == 707;
    SCOPED_TRACE("seed " + std::to_string(seed) + (time_series ? " (time series)" : ""));
    World w(seed, time_series);
    w.Populate();
    if (HasFatalFailure()) return;
    w.RunQueries(150);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vyke::core
