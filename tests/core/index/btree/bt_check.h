// Structural checker of a primary-key B+tree and the data pages behind it, for tests.
//
// CheckPrimaryTree walks the whole tree from the root and checks:
//   - every node: Type 5, IndexType 2, EntryLen 12, UseSize = 32 + 12 * Count, IsLeaf 0 or 1;
//     internal nodes have entries and no leaf links;
//   - keys strictly ascending in every node (entry 0 of internal nodes aside), and each subtree
//     within its parent's separators
//     (entry i >= 1 of an internal node is <= every key below child i and > every key below
//     child i - 1; entry 0 acts as minus infinity);
//   - all leaves at one depth; an empty leaf only as the root or as the only child of its parent;
//   - the leaf chain, forwards through NextPage and backwards through PrePage, visits exactly the
//     leaves in key order, with 0 at both ends;
// and, when `opts.rows` is set, the data pages the leaves name:
//   - Type 2, records tiling 40..UseSize exactly with Count records, MinPK <= MaxPK bounding every
//     live key;
//   - every leaf entry names a page holding a live row with that row key, equal to the model's
//     stored row when a model is given; every live row on those pages has an entry naming its
//     page; the model's keys are exactly the tree's keys;
// and, when `opts.all_pages` is set, that the handle holds no page but the tree's nodes and data
// pages (nothing leaked).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/datapage/data_page.h"
#include "support/mem_handle.h"

namespace vyke::testing {

struct TreeShape {
  int depth = 0;  // 1 = a leaf root
  std::size_t nodes = 0;
  std::size_t leaves = 0;
  std::size_t entries = 0;
  std::size_t data_pages = 0;
};

struct TreeCheckOptions {
  bool rows = true;        // check the data pages and the rows behind the entries
  bool all_pages = false;  // the handle holds this tree and its data pages only
  const std::map<std::uint64_t, core::Bytes>* model = nullptr;  // key -> stored row
};

class PrimaryTreeChecker {
 public:
  PrimaryTreeChecker(MemHandle& h, TreeCheckOptions opts) : h_(h), opts_(opts) {}

  ::testing::AssertionResult Check(core::PageId root, TreeShape* shape_out) {
    if (root == 0) {
      if (opts_.model && !opts_.model->empty()) fail("empty tree but the model holds rows");
    } else {
      walk(root, 1, std::nullopt, std::nullopt, /*only_child=*/true);
      checkChain();
      if (opts_.rows) checkRows();
    }
    if (opts_.all_pages && err_.str().empty()) checkAllPages();
    if (shape_out) *shape_out = shape_;
    if (err_.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << err_.str();
  }

 private:
  using Key = std::uint64_t;

  void fail(const std::string& what) {
    if (++errors_ <= 20) err_ << what << "\n";
  }
  std::string at(core::PageId id) { return " (page " + std::to_string(id) + ")"; }

  // Returns false when the node is unusable.
  bool walk(core::PageId id, int depth, std::optional<Key> lo, std::optional<Key> hi,
            bool only_child) {
    if (depth > core::kBtMaxDepth) return fail("tree deeper than possible" + at(id)), false;
    if (!h_.Has(id)) return fail("missing node" + at(id)), false;
    if (!seen_.insert(id).second) return fail("node reached twice" + at(id)), false;
    tree_pages_.insert(id);
    const std::byte* p = h_.Page(id).data();
    core::IndexHead head = core::IndexHead::Read(p);
    if (head.Hdr.Type != core::IndexDataIndex || head.IndexType != core::IndexTypePrimary ||
        head.EntryLen != core::kBtEntryLen || head.IsLeaf > 1 || head.Hdr.PageID != id) {
      return fail("bad node head" + at(id)), false;
    }
    if (head.Count > core::kBtMaxEntries) return fail("too many entries" + at(id)), false;
    if (head.Hdr.UseSize != core::kIndexHeadSize + core::kBtEntryLen * head.Count) {
      fail("UseSize does not match Count" + at(id));
    }
    ++shape_.nodes;
    auto key = [&](std::uint32_t i) { return core::LoadBE64(p + 32 + 12 * i); };
    auto pid = [&](std::uint32_t i) { return core::LoadBE32(p + 32 + 12 * i + 8); };
    // Entry 0 of an internal node acts as minus infinity: later inserts below it may go under
    // its key, which is then left as it was.
    for (std::uint32_t i = head.IsLeaf == 1 ? 1 : 2; i < head.Count; ++i) {
      if (key(i - 1) >= key(i)) fail("keys not ascending" + at(id));
    }
    if (head.IsLeaf == 1) {
      if (leaf_depth_ == 0) leaf_depth_ = depth;
      if (depth != leaf_depth_) fail("leaves at different depths" + at(id));
      if (head.Count == 0 && !only_child) fail("empty leaf with siblings" + at(id));
      ++shape_.leaves;
      shape_.depth = std::max(shape_.depth, depth);
      leaves_in_order_.push_back(id);
      for (std::uint32_t i = 0; i < head.Count; ++i) {
        Key k = key(i);
        if ((lo && k < *lo) || (hi && k >= *hi)) fail("leaf key outside its separators" + at(id));
        entries_.push_back({k, pid(i)});
      }
      shape_.entries += head.Count;
      return true;
    }
    if (head.Count == 0) return fail("internal node without entries" + at(id)), false;
    if (head.Hdr.PrePage != 0 || head.Hdr.NextPage != 0) fail("internal node with links" + at(id));
    for (std::uint32_t i = 0; i < head.Count; ++i) {
      std::optional<Key> clo = lo, chi = hi;
      if (i > 0) {
        if ((lo && key(i) < *lo) || (hi && key(i) >= *hi)) {
          fail("separator outside its parent's range" + at(id));
        }
        clo = key(i);
      }
      if (i + 1 < head.Count) chi = key(i + 1);
      walk(pid(i), depth + 1, clo, chi, head.Count == 1);
    }
    return true;
  }

  void checkChain() {
    if (leaves_in_order_.empty()) return;
    std::vector<core::PageId> fwd;
    core::PageId prev = 0;
    for (core::PageId id = leaves_in_order_.front(); id != 0 && fwd.size() <= seen_.size();) {
      if (!h_.Has(id)) return fail("leaf chain names a missing page" + at(id));
      const std::byte* p = h_.Page(id).data();
      if (core::PrePageOf(p) != prev) fail("PrePage does not name the previous leaf" + at(id));
      fwd.push_back(id);
      prev = id;
      id = core::NextPageOf(p);
    }
    if (fwd != leaves_in_order_) fail("leaf chain differs from the leaves in key order");
  }

  // The live rows of one data page, sorted by key, with a mark for each row an entry names.
  struct PageRows {
    std::vector<std::pair<Key, std::uint32_t>> rows;  // key, record offset
    std::vector<bool> named;
  };

  void checkRows() {
    std::unordered_map<core::PageId, PageRows> pages;
    PageRows* cur = nullptr;
    core::PageId cur_id = 0;
    std::map<Key, core::Bytes>::const_iterator m;
    if (opts_.model) m = opts_.model->begin();
    // Entries come in key order, as the model does.
    for (const auto& [k, dp] : entries_) {
      if (!cur || dp != cur_id) {
        auto [it, fresh] = pages.try_emplace(dp);
        cur = &it->second;
        cur_id = dp;
        if (fresh) {
          tree_pages_.insert(dp);
          if (!h_.Has(dp)) {
            fail("entry names a missing (released) data page" + at(dp));
          } else {
            checkDataPage(dp, cur->rows);
          }
          std::sort(cur->rows.begin(), cur->rows.end());
          cur->named.assign(cur->rows.size(), false);
        }
      }
      auto lo = std::lower_bound(cur->rows.begin(), cur->rows.end(), std::pair(k, 0u));
      std::size_t n = 0;
      for (auto it = lo; it != cur->rows.end() && it->first == k; ++it, ++n) {
        cur->named[it - cur->rows.begin()] = true;
      }
      if (n == 0)
        fail("entry " + std::to_string(k) + " names a page without its live row" + at(dp));
      if (n > 1) fail("key " + std::to_string(k) + " has several live rows" + at(dp));
      if (!opts_.model) continue;
      for (; m != opts_.model->end() && m->first < k; ++m) {
        fail("model row " + std::to_string(m->first) + " is missing from the tree");
      }
      if (m == opts_.model->end() || m->first != k) {
        fail("tree holds key " + std::to_string(k) + " that the model lacks");
        continue;
      }
      if (n == 1) {
        const std::byte* rec = h_.Page(dp).data() + lo->second;
        core::ConstByteSpan row(rec + 4, core::LoadLE32(rec) & ~core::kDeletedFlag);
        if (!std::equal(row.begin(), row.end(), m->second.begin(), m->second.end())) {
          fail("row " + std::to_string(k) + " differs from the model");
        }
      }
      ++m;
    }
    if (opts_.model) {
      for (; m != opts_.model->end(); ++m) {
        fail("model row " + std::to_string(m->first) + " is missing from the tree");
      }
    }
    shape_.data_pages = pages.size();
    for (const auto& [dp, p] : pages) {
      for (std::size_t i = 0; i < p.rows.size(); ++i) {
        if (!p.named[i]) {
          fail("live row " + std::to_string(p.rows[i].first) + " has no entry naming its page" +
               at(dp));
        }
      }
    }
  }

  void checkDataPage(core::PageId dp, std::vector<std::pair<Key, std::uint32_t>>& rows) {
    const std::byte* p = h_.Page(dp).data();
    if (core::PageTypeOf(p) != core::DataIndex || core::PageIdOf(p) != dp) {
      return fail("bad data page header" + at(dp));
    }
    std::uint32_t use = core::UseSizeOf(p);
    std::uint32_t count = core::LoadLE32(p + core::kDataCountOff);
    if (use < core::kDataHdrSize || use > core::kPageSize) return fail("bad UseSize" + at(dp));
    std::uint32_t off = core::kDataHdrSize, n_records = 0;
    Key min = core::LoadBE64(p + core::kDataMinPKOff),
        max = core::LoadBE64(p + core::kDataMaxPKOff);
    if (min > max) fail("MinPK above MaxPK" + at(dp));
    while (off + 4 <= use) {
      std::uint32_t word = core::LoadLE32(p + off);
      std::uint32_t n = word & ~core::kDeletedFlag;
      if (off + 4 + n > use) break;
      ++n_records;
      if (!(word & core::kDeletedFlag) && n >= 8) {
        Key k = core::LoadBE64(p + off + 4);
        if (k < min || k > max) fail("live key outside MinPK..MaxPK" + at(dp));
        rows.emplace_back(k, off);
      }
      off += 4 + n;
    }
    if (off != use) fail("records do not tile the page up to UseSize" + at(dp));
    if (n_records != count) fail("Count differs from the records" + at(dp));
  }

  void checkAllPages() {
    // Every tree page exists (checked above), so any surplus in the handle is a leaked page.
    if (h_.live_pages() != tree_pages_.size()) {
      fail("handle holds " + std::to_string(h_.live_pages()) + " pages, tree and data pages " +
           std::to_string(tree_pages_.size()) + " (leaked pages)");
    }
  }

  MemHandle& h_;
  TreeCheckOptions opts_;
  std::ostringstream err_;
  int errors_ = 0;
  TreeShape shape_;
  int leaf_depth_ = 0;
  std::set<core::PageId> seen_;
  std::set<core::PageId> tree_pages_;
  std::vector<core::PageId> leaves_in_order_;
  std::vector<std::pair<Key, core::PageId>> entries_;
};

inline ::testing::AssertionResult CheckPrimaryTree(MemHandle& h, core::PageId root,
                                                   TreeCheckOptions opts = {},
                                                   TreeShape* shape = nullptr) {
  return PrimaryTreeChecker(h, opts).Check(root, shape);
}

}  // namespace vyke::testing
