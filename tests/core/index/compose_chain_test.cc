/*
 * Tests the compose chain handler, which keeps fixed-length entries (the key bytes, then an 8-byte
 * big-endian row key) on a linked chain of index pages reached from an entry page id. The Compose
 * fixture owns an in-memory page handle, the handler and that entry id. Insert sets the id on the
 * first call, and every later call passes it back. The tests read page heads and raw entry bytes
 * directly, then cover first-fit placement, deletes by row key, updates, short keys, unreadable
 * pages and scans checked against a multimap. The chain helpers writeToNewIndexPage and
 * insertEntrySorted are also tested on their own.
 */
#include "core/index/compose_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::BE64;
using testing::Hex;

// A compose index over a field of `key_len` bytes; keys are numbers written big-endian into the
// last 8 bytes of the key (zeros before them).
struct Compose {
  testing::MemHandle h;
  ComposeChainHandler handler;
  PageId entry = 0;
  int key_len;
  // key_len is passed to every handler call as the index's key length, so each entry takes key_len
  // + 8 bytes.
  explicit Compose(int klen = 8) : key_len(klen) {}

  // Key writes at offset key_len - 8, so it is only called on fixtures of 8 or more bytes. For
  // example, with key_len 24 a key is 16 zero bytes followed by the number.
  Bytes Key(std::uint64_t v) const {
    Bytes k(key_len);
    StoreBE64(k.data() + key_len - 8, v);
    return k;
  }
  Status Insert(std::uint64_t key, std::uint64_t pk) {
    // Insert hands back the entry page id; comparing it with entry shows the handler stored the id
    // in the fixture's field.
    auto r = handler.Insert(h, entry, Key(key), pk, {}, key_len);
    if (!r) return std::move(r).error();
    EXPECT_EQ(*r, entry);
    return OkStatus();
  }
  Status Delete(std::uint64_t key, std::uint64_t pk) {
    return handler.Delete(h, entry, Key(key), key_len, pk);
  }
  std::vector<PageId> Chain() const {
    std::vector<PageId> ids;
    // Follows NextPage links from the entry page until a next id of zero.
    for (PageId id = entry; id != 0; id = NextPageOf(h.Page(id).data())) ids.push_back(id);
    return ids;
  }
  IndexHead Head(PageId id) const { return IndexHead::Read(h.Page(id).data()); }
  // Row keys of a range scan.
  std::vector<std::uint64_t> Scan(std::optional<std::uint64_t> lo, std::optional<std::uint64_t> hi,
                                  bool lo_inc, bool hi_inc, bool reverse, std::size_t stop = 0) {
    // An unset bound leaves both an empty Bytes and an empty optional, so the handler sees no
    // limit on that side.
    Bytes lk = lo ? Key(*lo) : Bytes(), hk = hi ? Key(*hi) : Bytes();
    std::optional<ConstByteSpan> ls, hs;
    if (lo) ls = ConstByteSpan(lk);
    if (hi) hs = ConstByteSpan(hk);
    std::vector<std::uint64_t> out;
    EXPECT_OK(handler.RangeScan(h, entry, ls, hs, lo_inc, hi_inc, reverse, [&](ConstByteSpan pk) {
      EXPECT_EQ(pk.size(), 8u);
      out.push_back(LoadBE64(pk.data()));
      // A stop of zero collects everything; otherwise returning false once stop row keys are
      // gathered asks the handler to end the scan.
      return stop == 0 || out.size() < stop;
    }));
    return out;
  }
};

TEST(ComposeChain, FirstInsertCreatesOneEntryPage) {
  Compose c;
  ASSERT_OK(c.Insert(42, 7));
  ASSERT_NE(c.entry, 0u);
  IndexHead head = c.Head(c.entry);
  EXPECT_EQ(head.Hdr.Type, IndexDataIndex);
  EXPECT_EQ(head.Hdr.PageID, c.entry);
  EXPECT_EQ(head.Hdr.NextPage, 0u);
  // The 32-byte page head plus one 16-byte entry: an 8-byte key and an 8-byte row key.
  EXPECT_EQ(head.Hdr.UseSize, 32u + 16u);
  EXPECT_EQ(head.EntryLen, 16);
  EXPECT_EQ(head.Count, 1u);
  EXPECT_EQ(head.IsLeaf, 1);
  EXPECT_EQ(head.IndexType, 0);
  // Entries begin right after the 32-byte head, key first and then row key, both big-endian.
  EXPECT_EQ(Hex({c.h.Page(c.entry).data() + 32, 16}), Hex(BE64(42)) + Hex(BE64(7)));
  auto hit = c.handler.Search(c.h, c.entry, c.Key(42), 8);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(LoadBE64(hit->data()), 7u);
  EXPECT_TRUE(c.handler.GetDataPageIDs(c.h, c.entry).empty());
  EXPECT_TRUE(c.handler.ReadDataPageRows(c.h, c.entry).empty());
}

TEST(ComposeChain, FullLastPageStartsANewLinkedPageAndFreedRoomIsUsedFirst) {
  // Four entries take 4 × 4008 = 16032 bytes after the head; the fifth cannot fit on the same
  // page.
  Compose c(4000);  // 4008-byte entries: four per page
  for (std::uint64_t k = 1; k <= 5; ++k) ASSERT_OK(c.Insert(k * 10, k));
  std::vector<PageId> chain = c.Chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(c.Head(chain[0]).Count, 4u);
  EXPECT_EQ(c.Head(chain[1]).Count, 1u);
  // The fifth entry sits alone on the new linked page.
  EXPECT_EQ(c.Head(chain[1]).Hdr.UseSize, 32u + 4008u);

  // Deleting key 20 frees a slot on the first page; the next insert fills that slot instead of the
  // last page, so the chain and both counts stay the same.
  ASSERT_OK(c.Delete(20, 2));
  ASSERT_OK(c.Insert(5, 6));
  EXPECT_EQ(c.Chain(), chain);
  EXPECT_EQ(c.Head(chain[0]).Count, 4u);
  EXPECT_EQ(c.Head(chain[1]).Count, 1u);
  // The small key went to the first page, so the chain now holds a smaller key on page one than
  // before while the scan still merges everything into key order.
  EXPECT_EQ(c.Scan(std::nullopt, std::nullopt, true, true, false),
            (std::vector<std::uint64_t>{6, 1, 3, 4, 5}));
}

TEST(ComposeChain, DeletingTheOnlyEntryLeavesAnEmptyPageInTheChain) {
  Compose c;
  ASSERT_OK(c.Insert(1, 1));
  PageId first = c.entry;
  ASSERT_OK(c.Delete(1, 1));
  EXPECT_EQ(c.entry, first);
  IndexHead head = c.Head(first);
  EXPECT_EQ(head.Count, 0u);
  EXPECT_EQ(head.Hdr.UseSize, 32u);
  // The freed entry bytes are zeroed: 16 bytes read as 32 hex zeros.
  EXPECT_EQ(Hex({c.h.Page(first).data() + 32, 16}), std::string(32, '0'));
  EXPECT_TRUE(c.Delete(1, 1).error().Is(ErrNotFound));
  ASSERT_OK(c.Insert(2, 2));
  // The next insert reuses the empty page instead of linking a new one.
  EXPECT_EQ(c.Chain(), std::vector<PageId>{first});
}

TEST(ComposeChain, DeleteRemovesOnlyTheNamedRowsEntry) {
  Compose c;
  for (std::uint64_t pk = 1; pk <= 3; ++pk) ASSERT_OK(c.Insert(9, pk));
  ASSERT_OK(c.Delete(9, 2));
  // Rows 3 then 1: a new entry goes before entries with an equal key, so among equal keys the
  // later insert comes first.
  EXPECT_EQ(c.Scan(std::nullopt, std::nullopt, true, true, false),
            (std::vector<std::uint64_t>{3, 1}));
  EXPECT_TRUE(c.Delete(9, 2).error().Is(ErrNotFound));
  ASSERT_OK(c.Delete(9, 0));  // 0: any entry with the key
  EXPECT_EQ(c.Scan(std::nullopt, std::nullopt, true, true, false).size(), 1u);
}

TEST(ComposeChain, UpdateMovesThisRowsEntryToTheNewKey) {
  Compose c;
  ASSERT_OK(c.Insert(10, 1));
  ASSERT_OK(c.Insert(10, 2));
  // Only row 2's entry moves; row 1 keeps key 10.
  ASSERT_OK(c.handler.Update(c.h, c.entry, c.Key(10), c.Key(30), {}, 2, 8));
  EXPECT_EQ(c.Scan(30, 30, true, true, false), std::vector<std::uint64_t>{2});
  EXPECT_EQ(c.Scan(10, 10, true, true, false), std::vector<std::uint64_t>{1});

  // Equal keys: nothing changes, but the entry must exist.
  ASSERT_OK(c.handler.Update(c.h, c.entry, c.Key(30), c.Key(30), {}, 2, 8));
  // Row 1's entry is under key 10, not 30, so even an update that keeps the key reports not found.
  EXPECT_TRUE(
      c.handler.Update(c.h, c.entry, c.Key(30), c.Key(30), {}, 1, 8).error().Is(ErrNotFound));
  // The scan is in key order: row 1 (key 10), then row 2 (key 30).
  EXPECT_EQ(c.Scan(std::nullopt, std::nullopt, true, true, false),
            (std::vector<std::uint64_t>{1, 2}));

  // No entry for the old key: the error, and nothing inserted.
  Status s = c.handler.Update(c.h, c.entry, c.Key(99), c.Key(40), {}, 5, 8);
  // The old key has no entry, so the update fails before anything is written under key 40.
  EXPECT_TRUE(s.error().Is(ErrNotFound));
  EXPECT_FALSE(c.handler.Search(c.h, c.entry, c.Key(40), 8).has_value());
}

TEST(ComposeChain, ShortKeysAreNotFoundOrRefused) {
  Compose c;
  ASSERT_OK(c.Insert(0x0102030405060708ULL, 1));
  Bytes short_key = {std::byte{1}, std::byte{2}};
  // A 2-byte key in an 8-byte index reads as absent for Search and as not found for Delete.
  EXPECT_FALSE(c.handler.Search(c.h, c.entry, short_key, 2).has_value());
  EXPECT_TRUE(c.handler.Delete(c.h, c.entry, short_key, 2, 0).error().Is(ErrNotFound));
  // Insert with key_len 8 refuses the 2-byte key, and the page count stays at one.
  auto r = c.handler.Insert(c.h, c.entry, short_key, 2, {}, 8);
  EXPECT_TRUE(r.error().Is(errShortIndexKey));
  EXPECT_EQ(c.Head(c.entry).Count, 1u);
}

TEST(ComposeChain, TwoByteKeysAreToldApart) {
  // The keys are built by hand because Key needs at least 8 bytes.
  Compose c(2);
  Bytes k1 = {std::byte{0}, std::byte{1}}, k2 = {std::byte{0}, std::byte{2}};
  ASSERT_OK(c.handler.Insert(c.h, c.entry, k2, 2, {}, 2));
  // The keys are inserted out of order and differ only in the last byte; each is found with its
  // own row key, so both key bytes take part in the match.
  ASSERT_OK(c.handler.Insert(c.h, c.entry, k1, 1, {}, 2));
  for (auto [key, pk] : {std::pair{k1, 1u}, std::pair{k2, 2u}}) {
    auto hit = c.handler.Search(c.h, c.entry, key, 2);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(LoadBE64(hit->data()), pk);
  }
}

TEST(ComposeChain, UnreadablePagesReadAsAbsentForSearchAndFailChanges) {
  Compose c;
  ASSERT_OK(c.Insert(1, 1));
  // No page 999 was ever allocated in this handle.
  PageId missing = 999;
  EXPECT_FALSE(c.handler.Search(c.h, missing, c.Key(1), 8).has_value());
  EXPECT_FALSE(c.handler.Insert(c.h, missing, c.Key(1), 1, {}, 8).has_value());
  EXPECT_FALSE(c.handler.Delete(c.h, missing, c.Key(1), 8, 1).has_value());
  // The failed calls leave the fixture's one-entry chain as it was.
  EXPECT_TRUE(c.Scan(std::nullopt, std::nullopt, true, true, false).size() == 1);
  // A page whose head claims entries past the page end is refused, not read past.
  auto image = c.h.EditPage(c.entry);
  ASSERT_OK(image);
  // A count of 5000 16-byte entries is far larger than the page. Delete reports errBadEntryPage,
  // and Search reads it as absent.
  StoreLE32((*image)->data() + kIdxCountOff, 5000);
  EXPECT_TRUE(c.handler.Delete(c.h, c.entry, c.Key(1), 8, 1).error().Is(errBadEntryPage));
  EXPECT_FALSE(c.handler.Search(c.h, c.entry, c.Key(1), 8).has_value());
}

TEST(ChainUtilities, WriteToNewIndexPageNeverLeavesAnUnlinkedPage) {
  testing::MemHandle h;
  PageId entry = 0;
  Bytes e(12, std::byte{7});
  // With entry 0 and no page to link from, the first page starts the chain and its id is stored in
  // entry.
  ASSERT_OK(writeToNewIndexPage(h, entry, e, 0));
  PageId first = entry;
  // The page to link from cannot be read: the new page is given back.
  EXPECT_FALSE(writeToNewIndexPage(h, entry, e, 999));
  // A chain without a page to link from, an empty entry and one too large for a page.
  EXPECT_FALSE(writeToNewIndexPage(h, entry, e, 0));
  // An empty entry and a 16353-byte entry are both refused with errEntryTooLarge.
  EXPECT_TRUE(writeToNewIndexPage(h, entry, Bytes(), first).error().Is(errEntryTooLarge));
  EXPECT_TRUE(writeToNewIndexPage(h, entry, Bytes(16353), first).error().Is(errEntryTooLarge));
  // After the failed calls, entry is unchanged and exactly one page is live, with allocations
  // minus frees equal to one. So any page a failed call allocated was freed again.
  EXPECT_EQ(entry, first);
  EXPECT_EQ(h.live_pages(), 1u);
  EXPECT_EQ(h.allocs() - h.frees(), 1);
  // A successful call with a readable page to link from sets that page's next id.
  ASSERT_OK(writeToNewIndexPage(h, entry, e, first));
  EXPECT_NE(NextPageOf(h.Page(first).data()), 0u);
}

TEST(ChainUtilities, InsertEntrySortedGoesBeforeEqualKeysAndZeroFillsShortEntries) {
  PageImage img{};
  // An empty page head for 12-byte entries (8-byte key, 4-byte page id), with a use size of just
  // the 32-byte head.
  IndexHead head{PageHdr{IndexDataIndex, 2, 0, 0, 32}, 0, 12, 0, 1};
  head.Write(img.data());
  auto entry = [](std::uint64_t time, std::uint32_t page) {
    Bytes e(12);
    StoreBE64(e.data(), time);
    StoreBE32(e.data() + 8, page);
    return e;
  };
  insertEntrySorted(img, head, entry(30, 1));
  insertEntrySorted(img, head, entry(10, 2));
  insertEntrySorted(img, head, entry(30, 3));
  // An 8-byte entry on a 12-byte page is stored with a zeroed page id, which the expected bytes
  // show as entry(20, 0).
  insertEntrySorted(img, head, BE64(20));  // no page id: zero-filled
  EXPECT_EQ(head.Count, 4u);
  EXPECT_EQ(IndexHead::Read(img.data()).Count, 4u);
  // Four 12-byte entries make 48 bytes after the head.
  EXPECT_EQ(UseSizeOf(img.data()), 32u + 48u);
  EXPECT_EQ(Hex({img.data() + 32, 48}),
            Hex(entry(10, 2)) + Hex(entry(20, 0)) + Hex(entry(30, 3)) + Hex(entry(30, 1)));
}

// Random inserts and deletes over a chain of several pages, checked against a multimap: every
// key is found, and every range scan, forward and reverse, matches the model in key order.
TEST(ComposeChain, RangeScansMatchAModelOverTheWholeChain) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Compose c(24);  // 32-byte entries: 511 per page
    std::multimap<std::uint64_t, std::uint64_t> model;
    std::uint64_t next_pk = 1;
    for (int step = 0; step < 3000; ++step) {
      // Three of every four steps insert, as does any step with an empty model; the rest delete a
      // random model entry.
      if (model.empty() || rng() % 4 != 0) {
        std::uint64_t key = rng() % 600;
        ASSERT_OK(c.Insert(key, next_pk));
        model.emplace(key, next_pk++);
      } else {
        // The chosen model entry carries its row key, so Delete names exactly that entry.
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        ASSERT_OK(c.Delete(it->first, it->second));
        model.erase(it);
      }
    }
    // Makes sure the scans below cross page boundaries.
    ASSERT_GE(c.Chain().size(), 3u);
    for (auto [key, pk] : model) {
      auto hit = c.handler.Search(c.h, c.entry, c.Key(key), 24);
      ASSERT_TRUE(hit.has_value()) << key;
      auto [lo, hi] = model.equal_range(key);
      EXPECT_TRUE(std::any_of(lo, hi, [&](auto& e) { return e.second == LoadBE64(hit->data()); }))
          << key;
    }
    // Keys are drawn below 600, so key 600 is never present.
    EXPECT_FALSE(c.handler.Search(c.h, c.entry, c.Key(600), 24).has_value());

    // The cases cover open sides, exclusive ends, one key both inclusive (its run) and half-open
    // (empty), and lo above hi (empty).
    struct Bounds {
      std::optional<std::uint64_t> lo, hi;
      bool lo_inc, hi_inc;
    } bounds[] = {
        {std::nullopt, std::nullopt, true, true},
        {100, 200, true, true},
        {100, 200, false, false},
        {std::nullopt, 50, true, false},
        {550, std::nullopt, false, true},
        {300, 300, true, true},
        {300, 300, true, false},
        {400, 100, true, true},
    };
    for (const Bounds& b : bounds) {
      std::vector<std::uint64_t> keys;
      for (auto [key, pk] : model) {
        // This filter applies the same bound rules the scan is expected to follow.
        if (b.lo && (key < *b.lo || (key == *b.lo && !b.lo_inc))) continue;
        if (b.hi && (key > *b.hi || (key == *b.hi && !b.hi_inc))) continue;
        keys.push_back(key);
      }
      // Row keys come back; map them to their index keys to check the order.
      std::map<std::uint64_t, std::uint64_t> key_of;
      // Row keys are unique, so each maps back to the one index key it was inserted under.
      for (auto [key, pk] : model) key_of[pk] = key;
      for (bool reverse : {false, true}) {
        std::vector<std::uint64_t> got;
        for (std::uint64_t pk : c.Scan(b.lo, b.hi, b.lo_inc, b.hi_inc, reverse)) {
          // at() throws if the scan yields a row key the model does not hold.
          got.push_back(key_of.at(pk));
        }
        std::vector<std::uint64_t> want = keys;
        // Only index keys are compared, so the order among equal keys is not checked, in either
        // direction.
        if (reverse) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want) << "reverse " << reverse;
      }
    }
    // A false from the callback ends the scan at once.
    EXPECT_EQ(c.Scan(std::nullopt, std::nullopt, true, true, false, 3).size(), 3u);
  }
}

}  // namespace
}  // namespace vyke::core
