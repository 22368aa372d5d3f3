#include "core/query/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/catalog/table.h"
#include "core/catalog_fixture.h"
#include "support/test_util.h"

// Counts heap allocations of this test program, so that the scan path can be shown to allocate
// nothing per row.
namespace {
std::atomic<long> g_allocs{0};
}  // namespace
// The replacements pair malloc with free; the compiler cannot see that pairing through new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vyke::core {
namespace {

using testing::Catalog;
using testing::Fields;

// One column of each kind the conditions distinguish.
struct People : Catalog {
  Table* t = *dir.Create("people", Fields({{FieldType_1byte, "Flag"},
                                           {FieldType_2byte, "Small"},
                                           {FieldType_4byte, "Mid"},
                                           {FieldType_8byte, "Big"},
                                           {FieldType_32byte, "Name"},
                                           {FieldType_Dynamicbyte, "Dyn"}}));

  Bytes Row(std::vector<FieldValue> values) const { return t->serializeRow(values); }
};

// The same answer through Match and through the filter bound to the table.
bool Matches(const CondPtr& c, const Bytes& row, const Table& t) {
  const bool direct = c->Match(row, t);
  EXPECT_EQ(RowFilter(c.get(), t).Match(row), direct);
  return direct;
}

TEST(Condition, ComparisonsFollowTheStoredOrderOfEachType) {
  People p;
  const Bytes row = p.Row({{"Flag", std::uint8_t{7}},
                           {"Small", std::int16_t{-1}},
                           {"Mid", std::int32_t{100}},
                           {"Big", std::uint64_t{1} << 40},
                           {"Name", ByteString{"Emp0000042"}}});
  struct Case {
    const char* what;
    CondPtr cond;
    bool want;
  };
  const Case cases[] = {
      // A stored -1 in a 2-byte column orders above 5 (unsigned bit pattern).
      {"-1 > 5", Gt("Small", std::int16_t{5}, FieldType_2byte), true},
      {"-1 >= 5", Ge("Small", std::int16_t{5}, FieldType_2byte), true},
      {"-1 < 5", Lt("Small", std::int16_t{5}, FieldType_2byte), false},
      {"-1 <= 5", Le("Small", std::int16_t{5}, FieldType_2byte), false},
      {"-1 = -1", Eq("Small", std::int16_t{-1}, FieldType_2byte), true},
      {"4-byte 100 > -3", Gt("Mid", std::int32_t{-3}, FieldType_4byte), false},
      {"4-byte 100 <= 100", Le("Mid", std::int32_t{100}, FieldType_4byte), true},
      {"8-byte 2^40 > 2^39", Gt("Big", std::uint64_t{1} << 39, FieldType_8byte), true},
      {"8-byte 2^40 < 2^39", Lt("Big", std::uint64_t{1} << 39, FieldType_8byte), false},
      // 1-byte and text columns order by unsigned bytes, as index keys do (so a query selects
      // the same rows with and without an index).
      {"1-byte 7 > 6", Gt("Flag", std::uint8_t{6}, FieldType_1byte), true},
      {"1-byte 7 >= 8", Ge("Flag", std::uint8_t{8}, FieldType_1byte), false},
      {"1-byte 7 <= 7", Le("Flag", std::uint8_t{7}, FieldType_1byte), true},
      {"text = same", Eq("Name", ByteString{"Emp0000042"}, FieldType_32byte), true},
      {"text = trailing zeros",
       Eq("Name", ByteString{std::string("Emp0000042\0\0", 12)}, FieldType_32byte), true},
      {"text = text value", Eq("Name", std::string("Emp0000042"), FieldType_32byte), true},
      {"text = trailing blank", Eq("Name", ByteString{"Emp0000042 "}, FieldType_32byte), false},
      {"text > prefix", Gt("Name", ByteString{"Emp"}, FieldType_32byte), true},
      {"text < longer", Lt("Name", ByteString{"Emp00000420"}, FieldType_32byte), true},
      {"text >= bigger", Ge("Name", ByteString{"F"}, FieldType_32byte), false},
      // Values of the wrong kind, unknown columns and unknown types never match.
      {"i32 under 2-byte", Eq("Small", std::int32_t{-1}, FieldType_2byte), false},
      {"u64 under 4-byte", Ge("Mid", std::uint64_t{0}, FieldType_4byte), false},
      {"number under text", Eq("Name", std::uint64_t{0}, FieldType_32byte), false},
      {"no value", Le("Big", TypedValue{}, FieldType_8byte), false},
      {"no such column", Eq("Nope", std::uint64_t{0}, FieldType_8byte), false},
      {"name differs in case", Eq("big", std::uint64_t{1} << 40, FieldType_8byte), false},
      {"type code 0", Eq("Big", std::uint64_t{1} << 40, 0), false},
      {"type code 11", Eq("Big", std::uint64_t{1} << 40, 11), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(c.cond, row, *p.t), c.want) << c.what;
    // The negation of a comparison that cannot be evaluated matches.
    EXPECT_EQ(Matches(Not(c.cond), row, *p.t), !c.want) << "Not " << c.what;
  }
}

TEST(Condition, ReadsNeverLeaveTheRowImage) {
  People p;
  const Bytes row = p.Row({{"Dyn", ByteString{"abcdefghijkl"}}});
  // Dyn is the last column (12 bytes); a comparison that claims a 256-byte or 8-byte type there,
  // or any condition on a cut-off image, must answer without reading past the end.
  const Bytes cut(row.begin(), row.end() - 5);
  const Bytes empty;
  const CondPtr conds[] = {
      Eq("Dyn", ByteString{"abcdefghijkl"}, FieldType_256byte),
      Ge("Dyn", std::uint64_t{0}, FieldType_8byte),
      Le("Dyn", ByteString{"zzz"}, FieldType_Dynamicbyte),
      Like("Dyn", "%"),
  };
  for (const CondPtr& c : conds) {
    EXPECT_FALSE(Matches(c, cut, *p.t));
    EXPECT_FALSE(Matches(c, empty, *p.t));
  }
  EXPECT_FALSE(Matches(conds[0], row, *p.t));  // 256 bytes from offset 48 run past a 60-byte row
  EXPECT_TRUE(Matches(conds[2], row, *p.t));
  EXPECT_TRUE(Matches(conds[3], row, *p.t));
  // An image whose version byte names no version.
  Bytes unknown = row;
  unknown[0] = std::byte{9};
  EXPECT_FALSE(Matches(Like("Dyn", "%"), unknown, *p.t));
  EXPECT_TRUE(Matches(Not(Like("Dyn", "%")), unknown, *p.t));
}

TEST(Condition, LikeMatchPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"%", "", true},
      {"%", "anything", true},
      {"%%", "", true},
      {"%%", "anything", true},
      {"", "", true},
      {"", "x", false},
      {"Emp%", "Emp0000042", true},
      {"Emp%", "Emp", true},
      {"Emp%", "emp0000042", false},
      {"Emp%", "xEmp", false},
      {"%42", "Emp0000042", true},
      {"%42", "420", false},
      {"E%0%2", "Emp0000042", true},
      {"E%0%2", "Emp2", false},
      {"E_p%", "E_p1", true},
      {"E_p%", "Emp1", false},  // "_" is an ordinary character
      {"ab%bc", "abc", false},  // prefix and suffix never share bytes
      {"ab%bc", "abbc", true},
      {"a%a", "a", false},
      {"a%a", "aa", true},
      {"a%b%c", "acb", false},  // middle parts are found in order
      {"a%b%c", "axbyc", true},
      {"a%%c", "ac", true},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(likeMatch(c.text, c.pattern), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(Condition, LikeOnColumnsAndCaseInsensitivePatterns) {
  People p;
  const Bytes emp =
      p.Row({{"Name", ByteString{"Emp0000042"}}, {"Dyn", ByteString{"inline-12byt"}}});
  const Bytes umlaut = p.Row({{"Name", ByteString{"ÄRGER über Ωmega"}}});
  auto ilike = [](std::string f, std::string pat) -> CondPtr {
    return std::make_shared<LikeCondition>(std::move(f), std::move(pat), false);
  };
  EXPECT_FALSE(Matches(Like("Name", "emp%"), emp, *p.t));
  EXPECT_TRUE(Matches(ilike("Name", "emp%"), emp, *p.t));
  EXPECT_TRUE(Matches(ilike("Name", "EMP%42"), emp, *p.t));
  EXPECT_TRUE(Matches(Like("Name", "%0042"), emp, *p.t));
  // Non-ASCII letters fold too, in the text and in the pattern.
  EXPECT_FALSE(Matches(Like("Name", "ärger%"), umlaut, *p.t));
  EXPECT_TRUE(Matches(ilike("Name", "ärger%"), umlaut, *p.t));
  EXPECT_TRUE(Matches(ilike("Name", "%ÜBER ωMEGA"), umlaut, *p.t));
  EXPECT_FALSE(Matches(ilike("Name", "%über omega"), umlaut, *p.t));
  // A dynamic column is matched on its 12 inline bytes.
  EXPECT_TRUE(Matches(Like("Dyn", "inline-12byt"), emp, *p.t));
  // Number columns are read as their bytes: 8 zero bytes are the empty text.
  EXPECT_TRUE(Matches(Like("Big", ""), emp, *p.t));
  EXPECT_FALSE(Matches(Like("Nope", "%"), emp, *p.t));

  std::string out;
  LowerUtf8(std::string("A\xff\xc3(Ä"), out);  // invalid bytes stay as they are
  EXPECT_EQ(out, std::string("a\xff\xc3(ä"));
}

TEST(Condition, EmptyConjunctionMatchesAllAndItsNegationNone) {
  People p;
  const Bytes row = p.Row({{"Big", std::uint64_t{5}}});
  EXPECT_TRUE(Matches(And(), row, *p.t));
  EXPECT_FALSE(Matches(Not(And()), row, *p.t));
  EXPECT_TRUE(Matches(Not(Not(And())), row, *p.t));
  // A conjunction holds in order and stops at the first failing part.
  const CondPtr in_range = And(Ge("Big", std::uint64_t{5}, FieldType_8byte),
                               Lt("Big", std::uint64_t{6}, FieldType_8byte));
  EXPECT_TRUE(Matches(in_range, row, *p.t));
  EXPECT_FALSE(Matches(And(in_range, Eq("Flag", std::uint8_t{1}, FieldType_1byte)), row, *p.t));
  EXPECT_TRUE(Matches(And(in_range, Not(Eq("Flag", std::uint8_t{1}, FieldType_1byte))), row, *p.t));
  // Null conditions match every row.
  EXPECT_TRUE(Matches(And(CondPtr(), in_range), row, *p.t));
  EXPECT_FALSE(Matches(Not(CondPtr()), row, *p.t));
  EXPECT_EQ(And(in_range, Not(Like("Name", "x"))).get()->Fields(),
            (std::vector<std::string>{"Big", "Big", "Name"}));
}

TEST(Condition, DisjunctionMatchesWhenAnySideDoesAndEmptyNone) {
  People p;
  const Bytes row = p.Row({{"Big", std::uint64_t{5}}, {"Name", ByteString{"Emp42"}}});
  const CondPtr big5 = Eq("Big", std::uint64_t{5}, FieldType_8byte);
  const CondPtr big6 = Eq("Big", std::uint64_t{6}, FieldType_8byte);
  struct Case {
    const char* what;
    CondPtr cond;
    bool want;
  };
  const Case cases[] = {
      {"empty", Or(), false},
      {"negated empty", Not(Or()), true},
      {"first side", Or(big5, big6), true},
      {"last side", Or(big6, Like("Name", "E%2")), true},
      {"no side", Or(big6, Like("Name", "x%")), false},
      {"null side matches every row", Or(big6, CondPtr()), true},
      {"inside a conjunction", And(Or(big6, big5), Not(big6)), true},
      {"nested", Or(big6, Or(big6, And(big5, ILike("Name", "emp%")))), true},
      {"not like", NotLike("Name", "Emp%"), false},
      {"not like on a column the table lacks", NotLike("Nope", "x"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Matches(c.cond, row, *p.t), c.want) << c.what;
  EXPECT_EQ(Or(big5, Not(Like("Name", "x"))).get()->Fields(),
            (std::vector<std::string>{"Big", "Name"}));
}

TEST(Condition, DroppedColumnsMatchOnlyRowsWrittenWhileTheyWereLive) {
  People p;
  const Bytes old_row = p.Row({{"Mid", std::int32_t{3}}, {"Name", ByteString{"old"}}});
  ASSERT_OK(p.t->DropField("Mid"));
  ASSERT_OK(p.t->DropField("Name"));
  const Bytes new_row = p.Row({{"Mid", std::int32_t{3}}, {"Name", ByteString{"old"}}});
  const CondPtr eq = Eq("Mid", std::int32_t{3}, FieldType_4byte);
  const CondPtr name_eq = Eq("Name", ByteString{"old"}, FieldType_32byte);
  EXPECT_TRUE(Matches(eq, old_row, *p.t));
  EXPECT_TRUE(Matches(name_eq, old_row, *p.t));
  EXPECT_FALSE(Matches(eq, new_row, *p.t));
  EXPECT_TRUE(Matches(Not(eq), new_row, *p.t));
  // A pattern on a dropped column never matches, whatever the row's version.
  EXPECT_FALSE(Matches(Like("Name", "%"), old_row, *p.t));
  EXPECT_FALSE(Matches(Like("Name", "%"), new_row, *p.t));

  // Revived, the column keeps its position and type: old rows match again, newer ones once they
  // hold it. A row written while it was dropped holds the live column's zero (the empty text),
  // as reading it gives: a pattern or comparison tests that, and its negation the rest.
  ASSERT_OK(p.t->AddField(FieldInfo{FieldType_32byte, "Name"}));
  const Bytes revived_row = p.Row({{"Name", ByteString{"new"}}});
  EXPECT_TRUE(Matches(Like("Name", "o%"), old_row, *p.t));
  EXPECT_TRUE(Matches(Like("Name", "n%"), revived_row, *p.t));
  EXPECT_TRUE(Matches(Like("Name", "%"), new_row, *p.t));
  EXPECT_FALSE(Matches(Like("Name", "n%"), new_row, *p.t));
  EXPECT_TRUE(Matches(Eq("Name", ByteString{""}, FieldType_32byte), new_row, *p.t));
  EXPECT_FALSE(Matches(Not(Eq("Name", ByteString{""}, FieldType_32byte)), new_row, *p.t));
}

// A column added after rows were written: those rows hold its zero, so a comparison, its
// negation, a pattern and a bound filter split them as they split rows holding 0 ("Extra != 0"
// left out no row reading 0, and "Extra = 0" missed them).
TEST(Condition, RowsWrittenBeforeAColumnWasAddedHoldItsZero) {
  People p;
  const Bytes old_row = p.Row({{"Big", std::uint64_t{9}}});
  ASSERT_OK(p.t->AddField(FieldInfo{FieldType_8byte, "Extra"}));
  ASSERT_OK(p.t->AddField(FieldInfo{FieldType_16byte, "Tag"}));
  const Bytes zero_row = p.Row({{"Extra", std::uint64_t{0}}});
  const Bytes five_row = p.Row({{"Extra", std::uint64_t{5}}, {"Tag", ByteString{"t"}}});
  struct Case {
    const char* what;
    CondPtr cond;
    bool old, zero, five;
  };
  const Case cases[] = {
      {"= 0", Eq("Extra", std::uint64_t{0}, FieldType_8byte), true, true, false},
      {"!= 0", Not(Eq("Extra", std::uint64_t{0}, FieldType_8byte)), false, false, true},
      {"< 1", Lt("Extra", std::uint64_t{1}, FieldType_8byte), true, true, false},
      {">= 1", Ge("Extra", std::uint64_t{1}, FieldType_8byte), false, false, true},
      {"tag = ''", Eq("Tag", ByteString{""}, FieldType_16byte), true, true, false},
      {"tag like %", Like("Tag", "%"), true, true, true},
      {"tag not like t%", NotLike("Tag", "t%"), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RowFilter filter(c.cond.get(), *p.t);
    EXPECT_EQ(Matches(c.cond, old_row, *p.t), c.old);
    EXPECT_EQ(filter.Match(old_row), c.old);
    EXPECT_EQ(filter.Match(zero_row), c.zero);
    EXPECT_EQ(filter.Match(five_row), c.five);
  }
}

// A filter keeps each column's offset per version from when it was made; rows of a version added
// since (a column added by a scan's callback) are still tested on their own layout.
TEST(Condition, BoundFilterReadsRowsOfVersionsAddedAfterIt) {
  People p;
  const CondPtr big = Eq("Big", std::uint64_t{9}, FieldType_8byte);
  const CondPtr extra = Ge("Extra", std::uint64_t{2}, FieldType_8byte);
  const CondPtr both = And(big, Like("Name", "n%"));
  const RowFilter big_filter(big.get(), *p.t), extra_filter(extra.get(), *p.t),
      both_filter(both.get(), *p.t);
  ASSERT_OK(p.t->DropField("Flag"));  // the new version's columns sit at other offsets
  ASSERT_OK(p.t->AddField(FieldInfo{FieldType_8byte, "Extra"}));
  const Bytes row =
      p.Row({{"Big", std::uint64_t{9}}, {"Name", ByteString{"new"}}, {"Extra", std::uint64_t{5}}});
  EXPECT_TRUE(big->Match(row, *p.t));
  EXPECT_TRUE(big_filter.Match(row));
  EXPECT_TRUE(both_filter.Match(row));
  // A column the table did not have when the filter was made stays unknown to it (its position
  // was looked up then), as Match of a condition on a missing column.
  EXPECT_FALSE(extra_filter.Match(row));
}

// Random conditions over random rows of several versions: the bound filter agrees with Match.
TEST(Condition, BoundFilterAgreesWithMatchOnRandomConditions) {
  People p;
  std::vector<Bytes> rows;
  const std::uint32_t seed = 20261216;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto make_rows = [&] {
    for (int i = 0; i < 40; ++i) {
      rows.push_back(p.Row({{"Flag", std::uint8_t(pick(4))},
                            {"Small", std::int16_t(pick(5) - 2)},
                            {"Mid", std::int32_t(pick(5) - 2)},
                            {"Big", std::uint64_t(pick(4))},
                            {"Name", ByteString{std::string(1, char('a' + pick(3)))}}}));
    }
  };
  make_rows();
  ASSERT_OK(p.t->DropField("Small"));
  make_rows();
  ASSERT_OK(p.t->AddField(FieldInfo{FieldType_8byte, "Extra"}));
  make_rows();

  std::function<CondPtr(int)> gen = [&](int depth) -> CondPtr {
    const int k = pick(depth > 2 ? 7 : 10);
    const char* names[] = {"Flag", "Small", "Mid", "Big", "Name", "Extra", "Nope"};
    const std::string f = names[pick(7)];
    TypedValue v;
    FieldType t;
    switch (pick(5)) {
      case 0:
        v = std::uint8_t(pick(4));
        t = FieldType_1byte;
        break;
      case 1:
        v = std::int16_t(pick(5) - 2);
        t = FieldType_2byte;
        break;
      case 2:
        v = std::int32_t(pick(5) - 2);
        t = FieldType_4byte;
        break;
      case 3:
        v = std::uint64_t(pick(4));
        t = FieldType_8byte;
        break;
      default:
        v = ByteString{std::string(1, char('a' + pick(3)))};
        t = FieldType_32byte;
        break;
    }
    switch (k) {
      case 0:
        return Eq(f, v, t);
      case 1:
        return Ge(f, v, t);
      case 2:
        return Gt(f, v, t);
      case 3:
        return Le(f, v, t);
      case 4:
        return Lt(f, v, t);
      case 5:
        return Like(f, pick(2) ? "%" : "a%");
      case 6:
        return std::make_shared<LikeCondition>(f, "A", false);
      case 7:
        return Not(gen(depth + 1));
      default: {
        std::vector<CondPtr> parts;
        for (int i = pick(4); i > 0; --i) parts.push_back(gen(depth + 1));
        return k == 9 ? Or(std::move(parts)) : And(std::move(parts));
      }
    }
  };
  int matched = 0;
  for (int i = 0; i < 300; ++i) {
    const CondPtr c = gen(0);
    const RowFilter filter(c.get(), *p.t);
    for (const Bytes& row : rows) {
      const bool want = c->Match(row, *p.t);
      ASSERT_EQ(filter.Match(row), want) << "condition " << i;
      matched += want;
    }
  }
  EXPECT_GT(matched, 0);  // the generator produces conditions that select rows, not only misses
}

TEST(Condition, TestingRowsAllocatesNothing) {
  People p;
  const Bytes row = p.Row({{"Big", std::uint64_t{5}}, {"Name", ByteString{"Emp0000042"}}});
  const CondPtr c = And(Ge("Big", std::uint64_t{5}, FieldType_8byte),
                        Not(Eq("Name", ByteString{"x"}, FieldType_32byte)), Like("Name", "E%0%2"),
                        Or(Eq("Big", std::uint64_t{7}, FieldType_8byte), NotLike("Name", "x%")));
  const CondPtr folded = std::make_shared<LikeCondition>("Name", "emp%", false);
  const RowFilter filter(c.get(), *p.t);
  const RowFilter folded_filter(folded.get(), *p.t);
  ASSERT_TRUE(folded_filter.Match(row));  // the per-thread buffer has grown
  const long probe = g_allocs.load();
  std::vector<int> probe_vec(100);                        // the counter sees allocations at all
  asm volatile("" : : "g"(probe_vec.data()) : "memory");  // keep the allocation
  ASSERT_GT(g_allocs.load(), probe);
  const long before = g_allocs.load();
  bool all = true;
  for (int i = 0; i < 1000; ++i) {
    all = all && filter.Match(row) && c->Match(row, *p.t) && folded_filter.Match(row);
  }
  EXPECT_EQ(g_allocs.load() - before, 0);
  EXPECT_TRUE(all);
}

}  // namespace
}  // namespace vyke::core
