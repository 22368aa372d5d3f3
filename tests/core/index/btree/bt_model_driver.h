// The model-based driver of the primary index tests: random inserts (rising and scattered keys),
// deletes (single and runs), updates, lookups and range scans through PrimaryHandler, each checked
// against a std::map as it happens, and the structural checker between batches.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "core/index/btree/bt_check.h"
#include "core/index/btree/bt_test_util.h"
#include "support/test_util.h"

namespace vyke::testing {

using core::Bytes;
using core::ConstByteSpan;

class Driver {
 public:
  explicit Driver(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }

  // A row image: version byte, a first field unrelated to the row key, 0..24 more bytes.
  Bytes Image() {
    Bytes img = PrimaryTable::Image(rng_(), Pick(25));
    for (std::size_t i = 9; i < img.size(); ++i) img[i] = static_cast<std::byte>(rng_());
    return img;
  }
  // A key present in the model, or nullopt when it is empty.
  std::optional<std::uint64_t> Present() {
    if (t.model.empty()) return std::nullopt;
    auto it = t.model.lower_bound(Pick(key_space_ + 1));
    if (it == t.model.end()) it = t.model.begin();
    return it->first;
  }

  void Insert(std::uint64_t k) {
    Bytes img = Image();
    Status s = t.Insert(k, img);  // the table updates the model on success
    if (present_before_) {
      ASSERT_FALSE(s) << "insert of present key " << k;
      EXPECT_TRUE(s.error().Is(core::ErrDuplicateRowKey));
    } else {
      ASSERT_OK(s);
    }
  }
  void InsertNew(std::uint64_t k) {
    present_before_ = t.model.count(k) != 0;
    Insert(k);
    key_space_ = std::max(key_space_, k);
  }
  void Delete(std::uint64_t k) {
    const bool present = t.model.count(k) != 0;
    Status s = t.Delete(k);
    if (present) {
      ASSERT_OK(s);
      EXPECT_FALSE(t.handler.Search(t.h, t.root, Key(k), 8)) << k;
    } else {
      ASSERT_FALSE(s) << "delete of absent key " << k;
      EXPECT_TRUE(s.error().Is(core::ErrNotFound));
    }
  }
  void Update(std::uint64_t k) {
    Bytes img = Image();
    auto it = t.model.find(k);
    Status s = t.handler.Update(t.h, t.root, B({}), B({}), img, k, 8);
    if (it == t.model.end()) {
      EXPECT_TRUE(!s && s.error().Is(core::ErrNotFound)) << k;
      return;
    }
    if (8 + img.size() > it->second.size()) {
      EXPECT_TRUE(!s && s.error().Is(core::errRowTooLarge)) << k;
      return;
    }
    ASSERT_OK(s);
    Bytes stored = Key(k);
    stored.insert(stored.end(), img.begin(), img.end());
    stored.resize(it->second.size());  // a shorter row is followed by zeros
    it->second = stored;
  }
  void Lookup(std::uint64_t k) {
    std::optional<Bytes> got = t.handler.Search(t.h, t.root, Key(k), 8);
    auto it = t.model.find(k);
    if (it == t.model.end()) {
      EXPECT_FALSE(got) << k;
    } else {
      EXPECT_EQ(got, it->second) << k;
    }
  }
  // A scan between random bounds, stopped after at most `limit` rows.
  void Scan() {
    const std::uint64_t a = Pick(key_space_ + 2), b = a + Pick(5000);
    const bool a_inc = Pick(2), b_inc = Pick(2), reverse = Pick(2);
    const std::size_t limit = 1 + Pick(100);
    std::vector<Bytes> got;
    Bytes ka = Key(a), kb = Key(b);
    ASSERT_OK(t.handler.RangeScan(t.h, t.root, ConstByteSpan(ka), ConstByteSpan(kb), a_inc, b_inc,
                                  reverse, [&](ConstByteSpan r) {
                                    got.emplace_back(r.begin(), r.end());
                                    return got.size() < limit;
                                  }));
    std::vector<Bytes> want;
    auto in = [&](std::uint64_t k) {
      return (k > a || (k == a && a_inc)) && (k < b || (k == b && b_inc));
    };
    if (!reverse) {
      for (auto it = t.model.lower_bound(a); it != t.model.end() && want.size() < limit; ++it) {
        if (it->first > b) break;
        if (in(it->first)) want.push_back(it->second);
      }
    } else {
      for (auto it = t.model.upper_bound(b); it != t.model.begin() && want.size() < limit;) {
        --it;
        if (it->first < a) break;
        if (in(it->first)) want.push_back(it->second);
      }
    }
    EXPECT_EQ(got, want) << "scan " << a << (a_inc ? "<=" : "<") << ".." << (b_inc ? "<=" : "<")
                         << b << (reverse ? " reverse" : "");
  }

  // One batch of `n` operations. Growing batches mostly insert (mainly rising keys, as the table
  // hands them out); shrinking ones mostly delete, also in runs of neighbours that empty whole
  // leaves and data pages.
  void Batch(int n, bool grow) {
    for (int i = 0; i < n && !::testing::Test::HasFatalFailure(); ++i) {
      const std::uint64_t op = Pick(100);
      const std::uint64_t rising = grow ? 70 - scattered_pct : 10,
                          scattered = grow ? scattered_pct : 5;
      const std::uint64_t deletes = grow ? 10 : 60;
      if (op < rising) {
        InsertNew(++top_);
      } else if (op < rising + scattered) {
        // Scattered keys, also below the top; now and then one that is present.
        InsertNew(Pick(100) == 0 && !t.model.empty() ? *Present() : 1 + Pick(top_ + 1000));
      } else if (op < rising + scattered + deletes) {
        if (!grow && Pick(200) == 0) {
          std::optional<std::uint64_t> k = Present();
          for (int j = 0, len = 1 + Pick(1500); k && j < len; ++j) {
            Delete(*k);
            auto it = t.model.upper_bound(*k);
            k = it == t.model.end() ? std::nullopt : std::optional(it->first);
          }
        } else if (std::optional<std::uint64_t> k = Present(); k && Pick(500) != 0) {
          Delete(*k);
        } else {
          // Rarely: a key that may be absent, which costs a look through every data page.
          Delete(1 + Pick(top_ + 1000));
        }
      } else if (op < rising + scattered + deletes + 5) {
        Update(Present().value_or(1));
      } else if (op < 98) {
        Lookup(Pick(2) ? Present().value_or(1) : 1 + Pick(top_ + 1000));
      } else {
        Scan();
      }
    }
  }

  ::testing::AssertionResult Check(TreeShape* shape) {
    return CheckPrimaryTree(
        t.h, t.root, TreeCheckOptions{.rows = true, .all_pages = true, .model = &t.model}, shape);
  }

  PrimaryTable t;
  // Share of scattered-key inserts in growing batches. Each one whose leaf ends with a full data
  // page starts a new page, so large runs keep it small.
  std::uint64_t scattered_pct = 10;

 private:
  std::mt19937_64 rng_;
  std::uint64_t top_ = 0;
  std::uint64_t key_space_ = 0;
  bool present_before_ = false;
};

// Grows a table until its tree has `depth` levels and then for `extra` more batches, checking
// after every batch, then shrinks it.
inline void RunModel(std::uint64_t seed, int depth, int batch_ops, int extra,
                     std::uint64_t scattered_pct) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "model seed " << seed << "\n";
  Driver d(seed);
  d.scattered_pct = scattered_pct;
  TreeShape shape;
  int max_depth = 0;
  for (int batch = 0; shape.depth < depth && batch < 60; ++batch) {
    d.Batch(batch_ops, /*grow=*/true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(d.Check(&shape)) << "after growing batch " << batch;
    max_depth = std::max(max_depth, shape.depth);
  }
  for (int batch = 0; batch < extra; ++batch) {
    d.Batch(batch_ops, /*grow=*/true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(d.Check(&shape)) << "after extra growing batch " << batch;
    max_depth = std::max(max_depth, shape.depth);
  }
  EXPECT_EQ(max_depth, depth);
  const std::size_t peak = shape.entries;
  for (int batch = 0; batch < 2; ++batch) {
    d.Batch(batch_ops, /*grow=*/false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(d.Check(&shape)) << "after shrinking batch " << batch;
  }
  EXPECT_LT(shape.entries, peak);
  EXPECT_EQ(shape.depth, depth);  // the tree never loses height
  std::cout << "seed " << seed << ": peak " << peak << " rows, now " << shape.entries << " rows in "
            << shape.data_pages << " data pages and " << shape.leaves << " leaves\n";
}

}  // namespace vyke::testing
