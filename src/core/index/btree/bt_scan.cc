// Primary tree: range scans in both directions.
#include "core/index/btree/bt_scan.h"

namespace vyke::core {

// Forwards every argument unchanged to BTreePKScanRows, which then calls the std::function
// callback once per row in the range.
Status BTreePKRangeScan(PageId rootPID, HandleDb& handle, std::optional<ConstByteSpan> startKey,
                        std::optional<ConstByteSpan> endKey, bool startInc, bool endInc,
                        bool reverse, const ScanFn& callback) {
  return BTreePKScanRows(rootPID, handle, startKey, endKey, startInc, endInc, reverse, callback);
}

Result<std::uint64_t> BTreePKCount(PageId rootPID, HandleDb& handle) {
  std::uint64_t n = 0;
  // A full forward scan with no bounds; the callback always returns true, so only a failure stops
  // it early, and that failure is returned instead of a count.
  VYKE_TRY(BTreePKScanRows(rootPID, handle, std::nullopt, std::nullopt, true, true, false,
                           [&n](ConstByteSpan) { return ++n, true; }));
  return n;
}

}  // namespace vyke::core
