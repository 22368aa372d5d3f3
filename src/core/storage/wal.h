// Write-ahead log: log pages inside the database file, the commit that writes them, and recovery.
//
// Log page (type WALIndex 7), little-endian. The first log page of a commit:
//   off size content                       off size content
//     0    1 page type 7                    20    8 transaction id
//     1    3 zero                           28    4 total entries of the commit
//     4    4 this page's id                 32    1 committed mark (1 = commit happened)
//     8    4 zero (no predecessor)          33    4 next log page id (0 = none, unaligned)
//    12    4 zero                           37    2 entries on this page
//    16    4 used size                      39    . entries
// Every further log page:
//     0    1 page type 7                    16    4 used size
//     4    4 this page's id                 20    4 next log page id (0 = none)
//     8    4 previous log page id           24    2 entries on this page
//    12    4 continuation length C (below)  26    . entries, or C continuation bytes
// Entry: page id (4; 0 = the header page), stored length L (4), CRC-32 of the L image bytes (4),
// then the L bytes. L is the page's UseSize when 0 < UseSize < 16384, else 16384; 4096 for the
// header. The writer puts one entry on each log page; used size = header length + 12 + L.
//
// Continuation (an extension for images longer than one log page's room, 16333 bytes on a first
// log page and 16346 on a further one): the entry is written with its full L and CRC and as many
// image bytes as fit, filling the page (used size 16384); the rest of it (its tail, at most 51
// bytes) goes to continuation pages: further log pages with no entries, C (> 0) at offset 12 and
// C bytes from offset 26 (used size 26 + C). The continuation bytes of a log form one stream: the
// tails of the overlong entries, in entry order, each starting right after the one before, so
// one continuation page carries the tails of hundreds of full pages. The writer puts the
// continuation pages after the last page entry, before the header entry; a reader fills the
// overlong entries it has met, oldest first, from each continuation page it meets, so a tail
// written right after its own entry reads the same. The total entry count counts each entry
// once. Every entry that fits one log page is laid out exactly as above; an older reader skips
// an overlong entry.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/storage/file.h"
#include "core/storage/header_page.h"
#include "vyke/errors.h"  // ErrWalDamaged

namespace vyke::core {

inline constexpr std::size_t walPHDR = 20;
inline constexpr std::size_t walFirstHdr = 39;
inline constexpr std::size_t walContHdr = 26;
inline constexpr std::size_t walEntryMeta = 12;

inline constexpr std::size_t kWalTxnOff = 20;
inline constexpr std::size_t kWalTotalOff = 28;
inline constexpr std::size_t kWalMarkOff = 32;
inline constexpr std::size_t kWalFirstNextOff = 33;
inline constexpr std::size_t kWalFirstCountOff = 37;
inline constexpr std::size_t kWalContLenOff = 12;
inline constexpr std::size_t kWalNextOff = 20;
inline constexpr std::size_t kWalCountOff = 24;
static_assert(kWalFirstCountOff + 2 == walFirstHdr);
static_assert(kWalCountOff + 2 == walContHdr);

// Room for an entry's image bytes on one log page.
inline constexpr std::size_t kWalFirstRoom = kPageSize - walFirstHdr - walEntryMeta;  // 16333
inline constexpr std::size_t kWalContRoom = kPageSize - walContHdr - walEntryMeta;    // 16346
inline constexpr std::size_t kWalContBytes = kPageSize - walContHdr;  // 16358 per continuation

// What the commit protocol carries from one commit to the next (owned by the page store).
struct WalState {
  HeaderPage durable;          // the header as last made durable at offset 0
  std::vector<PageId> spares;  // pages no committed state names, free for the next log: earlier
                               // commits' log pages and pages taken off the free chain (step 1)
  bool replayed_in_memory = false;  // a read-only recovery put a committed log into the cache
  // A committed log left in the file, not written home (reader processes held older states;
  // process_locks.h): its pages, in chain order. Empty when every commit is home.
  std::vector<PageId> pending_log;
  HeaderPage committed;  // the header as the last commit made it; durable's twin when none pends
  std::vector<PageId> replayed;  // the pages a read-only recovery put into the cache
};

// readEntryCount / readNextWalPage: the format's helpers.
std::uint16_t readEntryCount(ConstPageSpan page, bool is_first);
PageId readNextWalPage(ConstPageSpan page, bool is_first);
// The stored length L of a page image (page id != 0).
std::uint32_t StoredLength(ConstPageSpan image);

// One commit's log writer. Not thread-safe; the caller guarantees nothing else uses the file, the
// cache or the header meanwhile.
class WALWriter {
 public:
  // `header` is the open database's in-memory header (changed by Commit); `state` must outlive.
  WALWriter(std::uint64_t txn_id, File& file, HeaderPage& header, WalState& state);

  // Adds a page image (id != 0), shared, not copied: the caller no longer changes it (images
  // collected from the cache never change). A second image of the same page replaces the first.
  // The header entry is not recorded here: Commit builds it once the log pages are known.
  void RecordPage(PageId id, PageRef image);
  // The commit sequence (see wal.cc). No entries: writes nothing and succeeds.
  Status Commit();
  // The commit when a log is pending or reader processes are live (wal.cc, "Leaving the log
  // pending"): the log, mark included, on spares or fresh pages, then the header naming it; with
  // `write_home`, steps 5 to 7 follow, else the log stays pending. With `guard_header` the
  // header's write and sync hold the header lock (kLockHeader) exclusively. The entries must
  // hold every image of the pending log too.
  Status CommitSwitching(bool write_home, bool guard_header);
  // Writes the pending log's images (recorded) home and clears the log: steps 5 to 7 for the log
  // `state.pending_log`, with `header` as its commit made it.
  Status WritePendingHome();
  std::size_t entry_count() const { return entries_.size(); }
  // The images recorded, by page id.
  std::vector<std::pair<PageId, PageRef>> Images() const;

  // Writes the log chain (every entry, then the header image) to the log pages taken in step 1;
  // returns their ids. Taking pages off the free chain (step 1) writes and syncs the header.
  Result<std::vector<PageId>> writeWALPages();
  // Sets the committed mark on the first log page (the image written by writeWALPages).
  Status markCommitted(PageId first);

 private:
  struct Entry {
    PageId id;
    PageRef image;
  };
  // Pages per write of a run of neighbouring pages (512 KiB).
  static constexpr std::size_t kWriteRun = 32;
  Result<std::vector<PageId>> TakeLogPages(std::size_t n);
  // Step 5: every entry's image to its home position.
  Status writeHome();
  // Step 4's failure: the mark taken back, or ErrCommitUncertain when that fails too.
  Status retractMark(PageId first, Error cause);
  // Steps 5 to 7, once the commit has happened.
  Status finishCommit(std::vector<PageId>& log);
  // Step 1b: moves up to `want` pages from the free chain to the spares (see wal.cc).
  Status TakeFromFreeChain(std::size_t want);

  std::uint64_t txn_id_;
  File& file_;
  HeaderPage& header_;
  WalState& state_;
  std::vector<Entry> entries_;
  std::unordered_map<PageId, std::size_t> index_;
  PageImage first_page_;  // the first log page as written, for markCommitted
  bool premark_ = false;  // writeWALPages writes the first page with its mark set
  bool switching_ = false;  // log pages from the spares and fresh ids only
};

// `cause`, a failure after a commit has happened (its log and mark durable), as an error of kind
// ErrCommittedUnfinished whose message ends with the cause's.
Error CommittedUnfinished(Error cause);

// Recovery at open. `header` is the header read at open (validated); on success it is the
// header from then on (log pointers cleared) and `state->durable` equals it. Read-only: nothing
// is written; a committed log's images go into the cache as clean entries instead, and
// `state->replayed_in_memory` says so.
Status RecoverWAL(File& file, HeaderPage& header, WalState& state, bool read_only);
// Writes the first 4096 bytes of `image` at offset 0.
Status recoverHeader(File& file, ConstByteSpan image);
// Gives `pages` back as pushes onto the free chain: their free images (the first linking to the
// current head), sync, then the header naming the last as head, sync. Updates `header`.
// With `shrink`, those of `pages` that form the file's tail (NextFreePage - 1, NextFreePage - 2,
// ...) are not pushed: the same header write lowers NextFreePage past them, and once it is synced
// the file is cut to the new end and synced again. A crash before the cut leaves a longer file
// whose surplus no header names; one before the header leaves them leaked or free, as without it.
Status ReleaseLogPages(File& file, HeaderPage& header, const std::vector<PageId>& pages,
                       bool shrink = false);

}  // namespace vyke::core
