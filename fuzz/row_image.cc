// Row images and conditions. The input is
//   L (1) | L bytes of schema record | C (1) | C conditions | row image (the rest)
// A condition is: op (1: Eq Ge Gt Le Lt Like, case-insensitive Like), column (1, the table's
// columns then one name the table lacks), type code (1, any byte), value kind (1) and value.
// The table is built from the parsed schema record exactly as opening a database builds it, then
// the row image is decoded, compared column by column and tested by every condition, alone, under
// a negation and in a conjunction, through Match and through a RowFilter.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/catalog/compare.h"
#include "core/query/condition.h"
#include "core/catalog/row_image.h"
#include "core/catalog/schema.h"
#include "core/catalog/table.h"
#include "fuzz_input.h"
#include "support/mem_handle.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;

TypedValue ReadValue(Input& in) {
  switch (in.U8() % 7) {
    case 0: return std::monostate{};
    case 1: return in.U8();
    case 2: return static_cast<std::int16_t>(in.U16());
    case 3: return static_cast<std::int32_t>(in.U32());
    case 4: return in.U64();
    case 5: return ByteString{std::string(in.Str())};
    default: return std::string(in.Str());
  }
}

CondPtr ReadCondition(Input& in, const Table& table) {
  const std::uint8_t op = in.U8() % 7;
  const std::uint8_t col = in.U8();
  const FieldType type = in.U8();
  std::string field = "no such column";
  if (!table.Field().empty() && col % (table.Field().size() + 1) < table.Field().size()) {
    field = table.Field()[col % (table.Field().size() + 1)].FieldName;
  }
  switch (op) {
    case 0: return Eq(field, ReadValue(in), type);
    case 1: return Ge(field, ReadValue(in), type);
    case 2: return Gt(field, ReadValue(in), type);
    case 3: return Le(field, ReadValue(in), type);
    case 4: return Lt(field, ReadValue(in), type);
    case 5: return Like(field, std::string(in.Str()));
    default: return std::make_shared<LikeCondition>(field, std::string(in.Str()), false);
  }
}

// The two ways of testing a condition must agree (RowFilter promises the answers of Match).
void CheckCondition(const CondPtr& cond, ConstByteSpan image, const Table& table) {
  const bool direct = cond->Match(image, table);
  const RowFilter filter(cond.get(), table);
  if (filter.Match(image) != direct) __builtin_trap();
}

void Run(Input& in) {
  testing::MemHandle handle;
  const std::uint8_t schema_len = in.U8();
  const Schema schema = parseSchema(in.Take(schema_len));
  TableInfo info;
  const Table table(handle, info, schema, 0, 0);

  std::vector<CondPtr> conds;
  const std::uint8_t n = in.U8() % 8;
  for (std::uint8_t i = 0; i < n; ++i) conds.push_back(ReadCondition(in, table));
  const ConstByteSpan image = in.Rest();

  std::vector<FieldValue> row = table.deserializeRow(image);
  table.deserializeRowInto(image, row);
  (void)table.calcRowDataSize();

  // Each column the image's version has, read and compared with the value read from it and with
  // the conditions' values.
  for (int m = 0; m < static_cast<int>(table.Field().size()); ++m) {
    const auto off = table.getVersionedOffset(image, m);
    if (!off) continue;
    const FieldType code = table.Field()[m].Type;
    const std::uint16_t width = getFieldSize(code);
    if (*off <= image.size()) {
      const TypedValue v = readFieldValue(image.subspan(*off), code & 0x7F, width);
      if (KindOf(v) != ValueKind::kNone && !compareValue(image, *off, code & 0x7F, v) &&
          getFieldSize(code) > 0) {
        // A column read back must equal itself under its own code.
        __builtin_trap();
      }
    }
    for (const CondPtr& c : conds) {
      const auto* cmp = dynamic_cast<const CompareCondition*>(c.get());
      if (cmp == nullptr) continue;
      (void)compareValue(image, *off, cmp->Type, cmp->Value);
      (void)compareGreater(image, *off, cmp->Type, cmp->Value);
      (void)compareLess(image, *off, cmp->Type, cmp->Value);
      (void)compareGreaterOrEqual(image, *off, cmp->Type, cmp->Value);
      (void)compareLessOrEqual(image, *off, cmp->Type, cmp->Value);
    }
  }

  for (const CondPtr& c : conds) {
    CheckCondition(c, image, table);
    CheckCondition(Not(c), image, table);
    if (const auto* like = dynamic_cast<const LikeCondition*>(c.get())) {
      (void)likeMatch(AsChars(image), like->Pattern);
    }
  }
  CheckCondition(And(conds), image, table);
  CheckCondition(Not(And(conds)), image, table);
}

// Seeds: a three-column table of version 1 and a second version without its middle column, with
// rows of both versions and a few conditions.
void WriteSeeds(const char* dir) {
  Schema s;
  s.activeVersion = 2;
  s.Field = {{FieldType_8byte, "id"}, {FieldType_16byte | kDroppedBit, "name"},
             {FieldType_2byte, "n"}};
  s.versions = {{1, {0, 1, 2}}, {2, {0, 2}}};
  const Bytes rec = serializeSchema(s);
  testing::MemHandle handle;
  const Table table(handle, TableInfo{}, s, 0, 0);
  for (int seed = 0; seed < 3; ++seed) {
    Bytes out;
    PutU8(out, static_cast<std::uint8_t>(rec.size()));
    PutBytes(out, rec);
    PutU8(out, 3);
    // Eq id (u64) 7; Like name "ab%"; Lt n (i16) 5.
    PutU8(out, 0), PutU8(out, 0), PutU8(out, FieldType_8byte), PutU8(out, 4);
    for (int i = 0; i < 8; ++i) PutU8(out, i == 0 ? 7 : 0);
    PutU8(out, 5), PutU8(out, 1), PutU8(out, FieldType_16byte), PutU8(out, 3);
    PutBytes(out, AsBytes("ab%"));
    PutU8(out, 4), PutU8(out, 2), PutU8(out, FieldType_2byte), PutU8(out, 2), PutU16(out, 5);
    if (seed == 2) {
      PutU8(out, 1);
      for (int i = 0; i < 7; ++i) PutU8(out, 0);
      PutU8(out, 7);
      PutBytes(out, AsBytes("abcdef"));
      for (int i = 0; i < 10; ++i) PutU8(out, 0);
      PutU8(out, 0), PutU8(out, 3);
    } else {
      const std::vector<FieldValue> vals{{"id", std::uint64_t{7}}, {"n", std::int16_t(-3 + seed)}};
      PutBytes(out, table.serializeRow(vals));
    }
    WriteSeed(dir, "seed" + std::to_string(seed), out);
  }
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
