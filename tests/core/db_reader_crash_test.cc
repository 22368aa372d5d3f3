// Power cuts while a read-only handle holds a state beside the writer: the writer's commits stay
// pending in the file's log (each log holding the pending pages and its own), are written home
// once the reader closes, and are written home anyway past the bound with the reader back. A
// cut after any write or sync, with the unsynced writes kept, dropped or torn, leaves a file
// that opens with every acknowledged transfer and whole ones only (the balances sum to the
// same total), and writes in an order the write-order check accepts.
#include <gtest/gtest.h>

#include <random>

#include "core/db.h"
#include "core/op_gate.h"
#include "support/mem_fs.h"
#include "support/test_util.h"
#include "support/write_order.h"

namespace vyke::core {
namespace {

using testing::BE64;
using testing::CrashFileSystem;
using testing::CrashPolicy;

constexpr int kAccounts = 1500;  // several pages, so that a pending log outgrows the bound
constexpr std::uint64_t kStart = 100;
constexpr int kCommits = 12;

DBOptions Options(platform::FileSystem& fs, bool read_only = false) {
  DBOptions o;
  o.fs = &fs;
  o.read_only = read_only;
  o.reader_hold_pages = 4;
  return o;
}

Result<std::uint64_t> Balance(Table& t, std::uint64_t key) {
  VYKE_ASSIGN_OR_RETURN(auto row, t.SearchByIndex("pk", BE64(key)));
  for (const FieldValue& f : row) {
    if (f.FieldName == "bal") return std::get<std::uint64_t>(f.Value);
  }
  return Error::Msg("no balance");
}

// The transfers committed with a reader open (commits 1-4 and 9-12) and without (5-8); returns
// how many commits returned success before the cut.
// `pending`, when given, counts the commits that left the header naming a log (a pending one).
int Workload(CrashFileSystem& fs, int* pending = nullptr) {
  auto db = DB::Open("db", Options(fs));
  if (!db) return 0;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  {
    auto t = (*db)->CreateTable("acct", {{FieldType_8byte, "_id"}, {FieldType_8byte, "bal"}, {FieldType_32byte, "pad"}});
    if (!t) return 0;
    OpScope scope((*db)->gate());
    const std::uint8_t f0 = 0;
    if (!(*t)->CreateIndex("pk", IndexTypePrimary, {&f0, 1})) return 0;
    for (int i = 0; i <= kAccounts; ++i) {  // the last row counts the transfers
      std::vector<FieldValue> v = {{"bal", i < kAccounts ? kStart : 0}, {"pad", std::string("p")}};
      if (!(*t)->InsertRow(v)) return 0;
    }
  }
  if (!(*db)->Commit()) return 0;
  std::mt19937 rng(7);
  std::unique_ptr<DB> reader;
  int done = 0;
  for (int c = 1; c <= kCommits; ++c) {
    if (c == 1 || c == 9) {
      auto r = DB::Open("db", Options(fs, true));
      if (!r) return done;
      reader = std::move(*r);
    }
    if (c == 5) reader.reset();
    {
      OpScope scope((*db)->gate());
      Table* t = (*db)->FindTable("acct");
      const std::uint64_t a = 1 + rng() % kAccounts, b = 1 + (a + rng() % (kAccounts - 1)) % kAccounts;
      auto ba = Balance(*t, a);
      auto bb = Balance(*t, b);
      if (!ba || !bb) return done;
      std::vector<FieldValue> va = {{"bal", *ba - 1}, {"pad", std::string("p")}};
      std::vector<FieldValue> vb = {{"bal", *bb + 1}, {"pad", std::string("p")}};
      std::vector<FieldValue> vn = {{"bal", static_cast<std::uint64_t>(c)}, {"pad", std::string("p")}};
      if (!t->UpdateRow("pk", BE64(a), va) || !t->UpdateRow("pk", BE64(b), vb) ||
          !t->UpdateRow("pk", BE64(kAccounts + 1), vn)) {
        return done;
      }
    }
    if (!(*db)->Commit()) return done;
    done = c;
    if (pending != nullptr && LoadLE32(fs.Current("db").data() + kHdrFirstWALPageOff) != 0) {
      ++*pending;
    }
  }
  reader.reset();
  IgnoreError((*db)->Close(), "every commit is in already");
  return done;
}

TEST(DBReaderCrashTest, PowerCutsBesideAReaderKeepWholeAcknowledgedTransfers) {
  std::int64_t total;
  {
    CrashFileSystem fs;
    int pending = 0;
    ASSERT_EQ(Workload(fs, &pending), kCommits);
    // Some commits beside the reader stayed pending, some outgrew the bound and went home.
    EXPECT_GT(pending, 0);
    EXPECT_LT(pending, 8);
    total = fs.events();
  }
  struct Policy {
    CrashPolicy policy;
    std::uint64_t seed;
  };
  const Policy policies[] = {{CrashPolicy::kKeepAll, 0},
                             {CrashPolicy::kDropAll, 0},
                             {CrashPolicy::kTear, 1}};
  for (std::int64_t k = 1; k <= total; ++k) {
    for (const Policy& pol : policies) {
      SCOPED_TRACE("power cut after event " + std::to_string(k) + ", policy " +
                   std::to_string(static_cast<int>(pol.policy)));
      CrashFileSystem fs;
      testing::WriteOrderCheck order;
      fs.SetObserver(&order);
      fs.CutAfter(k);
      const int acknowledged = Workload(fs);
      ASSERT_TRUE(order.violations().empty()) << order.violations().front();
      fs.Restart(pol.policy, pol.seed * 1000 + static_cast<std::uint64_t>(k));
      auto db = DB::Open("db", Options(fs));
      ASSERT_OK(db);
      Table* t = (*db)->FindTable("acct");
      if (t == nullptr || t->TotalRows() == 0) {  // the accounts were not committed yet
        EXPECT_EQ(acknowledged, 0);
        ASSERT_OK((*db)->Close());
        continue;
      }
      std::uint64_t sum = 0;
      {
        OpScope scope((*db)->gate());
        for (int key = 1; key <= kAccounts; ++key) {
          auto b = Balance(*t, key);
          ASSERT_OK(b);
          sum += *b;
        }
      }
      EXPECT_EQ(sum, kAccounts * kStart);
      // Durability: every transfer a commit acknowledged is there.
      {
        OpScope scope((*db)->gate());
        auto n = Balance(*t, kAccounts + 1);
        ASSERT_OK(n);
        EXPECT_GE(*n, static_cast<std::uint64_t>(acknowledged));
      }
      ASSERT_OK((*db)->Close());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vyke::core
