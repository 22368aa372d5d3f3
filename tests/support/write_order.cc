/*
 * Checks each write to one watched file of a CrashFileSystem, before it is applied, against
 * ordering rules tagged O1 to O6. For each write it builds the header or page as it will read
 * afterwards. It walks the log and free chains the way recovery does, in the current and durable
 * images, and asks whether the pages involved still have unsynced writes. A header may name only a
 * whole, synced log, and a log's mark follows its synced pages. Home pages follow the durable
 * mark, and log pages never land on named log pages or durable free pages.
 */
#include "support/write_order.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/storage/header_page.h"
#include "core/storage/wal.h"

namespace vyke::testing {
namespace {

using core::Bytes;
using core::HeaderPage;
using core::kPageSize;
using core::kPageSize4K;
using core::PageId;

// Nothing unless the file holds a whole first block that starts with the magic bytes; then the
// decoded header.
std::optional<HeaderPage> HeaderIn(const Bytes& file) {
  if (file.size() < kPageSize4K) return std::nullopt;
  for (std::size_t i = 0; i < core::kMagic.size(); ++i) {
    if (file[i] != static_cast<std::byte>(core::kMagic[i])) return std::nullopt;
  }
  return HeaderPage::Unmarshal(std::span<const std::byte, kPageSize4K>(file.data(), kPageSize4K));
}

// Page `id` of `file`, zeros where the file ends.
core::PageImage PageIn(const Bytes& file, PageId id) {
  core::PageImage out{};
  const std::uint64_t off = core::PageOffset(id);
  // A page that starts inside the file but runs past its end is copied only up to the end.
  if (off < file.size()) {
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(off),
                std::min<std::uint64_t>(kPageSize, file.size() - off), out.begin());
  }
  return out;
}

// The stored id must match where the page sits, so a log page found at another id does not count.
bool IsLogPage(const core::PageImage& p, PageId id) {
  return core::PageTypeOf(p.data()) == core::WALIndex && core::PageIdOf(p.data()) == id;
}
bool IsFirstLogPage(const core::PageImage& p) { return core::PrePageOf(p.data()) == 0; }

// The first four bytes are skipped, being the next link FreeChain reads with LoadBE32; the rest
// must be zero.
bool IsFreeImage(const core::PageImage& p) {
  return std::all_of(p.begin() + 4, p.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The log pages named by `h` in `file`, walked as recovery walks them. `complete` tells whether
// the walk reached LastWALPage.
std::vector<PageId> LogChain(const Bytes& file, const HeaderPage& h, bool* complete = nullptr) {
  std::vector<PageId> chain;
  std::set<PageId> seen;
  if (complete) *complete = false;
  // The walk stops at an id below 2 or at or past NextFreePage, at a repeated id (a cycle), or at
  // a page that is not a log page of that id; each leaves complete false.
  for (PageId id = h.FirstWALPage; id >= 2 && id < h.NextFreePage && seen.insert(id).second;) {
    core::PageImage p = PageIn(file, id);
    if (!IsLogPage(p, id)) break;
    chain.push_back(id);
    if (id == h.LastWALPage) {
      if (complete) *complete = true;
      break;
    }
    // The first page keeps its next link at a different offset from the others.
    const bool first = chain.size() == 1;
    id = core::LoadLE32(p.data() + (first ? core::kWalFirstNextOff : core::kWalNextOff));
  }
  return chain;
}

std::vector<PageId> FreeChain(const Bytes& file, const HeaderPage& h) {
  std::vector<PageId> chain;
  std::set<PageId> seen;
  // Also stops after FreePageCount ids, so a chain longer than the header says is cut there.
  for (PageId id = h.FreePageStart; id >= 2 && id < h.NextFreePage && seen.insert(id).second &&
                                    chain.size() < h.FreePageCount;) {
    chain.push_back(id);
    id = core::LoadBE32(PageIn(file, id).data());
  }
  return chain;
}

// Half-open overlap: a 10-byte write at 90 touches [95, 100) but not [100, 200).
bool Pending(const CrashNode& node, std::uint64_t lo, std::uint64_t hi) {
  return std::any_of(node.pending.begin(), node.pending.end(), [&](const CrashWrite& w) {
    return w.offset < hi && w.offset + w.data.size() > lo;
  });
}
bool PagePending(const CrashNode& node, PageId id) {
  return Pending(node, core::PageOffset(id), core::PageOffset(id) + kPageSize);
}

bool Contains(const std::vector<PageId>& v, PageId id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// The log named by `named` has its mark durable, under a durable header naming it.
bool MarkDurable(const CrashNode& node, const HeaderPage& named) {
  std::optional<HeaderPage> d = HeaderIn(node.durable);
  // A log whose mark is set under a durable header naming another first page does not count.
  if (!d || d->FirstWALPage != named.FirstWALPage) return false;
  return core::Load8(PageIn(node.durable, named.FirstWALPage).data() + core::kWalMarkOff) == 1;
}

}  // namespace

void WriteOrderCheck::Violation(std::string what) {
  // Only the first 20 violations are stored; later ones are dropped.
  if (violations_.size() < 20) violations_.push_back(std::move(what));
}

void WriteOrderCheck::BeforeWrite(const std::string& path, const CrashNode& node,
                                  std::uint64_t offset, std::span<const std::byte> data) {
  // Writes to any other file are ignored and not counted.
  if (path != path_) return;
  ++checked_;
  const std::optional<HeaderPage> current = HeaderIn(node.current);
  const std::optional<HeaderPage> durable = HeaderIn(node.durable);
  // Any write starting inside the first block is taken as a header write.
  if (offset < kPageSize4K) {
    // A header write (the engine writes the header alone, never with a page).
    Bytes after(kPageSize4K);
    // The header after the write: the current bytes, zero-padded, overlaid with the part of the
    // write inside the block.
    std::copy_n(node.current.begin(), std::min(node.current.size(), kPageSize4K), after.begin());
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), kPageSize4K - offset),
                after.begin() + static_cast<std::ptrdiff_t>(offset));
    std::optional<HeaderPage> next = HeaderIn(after);
    // A write that leaves no header with the magic is not checked.
    if (!next) return;
    if (next->FirstWALPage != 0) {
      bool complete = false;
      // The chain is walked in the current image, where its pages must already be written.
      for (PageId id : LogChain(node.current, *next, &complete)) {
        if (PagePending(node, id)) {
          Violation("O1: header names log page " + std::to_string(id) + " before it is synced");
        }
      }
      if (!complete) Violation("O1: header names a log that is not whole in the file");
      // An unchanged first log page means this header commits that log.
      if (current && current->FirstWALPage == next->FirstWALPage && !MarkDurable(node, *next)) {
        Violation("O3: committed header written before the log's mark is durable");
      }
    } else if (current && current->FirstWALPage != 0 && !node.pending.empty()) {
      Violation("O4: log pointers cleared before " + std::to_string(node.pending.size()) +
                " earlier writes are synced");
    }
    return;
  }

  // Page ids count from 1 after the header block: offset kPageSize4K is page 1, kPageSize4K +
  // kPageSize is page 2.
  const PageId id = static_cast<PageId>((offset - kPageSize4K) / kPageSize + 1);
  core::PageImage page = PageIn(node.current, id);
  const std::uint64_t at = offset - core::PageOffset(id);
  // Bytes of the write past this page's end are left out.
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), kPageSize - at),
              page.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string which = "page " + std::to_string(id);
  if (!current) {
    Violation("page write to a file without a header: " + which);
    return;
  }
  if (IsLogPage(page, id)) {
    // A first log page with its mark set to 1.
    if (IsFirstLogPage(page) && core::Load8(page.data() + core::kWalMarkOff) == 1) {
      if (current->FirstWALPage != id) {
        // A log written whole with its mark before any header names it (the commit of a writer
        // beside reader processes): it commits only when a header names it, which O1 orders
        // after its sync. It lands where any log page may.
        if (Contains(LogChain(node.current, *current), id) ||
            (durable && Contains(LogChain(node.durable, *durable), id))) {
          Violation("O2: marked log written over " + which + " of the log a header names");
        }
        if (durable && Contains(FreeChain(node.durable, *durable), id)) {
          Violation("O5: log written over " + which + " on the durable free chain");
        }
        return;
      }
      // Writing the mark of the named log: every page of its chain must be synced first.
      for (PageId p : LogChain(node.current, *current)) {
        if (PagePending(node, p)) {
          Violation("O2: mark written before log page " + std::to_string(p) + " is synced");
        }
      }
      return;
    }
    // An unmarked log page must not overwrite a page of a log that the current or durable header
    // names.
    if (Contains(LogChain(node.current, *current), id) ||
        (durable && Contains(LogChain(node.durable, *durable), id))) {
      Violation("O5: log written over " + which + " of the log a header names");
    }
    if (durable && Contains(FreeChain(node.durable, *durable), id)) {
      Violation("O5: log written over " + which + " on the durable free chain");
    }
    return;
  }
  // With a log named, any non-log page write is a home write of that commit.
  if (current->FirstWALPage != 0) {
    if (!MarkDurable(node, *current)) {
      Violation("O3: home " + which + " written before the log's mark is durable");
    }
    if (Contains(LogChain(node.current, *current), id)) {
      Violation("O3: home write over log " + which);
    }
    return;
  }
  // No log named: only a zeroed free page may be written, and only once the durable header names
  // no log either.
  if (!IsFreeImage(page)) {
    Violation("O6: " + which + " written outside a commit");
  } else if (!durable || durable->FirstWALPage != 0) {
    Violation("O6: " + which + " given back before the header clearing its log is durable");
  }
}

}  // namespace vyke::testing
