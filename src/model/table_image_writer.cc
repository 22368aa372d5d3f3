#include "model/table_image_writer.h"

#include <cstdint>
#include <cstring>

#include "core/catalog/row_image.h"

namespace vyke::model_detail {
namespace {

template <class N>
N load(const char* p) {
  N n;
  std::memcpy(&n, p, sizeof n);
  return n;
}

bool isInteger(ValueKind k) {
  switch (k) {
    case ValueKind::kBool:
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      return true;
    default:
      return false;
  }
}

bool isByteString(ValueKind k) {
  return k == ValueKind::kText || k == ValueKind::kBytes || k == ValueKind::kByteVector;
}

// The integer member at `p` (an isInteger kind), as readMember and exactInteger see it.
__int128 loadInteger(const char* p, ValueKind k) {
  switch (k) {
    case ValueKind::kBool:
      return load<bool>(p) ? 1 : 0;
    case ValueKind::kInt8:
      return load<std::int8_t>(p);
    case ValueKind::kInt16:
      return load<std::int16_t>(p);
    case ValueKind::kInt32:
      return load<std::int32_t>(p);
    case ValueKind::kInt64:
      return load<std::int64_t>(p);
    case ValueKind::kUint8:
      return load<std::uint8_t>(p);
    case ValueKind::kUint16:
      return load<std::uint16_t>(p);
    case ValueKind::kUint32:
      return load<std::uint32_t>(p);
    default:
      return load<std::uint64_t>(p);
  }
}

// The bytes of a text or byte-string member at `p`, as readMember and toBytes see them.
std::string_view loadBytes(const char* p, ValueKind k) {
  switch (k) {
    case ValueKind::kText:
      return *reinterpret_cast<const std::string*>(p);
    case ValueKind::kBytes: {
      const auto& v = *reinterpret_cast<const std::vector<std::uint8_t>*>(p);
      return {reinterpret_cast<const char*>(v.data()), v.size()};
    }
    default: {
      const auto& v = *reinterpret_cast<const std::vector<std::byte>*>(p);
      return {reinterpret_cast<const char*>(v.data()), v.size()};
    }
  }
}

}  // namespace

ImageWriter::ImageWriter(const core::Table& table, const ModelInfo& model,
                         const std::vector<bool>* mask)
    : table_(&table), model_(&model), mask_(mask) {}

void ImageWriter::makePlan() {
  generation_ = table_->layoutGeneration();
  covered_ = false;
  steps_.clear();
  version_ = table_->activeVersion();
  row_size_ = table_->calcRowDataSize();
  // Offsets are 16 bits; rows that long do not fit a page anyway.
  if (row_size_ > 0xFFFF) return;
  const auto& fields = table_->Field();
  std::vector<bool> filled(fields.size(), false);
  for (std::size_t i = 0; i < model_->AllFields.size(); ++i) {
    if (mask_ != nullptr && !(*mask_)[i]) continue;
    const FieldDef& fd = model_->AllFields[i];
    const core::FieldType ft = fd.FieldType;
    Step s{Op::kGeneral, fd.Member.kind, ft, fd.Member.offset, 0, core::GetSize(ft), {}, &fd};
    // The column encodeRowInto gives the value: the first of its name, unless dropped; written
    // when the active version has it and no earlier value went there.
    const int idx = table_->findFieldIndex(fd.ColName);
    if (idx >= 0 && !core::IsHighBitSet(fields[static_cast<std::size_t>(idx)].Type)) {
      const auto at = static_cast<std::size_t>(idx);
      if (fields[at].Type != ft || s.width == 0) return;  // its checks could refuse a value
      const std::optional<std::uint16_t> off = table_->columnOffset(version_, idx);
      if (off && !filled[at]) {
        filled[at] = true;
        s.offset = *off;
      }
    }
    if (!fd.Member.found()) {
      s.op = Op::kZero;  // structToFieldValues gives zeroValue, which refuses nothing
    } else if (ft >= core::FieldType_1byte && ft <= core::FieldType_8byte && isInteger(s.kind)) {
      s.op = Op::kInteger;
      s.range = columnRange(ft, s.kind);
      // A 64-bit member whose every value the column takes cannot be refused (the range check
      // always passes), and its low 64 bits are the member's own bits.
      const bool word = s.kind == ValueKind::kInt64 || s.kind == ValueKind::kUint64;
      const __int128 lo = s.kind == ValueKind::kInt64 ? __int128{INT64_MIN} : 0;
      const __int128 hi = s.kind == ValueKind::kInt64 ? __int128{INT64_MAX} : __int128{UINT64_MAX};
      if (word && ft == core::FieldType_8byte && s.range.Contains(lo) && s.range.Contains(hi)) {
        s.op = s.offset != 0 ? Op::kWord64 : Op::kZero;
      }
    } else if (ft >= core::FieldType_16byte && ft <= core::FieldType_Dynamicbyte &&
               isByteString(s.kind)) {
      s.op = Op::kBytes;
    }
    steps_.push_back(s);
  }
  scratch_.assign(steps_.size(), core::TypedValue{});
  covered_ = true;
}

Status ImageWriter::general(const Step& s, std::size_t i, const void* record, core::Bytes& image) {
  core::TypedValue& value = scratch_[i];
  VYKE_TRY(storeValueInto(readMember(record, s.def->Member), *s.def, value));
  if (s.offset != 0)
    core::writeFieldValue(core::ByteSpan(image).subspan(s.offset, s.width), s.code, value);
  return OkStatus();
}

Status ImageWriter::Encode(const void* record, core::Bytes& image) {
  image.assign(row_size_, std::byte{0});
  image[0] = static_cast<std::byte>(version_);
  const char* base = static_cast<const char*>(record);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    std::byte* column = image.data() + s.offset;
    switch (s.op) {
      case Op::kZero:
        break;
      case Op::kWord64:
        core::StoreBE64(column, load<std::uint64_t>(base + s.member));
        break;
      case Op::kInteger: {
        const __int128 n = loadInteger(base + s.member, s.kind);
        if (!s.range.Contains(n)) {
          VYKE_TRY(general(s, i, record, image));
          break;
        }
        if (s.offset == 0) break;
        // numberForColumn's low bits, stored as writeFieldValue stores its value.
        const auto bits = static_cast<std::uint64_t>(n);
        switch (s.code) {
          case core::FieldType_1byte:
            core::Store8(column, static_cast<std::uint8_t>(bits));
            break;
          case core::FieldType_2byte:
            core::StoreBE16(column, static_cast<std::uint16_t>(bits));
            break;
          case core::FieldType_4byte:
            core::StoreBE32(column, static_cast<std::uint32_t>(bits));
            break;
          default:
            core::StoreBE64(column, bits);
            break;
        }
        break;
      }
      case Op::kBytes: {
        const std::string_view bytes = loadBytes(base + s.member, s.kind);
        // A value no longer than the column fits whatever its trailing zeros; a longer one is
        // measured (and refused or cut to its zeros) the general way, and so is a text holding a
        // zero byte (refused unless its zeros only trail).
        if (bytes.size() > s.width ||
            (s.kind == ValueKind::kText && std::memchr(bytes.data(), 0, bytes.size()) != nullptr)) {
          VYKE_TRY(general(s, i, record, image));
        } else if (s.offset != 0 && !bytes.empty()) {
          std::memcpy(column, bytes.data(), bytes.size());
        }
        break;
      }
      case Op::kGeneral:
        VYKE_TRY(general(s, i, record, image));
        break;
    }
  }
  return OkStatus();
}

}  // namespace vyke::model_detail
