// The checker's walks over indexes and data pages: primary and secondary B+trees, compose chains,
// time indexes, and the rows behind them.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "checker.h"
#include "core/index/btree/bt_node.h"
#include "core/index/datapage/data_page.h"
#include "core/index/timedatapage/time_data_page.h"

namespace vyke::cli {
namespace {

using core::PageId;

// Decimal text of n; every problem message is built from these pieces.
std::string Num(std::uint64_t n) { return std::to_string(n); }

// True when all n bytes from p are zero. An n of 0 gives true.
bool ZeroBytes(const std::byte* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != std::byte{0}) return false;
  }
  return true;
}

// Primary and time indexes keep rows on data pages. Every other index type only names rows by key.
// This split decides which walks collect rows and which collect entries.
bool IsRowIndex(std::uint8_t type) {
  return type == core::IndexTypePrimary || type == core::IndexTypeTime;
}

// Unsigned byte order of two keys of one length.
int KeyCmp(core::ConstByteSpan a, core::ConstByteSpan b) {
  // A common prefix is compared with memcmp, which orders bytes as unsigned. When the prefix is
  // equal, the shorter key sorts first: {01} against {01 00} gives -1. The n == 0 guard keeps
  // memcmp away from empty spans.
  const std::size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The head checks shared by every index page (type 5): reserved bytes zero, UseSize matching
// Count entries. Returns a description of the first mismatch, or "".
std::string IndexHeadProblem(const std::byte* p, PageId id, std::uint8_t index_type,
                             std::size_t entry_len) {
  // The header fields are checked in a fixed order, and only the first failure is described. An
  // index_type of 0 is what the entry-page walks pass. An entry_len of 0 accepts any nonzero entry
  // length.
  const core::IndexHead h = core::IndexHead::Read(p);
  if (h.Hdr.Type != core::IndexDataIndex) return "page type " + Num(h.Hdr.Type) + ", not 5";
  if (h.Hdr.PageID != id) return "page header names page " + Num(h.Hdr.PageID);
  if (h.IndexType != index_type) {
    return "index type byte " + Num(h.IndexType) + ", expected " + Num(index_type);
  }
  // The reserved bytes sit at offsets 1 to 3, 21 and 29 to 31 of the page.
  if (!ZeroBytes(p + 1, 3) || p[21] != std::byte{0} || !ZeroBytes(p + 29, 3)) {
    return "reserved head bytes are not zero";
  }
  if (h.IsLeaf > 1) return "IsLeaf is " + Num(h.IsLeaf);
  if (entry_len != 0 && h.EntryLen != entry_len) {
    return "entry length " + Num(h.EntryLen) + ", expected " + Num(entry_len);
  }
  if (h.EntryLen == 0) return "entry length 0";
  // The product is taken in 64 bits, so a large Count times EntryLen cannot wrap before the
  // page-size test. For example, Count 3 with EntryLen 12 ends at kIndexHeadSize + 36.
  const std::uint64_t end = core::kIndexHeadSize + std::uint64_t{h.Count} * h.EntryLen;
  if (end > core::kPageSize) return Num(h.Count) + " entries do not fit the page";
  if (h.Hdr.UseSize != end) {
    return "UseSize " + Num(h.Hdr.UseSize) + " but " + Num(h.Count) + " entries end at " + Num(end);
  }
  return "";
}

}  // namespace

// Hashes the key bytes, then the eight bytes of pk, with xor-then-multiply steps, and then mixes
// the result. Only a count and a wrapping 64-bit sum are kept. Addition is order-free, so entries
// met in tree order compare equal to expectations built in row order.
void Checker::Fingerprint::Add(core::ConstByteSpan key, std::uint64_t pk) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::byte b : key) {
    h ^= static_cast<std::uint8_t>(b);
    h *= 1099511628211ull;
  }
  // pk is fed lowest byte first.
  for (int i = 0; i < 8; ++i) {
    h ^= (pk >> (8 * i)) & 0xFF;
    h *= 1099511628211ull;
  }
  // A final mix (splitmix64), so that sums of fingerprints do not cancel by structure.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  ++count;
  sum += h;
}

// Runs the checks for one table. It first sizes rows per schema version and picks a serving row
// index for each index. It then walks the row indexes, which gathers live rows and the
// fingerprints other indexes should hold. Last, it walks every other index and compares what it
// holds with what the rows call for.
void Checker::CheckIndexes(TableCtx& t) {
  if (t.table == nullptr) return;
  // Indexed by the row's version byte, 0 to 255. A size of 0 marks a version the schema does not
  // know.
  t.row_size.assign(256, 0);
  for (const core::SchemaVersion& v : t.table->versions()) {
    // Starts at 1 for the leading version byte. For example, fields of sizes 8 and 4 give 13.
    std::uint32_t size = 1;
    for (std::uint8_t idx : v.FieldIndices) {
      // Field indices past the table's field list add nothing.
      if (idx < t.table->Field().size()) size += core::getFieldSize(t.table->Field()[idx].Type);
    }
    // If two entries share a version number, the first one's size is kept.
    if (t.row_size[v.Version] == 0) t.row_size[v.Version] = size;
  }
  // The row index serving each index: itself for a row index; for any other the nearest row
  // index before it, else the table's first one.
  int first_row = -1;
  // Position of the first row index, or -1 when the table has none.
  for (std::size_t i = 0; i < t.indexes.size(); ++i) {
    if (IsRowIndex(t.indexes[i].meta.IndexType)) {
      if (first_row < 0) first_row = static_cast<int>(i);
    }
  }
  int last_row = -1;
  // Example: types [secondary, primary, compose, time, btree] get serving [1, 1, 1, 3, 3]. The
  // leading secondary falls back to first_row.
  for (std::size_t i = 0; i < t.indexes.size(); ++i) {
    if (IsRowIndex(t.indexes[i].meta.IndexType)) {
      last_row = static_cast<int>(i);
      t.indexes[i].serving = last_row;
    } else {
      t.indexes[i].serving = last_row >= 0 ? last_row : first_row;
    }
  }
  // Row walks must run before the secondary walks. CheckNamedRow searches their sorted rows, and
  // ExpectEntries fills the expected fingerprints during them.
  for (IndexCtx& ix : t.indexes) {
    if (ix.meta.IndexType == core::IndexTypePrimary) WalkPrimary(t, ix);
    if (ix.meta.IndexType == core::IndexTypeTime) WalkTime(t, ix);
  }
  // Only the first row index counts toward rows_ and the TotalRows check.
  if (first_row >= 0) {
    const IndexCtx& rows = t.indexes[static_cast<std::size_t>(first_row)];
    rows_ += rows.rows.size();
    // The count is compared only after a walk that read every row without problems.
    if (rows.walked && rows.rows.size() != t.table->info().TotalRows) {
      Problem(t.dir_page, "table " + t.name + ": TotalRows " + Num(t.table->info().TotalRows) +
                              " but " + Num(rows.rows.size()) + " live rows are stored");
    }
  } else if (t.table->info().TotalRows != 0) {
    Problem(t.dir_page, "table " + t.name + ": TotalRows " + Num(t.table->info().TotalRows) +
                            " but the table has no primary or time index");
  }
  for (IndexCtx& ix : t.indexes) {
    if (IsRowIndex(ix.meta.IndexType)) continue;
    // Problems counted from here on decide whether the fingerprint comparison below would repeat
    // them.
    const std::uint64_t before = problems_;
    if (ix.meta.IndexType == core::IndexTypeCompose) {
      WalkCompose(t, ix);
    } else {
      WalkSecondary(t, ix);
    }
    const std::string what = OwnerName(ix.owner);
    // With no row index nothing can be expected, so any held entry is reported on its own.
    if (ix.serving < 0) {
      if (ix.entries.count > 0) {
        Problem(ix.meta.EntryPage, what + ": holds entries but the table has no row index");
      }
      continue;
    }
    const IndexCtx& serving = t.indexes[static_cast<std::size_t>(ix.serving)];
    // A walk that already reported its problems (or rows that could not all be read) would only
    // add a vaguer line here.
    if (problems_ != before || !serving.walked) continue;
    // The fingerprint holds a count and a key/row sum, so equal counts with unequal fingerprints
    // mean the same number of entries with different contents.
    if (!(ix.entries == ix.expected)) {
      Problem(
          ix.meta.EntryPage,
          what + ": holds " + Num(ix.entries.count) + " entries but the live rows call for " +
              Num(ix.expected.count) +
              (ix.entries.count == ix.expected.count ? " (as many, with other keys or rows)" : ""));
    }
  }
}

// Gives the value a primary index's first key column holds in the row image. This applies only
// when that field's type, with its top bit masked off, is the 8-byte type. The offset is looked up
// for the row's own version (image[0]). It yields nullopt when the column would run past the
// image. Callers pass images of at least one byte.
std::optional<std::uint64_t> Checker::KeyColumnOf(const TableCtx& t, const IndexCtx& ix,
                                                  core::ConstByteSpan image) const {
  if (ix.meta.IndexType != core::IndexTypePrimary || !t.table || ix.meta.FieldCnt == 0) {
    return std::nullopt;
  }
  const std::uint8_t field = ix.meta.FieldIDs[0];
  if (field >= t.table->Field().size() ||
      (t.table->Field()[field].Type & 0x7F) != core::FieldType_8byte) {
    return std::nullopt;
  }
  const std::optional<std::uint16_t> off =
      t.table->columnOffset(static_cast<std::uint8_t>(image[0]), field);
  if (!off || std::size_t{*off} + 8 > image.size()) return std::nullopt;
  return core::LoadBE64(image.data() + *off);
}

// Each record is a little-endian length word whose kDeletedFlag bit marks deletion. The word is
// followed by n bytes: a big-endian 64-bit key, then the row image starting with its version byte.
// on_row is called for live records only. A broken header or record boundary stops the page,
// because the offsets after it cannot be trusted.
template <typename Fn>
void Checker::CheckDataPage(TableCtx& t, IndexCtx& ix, PageId id, const core::PageRef& page,
                            Fn&& on_row) {
  const std::byte* p = page->data();
  const core::PageHdr hdr = core::PageHdr::Read(p);
  const std::string what = "data page of " + OwnerName(ix.owner);
  if (hdr.Type != core::DataIndex || hdr.PageID != id || hdr.PrePage != 0 || hdr.NextPage != 0 ||
      !ZeroBytes(p + 1, 3)) {
    Problem(id, what + ": page header is not a data page's (type " + Num(hdr.Type) + ", id " +
                    Num(hdr.PageID) + ", links " + Num(hdr.PrePage) + "/" + Num(hdr.NextPage) +
                    ")");
    return;
  }
  // Below kDataHdrSize, the record area would begin past UseSize.
  if (hdr.UseSize < core::kDataHdrSize || hdr.UseSize > core::kPageSize) {
    Problem(id, what + ": UseSize " + Num(hdr.UseSize) + " out of range");
    return;
  }
  const std::uint32_t use = hdr.UseSize;
  const std::uint32_t count = core::LoadLE32(p + core::kDataCountOff);
  std::uint32_t off = core::kDataHdrSize;
  std::uint64_t min_key = ~0ull, max_key = 0;
  bool any_key = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // This check also guarantees that use - off - kRecordWordSize below cannot wrap.
    if (off + core::kRecordWordSize > use) {
      Problem(id, what + ": Count says " + Num(count) + " records but record " + Num(i) +
                      " would start at " + Num(off) + ", past UseSize " + Num(use));
      return;
    }
    const std::uint32_t word = core::LoadLE32(p + off);
    const std::uint32_t n = word & ~core::kDeletedFlag;
    // The test is written as a subtraction so that off + n cannot overflow.
    if (n > use - off - core::kRecordWordSize) {
      Problem(id, what + ": record " + Num(i) + " at offset " + Num(off) + " has length " + Num(n) +
                      ", past UseSize " + Num(use));
      return;
    }
    const core::ConstByteSpan stored(p + off + core::kRecordWordSize, n);
    // Nine bytes is the least that holds the 8-byte key and a version byte.
    if (n < 9) {
      Problem(id, what + ": record " + Num(i) + " of " + Num(n) + " bytes holds no row");
    } else {
      const std::uint64_t key = core::LoadBE64(stored.data());
      // Deleted records still count toward the key range checked against MinPK/MaxPK.
      min_key = std::min(min_key, key);
      max_key = std::max(max_key, key);
      any_key = true;
      if ((word & core::kDeletedFlag) == 0) {
        const core::ConstByteSpan image = stored.subspan(8);
        const std::uint8_t version = static_cast<std::uint8_t>(image[0]);
        // A wrong version or short image is reported, but the row is still passed to on_row. It
        // still counts as live.
        if (t.row_size[version] == 0) {
          Problem(id, what + ": row " + Num(key) + " has unknown schema version " + Num(version));
        } else if (image.size() < t.row_size[version]) {
          Problem(id, what + ": row " + Num(key) + " holds " + Num(image.size()) +
                          " bytes, its version " + Num(version) + " needs " +
                          Num(t.row_size[version]));
        }
        if (std::optional<std::uint64_t> held = KeyColumnOf(t, ix, image); held && *held != key) {
          Problem(id, what + ": row " + Num(key) + " holds " + Num(*held) + " in its key column " +
                          t.table->Field()[ix.meta.FieldIDs[0]].FieldName +
                          " (a query on the column would take it for another row)");
        }
        on_row(key, stored);
      }
    }
    // Deleted records are skipped by the same length, so the walk covers every byte up to UseSize.
    off += core::kRecordWordSize + n;
  }
  // Bytes left between the last record and UseSize are reported.
  if (off != use) {
    Problem(id, what + ": " + Num(count) + " records end at " + Num(off) + " but UseSize is " +
                    Num(use));
  }
  // Example: keys 5, 3 and a deleted 9 require MinPK 3 and MaxPK 9. A page without any full record
  // skips this check.
  if (any_key && (core::LoadBE64(p + core::kDataMinPKOff) != min_key ||
                  core::LoadBE64(p + core::kDataMaxPKOff) != max_key)) {
    Problem(id, what + ": MinPK/MaxPK " + Num(core::LoadBE64(p + core::kDataMinPKOff)) + "/" +
                    Num(core::LoadBE64(p + core::kDataMaxPKOff)) + " but its keys run from " +
                    Num(min_key) + " to " + Num(max_key));
  }
}

// Adds, for one live row, the entry each non-row index served by row_index should hold. If
// extractIndexKey gives nullopt, that index expects no entry for the row.
void Checker::ExpectEntries(TableCtx& t, int row_index, std::uint64_t pk,
                            core::ConstByteSpan image) {
  for (IndexCtx& ix : t.indexes) {
    if (ix.serving != row_index || IsRowIndex(ix.meta.IndexType)) continue;
    std::optional<core::ConstByteSpan> key =
        t.table->indexMeta().extractIndexKey(*t.table, image, ix.meta);
    if (key) ix.expected.Add(*key, pk);
  }
}

// leaves come in walk order, left to right, which is key order. Example: for leaves A, B, C, B
// needs PrePage A and NextPage C. A needs PrePage 0 and C needs NextPage 0.
void Checker::CheckLeafChain(const std::vector<LeafLink>& leaves, const std::string& what) {
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const PageId want_prev = i > 0 ? leaves[i - 1].id : 0;
    const PageId want_next = i + 1 < leaves.size() ? leaves[i + 1].id : 0;
    if (leaves[i].prev != want_prev) {
      Problem(leaves[i].id, what + ": leaf PrePage " + Num(leaves[i].prev) +
                                " but the leaf before it in key order is " + Num(want_prev));
    }
    if (leaves[i].next != want_next) {
      Problem(leaves[i].id, what + ": leaf NextPage " + Num(leaves[i].next) +
                                " but the leaf after it in key order is " + Num(want_next));
    }
  }
}

// ---- Primary B+tree.

void Checker::WalkPrimary(TableCtx& t, IndexCtx& ix) {
  const std::string what = OwnerName(ix.owner);
  // The index's position in t.indexes, found by pointer difference. ix must be an element of that
  // vector. It is compared with each index's serving.
  const int pos = static_cast<int>(&ix - t.indexes.data());
  // An empty tree is a complete walk with no rows.
  if (ix.meta.EntryPage == 0) {
    ix.walked = true;
    return;
  }
  std::vector<RowRef> entries;  // key, data page named
  std::vector<PageId> leaf_of_entry;
  std::vector<LeafLink> leaves;
  int leaf_depth = -1;
  const std::uint64_t before = problems_;
  WalkPrimaryNode(ix, ix.meta.EntryPage, 1, std::nullopt, std::nullopt, true, entries, leaves,
                  leaf_of_entry, leaf_depth);
  CheckLeafChain(leaves, what);
  // Data-page problems found later do not affect tree_ok.
  const bool tree_ok = problems_ == before;

  // Data pages, each once; pages that cannot serve rows are remembered so that the entries
  // naming them are not reported again one by one.
  std::unordered_set<PageId> bad_pages;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PageId dp = entries[i].page;
    // Several entries may name one page. A page this index already claimed as a data page is read
    // only once. limit_ bounds kind_ and owner_.
    if (dp < limit_ && kind_[dp] == kDataPage && owner_[dp] == ix.owner) continue;
    if (bad_pages.count(dp)) continue;
    // When Claim refuses the page, the entries naming it are left out of the dangling-entry
    // reports below.
    if (!Claim(dp, kDataPage, ix.owner,
               what + ": data page named by leaf " + Num(leaf_of_entry[i]))) {
      bad_pages.insert(dp);
      continue;
    }
    auto page = View(dp, what + ": data page");
    if (!page) {
      bad_pages.insert(dp);
      continue;
    }
    CheckDataPage(t, ix, dp, *page, [&](std::uint64_t key, core::ConstByteSpan stored) {
      ix.rows.push_back({key, dp});
      // subspan(8) drops the stored key, leaving the row image that index keys are extracted from.
      ExpectEntries(t, pos, key, stored.subspan(8));
    });
  }

  // Entries against rows, both in key order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
  std::stable_sort(ix.rows.begin(), ix.rows.end(),
                   [](const RowRef& a, const RowRef& b) { return a.key < b.key; });
  std::vector<RowRef> unique_rows;
  unique_rows.reserve(ix.rows.size());
  // Rows are sorted by key, so duplicates are adjacent. The first copy is kept and each further
  // copy is reported.
  for (const RowRef& r : ix.rows) {
    if (!unique_rows.empty() && unique_rows.back().key == r.key) {
      Problem(r.page, what + ": live row " + Num(r.key) + " is stored twice (also on page " +
                          Num(unique_rows.back().page) + ")");
      continue;
    }
    unique_rows.push_back(r);
  }
  ix.rows = std::move(unique_rows);
  std::size_t i = 0, j = 0;
  // A merge of two sorted lists. Example: entries 1, 3 against rows 1, 2 give a match for 1, row 2
  // unreached, and entry 3 dangling. A duplicated entry key is reported as dangling once its row
  // has been matched.
  while (i < order.size() || j < ix.rows.size()) {
    const RowRef* e = i < order.size() ? &entries[order[i]] : nullptr;
    const RowRef* r = j < ix.rows.size() ? &ix.rows[j] : nullptr;
    if (e != nullptr && (r == nullptr || e->key < r->key)) {
      if (!bad_pages.count(e->page)) {
        Problem(leaf_of_entry[order[i]], what + ": leaf entry for row key " + Num(e->key) +
                                             " names data page " + Num(e->page) +
                                             ", which holds no live row with that key");
      }
      ++i;
    } else if (e == nullptr || r->key < e->key) {
      Problem(r->page, what + ": live row " + Num(r->key) + " is reached by no index entry");
      ++j;
    } else {
      if (e->page != r->page) {
        Problem(leaf_of_entry[order[i]], what + ": leaf entry for row key " + Num(e->key) +
                                             " names data page " + Num(e->page) +
                                             " but the row is on page " + Num(r->page));
      }
      ++i;
      ++j;
    }
  }
  // A walk is complete only with a sound tree and every named data page read.
  ix.walked = tree_ok && bad_pages.empty();
}

// Descends one node of the primary tree. Each entry is a big-endian 64-bit key followed by a
// big-endian 32-bit page id. A child's keys must lie in [lo, hi): lo is inclusive and hi
// exclusive. Leaf entries are appended to entries in left-to-right order, with their leaf recorded
// in leaf_of_entry.
void Checker::WalkPrimaryNode(IndexCtx& ix, PageId id, int depth, std::optional<std::uint64_t> lo,
                              std::optional<std::uint64_t> hi, bool only_child,
                              std::vector<RowRef>& entries, std::vector<LeafLink>& leaves,
                              std::vector<PageId>& leaf_of_entry, int& leaf_depth) {
  const std::string what = OwnerName(ix.owner);
  // Bounds the recursion even if child links loop.
  if (depth > core::kBtMaxDepth) {
    Problem(id, what + ": tree deeper than " + Num(core::kBtMaxDepth) + " levels");
    return;
  }
  if (!Claim(id, kTreeNode, ix.owner, what + ": tree node")) return;
  auto page = View(id, what + ": tree node");
  if (!page) return;
  const std::byte* p = (*page)->data();
  if (std::string bad = IndexHeadProblem(p, id, core::IndexTypePrimary, core::kBtEntryLen);
      !bad.empty()) {
    Problem(id, what + ": tree node: " + bad);
    return;
  }
  const core::IndexHead head = core::IndexHead::Read(p);
  auto key_at = [&](std::uint32_t i) {
    return core::LoadBE64(p + core::kIndexHeadSize + std::size_t{i} * core::kBtEntryLen);
  };
  auto pid_at = [&](std::uint32_t i) {
    return core::LoadBE32(p + core::kIndexHeadSize + std::size_t{i} * core::kBtEntryLen + 8);
  };
  if (head.IsLeaf == 1) {
    // The first leaf reached sets the depth every other leaf must share.
    if (leaf_depth < 0) leaf_depth = depth;
    if (depth != leaf_depth) {
      Problem(id, what + ": leaf at depth " + Num(depth) + ", other leaves at " + Num(leaf_depth));
    }
    // Only a root leaf, or the single child of its parent, may be empty.
    if (head.Count == 0 && !only_child) {
      Problem(id, what + ": empty leaf beside other leaves (an emptied leaf borrows or merges)");
    }
    leaves.push_back({id, head.Hdr.PrePage, head.Hdr.NextPage});
    for (std::uint32_t i = 0; i < head.Count; ++i) {
      const std::uint64_t k = key_at(i);
      // Leaf keys must rise strictly, so a key may not repeat.
      if (i > 0 && k <= key_at(i - 1)) {
        Problem(id, what + ": leaf keys out of order at entry " + Num(i) + " (" +
                        Num(key_at(i - 1)) + ", then " + Num(k) + ")");
      }
      if ((lo && k < *lo) || (hi && k >= *hi)) {
        Problem(id, what + ": leaf key " + Num(k) +
                        " lies outside the range its parent routes "
                        "here");
      }
      entries.push_back({k, pid_at(i)});
      leaf_of_entry.push_back(id);
    }
    return;
  }
  if (head.Hdr.PrePage != 0 || head.Hdr.NextPage != 0) {
    Problem(id, what + ": inner node with leaf links");
  }
  if (head.Count == 0) {
    Problem(id, what + ": inner node without entries");
    return;
  }
  // The order check starts at entry 2, and entry 0's key is never used as a bound. Example:
  // separators (x, 10, 20) with range [lo, hi) send children to [lo, 10), [10, 20) and [20, hi).
  for (std::uint32_t i = 2; i < head.Count; ++i) {
    if (key_at(i) <= key_at(i - 1)) {
      Problem(id, what + ": separators out of order at entry " + Num(i));
    }
  }
  // Copy what the recursion needs: the view is released before descending, so a walk holds at
  // most one page per level.
  std::vector<std::pair<std::uint64_t, PageId>> kids(head.Count);
  for (std::uint32_t i = 0; i < head.Count; ++i) kids[i] = {key_at(i), pid_at(i)};
  // After reset, p and the key_at/pid_at lambdas must not be used.
  page.reset();
  for (std::uint32_t i = 0; i < kids.size(); ++i) {
    std::optional<std::uint64_t> clo = i == 0 ? lo : std::optional<std::uint64_t>(kids[i].first);
    std::optional<std::uint64_t> chi =
        i + 1 < kids.size() ? std::optional<std::uint64_t>(kids[i + 1].first) : hi;
    // A lone child is told so, which allows it to be an empty leaf.
    WalkPrimaryNode(ix, kids[i].second, depth + 1, clo, chi, kids.size() == 1, entries, leaves,
                    leaf_of_entry, leaf_depth);
  }
}

// ---- Time index.

void Checker::WalkTime(TableCtx& t, IndexCtx& ix) {
  // Follows a chain of entry pages through NextPage. Each entry is a time key of tl bytes followed
  // by a data page id. Entry times may repeat but must not fall. Every row on a named page must
  // have time bytes, read right after its version byte, no earlier than the entry's time.
  const std::string what = OwnerName(ix.owner);
  const int pos = static_cast<int>(&ix - t.indexes.data());
  const std::uint64_t before = problems_;
  const std::size_t el = ix.key_width + core::kTimePageIdLen;
  PageId id = ix.meta.EntryPage;
  std::uint64_t steps = 0;
  // steps stops at limit_, so a NextPage cycle cannot loop forever.
  while (id != 0 && steps++ < limit_) {
    if (!Claim(id, kEntryPage, ix.owner, what + ": entry page")) break;
    auto page = View(id, what + ": entry page");
    if (!page) break;
    const std::byte* p = (*page)->data();
    if (std::string bad = IndexHeadProblem(p, id, 0, el); !bad.empty()) {
      Problem(id, what + ": entry page: " + bad);
      break;
    }
    const core::IndexHead head = core::IndexHead::Read(p);
    if (head.IsLeaf != 1 || head.Hdr.PrePage != 0) {
      Problem(id, what + ": entry page: IsLeaf or PrePage is not an entry page's");
    }
    // tl equals key_width.
    const std::size_t tl = el - core::kTimePageIdLen;
    for (std::uint32_t i = 0; i < head.Count; ++i) {
      const std::byte* e = p + core::kIndexHeadSize + std::size_t{i} * el;
      const core::ConstByteSpan time(e, tl);
      // The comparison uses KeyCmp < 0, so equal times in a row are allowed.
      if (i > 0 && KeyCmp(time, core::ConstByteSpan(e - el, tl)) < 0) {
        Problem(id, what + ": entries out of time order at entry " + Num(i));
      }
      const PageId dp = core::LoadBE32(e + tl);
      if (dp == 0) {
        Problem(id, what + ": entry " + Num(i) + " names no data page");
        continue;
      }
      if (!Claim(dp, kDataPage, ix.owner,
                 what + ": data page named by entry " + Num(i) + " of page " + Num(id))) {
        continue;
      }
      auto data = View(dp, what + ": data page");
      if (!data) continue;
      CheckDataPage(t, ix, dp, *data, [&](std::uint64_t key, core::ConstByteSpan stored) {
        // A row too short to hold tl time bytes is reported the same way as an early one.
        if (stored.size() < 9 + tl || KeyCmp(stored.subspan(9, tl), time) < 0) {
          Problem(dp, what + ": row " + Num(key) +
                          " lies before the time of the entry naming "
                          "its page");
        }
        ix.rows.push_back({key, dp});
        ExpectEntries(t, pos, key, stored.subspan(8));
      });
    }
    id = head.Hdr.NextPage;
  }
  std::stable_sort(ix.rows.begin(), ix.rows.end(),
                   [](const RowRef& a, const RowRef& b) { return a.key < b.key; });
  // Duplicates are reported but kept. Because the list stays sorted, CheckNamedRow's binary search
  // still works.
  for (std::size_t i = 1; i < ix.rows.size(); ++i) {
    if (ix.rows[i].key == ix.rows[i - 1].key) {
      Problem(ix.rows[i].page, what + ": live row " + Num(ix.rows[i].key) +
                                   " is stored twice (also on page " + Num(ix.rows[i - 1].page) +
                                   ")");
    }
  }
  // Any problem met during this walk leaves the rows counted as incomplete.
  ix.walked = problems_ == before;
}

// ---- Secondary entries.

void Checker::CheckNamedRow(TableCtx& t, IndexCtx& ix, PageId page, std::uint64_t pk) {
  // Uses binary search, which relies on the serving index's rows being sorted by key. Both row
  // walks sort them before any secondary walk runs.
  if (ix.serving < 0) return;
  const IndexCtx& rows = t.indexes[static_cast<std::size_t>(ix.serving)];
  auto it = std::lower_bound(rows.rows.begin(), rows.rows.end(), pk,
                             [](const RowRef& r, std::uint64_t k) { return r.key < k; });
  if (it == rows.rows.end() || it->key != pk) {
    Problem(page, OwnerName(ix.owner) + ": entry names row key " + Num(pk) +
                      ", which is no live row of " + OwnerName(rows.owner));
  }
}

// An absent tree adds no entries, so entries stay empty and are compared with the expected
// fingerprint as such. Each entry is key_width key bytes plus an 8-byte row key.
void Checker::WalkSecondary(TableCtx& t, IndexCtx& ix) {
  if (ix.meta.EntryPage == 0) return;
  std::vector<LeafLink> leaves;
  int leaf_depth = -1;
  WalkSecondaryNode(t, ix, ix.meta.EntryPage, 1, nullptr, nullptr, ix.key_width + 8, leaves,
                    leaf_depth);
  CheckLeafChain(leaves, OwnerName(ix.owner));
}

// Unlike the primary tree, keys may repeat, and both bounds are inclusive. Leaf entries are the
// key followed by a big-endian 64-bit row key. Inner entries are kl separator bytes, then four
// zero bytes, then a big-endian 32-bit child page id.
void Checker::WalkSecondaryNode(TableCtx& t, IndexCtx& ix, PageId id, int depth,
                                const core::Bytes* lo, const core::Bytes* hi, std::size_t el,
                                std::vector<LeafLink>& leaves, int& leaf_depth) {
  const std::string what = OwnerName(ix.owner);
  if (depth > 48) {
    Problem(id, what + ": tree deeper than 48 levels");
    return;
  }
  if (!Claim(id, kTreeNode, ix.owner, what + ": tree node")) return;
  auto page = View(id, what + ": tree node");
  if (!page) return;
  const std::byte* p = (*page)->data();
  if (std::string bad = IndexHeadProblem(p, id, core::IndexTypeBTree, el); !bad.empty()) {
    Problem(id, what + ": tree node: " + bad);
    return;
  }
  const core::IndexHead head = core::IndexHead::Read(p);
  const std::size_t kl = el - 8;
  auto key_at = [&](std::uint32_t i) {
    return core::ConstByteSpan(p + core::kIndexHeadSize + std::size_t{i} * el, kl);
  };
  auto in_range = [&](core::ConstByteSpan k) {
    // A null bound is open.
    return (lo == nullptr || KeyCmp(k, *lo) >= 0) && (hi == nullptr || KeyCmp(k, *hi) <= 0);
  };
  if (head.IsLeaf == 1) {
    if (leaf_depth < 0) leaf_depth = depth;
    if (depth != leaf_depth) {
      Problem(id, what + ": leaf at depth " + Num(depth) + ", other leaves at " + Num(leaf_depth));
    }
    leaves.push_back({id, head.Hdr.PrePage, head.Hdr.NextPage});
    for (std::uint32_t i = 0; i < head.Count; ++i) {
      const core::ConstByteSpan k = key_at(i);
      // The check is KeyCmp < 0, so equal keys next to each other pass.
      if (i > 0 && KeyCmp(k, key_at(i - 1)) < 0) {
        Problem(id, what + ": leaf keys out of order at entry " + Num(i));
      }
      if (!in_range(k)) {
        Problem(id, what + ": leaf key at entry " + Num(i) +
                        " lies outside the range its parent routes here");
      }
      // The row key is the 8 bytes right after the kl key bytes.
      const std::uint64_t pk = core::LoadBE64(k.data() + kl);
      CheckNamedRow(t, ix, id, pk);
      // The fingerprint covers the key bytes and the row key, matching what ExpectEntries adds for
      // each live row.
      ix.entries.Add(k, pk);
    }
    return;
  }
  if (head.Hdr.PrePage != 0 || head.Hdr.NextPage != 0) {
    Problem(id, what + ": inner node with leaf links");
  }
  if (head.Count == 0) {
    Problem(id, what + ": inner node without entries");
    return;
  }
  std::vector<core::Bytes> seps(head.Count);
  std::vector<PageId> kids(head.Count);
  for (std::uint32_t i = 0; i < head.Count; ++i) {
    const std::byte* e = p + core::kIndexHeadSize + std::size_t{i} * el;
    if (!ZeroBytes(e + kl, 4)) {
      Problem(id, what + ": separator " + Num(i) + " does not end in four zero bytes");
    }
    seps[i].assign(e, e + kl);
    kids[i] = core::LoadBE32(e + el - 4);
    // As in the primary tree, separator 0 takes part in neither the order check nor the range
    // check.
    if (i >= 2 && KeyCmp(seps[i], seps[i - 1]) < 0) {
      Problem(id, what + ": separators out of order at entry " + Num(i));
    }
    if (i >= 1 && !in_range(seps[i])) {
      Problem(id, what + ": separator " + Num(i) +
                      " lies outside the range its parent routes "
                      "here");
    }
  }
  // seps and kids are copied above, so the page can be released before descending.
  page.reset();
  for (std::uint32_t i = 0; i < kids.size(); ++i) {
    // The pointers into seps stay valid during the recursion because seps is not resized after
    // being filled.
    const core::Bytes* clo = i == 0 ? lo : &seps[i];
    const core::Bytes* chi = i + 1 < kids.size() ? &seps[i + 1] : hi;
    WalkSecondaryNode(t, ix, kids[i], depth + 1, clo, chi, el, leaves, leaf_depth);
  }
}

// Walks a compose index's chain of entry pages through NextPage, with the step bound used in
// WalkTime. Each entry is kl key bytes and a big-endian 64-bit row key. Keys may repeat but must
// not fall. Each entry is checked against the serving rows and added to the held fingerprint.
void Checker::WalkCompose(TableCtx& t, IndexCtx& ix) {
  const std::string what = OwnerName(ix.owner);
  const std::size_t el = ix.key_width + 8;
  PageId id = ix.meta.EntryPage;
  std::uint64_t steps = 0;
  while (id != 0 && steps++ < limit_) {
    if (!Claim(id, kEntryPage, ix.owner, what + ": entry page")) break;
    auto page = View(id, what + ": entry page");
    if (!page) break;
    const std::byte* p = (*page)->data();
    if (std::string bad = IndexHeadProblem(p, id, 0, el); !bad.empty()) {
      Problem(id, what + ": entry page: " + bad);
      break;
    }
    const core::IndexHead head = core::IndexHead::Read(p);
    // Entry pages must be leaves with no PrePage. Only NextPage is followed.
    if (head.IsLeaf != 1 || head.Hdr.PrePage != 0) {
      Problem(id, what + ": entry page: IsLeaf or PrePage is not an entry page's");
    }
    const std::size_t kl = el - 8;
    for (std::uint32_t i = 0; i < head.Count; ++i) {
      const std::byte* e = p + core::kIndexHeadSize + std::size_t{i} * el;
      const core::ConstByteSpan k(e, kl);
      if (i > 0 && KeyCmp(k, core::ConstByteSpan(e - el, kl)) < 0) {
        Problem(id, what + ": entries out of order at entry " + Num(i));
      }
      const std::uint64_t pk = core::LoadBE64(e + kl);
      CheckNamedRow(t, ix, id, pk);
      ix.entries.Add(k, pk);
    }
    id = head.Hdr.NextPage;
  }
}

}  // namespace vyke::cli
