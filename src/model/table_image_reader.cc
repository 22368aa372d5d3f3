#include "model/table_image_reader.h"

#include <string>

namespace vyke::model_detail {
namespace {

// The number of bytes before the first zero byte of p[0, n), n when there is none (what
// BytesToStringView measures). Text columns are 16 to 256 bytes wide: eight bytes are tested at
// a time, the lowest byte that is zero being the lowest with its flag set (a flag can be set
// wrongly only above a zero byte).
std::size_t TextLength(const std::byte* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = core::LoadLE64(p + i);
    const std::uint64_t zeros = (v - kOnes) & ~v & kHighs;
    if (zeros != 0) return i + static_cast<std::size_t>(__builtin_ctzll(zeros) / 8);
  }
  while (i < n && p[i] != std::byte{0}) ++i;
  return i;
}

}  // namespace

ImageReader::ImageReader(const core::Table& table, const ModelInfo& model)
    : table_(&table), model_(&model), changes_(table.changeCount()), slow_(model) {
  plan_of_.fill(-1);
}

const ImageReader::Plan& ImageReader::makePlan(std::uint8_t version) {
  if (table_->changeCount() != changes_) {
    // A column may have been added or dropped: every version's plan is worked out again.
    changes_ = table_->changeCount();
    plan_of_.fill(-1);
    plans_.clear();
  }
  // The columns as deserializeRowInto decodes them from a long enough image.
  struct Column {
    const std::string* name;
    std::uint8_t code;
    std::uint16_t offset, width;
  };
  std::vector<Column> columns;
  Plan plan;
  if (const core::SchemaVersion* v = table_->getVersion(version)) {
    const auto& fields = table_->Field();
    std::size_t off = 1;
    for (std::uint8_t idx : v->FieldIndices) {
      if (idx >= fields.size()) continue;
      const core::FieldInfo& f = fields[idx];
      const std::uint16_t width = core::getFieldSize(f.Type);
      if (!core::IsHighBitSet(f.Type)) {
        columns.push_back(Column{&f.FieldName, static_cast<std::uint8_t>(f.Type & 0x7F),
                                 static_cast<std::uint16_t>(off), width});
        plan.min_size = off + width;
      }
      off += width;
    }
  }
  for (const FieldDef& fd : model_->AllFields) {
    if (!fd.Member.found() || !fd.Member.settable) continue;
    const Column* last = nullptr;
    for (const Column& c : columns) {
      if (*c.name == fd.ColName) last = &c;
    }
    if (last == nullptr) continue;
    // The values readFieldValueInto gives, set as setFieldFromValue sets them; a number column
    // narrower than its number gives no value and sets nothing, so it gets no step.
    Op op;
    switch (last->code) {
      case core::FieldType_1byte:
        if (last->width < 1) continue;
        op = Op::kInt8;
        break;
      case core::FieldType_2byte:
        if (last->width < 2) continue;
        op = Op::kInt16;
        break;
      case core::FieldType_4byte:
        if (last->width < 4) continue;
        op = Op::kInt32;
        break;
      case core::FieldType_8byte:
        if (last->width < 8) continue;
        // setIntField's store for these members, without the call.
        op = fd.Member.kind == ValueKind::kInt64 || fd.Member.kind == ValueKind::kUint64
                 ? Op::kWord
                 : Op::kInt64;
        break;
      default:
        op = fd.Member.kind == ValueKind::kText ? Op::kText : Op::kBytes;
        break;
    }
    plan.steps.push_back(
        Step{fd.Member.offset, fd.Member.kind, op, last->offset, last->width, &fd});
  }
  plan_of_[version] = static_cast<std::int16_t>(plans_.size());
  plans_.push_back(std::move(plan));
  return plans_.back();
}

bool ImageReader::fillPlanned(core::ConstByteSpan image, void* record) {
  if (image.empty()) return false;
  const Plan& plan = planFor(static_cast<std::uint8_t>(image[0]));
  // Offsets past 65535 cannot be planned; rows that long do not fit a page anyway.
  if (image.size() < plan.min_size || plan.min_size > 0xFFFF) return false;
  char* base = static_cast<char*>(record);
  for (const Step& s : plan.steps) {
    const std::byte* p = image.data() + s.offset;
    FieldRef field{base + s.member, s.kind};
    switch (s.op) {
      case Op::kWord: {
        const std::uint64_t n = core::LoadBE64(p);
        std::memcpy(field.addr, &n, sizeof n);
        break;
      }
      case Op::kInt8:
        setIntField(field, core::Load8(p));
        break;
      case Op::kInt16:
        setIntField(field, static_cast<std::int16_t>(core::LoadBE16(p)));
        break;
      case Op::kInt32:
        setIntField(field, static_cast<std::int32_t>(core::LoadBE32(p)));
        break;
      case Op::kInt64:
        setIntField(field, static_cast<std::int64_t>(core::LoadBE64(p)));
        break;
      case Op::kText:
        // setBytesField's text.
        static_cast<std::string*>(field.addr)
            ->assign(reinterpret_cast<const char*>(p), TextLength(p, s.width));
        break;
      case Op::kBytes:
        setBytesField(field, image.subspan(s.offset, s.width), *s.def);
        break;
    }
  }
  return true;
}

Status ImageReader::fillSlow(core::ConstByteSpan image, void* record) {
  table_->deserializeRowInto(image, row_);
  return slow_.Fill(row_, record);
}

}  // namespace vyke::model_detail
