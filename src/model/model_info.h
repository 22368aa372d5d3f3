// Internals of the record description: annotation parsing, the column type rules, and locating
// members by name. `ParseModel` (vyke/model.h) is built from these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/field_type.h"
#include "vyke/model.h"
#include "vyke/result.h"

namespace vyke {

// Splits an annotation at commas. Every comma ends an element, empty ones included; the text after
// the last comma is an element only when it is not empty ("a,,b" -> a, "", b; "a," -> a).
std::vector<std::string> parseTag(std::string_view tag);

// The column type of an annotation word ("1byte" ... "256byte", "dynamic"), or nullopt.
std::optional<core::FieldType> tagToFieldType(std::string_view word);
// The annotation word of a column type, or "" for a code that is none.
std::string_view fieldTypeWord(core::FieldType type);

// The column type a member kind gets without a type word (bool and integers by width, float 4,
// double 8, text 256byte, byte vectors dynamic), or nullopt for kOther.
std::optional<core::FieldType> kindToFieldType(ValueKind kind);

// Describes one field; `idx` becomes its Index. A member without a type word whose type has no
// column type of its own fails with "unsupported type: %s".
Result<FieldDef> parseField(const MemberDesc& field, int idx);

// Appends the fields of an embedded record to `info`, advancing the regular-field counter
// `fieldIdx`. Nested embedded records are flattened; an embedded key record (BaseModel,
// TimeSeriesModel) at any depth gives the key column. Errors come back without a prefix.
Status parseEmbeddedFields(const TypeDesc& type, ModelInfo& info, int& fieldIdx);

// The member called `name`: a member of the record itself first, then each embedded record in
// declaration order, searched recursively. `record` is a record of that type (its address only
// anchors the offsets). nullopt when no member has that name.
std::optional<MemberRef> findField(const TypeDesc& type, std::string_view name, const void* record);
// findField, when the member can also be written (it is not const).
std::optional<MemberRef> findSettableField(const TypeDesc& type, std::string_view name,
                                           const void* record);

}  // namespace vyke
