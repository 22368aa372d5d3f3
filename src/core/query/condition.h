// Conditions: the engine's filter language. A condition decides, for one row image of one table,
// whether the row qualifies. Five comparisons (equal, greater or equal, greater, less or equal,
// less), a `%` pattern test, a conjunction, a disjunction and a negation.
//
// A condition names its column by name and holds no reference to a table: the same condition can be
// tested against rows of any table, which says where the column lies in a row of each schema
// version. Conditions are immutable once built and are shared through `CondPtr`
// (std::shared_ptr<const Condition>): a conjunction, a disjunction, a negation, a query and the
// plan the query makes all hold the same records, and the planner hands parts of a condition on as
// the residual filter without copying them. A null CondPtr stands for "no condition" and matches
// every row.
//
// Comparisons read the stored column and the value under the comparison's own `Type`, not the
// table's type for the column (core/compare.h gives the orders: numbers by the unsigned value of
// their stored bits, byte strings and 1-byte columns in unsigned byte order).
//
// A row whose schema version lacks a live column of the table (a row written before the column
// was added, or while it was dropped before being revived) holds the column's zero: zero bytes
// of its width, as reading the row gives it (no value, the column's zero) and as `dump` prints
// it. Comparisons and patterns test that zero, so a condition and its negation split every row.
//
// Rows that never match a comparison or a pattern (and therefore always match its negation): a
// column name the table lacks, a row whose schema version lacks a dropped column (one dropped
// before the row was written), an empty row image or one of an unknown version, a column that
// reaches past the end of the image, and a value of the wrong kind for the comparison's type. A
// pattern on a dropped column never matches. (A Query refuses to run a condition that names no
// column of its table, or a pattern on a number column: core/query.h.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/field_type.h"
#include "core/util/bytes.h"

namespace vyke::core {

class Table;

// The records below are the only kinds of condition: the planner and RowFilter look inside them
// by kind(), so a class of one's own must not be derived from Condition.
enum class CondKind : std::uint8_t { kEq, kGe, kGt, kLe, kLt, kLike, kAnd, kNot, kOr };

class Condition {
 public:
  virtual ~Condition() = default;
  // Names of the columns the condition reads (those of the conditions inside, for a conjunction,
  // a disjunction and a negation), in the order they are met, repeats included.
  virtual std::vector<std::string> Fields() const = 0;
  // Whether the row image (schema version byte first, no row-key prefix) of `table` qualifies.
  // Allocates nothing (except the case-insensitive pattern, which lower-cases into a buffer kept
  // per thread).
  virtual bool Match(ConstByteSpan row, const Table& table) const = 0;
  virtual CondKind kind() const = 0;

 protected:
  Condition() = default;
  Condition(const Condition&) = default;
};

using CondPtr = std::shared_ptr<const Condition>;

// The record shared by the five comparisons.
class CompareCondition : public Condition {
 public:
  const std::string Field;
  const TypedValue Value;
  const FieldType Type;

  std::vector<std::string> Fields() const override { return {Field}; }
  bool Match(ConstByteSpan row, const Table& table) const override;
  CondKind kind() const override { return kind_; }
  // The comparison on the column that starts at `offset` of `row`.
  bool TestAt(ConstByteSpan row, std::size_t offset) const;

 protected:
  CompareCondition(CondKind kind, std::string field, TypedValue value, FieldType type)
      : Field(std::move(field)), Value(std::move(value)), Type(type), kind_(kind) {}

 private:
  CondKind kind_;
};

class EqCondition final : public CompareCondition {
 public:
  EqCondition(std::string field, TypedValue value, FieldType type)
      : CompareCondition(CondKind::kEq, std::move(field), std::move(value), type) {}
};
class GeCondition final : public CompareCondition {
 public:
  GeCondition(std::string field, TypedValue value, FieldType type)
      : CompareCondition(CondKind::kGe, std::move(field), std::move(value), type) {}
};
class GtCondition final : public CompareCondition {
 public:
  GtCondition(std::string field, TypedValue value, FieldType type)
      : CompareCondition(CondKind::kGt, std::move(field), std::move(value), type) {}
};
class LeCondition final : public CompareCondition {
 public:
  LeCondition(std::string field, TypedValue value, FieldType type)
      : CompareCondition(CondKind::kLe, std::move(field), std::move(value), type) {}
};
class LtCondition final : public CompareCondition {
 public:
  LtCondition(std::string field, TypedValue value, FieldType type)
      : CompareCondition(CondKind::kLt, std::move(field), std::move(value), type) {}
};

// The pattern test on a text column: the column's full width of bytes (for a dynamic column its
// 12 inline bytes) without trailing zero bytes, matched by likeMatch. The case-insensitive form
// lower-cases both sides with Unicode simple case mapping (bytes that are not UTF-8 stay as they
// are); it is built directly: std::make_shared<LikeCondition>(field, pattern, false).
class LikeCondition final : public Condition {
 public:
  const std::string Field;
  const std::string Pattern;
  const bool CaseSensitive;

  LikeCondition(std::string field, std::string pattern, bool caseSensitive);
  std::vector<std::string> Fields() const override { return {Field}; }
  bool Match(ConstByteSpan row, const Table& table) const override;
  CondKind kind() const override { return CondKind::kLike; }
  // The test on the column's text (trailing zeros already removed).
  bool TestText(std::string_view text) const;

 private:
  std::string folded_pattern_;  // Pattern lower-cased, for the case-insensitive form
};

// All listed conditions match (evaluated in list order, stopping at the first that does not);
// an empty list matches every row. Null entries match every row.
class AndCondition final : public Condition {
 public:
  const std::vector<CondPtr> Conditions;

  explicit AndCondition(std::vector<CondPtr> conditions) : Conditions(std::move(conditions)) {}
  std::vector<std::string> Fields() const override;
  bool Match(ConstByteSpan row, const Table& table) const override;
  CondKind kind() const override { return CondKind::kAnd; }
};

// Any of the listed conditions matches (evaluated in list order, stopping at the first that
// does); an empty list matches no row. A null entry matches every row, and so the disjunction.
class OrCondition final : public Condition {
 public:
  const std::vector<CondPtr> Conditions;

  explicit OrCondition(std::vector<CondPtr> conditions) : Conditions(std::move(conditions)) {}
  std::vector<std::string> Fields() const override;
  bool Match(ConstByteSpan row, const Table& table) const override;
  CondKind kind() const override { return CondKind::kOr; }
};

// The opposite of `Cond` (a null `Cond` matches every row, so its negation matches none).
class NotCondition final : public Condition {
 public:
  const CondPtr Cond;

  explicit NotCondition(CondPtr cond) : Cond(std::move(cond)) {}
  std::vector<std::string> Fields() const override;
  bool Match(ConstByteSpan row, const Table& table) const override;
  CondKind kind() const override { return CondKind::kNot; }
};

// Constructors. The comparisons copy field, value and type; `Like` is case-sensitive, `ILike` the
// case-insensitive form; `NotLike` is the negation of `Like` (it matches the rows `Like` does not,
// those whose column is missing or dropped included).
CondPtr Eq(std::string field, TypedValue value, FieldType type);
CondPtr Ge(std::string field, TypedValue value, FieldType type);
CondPtr Gt(std::string field, TypedValue value, FieldType type);
CondPtr Le(std::string field, TypedValue value, FieldType type);
CondPtr Lt(std::string field, TypedValue value, FieldType type);
CondPtr Like(std::string field, std::string pattern);
CondPtr ILike(std::string field, std::string pattern);
CondPtr NotLike(std::string field, std::string pattern);
CondPtr Not(CondPtr cond);
CondPtr And(std::vector<CondPtr> conditions);
template <typename... Cs>
CondPtr And(Cs... conditions) {
  return And(std::vector<CondPtr>{CondPtr(std::move(conditions))...});
}
CondPtr Or(std::vector<CondPtr> conditions);
template <typename... Cs>
CondPtr Or(Cs... conditions) {
  return Or(std::vector<CondPtr>{CondPtr(std::move(conditions))...});
}

// The `%` pattern: "%" stands for any run of bytes (none included); every other byte, "_"
// included, stands for itself; there is no escape. The parts between the "%"s are found in order
// from the left without overlapping, after the first part has been matched as a prefix and the
// last as a suffix, so "ab%bc" does not match "abc" and "a%a" does not match "a".
bool likeMatch(std::string_view str, std::string_view pattern);

// True when `row` is of a known schema version of `table` that lacks the live column at master
// position `master`: the row holds the column's zero (see the top of this file).
bool ReadsAsZero(ConstByteSpan row, const Table& table, int master);

// `text` lower-cased by Unicode simple case mapping into `out` (replaced). Bytes that do not form
// valid UTF-8 are copied unchanged.
void LowerUtf8(std::string_view text, std::string& out);

// A condition bound to one table for one query run: column positions are looked up once, so
// testing a row costs no name lookups. Gives the same answers as `cond->Match(row, table)` for as
// long as the table's column list is unchanged (columns are only ever appended or flagged, so a
// position once found stays right). The condition and the table must outlive the filter.
class RowFilter {
 public:
  RowFilter() = default;  // no condition: every row matches
  RowFilter(const Condition* cond, const Table& table);

  // Inlined into the scan loops with the two below: they run once per row (inside the
  // primary-tree walk template the compiler would not inline them on its own).
  [[gnu::always_inline]] bool Match(ConstByteSpan row) const {
    if (nodes_.empty()) return true;
    // One comparison of a number column, the commonest filter, without the tree walk.
    if (nodes_.size() == 1 && nodes_[0].number_width != 0) return MatchNumber(nodes_[0], row);
    return Eval(0, row);
  }

 private:
  // The condition tree in pre-order; `end` is the position just past a node's subtree.
  struct Node {
    const Condition* cond;
    CondKind kind;
    std::uint32_t end;
    int master;           // column position in the table's field list; -1 = the table has none
    bool always = false;  // a disjunction holding a null entry: it matches every row
    // A comparison of a number column with a number of the column's kind (what CompareColumn
    // orders by their unsigned stored bits): the column's width, else 0, and the value's bits.
    std::uint8_t number_width = 0;
    std::uint64_t number = 0;
    // Comparisons and patterns with a column: the column's offset in a row image, by the image's
    // version byte, as Table::columnOffset gave it when the filter was made (kNoOffset: the
    // version lacks the column, or was unknown then).
    std::vector<std::uint16_t> offset_of;
  };
  static constexpr std::uint16_t kNoOffset = 0xFFFF;
  void Add(const Condition* cond);
  // Fills the node's offset_of from the table's versions.
  void BindColumn(Node& n) const;
  bool Eval(std::size_t i, ConstByteSpan row) const;
  // Where node `n`'s column starts in `row`: Table::getVersionedOffset, from the node's table
  // where it can (a version added since the filter was made is looked up in the table).
  [[gnu::always_inline]] std::optional<std::uint16_t> OffsetIn(const Node& n,
                                                               ConstByteSpan row) const {
    if (row.empty() || n.master < 0) return std::nullopt;
    const std::uint8_t version = static_cast<std::uint8_t>(row[0]);
    const std::uint16_t off = n.offset_of[version];
    if (off == kNoOffset) return OffsetInTable(n, version);
    return off;
  }
  std::optional<std::uint16_t> OffsetInTable(const Node& n, std::uint8_t version) const;
  // For a row where OffsetIn found no column: ReadsAsZero (kept out of line, off the hot path).
  bool ReadsZero(const Node& n, ConstByteSpan row) const;
  // A comparison node with number_width set.
  [[gnu::always_inline]] bool MatchNumber(const Node& n, ConstByteSpan row) const {
    const auto off = OffsetIn(n, row);
    std::uint64_t stored = 0;  // a row that lacks the live column holds its zero
    if (!off) {
      if (!ReadsZero(n, row)) return false;
    } else {
      if (row.size() < n.number_width || row.size() - n.number_width < *off) return false;
      const std::byte* p = row.data() + *off;
      stored = n.number_width == 8   ? LoadBE64(p)
               : n.number_width == 4 ? LoadBE32(p)
               : n.number_width == 2 ? LoadBE16(p)
                                     : Load8(p);
    }
    switch (n.kind) {
      case CondKind::kEq:
        return stored == n.number;
      case CondKind::kGe:
        return stored >= n.number;
      case CondKind::kGt:
        return stored > n.number;
      case CondKind::kLe:
        return stored <= n.number;
      case CondKind::kLt:
        return stored < n.number;
      default:
        return false;
    }
  }

  const Table* table_ = nullptr;
  std::vector<Node> nodes_;
};

}  // namespace vyke::core
