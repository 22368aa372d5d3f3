// Query building and planning: index keys from condition values, key ranges from conditions, and
// the choice of the access path.
#include <algorithm>
#include <cstring>

#include "core/catalog/table.h"
#include "core/index/registry.h"
#include "core/query/query.h"

namespace vyke::core {
namespace {

// Lexicographic, bytes unsigned, a proper prefix first.
int CompareKeys(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool IsNumberType(FieldType type) { return type >= FieldType_1byte && type <= FieldType_8byte; }

// The range one comparison gives on the index column.
KeyRange ComparisonRange(const CompareCondition& c, const CondPtr& self, FieldType type) {
  KeyRange r;
  // The filter reads the column under the comparison's own type: only under the column's type
  // does the key order say what the filter says.
  std::optional<Bytes> key;
  if (c.Type == type) key = encodeIndexKey(c.Value, type);
  if (!key) {
    r.remaining = self;
    return r;
  }
  switch (c.kind()) {
    case CondKind::kEq:
      r.startKey = *key;
      r.endKey = std::move(key);
      r.startInclusive = r.endInclusive = true;
      break;
    case CondKind::kGe:
      r.startKey = std::move(key);
      r.startInclusive = true;
      break;
    case CondKind::kGt:
      r.startKey = std::move(key);
      break;
    case CondKind::kLe:
      r.endKey = std::move(key);
      r.endInclusive = true;
      break;
    default:  // kLt
      r.endKey = std::move(key);
      break;
  }
  // A byte string longer than the column (after its trailing zeros, which the filter ignores) was
  // cut to make the key: the key no longer tells the value's order against every stored column
  // (a column equal to the cut key orders below the value). Widen the bounds to take in the cut
  // key and leave the comparison to the filter.
  if (!IsNumberType(type)) {
    const auto* b = std::get_if<ByteString>(&c.Value);
    std::string_view v = b->bytes;
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    if (v.size() > GetSize(type)) {
      r.startInclusive = r.endInclusive = true;
      r.remaining = self;
    }
  }
  return r;
}

// True when the key of the column's zero (zero bytes of its width, the least key) lies in `r`.
bool RangeHoldsZero(const KeyRange& r, FieldType type) {
  const Bytes zero(GetSize(type), std::byte{0});
  if (r.startKey) {
    const int c = CompareKeys(*r.startKey, zero);
    if (c > 0 || (c == 0 && !r.startInclusive)) return false;
  }
  if (r.endKey) {
    const int c = CompareKeys(zero, *r.endKey);
    if (c > 0 || (c == 0 && !r.endInclusive)) return false;
  }
  return true;
}

// True when some schema version of the table has no column at master position `master`.
bool SomeVersionLacks(const Table& table, std::size_t master) {
  for (const SchemaVersion& v : table.versions()) {
    if (!table.columnOffset(v.Version, static_cast<int>(master))) return true;
  }
  return false;
}

KeyRange ConjunctionRange(const AndCondition& a, const CondPtr& self, std::string_view fieldName,
                          FieldType type) {
  KeyRange r;
  r.startInclusive = r.endInclusive = true;
  std::vector<CondPtr> rest;
  for (const CondPtr& part : a.Conditions) {
    if (part == nullptr) continue;  // matches every row: nothing to bound, nothing to test
    KeyRange p = condToRange(part, fieldName, type);
    if (!p.HasBound()) {
      rest.push_back(part);
      continue;
    }
    if (p.startKey) {
      // The tighter bound wins; of two equal keys the exclusive one.
      const bool take =
          !r.startKey || (p.startInclusive ? CompareKeys(*p.startKey, *r.startKey) > 0
                                           : CompareKeys(*p.startKey, *r.startKey) >= 0);
      if (take) {
        r.startKey = std::move(p.startKey);
        r.startInclusive = p.startInclusive;
      }
    }
    if (p.endKey) {
      const bool take = !r.endKey || (p.endInclusive ? CompareKeys(*p.endKey, *r.endKey) < 0
                                                     : CompareKeys(*p.endKey, *r.endKey) <= 0);
      if (take) {
        r.endKey = std::move(p.endKey);
        r.endInclusive = p.endInclusive;
      }
    }
    if (p.remaining) rest.push_back(std::move(p.remaining));
  }
  if (!r.HasBound()) {
    KeyRange none;
    none.remaining = self;
    return none;
  }
  if (!r.startKey) r.startInclusive = true;
  if (!r.endKey) r.endInclusive = true;
  if (rest.size() == 1) {
    r.remaining = std::move(rest.front());
  } else if (rest.size() > 1) {
    r.remaining = And(std::move(rest));
  }
  return r;
}

}  // namespace

std::optional<Bytes> encodeIndexKey(const TypedValue& value, FieldType type) {
  const std::uint16_t width = GetSize(type);
  if (width == 0) return std::nullopt;
  Bytes key(width);
  switch (type) {
    case FieldType_1byte:
      if (const auto* v = std::get_if<std::uint8_t>(&value)) {
        Store8(key.data(), *v);
        return key;
      }
      return std::nullopt;
    case FieldType_2byte:
      if (const auto* v = std::get_if<std::int16_t>(&value)) {
        StoreBE16(key.data(), static_cast<std::uint16_t>(*v));
        return key;
      }
      return std::nullopt;
    case FieldType_4byte:
      if (const auto* v = std::get_if<std::int32_t>(&value)) {
        StoreBE32(key.data(), static_cast<std::uint32_t>(*v));
        return key;
      }
      return std::nullopt;
    case FieldType_8byte:
      if (const auto* v = std::get_if<std::uint64_t>(&value)) {
        StoreBE64(key.data(), *v);
        return key;
      }
      return std::nullopt;
    default:
      if (const auto* v = std::get_if<ByteString>(&value)) {
        std::memcpy(key.data(), v->bytes.data(), std::min<std::size_t>(width, v->bytes.size()));
        return key;
      }
      return std::nullopt;
  }
}

KeyRange condToRange(const CondPtr& cond, std::string_view fieldName, FieldType type) {
  KeyRange r;
  if (cond == nullptr) return r;
  switch (cond->kind()) {
    case CondKind::kAnd:
      return ConjunctionRange(static_cast<const AndCondition&>(*cond), cond, fieldName, type);
    case CondKind::kLike:
    case CondKind::kNot:
    case CondKind::kOr:
      r.remaining = cond;
      return r;
    default: {
      const auto& c = static_cast<const CompareCondition&>(*cond);
      if (c.Field != fieldName) {
        r.remaining = cond;
        return r;
      }
      return ComparisonRange(c, cond, type);
    }
  }
}

std::string_view fieldNameFromMeta(const Table& table, const IndexMeta& meta) {
  const std::size_t pos = meta.FieldIDs[0];
  return pos < table.Field().size() ? std::string_view(table.Field()[pos].FieldName)
                                    : std::string_view();
}

FieldType fieldTypeFromMeta(const Table& table, const IndexMeta& meta) {
  const std::size_t pos = meta.FieldIDs[0];
  return pos < table.Field().size() ? table.Field()[pos].Type : FieldType{0};
}

namespace {

Status CheckCondition(const Condition* cond, const Table& table) {
  if (cond == nullptr) return OkStatus();
  switch (cond->kind()) {
    case CondKind::kAnd:
      for (const CondPtr& c : static_cast<const AndCondition*>(cond)->Conditions) {
        VYKE_TRY(CheckCondition(c.get(), table));
      }
      return OkStatus();
    case CondKind::kOr:
      for (const CondPtr& c : static_cast<const OrCondition*>(cond)->Conditions) {
        VYKE_TRY(CheckCondition(c.get(), table));
      }
      return OkStatus();
    case CondKind::kNot:
      return CheckCondition(static_cast<const NotCondition*>(cond)->Cond.get(), table);
    case CondKind::kLike: {
      const std::string& field = static_cast<const LikeCondition*>(cond)->Field;
      const int idx = table.findFieldIndex(field);
      if (idx < 0) {
        return Error(ErrUnknownColumn, "query: table " + std::string(table.Name()) +
                                           " has no column " + field + " (in a condition)");
      }
      if (IsNumberType(table.Field()[static_cast<std::size_t>(idx)].Type & 0x7F)) {
        return Error(ErrLikeOnNumber,
                     "query: like on " + field + ": the column holds numbers, not text");
      }
      return OkStatus();
    }
    default: {
      const std::string& field = static_cast<const CompareCondition*>(cond)->Field;
      if (table.findFieldIndex(field) < 0) {
        return Error(ErrUnknownColumn, "query: table " + std::string(table.Name()) +
                                           " has no column " + field + " (in a condition)");
      }
      return OkStatus();
    }
  }
}

}  // namespace

Status Query::checkColumns() const {
  VYKE_TRY(CheckCondition(where_.get(), *table_));
  const auto check = [&](const std::string& name, const char* where) -> Status {
    if (table_->findFieldIndex(name) >= 0) return OkStatus();
    return Error(ErrUnknownColumn, "query: table " + std::string(table_->Name()) +
                                       " has no column " + name + " (in " + where + ")");
  };
  for (const SortField& k : order_bys_) VYKE_TRY(check(k.Field, "a sort key"));
  for (const std::string& c : select_cols_) VYKE_TRY(check(c, "the selected columns"));
  return OkStatus();
}

std::optional<scanPlan> Query::buildScanPlan() const {
  if (where_ == nullptr) return std::nullopt;
  std::vector<scanPlan> ranges;
  if (!unionRanges(where_, ranges)) return std::nullopt;
  if (ranges.size() == 1) return std::move(ranges.front());
  // A union hands its rows over in row key order, which is the order of a full scan only when
  // the rows live in a primary tree (a full scan walks the first live row index).
  for (const IndexMeta& meta : table_->indexMeta().metas()) {
    if (meta.IsDead() || (meta.IndexType != IndexTypePrimary && meta.IndexType != IndexTypeTime)) {
      continue;
    }
    if (meta.IndexType != IndexTypePrimary) return std::nullopt;
    scanPlan plan;
    plan.unionOf = std::move(ranges);
    plan.remainingCond = where_;
    return plan;
  }
  return std::nullopt;
}

bool Query::unionRanges(const CondPtr& cond, std::vector<scanPlan>& out) const {
  if (cond == nullptr) return false;
  if (std::optional<scanPlan> one = rangePlan(cond)) {
    out.push_back(std::move(*one));
    return true;
  }
  if (cond->kind() == CondKind::kOr) {
    const auto& sides = static_cast<const OrCondition&>(*cond).Conditions;
    // An empty disjunction matches no row; the scan that finds none is left to the filter.
    if (sides.empty()) return false;
    std::vector<scanPlan> mine;
    for (const CondPtr& side : sides) {
      if (!unionRanges(side, mine)) return false;
    }
    for (scanPlan& p : mine) out.push_back(std::move(p));
    return true;
  }
  if (cond->kind() == CondKind::kAnd) {
    // The rows of a conjunction are among those of each of its parts.
    for (const CondPtr& part : static_cast<const AndCondition&>(*cond).Conditions) {
      if (part == nullptr || part->kind() != CondKind::kOr) continue;
      std::vector<scanPlan> mine;
      if (!unionRanges(part, mine)) continue;
      for (scanPlan& p : mine) out.push_back(std::move(p));
      return true;
    }
  }
  return false;
}

std::optional<scanPlan> Query::rangePlan(const CondPtr& cond) const {
  std::optional<scanPlan> kept;
  for (const IndexMeta& meta : table_->indexMeta().metas()) {
    if (meta.IsDead()) continue;
    const bool primary = meta.IndexType == IndexTypePrimary || meta.IndexType == IndexTypeTime;
    const std::string_view name = fieldNameFromMeta(*table_, meta);
    const FieldType type = fieldTypeFromMeta(*table_, meta);
    if (name.empty()) continue;
    // A dropped column's index is no longer filled by new rows: a range over it would miss them
    // (and a condition on the dropped name would reach old rows through it).
    if (IsHighBitSet(type)) continue;
    // The primary tree is keyed by row key, which only an 8-byte column can stand for.
    if (meta.IndexType == IndexTypePrimary && type != FieldType_8byte) continue;
    // A time index reads the time from the first column of a row: one on another column (made
    // before such indexes were refused) cannot answer a range of its column.
    if (meta.IndexType == IndexTypeTime &&
        table_->columnOffset(table_->activeVersion(), meta.FieldIDs[0]) != 1) {
      continue;
    }
    KeyRange range = condToRange(cond, name, type);
    if (!range.HasBound()) continue;
    // Rows of a schema version without the column hold its zero but have no entry in the index
    // (they were stored before it had the column): a range that takes in zero would miss them.
    if (!primary && RangeHoldsZero(range, type) && SomeVersionLacks(*table_, meta.FieldIDs[0])) {
      continue;
    }
    IndexHandler* handler = Compose().GetHandler(meta.IndexType);
    if (handler == nullptr) continue;
    scanPlan plan;
    plan.meta = &meta;
    plan.handler = handler;
    plan.startKey = std::move(range.startKey);
    plan.endKey = std::move(range.endKey);
    plan.startInclusive = range.startInclusive;
    plan.endInclusive = range.endInclusive;
    plan.isPrimary = primary;
    plan.remainingCond = std::move(range.remaining);
    // A time index hands over its rows by data page, not by the exact bounds: every row it
    // yields is tested against the whole filter.
    if (meta.IndexType == IndexTypeTime) plan.remainingCond = cond;
    if (primary) return plan;
    if (!kept) kept = std::move(plan);
  }
  return kept;
}

}  // namespace vyke::core
