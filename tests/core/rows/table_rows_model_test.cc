// Randomised test of the row operations against a model (fixed seeds): a table with a primary, a
// B-tree and a compose index, and a time-series table beside it in the same file. Every step is
// an insert, delete, update, lookup, index creation or column addition; after each one both tables
// are checked through every index and by count (table_rows_check.h), and at the end once more
// after reloading the directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/catalog/table.h"
#include "core/rows/table_rows_check.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::BE64;
using testing::ColumnBytes;
using testing::ExpectConsistent;
using testing::ExpectedImage;
using testing::Person;
using testing::RowModel;
using testing::Sample;
using testing::Values;

struct NewIndex {
  const char* name;
  std::uint8_t type;
  std::uint8_t field;
};

class Driver {
 public:
  explicit Driver(unsigned seed) : rng_(seed) {
    people_ = *c_.dir.Create("people", testing::PeopleFields());
    series_ = *c_.dir.Create("series", testing::SeriesFields());
    EXPECT_OK(AddIndex(*people_, "pk_people", IndexTypePrimary, 0));
    EXPECT_OK(AddIndex(*people_, "by_name", IndexTypeBTree, 2));
    EXPECT_OK(AddIndex(*people_, "by_age", IndexTypeCompose, 1));
    EXPECT_OK(AddIndex(*series_, "pk_series", IndexTypeTime, 0));
    EXPECT_OK(AddIndex(*series_, "by_tag", IndexTypeBTree, 2));
  }

  std::string PeopleStep() {
    const unsigned dice = Roll(100);
    if (dice < 40 || people_model_.empty()) {
      Person p = RandomPerson(0);
      auto values = Values(p);
      auto key = people_->InsertRow(values);
      EXPECT_TRUE(key.has_value()) << key.error().Chain();
      if (key) people_model_[*key] = ExpectedImage(*people_, values, *key, true);
      return "people insert";
    }
    if (dice < 90) {
      // A live row, reached through a random index by its key there. The index may find another
      // row with the same key: the row it finds is the one changed.
      const IndexMeta& via = RandomIndex(*people_);
      const std::uint64_t pk = RandomKey(people_model_);
      std::optional<Bytes> key = via.IndexType == IndexTypePrimary
                                     ? BE64(pk)
                                     : ColumnBytes(*people_, people_model_[pk], via.FieldIDs[0]);
      if (!key) return "people skip";
      auto found = people_->SearchByIndex(via.Name(), *key);
      EXPECT_TRUE(found.has_value()) << via.Name() << ": " << found.error().Chain();
      if (!found) return "people lookup";
      const std::uint64_t target = std::get<std::uint64_t>((*found)[0].Value);  // id = row key
      if (dice < 70) {
        Person p = RandomPerson(target);
        auto values = Values(p);
        EXPECT_OK(people_->UpdateRow(via.Name(), *key, values));
        people_model_[target] = ExpectedImage(*people_, values, target, true);
        return "people update via " + std::string(via.Name());
      }
      EXPECT_OK(people_->DeleteRow(via.Name(), *key));
      people_model_.erase(target);
      return "people delete via " + std::string(via.Name());
    }
    if (dice < 96) {
      static constexpr NewIndex kLater[] = {{"by_score", IndexTypeBTree, 3},
                                            {"by_name_chain", IndexTypeCompose, 2},
                                            {"by_age_tree", IndexTypeStr, 1}};
      for (const NewIndex& n : kLater) {
        if (people_->indexMeta().findIndexMetaByName(n.name) != nullptr) continue;
        EXPECT_OK(AddIndex(*people_, n.name, n.type, n.field));
        return std::string("people create ") + n.name;
      }
      return "people skip";
    }
    if (!extra_) {
      EXPECT_OK(people_->AddField({FieldType_8byte, "extra"}));
      extra_ = true;
      return "people add column";
    }
    return "people skip";
  }

  std::string SeriesStep() {
    const unsigned dice = Roll(100);
    if (dice < 50 || series_model_.empty()) {
      Sample s = RandomSample(NextTime());
      auto values = Values(s);
      auto key = series_->InsertRow(values);
      EXPECT_TRUE(key.has_value()) << key.error().Chain();
      if (key) Record(*key, values);
      return "series insert";
    }
    if (dice < 95) {
      const IndexMeta& via = RandomIndex(*series_);
      const std::uint64_t pk = RandomKey(series_model_);
      std::optional<Bytes> key = ColumnBytes(*series_, series_model_[pk], via.FieldIDs[0]);
      if (!key) return "series skip";
      auto found = series_->SearchByIndex(via.Name(), *key);
      EXPECT_TRUE(found.has_value()) << via.Name() << ": " << found.error().Chain();
      if (!found) return "series lookup";
      // Times are unique among live rows: the found row's time names it.
      const std::uint64_t target = pk_by_time_.at(std::get<std::uint64_t>((*found)[0].Value));
      if (dice < 75) {
        // Half of the updates move the row in time (an earlier or a later time).
        std::uint64_t ts = LoadBE64(ColumnBytes(*series_, series_model_[target], 0)->data());
        if (Roll(2) == 0) ts = Roll(2) == 0 ? EarlyTime() : NextTime();
        Sample s = RandomSample(ts);
        auto values = Values(s);
        EXPECT_OK(series_->UpdateRow(via.Name(), *key, values));
        Forget(target);
        Record(target, values);
        return "series update via " + std::string(via.Name());
      }
      EXPECT_OK(series_->DeleteRow(via.Name(), *key));
      Forget(target);
      return "series delete via " + std::string(via.Name());
    }
    if (series_->indexMeta().findIndexMetaByName("by_val") == nullptr) {
      EXPECT_OK(AddIndex(*series_, "by_val", IndexTypeCompose, 1));
      return "series create by_val";
    }
    return "series skip";
  }

  void Check() {
    {
      SCOPED_TRACE("people");
      ExpectConsistent(*people_, people_model_);
    }
    SCOPED_TRACE("series");
    ExpectConsistent(*series_, series_model_);
  }

  void Reload() {
    reloaded_ = c_.Reload();
    people_ = reloaded_->Find("people");
    series_ = reloaded_->Find("series");
    ASSERT_NE(people_, nullptr);
    ASSERT_NE(series_, nullptr);
  }

 private:
  unsigned Roll(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  std::uint64_t RandomKey(const RowModel& m) {
    auto it = m.begin();
    std::advance(it, Roll(static_cast<unsigned>(m.size())));
    return it->first;
  }
  const IndexMeta& RandomIndex(Table& t) {
    std::vector<const IndexMeta*> live;
    for (const IndexMeta& m : t.indexMeta().metas()) {
      if (!m.IsDead()) live.push_back(&m);
    }
    return *live[Roll(static_cast<unsigned>(live.size()))];
  }
  // Few distinct names and ages, so that secondary keys repeat.
  Person RandomPerson(std::uint64_t id) {
    Person p{id, static_cast<std::int32_t>(Roll(12)) - 2, testing::Numbered("n", Roll(15)),
             rng_() % 1000};
    if (extra_) p.extra = Roll(5);
    return p;
  }
  Sample RandomSample(std::uint64_t ts) {
    return Sample{ts, static_cast<std::int32_t>(Roll(20)), testing::Numbered("g", Roll(8))};
  }
  // A fresh time: mostly rising, sometimes a little out of order.
  std::uint64_t NextTime() {
    clock_ += 10;
    return Unique(clock_ + Roll(41) - 20);
  }
  std::uint64_t EarlyTime() { return Unique(1 + Roll(900)); }
  std::uint64_t Unique(std::uint64_t ts) {
    while (times_.count(ts) != 0) ++ts;
    times_.insert(ts);
    return ts;
  }
  void Record(std::uint64_t pk, const std::vector<FieldValue>& values) {
    Bytes img = ExpectedImage(*series_, values, pk, false);
    const std::uint64_t ts = LoadBE64(ColumnBytes(*series_, img, 0)->data());
    pk_by_time_[ts] = pk;
    times_.insert(ts);
    series_model_[pk] = std::move(img);
  }
  void Forget(std::uint64_t pk) {
    const std::uint64_t ts = LoadBE64(ColumnBytes(*series_, series_model_[pk], 0)->data());
    pk_by_time_.erase(ts);
    times_.erase(ts);
    series_model_.erase(pk);
  }

  std::mt19937 rng_;
  testing::Catalog c_;
  std::unique_ptr<TablePage> reloaded_;
  Table* people_ = nullptr;
  Table* series_ = nullptr;
  RowModel people_model_, series_model_;
  bool extra_ = false;
  std::uint64_t clock_ = 1000;
  std::set<std::uint64_t> times_;                      // times in use
  std::map<std::uint64_t, std::uint64_t> pk_by_time_;  // live series rows by time
};

class TableRowsModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(TableRowsModel, EveryIndexAgreesWithTheModelAfterEveryStep) {
  const unsigned seed = GetParam();
  std::printf("seed %u\n", seed);
  Driver d(seed);
  for (int step = 0; step < 300; ++step) {
    const std::string a = d.PeopleStep();
    const std::string b = d.SeriesStep();
    SCOPED_TRACE("step " + std::to_string(step) + ": " + a + ", " + b);
    d.Check();
    if (HasFailure()) return;
  }
  d.Reload();
  SCOPED_TRACE("after reload");
  d.Check();
}

INSTANTIATE_TEST_SUITE_P(Seeds, TableRowsModel, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace vyke::core
