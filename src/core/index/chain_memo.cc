/*
 * Keeps one process-wide registry of memo slots, keyed by handle and entry page, each slot
 * counting the owners that enrolled it. Enroll adds one owner per distinct page, and Reset removes
 * them, clearing each slot's map and erasing a slot when its count reaches zero. FindMemoSlot
 * hands out pointers into the std::map, whose nodes do not move when other slots are added or
 * erased.
 */
#include "core/index/chain_memo.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace vyke::core {
namespace {

struct Registry {
  std::mutex mu;  // guards slots (not the maps inside them: see chain_memo.h)
  std::map<std::pair<const HandleDb*, PageId>, MemoSlot> slots;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

MemoSlot* FindMemoSlot(const HandleDb& h, PageId entryPage) {
  if (entryPage == 0) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.slots.find({&h, entryPage});
  return it == r.slots.end() ? nullptr : &it->second;
}

ChainMemos::ChainMemos(ChainMemos&& other) noexcept
    : h_(other.h_), enrolled_(std::move(other.enrolled_)) {
  // Emptying the source's list keeps its destructor's Reset from releasing these enrolments a
  // second time.
  other.enrolled_.clear();
}

ChainMemos& ChainMemos::operator=(const ChainMemos& other) {
  if (this != &other) {
    Reset();
    // As with the copy constructor, only the handle is taken: this owner ends up enrolled in
    // nothing.
    h_ = other.h_;
  }
  return *this;
}

ChainMemos& ChainMemos::operator=(ChainMemos&& other) noexcept {
  if (this != &other) {
    Reset();
    h_ = other.h_;
    enrolled_ = std::move(other.enrolled_);
    other.enrolled_.clear();
  }
  return *this;
}

void ChainMemos::Enroll(PageId entryPage) {
  if (entryPage == 0 || h_ == nullptr) return;
  // Enrolling a page twice would count this owner twice, and Reset removes it only once.
  if (std::find(enrolled_.begin(), enrolled_.end(), entryPage) != enrolled_.end()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.slots[{h_, entryPage}].owners;
  enrolled_.push_back(entryPage);
}

void ChainMemos::Reset() {
  if (enrolled_.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (PageId id : enrolled_) {
    auto it = r.slots.find({h_, id});
    if (it == r.slots.end()) continue;
    // Another owner of the same pages keeps its enrolment, but not a map that may be stale.
    it->second.memo.reset();
    if (--it->second.owners <= 0) r.slots.erase(it);
  }
  enrolled_.clear();
}

}  // namespace vyke::core
