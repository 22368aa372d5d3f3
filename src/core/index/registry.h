// The handler registry: maps an index type code to the handler of that index kind, and to the
// entry object of the entry-chain kinds. Row operations and queries look handlers up here by the
// IndexType of an index record and never name a concrete kind.
//
// Contents of the process-wide registry `Compose()`, filled once on first use, in this order: the
// B-tree handler for types 5 and 3, the compose chain handler for type 4, the entry objects for
// types 1 (IndexTimeEntry), 4 and 3 (ComposeEntry; nothing consults the one of type 3), the
// primary handler for type 2, the time index handler for type 1:
//   type  handler               entry object
//     1   TimeIndexHandler      IndexTimeEntry
//     2   PrimaryHandler        -
//     3   BTreeHandler          ComposeEntry
//     4   ComposeChainHandler   ComposeEntry
//     5   BTreeHandler          -
// Handlers keep no state: one shared instance per kind serves every index of that kind.
#pragma once

#include <array>
#include <cstdint>

#include "core/index/chain.h"
#include "core/index/handler.h"

namespace vyke::core {

// The registry record. Lookups are an array access: they sit on every row operation.
class ComposeType {
 public:
  // Puts a handler in for the type; a later registration for the same type replaces it. The
  // handler must outlive the registry.
  void RegisterHandler(std::uint8_t indexType, IndexHandler& handler) {
    handlers_[indexType] = &handler;
  }
  // Puts an entry object in for the type (`register` is a reserved word in C++).
  void registerEntry(std::uint8_t indexType, IEntry& entry) { entries_[indexType] = &entry; }

  // The handler of the type, or nullptr when none is registered (callers treat the index as
  // absent).
  IndexHandler* GetHandler(std::uint8_t t) const { return handlers_[t]; }
  // The entry object of the type, or nullptr.
  IEntry* GetEntryHandler(std::uint8_t t) const { return entries_[t]; }

 private:
  std::array<IndexHandler*, 256> handlers_{};
  std::array<IEntry*, 256> entries_{};
};

// The registry with the handlers above, for Compose to keep.
ComposeType BuildCompose();

// The process-wide registry, filled on first use (thread-safe) and only read afterwards. Calls
// to its RegisterHandler belong to program start, before any database is opened. Inline: every
// row operation asks for it.
inline ComposeType& Compose() {
  static ComposeType registry = BuildCompose();
  return registry;
}

}  // namespace vyke::core
