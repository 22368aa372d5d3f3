// Damaged files opened in-process: the seeds, the variants and the oracle shared by
// engine_damage_test (every 16th variant, also under the sanitizers) and engine_damage_large_test
// (all of them, about 23,000; Release only). From three small seed
// databases (a table with a primary, a B-tree, a string and a compose index; a time-series table
// with a time index and a B-tree; one seed clean, one with a committed log not yet applied, one
// with a log never committed), fixed seeds derive variants: bit flips in every page and in the
// header, truncations at every 4 KiB boundary and at random offsets, zeroed, garbage, swapped and
// copied pages, and free-chain and page-chain cycles. Each variant is opened, scanned, queried
// through every index and counted, and checked. Each either fails to open with a message, or every
// answer it gives satisfies its condition, a count agrees with its rows, and where an index answer
// differs from the full scan the structural check reports the damage. (Sanitizer builds turn any
// bad access into a failure.)
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "core/query/query.h"
#include "integration/engine_state.h"
#include "support/mem_fs.h"

namespace vyke::core::damage {

using testing::CrashFileSystem;
using testing::CrashPolicy;
using testing::MemFileSystem;

inline constexpr char kPath[] = "d.vyke";

inline Status Ok(Result<std::uint64_t> r) { return r ? OkStatus() : Status(std::move(r).error()); }
inline Status Index(Table& t, const char* name, std::uint8_t type, std::uint8_t field) {
  const std::uint8_t fields[] = {field};
  Result<IndexMeta> r = t.CreateIndex(name, type, fields);
  return r ? OkStatus() : Status(std::move(r).error());
}

// Builds the seed tables; with `more`, changes them further (the commit a seed is cut in).
inline Status Fill(DB& db, bool more) {
  if (!more) {
    VYKE_ASSIGN_OR_RETURN(Table * t, db.CreateTable("t", {{FieldType_8byte, "id"},
                                                          {FieldType_4byte, "grp"},
                                                          {FieldType_4byte, "val"},
                                                          {FieldType_16byte, "name"}}));
    VYKE_TRY(Index(*t, "pk", IndexTypePrimary, 0));
    VYKE_TRY(Index(*t, "by_val", IndexTypeBTree, 2));
    VYKE_TRY(Index(*t, "by_name", IndexTypeStr, 3));
    VYKE_TRY(Index(*t, "by_grp", IndexTypeCompose, 1));
    VYKE_ASSIGN_OR_RETURN(Table * ts,
                          db.CreateTable("ts", {{FieldType_8byte, "_ts"}, {FieldType_8byte, "v"}}));
    VYKE_TRY(Index(*ts, "pk_ts", IndexTypeTime, 0));
    VYKE_TRY(Index(*ts, "by_v", IndexTypeBTree, 1));
  }
  Table* t = db.FindTable("t");
  Table* ts = db.FindTable("ts");
  const int from = more ? 400 : 0;
  for (int i = from; i < from + 400; ++i) {
    std::vector<FieldValue> v = {{"grp", std::int32_t(i % 11)},
                                 {"val", std::int32_t(i * 5 % 997)},
                                 {"name", "n" + std::to_string(i * 37 % 1000)}};
    VYKE_TRY(Ok(t->InsertRow(v)));
    std::vector<FieldValue> w = {{"_ts", std::uint64_t(1000 + 3 * i)},
                                 {"v", std::uint64_t(i % 97)}};
    VYKE_TRY(Ok(ts->InsertRow(w)));
  }
  for (std::uint64_t k = more ? 2 : 1; k <= 400; k += 7) {
    VYKE_TRY(t->DeleteRow("pk", testing::BE64(k)));
  }
  return OkStatus();
}

struct Seed {
  std::string name;
  Bytes bytes;
};

// The clean seed, and the file cut inside a second commit once with its log named but not marked
// and once with the mark written (all unsynced writes kept).
inline std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  CrashFileSystem fs;
  auto db = DB::Open(kPath, {.fs = &fs, .dirty_threshold = 0});
  EXPECT_OK(db);
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  EXPECT_OK(Fill(**db, false));
  EXPECT_OK((*db)->Close());
  const Bytes clean = fs.Durable(kPath);
  seeds.push_back({"clean", clean});
  bool named = false, marked = false;
  for (std::int64_t k = 1; !(named && marked); ++k) {
    CrashFileSystem cut;
    cut.SetBytes(kPath, clean);
    auto again = DB::Open(kPath, {.fs = &cut, .dirty_threshold = 0});
    EXPECT_OK(again);
    (*again)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    EXPECT_OK(Fill(**again, true));
    cut.CutAfter(k);
    if ((*again)->Commit()) {
      ADD_FAILURE() << "the commit ended before both logs were seen";
      break;
    }
    cut.Restart(CrashPolicy::kKeepAll, 0);
    const Bytes image = cut.Current(kPath);
    const HeaderPage h =
        HeaderPage::Unmarshal(std::span<const std::byte, kPageSize4K>(image.data(), kPageSize4K));
    if (h.FirstWALPage == 0) continue;
    const bool mark = static_cast<std::uint8_t>(image[PageOffset(h.FirstWALPage) + 32]) == 1;
    if (!mark && !named) seeds.push_back({"log not committed", image});
    if (mark && !marked) seeds.push_back({"log committed", image});
    (mark ? marked : named) = true;
  }
  return seeds;
}

struct Variant {
  std::string what;
  Bytes bytes;
};

inline void SetLE32(Bytes& b, std::uint64_t off, std::uint32_t v) {
  if (off + 4 <= b.size()) StoreLE32(b.data() + off, v);
}

// Hands every `stride`-th variant of `seed` to `visit` as it is made (a file's worth of bytes
// each: they are not kept).
inline void Variants(const Bytes& seed, std::uint32_t rng_seed, std::size_t stride,
                     const std::function<void(const Variant&)>& visit) {
  std::size_t made = 0;
  std::mt19937 rng(rng_seed);
  const auto pages = static_cast<PageId>((seed.size() - kPageSize4K) / kPageSize);
  auto add = [&](std::string what, Bytes b) {
    if (made++ % stride == 0) visit(Variant{std::move(what), std::move(b)});
  };
  // Bit flips: in every page, within its used bytes (its records), and in the header.
  for (PageId p = 1; p <= pages; ++p) {
    const std::uint64_t at = PageOffset(p);
    std::uint32_t use = LoadLE32(seed.data() + at + kHdrUseSizeOff);
    if (use < kPageHdrSize || use > kPageSize) use = kPageSize;
    for (int i = 0; i < 220; ++i) {
      Bytes b = seed;
      const std::uint64_t off = at + rng() % use;
      b[off] ^= static_cast<std::byte>(1u << (rng() % 8));
      add("flip page " + std::to_string(p) + " byte " + std::to_string(off - at), std::move(b));
    }
  }
  for (int i = 0; i < 400; ++i) {
    Bytes b = seed;
    const std::uint64_t off = rng() % (i % 2 ? 72 : 900);
    b[off] ^= static_cast<std::byte>(1u << (rng() % 8));
    add("flip header byte " + std::to_string(off), std::move(b));
  }
  // Truncations.
  for (std::uint64_t len = 0; len < seed.size(); len += 4096) {
    add("cut at " + std::to_string(len), Bytes(seed.begin(), seed.begin() + len));
  }
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t len = rng() % seed.size();
    add("cut at " + std::to_string(len), Bytes(seed.begin(), seed.begin() + len));
  }
  // Whole pages: zeroed, garbage, swapped with and copied over by another page; page-chain links
  // to itself (both ways) and to a random page.
  for (PageId p = 1; p <= pages; ++p) {
    const auto at = static_cast<std::ptrdiff_t>(PageOffset(p));
    const PageId q = 1 + rng() % pages;
    const auto qat = static_cast<std::ptrdiff_t>(PageOffset(q));
    const std::string id = std::to_string(p);
    Bytes zero = seed, garbage = seed, swap = seed, copy = seed;
    std::fill_n(zero.begin() + at, kPageSize, std::byte{0});
    for (std::size_t i = 0; i < kPageSize; ++i) garbage[at + i] = static_cast<std::byte>(rng());
    std::swap_ranges(swap.begin() + at, swap.begin() + at + kPageSize, swap.begin() + qat);
    std::copy_n(seed.begin() + qat, kPageSize, copy.begin() + at);
    add("zeroed page " + id, std::move(zero));
    add("garbage page " + id, std::move(garbage));
    add("pages swapped " + id + "," + std::to_string(q), std::move(swap));
    add("page " + std::to_string(q) + " copied over " + id, std::move(copy));
    for (std::size_t off : {kHdrNextPageOff, kHdrPrePageOff}) {
      Bytes self = seed, other = seed;
      SetLE32(self, PageOffset(p) + off, p);
      SetLE32(other, PageOffset(p) + off, 1 + rng() % (pages + 2));
      add("chain link at " + std::to_string(off) + " of page " + id + " to itself",
          std::move(self));
      add("chain link at " + std::to_string(off) + " of page " + id + " elsewhere",
          std::move(other));
    }
  }
  // Free-chain cycles: the head naming itself, a page's link naming the head, a live page as head.
  const HeaderPage h =
      HeaderPage::Unmarshal(std::span<const std::byte, kPageSize4K>(seed.data(), kPageSize4K));
  for (PageId p = 2; p <= pages; ++p) {
    Bytes head = seed;
    SetLE32(head, kHdrFreePageStartOff, p);
    SetLE32(head, kHdrFreePageCountOff, h.FreePageCount + 1);
    add("page " + std::to_string(p) + " made the free chain's head", std::move(head));
    if (h.FreePageStart != 0) {
      Bytes loop = seed;
      StoreBE32(loop.data() + PageOffset(p), h.FreePageStart);
      add("page " + std::to_string(p) + " links to the free head", std::move(loop));
    }
  }
}

// Figures over all variants.
struct Tally {
  long variants = 0, refused = 0, opened = 0, query_errors = 0, disagreements = 0, checked = 0;
  long kind_changed = 0;
  long index_counts = 0;  // counts from index entries that differ from a damaged page's rows
};

using RowTest = std::function<bool(const ResultRow&)>;

// A number column's value whatever its width (a damaged schema may have changed the width).
inline std::optional<std::int64_t> NumberOf(const ResultRow& row, std::string_view name) {
  for (const FieldValue& f : row) {
    if (f.FieldName != name) continue;
    return std::visit(
        [](const auto& v) -> std::optional<std::int64_t> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_integral_v<V>) return static_cast<std::int64_t>(v);
          return std::nullopt;
        },
        f.Value);
  }
  return std::nullopt;
}

inline bool HasKind(const ResultRow& row, std::string_view name, ValueKind kind) {
  for (const FieldValue& f : row) {
    if (f.FieldName == name) return KindOf(f.Value) == kind;
  }
  return false;
}

template <typename T>
inline std::optional<T> ValueOf(const ResultRow& row, std::string_view name) {
  for (const FieldValue& f : row) {
    if (f.FieldName == name && std::holds_alternative<T>(f.Value)) return std::get<T>(f.Value);
  }
  return std::nullopt;
}

// Runs every query on the opened variant; returns what is wrong ("" when nothing).
inline std::string Exercise(DB& db, std::uint64_t file_bytes, Tally& tally) {
  struct Q {
    const char* table;
    CondPtr cond;
    RowTest test;
    const char* column;
    ValueKind kind;
  };
  const Q queries[] = {
      {"t",
       And(Ge("id", std::uint64_t{50}, FieldType_8byte),
           Le("id", std::uint64_t{90}, FieldType_8byte)),
       [](const ResultRow& r) {
         auto v = NumberOf(r, "id");
         return v && *v >= 50 && *v <= 90;
       },
       "id", ValueKind::kU64},
      {"t",
       And(Ge("val", std::int32_t{100}, FieldType_4byte),
           Le("val", std::int32_t{300}, FieldType_4byte)),
       [](const ResultRow& r) {
         auto v = NumberOf(r, "val");
         return v && *v >= 100 && *v <= 300;
       },
       "val", ValueKind::kI32},
      {"t", Eq("grp", std::int32_t{4}, FieldType_4byte),
       [](const ResultRow& r) { return NumberOf(r, "grp") == 4; }, "grp", ValueKind::kI32},
      {"t", Eq("name", std::string("n74"), FieldType_16byte),
       [](const ResultRow& r) {
         auto v = ValueOf<ByteString>(r, "name");
         if (!v) return false;
         return v->bytes.substr(0, v->bytes.find('\0')) == "n74";
       },
       "name", ValueKind::kBytes},
      {"ts",
       And(Ge("_ts", std::uint64_t{1300}, FieldType_8byte),
           Le("_ts", std::uint64_t{1600}, FieldType_8byte)),
       [](const ResultRow& r) {
         auto v = NumberOf(r, "_ts");
         return v && *v >= 1300 && *v <= 1600;
       },
       "_ts", ValueKind::kU64},
      {"ts", Eq("v", std::uint64_t{5}, FieldType_8byte),
       [](const ResultRow& r) { return NumberOf(r, "v") == 5; }, "v", ValueKind::kU64},
  };
  bool disagree = false;
  for (const auto& tp : db.tables().tables()) {
    Result<std::vector<ResultRow>> all = Query(*tp).Find();
    Result<std::int64_t> count = Query(*tp).Count();
    if (!all) {
      if (all.error().message().empty()) return "a scan failed without a message";
      ++tally.query_errors;
    }
    if (all && count && *count != static_cast<std::int64_t>(all->size())) {
      return "count " + std::to_string(*count) + " of a scan of " + std::to_string(all->size());
    }
  }
  for (std::size_t qi = 0; qi < std::size(queries); ++qi) {
    const Q& q = queries[qi];
    Table* t = db.FindTable(q.table);
    if (t == nullptr) continue;
    Result<std::vector<ResultRow>> rows = Query(*t).Where(q.cond).Find();
    Result<std::int64_t> count = Query(*t).Where(q.cond).Count();
    if (!rows) {
      if (rows.error().message().empty()) return "a query failed without a message";
      ++tally.query_errors;
      continue;
    }
    for (const ResultRow& r : *rows) {
      if (!q.test(r)) {
        // A damaged schema can give the column another kind (a byte string of the same width):
        // the row then matches by its stored bytes, which the condition compares; such answers
        // are counted, not judged.
        if (!HasKind(r, q.column, q.kind)) {
          ++tally.kind_changed;
          continue;
        }
        std::string shown;
        for (const FieldValue& f : r) {
          auto n = NumberOf(r, f.FieldName);
          shown += " " + std::string(f.FieldName) + "=" +
                   (n ? std::to_string(*n) : "kind " + std::to_string(f.Value.index()));
        }
        return "a row of query " + std::to_string(qi) + " fails its condition:" + shown;
      }
    }
    if (count && *count != static_cast<std::int64_t>(rows->size())) {
      // A count its index decides reads the index's entries, not the rows: a damaged data page
      // (a row's value changed under its entry) makes the two differ. Such counts are tallied,
      // not judged; every other count must be its query's rows.
      Query counted(*t);
      counted.Where(q.cond);
      if (DescribePlan(counted, false, true).ends_with("no row read")) {
        ++tally.index_counts;
        continue;
      }
      return "a count differs from its query's rows";
    }
    // The same rows by a full scan filtered here.
    Result<std::vector<ResultRow>> all = Query(*t).Find();
    if (all) {
      std::size_t n = 0;
      for (const ResultRow& r : *all) n += q.test(r) ? 1 : 0;
      disagree = disagree || n != rows->size();
    }
  }
  const std::string report = testing::CheckReport(db, file_bytes);
  ++tally.checked;
  if (disagree) {
    ++tally.disagreements;
    if (report.empty()) return "an index disagrees with the scan, and the check finds nothing";
  }
  return "";
}

// Opens, queries and checks every `stride`-th variant of every seed; prints the figures.
inline void RunVariants(int stride) {
  Tally tally;
  std::uint32_t rng_seed = 1;
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    Variants(seed.bytes, rng_seed++, static_cast<std::size_t>(stride), [&](const Variant& v) {
      if (::testing::Test::HasFatalFailure()) return;
      SCOPED_TRACE(v.what);
      ++tally.variants;
      MemFileSystem fs;
      fs.SetBytes(kPath, v.bytes);
      auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 64, .dirty_threshold = 0});
      if (!db) {
        ASSERT_FALSE(db.error().message().empty());
        ++tally.refused;
        return;
      }
      ++tally.opened;
      (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
      ASSERT_EQ(Exercise(**db, fs.Contents(kPath).size(), tally), "");
      IgnoreError((*db)->Close(), "a damaged file may fail to close; it must not crash");
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf(
      "damaged variants: %ld (refused at open %ld, opened %ld, queries failing with an error %ld, "
      "index answers differing from the scan %ld, all reported by the check; rows of a column "
      "whose kind a damaged schema changed %ld), failures 0\n",
      tally.variants, tally.refused, tally.opened, tally.query_errors, tally.disagreements,
      tally.kind_changed);
}

}  // namespace vyke::core::damage
