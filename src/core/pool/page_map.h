// A map from page id to a value, made for the page cache: a lookup is a multiply, a shift and
// usually one probe of a flat table, and a value never moves while it is in the map, so the
// cache keeps pointers to its entries (its eviction lists link them) across insertions and
// erasures of other pages.
//
// Values live in chunks of kChunk slots that are never moved or freed before the map is; an
// erased value's slot is reset to T{} and reused. The table is open addressing with linear
// probing over (id, slot) cells, at most half full, and an erasure shifts the cells behind the
// gap back (no tombstones), so a probe always ends at the first empty cell. The last value found
// is remembered, because callers often ask for the same page several times in a row.
//
// Not thread-safe: the owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/page/page.h"

namespace vyke::core {

template <class T>
class PageMap {
 public:
  PageMap() { Rehash(kMinBits); }

  std::size_t size() const { return size_; }

  // The value of `id`, or null.
  T* Find(PageId id) const {
    if (memo_ != nullptr && memo_id_ == id) return memo_;
    for (std::size_t i = Home(id);; i = (i + 1) & mask_) {
      const Cell& c = cells_[i];
      if (c.slot == kEmpty) return nullptr;
      if (c.id == id) {
        memo_id_ = id;
        memo_ = &At(c.slot);
        return memo_;
      }
    }
  }

  // The value of `id`, made (T{}) when there was none; second tells whether it was made.
  std::pair<T*, bool> TryEmplace(PageId id) {
    if (T* found = Find(id)) return {found, false};
    if ((size_ + 1) * 2 > cells_.size()) Rehash(bits_ + 1);
    std::size_t i = Home(id);
    while (cells_[i].slot != kEmpty) i = (i + 1) & mask_;
    std::uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = used_slots_++;
      if ((slot & (kChunk - 1)) == 0) chunks_.push_back(std::make_unique<T[]>(kChunk));
    }
    cells_[i] = {id, slot};
    ++size_;
    memo_id_ = id;
    memo_ = &At(slot);
    return {memo_, true};
  }

  // Removes `id` (nothing when absent); its value is reset to T{} at once.
  void Erase(PageId id) {
    std::size_t i = Home(id);
    for (;; i = (i + 1) & mask_) {
      if (cells_[i].slot == kEmpty) return;
      if (cells_[i].id == id) break;
    }
    if (memo_id_ == id) memo_ = nullptr;
    At(cells_[i].slot) = T{};
    free_.push_back(cells_[i].slot);
    --size_;
    // Backward shift: each later cell of the run moves into the gap unless its home lies
    // cyclically in (gap, cell], for then its probe starts past the gap and finds it anyway.
    for (std::size_t j = (i + 1) & mask_; cells_[j].slot != kEmpty; j = (j + 1) & mask_) {
      const std::size_t home = Home(cells_[j].id);
      const bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (reachable) continue;
      cells_[i] = cells_[j];
      i = j;
    }
    cells_[i] = Cell{};
  }

  // Calls f(id, value) for every value; f must not add or erase.
  template <class F>
  void ForEach(F&& f) {
    for (const Cell& c : cells_) {
      if (c.slot != kEmpty) f(c.id, At(c.slot));
    }
  }

  void Clear() {
    chunks_.clear();
    free_.clear();
    used_slots_ = 0;
    size_ = 0;
    memo_ = nullptr;
    cells_.clear();
    Rehash(kMinBits);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kChunkBits = 5;
  static constexpr std::uint32_t kChunk = 1u << kChunkBits;
  static constexpr unsigned kMinBits = 6;
  struct Cell {
    PageId id = 0;
    std::uint32_t slot = kEmpty;
  };

  // Fibonacci hashing: the top bits of id times 2^64 / golden ratio, which spreads runs of
  // consecutive page ids over the whole table.
  std::size_t Home(PageId id) const {
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }
  T& At(std::uint32_t slot) const { return chunks_[slot >> kChunkBits][slot & (kChunk - 1)]; }

  void Rehash(unsigned bits) {
    std::vector<Cell> old = std::move(cells_);
    bits_ = bits;
    cells_.assign(std::size_t{1} << bits, Cell{});
    mask_ = cells_.size() - 1;
    for (const Cell& c : old) {
      if (c.slot == kEmpty) continue;
      std::size_t i = Home(c.id);
      while (cells_[i].slot != kEmpty) i = (i + 1) & mask_;
      cells_[i] = c;
    }
  }

  std::vector<Cell> cells_;
  unsigned bits_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::vector<std::uint32_t> free_;
  std::uint32_t used_slots_ = 0;
  mutable PageId memo_id_ = 0;
  mutable T* memo_ = nullptr;
};

}  // namespace vyke::core
