// Test helpers for the primary tree: a HandleDb that counts reads and fails chosen ones, and
// builders for hand-made trees.
#pragma once

#include <map>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/primary_handler.h"
#include "support/mem_handle.h"

namespace vyke::testing {

// Forwards to a MemHandle; counts views per page and can fail the n-th view or every edit of one
// page.
class FaultyHandle : public core::HandleDb {
 public:
  explicit FaultyHandle(MemHandle& inner) : in_(inner) {}

  // Views of `id` fail from the (n + 1)-th on (n = 0: all of them).
  void FailViewsOf(core::PageId id, int n) {
    view_fail_id_ = id;
    views_left_ = n;
  }
  void FailEditsOf(core::PageId id) { edit_fail_id_ = id; }
  int views(core::PageId id) const {
    auto it = views_.find(id);
    return it == views_.end() ? 0 : it->second;
  }
  int edits() const { return edits_; }

  core::PageId NewPage() override { return in_.NewPage(); }
  void FreePage(core::PageId id) override { in_.FreePage(id); }
  Status SavePage(core::PageId id, core::ConstPageSpan image) override {
    return in_.SavePage(id, image);
  }
  Status ReadPage(core::PageId id, core::PageSpan out) override {
    if (id == view_fail_id_ && views_left_-- <= 0) return Error::Msg("injected read failure");
    return in_.ReadPage(id, out);
  }
  Result<core::PageRef> ViewPage(core::PageId id) override {
    ++views_[id];
    if (id == view_fail_id_ && views_left_-- <= 0) return Error::Msg("injected read failure");
    return in_.ViewPage(id);
  }
  Result<core::PagePtr> EditPage(core::PageId id) override {
    ++edits_;
    if (id == edit_fail_id_) return Error::Msg("injected edit failure");
    return in_.EditPage(id);
  }
  Status PutPage(core::PageId id, core::PagePtr image) override {
    return in_.PutPage(id, std::move(image));
  }
  // Records each read-ahead hint.
  void Prefetch(std::span<const core::PageId> ids) override {
    prefetches.emplace_back(ids.begin(), ids.end());
  }
  std::vector<std::vector<core::PageId>> prefetches;

 private:
  MemHandle& in_;
  core::PageId view_fail_id_ = 0;
  int views_left_ = 0;
  core::PageId edit_fail_id_ = 0;
  std::map<core::PageId, int> views_;
  int edits_ = 0;
};

inline core::Bytes Key(std::uint64_t k) {
  core::Bytes out(8);
  core::StoreBE64(out.data(), k);
  return out;
}

// A leaf holding `keys`, each naming data page `dp` (or the key itself when dp is 0). Not linked.
inline core::PageId BuildLeaf(core::HandleDb& h, const std::vector<std::uint64_t>& keys,
                              core::PageId dp = 0) {
  core::btNode leaf = core::btNew(h, /*isLeaf=*/true);
  for (std::uint64_t k : keys) {
    core::btInsEntry(leaf, core::btMakeEntry(Key(k), dp ? dp : static_cast<core::PageId>(k)),
                     leaf.count());
  }
  core::btSave(h, leaf);
  return leaf.pageID();
}

// Links the leaves both ways in the order given and puts an internal root over them whose keys
// are the leaves' first keys (`seps` when given).
inline core::PageId BuildRoot(core::HandleDb& h, const std::vector<core::PageId>& leaves,
                              const std::vector<std::uint64_t>& seps) {
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::optional<core::btNode> n = core::btEdit(h, leaves[i]);
    n->setPrePage(i > 0 ? leaves[i - 1] : 0);
    n->setNextPage(i + 1 < leaves.size() ? leaves[i + 1] : 0);
  }
  core::btNode root = core::btNew(h, /*isLeaf=*/false);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    core::btInsEntry(root, core::btMakeEntry(Key(seps[i]), leaves[i]), root.count());
  }
  core::btSave(h, root);
  return root.pageID();
}

// The keys of a leaf, in order.
inline std::vector<std::uint64_t> LeafKeys(MemHandle& h, core::PageId id) {
  std::optional<core::btNodeView> n = core::btLoad(h, id);
  std::vector<std::uint64_t> out;
  for (std::uint32_t i = 0; i < n->count(); ++i) out.push_back(core::LoadBE64(n->entryPtr(i)));
  return out;
}

// Restores BTreeFillFactor when the test ends.
class FillFactorScope {
 public:
  explicit FillFactorScope(int factor) : old_(core::BTreeFillFactor) {
    core::BTreeFillFactor = factor;
  }
  ~FillFactorScope() { core::BTreeFillFactor = old_; }

 private:
  int old_;
};

// A table of rows behind a PrimaryHandler, with a model of what it must hold (row key -> stored
// row). Row images are a version byte and one 8-byte field, by default the row key itself.
struct PrimaryTable {
  MemHandle h;
  core::PrimaryHandler handler;
  core::PageId root = 0;
  std::map<std::uint64_t, core::Bytes> model;

  static core::Bytes Image(std::uint64_t field, std::size_t extra = 0) {
    core::Bytes img(1 + 8 + extra, std::byte{0});
    img[0] = std::byte{1};
    core::StoreBE64(img.data() + 1, field);
    return img;
  }
  Status Insert(std::uint64_t key, const core::Bytes& image) {
    Result<core::PageId> r = handler.Insert(h, root, Key(key), key, image, 8);
    if (!r) return std::move(r).error();
    core::Bytes stored = Key(key);
    stored.insert(stored.end(), image.begin(), image.end());
    model[key] = stored;
    return OkStatus();
  }
  Status Insert(std::uint64_t key) { return Insert(key, Image(key)); }
  Status Delete(std::uint64_t key) {
    Status s = handler.DeleteByPK(h, root, key);
    if (s) model.erase(key);
    return s;
  }
};

}  // namespace vyke::testing
