// Backups taken while a writer commits transfers between accounts (two updates, one commit)
// and a ledger row per commit: every copy holds one commit whole, the constant total and as
// many transfers as ledger rows, and no commit later than the last one ended after it returned.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "core/db.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

// Every transfer takes an amount from one account and gives it to another, so the Balance sum
// stays at kAccounts * kStart (2000 * 1000), and each transfer adds 1 to Moves on two accounts.
struct Account : BaseModel {
  std::int64_t Balance = 0;
  std::int64_t Moves = 0;  // transfers this account took part in
};
VYKE_MODEL(Account, (BaseModel), (Balance, "8byte"), (Moves, "8byte"));

// The writer inserts one row per transfer in the same commit, so a copy's row count is its number
// of committed transfers.
struct Ledger : BaseModel {
  std::int64_t Amount = 0;
};
VYKE_MODEL(Ledger, (BaseModel), (Amount, "8byte"));

constexpr int kAccounts = 2000;
constexpr std::int64_t kStart = 1000;

TEST(BackupThreads, EveryCopyTakenBesideABusyWriterHoldsOneWholeCommit) {
  testing::TempDbPath path;
  auto opened = testing::OpenDb(path.path());
  ASSERT_OK(opened);
  DB db = std::move(opened).value();
  auto accounts = UseTable<Account>(db, "accounts");
  auto ledger = UseTable<Ledger>(db, "ledger");
  ASSERT_OK(accounts);
  ASSERT_OK(ledger);
  for (int i = 0; i < kAccounts; ++i) {
    Account a;
    a.Balance = kStart;
    ASSERT_OK(accounts->Insert(a));
  }
  ASSERT_OK(db.Commit());

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{0};  // transfers committed so far
  std::thread writer([&] {
    std::mt19937_64 rng(11);
    for (std::int64_t n = 1; !stop.load(); ++n) {
      // The receiving account is the next id, wrapping around: from 2000 gives to 1, from 7 gives
      // 8, so the two always differ.
      const std::uint64_t from = rng() % kAccounts + 1, to = (from % kAccounts) + 1;
      const std::int64_t amount = static_cast<std::int64_t>(rng() % 50) + 1;
      auto a = accounts->Find(from);
      auto b = accounts->Find(to);
      if (!a || !b) {
        ADD_FAILURE() << "find";
        return;
      }
      a->Balance -= amount;
      a->Moves++;
      b->Balance += amount;
      b->Moves++;
      Ledger l;
      l.Amount = amount;
      // Both updates and the ledger row go into one commit; the first failing call stops the
      // chain.
      if (!accounts->Update(*a) || !accounts->Update(*b) || !ledger->Insert(l) || !db.Commit()) {
        ADD_FAILURE() << "transfer " << n;
        return;
      }
      // Stored only after Commit returns, so the counter can lag one commit behind the file.
      committed.store(n);
    }
  });

  for (int k = 0; k < 8; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string copy = path.path() + ".copy" + std::to_string(k);
    // The counter read before and after the backup bounds the number of transfers the copy may
    // hold.
    const std::int64_t before = committed.load();
    ASSERT_OK(db.Backup(copy));
    const std::int64_t after = committed.load();

    auto c = testing::OpenDb(copy);
    ASSERT_OK(c);
    auto ca = UseTable<Account>(*c, "accounts");
    auto cl = UseTable<Ledger>(*c, "ledger");
    ASSERT_OK(ca);
    ASSERT_OK(cl);
    auto rows = ca->All().Find();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kAccounts));
    std::int64_t total = 0, moves = 0;
    for (const Account& a : *rows) {
      total += a.Balance;
      moves += a.Moves;
    }
    auto transfers = cl->Count();
    ASSERT_OK(transfers);
    EXPECT_EQ(total, kAccounts * kStart) << "copy " << k;
    // A copy holding one update of a transfer without the other would break the total or this
    // count.
    EXPECT_EQ(moves, 2 * *transfers) << "copy " << k << ": half a transfer";
    EXPECT_GE(*transfers, before);
    // One more than after: the commit in flight may have finished and been copied before the
    // writer stored its number.
    EXPECT_LE(*transfers, after + 1);
    ASSERT_OK(c->Close());
    std::remove(copy.c_str());
  }
  stop.store(true);
  writer.join();
  ASSERT_OK(db.Close());
}

}  // namespace
}  // namespace vyke
