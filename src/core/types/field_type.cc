/*
 * A fixed registry holds each field type code's name, byte size and dynamic flag. LookupType,
 * IsDynamic and CalcRowSize read it by code, and a compile-time check keeps GetSize in step with
 * it.
 */
#include "core/types/field_type.h"

#include <array>

namespace vyke::core {
namespace {

constexpr std::array<TypeInfo, 11> kRegistry{{
    {"", 0, false},
    {"int8", 1, false},
    {"int16", 2, false},
    {"int32", 4, false},
    {"int64", 8, false},
    {"16byte", 16, false},
    {"32byte", 32, false},
    {"64byte", 64, false},
    {"128byte", 128, false},
    {"256byte", 256, false},
    {"dynamic", 12, true},
}};

}  // namespace

// GetSize (inline in the header) must agree with the registry.
static_assert([] {
  for (std::size_t i = 0; i < kRegistry.size(); ++i) {
    if (GetSize(static_cast<FieldType>(i)) != kRegistry[i].Size) return false;
  }
  // The first code past the registry must size to 0.
  return GetSize(static_cast<FieldType>(kRegistry.size())) == 0;
}());

std::optional<TypeInfo> LookupType(FieldType code) {
  // Code 0 is the registry's empty placeholder entry, so it reports no type, like out-of-range
  // codes.
  if (code == 0 || code >= kRegistry.size()) return std::nullopt;
  return kRegistry[code];
}

bool IsDynamic(FieldType code) { return code < kRegistry.size() && kRegistry[code].IsDynamic; }

std::uint16_t CalcRowSize(const std::vector<FieldInfo>& fields) {
  std::uint16_t total = 0;
  // Example: an int32 and a dynamic field give 4 + 12 = 16 bytes.
  for (const FieldInfo& f : fields) total += IsDynamic(f.Type) ? 12 : GetSize(f.Type);
  return total;
}

}  // namespace vyke::core
