#include "core/catalog/row_image.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>
#include <string>

#include "core/catalog/table.h"

namespace vyke::core {
namespace {

std::string_view KindName(const TypedValue& v) {
  static constexpr std::string_view kNames[] = {"no value", "uint8",       "int16", "int32",
                                                "uint64",   "byte string", "text"};
  return kNames[v.index()];
}

// The bytes a byte-string column takes from `v` (a byte string or a text); nullopt for numbers.
std::optional<std::string_view> BytesOf(const TypedValue& v) {
  if (const auto* b = std::get_if<ByteString>(&v)) return std::string_view(b->bytes);
  if (const auto* t = std::get_if<std::string>(&v)) return std::string_view(*t);
  return std::nullopt;
}

// Whether checkColumnValue accepts `value` for a column of type `code` (bit 7 clear) at a glance:
// a number of the column's own kind, no value, or a byte string no longer than the column (its
// trailing zeros need no measuring then). False leaves the answer to checkColumnValue.
bool PlainlyFits(FieldType code, const TypedValue& value) {
  switch (code) {
    case FieldType_1byte:
      return std::holds_alternative<std::uint8_t>(value);
    case FieldType_2byte:
      return std::holds_alternative<std::int16_t>(value);
    case FieldType_4byte:
      return std::holds_alternative<std::int32_t>(value);
    case FieldType_8byte:
      return std::holds_alternative<std::uint64_t>(value);
    default:
      break;
  }
  if (const auto* b = std::get_if<ByteString>(&value)) return b->bytes.size() <= GetSize(code);
  if (const auto* t = std::get_if<std::string>(&value)) return t->size() <= GetSize(code);
  return false;
}

}  // namespace

Status checkColumnValue(std::string_view name, FieldType code, const TypedValue& value) {
  code &= 0x7F;
  const std::size_t width = GetSize(code);
  if (width == 0 || std::holds_alternative<std::monostate>(value)) return OkStatus();
  const auto wrong_kind = [&](std::string_view want) {
    return Error(ErrValueKind, "column " + std::string(name) + " takes " + std::string(want) +
                                   ", got " + std::string(KindName(value)));
  };
  switch (code) {
    case FieldType_1byte:
      return std::holds_alternative<std::uint8_t>(value) ? OkStatus() : wrong_kind("uint8");
    case FieldType_2byte:
      return std::holds_alternative<std::int16_t>(value) ? OkStatus() : wrong_kind("int16");
    case FieldType_4byte:
      return std::holds_alternative<std::int32_t>(value) ? OkStatus() : wrong_kind("int32");
    case FieldType_8byte:
      return std::holds_alternative<std::uint64_t>(value) ? OkStatus() : wrong_kind("uint64");
    default:
      break;
  }
  const std::optional<std::string_view> given = BytesOf(value);
  if (!given) return wrong_kind("a byte string");
  std::string_view bytes = *given;
  // Trailing zero bytes only pad a column: a value padded past the width still reads back whole.
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (bytes.size() > width) {
    return Error(ErrValueTooLong, "column " + std::string(name) + " holds " +
                                      std::to_string(width) + " bytes, the value has " +
                                      std::to_string(bytes.size()));
  }
  return OkStatus();
}

Status Table::checkRowValues(std::span<const FieldValue> values) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const FieldValue& v = values[i];
    const int idx = findFieldIndex(v.FieldName, i);
    if (idx < 0) continue;  // not a column: serializeRow ignores it
    const FieldType code = schema_.Field[static_cast<std::size_t>(idx)].Type;
    if (IsHighBitSet(code)) continue;  // dropped: not written either
    VYKE_TRY(checkColumnValue(v.FieldName, code, v.Value));
  }
  return OkStatus();
}

Status Table::encodeRowInto(std::span<const FieldValue> values, Bytes& out) const {
  // checkRowValues and serializeRowInto in one pass over the values: each value's column is
  // looked up once, checked, and written. The first value that cannot be stored ends it, as
  // checkRowValues would have; `out` is then unspecified.
  out.assign(calcRowDataSize(), std::byte{0});
  out[0] = static_cast<std::byte>(schema_.activeVersion);
  const VersionLayout* layout = layoutOf(schema_.activeVersion);
  std::bitset<256> filled;
  // A new position starts out naming the column at that position.
  for (std::size_t i = encode_memo_.size(); i < values.size() && i < 256; ++i) {
    encode_memo_.push_back(static_cast<std::uint8_t>(i));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const FieldValue& v = values[i];
    const int idx = findFieldIndex(v.FieldName, i < encode_memo_.size() ? encode_memo_[i] : i);
    if (idx < 0) continue;
    const auto at = static_cast<std::size_t>(idx);
    if (i < encode_memo_.size()) encode_memo_[i] = static_cast<std::uint8_t>(at);
    const FieldType code = columns_[at].type;
    if (IsHighBitSet(code)) continue;
    if (!PlainlyFits(code, v.Value)) VYKE_TRY(checkColumnValue(v.FieldName, code, v.Value));
    if (layout == nullptr || filled[at]) continue;
    const std::uint16_t off = layout->offset_by_master[at];
    if (off == kNoColumn) continue;
    filled[at] = true;
    writeFieldValue(ByteSpan(out).subspan(off, getFieldSize(code)), code, v.Value);
  }
  return OkStatus();
}

bool writeFieldValue(ByteSpan column, FieldType code, const TypedValue& value) {
  code &= 0x7F;
  const std::size_t width = GetSize(code);
  if (width == 0 || column.size() < width) return false;
  std::byte* p = column.data();
  switch (code) {
    case FieldType_1byte:
      if (const auto* v = std::get_if<std::uint8_t>(&value)) {
        Store8(p, *v);
        return true;
      }
      return false;
    case FieldType_2byte:
      if (const auto* v = std::get_if<std::int16_t>(&value)) {
        StoreBE16(p, static_cast<std::uint16_t>(*v));
        return true;
      }
      return false;
    case FieldType_4byte:
      if (const auto* v = std::get_if<std::int32_t>(&value)) {
        StoreBE32(p, static_cast<std::uint32_t>(*v));
        return true;
      }
      return false;
    case FieldType_8byte:
      if (const auto* v = std::get_if<std::uint64_t>(&value)) {
        StoreBE64(p, *v);
        return true;
      }
      return false;
    default: {
      const std::optional<std::string_view> bytes = BytesOf(value);
      if (!bytes) return false;
      const std::size_t n = std::min(bytes->size(), width);
      std::memcpy(p, bytes->data(), n);
      std::memset(p + n, 0, width - n);
      return true;
    }
  }
}

TypedValue readFieldValue(ConstByteSpan column, FieldType code, std::uint16_t width) {
  TypedValue out;
  readFieldValueInto(column, code, width, out);
  return out;
}

void readFieldValueInto(ConstByteSpan column, FieldType code, std::uint16_t width,
                        TypedValue& out) {
  code &= 0x7F;
  const std::byte* p = column.data();
  switch (code) {
    case FieldType_1byte:
      if (column.size() < 1) break;
      out = Load8(p);
      return;
    case FieldType_2byte:
      if (column.size() < 2) break;
      out = static_cast<std::int16_t>(LoadBE16(p));
      return;
    case FieldType_4byte:
      if (column.size() < 4) break;
      out = static_cast<std::int32_t>(LoadBE32(p));
      return;
    case FieldType_8byte:
      if (column.size() < 8) break;
      out = LoadBE64(p);
      return;
    default:
      if (column.size() < width) break;
      if (auto* held = std::get_if<ByteString>(&out)) {
        held->bytes.assign(AsChars(column.first(width)));
      } else {
        out = ByteString{std::string(AsChars(column.first(width)))};
      }
      return;
  }
  out = std::monostate{};
}

Bytes Table::serializeRow(std::span<const FieldValue> values) const {
  Bytes out;
  serializeRowInto(values, out);
  return out;
}

void Table::serializeRowInto(std::span<const FieldValue> values, Bytes& out) const {
  out.assign(calcRowDataSize(), std::byte{0});
  out[0] = static_cast<std::byte>(schema_.activeVersion);
  const VersionLayout* layout = layoutOf(schema_.activeVersion);
  if (layout == nullptr) return;
  // The first value naming a column counts; later ones for the same column are ignored.
  std::bitset<256> filled;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const FieldValue& v = values[i];
    const int idx = findFieldIndex(v.FieldName, i);
    if (idx < 0 || filled[static_cast<std::size_t>(idx)]) continue;
    const std::uint16_t off = layout->offset_by_master[static_cast<std::size_t>(idx)];
    if (off == kNoColumn) continue;  // not a column of the active version (or dropped)
    filled[static_cast<std::size_t>(idx)] = true;
    const FieldType code = schema_.Field[static_cast<std::size_t>(idx)].Type;
    writeFieldValue(ByteSpan(out).subspan(off, getFieldSize(code)), code, v.Value);
  }
}

std::vector<FieldValue> Table::deserializeRow(ConstByteSpan image) const {
  std::vector<FieldValue> out;
  deserializeRowInto(image, out);
  return out;
}

void Table::deserializeRowInto(ConstByteSpan image, std::vector<FieldValue>& out) const {
  // The elements already in `out` are overwritten rather than destroyed: a scan that reads every
  // row into the same vector then reuses the byte strings' buffers instead of allocating two or
  // three strings per row.
  std::size_t n = 0;
  const SchemaVersion* version =
      image.empty() ? nullptr : getVersion(static_cast<std::uint8_t>(image[0]));
  if (version != nullptr) {
    std::size_t off = 1;
    for (std::uint8_t idx : version->FieldIndices) {
      if (idx >= schema_.Field.size()) continue;  // damaged record: no width, no name
      const FieldInfo& f = schema_.Field[idx];
      const std::uint16_t width = getFieldSize(f.Type);
      if (!IsHighBitSet(f.Type) && off + width <= image.size()) {
        if (n == out.size()) out.emplace_back();
        FieldValue& v = out[n++];
        v.FieldName = f.FieldName;
        readFieldValueInto(image.subspan(off, width), f.Type, width, v.Value);
      }
      off += width;
    }
  }
  out.resize(n);
}

}  // namespace vyke::core
