// The commit protocol. At every instant the file holds the last committed state plus at most one
// log: a log whose committed mark is not durable is ignored by recovery (its pages are given back
// or leaked, never handed out twice); a log whose mark is durable is replayed whole, and
// replaying it again writes the same bytes. Between commits nothing reaches the file: saves,
// frees (free-page images) and allocations live in the cache and the in-memory header H.
//
// With D = the dirty pages (free images included) and H = the in-memory header:
//  1. Take the log pages: (a) from the spares (pages no committed state names: the log pages of
//     this handle's earlier commits, once their step 6 is durable, and pages taken in 1b);
//     (b) when they are too few, off the free chain, but only through a durable header: the
//     chain's links are committed state until a synced header drops them, so the pages are
//     dropped from H's chain and a header dropping them from the durable chain is written and
//     synced before any log page is written over them (a crash after it leaks them, nothing
//     worse); (c) then fresh ids from H.NextFreePage onward. Without (b) every handle's first
//     commit would grow the file by a log's worth, given back to a chain no log used again.
//  2. Write the log: every image of D, then H as it will be once this commit is done (naming the
//     log), one entry per page; the tails of overlong images share continuation pages, written
//     before H's entry.
//  3. Sync. Write the durable header changed only to name the log (FirstWALPage, LastWALPage) and
//     to count the log pages as used (NextFreePage past the highest of them, no further). Syncing
//     the log first means no header ever names a log that is not on disk. Pages the transaction
//     took past the end are counted by H's image in the log only: if the commit never happens,
//     no header counts pages whose homes were never written.
//  4. Set the committed mark on the first log page. Sync (shared with step 3's header: whichever
//     lands first, without the other the log is ignored). From here on the commit has happened.
//     Should the mark's write or this sync fail, the mark may or may not be on the disk: the
//     first sector is written again without it and synced, and the commit has not happened;
//     if that fails too, nobody can know until the next open (ErrCommitUncertain). A failure in
//     5 or 6 leaves a commit that has happened (ErrCommittedUnfinished): the next open replays it.
//  5. Write every image of D home, then H at offset 0 (still naming the log). Sync. A crash here
//     replays the log, which writes the same bytes again.
//  6. Clear the log pointers in H and write it. Sync. H is now the durable header.
//  7. Keep the log pages, and the spares this log did not use, as spares for the next commit
//     (a crash leaks them, nothing worse: the next writable open gives back those that form the
//     file's end, as Close would; dropping the unused ones would leak them for good). At
//     Close they are given back: their free images (the first linking to the chain's head),
//     sync, then H with the last one as head and the count raised, sync. Those that form
//     the file's tail are not pushed: H's NextFreePage is lowered past them in that same header,
//     and only after its sync is the file cut to the new end (and synced).
//
// Leaving the log pending (CommitSwitching; process_locks.h says when). Reader processes may
// hold the state the header names (home pages plus the pending log, if any), so nothing they can
// read is written over: the log takes spares (never the pending log's pages, which are not
// spares until a header stops naming them) and fresh ids only, never the free chain (1b).
//  S1. Write the log as in 2, its first page already carrying the committed mark. Sync. A crash
//      here leaves a marked log no header names: ignored (its pages lie past the count or are
//      spares, given back by the next writable open's tail walk or leaked).
//  S2. Under H, write the durable header changed only to name the new log (FirstWALPage,
//      LastWALPage) and to count its pages (NextFreePage). Sync. The commit has happened once it
//      is durable: recovery replays the new log, which holds every image the pending one held.
//      The fields changed lie in the header's first sector, so a torn write leaves the old log
//      named or the new one. Should the write or the sync fail, the old header is written back
//      and synced (the commit has not happened), or, failing that too, ErrCommitUncertain.
//  S3. The old pending log's pages join the spares. With write_home, steps 5 to 7 follow as in
//      Commit; otherwise the new log is the pending one and its images stay in the cache.
//
// Recovery (RecoverWAL):
//  R1. Walk the log from FirstWALPage to LastWALPage only, stopping at a page that is not a log
//      page (or lies past the file's end), at an id below 2 or at or beyond NextFreePage, or at a
//      page seen before. A log page that cannot be read otherwise fails the open and changes
//      nothing: the walk cannot tell whether the log is committed.
//  R2. No mark: clear the log pointers (as 6), then give back the walked pages (as 7) only when
//      the walk reached LastWALPage; otherwise leak them. No home page is touched.
//  R3. Mark, and every entry present with a right checksum: write every image home, then at
//      offset 0 the committed header naming this log: the logged header image when it names this
//      log, else (a log written in the older order, whose header image was taken before its log
//      pages were allocated) the header read at open; never that older image. Sync; then 6 and 7,
//      giving the log pages back at once.
//  R4. Mark, but an entry damaged or missing: the home pages may be half written and the log is
//      the only copy. Refuse to open (ErrWalDamaged) and change nothing. An entry is damaged when
//      its checksum is wrong, or its page id is out of range, repeats, or differs from the id the
//      image carries in its page header (a free-page image carries none: it must have the form of
//      one), or the header entry is not a header.
#include "core/storage/wal.h"

#include "vyke/platform/file.h"  // the header lock

#include <isa-l/crc.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace vyke::core {
namespace {

// The standard CRC-32 (reflected polynomial 0xEDB88320, the one zlib's crc32 computes).
std::uint32_t Crc(const std::byte* p, std::size_t n) {
  return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(p), n);
}

}  // namespace

std::uint16_t readEntryCount(ConstPageSpan page, bool is_first) {
  return LoadLE16(page.data() + (is_first ? kWalFirstCountOff : kWalCountOff));
}

PageId readNextWalPage(ConstPageSpan page, bool is_first) {
  return LoadLE32(page.data() + (is_first ? kWalFirstNextOff : kWalNextOff));
}

std::uint32_t StoredLength(ConstPageSpan image) {
  std::uint32_t use = UseSizeOf(image.data());
  return (use > 0 && use < kPageSize) ? use : static_cast<std::uint32_t>(kPageSize);
}

WALWriter::WALWriter(std::uint64_t txn_id, File& file, HeaderPage& header, WalState& state)
    : txn_id_(txn_id), file_(file), header_(header), state_(state) {}

void WALWriter::RecordPage(PageId id, PageRef image) {
  auto [it, inserted] = index_.try_emplace(id, entries_.size());
  if (inserted) {
    entries_.push_back({id, std::move(image)});
  } else {
    entries_[it->second].image = std::move(image);
  }
}

// Step 1b. D's chain is d1..dm; H's chain is P (pages freed in this transaction: their free
// images are entries of this commit) followed by D's suffix d(i+1)..dm, the first i having been
// popped by allocations. Taking d(i+1)..d(i+k): H skips them (the last page of P, or H's head,
// links past them) and D', whose chain starts past them, is written and synced before any log
// page lands on them. D' leaves d1..di off its chain too: they are live in this commit, so a
// crash before the mark leaks them, nothing worse. Where the counts and chains do not agree (a
// damaged file) nothing is taken.
Status WALWriter::TakeFromFreeChain(std::size_t want) {
  const HeaderPage& d = state_.durable;
  PageImage buf;
  PageId last_pushed = 0;
  std::uint32_t pushed = 0;
  PageId at = header_.FreePageStart;
  while (at != 0 && index_.count(at) && pushed < header_.FreePageCount) {
    last_pushed = at;
    ++pushed;
    at = LoadBE32(entries_[index_.at(at)].image->data());
  }
  const std::uint32_t remaining = header_.FreePageCount - pushed;
  if (at == 0 || remaining == 0 || remaining > d.FreePageCount) return OkStatus();
  PageId walk = d.FreePageStart;
  for (std::uint32_t popped = d.FreePageCount - remaining; popped > 0 && walk != 0; --popped) {
    if (walk < 2 || walk >= d.NextFreePage) return OkStatus();
    std::byte link[4];
    if (!file_.raw().ReadAt(PageOffset(walk), link)) return OkStatus();
    walk = LoadBE32(link);
  }
  if (walk != at) return OkStatus();

  std::unordered_set<PageId> seen(state_.spares.begin(), state_.spares.end());
  std::vector<PageId> taken;
  PageId next = at;
  while (taken.size() < want && taken.size() < remaining && next != 0) {
    if (next < 2 || next >= d.NextFreePage || seen.count(next) || !file_.ReadPage(next, buf)) {
      break;
    }
    taken.push_back(next);
    seen.insert(next);
    next = LoadBE32(buf.data());
  }
  if (taken.empty()) return OkStatus();
  const auto k = static_cast<std::uint32_t>(taken.size());

  HeaderPage dropped = d;
  dropped.FreePageStart = next;
  dropped.FreePageCount = remaining - k;
  VYKE_TRY(file_.WriteHeader(dropped));
  VYKE_TRY(file_.sync());
  state_.durable = dropped;

  if (last_pushed != 0) {
    PagePtr relinked = FreePageImage(next);
    file_.SyncCache(last_pushed, relinked);
    RecordPage(last_pushed, std::move(relinked));
  } else {
    header_.FreePageStart = next;
  }
  header_.FreePageCount -= k;
  state_.spares.insert(state_.spares.end(), taken.begin(), taken.end());
  return OkStatus();
}

Result<std::vector<PageId>> WALWriter::TakeLogPages(std::size_t n) {
  if (!switching_ && state_.spares.size() < n) {
    VYKE_TRY(TakeFromFreeChain(n - state_.spares.size()));
  }
  std::vector<PageId> ids;
  ids.reserve(n);
  std::size_t from_spares = std::min(n, state_.spares.size());
  ids.assign(state_.spares.begin(),
             state_.spares.begin() + static_cast<std::ptrdiff_t>(from_spares));
  state_.spares.erase(state_.spares.begin(),
                      state_.spares.begin() + static_cast<std::ptrdiff_t>(from_spares));
  while (ids.size() < n) ids.push_back(header_.NextFreePage++);
  return ids;
}

Result<std::vector<PageId>> WALWriter::writeWALPages() {
  // Step 1: the number of log pages, then their ids. One page per entry (the header entry goes
  // last), plus the continuation pages that carry the tails of the overlong entries.
  const std::size_t n_entries = entries_.size() + 1;
  std::size_t tail_bytes = 0;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    std::size_t len = StoredLength(*entries_[k].image);
    std::size_t room = k == 0 ? kWalFirstRoom : kWalContRoom;
    if (len > room) tail_bytes += len - room;
  }
  const std::size_t n_pages = n_entries + (tail_bytes + kWalContBytes - 1) / kWalContBytes;
  VYKE_ASSIGN_OR_RETURN(std::vector<PageId> ids, TakeLogPages(n_pages));
  header_.FirstWALPage = ids.front();
  header_.LastWALPage = ids.back();

  // Step 2: the header image as it will be once the commit is done, still naming the log.
  PagePtr header_image = NewPageImage();
  header_.marshalHeader(std::span<std::byte, kPageSize4K>(header_image->data(), kPageSize4K));

  // The log pages are filled in a batch of buffers and written in runs of neighbouring ids, one
  // write per run (the pages taken for a log mostly are neighbours).
  const std::size_t n_bufs = std::min(n_pages, kWriteRun);
  std::unique_ptr<PageImage[]> bufs(new PageImage[n_bufs]);
  std::span<const std::byte> run[kWriteRun];
  std::size_t in_run = 0;  // buffers filled, for pages ids[p - in_run] .. ids[p - 1]
  PageImage* page = nullptr;
  std::size_t p = 0;  // index into ids
  auto flush = [&]() -> Status {
    if (in_run == 0) return OkStatus();
    VYKE_TRY(file_.WritePagesDirect(ids[p - in_run], std::span(run, in_run)));
    in_run = 0;
    return OkStatus();
  };
  // Each page is filled from the front: the header here, its content, then zeros to the end
  // (end_page), so no byte of an earlier page survives and the page is not cleared twice.
  auto begin_page = [&](bool is_first) {
    page = &bufs[in_run];
    std::fill_n(page->begin(), walFirstHdr, std::byte{0});
    Store8(page->data(), WALIndex);
    StoreLE32(page->data() + kHdrPageIdOff, ids[p]);
    PageId next = p + 1 < ids.size() ? ids[p + 1] : 0;
    if (is_first) {
      StoreLE64(page->data() + kWalTxnOff, txn_id_);
      StoreLE32(page->data() + kWalTotalOff, static_cast<std::uint32_t>(n_entries));
      StoreLE32(page->data() + kWalFirstNextOff, next);
    } else {
      StoreLE32(page->data() + kHdrPrePageOff, ids[p - 1]);
      StoreLE32(page->data() + kWalNextOff, next);
    }
  };
  auto end_page = [&](std::size_t used) -> Status {
    std::fill(page->begin() + static_cast<std::ptrdiff_t>(used), page->end(), std::byte{0});
    SetUseSize(page->data(), static_cast<std::uint32_t>(used));
    if (p == 0) {
      if (premark_) Store8(page->data() + kWalMarkOff, 1);
      first_page_ = *page;
    }
    run[in_run++] = *page;
    ++p;
    if (in_run < n_bufs && p < ids.size() && ids[p] == ids[p - 1] + 1) return OkStatus();
    return flush();
  };

  // The continuation stream: the tails of the overlong entries, in entry order.
  Bytes tails;
  tails.reserve(tail_bytes);
  auto write_entry = [&](PageId id, const PageImage& image, std::uint32_t len) -> Status {
    bool is_first = p == 0;
    begin_page(is_first);
    std::size_t off = is_first ? walFirstHdr : walContHdr;
    StoreLE16(page->data() + (is_first ? kWalFirstCountOff : kWalCountOff), 1);
    StoreLE32(page->data() + off, id);
    StoreLE32(page->data() + off + 4, len);
    StoreLE32(page->data() + off + 8, Crc(image.data(), len));
    off += walEntryMeta;
    std::size_t here = std::min<std::size_t>(len, kPageSize - off);
    std::copy_n(image.begin(), here, page->begin() + static_cast<std::ptrdiff_t>(off));
    tails.insert(tails.end(), image.begin() + static_cast<std::ptrdiff_t>(here),
                 image.begin() + len);
    return end_page(off + here);
  };

  for (const Entry& e : entries_) VYKE_TRY(write_entry(e.id, *e.image, StoredLength(*e.image)));
  for (std::size_t done = 0; done < tails.size();) {
    std::size_t chunk = std::min<std::size_t>(tails.size() - done, kWalContBytes);
    begin_page(false);
    StoreLE32(page->data() + kWalContLenOff, static_cast<std::uint32_t>(chunk));
    std::copy_n(tails.begin() + static_cast<std::ptrdiff_t>(done), chunk,
                page->begin() + static_cast<std::ptrdiff_t>(walContHdr));
    VYKE_TRY(end_page(walContHdr + chunk));
    done += chunk;
  }
  VYKE_TRY(write_entry(0, *header_image, static_cast<std::uint32_t>(kPageSize4K)));
  VYKE_TRY(flush());  // nothing left by now: the header entry fills the last page taken
  return ids;
}

Status WALWriter::markCommitted(PageId first) {
  // Only the first sector changes; writing just it keeps the mark a single-sector write.
  Store8(first_page_.data() + kWalMarkOff, 1);
  return file_.raw().WriteAt(PageOffset(first),
                             std::span<const std::byte>(first_page_.data(), 512));
}

Status WALWriter::writeHome() {
  // In page order, so that neighbouring pages go out in runs, one write each. The order of these
  // writes does not matter: until the sync after them, recovery replays the committed log.
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const Entry* a, const Entry* b) { return a->id < b->id; });
  std::span<const std::byte> run[kWriteRun];
  for (std::size_t i = 0; i < order.size();) {
    std::size_t n = 0;
    do {
      run[n] = *order[i + n]->image;
      ++n;
    } while (n < kWriteRun && i + n < order.size() &&
             order[i + n]->id == order[i + n - 1]->id + 1);
    VYKE_TRY(file_.writePagesDisk(order[i]->id, std::span(run, n)));
    i += n;
  }
  return OkStatus();
}

Status WALWriter::retractMark(PageId first, Error cause) {
  // The mark was written (or its write failed part way) and its sync failed: it may or may not
  // be on the disk. Writing the sector back without it and syncing settles it: the log is then
  // ignored by recovery (R2), whatever the failed calls left.
  Store8(first_page_.data() + kWalMarkOff, 0);
  Status undone = file_.raw().WriteAt(PageOffset(first),
                                      std::span<const std::byte>(first_page_.data(), 512));
  if (undone) undone = file_.sync();
  if (undone) return cause;
  std::string message = std::string(ErrCommitUncertain.text) + ": " + std::string(cause.message());
  return Error(ErrCommitUncertain, std::move(message)).WithCause(std::move(cause));
}

Status WALWriter::Commit() {
  if (entries_.empty()) return OkStatus();
  // Steps 1 and 2.
  VYKE_ASSIGN_OR_RETURN(std::vector<PageId> log, writeWALPages());
  // Step 3.
  VYKE_TRY(file_.sync());
  HeaderPage named = state_.durable;
  named.FirstWALPage = log.front();
  named.LastWALPage = log.back();
  named.NextFreePage = std::max(named.NextFreePage, *std::max_element(log.begin(), log.end()) + 1);
  VYKE_TRY(file_.WriteHeader(named));
  // Step 4. Until the mark's write is tried nothing can make the log count: a failure before it
  // is a commit that did not happen.
  Status marked = markCommitted(log.front());
  if (marked) marked = file_.sync();
  if (!marked) return retractMark(log.front(), std::move(marked).error());
  // The commit has happened: a failure from here on leaves it in the file, and the next open
  // finishes what is left (R3).
  Status finished = finishCommit(log);
  if (!finished) return CommittedUnfinished(std::move(finished).error());
  return OkStatus();
}

std::vector<std::pair<PageId, PageRef>> WALWriter::Images() const {
  std::vector<std::pair<PageId, PageRef>> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.emplace_back(e.id, e.image);
  return out;
}

Status WALWriter::CommitSwitching(bool write_home, bool guard_header) {
  if (entries_.empty() && header_ == state_.committed) return OkStatus();
  switching_ = true;
  premark_ = true;
  // S1.
  VYKE_ASSIGN_OR_RETURN(std::vector<PageId> log, writeWALPages());
  VYKE_TRY(file_.sync());
  // S2.
  const HeaderPage before = state_.durable;
  HeaderPage named = before;
  named.FirstWALPage = log.front();
  named.LastWALPage = log.back();
  named.NextFreePage = std::max(named.NextFreePage, *std::max_element(log.begin(), log.end()) + 1);
  platform::File& raw = file_.raw();
  if (guard_header) {
    VYKE_TRY(raw.LockByte(platform::kLockHeader, platform::LockMode::kExclusive, /*wait=*/true));
  }
  Status switched = file_.WriteHeader(named);
  if (switched) switched = file_.sync();
  if (!switched) {
    Error cause = std::move(switched).error();
    Status undone = file_.WriteHeader(before);
    if (undone) undone = file_.sync();
    if (guard_header) {
      IgnoreError(raw.LockByte(platform::kLockHeader, platform::LockMode::kUnlock, false),
                  "the lock goes with the file at the latest");
    }
    if (undone) return cause;
    std::string message =
        std::string(ErrCommitUncertain.text) + ": " + std::string(cause.message());
    return Error(ErrCommitUncertain, std::move(message)).WithCause(std::move(cause));
  }
  if (guard_header) {
    Status unlocked = raw.LockByte(platform::kLockHeader, platform::LockMode::kUnlock, false);
    if (!unlocked) return CommittedUnfinished(std::move(unlocked).error());
  }
  // S3.
  state_.durable = named;
  state_.spares.insert(state_.spares.end(), state_.pending_log.begin(), state_.pending_log.end());
  state_.pending_log = log;
  state_.committed = header_;
  if (!write_home) return OkStatus();
  Status finished = WritePendingHome();
  if (!finished) return CommittedUnfinished(std::move(finished).error());
  return OkStatus();
}

Status WALWriter::WritePendingHome() {
  std::vector<PageId> log = std::move(state_.pending_log);
  state_.pending_log.clear();
  return finishCommit(log);
}

Status WALWriter::finishCommit(std::vector<PageId>& log) {
  // Step 5. The images are the cache's own (collected, never changed again), so the cache
  // already holds exactly what goes home: write around it without touching it.
  VYKE_TRY(writeHome());
  VYKE_TRY(file_.WriteHeader(header_));
  VYKE_TRY(file_.sync());
  // Step 6.
  header_.FirstWALPage = 0;
  header_.LastWALPage = 0;
  VYKE_TRY(file_.WriteHeader(header_));
  VYKE_TRY(file_.sync());
  state_.durable = header_;
  state_.committed = header_;
  // Step 7: this log's pages first, so the next log reuses them, then the unused spares.
  log.insert(log.end(), state_.spares.begin(), state_.spares.end());
  state_.spares = std::move(log);
  entries_.clear();
  index_.clear();
  return OkStatus();
}

Error CommittedUnfinished(Error cause) {
  if (cause.Is(ErrCommittedUnfinished)) return cause;
  std::string message =
      std::string(ErrCommittedUnfinished.text) + ": " + std::string(cause.message());
  return Error(ErrCommittedUnfinished, std::move(message)).WithCause(std::move(cause));
}

Status recoverHeader(File& file, ConstByteSpan image) {
  return file.raw().WriteAt(0, image.first(std::min(image.size(), kPageSize4K)));
}

Status ReleaseLogPages(File& file, HeaderPage& header, const std::vector<PageId>& pages,
                       bool shrink) {
  PageId end = header.NextFreePage;
  std::vector<PageId> pushed = pages;
  if (shrink) {
    const std::unordered_set<PageId> given(pages.begin(), pages.end());
    while (given.count(end - 1) != 0) --end;
    std::erase_if(pushed, [end](PageId id) { return id >= end; });
  }
  if (pushed.empty() && end == header.NextFreePage) return OkStatus();
  PageId head = header.FreePageStart;
  for (PageId id : pushed) {
    VYKE_TRY(file.WritePageDirect(id, *FreePageImage(head)));
    head = id;
  }
  if (!pushed.empty()) VYKE_TRY(file.sync());
  const bool cut = end != header.NextFreePage;
  header.FreePageStart = head;
  header.FreePageCount += static_cast<std::uint32_t>(pushed.size());
  header.NextFreePage = end;
  VYKE_TRY(file.WriteHeader(header));
  VYKE_TRY(file.sync());
  // Only now does no durable header name the pages past `end`: cutting them off earlier could
  // leave a header counting pages the file no longer has.
  if (!cut) return OkStatus();
  VYKE_TRY(file.Truncate(PageOffset(end)));
  return file.sync();
}

namespace {

// What a walk of the log found (R1).
struct LogScan {
  std::vector<PageId> pages;  // the log pages walked, in chain order
  bool reached_last = false;
  bool marked = false;
  std::uint32_t total = 0;
  std::string damage;               // why the log cannot be replayed whole; empty when it can
  std::optional<Error> read_error;  // a log page could not be read: the log is unknown
  std::vector<std::pair<PageId, PagePtr>> images;
  PagePtr header_image;  // the logged header entry, if any
};

// The entry checksum covers the image, not the page id in front of it; the image names its own
// page instead, so a damaged id is caught here (R4) rather than replayed onto another page. Every
// page kind carries its id in its page header; a free-page image carries none, only its link
// and zeros, so it is checked by that form. Returns why the entry is damaged, or "".
std::string EntryIdDamage(PageId pid, const PageImage& img, PageId next_free) {
  if (pid < 2 || pid >= next_free) {
    return "lies outside the allocated pages (2.." + std::to_string(next_free) + ")";
  }
  const PageId link = LoadBE32(img.data());
  const bool free_form =
      (link == 0 || (link >= 2 && link < next_free && link != pid)) &&
      std::all_of(img.begin() + 4, img.end(), [](std::byte b) { return b == std::byte{0}; });
  if (free_form || PageIdOf(img.data()) == pid) return "";
  return "holds the image of page " + std::to_string(PageIdOf(img.data()));
}

// Checks every entry's page id once the whole log is read: the limit is the committed
// NextFreePage, the logged header's (pages this commit took past the end are counted there
// only), or the named header's when that is larger (a log written in the older order).
std::string LogIdDamage(const LogScan& s, const HeaderPage& named) {
  PageId next_free = named.NextFreePage;
  if (s.header_image) {
    HeaderPage logged = HeaderPage::Unmarshal(
        std::span<const std::byte, kPageSize4K>(s.header_image->data(), kPageSize4K));
    if (!logged.Validate()) return "the header entry is not a header";
    next_free = std::max(next_free, logged.NextFreePage);
  }
  std::unordered_set<PageId> seen;
  for (const auto& [pid, img] : s.images) {
    std::string why = EntryIdDamage(pid, *img, next_free);
    if (why.empty() && !seen.insert(pid).second) why = "repeats";
    if (!why.empty()) return "entry for page " + std::to_string(pid) + " " + why;
  }
  return "";
}

// R3's writes: every image home, then the committed header, synced. Pages the commit took past
// the file's end make the file grow. Should a write or the sync fail (a full disk, say), the file
// is cut back to its size before, so that a failed open leaves no more of the disk taken than
// it found; the header still names the log, and the next open replays it again.
Status ReplayHome(File& file, const std::vector<std::pair<PageId, PagePtr>>& images,
                  const HeaderPage& committed) {
  VYKE_ASSIGN_OR_RETURN(const std::uint64_t before, file.Size());
  std::uint64_t end = before;
  for (const auto& [id, img] : images) end = std::max(end, PageOffset(id) + kPageSize);
  const std::uint64_t writes = (images.size() * kPageSize + kPageSize4K);
  Status written = OkStatus();
  for (const auto& [id, img] : images) {
    written = file.WritePageDirect(id, *img);
    if (!written) break;
  }
  if (written) written = file.WriteHeader(committed);
  if (written) written = file.sync();
  if (written) return OkStatus();
  Error cause = std::move(written).error();
  std::string left = "the file is left at its " + std::to_string(before) + " bytes";
  Result<std::uint64_t> now = file.Size();
  if (!now || *now > before) {
    Status cut = file.Truncate(before);
    if (cut) cut = file.sync();
    if (!cut) left = "the file could not be cut back to its " + std::to_string(before) + " bytes";
  }
  // What the replay needs: the bytes it writes (pages a crash left unwritten inside the file may
  // take disk space too), and the file's growth past its end.
  std::string message = "recovery could not write the committed log home (it writes " +
                        std::to_string(writes) + " bytes, " +
                        (end > before ? "growing the file by " + std::to_string(end - before) +
                                            " bytes to " + std::to_string(end)
                                      : std::string("within the file's ") +
                                            std::to_string(before) + " bytes") +
                        "); " + left + ", and the next open replays the log again: " +
                        std::string(cause.message());
  return Error::Wrap(std::move(message), std::move(cause));
}

LogScan ScanLog(File& file, const HeaderPage& header) {
  LogScan s;
  std::unordered_set<PageId> seen;
  PageImage buf;
  PageId id = header.FirstWALPage;
  // Overlong entries still waiting for continuation bytes, oldest first (filled from `head`).
  struct Pending {
    PageId id;
    PagePtr image;
    std::uint32_t len, crc, filled;
  };
  std::vector<Pending> pending;
  std::size_t head = 0;
  std::uint64_t owed = 0;  // continuation bytes the pending entries still need
  std::uint32_t got = 0;

  auto finish = [&](PageId pid, PagePtr img, std::uint32_t len, std::uint32_t crc) {
    if (Crc(img->data(), len) != crc) {
      s.damage = "entry for page " + std::to_string(pid) + " has a wrong checksum";
      return false;
    }
    if (pid == 0 && (s.header_image || len != kPageSize4K)) {
      s.damage = s.header_image ? "the header entry repeats" : "the header entry is too short";
      return false;
    }
    ++got;
    if (pid == 0) {
      s.header_image = std::move(img);
    } else {
      s.images.emplace_back(pid, std::move(img));
    }
    return true;
  };

  while (id >= 2 && id < header.NextFreePage && !seen.count(id)) {
    if (Status read = file.readPageDisk(id, buf); !read) {
      // A page past the end of the file is not a log page (the walk stops, as at any page that
      // is not one). Any other read error leaves the log unknown: taking it for a log without
      // its mark would give a committed log away.
      if (!read.error().Is(platform::ErrShortRead)) s.read_error = std::move(read).error();
      break;
    }
    const std::byte* p = buf.data();
    if (PageTypeOf(p) != WALIndex || PageIdOf(p) != id) break;
    seen.insert(id);
    s.pages.push_back(id);
    bool is_first = s.pages.size() == 1;
    std::size_t off = is_first ? walFirstHdr : walContHdr;
    if (is_first) {
      s.marked = Load8(p + kWalMarkOff) == 1;
      s.total = LoadLE32(p + kWalTotalOff);
    }
    std::uint16_t count = readEntryCount(buf, is_first);
    PageId next = readNextWalPage(buf, is_first);
    std::uint32_t c = is_first ? 0 : LoadLE32(p + kWalContLenOff);
    if (c != 0) {
      // A continuation page: the next c bytes of the stream of tails.
      if (count != 0 || c > kWalContBytes || c > owed) {
        s.damage = "log page " + std::to_string(id) + " does not continue the entries before it";
        break;
      }
      owed -= c;
      for (const std::byte* from = p + walContHdr; c > 0;) {
        Pending& e = pending[head];
        std::uint32_t n = std::min(c, e.len - e.filled);
        std::copy_n(from, n, e.image->data() + e.filled);
        e.filled += n;
        from += n;
        c -= n;
        if (e.filled == e.len) {
          if (!finish(e.id, std::move(e.image), e.len, e.crc)) break;
          ++head;
        }
      }
      if (!s.damage.empty()) break;
    } else {
      for (std::uint16_t i = 0; i < count && s.damage.empty(); ++i) {
        if (off + walEntryMeta > kPageSize) {
          s.damage = "log page " + std::to_string(id) + " has an entry past its end";
          break;
        }
        PageId pid = LoadLE32(p + off);
        std::uint32_t len = LoadLE32(p + off + 4);
        std::uint32_t crc = LoadLE32(p + off + 8);
        off += walEntryMeta;
        if (len > (pid == 0 ? kPageSize4K : kPageSize)) {
          s.damage = "entry for page " + std::to_string(pid) + " is too long";
          break;
        }
        PagePtr img = NewPageImage();
        std::size_t here = std::min<std::size_t>(len, kPageSize - off);
        std::copy_n(p + off, here, img->data());
        off += here;
        if (here == len) {
          finish(pid, std::move(img), len, crc);
        } else if (i + 1 == count) {
          pending.push_back({pid, std::move(img), len, crc, static_cast<std::uint32_t>(here)});
          owed += len - here;
        } else {
          s.damage = "log page " + std::to_string(id) + " has an entry past its end";
        }
      }
      if (!s.damage.empty()) break;
    }
    if (id == header.LastWALPage) {
      s.reached_last = true;
      break;
    }
    id = next;
  }
  if (s.damage.empty()) {
    if (!s.reached_last) {
      s.damage = "the log ends before its last page " + std::to_string(header.LastWALPage);
    } else if (owed != 0) {
      s.damage = "the log's overlong entries are incomplete";
    } else if (got != s.total) {
      s.damage = "the log holds " + std::to_string(got) + " of its " + std::to_string(s.total) +
                 " entries";
    } else {
      s.damage = LogIdDamage(s, header);
    }
  }
  return s;
}

Status recoverLog(File& file, HeaderPage& header, WalState& state, bool read_only);

}  // namespace

Status RecoverWAL(File& file, HeaderPage& header, WalState& state, bool read_only) {
  state.spares.clear();
  state.pending_log.clear();
  state.replayed.clear();
  state.replayed_in_memory = false;
  VYKE_TRY(recoverLog(file, header, state, read_only));
  state.committed = header;
  return OkStatus();
}

namespace {

Status recoverLog(File& file, HeaderPage& header, WalState& state, bool read_only) {
  if (header.FirstWALPage == 0) {
    state.durable = header;
    return OkStatus();
  }
  LogScan s = ScanLog(file, header);
  if (s.read_error) {
    return Error::Wrap("recovery could not read the write-ahead log; the file is left unchanged",
                       *s.read_error);
  }

  if (!s.marked) {
    // R2: the commit never happened.
    header.FirstWALPage = 0;
    header.LastWALPage = 0;
    if (!read_only) {
      VYKE_TRY(file.WriteHeader(header));
      VYKE_TRY(file.sync());
      if (s.reached_last) VYKE_TRY(ReleaseLogPages(file, header, s.pages));
    }
    state.durable = header;
    return OkStatus();
  }

  // R4.
  if (!s.damage.empty()) {
    return Error(ErrWalDamaged, "committed write-ahead log is damaged: " + s.damage +
                                    "; the file is left unchanged");
  }

  // R3. The committed header: the logged image when it names this log.
  HeaderPage committed = header;
  if (s.header_image) {
    HeaderPage logged = HeaderPage::Unmarshal(
        std::span<const std::byte, kPageSize4K>(s.header_image->data(), kPageSize4K));
    if (logged.FirstWALPage == header.FirstWALPage) committed = logged;
  }
  if (read_only) {
    for (auto& [id, img] : s.images) {
      state.replayed.push_back(id);
      file.SyncCache(id, std::move(img));
    }
    state.replayed_in_memory = true;
    committed.FirstWALPage = 0;
    committed.LastWALPage = 0;
    header = committed;
    state.durable = header;
    return OkStatus();
  }
  VYKE_TRY(ReplayHome(file, s.images, committed));
  committed.FirstWALPage = 0;
  committed.LastWALPage = 0;
  VYKE_TRY(file.WriteHeader(committed));
  VYKE_TRY(file.sync());
  VYKE_TRY(ReleaseLogPages(file, committed, s.pages));
  header = committed;
  state.durable = header;
  return OkStatus();
}

}  // namespace

}  // namespace vyke::core
