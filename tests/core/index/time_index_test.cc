/*
 * Tests the time index, which keeps rows in data pages and a chain of index pages whose
 * fixed-length entries pair a start time with a data page id. The TimeIdx fixture wraps an
 * in-memory page store, builds big-endian time keys and row images, and decodes the index chain
 * into (time, page) pairs so tests can check the layout directly. Tests cover the first insert,
 * overflow into new entries, early rows, repeated times, chaining of full index pages, size
 * limits, deletes that free pages, in-place and moving updates, and a randomized comparison
 * against a std::map model.
 */
#include "core/index/time_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::BE64;
using testing::Hex;

// A time index whose time field is `width` bytes: an 8-byte big-endian number, zeros behind.
// Row images: version byte, the time field, then `payload` bytes of `fill`.
struct TimeIdx {
  // In-memory page store that every operation reads and writes; its Has, allocs and live_pages
  // feed the leak checks.
  testing::MemHandle h;
  TimeIndexHandler t;
  // Starts at 0, meaning no index page yet; the handler sets it on the first insert, as the first
  // test asserts.
  PageId entry = 0;
  std::size_t width;
  explicit TimeIdx(std::size_t w = 8) : width(w) {}

  Bytes Time(std::uint64_t v) const {
    // Bytes past the first eight stay zero, so width 2000 gives the number followed by 1992 zeros;
    // big-endian makes byte order match numeric order.
    Bytes k(width);
    StoreBE64(k.data(), v);
    return k;
  }
  Bytes Row(std::uint64_t time, std::size_t payload, int fill = 0x5A) const {
    Bytes r(1 + width + payload, std::byte(fill));
    r[0] = std::byte{1};
    // The constructor filled every byte with fill, so the time field is cleared before its first
    // eight bytes get the time; width 8 with payload 4 gives a 13-byte row.
    std::fill(r.begin() + 1, r.begin() + 1 + static_cast<long>(width), std::byte{0});
    StoreBE64(r.data() + 1, time);
    return r;
  }
  Status Insert(std::uint64_t time, std::uint64_t pk, const Bytes& row) {
    // Width doubles as the key-length argument; the returned id must equal entry, which the call
    // may have just set.
    auto r = t.Insert(h, entry, Time(time), pk, row, static_cast<int>(width));
    if (!r) return std::move(r).error();
    EXPECT_EQ(*r, entry);
    return OkStatus();
  }
  std::vector<PageId> Chain() const {
    std::vector<PageId> ids;
    // Follows next-page links from the first index page until a 0 link ends the chain.
    for (PageId id = entry; id != 0; id = NextPageOf(h.Page(id).data())) ids.push_back(id);
    return ids;
  }
  // (time, data page) of every entry, in chain order.
  std::vector<std::pair<std::uint64_t, PageId>> Entries() const {
    std::vector<std::pair<std::uint64_t, PageId>> out;
    for (PageId id : Chain()) {
      IndexHead head = IndexHead::Read(h.Page(id).data());
      for (std::size_t i = 0; i < head.Count; ++i) {
        // Entries begin after a 32-byte header, start with the time and end with a 4-byte page id,
        // so the id sits at EntryLen - 4 for any width.
        const std::byte* e = h.Page(id).data() + 32 + i * head.EntryLen;
        out.emplace_back(LoadBE64(e), LoadBE32(e + head.EntryLen - 4));
      }
    }
    return out;
  }
  // Row keys of a range scan over times.
  std::vector<std::uint64_t> Scan(std::optional<std::uint64_t> lo, std::optional<std::uint64_t> hi,
                                  bool lo_inc, bool hi_inc, bool reverse, std::size_t stop = 0) {
    // An absent bound stays std::nullopt, leaving that side open; the key buffers outlive the
    // spans pointing into them.
    Bytes lk = lo ? Time(*lo) : Bytes(), hk = hi ? Time(*hi) : Bytes();
    std::optional<ConstByteSpan> ls, hs;
    if (lo) ls = ConstByteSpan(lk);
    if (hi) hs = ConstByteSpan(hk);
    std::vector<std::uint64_t> out;
    EXPECT_OK(t.RangeScan(h, entry, ls, hs, lo_inc, hi_inc, reverse, [&](ConstByteSpan row) {
      // Each scanned row starts with its 8-byte row key, which is what gets collected.
      out.push_back(LoadBE64(row.data()));
      // Returning false ends the scan: stop 2 ends it after the second row, stop 0 never ends it
      // early.
      return stop == 0 || out.size() < stop;
    }));
    return out;
  }
};

TEST(TimeIndex, FirstRowCreatesADataPageAndAnIndexPageWithOneEntry) {
  TimeIdx x;
  Bytes row = x.Row(1000, 4);
  ASSERT_OK(x.Insert(1000, 1, row));
  ASSERT_NE(x.entry, 0u);
  IndexHead head = IndexHead::Read(x.h.Page(x.entry).data());
  EXPECT_EQ(head.Hdr.Type, IndexDataIndex);
  // An entry is the 8-byte time plus a 4-byte page id, 12 bytes.
  EXPECT_EQ(head.EntryLen, 12);
  EXPECT_EQ(head.Count, 1u);
  // The 32-byte header plus one 12-byte entry gives 44.
  EXPECT_EQ(head.Hdr.UseSize, 44u);
  auto entries = x.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 1000u);
  auto rows = x.t.ReadDataPageRows(x.h, entries[0].second);
  ASSERT_EQ(rows.size(), 1u);
  // The stored row is the row key, then the row image.
  EXPECT_EQ(Hex(rows[0]), Hex(BE64(1)) + Hex(row));
  // Searching the exact time returns the whole stored row, row key included.
  auto hit = x.t.Search(x.h, x.entry, x.Time(1000), 8);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(Hex(*hit), Hex(rows[0]));
}

TEST(TimeIndex, GrowingTimesFillADataPageAndTheOverflowRowOpensANewEntry) {
  TimeIdx x;
  // Each stored row is 8 + 1 + 8 + 3000 = 3017 bytes, and times 100 to 600 grow with the key.
  for (std::uint64_t pk = 1; pk <= 6; ++pk)
    ASSERT_OK(x.Insert(100 * pk, pk, x.Row(100 * pk, 3000)));
  auto entries = x.Entries();  // five 3017-byte stored rows fill a page
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, 100u);
  EXPECT_EQ(entries[1].first, 600u);
  // Data pages are listed in entry order.
  EXPECT_EQ(x.t.GetDataPageIDs(x.h, x.entry),
            (std::vector<PageId>{entries[0].second, entries[1].second}));
  EXPECT_EQ(x.t.ReadDataPageRows(x.h, entries[0].second).size(), 5u);
  std::vector<std::uint64_t> streamed;
  ASSERT_OK(x.t.ForEachDataPageRow(x.h, entries[1].second, [&](ConstByteSpan r) {
    streamed.push_back(LoadBE64(r.data()));
    return true;
  }));
  // The sixth row is alone on the page opened for the entry starting at 600.
  EXPECT_EQ(streamed, std::vector<std::uint64_t>{6});

  // An earlier row whose page is full opens a new entry, in order before the others.
  ASSERT_OK(x.Insert(50, 7, x.Row(50, 3000)));
  entries = x.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, 50u);
  EXPECT_EQ(entries[1].first, 100u);
  // With no low bound and 100 inclusive, the scan yields row 7 (time 50), then row 1 (time 100).
  EXPECT_EQ(x.Scan(std::nullopt, 100, true, true, false), (std::vector<std::uint64_t>{7, 1}));
}

TEST(TimeIndex, ARowEarlierThanEveryEntryGoesToEntryZero) {
  TimeIdx x;
  ASSERT_OK(x.Insert(100, 1, x.Row(100, 100)));
  ASSERT_OK(x.Insert(200, 2, x.Row(200, 16300)));  // does not fit beside row 1
  auto entries = x.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Time 50 precedes the first entry's 100, so it joins entry zero, whose page still has room
  // beside row 1.
  ASSERT_OK(x.Insert(50, 3, x.Row(50, 100)));
  auto after = x.Entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].second, entries[0].second);
  EXPECT_EQ(after[0].first, 50u);  // the entry now starts at the earliest row of its page
  EXPECT_EQ(x.t.ReadDataPageRows(x.h, entries[0].second).size(), 2u);
  auto hit = x.t.Search(x.h, x.entry, x.Time(50), 8);
  ASSERT_TRUE(hit.has_value());
  // The found row's first 8 bytes are its row key, 3.
  EXPECT_EQ(LoadBE64(hit->data()), 3u);
}

TEST(TimeIndex, RowsOfOneTimeFillAPageBeforeOpeningAnother) {
  TimeIdx x;
  for (std::uint64_t pk = 1; pk <= 12; ++pk) ASSERT_OK(x.Insert(77, pk, x.Row(77, 3000)));
  // Five rows a page: 12 rows take three pages, not one page per row after the first filled.
  EXPECT_EQ(x.Entries().size(), 3u);
  // The closed range [77, 77] reaches all rows although they span three entries with equal times.
  EXPECT_EQ(x.Scan(77, 77, true, true, false).size(), 12u);
}

TEST(TimeIndex, FullIndexPagesAreFollowedByNewPagesLinkedAtTheEnd) {
  // 2000-byte times: 2004-byte entries, eight to an index page; rows of ~10 KB, one a data page.
  TimeIdx x(2000);
  for (std::uint64_t pk = 1; pk <= 20; ++pk) ASSERT_OK(x.Insert(pk * 10, pk, x.Row(pk * 10, 8000)));
  std::vector<PageId> chain = x.Chain();
  // Twenty entries at eight per page need 3 index pages.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(x.Entries().size(), 20u);
  for (std::uint64_t pk = 1; pk <= 20; ++pk) {
    // The key length must match the 2000-byte width used on insert.
    auto hit = x.t.Search(x.h, x.entry, x.Time(pk * 10), 2000);
    ASSERT_TRUE(hit.has_value()) << pk;
    EXPECT_EQ(LoadBE64(hit->data()), pk);
  }
  // Every page the file holds is an index page of the chain or a data page an entry names.
  std::set<PageId> named(chain.begin(), chain.end());
  for (auto [time, page] : x.Entries()) named.insert(page);
  // The set holds 3 index pages plus 20 data pages, 23 in all; an equal count shows no allocated
  // page is left unnamed.
  EXPECT_EQ(named.size(), x.h.live_pages());
}

TEST(TimeIndex, RefusesRowsThatFitNoDataPageAndShortKeys) {
  TimeIdx x;
  // One payload byte more than the largest row that fits, which is stored next; the refusal comes
  // before any allocation.
  EXPECT_TRUE(x.Insert(1, 1, x.Row(1, 16323)).error().Is(errRowTooLarge));
  EXPECT_EQ(x.h.allocs(), 0);
  EXPECT_EQ(x.entry, 0u);
  ASSERT_OK(x.Insert(1, 1, x.Row(1, 16322)));
  Bytes short_key(3);
  // A 3-byte key is shorter than the 8-byte time: insert refuses it, search misses and delete
  // reports not found.
  EXPECT_TRUE(x.t.Insert(x.h, x.entry, short_key, 2, x.Row(2, 1), 8).error().Is(errShortIndexKey));
  EXPECT_FALSE(x.t.Search(x.h, x.entry, short_key, 3).has_value());
  EXPECT_TRUE(x.t.Delete(x.h, x.entry, short_key, 3, 0).error().Is(ErrNotFound));
}

TEST(TimeIndex, DeletingTheLastRowOfAPageGivesItBackWithItsEntry) {
  TimeIdx x;
  // Seven 3017-byte rows: five on the first data page and two on the second entry's page.
  for (std::uint64_t pk = 1; pk <= 7; ++pk) ASSERT_OK(x.Insert(pk, pk, x.Row(pk, 3000)));
  auto entries = x.Entries();
  ASSERT_EQ(entries.size(), 2u);
  PageId second = entries[1].second;
  ASSERT_OK(x.t.DeleteByPK(x.h, x.entry, 6));
  // Removing row 7 by its time empties the second page, since row 6 is already gone.
  ASSERT_OK(x.t.Delete(x.h, x.entry, x.Time(7), 8, 0));
  // Emptying the page frees it and drops its entry.
  EXPECT_FALSE(x.h.Has(second));
  EXPECT_EQ(x.Entries().size(), 1u);
  EXPECT_TRUE(x.t.Delete(x.h, x.entry, x.Time(7), 8, 0).error().Is(ErrNotFound));
  EXPECT_TRUE(x.t.DeleteByPK(x.h, x.entry, 6).error().Is(ErrNotFound));
  // The freed page may come back as a new data page; lookups never reach rows that are gone.
  ASSERT_OK(x.Insert(8, 8, x.Row(8, 3000)));
  // Even if row 8 reuses the freed page id, row 6 must not be found through stale data.
  EXPECT_FALSE(x.t.FindByPK(x.h, x.entry, 6).has_value());
  EXPECT_FALSE(x.t.Search(x.h, x.entry, x.Time(7), 8).has_value());
  ASSERT_TRUE(x.t.FindByPK(x.h, x.entry, 8).has_value());
}

TEST(TimeIndex, UpdateChangesThatRowOrFailsClearly) {
  TimeIdx x;
  for (std::uint64_t pk = 1; pk <= 3; ++pk) ASSERT_OK(x.Insert(pk * 10, pk, x.Row(pk * 10, 100)));
  auto row_of = [&](std::uint64_t pk) {
    auto r = x.t.FindByPK(x.h, x.entry, pk);
    return r ? Hex(*r) : std::string("gone");
  };
  // Each case rewrites row 2 at time 20: same length, shorter, longer, or moved to time 5 before
  // the other rows.
  struct Case {
    const char* what;
    std::uint64_t new_time;
    std::size_t payload;
  } cases[] = {
      {"in place", 20, 100},
      {"shorter, in place", 20, 50},
      {"longer: moves", 20, 200},
      {"new time: moves", 5, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes row = x.Row(c.new_time, c.payload, 0x33);
    // Old and new times are both passed so the handler can locate the row and decide whether it
    // must move.
    ASSERT_OK(x.t.Update(x.h, x.entry, x.Time(20), x.Time(c.new_time), row, 2, 8));
    std::string got = row_of(2);
    // Only row key plus new image is compared, since a shorter in-place row may keep bytes up to
    // its old length.
    EXPECT_EQ(got.substr(0, 16 + 2 * row.size()), Hex(BE64(2)) + Hex(row));
    auto by_time = x.t.Search(x.h, x.entry, x.Time(c.new_time), 8);
    ASSERT_TRUE(by_time.has_value());
    EXPECT_EQ(LoadBE64(by_time->data()), 2u);
    // A move must neither lose nor duplicate a row, so a full scan still sees three.
    EXPECT_EQ(x.Scan(std::nullopt, std::nullopt, true, true, false).size(), 3u);
    // Back to time 20 for the next case.
    ASSERT_OK(x.t.Update(x.h, x.entry, {}, {}, x.Row(20, 100), 2, 8));
  }
  // With empty time keys the row is found by row key alone, and row key 99 does not exist.
  EXPECT_TRUE(x.t.Update(x.h, x.entry, {}, {}, x.Row(1, 1), 99, 8).error().Is(ErrNotFound));
  std::string before = row_of(3);
  // An oversized update fails and leaves row 3 byte for byte as it was.
  EXPECT_TRUE(x.t.Update(x.h, x.entry, {}, {}, x.Row(30, 16323), 3, 8).error().Is(errRowTooLarge));
  EXPECT_EQ(row_of(3), before);
}

// Random inserts (times mostly growing, some repeated or earlier), deletes and updates, checked
// after every few steps against a model: every row found by key and by time, a full scan and
// bounded scans in time order, and no entry naming a page the file does not hold.
TEST(TimeIndex, MatchesAModelUnderRandomChanges) {
  // Width 2000 makes entries 2004 bytes, so index pages hold eight entries and chains grow long.
  for (std::size_t width : {std::size_t{8}, std::size_t{2000}}) {
    for (unsigned seed : {11u, 12u}) {
      SCOPED_TRACE("width " + std::to_string(width) + " seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      TimeIdx x(width);
      std::map<std::uint64_t, Bytes> model;  // pk -> row image
      auto time_of = [&](const Bytes& row) { return LoadBE64(row.data() + 1); };
      std::uint64_t next_pk = 1, clock = 1000;
      for (int step = 0; step < 1500; ++step) {
        // Values 0 to 5 insert, 6 and 7 delete, 8 and 9 update; an empty model forces an insert.
        int op = static_cast<int>(rng() % 10);
        if (model.empty() || op < 6) {
          // One time in eight drops up to 499 below the clock; otherwise the clock advances by 0
          // to 19, so repeated times occur.
          std::uint64_t time = rng() % 8 == 0 ? clock - rng() % 500 : (clock += rng() % 20);
          Bytes row = x.Row(time, 200 + rng() % 3000, static_cast<int>(rng() % 256));
          ASSERT_OK(x.Insert(time, next_pk, row));
          model[next_pk++] = row;
          continue;
        }
        // Picks a random existing row key.
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        if (op < 8) {
          if (rng() % 2) {
            // Half of the deletes go by time plus row key, the rest by row key alone.
            ASSERT_OK(x.t.Delete(x.h, x.entry, x.Time(time_of(it->second)), static_cast<int>(width),
                                 it->first));
          } else {
            ASSERT_OK(x.t.DeleteByPK(x.h, x.entry, it->first));
          }
          model.erase(it);
        } else {
          // A third of updates keep the time; the rest move the row up to 299 below the clock,
          // often into an earlier entry.
          std::uint64_t time = rng() % 3 == 0 ? time_of(it->second) : clock - rng() % 300;
          Bytes row = x.Row(time, 200 + rng() % 3000, static_cast<int>(rng() % 256));
          ASSERT_OK(x.t.Update(x.h, x.entry, x.Time(time_of(it->second)), x.Time(time), row,
                               it->first, static_cast<int>(width)));
          it->second = row;
        }
        // The full check runs every 100 steps: at steps 99, 199, up to 1499.
        if (step % 100 != 99) continue;

        std::vector<std::pair<std::uint64_t, std::uint64_t>> by_time;  // (time, pk)
        for (const auto& [pk, row] : model) {
          auto got = x.t.FindByPK(x.h, x.entry, pk);
          ASSERT_TRUE(got.has_value()) << pk;
          // The image after the 8-byte row key is compared only up to the model's length, since
          // in-place shrinks may leave trailing bytes.
          ASSERT_EQ(Hex(ConstByteSpan(*got).subspan(8, row.size())), Hex(row)) << pk;
          auto hit = x.t.Search(x.h, x.entry, x.Time(time_of(row)), static_cast<int>(width));
          ASSERT_TRUE(hit.has_value()) << pk;
          // Search may return another row with the same time, so only the time at offset 9 (row
          // key, then version byte) is compared.
          EXPECT_EQ(LoadBE64(hit->data() + 9), time_of(row));
          by_time.emplace_back(time_of(row), pk);
        }
        std::sort(by_time.begin(), by_time.end());
        // Every entry's data page must still be held by the store.
        for (auto [time, page] : x.Entries()) EXPECT_TRUE(x.h.Has(page)) << page;
        std::size_t stored = 0;
        for (PageId d : x.t.GetDataPageIDs(x.h, x.entry))
          stored += x.t.ReadDataPageRows(x.h, d).size();
        // Summing rows over all data pages catches lost or duplicated rows.
        EXPECT_EQ(stored, model.size());

        // A clock of 5000 gives the range (4600, 4900], matching the exclusive low and inclusive
        // high flags below.
        std::uint64_t lo = clock - 400, hi = clock - 100;
        std::vector<std::uint64_t> want_all, want_range;
        for (auto [time, pk] : by_time) {
          want_all.push_back(time);
          if (time > lo && time <= hi) want_range.push_back(time);
        }
        // Scans return row keys; mapping them to times lets equal-time rows come in any order.
        auto times = [&](const std::vector<std::uint64_t>& pks) {
          std::vector<std::uint64_t> out;
          for (std::uint64_t pk : pks) out.push_back(time_of(model.at(pk)));
          return out;
        };
        EXPECT_EQ(times(x.Scan(std::nullopt, std::nullopt, true, true, false)), want_all);
        EXPECT_EQ(times(x.Scan(lo, hi, false, true, false)), want_range);
        std::reverse(want_range.begin(), want_range.end());
        // The reverse scan must give the same rows in descending time.
        EXPECT_EQ(times(x.Scan(lo, hi, false, true, true)), want_range);
        // Stopping after two rows returns exactly two, or fewer when the model holds fewer.
        EXPECT_EQ(x.Scan(std::nullopt, std::nullopt, true, true, false, 2).size(),
                  std::min<std::size_t>(2, model.size()));
      }
    }
  }
}

}  // namespace
}  // namespace vyke::core
