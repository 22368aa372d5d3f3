// Structural check of a secondary tree: every rule of the node layout and of the ordering
// invariant (sbt_node.h) that a reader relies on, over the whole tree. Used by tests after every
// batch of changes and available to integrity tools; it reads every node once (ViewPage) and
// changes nothing.
#pragma once

#include <cstdint>

#include "core/index/btree/sbt_node.h"

namespace vyke::core {

struct SbtStats {
  std::uint64_t entries = 0;  // leaf entries
  std::uint32_t leaves = 0;
  std::uint32_t inner = 0;  // inner nodes
  std::uint32_t depth = 0;  // levels; 1 for a leaf root, 0 for an empty tree
};

// Checks, for the tree at rootPID (0 = empty, which is sound):
// - every node loads, is a node of this tree (type 5, index type 5, one EntryLen throughout, zero
//   reserved head bytes, UseSize = 32 + Count * EntryLen) and is reached exactly once;
// - inner nodes hold entries, have zero links and separators ending in 4 zero bytes; all leaves
//   lie at the same depth;
// - keys are in order: non-decreasing within a leaf, separators non-decreasing within a node, and
//   every key and separator below child i lies between separator i (for i >= 1) and separator i+1
//   (inclusive both ways: equal keys may straddle a separator);
// - the leaf chain, followed both ways, lists exactly the leaves in key order.
// Returns the counts, or an error naming the first violation found.
Result<SbtStats> SBTCheck(PageId rootPID, HandleDb& h);

}  // namespace vyke::core
