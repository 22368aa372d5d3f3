// A seeded mix of the changes a database sees, one operation a step: inserts (most), updates and
// deletes of rows picked among the keys handed out so far (a key no longer live makes the step a
// refused operation that changes nothing), and now and then a new column or a new B-tree index
// on a column that has none. The table stays bounded: past a few thousand rows deletes outweigh
// inserts, and the columns and indexes stop at a few each. Works on a freshly created table and
// on one a reopen found, so a run can go on from whatever a crash left.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/catalog/table.h"
#include "core/op_gate.h"
#include "core/util/bytes.h"

namespace vyke::testing {

class MixedWorkload {
 public:
  static constexpr char kTable[] = "t";
  static constexpr char kRowIndex[] = "pk";

  explicit MixedWorkload(std::uint64_t seed) : rng_(seed) {}

  // Creates table "t" (id, grp, val, name) with its primary index "pk" on id.
  static Status Create(core::DB& db) {
    VYKE_ASSIGN_OR_RETURN(core::Table * t, db.CreateTable(kTable, {{core::FieldType_8byte, "id"},
                                                                   {core::FieldType_4byte, "grp"},
                                                                   {core::FieldType_4byte, "val"},
                                                                   {core::FieldType_32byte, "name"}}));
    const std::uint8_t id = 0;
    auto ix = t->CreateIndex(kRowIndex, core::IndexTypePrimary, {&id, 1});
    if (!ix) return std::move(ix).error();
    return OkStatus();
  }

  // What a step did.
  enum Kind { kInsert, kUpdate, kDelete, kAddColumn, kCreateIndex };
  struct Outcome {
    Kind kind;
    Status status;  // a refused update or delete of a key no longer live is ErrNotFound
  };

  // One operation on `t` (table "t" of an open database). It holds the database's gate for the
  // whole step, so a commit on another thread (the automatic commit) never sees it half done,
  // nor the counts it reads to pick the operation.
  Outcome Step(core::Table& t) {
    core::OpScope scope(t.opGate());
    ++step_;
    const std::uint64_t rows = t.TotalRows();
    const int r = static_cast<int>(rng_() % 100);
    const int insert_share = rows > kRowsSoftCap ? 20 : 55;
    if (r < insert_share || rows == 0) {
      auto key = t.InsertRow(Values(t));
      return {kInsert, key ? OkStatus() : Status(std::move(key).error())};
    }
    if (r >= 96) {
      const bool column_first = rng_() % 2 == 0;
      std::optional<Outcome> schema = column_first ? AddColumn(t) : AddIndex(t);
      if (!schema) schema = column_first ? AddIndex(t) : AddColumn(t);
      if (schema) return std::move(*schema);
    }
    const std::uint64_t next = t.NextRowKey();
    const std::uint64_t key = next > 1 ? 1 + rng_() % (next - 1) : 1;
    if (rng_() % 2 == 0) return {kUpdate, t.UpdateRow(kRowIndex, Key(key), Values(t))};
    return {kDelete, t.DeleteRow(kRowIndex, Key(key))};
  }

 private:
  static constexpr std::uint64_t kRowsSoftCap = 3000;
  static constexpr std::size_t kMaxColumns = 10;
  static constexpr std::size_t kMaxIndexes = 5;

  static core::Bytes Key(std::uint64_t key) {
    core::Bytes out(8);
    core::StoreBE64(out.data(), key);
    return out;
  }

  // A value for every live column but the key: grp, val, name, and each added column.
  std::vector<core::FieldValue> Values(const core::Table& t) {
    const auto v = static_cast<std::int32_t>(rng_() % 100000);
    std::vector<core::FieldValue> out = {
        {"grp", std::int32_t(v % 17)},
        {"val", v},
        {"name", "n" + std::to_string(step_) + std::string(rng_() % 24, 'x')}};
    for (std::string_view name : t.GetActiveFieldNames()) {
      if (name.size() > 1 && name[0] == 'c') out.push_back({std::string(name), std::int32_t(v % 5)});
    }
    return out;
  }

  // Adds column "c<n>" (4 bytes); nullopt when the table has its share of columns.
  std::optional<Outcome> AddColumn(core::Table& t) {
    if (t.GetActiveFieldNames().size() >= kMaxColumns) return std::nullopt;
    return Outcome{kAddColumn,
                   t.AddField({core::FieldType_4byte, "c" + std::to_string(t.Field().size())})};
  }

  // Creates B-tree index "by_<column>" on the first live column past the key without one;
  // nullopt when the table has its share of indexes or every column has one.
  std::optional<Outcome> AddIndex(core::Table& t) {
    const auto& metas = t.indexMeta().metas();
    std::size_t live = 0;
    for (const core::IndexMeta& m : metas) live += m.IsDead() ? 0 : 1;
    if (live >= kMaxIndexes) return std::nullopt;
    for (std::string_view name : t.GetActiveFieldNames()) {
      if (name == "id") continue;
      const std::string index = "by_" + std::string(name);
      bool exists = false;
      for (const core::IndexMeta& m : metas) exists = exists || m.Name() == index;
      if (exists) continue;
      const auto field = static_cast<std::uint8_t>(t.findFieldIndex(name));
      auto made = t.CreateIndex(index, core::IndexTypeBTree, {&field, 1});
      return Outcome{kCreateIndex, made ? OkStatus() : Status(std::move(made).error())};
    }
    return std::nullopt;
  }

  std::mt19937_64 rng_;
  std::uint64_t step_ = 0;
};

}  // namespace vyke::testing
