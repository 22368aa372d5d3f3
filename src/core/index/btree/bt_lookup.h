// Row lookups by row key in a primary tree, one after another (a query reading the rows that a
// secondary index names).
//
// Each lookup answers exactly what PrimaryHandler::Search answers for the key: the descent of
// BTreePKSearch to the leaf entry of the key, then the first live row (page order) on the data
// page that entry names whose row key is the key. What is kept between lookups is only what the
// next one would read again: the views of the nodes on the last descent (a node is read from the
// cache again only when routing leaves the kept path) and the last data page with the row keys
// of its records walked so far (a page is walked once, however many of its rows are asked for).
// Row keys of one index key arrive in ascending order, so consecutive lookups mostly share the
// whole path and often the data page.
//
// When lookups walk a leaf's data pages one after the other (each new data page is the one the
// leaf names right after the last: rows of many neighbouring pages are asked for, as a query
// whose index key many rows share asks), the data pages the rest of the leaf and the next leaf
// name are read ahead, so that neighbouring pages come with one read of the file. A lookup that skips a page reads
// nothing ahead: pages are read ahead only while every page so far was wanted.
//
// The kept views are of pages as they were: whoever changes the tree or its data pages calls
// Reset before the next lookup. At most kBtMaxDepth nodes and one data page are held.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/datapage/data_page.h"

namespace vyke::core {

class BTreePKLookup {
 public:
  // `handle` must outlive the lookup.
  explicit BTreePKLookup(HandleDb& handle) : handle_(&handle) {}

  // The stored row with row key `key` in the tree whose root is `root`, as a view valid until
  // the next call of Find or Reset; nullopt when the tree is empty, a node or the data page
  // cannot be read, the key has no entry or its page holds no live row of that key.
  std::optional<ConstByteSpan> Find(PageId root, std::uint64_t key);
  // Drops every kept view.
  void Reset();

 private:
  // The data page of the last lookup and how far its records have been walked. A key above every
  // live row key walked so far is looked for from there on (the records before hold none of
  // it); any other key walks the page from its start.
  struct Page {
    PageId id = 0;
    std::optional<DataPageView> view;
    bool walked = false;      // every record has been walked
    std::uint64_t last = 0;   // the largest live row key walked (valid once `any`)
    bool any = false;         // a live row of at least 8 bytes has been walked
    std::uint32_t next = 0;   // the walk: the next record's offset
    std::uint32_t index = 0;  // the walk: the next record's number
  };
  // The leaf entry's data page for `key`, as BTreePKSearch finds it.
  std::optional<PageId> leafEntry(PageId root, ConstByteSpan key);
  // The first live row of `key` on the kept page (FindRecordByIndexKey at offset 0).
  std::optional<ConstByteSpan> findOnPage(std::uint64_t key);
  // Before the data page of the last descent's leaf entry is viewed (see the top).
  void readAhead();
  // The most data pages one read-ahead names.
  static constexpr std::size_t kReadAhead = 32;

  HandleDb* handle_;
  std::vector<std::pair<PageId, btNodeView>> path_;  // the last descent, root first
  Page page_;
  std::uint32_t leaf_at_ = 0;  // the leaf entry of the last descent
  PageId ahead_leaf_ = 0;      // the leaf whose data pages were read ahead up to entry ahead_to_
  std::uint32_t ahead_to_ = 0;
  PageId ahead_done_ = 0;      // the leaf before it, read ahead to its end
};

}  // namespace vyke::core
