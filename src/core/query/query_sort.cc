// Sorting query results (see query_sort.h).
#include "core/query/query_sort.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/catalog/table.h"
#include "core/util/bytes.h"

namespace vyke::core {
namespace {

// The value a column of type `type` reads as when a row holds zero bytes for it.
TypedValue ZeroOf(FieldType type) {
  // Only the low seven bits pick the case, so a type with its high bit set reads the same zero as
  // one without it.
  switch (type & 0x7F) {
    case FieldType_1byte:
      return std::uint8_t{0};
    case FieldType_2byte:
      return std::int16_t{0};
    case FieldType_4byte:
      return std::int32_t{0};
    case FieldType_8byte:
      return std::uint64_t{0};
    default:
      // Any other type is a fixed-width byte column, whose zero is GetSize(type) zero bytes.
      return ByteString{std::string(GetSize(type & 0x7F), '\0')};
  }
}

// compareFieldValues, with 1- and 8-byte numbers taken as signed (`sgn`) or 2- and 4-byte ones as
// unsigned.
int CompareAs(const TypedValue& a, const TypedValue& b, bool sgn) {
  // The reinterpretation applies only when both values hold the same alternative; for example, an
  // int16 of -1 read as unsigned becomes 65535 and sorts after 1.
  if (a.index() == b.index() && !sgn) {
    if (const auto* x = std::get_if<std::int16_t>(&a)) {
      return ThreeWay(static_cast<std::uint16_t>(*x),
                      static_cast<std::uint16_t>(std::get<std::int16_t>(b)));
    }
    if (const auto* x = std::get_if<std::int32_t>(&a)) {
      return ThreeWay(static_cast<std::uint32_t>(*x),
                      static_cast<std::uint32_t>(std::get<std::int32_t>(b)));
    }
  }
  // For example, a uint64 of 0xFFFFFFFFFFFFFFFF read as signed becomes -1, so it sorts before 0.
  if (a.index() == b.index() && sgn) {
    if (const auto* x = std::get_if<std::uint64_t>(&a)) {
      return ThreeWay(static_cast<std::int64_t>(*x),
                      static_cast<std::int64_t>(std::get<std::uint64_t>(b)));
    }
    if (const auto* x = std::get_if<std::uint8_t>(&a)) {
      return ThreeWay(static_cast<std::int8_t>(*x),
                      static_cast<std::int8_t>(std::get<std::uint8_t>(b)));
    }
  }
  // Values of different alternatives, or of widths the flag does not reinterpret, compare as
  // compareFieldValues orders them.
  return compareFieldValues(a, b);
}

// A stored row's length in a run: 4 bytes, little-endian.
constexpr std::size_t kLenBytes = 4;
// What a run's rows are written and read through.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
constexpr std::size_t kMergeBuffers = std::size_t{16} << 20;  // all runs' read buffers together
constexpr std::size_t kMinReadBuffer = 20 << 10;                // above a stored row's largest
constexpr std::size_t kMaxReadBuffer = 64 << 10;

}  // namespace

// ---- SortKeys, SortOrder, TopRows.

SortKeys::SortKeys(const Table& table, std::span<const SortField> keys) {
  // Keys naming no column of the table are dropped, so size() can be smaller than keys.size();
  // used_ and zeros_ stay parallel.
  for (const SortField& k : keys) {
    const int master = table.findFieldIndex(k.Field);
    if (master < 0) continue;
    used_.push_back(&k);
    zeros_.push_back(ZeroOf(table.Field()[static_cast<std::size_t>(master)].Type));
  }
}

// Appends exactly size() pointers, into `row` or into zeros_, so both the row and this SortKeys
// must outlive them.
void SortKeys::Extract(const ResultRow& row, std::vector<const TypedValue*>& out) const {
  for (std::size_t k = 0; k < used_.size(); ++k) {
    const TypedValue* v = findFieldValue(row, used_[k]->Field);
    out.push_back(v != nullptr ? v : &zeros_[k]);
  }
}

// Lexicographic: the first key whose values differ decides, and all-equal values give false, which
// keeps the order strict.
bool SortKeys::Before(const TypedValue* const* a, const TypedValue* const* b) const {
  for (std::size_t k = 0; k < used_.size(); ++k) {
    const SortField& f = *used_[k];
    // When a key sets both Signed and Unsigned, Signed wins, since it is what CompareAs receives.
    const int c = f.Signed || f.Unsigned ? CompareAs(*a[k], *b[k], f.Signed)
                                         : compareFieldValues(*a[k], *b[k]);
    // Descending flips the result: with c = 1 (a greater), a descending key puts a first.
    if (c != 0) return used_[k]->Descending ? c > 0 : c < 0;
  }
  return false;
}

std::vector<std::size_t> SortOrder(const std::vector<ResultRow>& rows, const Table& table,
                                   std::span<const SortField> keys,
                                   std::span<const std::uint64_t> row_keys) {
  // With no usable keys or fewer than two rows, this identity order is returned unchanged.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const SortKeys sk(table, keys);
  if (sk.size() == 0 || rows.size() < 2) return order;
  const std::size_t nk = sk.size();
  std::vector<const TypedValue*> values;
  // The values are laid out flat: row i's nk pointers start at i * nk.
  values.reserve(rows.size() * nk);
  for (const ResultRow& row : rows) sk.Extract(row, values);
  // A stable sort keeps input order for equal rows when no row keys are given.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (sk.Before(&values[a * nk], &values[b * nk])) return true;
    // The second Before call tells "equal" from "b first"; only equal rows reach the row-key
    // tie-break.
    if (row_keys.empty() || sk.Before(&values[b * nk], &values[a * nk])) return false;
    return row_keys[a] < row_keys[b];
  });
  return order;
}

void TopRows::Offer(const Table& table, ConstByteSpan stored) {
  Held& h = spare_;
  // A stored row is an 8-byte big-endian row key followed by the row image.
  h.row_key = LoadBE64(stored.data());
  // seq is the arrival count, the last tie-break when two rows share a row key.
  h.seq = seq_++;
  table.deserializeRowInto(stored.subspan(8), h.row);
  h.values.clear();
  keys_.Extract(h.row, h.values);
  // Until `keep` rows are held, every row joins the heap.
  if (heap_.size() < keep_) {
    heap_.push_back(std::move(h));
    std::push_heap(heap_.begin(), heap_.end(), Less());
  } else if (Less()(h, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), Less());
    std::swap(heap_.back(), h);  // the dropped row's buffers are reused for the next one
    std::push_heap(heap_.begin(), heap_.end(), Less());
  }
}

// sort_heap leaves the heap ascending under Less, which is the sorted order; rows are appended to
// the caller's vectors.
void TopRows::Take(std::vector<ResultRow>& rows, std::vector<std::uint64_t>& row_keys) {
  std::sort_heap(heap_.begin(), heap_.end(), Less());
  for (Held& h : heap_) {
    rows.push_back(std::move(h.row));
    row_keys.push_back(h.row_key);
  }
  heap_.clear();
}

// ---- SpillSort.

// One run's rows in turn, read through a buffer; the current row decoded with its sort values.
class SpillSort::RunReader {
 public:
  // buf_at_ and buf_len_ start at 0, so the first Have always reads from the file.
  RunReader(platform::File& file, Run run, std::size_t buffer)
      : file_(file), next_(run.offset), end_(run.end), buf_(buffer) {}

  // Moves to the next row; false at the run's end.
  Result<bool> Next(const Table& table, const SortKeys& keys) {
    if (next_ == end_) return false;
    VYKE_ASSIGN_OR_RETURN(const std::byte* p, Have(kLenBytes));
    const std::uint32_t len = LoadLE32(p);
    next_ += kLenBytes;
    // A row needs at least its 8-byte row key, and a length reaching past the run's end means the
    // run is damaged.
    if (len < 8 || len > end_ - next_) {
      return Error::Msg("sort: a scratch run holds a damaged row length");
    }
    // This may read again when the length prefix sat at the tail of the buffer and the row does
    // not fit behind it.
    VYKE_ASSIGN_OR_RETURN(p, Have(len));
    row_key = LoadBE64(p);
    table.deserializeRowInto(ConstByteSpan(p + 8, len - 8), row);
    next_ += len;
    values.clear();
    // values point into this reader's `row` and are rebuilt for each row.
    keys.Extract(row, values);
    return true;
  }

  std::uint64_t row_key = 0;
  ResultRow row;
  std::vector<const TypedValue*> values;

 private:
  // The `n` bytes at next_, in the buffer (read from the file when they are not all there).
  Result<const std::byte*> Have(std::size_t n) {
    if (n > end_ - next_) return Error::Msg("sort: a scratch run ends inside a row");
    // Reads again only when the n bytes are not wholly inside the buffered window.
    if (next_ < buf_at_ || next_ + n > buf_at_ + buf_len_) {
      // The buffer grows to hold a row larger than it.
      if (n > buf_.size()) buf_.resize(n);
      // Reading starts at next_, so the wanted bytes begin the buffer; it never reads past the
      // run's end.
      const std::uint64_t want = std::min<std::uint64_t>(buf_.size(), end_ - next_);
      VYKE_TRY(file_.ReadAt(next_, std::span<std::byte>(buf_.data(), want)));
      buf_at_ = next_;
      buf_len_ = want;
    }
    return buf_.data() + (next_ - buf_at_);
  }

  platform::File& file_;
  std::uint64_t next_, end_;
  std::vector<std::byte> buf_;
  std::uint64_t buf_at_ = 0, buf_len_ = 0;
};

// run_bytes is raised to at least 1; with 1, every Add spills a run of one row.
SpillSort::SpillSort(const Table& table, std::span<const SortField> keys,
                     ScratchOpener open_scratch, std::size_t run_bytes)
    : table_(table),
      keys_(keys),
      open_scratch_(std::move(open_scratch)),
      run_bytes_(std::max<std::size_t>(run_bytes, 1)) {}

SpillSort::~SpillSort() = default;

Status SpillSort::Add(ConstByteSpan stored) {
  starts_.push_back(arena_.size());
  arena_.insert(arena_.end(), stored.begin(), stored.end());
  // Without a scratch file (a table outside a database handle) every row stays in memory.
  if (open_scratch_ && arena_.size() >= run_bytes_) return spill();
  return OkStatus();
}

std::vector<std::size_t> SpillSort::sortHeld(std::vector<ResultRow>& decoded) const {
  const std::size_t n = starts_.size();
  decoded.resize(n);
  std::vector<std::uint64_t> row_keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A held row's length is the next row's start minus its own; the last row runs to the end of
    // arena_.
    const std::size_t end = i + 1 < n ? starts_[i + 1] : arena_.size();
    const ConstByteSpan stored(arena_.data() + starts_[i], end - starts_[i]);
    row_keys[i] = LoadBE64(stored.data());
    table_.deserializeRowInto(stored.subspan(8), decoded[i]);
  }
  // Passing the row keys gives the same order as TopRows and the merge.
  return SortOrder(decoded, table_, keys_, row_keys);
}

Status SpillSort::spill() {
  // With nothing held, no run is written.
  if (starts_.empty()) return OkStatus();
  // The scratch file opens only on the first spill and is reused for every later run.
  if (!scratch_) {
    VYKE_ASSIGN_OR_RETURN(scratch_, open_scratch_());
  }
  std::vector<ResultRow> decoded;
  const std::vector<std::size_t> order = sortHeld(decoded);
  decoded.clear();
  // The decoded rows are freed before writing, since only the order is needed to copy the stored
  // bytes.
  decoded.shrink_to_fit();
  const Run run{scratch_end_, 0};
  std::vector<std::byte> out;
  out.reserve(kWriteBuffer);
  auto flush = [&]() -> Status {
    if (out.empty()) return OkStatus();
    VYKE_TRY(scratch_->WriteAt(scratch_end_, out));
    scratch_end_ += out.size();
    out.clear();
    return OkStatus();
  };
  for (std::size_t i : order) {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : arena_.size();
    const std::size_t len = end - starts_[i];
    // The buffer is flushed before a record would push it past kWriteBuffer; a single larger
    // record is written on its own.
    if (out.size() + kLenBytes + len > kWriteBuffer) VYKE_TRY(flush());
    std::byte len_bytes[kLenBytes];
    StoreLE32(len_bytes, static_cast<std::uint32_t>(len));
    out.insert(out.end(), len_bytes, len_bytes + kLenBytes);
    out.insert(out.end(), arena_.begin() + static_cast<std::ptrdiff_t>(starts_[i]),
               arena_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  VYKE_TRY(flush());
  // A run spans from where this spill began to the scratch file's new end.
  runs_.push_back(Run{run.offset, scratch_end_});
  arena_.clear();
  starts_.clear();
  return OkStatus();
}

Status SpillSort::Finish(const RowFn& fn) {
  if (runs_.empty()) {
    std::vector<ResultRow> decoded;
    const std::vector<std::size_t> order = sortHeld(decoded);
    for (std::size_t i : order) {
      // The row key is the first 8 bytes of the stored row in arena_.
      if (!fn(LoadBE64(arena_.data() + starts_[i]), decoded[i])) break;
    }
    return OkStatus();
  }
  // The rows still held become the last run; this is a no-op when none are held.
  VYKE_TRY(spill());
  // Assigning empty vectors frees their memory for the merge, which clear() would keep.
  arena_ = {};
  starts_ = {};
  const SortKeys keys(table_, keys_);
  const std::size_t buffer =
      std::clamp(kMergeBuffers / runs_.size(), kMinReadBuffer, kMaxReadBuffer);
  std::vector<RunReader> readers;
  readers.reserve(runs_.size());
  std::vector<std::size_t> heap;  // readers with a current row; the next row on top
  // The std heap puts its greatest element on top, so ordering readers by "a's row comes later"
  // puts the earliest row on top, with equal rows in row-key order.
  auto later = [&](std::size_t a, std::size_t b) {
    const RunReader& x = readers[a];
    const RunReader& y = readers[b];
    if (keys.Before(y.values.data(), x.values.data())) return true;
    if (keys.Before(x.values.data(), y.values.data())) return false;
    return x.row_key > y.row_key;
  };
  for (const Run& run : runs_) {
    readers.emplace_back(*scratch_, run, buffer);
    VYKE_ASSIGN_OR_RETURN(const bool has, readers.back().Next(table_, keys));
    if (has) heap.push_back(readers.size() - 1);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    // pop_heap moves the reader with the earliest row to the back, where it is handed out.
    std::pop_heap(heap.begin(), heap.end(), later);
    RunReader& r = readers[heap.back()];
    if (!fn(r.row_key, r.row)) break;
    VYKE_ASSIGN_OR_RETURN(const bool has, r.Next(table_, keys));
    if (has) {
      // The reader, now at its next row, goes back into the heap.
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      // An exhausted reader leaves the heap.
      heap.pop_back();
    }
  }
  return OkStatus();
}

}  // namespace vyke::core
