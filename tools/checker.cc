// The checker's frame: reporting, page ownership, the header, the free chain, the table and
// index directories, the sweep over unreferenced pages and the summary.
#include "checker.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/index/datapage/data_page.h"
#include "core/catalog/schema.h"

namespace vyke::cli {
namespace {

using core::PageId;

// Problem lines printed before the rest are only counted: a badly damaged file can have a
// problem on every row.
constexpr std::uint64_t kMaxPrintedProblems = 10000;
// Allocated pages tracked beyond the end of the file (pages a replayed log holds in memory can lie
// there); a NextFreePage further out is itself a problem.
constexpr std::uint64_t kSlackPages = 1 << 16;
// Longest chain followed (directory pages, free pages, schema segments); a longer one loops.
constexpr std::uint64_t kMaxChain = 1ull << 32;

// Indexed by the Kind values declared in checker.h, from kUnreferenced (0) to kFree (9), so the
// order of these ten names must follow that enum; Claim uses it to name the kind a page already
// has.
const char* const kKindNames[] = {"unreferenced", "table directory page", "schema overflow page",
                                  "heap page",    "first data page",      "index directory page",
                                  "tree node",    "index entry page",     "data page",
                                  "free page"};

std::string Num(std::uint64_t n) { return std::to_string(n); }

// True when all `n` bytes are zero, and true for n = 0; used for the reserved bytes 1..3 of a page
// header and for the tail of a free page.
bool ZeroBytes(const std::byte* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != std::byte{0}) return false;
  }
  return true;
}

}  // namespace

// Owner 0 is kept as "no owner", so the numbers NewOwner hands out start at 1 and a zero in owner_
// means the page was claimed without one (free pages, table directory pages).
Checker::Checker(core::HandleDb& handle, const core::HeaderPage& header, std::uint64_t file_pages,
                 std::FILE* out)
    : h_(handle), header_(header), file_pages_(file_pages), out_(out) {
  owner_names_.push_back("");  // owner 0: none
}

Checker::~Checker() = default;

// Every problem is counted, but only the first kMaxPrintedProblems are printed; the one right
// after them prints a single notice, and later ones only raise problems_. Header problems are
// reported against page 0.
void Checker::Problem(PageId page, const std::string& what) {
  ++problems_;
  if (problems_ <= kMaxPrintedProblems) {
    std::fprintf(out_, "page %u: %s\n", page, what.c_str());
  } else if (problems_ == kMaxPrintedProblems + 1) {
    std::fprintf(out_, "(further problems are counted, not printed)\n");
  }
}

// The number returned is the slot of the name just pushed, so the first call returns 1, because
// slot 0 already holds the empty name.
std::uint32_t Checker::NewOwner(std::string name) {
  owner_names_.push_back(std::move(name));
  return static_cast<std::uint32_t>(owner_names_.size() - 1);
}

// An owner number that was never handed out gives an empty name rather than reading past the
// vector.
std::string Checker::OwnerName(std::uint32_t owner) const {
  return owner < owner_names_.size() ? owner_names_[owner] : std::string();
}

// The checks run in this order: the allocated range first (ids 0 and 1 are never claimable), then
// the tracked range, then reuse. Only a successful claim writes kind_ and owner_, so a rejected
// page keeps its first owner. CheckHeader must have run, since it sizes kind_ and owner_.
bool Checker::Claim(PageId id, Kind kind, std::uint32_t owner, const std::string& what) {
  if (id < 2 || id >= header_.NextFreePage) {
    Problem(id, what + " lies outside the allocated pages (2.." + Num(header_.NextFreePage) + ")");
    return false;
  }
  // Only reached when CheckHeader cut limit_ below NextFreePage: the id is allocated but lies
  // beyond the pages kind_ can track.
  if (id >= limit_) {
    Problem(id, what + " lies far past the end of the file");
    return false;
  }
  // A second claim of the same page is how both double use and loops in chains without a step
  // limit (schema segments, tree nodes) are caught: the revisit fails here and the caller stops.
  if (kind_[id] != kUnreferenced) {
    std::string other = kKindNames[kind_[id]];
    if (owner_[id] != 0) other += " of " + OwnerName(owner_[id]);
    Problem(id, what + " is used twice: it is also a " + other);
    return false;
  }
  kind_[id] = kind;
  owner_[id] = owner;
  return true;
}

// A page past the end of the file is reported as such and not kept in read_error_; only the first
// failed read of a page within the file is kept, so read_error() separates an unreadable file from
// a damaged one.
std::optional<core::PageRef> Checker::View(PageId id, const std::string& what) {
  Result<core::PageRef> page = h_.ViewPage(id);
  if (!page) {
    std::string why = page.error().Chain(": ");
    if (id > file_pages_) {
      why = "it lies past the end of the file";
    } else if (!read_error_) {
      read_error_ = page.error();
    }
    Problem(id, what + " cannot be read: " + why);
    return std::nullopt;
  }
  return std::move(page).value();
}

// The order matters. CheckHeader sets limit_ and sizes the ownership arrays every later claim
// uses. The free chain is claimed before the tables, so a page that is both free and used is
// reported at its table or index claim. The directory fills tables_ for CheckIndexes. The sweep
// needs every claim made.
void Checker::Run() {
  CheckHeader();
  CheckFreeChain();
  CheckTableDirectory();
  for (TableCtx& t : tables_) CheckIndexes(t);
  SweepUnreferenced();
  PrintSummary();
}

// NextFreePage is clamped into 2..file_pages_+1+kSlackPages before it sizes the arrays. For
// example, with 100 file pages reach is 65637, so a NextFreePage of 70000 is reported and limit_
// becomes 65637, which bounds memory on a corrupt header.
void Checker::CheckHeader() {
  std::uint64_t next = header_.NextFreePage;
  if (next < 2) {
    Problem(0, "header: NextFreePage " + Num(next) + " is below 2");
    next = 2;
  }
  std::uint64_t reach = file_pages_ + 1 + kSlackPages;
  if (next > reach) {
    Problem(0, "header: NextFreePage " + Num(next) + " lies far past the end of the file (" +
                   Num(file_pages_) + " pages)");
    next = reach;
  }
  limit_ = static_cast<PageId>(next);
  kind_.assign(limit_, kUnreferenced);
  owner_.assign(limit_, 0);
  if (header_.GlobalFlags != 0) {
    Problem(0, "header: GlobalFlags is " + Num(header_.GlobalFlags) + ", never set by the engine");
  }
  // The checker is meant for a file whose log has already been replayed, so any log pointer left
  // in the header counts as damage.
  if (header_.FirstWALPage != 0 || header_.LastWALPage != 0) {
    Problem(0, "header: a log is still named after recovery");
  }
}

// Follows the big-endian link in the first 4 bytes of each free page from FreePageStart, at most
// kMaxChain steps. The walk stops at the first bad link, so a broken chain usually also shows up
// in the count comparison at the end.
void Checker::CheckFreeChain() {
  PageId id = header_.FreePageStart;
  std::uint64_t steps = 0;
  PageId from = 0;
  while (id != 0 && steps++ < kMaxChain) {
    std::string what =
        from == 0 ? "head of the free chain (header)" : "free chain link of page " + Num(from);
    // A revisit is detected before Claim so that it is reported as a loop and not as a page used
    // twice; the limit_ test keeps the kind_ lookup in bounds.
    if (id < limit_ && kind_[id] == kFree) {
      Problem(id, "free chain loops back to this page (" + what + ")");
      break;
    }
    if (!Claim(id, kFree, 0, what)) break;
    ++free_pages_;
    auto page = View(id, "free page");
    if (!page) break;
    const std::byte* p = (*page)->data();
    if (!ZeroBytes(p + 4, core::kPageSize - 4)) {
      Problem(id, "free page holds data after its link (a free page is zero past byte 4)");
    }
    from = id;
    id = core::LoadBE32(p);
  }
  if (free_pages_ != header_.FreePageCount) {
    Problem(0, "header: FreePageCount " + Num(header_.FreePageCount) +
                   " but the free chain holds " + Num(free_pages_) + " pages");
  }
}

// Directory pages are chained through NextPage. Each page holds entries packed from kPageHdrSize
// up to UseSize: a TableInfo of kTableInfoSize bytes followed by a schema segment of
// FieldAllocateSize bytes.
void Checker::CheckTableDirectory() {
  PageId id = header_.TablePage;
  if (id == 0 && header_.TableCount != 0) {
    Problem(0, "header: TableCount " + Num(header_.TableCount) + " but no table directory");
  }
  std::uint64_t steps = 0;
  while (id != 0 && steps++ < kMaxChain) {
    if (!Claim(id, kTableDir, 0, "table directory page")) break;
    auto page = View(id, "table directory page");
    if (!page) break;
    const std::byte* p = (*page)->data();
    const core::PageHdr hdr = core::PageHdr::Read(p);
    bool ok = true;
    if (hdr.Type != core::TableIndex || hdr.PageID != id || hdr.PrePage != 0 ||
        !ZeroBytes(p + 1, 3)) {
      Problem(id, "table directory page: page header is not a directory page's (type " +
                      Num(hdr.Type) + ", id " + Num(hdr.PageID) + ")");
      ok = false;
    }
    if (hdr.UseSize < core::kPageHdrSize || hdr.UseSize > core::kPageSize) {
      Problem(id, "table directory page: UseSize " + Num(hdr.UseSize) + " out of range");
      ok = false;
    }
    if (ok) {
      std::uint32_t off = core::kPageHdrSize;
      // The loop needs a whole TableInfo to fit. A segment shorter than MinFieldAllocateSize, or
      // one running past UseSize, ends the parse of this page, and the check after the loop then
      // also reports where the entries stopped.
      while (off + core::kTableInfoSize <= hdr.UseSize) {
        core::TableInfo info = core::TableInfo::Read(p + off);
        const std::uint32_t s = info.FieldAllocateSize;
        if (s < core::MinFieldAllocateSize || off + core::kTableInfoSize + s > hdr.UseSize) {
          Problem(id, "table directory entry at offset " + Num(off) + ": schema segment of " +
                          Num(s) + " bytes does not fit (UseSize " + Num(hdr.UseSize) + ")");
          break;
        }
        ++table_entries_;
        // Dropped entries are counted toward TableCount but get no TableCtx, so their pages are
        // never claimed and show up in the sweep.
        if (!info.IsDropped()) CheckTableEntry(id, off, info);
        off += core::kTableInfoSize + s;
      }
      if (off != hdr.UseSize) {
        Problem(id, "table directory page: entries end at " + Num(off) + " but UseSize is " +
                        Num(hdr.UseSize));
      }
    }
    // The chain is followed even when this page's header was rejected, so later directory pages
    // are still checked.
    id = hdr.NextPage;
  }
  if (table_entries_ != header_.TableCount) {
    Problem(0, "header: TableCount " + Num(header_.TableCount) + " but the directory holds " +
                   Num(table_entries_) + " tables");
  }
}

// tables_ is a deque, so the reference `t` stays valid while later entries are added. If the
// schema cannot be read, the entry stops early with no Table: its heap, first data page and index
// directory are never claimed and are counted as unreferenced.
void Checker::CheckTableEntry(PageId page, std::uint32_t off, const core::TableInfo& info) {
  TableCtx& t = tables_.emplace_back();
  t.name = std::string(info.NameView());
  t.dir_page = page;
  const std::string what = "table " + t.name;
  if (t.name.empty()) Problem(page, "table directory entry at offset " + Num(off) + " has no name");
  for (const TableCtx& other : tables_) {
    if (&other != &t && other.name == t.name) Problem(page, what + ": a second table of that name");
  }
  const std::uint32_t owner = NewOwner(what);

  CheckSchemaSegments(t, page, off, info, owner);
  // The schema record starts right after the TableInfo; the offset is narrowed to 16 bits as
  // readSchema takes it.
  Result<core::Schema> schema = core::readSchema(
      h_, page, static_cast<std::uint16_t>(off + core::kTableInfoSize), info.FieldAllocateSize);
  if (!schema) {
    Problem(page, what + ": schema record unreadable: " + schema.error().Chain(": "));
    return;
  }
  t.schema_ok = CheckSchema(t, *schema, info);
  // The Table is built even when CheckSchema reported problems; schema_ok records that for the
  // index walks.
  t.table = std::make_unique<core::Table>(h_, info, std::move(schema).value(), page,
                                          static_cast<std::uint16_t>(off));

  // The heap page must be the empty page made with the table: header only (UseSize ==
  // kPageHdrSize), with no neighbours.
  if (info.FirstHeap != 0 && Claim(info.FirstHeap, kHeap, owner, what + ": heap page")) {
    if (auto hp = View(info.FirstHeap, what + ": heap page")) {
      const core::PageHdr hh = core::PageHdr::Read((*hp)->data());
      if (hh.Type != core::HeapIndex || hh.PageID != info.FirstHeap || hh.PrePage != 0 ||
          hh.NextPage != 0 || hh.UseSize != core::kPageHdrSize ||
          !ZeroBytes((*hp)->data() + 1, 3)) {
        Problem(info.FirstHeap,
                what + ": heap page has a wrong page header (type " + Num(hh.Type) + ")");
      }
    }
  }
  // The first data page must hold no records (count 0 at byte 20), and either of the two UseSize
  // values 20 and 40 is accepted.
  if (info.FirstData != 0 && Claim(info.FirstData, kFirstData, owner, what + ": first data page")) {
    if (auto dp = View(info.FirstData, what + ": first data page")) {
      const core::PageHdr dh = core::PageHdr::Read((*dp)->data());
      const std::uint32_t count = core::LoadLE32((*dp)->data() + 20);
      if (dh.Type != core::DataIndex || dh.PageID != info.FirstData || count != 0 ||
          dh.PrePage != 0 || dh.NextPage != 0 || !ZeroBytes((*dp)->data() + 1, 3) ||
          (dh.UseSize != 20 && dh.UseSize != 40)) {
        Problem(info.FirstData, what +
                                    ": first data page is not the empty page made with the "
                                    "table (type " +
                                    Num(dh.Type) + ", " + Num(count) + " records)");
      }
    }
  }
  CheckIndexDirectory(t, info.FirstIndexID, owner);
}

// The last kSchemaLinkSize bytes of a segment hold a link: a little-endian page id, then a 16-bit
// offset. The entry's own segment, in the directory page, links to the first overflow page. Each
// overflow page holds one segment of the same size at kPageHdrSize, so its UseSize must be
// kPageHdrSize + s.
void Checker::CheckSchemaSegments(TableCtx& t, PageId page, std::uint32_t off,
                                  const core::TableInfo& info, std::uint32_t owner) {
  const std::uint32_t s = info.FieldAllocateSize;
  const std::string what = "table " + t.name + ": schema overflow page";
  // The link of the first segment, in the directory page.
  auto dir = View(page, "table directory page");
  if (!dir) return;
  std::uint32_t link_off = off + core::kTableInfoSize + s - core::kSchemaLinkSize;
  PageId next = core::LoadLE32((*dir)->data() + link_off);
  std::uint32_t next_off = core::LoadLE16((*dir)->data() + link_off + 4);
  // The directory page view is released before the overflow chain is walked, so only one page view
  // is held at a time.
  dir.reset();
  PageId first = 0, last = 0;
  while (next != 0) {
    if (next_off != core::kPageHdrSize) {
      Problem(next, what + ": segment link names offset " + Num(next_off) + " instead of 20");
      break;
    }
    if (!Claim(next, kSchemaOverflow, owner, what)) break;
    auto ov = View(next, what);
    if (!ov) break;
    const core::PageHdr oh = core::PageHdr::Read((*ov)->data());
    if (oh.Type != core::DataOverflowPage || oh.PageID != next || oh.PrePage != 0 ||
        oh.NextPage != 0 || !ZeroBytes((*ov)->data() + 1, 3) ||
        oh.UseSize != core::kPageHdrSize + s) {
      Problem(next, what + ": page header is not a schema overflow page's (type " + Num(oh.Type) +
                        ", UseSize " + Num(oh.UseSize) + ")");
      break;
    }
    if (first == 0) first = next;
    last = next;
    link_off = core::kPageHdrSize + s - core::kSchemaLinkSize;
    next = core::LoadLE32((*ov)->data() + link_off);
    next_off = core::LoadLE16((*ov)->data() + link_off + 4);
  }
  // LastOverflow is compared only when the chain has a page: with no segments, FirstOverflow must
  // be 0 and LastOverflow is ignored.
  if (first != info.FirstOverflow || (first != 0 && last != info.LastOverflow)) {
    Problem(page, "table " + t.name + ": FirstOverflow/LastOverflow (" + Num(info.FirstOverflow) +
                      "/" + Num(info.LastOverflow) + ") do not match the segment chain (" +
                      Num(first) + "/" + Num(last) + ")");
  }
}

// The low 7 bits of a column's Type give the type code and the high bit marks it dropped; 0x83,
// for example, is a dropped column of code 3. Names must be unique across dropped columns too.
// Each version must have a unique number and name existing columns at most once. The active
// version must exist and hold no dropped column.
bool Checker::CheckSchema(TableCtx& t, const core::Schema& s, const core::TableInfo& info) {
  const std::string what = "table " + t.name + ": schema";
  bool ok = true;
  auto bad = [&](const std::string& m) {
    Problem(t.dir_page, what + ": " + m);
    ok = false;
  };
  std::size_t active = 0;
  std::set<std::string> names;
  for (const core::FieldInfo& f : s.Field) {
    const core::FieldType code = f.Type & 0x7F;
    if (code < core::FieldType_1byte || code > core::FieldType_Dynamicbyte) {
      bad("column " + f.FieldName + " has type code " + Num(f.Type));
    }
    if ((f.Type & 0x80) == 0) ++active;
    if (f.FieldName.empty() || !names.insert(f.FieldName).second) {
      bad("column name '" + f.FieldName + "' is empty or repeated");
    }
  }
  if (s.Field.empty()) bad("no columns");
  if (s.Field.size() != info.FieldCount) {
    bad("FieldCount " + Num(info.FieldCount) + " but the record holds " + Num(s.Field.size()) +
        " columns");
  }
  if (active != info.ActiveFieldCount) {
    bad("ActiveFieldCount " + Num(info.ActiveFieldCount) + " but " + Num(active) +
        " columns are not dropped");
  }
  std::set<int> versions;
  const core::SchemaVersion* active_version = nullptr;
  for (const core::SchemaVersion& v : s.versions) {
    if (!versions.insert(v.Version).second) bad("version " + Num(v.Version) + " appears twice");
    if (v.Version == s.activeVersion) active_version = &v;
    std::set<int> seen;
    for (std::uint8_t idx : v.FieldIndices) {
      if (idx >= s.Field.size() || !seen.insert(idx).second) {
        bad("version " + Num(v.Version) + " names column #" + Num(idx) +
            " that does not exist or twice");
      }
    }
  }
  if (active_version == nullptr) {
    bad("active version " + Num(s.activeVersion) + " is not recorded");
  } else {
    for (std::uint8_t idx : active_version->FieldIndices) {
      // The bounds test skips indices already reported as out of range above.
      if (idx < s.Field.size() && (s.Field[idx].Type & 0x80) != 0) {
        bad("the active version holds dropped column " + s.Field[idx].FieldName);
      }
    }
  }
  return ok;
}

// Records must tile the page exactly after the header, with at most kIndexMetasPerPage of them. A
// bad page header ends the chain here, unlike in the table directory. Names must be unique across
// all of a table's directory pages, since `names` spans the loop.
void Checker::CheckIndexDirectory(TableCtx& t, PageId first, std::uint32_t owner) {
  const std::string what = "table " + t.name + ": index directory page";
  PageId id = first;
  std::uint64_t steps = 0;
  std::set<std::string> names;
  if (first == 0) Problem(t.dir_page, "table " + t.name + ": no index directory");
  while (id != 0 && steps++ < kMaxChain) {
    if (!Claim(id, kIndexDir, owner, what)) break;
    auto page = View(id, what);
    if (!page) break;
    const std::byte* p = (*page)->data();
    const core::PageHdr hdr = core::PageHdr::Read(p);
    if (hdr.Type != core::IndexMetaIndex || hdr.PageID != id || hdr.PrePage != 0 ||
        !ZeroBytes(p + 1, 3) || hdr.UseSize < core::kPageHdrSize ||
        hdr.UseSize > core::kPageHdrSize + core::kIndexMetasPerPage * core::kIndexMetaSize ||
        (hdr.UseSize - core::kPageHdrSize) % core::kIndexMetaSize != 0) {
      Problem(id, what + ": page header is not an index directory page's (type " + Num(hdr.Type) +
                      ", UseSize " + Num(hdr.UseSize) + ")");
      break;
    }
    for (std::uint32_t o = core::kPageHdrSize; o + core::kIndexMetaSize <= hdr.UseSize;
         o += core::kIndexMetaSize) {
      core::IndexMeta m = core::IndexMeta::Read(p + o);
      // Dead records are skipped before the name check, so a dead record may repeat a live index's
      // name.
      if (m.IsDead()) continue;
      const std::string name(m.Name());
      const std::string iw = "table " + t.name + ": index '" + name + "'";
      bool ok = true;
      if (name.empty() || !names.insert(name).second) {
        Problem(id, iw + " (offset " + Num(o) + "): name empty or repeated");
        ok = false;
      }
      if (m.IndexType < core::IndexTypeTime || m.IndexType > core::IndexTypeBTree) {
        Problem(id, iw + ": unknown index type " + Num(m.IndexType));
        ok = false;
      }
      if (m.FieldCnt < 1 || m.FieldCnt > core::kIndexMaxFields) {
        Problem(id, iw + ": field count " + Num(m.FieldCnt) + " outside 1..16");
        ok = false;
      } else if (t.table != nullptr && m.FieldIDs[0] >= t.table->Field().size()) {
        Problem(id, iw + ": names column #" + Num(m.FieldIDs[0]) + ", which does not exist");
        ok = false;
      }
      // Reported without clearing `ok`, so the index is still kept and walked.
      if (m.PrevMetaID != 0 || m.NextMetaID != 0) {
        Problem(id, iw + ": PrevMetaID/NextMetaID are not 0");
      }
      // A rejected record gets no IndexCtx, so its pages are never walked and later count as
      // unreferenced.
      if (!ok) continue;
      IndexCtx& ix = t.indexes.emplace_back();
      ix.meta = m;
      ix.owner = NewOwner("index " + name + " of table " + t.name);
      if (t.table != nullptr) {
        // key_width stays 0 ("unknown") when the table's schema could not be read.
        ix.key_width = core::getFieldSize(t.table->Field()[m.FieldIDs[0]].Type);
      }
    }
    id = hdr.NextPage;
  }
}

// Every tracked id from 2 that no check claimed is counted by its type byte, with type bytes 8 and
// up counted together in slot 8. A failed read here is reported but not stored in read_error_.
// Only data pages are inspected further.
void Checker::SweepUnreferenced() {
  for (PageId id = 2; id < limit_; ++id) {
    if (kind_[id] != kUnreferenced) continue;
    ++unreferenced_;
    unreferenced_pages_.push_back(id);
    Result<core::PageRef> page = h_.ViewPage(id);
    if (!page) {
      Problem(id, "allocated page (below NextFreePage " + Num(header_.NextFreePage) +
                      ") cannot be read: " +
                      (id > file_pages_ ? std::string("it lies past the end of the file")
                                        : page.error().Chain(": ")));
      continue;
    }
    const std::byte* p = (*page)->data();
    const std::uint8_t type = core::Load8(p);
    ++unreferenced_by_type_[type < 8 ? type : 8];
    if (type != core::DataIndex) continue;
    // A data page nothing names: its live rows are lost to every lookup and scan.
    const std::uint32_t use = std::min<std::uint32_t>(core::UseSizeOf(p), core::kPageSize);
    const std::uint32_t count = core::LoadLE32(p + core::kDataCountOff);
    std::uint64_t live = 0;
    std::uint32_t off = core::kDataHdrSize;
    // Each record is a 4-byte little-endian word followed by n bytes, where the kDeletedFlag bit
    // marks it deleted and the other bits give n. The walk stops after Count records or when a
    // word does not fit.
    for (std::uint32_t i = 0; i < count && off + 4 <= use; ++i) {
      const std::uint32_t word = core::LoadLE32(p + off);
      const std::uint32_t n = word & ~core::kDeletedFlag;
      // Because off + 4 <= use holds here, the subtraction cannot wrap; with use 100 and off 96,
      // only n = 0 fits.
      if (n > use - off - 4) break;
      if ((word & core::kDeletedFlag) == 0) ++live;
      off += 4 + n;
    }
    if (live > 0) {
      Problem(id, "data page holding " + Num(live) + " live rows that no index reaches");
    }
  }
}

// by_kind covers only the tracked ids, while the "allocated" figure comes from the header
// (NextFreePage minus pages 0 and 1), so the two can differ when limit_ was clamped. rows_ is
// filled in by the index walks.
void Checker::PrintSummary() {
  std::uint64_t by_kind[kKindCount] = {};
  for (PageId id = 2; id < limit_; ++id) ++by_kind[kind_[id]];
  std::fprintf(out_, "tables: %zu, rows: %llu\n", tables_.size(),
               static_cast<unsigned long long>(rows_));
  std::fprintf(
      out_, "pages: %llu allocated (NextFreePage %u), the file holds %llu\n",
      static_cast<unsigned long long>(header_.NextFreePage >= 2 ? header_.NextFreePage - 2 : 0),
      header_.NextFreePage, static_cast<unsigned long long>(file_pages_));
  std::fprintf(out_, "  table directory %llu, schema overflow %llu, heap %llu, first data %llu\n",
               static_cast<unsigned long long>(by_kind[kTableDir]),
               static_cast<unsigned long long>(by_kind[kSchemaOverflow]),
               static_cast<unsigned long long>(by_kind[kHeap]),
               static_cast<unsigned long long>(by_kind[kFirstData]));
  std::fprintf(out_, "  index directory %llu, tree nodes %llu, index entry pages %llu, data %llu\n",
               static_cast<unsigned long long>(by_kind[kIndexDir]),
               static_cast<unsigned long long>(by_kind[kTreeNode]),
               static_cast<unsigned long long>(by_kind[kEntryPage]),
               static_cast<unsigned long long>(by_kind[kDataPage]));
  std::fprintf(out_, "  free %llu\n", static_cast<unsigned long long>(by_kind[kFree]));
  std::string unref;
  // Names for the page type bytes 0..7 plus "other", in the same slots as unreferenced_by_type_.
  static const char* const kTypeNames[] = {
      "zero/untyped", "table directory", "data", "heap", "index directory",
      "index",        "schema overflow", "log",  "other"};
  for (int i = 0; i < 9; ++i) {
    if (unreferenced_by_type_[i] == 0) continue;
    if (!unref.empty()) unref += ", ";
    unref += std::string(kTypeNames[i]) + " " + Num(unreferenced_by_type_[i]);
  }
  // The per-type breakdown is printed in parentheses only when at least one page was unreferenced.
  std::fprintf(out_,
               "  unreferenced %llu%s%s%s (left behind by design: log pages of an interrupted "
               "commit, pages of a failed operation or of an unfinished index; the next writable "
               "open frees those of an unfinished index and log pages at the file's end, "
               "'vyke compact' all of them)\n",
               static_cast<unsigned long long>(unreferenced_), unref.empty() ? "" : " (",
               unref.c_str(), unref.empty() ? "" : ")");
  if (problems_ == 0) {
    std::fprintf(out_, "no problems found\n");
  } else {
    std::fprintf(out_, "%llu problem%s found\n", static_cast<unsigned long long>(problems_),
                 problems_ == 1 ? "" : "s");
  }
}

}  // namespace vyke::cli
