#include "core/index/compose_chain_memo.h"

#include <algorithm>
#include <cstring>

namespace vyke::core {
namespace {

int cmpKey(ConstByteSpan a, ConstByteSpan b) { return composeCmp(a, b); }

Bytes keyAt(const std::byte* image, std::size_t len, std::size_t i) {
  const std::byte* e = image + kIndexHeadSize + i * len;
  return Bytes(e, e + (len - 8));
}

}  // namespace

std::unique_ptr<ComposeMemo> ComposeMemo::Build(HandleDb& h, PageId entryPage) {
  auto memo = std::make_unique<ComposeMemo>();
  ChainGuard guard;
  for (PageId id = entryPage; id != 0;) {
    if (!guard.Step(id)) return nullptr;  // a loop: only a damaged file has one
    auto page = ViewChainPage(h, id, 9);
    if (!page) return nullptr;
    if (memo->entry_len_ == 0) memo->entry_len_ = page->entry_len();
    if (page->entry_len() != memo->entry_len_) return nullptr;
    memo->pages_.push_back(Page{id, 0, {}, {}});
    memo->Note(memo->pages_.size() - 1, page->image->data());
    id = NextPageOf(page->image->data());
  }
  if (memo->pages_.empty()) return nullptr;
  memo->Reindex();
  return memo;
}

bool ComposeMemo::Matches(std::size_t pos, const ChainPage& page) const {
  const Page& p = pages_[pos];
  if (page.id != p.id || page.entry_len() != entry_len_ || page.count() != p.count) return false;
  if (p.count == 0) return true;
  const std::size_t kl = key_len();
  return std::memcmp(page.entry(0).data(), p.min.data(), kl) == 0 &&
         std::memcmp(page.entry(p.count - 1).data(), p.max.data(), kl) == 0;
}

void ComposeMemo::Note(std::size_t pos, const std::byte* image) {
  Page& p = pages_[pos];
  const bool was_empty = p.count == 0;
  p.count = LoadLE32(image + kIdxCountOff);
  if (p.count == 0) {
    p.min.clear();
    p.max.clear();
  } else {
    p.min = keyAt(image, entry_len_, 0);
    p.max = keyAt(image, entry_len_, p.count - 1);
  }
  // A page of an ordered chain that takes or loses keys through Place and delete still lies
  // between its neighbours; only a page that turns empty or non-empty changes the index. (A
  // first-fit chain does not use the order of by_min_.)
  if (was_empty != (p.count == 0)) Reindex();
}

void ComposeMemo::Insert(std::size_t after, PageId id, const std::byte* image) {
  pages_.insert(pages_.begin() + static_cast<std::ptrdiff_t>(after + 1), Page{id, 0, {}, {}});
  Note(after + 1, image);
  Reindex();  // positions behind the new page moved
}

void ComposeMemo::Reindex() {
  by_min_.clear();
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i].count != 0) by_min_.push_back(i);
  }
  std::stable_sort(by_min_.begin(), by_min_.end(), [&](std::size_t a, std::size_t b) {
    return cmpKey(pages_[a].min, pages_[b].min) < 0;
  });
  ordered_ = true;
  for (std::size_t j = 1; j < by_min_.size(); ++j) {
    if (cmpKey(pages_[by_min_[j - 1]].max, pages_[by_min_[j]].min) > 0) {
      ordered_ = false;
      break;
    }
  }
}

std::vector<std::size_t> ComposeMemo::Holding(ConstByteSpan key) const {
  std::vector<std::size_t> out;
  if (ordered_) {
    // The pages holding the key are the ones just before the first page starting above it.
    auto it = std::upper_bound(
        by_min_.begin(), by_min_.end(), key,
        [&](ConstByteSpan k, std::size_t i) { return cmpKey(k, pages_[i].min) < 0; });
    while (it != by_min_.begin()) {
      --it;
      if (cmpKey(pages_[*it].max, key) < 0) break;
      out.push_back(*it);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    const Page& p = pages_[i];
    if (p.count != 0 && cmpKey(p.min, key) <= 0 && cmpKey(key, p.max) <= 0) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> ComposeMemo::Meeting(std::optional<ConstByteSpan> start,
                                              std::optional<ConstByteSpan> end, bool startInclusive,
                                              bool endInclusive) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    const Page& p = pages_[i];
    if (p.count == 0) continue;
    if (start) {
      const int c = cmpKey(p.max, *start);
      if (c < 0 || (c == 0 && !startInclusive)) continue;
    }
    if (end) {
      const int c = cmpKey(p.min, *end);
      if (c > 0 || (c == 0 && !endInclusive)) continue;
    }
    out.push_back(i);
  }
  return out;
}

std::optional<ComposeMemo::Target> ComposeMemo::Place(ConstByteSpan key) const {
  if (!ordered_ || by_min_.empty()) {
    // First-fit (or a chain of empty pages, any of which takes the key): a new page goes at the
    // end when none has room.
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      if (HasRoom(pages_[i])) return Target{i, true};
    }
    return std::nullopt;
  }
  std::vector<std::size_t> holding = Holding(key);
  for (std::size_t i : holding) {
    if (HasRoom(pages_[i])) return Target{i, true};
  }
  std::size_t pos;
  if (!holding.empty()) {
    pos = holding.back();
  } else {
    // Between two pages (or before the first): the page before takes it, as its new largest.
    auto it = std::upper_bound(
        by_min_.begin(), by_min_.end(), key,
        [&](ConstByteSpan k, std::size_t i) { return cmpKey(k, pages_[i].min) < 0; });
    pos = it == by_min_.begin() ? by_min_.front() : *std::prev(it);
  }
  return Target{pos, HasRoom(pages_[pos])};
}

std::optional<std::size_t> ComposeMemo::EmptyPage() const {
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i].count == 0) return i;
  }
  return std::nullopt;
}

}  // namespace vyke::core
