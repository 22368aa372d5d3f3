// Model-based randomised test of the secondary tree: random inserts (many equal keys), deletes by
// (key, row key), lookups and range scans, checked step by step against a std::multimap (which
// keeps equal keys in arrival order, as the tree must), with the structural check after every
// batch.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/index/btree/sbt_test_util.h"

namespace vyke::core {
namespace {

using testing::Entry;
using testing::Key;
using testing::MemHandle;
using testing::Scan;

using Model = std::multimap<Bytes, std::uint64_t>;

int PrefixCmp(const Bytes& a, const Bytes& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The row keys the model yields for a scan, with the scan's bound rules.
std::vector<std::uint64_t> ModelScan(const Model& m, const std::optional<Bytes>& start,
                                     const std::optional<Bytes>& end, bool si, bool ei,
                                     bool reverse, std::size_t limit) {
  std::vector<std::uint64_t> out;
  for (const auto& [k, pk] : m) {
    if (start) {
      int c = PrefixCmp(k, *start);
      if (c < 0 || (c == 0 && !si)) continue;
    }
    if (end) {
      int c = PrefixCmp(k, *end);
      if (c > 0 || (c == 0 && !ei)) continue;
    }
    out.push_back(pk);
  }
  if (reverse) std::reverse(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

struct Case {
  std::uint64_t seed;
  std::size_t key_len;
  std::uint64_t distinct;  // keys are drawn from 0..distinct-1
  int ops_per_phase;
  std::uint32_t min_depth;  // the tree must reach this depth at some point
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "seed " << c.seed << ", key length " << c.key_len << ", " << c.distinct << " keys";
}

class SbtModel : public ::testing::TestWithParam<Case> {};

TEST_P(SbtModel, MatchesAMultimapStepByStep) {
  const Case c = GetParam();
  SCOPED_TRACE("seed " + std::to_string(c.seed) + ", key length " + std::to_string(c.key_len));
  std::mt19937_64 rng(c.seed);
  auto rnd = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  MemHandle h;
  PageId root = 0;
  Model model;
  std::vector<std::pair<Bytes, std::uint64_t>> live;  // for picking a random entry
  std::uint64_t next_pk = 1;
  std::uint32_t max_depth = 0;

  auto random_bound = [&]() -> std::optional<Bytes> {
    switch (rnd(6)) {
      case 0:
        return std::nullopt;
      case 1:
        return Bytes{};  // the empty bound equals every key
      case 2: {          // a prefix of a key (shorter than the keys)
        Bytes k = Key(rnd(c.distinct), c.key_len);
        k.resize(rnd(c.key_len));
        return k;
      }
      default:
        return Key(rnd(c.distinct + 2), c.key_len);
    }
  };

  auto check_batch = [&]() {
    Result<SbtStats> st = SBTCheck(root, h);
    ASSERT_TRUE(st.has_value()) << st.error().Chain();
    ASSERT_EQ(st->entries, model.size());
    max_depth = std::max(max_depth, st->depth);
    ASSERT_EQ(Scan(root, h, std::nullopt, std::nullopt, true, true, false),
              ModelScan(model, std::nullopt, std::nullopt, true, true, false, SIZE_MAX));
  };

  // Three phases: growth, shrinking (leaves empty out), growth again.
  const int insert_weight[] = {70, 20, 60};
  for (int phase = 0; phase < 3; ++phase) {
    for (int op = 0; op < c.ops_per_phase; ++op) {
      int dice = static_cast<int>(rnd(100));
      if (dice < insert_weight[phase]) {
        Bytes k = Key(rnd(c.distinct), c.key_len);
        std::uint64_t pk = next_pk++;
        Result<PageId> r = SBTInsert(root, Entry(k, pk), h);
        ASSERT_TRUE(r.has_value()) << r.error().Chain();
        root = *r;
        model.emplace(k, pk);
        live.push_back({k, pk});
      } else if (dice < 90 && !live.empty()) {
        std::size_t i = rnd(live.size());
        auto [k, pk] = live[i];
        live[i] = live.back();
        live.pop_back();
        Result<PageId> r = SBTDeleteWithPKID(root, k, pk, h);
        ASSERT_TRUE(r.has_value()) << r.error().Chain();
        ASSERT_EQ(*r, root);
        auto [lo, hi] = model.equal_range(k);
        auto it = std::find_if(lo, hi, [&](const auto& e) { return e.second == pk; });
        ASSERT_NE(it, hi);
        model.erase(it);
        ASSERT_FALSE(SBTContains(root, k, pk, h));
      } else if (dice < 93) {
        // A row key that the key does not have: not found, nothing changes.
        Bytes k = Key(rnd(c.distinct), c.key_len);
        std::uint64_t pk = live.empty() ? next_pk : live[rnd(live.size())].second;
        auto [lo, hi] = model.equal_range(k);
        bool present = std::any_of(lo, hi, [&](const auto& e) { return e.second == pk; });
        ASSERT_EQ(SBTContains(root, k, pk, h), present);
        if (!present) {
          Result<PageId> r = SBTDeleteWithPKID(root, k, pk, h);
          ASSERT_FALSE(r.has_value());
          ASSERT_TRUE(r.error().Is(ErrNotFound));
        }
      } else if (dice < 96) {
        Bytes k = Key(rnd(c.distinct + 1), c.key_len);
        auto it = model.find(k);
        std::optional<std::uint64_t> want;
        if (it != model.end()) want = model.lower_bound(k)->second;  // the run's first
        ASSERT_EQ(SBTSearch(root, k, h), want);
      } else {
        std::optional<Bytes> s = random_bound(), e = random_bound();
        bool si = rnd(2), ei = rnd(2), rev = rnd(2);
        std::size_t limit = rnd(4) == 0 ? 1 + rnd(50) : SIZE_MAX;
        std::vector<std::uint64_t> got;
        std::optional<ConstByteSpan> sv, ev;
        if (s) sv = ConstByteSpan(*s);
        if (e) ev = ConstByteSpan(*e);
        ASSERT_TRUE(SBTRangeScan(root, h, sv, ev, si, ei, rev, [&](ConstByteSpan pk) {
                      got.push_back(LoadBE64(pk.data()));
                      return got.size() < limit;
                    }).has_value());
        ASSERT_EQ(got, ModelScan(model, s, e, si, ei, rev, limit))
            << "start " << (s ? testing::Hex(*s) : "none") << (si ? " inc" : " exc") << ", end "
            << (e ? testing::Hex(*e) : "none") << (ei ? " inc" : " exc") << (rev ? ", reverse" : "")
            << ", op " << op;
      }
      if (op % 500 == 499) {
        check_batch();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    check_batch();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(max_depth, c.min_depth);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, SbtModel,
    ::testing::Values(Case{1, 8, 10, 6000, 2},        // 10 distinct keys: long runs over leaves
                      Case{2, 8, 1u << 30, 6000, 2},  // nearly all keys distinct
                      Case{3, 8, 2, 6000, 2},         // two keys
                      Case{4, 400, 40, 5000, 3},      // 40 entries a node: depth 3
                      Case{5, 1000, 25, 1500, 3},     // 16 entries a node
                      Case{6, 1000, 1, 1500, 3},      // one key only
                      Case{7, 0, 1, 6000, 2},         // empty keys: every entry equal
                      Case{8, 13, 300, 6000, 2}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return "seed" + std::to_string(info.param.seed) + "_keylen" +
             std::to_string(info.param.key_len);
    });

}  // namespace
}  // namespace vyke::core
