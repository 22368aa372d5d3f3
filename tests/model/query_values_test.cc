// Typed queries compare exactly as numbers: a value the column cannot hold equals nothing, bounds
// outside the column's range take in every row or none, a fractional bound rounds the way its
// operator says, a signed member compares as a signed number, and a text longer than its column
// equals nothing. Each case runs through a full scan and through an index on the column, and both
// are checked against a filter the test computes from the records themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/op_gate.h"
#include "core/query/query.h"
#include "core/catalog/table.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Pkg : BaseModel {
  std::uint8_t Installed = 0;  // 1byte
  std::int16_t Small = 0;      // 2byte, signed
  std::uint16_t Port = 0;      // 2byte, unsigned member: all 16 bits
  std::int32_t Mid = 0;        // 4byte, signed
  std::uint64_t Size = 0;      // 8byte, unsigned
  std::int64_t Delta = 0;      // 8byte, signed
  std::string Name;            // 16byte
};
VYKE_MODEL(Pkg, (BaseModel), (Installed, ""), (Small, ""), (Port, ""), (Mid, ""), (Size, ""),
           (Delta, ""), (Name, "16byte"));

constexpr const char* kColumns[] = {"Installed", "Small", "Port", "Mid", "Size", "Delta", "Name"};

// The member's value as an exact number (long double holds every 64-bit integer and double).
long double NumberOf(const Pkg& p, std::string_view column) {
  if (column == "Installed") return p.Installed;
  if (column == "Small") return p.Small;
  if (column == "Port") return p.Port;
  if (column == "Mid") return p.Mid;
  if (column == "Size") return static_cast<long double>(p.Size);
  return static_cast<long double>(p.Delta);
}

bool Holds(int c, const std::string& op) {
  if (op == "=") return c == 0;
  if (op == "!=") return c != 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  return c >= 0;  // ">="
}

template <class T>
int Three(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The test's own filter: the clause's meaning on the record's member.
bool Want(const Pkg& p, std::string_view column, const std::string& op, const Value& v) {
  if (column == "Name") return Holds(p.Name.compare(std::get<std::string>(v.storage())), op);
  const long double stored = NumberOf(p, column);
  long double given = 0;
  if (const auto* text = std::get_if<std::string>(&v.storage())) given = std::stold(*text);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<X>) given = static_cast<long double>(x);
      },
      v.storage());
  return Holds(Three(stored, given), op);
}

struct Case {
  const char* column;
  const char* op;
  Value value;
};

const Case kCases[] = {
    // 1-byte column: 0..255.
    {"Installed", "=", 256},
    {"Installed", "=", 255},
    {"Installed", "<", 256},
    {"Installed", ">", -1},
    {"Installed", "<", 0},
    {"Installed", "=", 6.5},
    {"Installed", ">=", 99.5},
    {"Installed", "<=", 99.5},
    {"Installed", ">", 99.5},
    {"Installed", "<", 99.5},
    {"Installed", "!=", 256},
    {"Installed", "!=", 7},
    // Signed 2-byte member.
    {"Small", "=", 40000},
    {"Small", "<", 40000},
    {"Small", ">", -40000},
    {"Small", ">=", -5},
    {"Small", "<", 0},
    {"Small", "<=", -5.5},
    {"Small", ">", 100},
    {"Small", "=", -32768},
    {"Small", "!=", -1},
    // Unsigned 2-byte member: 0..65535 in the same stored width.
    {"Port", "=", 65535},
    {"Port", ">=", 40000},
    {"Port", "<", 40000},
    {"Port", "<", 0},
    {"Port", "=", 65536},
    // Signed 4-byte member.
    {"Mid", "<", 3000000000LL},
    {"Mid", ">", -2147483649LL},
    {"Mid", "=", 2.5},
    {"Mid", ">=", -0.5},
    {"Mid", "<=", -1},
    {"Mid", ">", -70000},
    // Unsigned 8-byte member.
    {"Size", "<", 4294967296LL},
    {"Size", ">=", 4294967296LL},
    {"Size", "<", 18446744073709551616.0},
    {"Size", "=", -5},
    {"Size", ">", -5},
    {"Size", ">=", 1e19},
    {"Size", "=", std::numeric_limits<std::uint64_t>::max()},
    // Signed 8-byte member.
    {"Delta", ">=", -1},
    {"Delta", "<", 0},
    {"Delta", "=", std::numeric_limits<std::int64_t>::min()},
    {"Delta", ">", std::numeric_limits<std::int64_t>::max()},
    {"Delta", ">=", -1e30},
    {"Delta", "<=", 1e30},
    {"Delta", ">", -3.5},
    {"Delta", "<", 2.5},
    {"Delta", "=", "-7"},  // a text names the number
    // Texts: a value longer than the column equals nothing.
    {"Name", "=", "exactly16bytes!!"},
    {"Name", "=", "exactly16bytes!!x"},
    {"Name", "!=", "exactly16bytes!!x"},
    {"Name", ">", "exactly16bytes!!x"},
    {"Name", "<", "exactly16bytes!!x"},
    {"Name", "=", "pkg7"},
    {"Name", ">=", "pkg5"},
};

class QueryValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
    auto t = UseTable<Pkg>(*db_, "pkgs");
    ASSERT_OK(t);
    pkgs_.emplace(std::move(t).value());
    // Every column's extremes and values around 0, then a spread of ordinary values.
    const Pkg edges[] = {
        Pkg{{},
            0,
            -32768,
            0,
            std::numeric_limits<std::int32_t>::min(),
            0,
            std::numeric_limits<std::int64_t>::min(),
            "exactly16bytes!!"},
        Pkg{{},
            255,
            32767,
            65535,
            std::numeric_limits<std::int32_t>::max(),
            std::numeric_limits<std::uint64_t>::max(),
            std::numeric_limits<std::int64_t>::max(),
            "exactly16bytes!"},
        Pkg{{}, 99, -1, 40000, -1, 4294967295u, -1, "pkg"},
        Pkg{{}, 100, 0, 39999, 0, 4294967296u, 0, ""},
        Pkg{{}, 6, -5, 1, -70000, 1u << 31, -7, "pkg7"},
    };
    for (Pkg p : edges) Insert(p);
    for (int i = 0; i < 200; ++i) {
      Pkg p;
      p.Installed = static_cast<std::uint8_t>(i * 37);
      p.Small = static_cast<std::int16_t>(i * 331 - 30000);
      p.Port = static_cast<std::uint16_t>(i * 401);
      p.Mid = static_cast<std::int32_t>(std::int64_t{i} * 21474836 - 2000000000);
      p.Size = static_cast<std::uint64_t>(i) * 92233720368547758ull;
      p.Delta = (static_cast<std::int64_t>(i) - 100) * 92233720368547758ll;
      p.Name = "pkg" + std::to_string(i);
      Insert(p);
    }
  }

  void Insert(Pkg p) {
    ASSERT_OK(pkgs_->Insert(p));
    records_.push_back(p);
  }

  // An index on every column: the planner then takes the index of the clause's column.
  void IndexEveryColumn() {
    core::OpScope scope(db_->coreDB().gate());
    core::Table& t = pkgs_->core().coreTable();
    for (const char* c : kColumns) {
      const auto field = static_cast<std::uint8_t>(t.findFieldIndex(c));
      ASSERT_OK(t.CreateIndex(std::string("ix_") + c, core::IndexTypeBTree, std::span(&field, 1)));
    }
  }

  void CheckAll(bool indexed) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.column) + " " + c.op + " " + std::string(c.value.KindName()) +
                   (indexed ? " (index)" : " (full scan)"));
      std::vector<std::uint64_t> want;
      for (const Pkg& p : records_) {
        if (Want(p, c.column, c.op, c.value)) want.push_back(p.ID);
      }
      Query<Pkg> q = pkgs_->Where(c.column, c.op, c.value);
      // The run takes the path this pass is about (a negation bounds no index).
      auto built = q.core().buildCoreQuery();
      ASSERT_OK(built);
      const std::optional<core::scanPlan> plan = built->buildScanPlan();
      if (indexed && std::string(c.op) != "!=") {
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->meta->Name(), std::string("ix_") + c.column);
      } else if (!indexed) {
        EXPECT_FALSE(plan.has_value());
      }
      auto got = q.OrderBy("_id").Find();
      ASSERT_OK(got);
      std::vector<std::uint64_t> ids;
      for (const Pkg& p : *got) ids.push_back(p.ID);
      EXPECT_EQ(ids, want);
      auto n = pkgs_->Where(c.column, c.op, c.value).Count();
      ASSERT_OK(n);
      EXPECT_EQ(*n, static_cast<std::int64_t>(want.size()));
    }
  }

  testing::TempDbPath path_;
  std::optional<DB> db_;
  std::optional<Table<Pkg>> pkgs_;
  std::vector<Pkg> records_;
};

TEST_F(QueryValuesTest, ComparisonsAreExactThroughAFullScanAndThroughAnIndex) {
  CheckAll(false);
  IndexEveryColumn();
  CheckAll(true);
}

// Names that are no column fail in clauses and sort keys, naming the name; "like" on a number
// column fails; Limit(0) gives no records and a negative limit all of them. Both access paths.
TEST_F(QueryValuesTest, UnknownNamesFailAndLimitZeroGivesNothing) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "index" : "full scan");
    if (indexed) IndexEveryColumn();
    struct Bad {
      Query<Pkg> q;
      const ErrorKind* err;
      const char* message;
    };
    const Bad bad[] = {
        {pkgs_->Where("Nmae", "=", "pkg7"), &ErrUnknownColumn,
         "vyke: where: table pkgs has no column Nmae"},
        {pkgs_->Where("Nmae", "!=", "pkg7"), &ErrUnknownColumn, ""},
        {pkgs_->Where("Size", ">", 5).Where("Sise", "<", 7), &ErrUnknownColumn, ""},
        {pkgs_->All().OrderBy("Nmae"), &ErrUnknownColumn,
         "vyke: order by: table pkgs has no column Nmae"},
        {pkgs_->Where("Size", "like", "1%"), &ErrLikeOnNumber,
         "vyke: like on Size: the column holds numbers, not text"},
    };
    for (const Bad& b : bad) {
      auto found = b.q.Find();
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().Is(*b.err)) << found.error().message();
      if (*b.message != '\0') {
        EXPECT_EQ(found.error().message(), b.message);
      }
      auto n = b.q.Count();
      ASSERT_FALSE(n.has_value());
      EXPECT_TRUE(n.error().Is(*b.err));
    }
    const std::int64_t big = std::count_if(records_.begin(), records_.end(),
                                           [](const Pkg& p) { return p.Size >= 1000; });
    ASSERT_GT(big, 2);
    for (Query<Pkg> q : {pkgs_->Where("Size", ">=", 1000), pkgs_->All()}) {
      for (bool sorted : {false, true}) {
        Query<Pkg> base = sorted ? Query<Pkg>(q).OrderBy("Name") : q;
        const std::int64_t all = *Query<Pkg>(base).Count();
        auto none = Query<Pkg>(base).Limit(0).Find();
        ASSERT_OK(none);
        EXPECT_TRUE(none->empty());
        EXPECT_EQ(*Query<Pkg>(base).Limit(0).Count(), 0);
        EXPECT_EQ(static_cast<std::int64_t>(Query<Pkg>(base).Limit(-1).Find()->size()), all);
        EXPECT_EQ(Query<Pkg>(base).Limit(2).Find()->size(), 2u);
      }
    }
  }
}

// Sorting follows the member's numbers: signed members put negative values first (an int64_t in an
// 8-byte column, whose stored bits order them last), an unsigned member in a 2-byte column sorts
// 40000 above 39999; both access paths, both directions.
TEST_F(QueryValuesTest, SortingFollowsTheMembersSignedness) {
  for (bool indexed : {false, true}) {
    if (indexed) IndexEveryColumn();
    for (const char* column : kColumns) {
      for (bool desc : {false, true}) {
        SCOPED_TRACE(std::string(column) + (desc ? " desc" : " asc") +
                     (indexed ? " (index)" : " (full scan)"));
        std::vector<Pkg> want = records_;
        std::stable_sort(want.begin(), want.end(), [&](const Pkg& a, const Pkg& b) {
          const int c = std::string_view(column) == "Name"
                            ? Three(a.Name, b.Name)
                            : Three(NumberOf(a, column), NumberOf(b, column));
          return c != 0 ? (desc ? c > 0 : c < 0) : a.ID < b.ID;
        });
        // Every row, through the Delta index in the indexed pass.
        auto got = pkgs_->Where("Delta", ">=", -1e30).OrderBy(column, desc).OrderBy("_id").Find();
        ASSERT_OK(got);
        ASSERT_EQ(got->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ((*got)[i].ID, want[i].ID) << "position " << i;
        }
        // Offset and limit cut the sorted list.
        auto cut = pkgs_->All().OrderBy(column, desc).OrderBy("_id").Offset(3).Limit(4).Find();
        ASSERT_OK(cut);
        ASSERT_EQ(cut->size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*cut)[i].ID, want[3 + i].ID);
      }
    }
  }
}

}  // namespace
}  // namespace vyke
