// Turns records straight into row images, without building the row's engine values first: the
// writing counterpart of ImageReader.
//
// The image comes out byte for byte as structToFieldValues followed by Table::encodeRowInto would
// make it, and a record they refuse is refused with the same first error. What is worked out once
// per schema layout (Table::layoutGeneration) and reused row after row: which model column goes to
// which column of the active version and at which offset, found by name exactly as encodeRowInto
// finds it, and how each member's value is checked and written.
//
// The writer covers a layout only when every column a value goes to has its model column's type
// (adoptStoredTypes makes it so when a table is opened; a column retyped since then breaks it).
// Then the table's own checks (checkColumnValue) cannot refuse a value storeValueInto accepted,
// and the conversion errors, in AllFields order, are all the errors there are. For other layouts
// Covers() says no and the caller takes the general way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/catalog/table.h"
#include "core/util/bytes.h"
#include "model/value_convert.h"

namespace vyke::model_detail {

class ImageWriter {
 public:
  // Writes records of `model` into rows of `table`, for the model columns whose `mask` bit is set
  // (as structToFieldValues; null: every column). All three must outlive the writer, and `mask`
  // must not change while it is used.
  ImageWriter(const core::Table& table, const ModelInfo& model, const std::vector<bool>* mask);

  // Whether Encode can write rows of the table's current layout (worked out again when the layout
  // has changed since the last call).
  bool Covers() {
    if (table_->layoutGeneration() != generation_) makePlan();
    return covered_;
  }

  // The row image of `record` into `image` (resized; its buffer reused), or the error
  // structToFieldValues gives for it (`image` then unspecified). Only after Covers() said yes for
  // the table's current layout.
  Status Encode(const void* record, core::Bytes& image);

 private:
  enum class Op : std::uint8_t {
    kZero,     // nothing to do: no member (the column's zero, which the zeroed image already
               // holds), or a kWord64 value that goes to no column
    kInteger,  // an integer or truth member into a number column of the same type
    kWord64,   // kInteger of a 64-bit member into an 8-byte column that takes all its values:
               // its bits are stored as they are, with nothing to check
    kBytes,    // a text or byte-string member into a byte-string column of the same type
    kGeneral,  // anything else: storeValueInto, then writeFieldValue
  };
  struct Step {
    Op op;
    ValueKind kind;         // the member's
    std::uint8_t code;      // the column type (the model column's)
    std::ptrdiff_t member;  // offset in the record
    std::uint16_t offset;   // where the column starts in the image; 0: the value is not written
    std::uint16_t width;    // the column's width
    NumberRange range;      // kInteger: the numbers that go in (columnRange)
    const FieldDef* def;
  };
  void makePlan();
  // kGeneral for one step; also the way kInteger and kBytes take for values they do not pass,
  // which gives the error storeValueInto gives for them.
  Status general(const Step& s, std::size_t i, const void* record, core::Bytes& image);

  const core::Table* table_;
  const ModelInfo* model_;
  const std::vector<bool>* mask_;
  std::uint64_t generation_ = 0;  // the layout the plan was made for; 0: none yet
  bool covered_ = false;
  std::uint8_t version_ = 0;               // the active version of that layout
  std::size_t row_size_ = 1;               // its image length
  std::vector<Step> steps_;                // one per model column in the mask, AllFields order
  std::vector<core::TypedValue> scratch_;  // per step: general's value, its buffer reused
};

}  // namespace vyke::model_detail
