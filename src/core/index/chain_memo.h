// In-memory maps that the entry-chain indexes (compose chain, time index) keep of their own
// pages, so that an operation goes straight to the pages that can hold its key instead of reading
// the whole chain. A map says nothing the pages do not: it is built from them on first use, kept
// current by every change the handler makes, and forgotten whenever pages may have changed behind
// it (an undone operation, a reload of the index directory). Nothing of it reaches the file.
//
// Who may keep one: an index is given a map only once the owner of its in-memory directory has
// enrolled it (`ChainMemos::Enroll`); the owner's lifetime, and its `Reset` on every undo, bound
// the map's. Handlers find the map through the handle and the index's entry page
// (`FindMemoSlot`); an index nobody enrolled is served from the pages alone, as before.
//
// Threads: the registry is guarded by its own mutex. A slot's map is used only by the thread
// running an operation on that database (the operation gate serialises them).
#pragma once

#include <memory>
#include <vector>

#include "core/page/page.h"

namespace vyke::core {

// The base of every kind's map.
class ChainMemo {
 public:
  virtual ~ChainMemo() = default;
};

// What a handler finds for an enrolled index: the kind's map, built on first use (null until
// then, and after every Reset).
struct MemoSlot {
  std::unique_ptr<ChainMemo> memo;
  int owners = 0;
};

// The slot of the index whose entry page is `entryPage` on handle `h`, or nullptr when no owner
// has enrolled it. The pointer stays valid until the last owner lets go of the index.
MemoSlot* FindMemoSlot(const HandleDb& h, PageId entryPage);

// The enrolments of one owner (an index directory). A copy enrols nothing (a saved directory
// must not keep maps that the live one changes); assignment forgets this owner's maps first.
class ChainMemos {
 public:
  explicit ChainMemos(const HandleDb* h) : h_(h) {}
  ChainMemos(const ChainMemos& other) : h_(other.h_) {}
  ChainMemos(ChainMemos&& other) noexcept;
  ChainMemos& operator=(const ChainMemos& other);
  ChainMemos& operator=(ChainMemos&& other) noexcept;
  ~ChainMemos() { Reset(); }

  // Lets handlers keep a map of the index with this entry page (0 is ignored).
  void Enroll(PageId entryPage);
  // Forgets every map this owner enrolled and ends the enrolments.
  void Reset();

 private:
  const HandleDb* h_;
  std::vector<PageId> enrolled_;
};

}  // namespace vyke::core
