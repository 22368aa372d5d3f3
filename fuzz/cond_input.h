// Condition trees read from a fuzzer input, shared by the harnesses that test conditions.
// A node is a kind byte and its operands:
//   0..4  comparison Eq Ge Gt Le Lt: column (1), type code (1, 0..11), value (see ReadValue)
//   5, 6  pattern, case-sensitive and not: column (1), pattern (length byte, bytes)
//   7     negation of one node
//   8, 9  conjunction, disjunction of 0..4 nodes
//   10    a null entry (matches every row)
// A column byte picks one of the given names, or for the index past them a name the table
// lacks. Nodes below kMaxDepth are leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/query/condition.h"
#include "fuzz_input.h"

namespace vyke::fuzz {

// A value of any kind; the kind byte's last choice is the kind the type code takes.
inline core::TypedValue ReadValue(Input& in, core::FieldType type) {
  using namespace vyke::core;
  std::uint8_t kind = in.U8() % 8;
  if (kind == 7) {
    switch (type & 0x7F) {
      case FieldType_1byte:
        kind = 1;
        break;
      case FieldType_2byte:
        kind = 2;
        break;
      case FieldType_4byte:
        kind = 3;
        break;
      case FieldType_8byte:
        kind = 4;
        break;
      default:
        kind = 5;
    }
  }
  switch (kind) {
    case 0:
      return std::monostate{};
    case 1:
      return in.U8();
    case 2:
      return static_cast<std::int16_t>(in.U16());
    case 3:
      return static_cast<std::int32_t>(in.U32());
    case 4:
      return in.U64();
    case 5:
      return ByteString{std::string(in.Str())};
    default:
      return std::string(in.Str());
  }
}

inline std::string ReadColumn(Input& in, const std::vector<std::string>& names) {
  const std::size_t i = in.U8() % (names.size() + 1);
  return i < names.size() ? names[i] : "missing";
}

inline core::CondPtr ReadTree(Input& in, const std::vector<std::string>& names, int depth = 0) {
  using namespace vyke::core;
  constexpr int kMaxDepth = 4;
  constexpr std::uint8_t kMaxChildren = 4;
  std::uint8_t kind = in.U8() % 11;
  if (depth >= kMaxDepth && kind >= 7) kind = kind % 7;
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: {
      std::string field = ReadColumn(in, names);
      const FieldType type = in.U8() % 12;
      TypedValue value = ReadValue(in, type);
      switch (kind) {
        case 0:
          return Eq(std::move(field), std::move(value), type);
        case 1:
          return Ge(std::move(field), std::move(value), type);
        case 2:
          return Gt(std::move(field), std::move(value), type);
        case 3:
          return Le(std::move(field), std::move(value), type);
        default:
          return Lt(std::move(field), std::move(value), type);
      }
    }
    case 5:
    case 6: {
      std::string field = ReadColumn(in, names);
      return std::make_shared<LikeCondition>(std::move(field), std::string(in.Str()), kind == 5);
    }
    case 7:
      return Not(ReadTree(in, names, depth + 1));
    case 8:
    case 9: {
      std::vector<CondPtr> children;
      const std::uint8_t n = in.U8() % (kMaxChildren + 1);
      for (std::uint8_t i = 0; i < n; ++i) children.push_back(ReadTree(in, names, depth + 1));
      return kind == 8 ? And(std::move(children)) : Or(std::move(children));
    }
    default:
      return nullptr;
  }
}

}  // namespace vyke::fuzz
