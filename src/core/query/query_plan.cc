// Query building and planning: index keys from condition values, key ranges from conditions, and
// the choice of the access path.
#include <algorithm>
#include <cstring>

#include "core/catalog/table.h"
#include "core/index/btree/sbt_tree.h"
#include "core/index/registry.h"
#include "core/index/time_index.h"
#include "core/query/query.h"

namespace vyke::core {
namespace {

// Lexicographic, bytes unsigned, a proper prefix first.
int CompareKeys(ConstByteSpan a, ConstByteSpan b) {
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

// ---- Key sets: the keys of one index column that a filter admits, as disjoint intervals.

// Lower bounds: an open one first; of equal keys the inclusive one first.
int CmpLower(const KeyInterval& a, const KeyInterval& b) {
  if (!a.lo || !b.lo) return a.lo ? 1 : (b.lo ? -1 : 0);
  const int c = CompareKeys(*a.lo, *b.lo);
  if (c != 0) return c;
  return a.loInclusive == b.loInclusive ? 0 : (a.loInclusive ? -1 : 1);
}
// Upper bounds: an open one last; of equal keys the exclusive one first.
int CmpUpper(const KeyInterval& a, const KeyInterval& b) {
  if (!a.hi || !b.hi) return a.hi ? -1 : (b.hi ? 1 : 0);
  const int c = CompareKeys(*a.hi, *b.hi);
  if (c != 0) return c;
  return a.hiInclusive == b.hiInclusive ? 0 : (a.hiInclusive ? 1 : -1);
}
bool IsEmpty(const KeyInterval& i) {
  if (!i.lo || !i.hi) return false;
  const int c = CompareKeys(*i.lo, *i.hi);
  return c > 0 || (c == 0 && !(i.loInclusive && i.hiInclusive));
}
// True when `b` (starting at or after `a`) overlaps `a` or continues it without a gap.
bool Joins(const KeyInterval& a, const KeyInterval& b) {
  if (!a.hi || !b.lo) return true;
  const int c = CompareKeys(*a.hi, *b.lo);
  return c > 0 || (c == 0 && (a.hiInclusive || b.loInclusive));
}

using KeySet = std::vector<KeyInterval>;

void Normalize(KeySet& set) {
  std::erase_if(set, IsEmpty);
  std::sort(set.begin(), set.end(),
            [](const KeyInterval& a, const KeyInterval& b) { return CmpLower(a, b) < 0; });
  KeySet out;
  for (KeyInterval& i : set) {
    if (!out.empty() && Joins(out.back(), i)) {
      if (CmpUpper(i, out.back()) > 0) {
        out.back().hi = std::move(i.hi);
        out.back().hiInclusive = i.hiInclusive;
      }
      continue;
    }
    out.push_back(std::move(i));
  }
  set = std::move(out);
}

KeySet IntersectSets(const KeySet& a, const KeySet& b) {
  KeySet out;
  for (const KeyInterval& x : a) {
    for (const KeyInterval& y : b) {
      KeyInterval i = CmpLower(x, y) >= 0 ? x : y;
      const KeyInterval& up = CmpUpper(x, y) <= 0 ? x : y;
      i.hi = up.hi;
      i.hiInclusive = up.hiInclusive;
      if (!IsEmpty(i)) out.push_back(std::move(i));
    }
  }
  Normalize(out);
  return out;
}

KeySet Complement(const KeySet& set) {
  KeySet out;
  KeyInterval next;  // open below
  for (const KeyInterval& i : set) {
    if (i.lo) {
      KeyInterval gap = next;
      gap.hi = i.lo;
      gap.hiInclusive = !i.loInclusive;
      if (!IsEmpty(gap)) out.push_back(std::move(gap));
    }
    if (!i.hi) return out;
    next = KeyInterval{};
    next.lo = i.hi;
    next.loInclusive = !i.hiInclusive;
  }
  out.push_back(std::move(next));
  return out;
}

// What a filter says of one index column: every key of a row it admits lies in `set` (sorted,
// disjoint); `exact`: it admits a row exactly when the row's key does.
struct KeyFacts {
  KeySet set;
  bool exact = false;
};

constexpr std::size_t kMaxIntervals = 64;

KeyFacts Everything(bool exact) { return KeyFacts{KeySet{KeyInterval{}}, exact}; }

KeyFacts FactsOf(const CondPtr& cond, std::string_view fieldName, FieldType type) {
  if (cond == nullptr) return Everything(true);
  KeyFacts out;
  switch (cond->kind()) {
    case CondKind::kAnd: {
      out = Everything(true);
      for (const CondPtr& part : static_cast<const AndCondition&>(*cond).Conditions) {
        KeyFacts f = FactsOf(part, fieldName, type);
        out.set = IntersectSets(out.set, f.set);
        out.exact = out.exact && f.exact;
      }
      break;
    }
    case CondKind::kOr: {
      out.exact = true;  // no side: no row
      for (const CondPtr& side : static_cast<const OrCondition&>(*cond).Conditions) {
        KeyFacts f = FactsOf(side, fieldName, type);
        for (KeyInterval& i : f.set) out.set.push_back(std::move(i));
        out.exact = out.exact && f.exact;
      }
      Normalize(out.set);
      break;
    }
    case CondKind::kNot: {
      const CondPtr& inner = static_cast<const NotCondition&>(*cond).Cond;
      if (inner == nullptr) return KeyFacts{{}, true};  // the negation of "every row"
      KeyFacts f = FactsOf(inner, fieldName, type);
      // Only a set that says exactly which rows the inner condition admits has a complement that
      // says which ones its negation admits.
      if (!f.exact) return Everything(false);
      return KeyFacts{Complement(f.set), true};
    }
    case CondKind::kLike:
      return Everything(false);
    default: {
      const auto& c = static_cast<const CompareCondition&>(*cond);
      if (c.Field != fieldName) return Everything(false);
      KeyRange r = ComparisonRange(c, cond, type);
      if (!r.HasBound()) return Everything(false);
      KeyInterval i;
      i.lo = std::move(r.startKey);
      i.hi = std::move(r.endKey);
      i.loInclusive = i.lo ? r.startInclusive : true;
      i.hiInclusive = i.hi ? r.endInclusive : true;
      out.set.push_back(std::move(i));
      out.exact = r.remaining == nullptr;
      return out;
    }
  }
  if (out.set.size() > kMaxIntervals) {
    // Too many pieces to keep: their hull still bounds the keys.
    KeyInterval hull = out.set.front();
    hull.hi = out.set.back().hi;
    hull.hiInclusive = out.set.back().hiInclusive;
    out.set = KeySet{std::move(hull)};
    out.exact = false;
  }
  return out;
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

namespace {

// Costs in page views: a row fetched by row key through a secondary index views a page of its
// own; rows read in place cost a share of their page; testing a row costs a little of its own.
constexpr double kFetchCost = 1.0;
constexpr double kRowCost = 0.02;
// Below this many rows every plan is cheap: the index plan is kept without weighing costs.
constexpr double kMinRowsForCost = 1000;

// The table's first live row index (the one a full scan walks), or null.
const IndexMeta* FirstRowIndex(const Table& table) {
  for (const IndexMeta& meta : table.indexMeta().metas()) {
    if (!meta.IsDead() && (meta.IndexType == IndexTypePrimary || meta.IndexType == IndexTypeTime)) {
      return &meta;
    }
  }
  return nullptr;
}

bool IsSecondary(std::uint8_t type) { return type != IndexTypePrimary && type != IndexTypeTime; }

// Rows a data page holds, estimated from the width of the table's rows.
double RowsPerPage(const Table& table) {
  std::size_t width = 1 + 8 + 4;  // version byte, row key, record length word
  for (const FieldInfo& f : table.Field()) {
    if (!IsHighBitSet(f.Type)) width += GetSize(f.Type);
  }
  return std::max(1.0, static_cast<double>(kPageSize - 64) / static_cast<double>(width));
}

// The cost of reading the rows of a plan of `rows` estimated rows.
double PlanCost(const Table& table, const scanPlan& plan, double rows) {
  if (plan.isPrimary) return rows / RowsPerPage(table) + rows * kRowCost;
  return rows * (kFetchCost + kRowCost);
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

std::optional<scanPlan> Query::buildScanPlan(bool counting) const {
  std::optional<scanPlan> best = filterPlan(counting);
  if (!weigh_costs_) return best;
  const double n = static_cast<double>(table_->TotalRows());
  const auto cost = [&](const std::optional<scanPlan>& p) {
    if (!p) return fullScanCost();
    if (p->isUnion()) {
      double c = 0;
      for (const scanPlan& side : p->unionOf)
        c += PlanCost(*table_, side, std::max(side.estimate, 0.0));
      return c;
    }
    return PlanCost(*table_, *p, std::max(p->estimate, 0.0));
  };
  double best_cost = cost(best);
  // An index that gives the sort order under a limit: the rows are read in order and the read
  // stops after offset + limit of them. How many it reads before that depends on how many rows
  // the filter admits: estimated from the best plan's range, else a tenth of the table.
  if (std::optional<scanPlan> ordered = orderedPlan()) {
    const double want =
        static_cast<double>(limit_) + static_cast<double>(std::max<std::int64_t>(offset_, 0));
    double share = 1;
    if (where_ != nullptr)
      share = best && !best->isUnion() && best->estimate >= 0 && n > 0
                  ? std::max(best->estimate, 1.0) / n
                  : 0.1;
    double reads = std::min(want / std::max(share, 1e-9), n);
    if (ordered->estimate >= 0) reads = std::min(reads, ordered->estimate);
    const double ordered_cost = PlanCost(*table_, *ordered, reads);
    if (ordered_cost <= best_cost) {
      ordered->estimate = reads;
      return ordered;
    }
  }
  // A secondary index range, or a union, that costs more than reading every row in place: the
  // full scan instead.
  if (best && n >= kMinRowsForCost && (best->isUnion() || IsSecondary(best->meta->IndexType)) &&
      fullScanCost() < best_cost) {
    return std::nullopt;
  }
  return best;
}

std::optional<scanPlan> Query::filterPlan(bool counting) const {
  if (where_ == nullptr) return std::nullopt;
  std::vector<scanPlan> ranges;
  if (!unionRanges(where_, ranges)) return std::nullopt;
  if (ranges.size() == 1) return std::move(ranges.front());
  // A union hands its rows over in row key order, which is the order of a full scan only when
  // the rows live in a primary tree (a full scan walks the first live row index). Rows of a
  // time-series table come in time order from a full scan, so there a union serves only a query
  // whose rows are sorted afterwards (sorting keeps ties in row key order, as the union has them)
  // or counted.
  const bool any_order = counting || !order_bys_.empty();
  for (const IndexMeta& meta : table_->indexMeta().metas()) {
    if (meta.IsDead() || (meta.IndexType != IndexTypePrimary && meta.IndexType != IndexTypeTime)) {
      continue;
    }
    if (meta.IndexType != IndexTypePrimary && !any_order) return std::nullopt;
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

double Query::fullScanCost() const {
  const double n = static_cast<double>(table_->TotalRows());
  return n / RowsPerPage(*table_) + n * kRowCost;
}

void Query::estimateRange(scanPlan& plan) const {
  const double n = static_cast<double>(table_->TotalRows());
  HandleDb& h = table_->handle();
  std::optional<ConstByteSpan> start, end;
  if (plan.startKey) start = ConstByteSpan(*plan.startKey);
  if (plan.endKey) end = ConstByteSpan(*plan.endKey);
  switch (plan.meta->IndexType) {
    case IndexTypePrimary: {
      // Row keys are numbered from 1 in arrival order: the range's width, within the table's.
      const double lo =
          start && start->size() == 8 ? static_cast<double>(LoadBE64(start->data())) : 0;
      const double hi = end && end->size() == 8 ? static_cast<double>(LoadBE64(end->data())) : n;
      plan.estimate = std::clamp(hi - lo + 1, 0.0, n);
      return;
    }
    case IndexTypeTime: {
      auto* time = dynamic_cast<TimeIndexHandler*>(plan.handler);
      if (time == nullptr) return;
      const std::optional<TimeRangeSize> size = time->EstimateRange(
          h, plan.meta->EntryPage, start, end, plan.startInclusive, plan.endInclusive);
      if (!size || size->pages == 0) {
        plan.estimate = 0;
        return;
      }
      plan.estimate = n * static_cast<double>(size->in_range) / static_cast<double>(size->pages);
      return;
    }
    case IndexTypeBTree:
    case IndexTypeStr: {
      if (plan.meta->EntryPage == 0) {
        plan.estimate = 0;
        return;
      }
      const std::optional<double> lo =
          start ? SBTPositionOf(plan.meta->EntryPage, h, *start, !plan.startInclusive)
                : std::optional<double>(0.0);
      const std::optional<double> hi =
          end ? SBTPositionOf(plan.meta->EntryPage, h, *end, plan.endInclusive)
              : std::optional<double>(1.0);
      if (lo && hi) plan.estimate = std::max(0.0, *hi - *lo) * n;
      return;
    }
    default: {
      // Other kinds: the entries are counted, up to the count past which a full scan is cheaper
      // in any case.
      const double cap = std::max(64.0, fullScanCost() / (kFetchCost + kRowCost));
      double counted = 0;
      const Status st = plan.handler->RangeScan(h, plan.meta->EntryPage, start, end,
                                                plan.startInclusive, plan.endInclusive, false,
                                                [&](ConstByteSpan) { return ++counted < cap; });
      if (st) plan.estimate = counted;
      return;
    }
  }
}

std::optional<scanPlan> Query::rangePlan(const CondPtr& cond) const {
  std::optional<scanPlan> kept;
  double kept_cost = 0;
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
    KeyFacts facts = FactsOf(cond, name, type);
    // No bound on either side: the index would be read whole.
    if (!facts.set.empty() && !facts.set.front().lo && !facts.set.back().hi) continue;
    KeyRange range;
    if (facts.set.empty()) {
      // No key qualifies: a range that holds none.
      range.startKey = range.endKey = Bytes(GetSize(type), std::byte{0});
    } else {
      range.startKey = facts.set.front().lo;
      range.startInclusive = facts.set.front().loInclusive;
      range.endKey = facts.set.back().hi;
      range.endInclusive = facts.set.back().hiInclusive;
    }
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
    plan.exact = facts.exact;
    if (facts.set.size() > 1) plan.keys = std::move(facts.set);
    plan.remainingCond = facts.exact ? nullptr : condToRange(cond, name, type).remaining;
    if (!facts.exact && plan.remainingCond == nullptr) plan.remainingCond = cond;
    // A time index hands over its rows by data page, not by the exact bounds: every row it
    // yields is tested against the whole filter.
    if (meta.IndexType == IndexTypeTime) plan.remainingCond = cond;
    estimateRange(plan);
    const double cost = PlanCost(*table_, plan, std::max(plan.estimate, 0.0));
    // A range of the rows themselves costs no more than reading them all: the first such range
    // is taken. Among secondary indexes the cheapest, the first on a tie.
    if (primary) return plan;
    if (!kept || (weigh_costs_ && cost < kept_cost)) {
      kept = std::move(plan);
      kept_cost = cost;
    }
  }
  return kept;
}

std::optional<scanPlan> Query::orderedPlan() const {
  if (order_bys_.size() != 1 || limit_ <= 0) return std::nullopt;
  const SortField& key = order_bys_[0];
  for (const IndexMeta& meta : table_->indexMeta().metas()) {
    if (meta.IsDead()) continue;
    const std::uint8_t kind = meta.IndexType;
    if (kind != IndexTypePrimary && kind != IndexTypeBTree && kind != IndexTypeStr) continue;
    if (fieldNameFromMeta(*table_, meta) != key.Field) continue;
    const FieldType type = fieldTypeFromMeta(*table_, meta);
    // 2- and 4-byte keys order by bit pattern, results by signed value (unless unsigned).
    if (IsHighBitSet(type)) continue;
    if ((type == FieldType_2byte || type == FieldType_4byte) && !key.Unsigned) continue;
    if (kind == IndexTypePrimary && (type != FieldType_8byte || meta.FieldIDs[0] != 0)) continue;
    // A row stored before the column was added has no entry, and would be left out.
    if (kind != IndexTypePrimary && SomeVersionLacks(*table_, meta.FieldIDs[0])) continue;
    if (kind == IndexTypePrimary && FirstRowIndex(*table_) != &meta) continue;
    IndexHandler* handler = Compose().GetHandler(kind);
    if (handler == nullptr) continue;
    scanPlan plan;
    plan.meta = &meta;
    plan.handler = handler;
    plan.isPrimary = kind == IndexTypePrimary;
    plan.ordered = true;
    plan.remainingCond = where_;
    const KeyFacts facts = FactsOf(where_, key.Field, type);
    if (facts.set.empty()) {
      plan.startKey = plan.endKey = Bytes(GetSize(type), std::byte{0});
    } else {
      plan.startKey = facts.set.front().lo;
      plan.startInclusive = plan.startKey ? facts.set.front().loInclusive : true;
      plan.endKey = facts.set.back().hi;
      plan.endInclusive = plan.endKey ? facts.set.back().hiInclusive : true;
      if (facts.set.size() > 1) plan.keys = facts.set;
    }
    plan.exact = facts.exact;
    if (plan.exact) plan.remainingCond = nullptr;
    // Keys order numbers unsigned: a signed order within one sign, else a B-tree read sign by
    // sign.
    if (key.Signed && !WithinOneSign(*table_, plan)) {
      if (kind == IndexTypePrimary) continue;
      plan.signedSplit = true;
    }
    estimateRange(plan);
    return plan;
  }
  return std::nullopt;
}

bool KeyInSet(ConstByteSpan key, std::span<const KeyInterval> set) {
  const ConstByteSpan k = key;
  for (const KeyInterval& i : set) {
    if (i.lo) {
      const int c = CompareKeys(k, *i.lo);
      if (c < 0 || (c == 0 && !i.loInclusive)) return false;  // before this and every later one
    }
    if (!i.hi) return true;
    const int c = CompareKeys(k, *i.hi);
    if (c < 0 || (c == 0 && i.hiInclusive)) return true;
  }
  return false;
}

}  // namespace vyke::core
