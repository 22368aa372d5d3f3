// Sorting query results: the sort keys' values of a row, the sorted order of rows held in memory,
// the first rows of that order under a limit (TopRows), and a sort of any number of rows in
// bounded memory (SpillSort). Every form gives the same order: by the sort keys (see query.h for
// how each column type compares), then by row key, so rows that sort equal come in row key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/query/query.h"
#include "vyke/platform/file.h"

namespace vyke::core {

template <typename T>
int ThreeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The sort keys that name a column of the table, and each row's values for them, looked up once
// per row rather than by name at every comparison.
class SortKeys {
 public:
  SortKeys(const Table& table, std::span<const SortField> keys);
  std::size_t size() const { return used_.size(); }
  // Appends the row's value for each key; a row without the column (one stored before it was
  // added) holds the column's zero, as its conditions test it (core/query/condition.h).
  void Extract(const ResultRow& row, std::vector<const TypedValue*>& out) const;
  // True when values `a` sort strictly before values `b` (each size() long).
  bool Before(const TypedValue* const* a, const TypedValue* const* b) const;

 private:
  std::vector<const SortField*> used_;
  std::vector<TypedValue> zeros_;  // per key: the column's zero, as a row that lacks it reads
};

// The positions of `rows` in sorted order (see sortResults); with `row_keys` (parallel to rows),
// rows that sort equal come in row key order.
std::vector<std::size_t> SortOrder(const std::vector<ResultRow>& rows, const Table& table,
                                   std::span<const SortField> keys,
                                   std::span<const std::uint64_t> row_keys = {});

// The first `keep` rows of the sorted order, kept while rows arrive: a heap whose top is the last
// of those kept, so memory is `keep` rows however many the scan passes. Ties are broken by row
// key (then arrival), which gives exactly SortOrder's first `keep` rows. (The order is a true
// order: SortKeys gives every row a value for every key, the column's zero where a row was stored
// before its column was added.)
class TopRows {
 public:
  TopRows(const SortKeys& keys, std::size_t keep) : keys_(keys), keep_(keep) {}

  // Decodes the row only into the spare slot; it joins the heap when it sorts before the top.
  void Offer(const Table& table, ConstByteSpan stored);
  // The kept rows in sorted order, with their row keys.
  void Take(std::vector<ResultRow>& rows, std::vector<std::uint64_t>& row_keys);

 private:
  struct Held {
    ResultRow row;
    std::uint64_t row_key = 0;
    std::uint64_t seq = 0;
    std::vector<const TypedValue*> values;  // point into `row`, whose buffer moves with it
  };
  struct LessFn {
    const SortKeys& keys;
    bool operator()(const Held& a, const Held& b) const {
      if (keys.Before(a.values.data(), b.values.data())) return true;
      if (keys.Before(b.values.data(), a.values.data())) return false;
      return a.row_key != b.row_key ? a.row_key < b.row_key : a.seq < b.seq;
    }
  };
  LessFn Less() const { return LessFn{keys_}; }

  const SortKeys& keys_;
  std::size_t keep_;
  std::uint64_t seq_ = 0;
  std::vector<Held> heap_;
  Held spare_;
};

// All rows of a scan in sorted order, in bounded memory. Rows arrive in their stored form (8-byte
// row key, then the row image) and are copied into a run; once a run holds `run_bytes` of them it
// is sorted and written to a scratch file, as a sequence of [4-byte length][stored row]. Finish
// merges the runs, reading each through a buffer, so memory stays about one run plus one buffer
// per run (the buffers shrink as runs grow, to at least 20 KiB: 16 MiB in all for up to 800 runs,
// that is about 3 GB of stored rows with 4 MiB runs, and 20 KiB a run beyond). A sort whose rows fit one run never opens a
// scratch file. The scratch file is opened through the file seam on the first spill and is gone
// when the sort ends (the opener's file removes itself; see OpGate::OpenScratch). Without an
// opener (a table used outside a database handle) every row stays in memory, as it must.
class SpillSort {
 public:
  using ScratchOpener = std::function<Result<std::unique_ptr<platform::File>>()>;
  using RowFn = std::function<bool(std::uint64_t row_key, ResultRow& row)>;

  SpillSort(const Table& table, std::span<const SortField> keys, ScratchOpener open_scratch,
            std::size_t run_bytes);
  ~SpillSort();
  SpillSort(const SpillSort&) = delete;
  SpillSort& operator=(const SpillSort&) = delete;

  // Adds a row; spills the run when it is full (the scratch file's errors are returned).
  Status Add(ConstByteSpan stored);
  // Hands every row to `fn` in sorted order, decoded, until `fn` returns false.
  Status Finish(const RowFn& fn);
  // Runs written to the scratch file so far (0: all rows are in memory).
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    std::uint64_t offset, end;
  };
  class RunReader;
  // The held rows' positions in `arena_` in sorted order.
  std::vector<std::size_t> sortHeld(std::vector<ResultRow>& decoded) const;
  Status spill();

  const Table& table_;
  std::span<const SortField> keys_;
  ScratchOpener open_scratch_;
  std::size_t run_bytes_;
  std::vector<std::byte> arena_;      // the held rows, stored form, one after another
  std::vector<std::size_t> starts_;   // where each held row begins in arena_
  std::unique_ptr<platform::File> scratch_;
  std::uint64_t scratch_end_ = 0;
  std::vector<Run> runs_;
};

}  // namespace vyke::core
