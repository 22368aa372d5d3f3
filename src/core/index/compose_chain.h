// The compose chain index (index type 4): maps an index key to the row key of the row that has
// it, in a chain of entry pages each sorted on its own (entry layout in
// core/index/composepage/compose_entry_page.h). `entryPage` is the chain's first page (0 = empty
// index); it is set by the first insert and never changes afterwards: emptied pages stay in the
// chain (a later split fills them again).
//
// An index whose directory enrolled it (chain_memo.h) is served through an in-memory map of its
// pages' key ranges (compose_chain_memo.h): each operation reads only the pages that can hold its
// key, and inserts keep the chain ordered by splitting full pages. Without the map every page is
// read, and inserts are first-fit; both kinds of chain are valid for every reader.
#pragma once

#include "core/index/chain.h"
#include "core/index/composepage/compose_entry_page.h"
#include "core/index/handler.h"

namespace vyke::core {

// The registry's entry object for compose chains.
class ComposeEntry final : public IEntry {
 public:
  IDateEntry& DataEntry() override;
};

class ComposeChainHandler final : public IndexHandler {
 public:
  // Removes the entry with the first keyLen bytes of `indexKey` and row key `pkID` (0 = any
  // entry with that key) from the first page that has it. ErrNotFound when no page has it (also
  // for a key shorter than the key part); a page read error is returned.
  Status Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                std::uint64_t pkID) override;
  // Empty: compose entries name rows, not data pages.
  std::vector<PageId> GetDataPageIDs(HandleDb& h, PageId entryPage) override;
  // Puts the entry in order into a page of the chain: through the map, the page whose key range
  // takes it (a full one is split: an empty page of the chain, or a new page linked after it,
  // takes part of its entries); otherwise the first page with room. When none has room, a new
  // page is linked after the last one (the first page of an empty index becomes its entry page). errShortIndexKey for a key shorter than keyLen (or than the chain's key part).
  Result<PageId> Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, std::uint64_t pkID,
                        ConstByteSpan rowData, int keyLen) override;
  // Hands `fn` the 8-byte row key of every entry of the whole chain within the bounds (compared
  // byte by byte with the key part, a proper prefix first), in key order (pages are merged; equal
  // keys in chain order), or in descending order when `reverse`. Through the map only the pages
  // whose key ranges meet the bounds are read. A page that cannot be read ends the chain.
  Status RangeScan(HandleDb& h, PageId entryPage, std::optional<ConstByteSpan> startKey,
                   std::optional<ConstByteSpan> endKey, bool startInclusive, bool endInclusive,
                   bool reverse, const ScanFn& fn) override;
  // Empty.
  std::vector<Bytes> ReadDataPageRows(HandleDb& h, PageId dpID) override;
  // The 8-byte row key of an entry with this key, searching the pages in chain order; nullopt
  // when none has it, for a key shorter than the key part, or when a page cannot be read.
  std::optional<Bytes> Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                              int keyLen) override;
  // Replaces this row's entry: the entry (oldKey, pkID) out, (newKey, pkID) in; nothing is
  // written when the two keys are equal. ErrNotFound, with nothing inserted, when the row has no
  // entry under oldKey.
  Status Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey, ConstByteSpan newKey,
                ConstByteSpan rowData, std::uint64_t pkID, int keyLen) override;
  // Frees the chain's first pages (up to maxPages) and returns the page after them: the rest of
  // the chain. ErrChainCycle for a chain that loops back; a page that is no entry page fails the
  // call unfreed.
  Result<PageId> ReleasePages(HandleDb& h, PageId entryPage, std::size_t maxPages) override;

  Status deleteEntry(HandleDb& h, PageId entryPage, ConstByteSpan indexKey, std::uint64_t pkID);
  // The page-level half (ComposeEntryPage).
  IDateEntry& getDataEntry();
};

}  // namespace vyke::core
