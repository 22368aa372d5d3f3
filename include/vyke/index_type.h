// Index type codes: the one-byte kind of an index, stored in its index directory record and
// named by a record type's key index (ModelInfo::GetIndexType).
#pragma once

#include <cstdint>

namespace vyke::core {

enum IndexType : std::uint8_t {
  IndexTypeTime = 1,     // time index: rows filed by a time stamp in the table's first column
  IndexTypePrimary = 2,  // primary index: rows filed by row key
  IndexTypeStr = 3,      // secondary B+tree, as IndexTypeBTree
  IndexTypeCompose = 4,  // compose index: a chain of entry pages
  IndexTypeBTree = 5,    // secondary B+tree on one column
};

}  // namespace vyke::core
