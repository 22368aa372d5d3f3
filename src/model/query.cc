#include "core/query/query.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/catalog/table.h"
#include "core/query/condition.h"
#include "model/table.h"
#include "model/table_image_reader.h"
#include "model/value_convert.h"

namespace vyke::model_detail {

Result<core::Query> QueryCore::buildCoreQuery() const {
  core::Query q(table_->coreTable());
  // Clauses joined by "or" form one group; the groups are joined by "and".
  core::CondPtr cond;
  for (std::size_t i = 0; i < wheres_.size();) {
    std::vector<core::CondPtr> group;
    do {
      VYKE_ASSIGN_OR_RETURN(core::CondPtr c, buildCondition(wheres_[i]));
      group.push_back(std::move(c));
      ++i;
    } while (i < wheres_.size() && wheres_[i].orWithPrevious);
    core::CondPtr next = group.size() == 1 ? std::move(group.front()) : core::Or(std::move(group));
    cond = cond == nullptr ? std::move(next) : core::And(std::move(cond), std::move(next));
  }
  if (cond != nullptr) q.Where(std::move(cond));
  for (const orderClause& o : orders_) {
    std::string column = columnFor(o.field);
    // An unknown sort key would leave the order undecided without a word.
    if (!table_->coreTable().GetActiveFieldType(column)) {
      return Error(ErrUnknownColumn,
                   "vyke: order by: table " + table_->name() + " has no column " + o.field);
    }
    // A signed member in a 1- or 8-byte column: the engine sorts those numbers signed itself.
    const core::FieldType ft = findFieldType(column);
    const bool signed_numbers =
        (ft == core::FieldType_1byte || ft == core::FieldType_8byte) &&
        columnRange(ft, memberKind(column)).lo < 0;
    q.OrderBy(std::move(column), o.desc, signed_numbers);
  }
  if (limit_ >= 0) q.Limit(limit_);
  if (offset_ > 0) q.Offset(offset_);
  return q;
}

namespace {

// One sort key as the typed layer orders it: numbers by the value their member holds (signed
// members signed, whatever the stored bit order of the column), byte strings bytewise.
struct SortKey {
  std::string column;
  bool desc;
  NumberRange range;  // the column's numbers for its member; empty for byte-string columns
  unsigned bits;      // the column's width in bits, for numbers
};

// The number a stored value stands for, read with the member's signedness.
__int128 numberOf(const core::TypedValue& v, const SortKey& k) {
  unsigned __int128 raw = 0;
  if (const auto* a = std::get_if<std::uint8_t>(&v)) raw = *a;
  if (const auto* a = std::get_if<std::int16_t>(&v)) raw = static_cast<std::uint16_t>(*a);
  if (const auto* a = std::get_if<std::int32_t>(&v)) raw = static_cast<std::uint32_t>(*a);
  if (const auto* a = std::get_if<std::uint64_t>(&v)) raw = *a;
  const unsigned __int128 top = static_cast<unsigned __int128>(1) << (k.bits - 1);
  if (k.range.lo < 0 && raw >= top)
    return static_cast<__int128>(raw) - static_cast<__int128>(top << 1);
  return static_cast<__int128>(raw);
}

int compareKey(const core::TypedValue& a, const core::TypedValue& b, const SortKey& k) {
  if (a.index() != b.index()) return 0;
  if (const auto* x = std::get_if<core::ByteString>(&a)) {
    const int c = x->bytes.compare(std::get<core::ByteString>(b).bytes);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (k.range.lo > k.range.hi) return 0;
  const __int128 x = numberOf(a, k), y = numberOf(b, k);
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace

Status QueryCore::Scan(RowFn fn) const { return scanWith(fn, nullptr); }

Status QueryCore::ScanRecords(RecordFn fn) const {
  TableCore& t = *table_;
  auto from_row = [&](std::span<const core::FieldValue> row) {
    return !t.Fill(row, fn.fresh(fn.obj)) || fn.take(fn.obj);
  };
  return scanWith(RowFn::Of(from_row), &fn);
}

Status QueryCore::scanWith(RowFn fn, const RecordFn* records) const {
  VYKE_TRY(table_->checkOpen());
  VYKE_ASSIGN_OR_RETURN(core::Query q, buildCoreQuery());
  // The engine's own order: rows stream from the engine (read from their images when records are
  // wanted) or come sorted by it.
  auto engine_scan = [&]() -> Status {
    const core::RowCallback rows = [&](core::ResultRow& row) { return fn.fn(fn.obj, row); };
    if (records == nullptr) return q.Scan(rows);
    ImageReader reader(table_->coreTable(), table_->model());
    return q.ScanImages(
        [&](core::ConstByteSpan image) {
          return !reader.Fill(image, records->fresh(records->obj)) || records->take(records->obj);
        },
        rows);
  };
  if (orders_.empty()) return engine_scan();
  // The engine sorts numbers by the kind of their column; a record member may hold them with
  // another signedness (an int64_t in an 8-byte column, a uint16_t in a 2-byte one), so the rows
  // are sorted here, then cut by offset and limit.
  std::vector<SortKey> keys;
  std::vector<core::TypedValue> zeros;  // per key: what a row stored before its column holds
  for (const core::SortField& f : q.orderBys()) {
    const core::FieldType ft = findFieldType(f.Field);
    const bool number = ft >= core::FieldType_1byte && ft <= core::FieldType_8byte;
    keys.push_back(SortKey{f.Field, f.Descending,
                           number ? columnRange(ft, memberKind(f.Field)) : NumberRange{},
                           8u * core::GetSize(ft)});
    FieldDef column;
    column.FieldType = ft;
    zeros.push_back(zeroValue(column));
  }
  // Where the engine's order is the member's (1- and 8-byte columns unsigned, or signed when the
  // member is, 2- and 4-byte ones signed, byte strings), the engine sorts (a limit keeps only the
  // rows it may return), and can stream rows in index order.
  const bool engine_order = std::all_of(keys.begin(), keys.end(), [](const SortKey& k) {
    if (k.range.lo > k.range.hi) return true;
    if (k.bits == 8 || k.bits == 64) return true;
    const bool engine_signed = k.bits == 16 || k.bits == 32;
    return (k.range.lo < 0) == engine_signed;
  });
  if (engine_order) return engine_scan();
  core::Query all(table_->coreTable());
  all.Where(q.whereCond());
  VYKE_ASSIGN_OR_RETURN(std::vector<core::ResultRow> rows, all.Find());
  const std::size_t nk = keys.size();
  std::vector<const core::TypedValue*> values(rows.size() * nk);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < nk; ++k) {
      const core::TypedValue* v = core::findFieldValue(rows[r], keys[k].column);
      values[r * nk + k] = v != nullptr ? v : &zeros[k];
    }
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < nk; ++k) {
      const core::TypedValue* va = values[a * nk + k];
      const core::TypedValue* vb = values[b * nk + k];
      const int c = compareKey(*va, *vb, keys[k]);
      if (c != 0) return keys[k].desc ? c > 0 : c < 0;
    }
    return false;
  });
  const std::size_t begin = std::min<std::size_t>(offset_ > 0 ? offset_ : 0, order.size());
  std::size_t end = order.size();
  if (limit_ >= 0) end = std::min(end, begin + static_cast<std::size_t>(limit_));
  for (std::size_t i = begin; i < end; ++i) {
    if (!fn.fn(fn.obj, rows[order[i]])) break;
  }
  return OkStatus();
}

Result<std::int64_t> QueryCore::Count() const {
  VYKE_TRY(table_->checkOpen());
  VYKE_ASSIGN_OR_RETURN(core::Query q, buildCoreQuery());
  return q.Count();
}

}  // namespace vyke::model_detail
