// ImageReader fills records from row images exactly as decoding the row into engine values and
// RowReader::Fill would: across schema versions, after columns are dropped and revived, for
// images too short for their version, and for unknown versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "model/table_image_reader.h"
#include "model/value_convert.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

// Members of other kinds than their columns: a 2-byte column into an int64_t, a 1-byte one into a
// bool, a 4-byte one into a uint16_t and into a double, a byte string into a byte vector, an
// 8-byte one into a double; and an 8-byte one into an int64_t, as the key into its uint64_t.
struct Mix : BaseModel {
  std::string Name;
  std::int64_t Small = 0;
  bool Tiny = false;
  std::vector<std::uint8_t> Blob;
  std::uint16_t Mid = 0;
  double Flag = 0;
  std::int64_t Big = 0;
  double Wide = 0;
};
VYKE_MODEL(Mix, (BaseModel), (Name, "32byte"), (Small, ""), (Tiny, ""), (Blob, ""), (Mid, ""),
           (Flag, ""), (Big, ""), (Wide, ""));

// A record whose every member differs from what any row sets, so that a member left alone shows.
Mix Marked() {
  Mix m;
  m.ID = 77;
  m.Name = "marked";
  m.Small = 1234;
  m.Tiny = true;
  m.Blob = {9, 9};
  m.Mid = 4321;
  m.Flag = 0.5;
  m.Big = 55;
  m.Wide = 66;
  return m;
}

void ExpectSame(const Mix& a, const Mix& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Small, b.Small);
  EXPECT_EQ(a.Tiny, b.Tiny);
  EXPECT_EQ(a.Blob, b.Blob);
  EXPECT_EQ(a.Mid, b.Mid);
  EXPECT_EQ(a.Flag, b.Flag);
  EXPECT_EQ(a.Big, b.Big);
  EXPECT_EQ(a.Wide, b.Wide);
}

class ImageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = ParseModel<Mix>();
    ASSERT_TRUE(m.has_value());
    model_ = std::move(m).value();
    auto t = cat_.dir.Create("mix", {{core::FieldType_8byte, "_id"},
                                     {core::FieldType_32byte, "Name"},
                                     {core::FieldType_2byte, "Small"},
                                     {core::FieldType_1byte, "Tiny"},
                                     {core::FieldType_16byte, "Blob"},
                                     {core::FieldType_4byte, "Mid"},
                                     {core::FieldType_8byte, "Big"},
                                     {core::FieldType_8byte, "Wide"}});
    ASSERT_OK(t);
    table_ = *t;
  }

  // A row of the active version holding `values`.
  void Write(std::vector<core::FieldValue> values) {
    images_.push_back(table_->serializeRow(values));
  }

  // Every image written so far, cut to every length and with an unknown version byte, read both
  // ways into a marked record.
  void ExpectAllSame(model_detail::ImageReader& reader) {
    std::vector<core::Bytes> cases;
    for (const core::Bytes& image : images_) {
      for (std::size_t n = 0; n <= image.size(); ++n) cases.emplace_back(image.begin(), image.begin() + n);
      core::Bytes unknown = image;
      unknown[0] = std::byte{0xEE};
      cases.push_back(unknown);
    }
    for (const core::Bytes& image : cases) {
      SCOPED_TRACE("image of " + std::to_string(image.size()) + " bytes, version " +
                   (image.empty() ? "-" : std::to_string(static_cast<int>(image[0]))));
      Mix want = Marked(), got = Marked();
      RowReader slow(model_);
      ASSERT_OK(slow.Fill(table_->deserializeRow(image), &want));
      ASSERT_OK(reader.Fill(image, &got));
      ExpectSame(got, want);
    }
  }

  testing::Catalog cat_;
  ModelInfo model_;
  core::Table* table_ = nullptr;
  std::vector<core::Bytes> images_;
};

TEST_F(ImageReaderTest, FillsAsDecodedValuesDoAcrossVersionsAndCutImages) {
  // Made before any of the schema changes below: it must notice them.
  model_detail::ImageReader reader(*table_, model_);
  Write({{"_id", std::uint64_t{1}},
         {"Name", core::ByteString{"Ada"}},
         {"Small", std::int16_t{-5}},
         {"Tiny", std::uint8_t{3}},
         {"Blob", core::ByteString{std::string("\x01\x00\x02", 3)}},
         {"Mid", std::int32_t{-70000}},
         {"Big", std::uint64_t{0xFFFFFFFFFFFFFFFDull}},
         {"Wide", std::uint64_t{0xFFFFFFFFFFFFFFFEull}}});
  Write({{"_id", std::uint64_t{2}},
         {"Name", core::ByteString{std::string(32, 'x')}},
         {"Big", std::uint64_t{7}},
         {"Wide", std::uint64_t{1} << 40}});
  // Text ends on both sides of each 8-byte boundary, and a zero byte inside the text.
  for (std::size_t n : {7, 8, 9, 15, 16, 17, 31}) {
    Write({{"Name", core::ByteString{std::string(n, '\x01')}}});
  }
  Write({{"Name", core::ByteString{std::string("abcdefghij\0\x01\x01m", 14)}}});
  ExpectAllSame(reader);

  ASSERT_OK(table_->AddField(core::FieldInfo{core::FieldType_4byte, "Flag"}));
  Write({{"_id", std::uint64_t{3}}, {"Small", std::int16_t{300}}, {"Flag", std::int32_t{9}}});
  ExpectAllSame(reader);

  // Rows of every version lose Small once it is dropped...
  ASSERT_OK(table_->DropField("Small"));
  Write({{"_id", std::uint64_t{4}}, {"Tiny", std::uint8_t{0}}, {"Flag", std::int32_t{-1}}});
  ExpectAllSame(reader);

  // ...and get it back, at their own offsets, once it is revived.
  ASSERT_OK(table_->AddField(core::FieldInfo{core::FieldType_4byte, "Small"}));
  Write({{"_id", std::uint64_t{5}}, {"Small", std::int16_t{-32768}}, {"Mid", std::int32_t{65536}}});
  ExpectAllSame(reader);
  EXPECT_GE(table_->versions().size(), 4u);
}

}  // namespace
}  // namespace vyke
