// `vyke check` on files built by the engine: clean files are clean, and each deliberate
// corruption is found and reported on the page it concerns.
#include <gtest/gtest.h>

#include <functional>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

// New pages take the last log's pages and Close cuts the log off the file's end, so a file that
// only grew has no free pages. Rows inserted and deleted again leave their emptied data pages on
// the free chain, which the damage cases below need; kAddedRows rows stay.
constexpr int kAddedRows = 2 * 300;
void AddFreePages(const std::filesystem::path& path) {
  auto db = core::DB::Open(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  core::Table* table = (*db)->FindTable("items");
  ASSERT_NE(table, nullptr);
  std::vector<std::uint64_t> gone;
  for (int round = 0; round < 3; ++round) {
    {
      core::OpScope scope((*db)->gate());
      for (int i = 0; i < (round == 2 ? 1500 : 300); ++i) {
        std::vector<core::FieldValue> v = {{"name", core::ByteString{"more" + std::to_string(i)}},
                                           {"age", static_cast<std::uint64_t>(i % 70)},
                                           {"score", static_cast<std::int32_t>(i % 500)}};
        auto key = table->InsertRow(v);
        ASSERT_TRUE(key.has_value());
        if (round == 2) gone.push_back(*key);
      }
    }
    ASSERT_OK((*db)->Commit());
  }
  {
    core::OpScope scope((*db)->gate());
    for (std::uint64_t k : gone) ASSERT_OK(table->DeleteRow("pk_items", BE64(k)));
  }
  ASSERT_OK((*db)->Close());
}

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new ScratchDir;
    BuildSample(base_->path() / "base.vyke");
    AddFreePages(base_->path() / "base.vyke");
    layout_ = new Layout(ReadLayout(base_->path() / "base.vyke"));
    image_ = new std::string(FileBytes(base_->path() / "base.vyke"));
  }
  static void TearDownTestSuite() {
    delete base_;
    delete layout_;
    delete image_;
  }
  static ScratchDir* base_;
  static Layout* layout_;
  static std::string* image_;
};
ScratchDir* CheckTest::base_ = nullptr;
Layout* CheckTest::layout_ = nullptr;
std::string* CheckTest::image_ = nullptr;

TEST_F(CheckTest, EngineBuiltFileIsClean) {
  ProgramRun run = Vyke(base_->path(), "check base.vyke");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("tables: 1, rows: " + std::to_string(2994 + kAddedRows)),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("no problems found"), std::string::npos) << run.out;
}

TEST_F(CheckTest, OtherEngineFilesAreClean) {
  ScratchDir dir;
  {
    auto db = core::DB::Open((dir.path() / "empty.vyke").string());
    ASSERT_TRUE(db.has_value());
    ASSERT_OK((*db)->Close());
  }
  ProgramRun empty = Vyke(dir.path(), "check empty.vyke");
  EXPECT_EQ(empty.exit_status, 0) << empty.out << empty.err;

  // A time-series table with a secondary index, rows deleted and updated, and a table whose
  // rows span three schema versions.
  {
    auto db = core::DB::Open((dir.path() / "mixed.vyke").string());
    ASSERT_TRUE(db.has_value());
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto ts =
        (*db)->CreateTable("ts", {{core::FieldType_8byte, "_ts"}, {core::FieldType_8byte, "v"}});
    ASSERT_TRUE(ts.has_value());
    core::OpScope scope((*db)->gate());
    const std::uint8_t f0 = 0, f1 = 1;
    ASSERT_TRUE((*ts)->CreateIndex("pk_ts", core::IndexTypeTime, {&f0, 1}).has_value());
    ASSERT_TRUE((*ts)->CreateIndex("by_v", core::IndexTypeBTree, {&f1, 1}).has_value());
    for (std::uint64_t i = 1; i <= 2500; ++i) {
      std::vector<core::FieldValue> v = {{"_ts", 1000 + 3 * i}, {"v", i % 97}};
      ASSERT_TRUE((*ts)->InsertRow(v).has_value());
    }
    for (std::uint64_t i = 1; i <= 2500; i += 9) {
      ASSERT_OK((*ts)->DeleteRow("pk_ts", BE64(1000 + 3 * i)));
    }
    auto items = (*db)->CreateTable("items", {{core::FieldType_8byte, "_id"},
                                              {core::FieldType_16byte, "a"},
                                              {core::FieldType_8byte, "b"}});
    ASSERT_TRUE(items.has_value());
    ASSERT_TRUE((*items)->CreateIndex("pk_items", core::IndexTypePrimary, {&f0, 1}).has_value());
    const std::uint8_t f2 = 2;
    ASSERT_TRUE((*items)->CreateIndex("by_b", core::IndexTypeCompose, {&f2, 1}).has_value());
    auto add = [&](int n) {
      for (int i = 0; i < n; ++i) {
        std::vector<core::FieldValue> v = {{"a", core::ByteString{"x" + std::to_string(i)}},
                                           {"b", static_cast<std::uint64_t>(i)},
                                           {"c", core::ByteString{"c"}}};
        ASSERT_TRUE((*items)->InsertRow(v).has_value());
      }
    };
    add(300);
    ASSERT_OK((*items)->DropField("a"));
    add(300);
    ASSERT_OK((*items)->AddField({core::FieldType_32byte, "c"}));
    add(300);
  }
  ProgramRun mixed = Vyke(dir.path(), "check mixed.vyke");
  EXPECT_EQ(mixed.exit_status, 0) << mixed.out << mixed.err;
  EXPECT_NE(mixed.out.find("tables: 2, rows: 3122"), std::string::npos) << mixed.out;
}

struct Corruption {
  const char* name;
  // Changes the file image; returns the page id the report must name.
  std::function<core::PageId(const Layout&, std::string&)> apply;
  const char* expect;  // a part of the problem line
};

TEST_F(CheckTest, FindsEachDeliberateCorruption) {
  ASSERT_GE(layout_->pk_leaves.size(), 2u);
  ASSERT_GE(layout_->age_leaves.size(), 2u);
  ASSERT_GE(layout_->free_pages.size(), 2u) << "the sample needs free pages";
  const std::vector<Corruption> cases = {
      {"swapped keys in a primary leaf",
       [](const Layout& l, std::string& img) {
         const std::uint64_t e = PageAt(l.pk_leaves[0]) + 32;
         std::string a = img.substr(e, 8), b = img.substr(e + 12, 8);
         img.replace(e, 8, b);
         img.replace(e + 12, 8, a);
         return l.pk_leaves[0];
       },
       "leaf keys out of order"},
      {"broken leaf link",
       [](const Layout& l, std::string& img) {
         PutLE32(img, PageAt(l.pk_leaves[0]) + 12, 0);
         return l.pk_leaves[0];
       },
       "leaf NextPage 0"},
      {"broken secondary leaf back link",
       [](const Layout& l, std::string& img) {
         PutLE32(img, PageAt(l.age_leaves[1]) + 8, l.age_leaves[1]);
         return l.age_leaves[1];
       },
       "leaf PrePage"},
      {"free-chain cycle",
       [](const Layout& l, std::string& img) {
         PutBE32(img, PageAt(l.free_pages.back()), l.free_pages.front());
         return l.free_pages.front();
       },
       "free chain loops"},
      {"record length past the used size",
       [](const Layout& l, std::string& img) {
         // The data page of the first row; its first record's length word.
         const core::PageId dp = GetBE32(img, PageAt(l.pk_leaves[0]) + 32 + 8);
         PutLE32(img, PageAt(dp) + 40, 20000);
         return dp;
       },
       "past UseSize"},
      {"tree entry naming a free page",
       [](const Layout& l, std::string& img) {
         PutBE32(img, PageAt(l.pk_leaves[1]) + 32 + 8, l.free_head);
         return l.free_head;
       },
       "used twice"},
      {"secondary entry naming a deleted row",
       [](const Layout& l, std::string& img) {
         // Entry 0 of the first by_age leaf: 8-byte key, then the row key.
         PutBE64(img, PageAt(l.age_leaves[0]) + 32 + 8, 6);
         return l.age_leaves[0];
       },
       "names row key 6, which is no live row"},
      {"secondary key changed, order kept",
       [](const Layout& l, std::string& img) {
         // The last entry of the last by_age leaf gets a key above every age; the tree stays
         // ordered, only the rows tell.
         const std::uint64_t p = PageAt(l.age_leaves.back());
         const std::uint32_t count = GetLE32(img, p + 24);
         PutBE64(img, p + 32 + 16 * (count - 1), 1000);
         return l.age_root;
       },
       "(as many, with other keys or rows)"},
      {"compose entry naming a deleted row",
       [](const Layout& l, std::string& img) {
         // Entry 0 of the first by_score page: 4-byte key, then the row key.
         PutBE64(img, PageAt(l.score_first) + 32 + 4, 1000);
         return l.score_first;
       },
       "names row key 1000, which is no live row"},
      {"data page MinPK changed",
       [](const Layout& l, std::string& img) {
         const core::PageId dp = GetBE32(img, PageAt(l.pk_leaves[0]) + 32 + 8);
         PutBE64(img, PageAt(dp) + 24, 0);
         return dp;
       },
       "MinPK/MaxPK"},
      {"key column differs from the row key",
       [](const Layout& l, std::string& img) {
         // The first record of the first row's data page: length word, row key, version byte,
         // then the key column _id.
         const core::PageId dp = GetBE32(img, PageAt(l.pk_leaves[0]) + 32 + 8);
         PutBE64(img, PageAt(dp) + 40 + 4 + 8 + 1, 577);
         return dp;
       },
       "holds 577 in its key column _id"},
      {"live row reached by no entry",
       [](const Layout& l, std::string& img) {
         // Drop the last entry of the first primary leaf.
         const std::uint64_t p = PageAt(l.pk_leaves[0]);
         const std::uint32_t count = GetLE32(img, p + 24);
         PutLE32(img, p + 24, count - 1);
         PutLE32(img, p + 16, 32 + 12 * (count - 1));
         return GetBE32(img, p + 32 + 12 * (count - 1) + 8);
       },
       "is reached by no index entry"},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string img = *image_;
    const core::PageId page = c.apply(*layout_, img);
    WriteBytes(dir.path() / "bad.vyke", img);
    ProgramRun run = Vyke(dir.path(), "check bad.vyke");
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    const std::string line_start = "page " + std::to_string(page) + ": ";
    bool found = false;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(line_start, 0) == 0 && line.find(c.expect) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "want a line starting '" << line_start << "' with '" << c.expect
                       << "' in:\n"
                       << run.out;
  }
}

TEST_F(CheckTest, LeavesTheFileUnchanged) {
  ScratchDir dir;
  WriteBytes(dir.path() / "f.vyke", *image_);
  for (const char* cmd :
       {"check f.vyke", "info f.vyke", "dump f.vyke items", "query f.vyke items"}) {
    ProgramRun run = Vyke(dir.path(), cmd);
    EXPECT_EQ(run.exit_status, 0) << cmd << "\n" << run.err;
  }
  EXPECT_TRUE(FileBytes(dir.path() / "f.vyke") == *image_);
}

}  // namespace
}  // namespace vyke::testing
