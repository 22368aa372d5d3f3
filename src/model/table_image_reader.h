// Fills records straight from row images, without building the row's engine values first.
//
// The record comes out exactly as Table::deserializeRowInto followed by RowReader::Fill would make
// it: for each record member, in AllFields order, the last decoded column of the member's column
// name sets it, through the same setters. What is worked out once per schema version and reused
// row after row: which columns the version's image holds where (dropped columns and damaged field
// numbers left out, as the decoder leaves them out), and which of them sets which member. An image
// too short to hold every one of those columns (a damaged or foreign row), and a table whose
// columns changed since (Table::changeCount), are decoded the slow way or looked at again.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/catalog/table.h"
#include "core/util/bytes.h"
#include "model/value_convert.h"

namespace vyke::model_detail {

class ImageReader {
 public:
  // Reads rows of `table` into records of `model`; both must outlive the reader.
  ImageReader(const core::Table& table, const ModelInfo& model);

  // Sets the members of `record` from `image` (version byte first); errors as RowReader::Fill.
  // Inline, so that a caller sees the planned path's success without a Status to test.
  Status Fill(core::ConstByteSpan image, void* record) {
    if (fillPlanned(image, record)) return OkStatus();
    return fillSlow(image, record);
  }

 private:
  // How a step sets its member from its column's bytes.
  enum class Op : std::uint8_t {
    kWord,  // an 8-byte number into an int64_t or uint64_t member: the bits as they are
    kInt8,  // the numbers setIntField sets, by the column's width
    kInt16,
    kInt32,
    kInt64,
    kText,   // the bytes up to the first zero
    kBytes,  // setBytesField
  };
  // One member set from one column of the image.
  struct Step {
    std::ptrdiff_t member;  // offset in the record
    ValueKind kind;
    Op op;
    std::uint16_t offset;   // where the column starts in the image
    std::uint16_t width;
    const FieldDef* def;
  };
  struct Plan {
    std::size_t min_size = 0;  // the image must hold every decoded column
    std::vector<Step> steps;
  };
  // The plan for images of `version`, made when missing or when the table has changed.
  const Plan& planFor(std::uint8_t version) {
    if (table_->changeCount() == changes_ && plan_of_[version] >= 0) {
      return plans_[static_cast<std::size_t>(plan_of_[version])];
    }
    return makePlan(version);
  }
  const Plan& makePlan(std::uint8_t version);
  // Fill through the plan of the image's version; false (nothing set) when the plan does not
  // cover the image.
  bool fillPlanned(core::ConstByteSpan image, void* record);
  // Fill through the engine's decoder and RowReader.
  Status fillSlow(core::ConstByteSpan image, void* record);

  const core::Table* table_;
  const ModelInfo* model_;
  std::uint64_t changes_;                  // the table's changeCount the plans were made at
  std::array<std::int16_t, 256> plan_of_;  // per version byte: position in plans_, -1 = none yet
  std::vector<Plan> plans_;
  RowReader slow_;                         // images the plans do not cover
  std::vector<core::FieldValue> row_;
};

}  // namespace vyke::model_detail
