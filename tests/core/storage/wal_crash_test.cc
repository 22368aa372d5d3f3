// Crash safety of commit and recovery: a power cut after every write and every sync of a
// workload, with the unsynced writes all kept, all dropped, a seeded subset kept, or kept,
// dropped and torn per 512- or 4096-byte sector (seeded); every write is checked for its
// write-ahead order on the way (support/write_order.h); then reopen, compare with the last commit,
// check the file's structure and its page accounting (a crash may leak pages, never use one twice),
// and crash again at every write of that recovery. Workloads close and reopen the file between
// commits, so that logs are written over pages taken off the free chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "core/storage/wal_test_util.h"
#include "support/write_order.h"

namespace vyke::core {
namespace {

using namespace waltest;
using testing::CrashFileSystem;
using testing::CrashPolicy;
using testing::WriteOrderCheck;

enum class Op { kAlloc, kModify, kFree, kCommit, kClose, kReopen };
struct Step {
  Op op;
  int index = 0;           // kModify / kFree: position in the list of live pages
  std::uint32_t use = 64;  // UseSize of the new image
};

using Model = std::map<PageId, PageImage>;

// A small cache: these files hold a handful of pages, and every reopen builds a new cache.
PagerOptions Small() {
  PagerOptions o;
  o.cache_capacity = 64;
  return o;
}  // live pages and their content

struct Workload {
  const char* name;
  std::vector<Step> steps;
  std::string description = "vyke";  // of the new file
};

const Workload kWorkloads[] = {
    {"allocate",
     {{Op::kAlloc, 0, 100},
      {Op::kAlloc, 0, 200},
      {Op::kAlloc, 0, 0},
      {Op::kCommit},
      {Op::kModify, 0, 300},
      {Op::kAlloc, 0, 50},
      {Op::kCommit},
      {Op::kClose}}},
    {"free and reuse",
     {{Op::kAlloc},
      {Op::kAlloc},
      {Op::kAlloc},
      {Op::kAlloc},
      {Op::kCommit},
      {Op::kFree, 1},
      {Op::kFree, 1},
      {Op::kCommit},
      {Op::kAlloc, 0, 80},
      {Op::kModify, 0, 90},
      {Op::kAlloc, 0, 70},
      {Op::kCommit},
      {Op::kClose}}},
    {"full-size images",
     {{Op::kAlloc, 0, 16384},
      {Op::kAlloc, 0, 16360},
      {Op::kCommit},
      {Op::kModify, 0, 16376},
      {Op::kModify, 1, 0},
      {Op::kFree, 0},
      {Op::kCommit},
      {Op::kClose}}},
    // A large log, a small one (the spares it does not use are kept), then sessions whose first
    // commit takes its log off the free chain: once with the chain untouched, once after popping
    // it and pushing on it.
    {"sessions",
     {{Op::kAlloc, 0, 100},
      {Op::kAlloc},
      {Op::kAlloc},
      {Op::kAlloc},
      {Op::kCommit},
      {Op::kModify, 0, 16384},
      {Op::kModify, 1, 16384},
      {Op::kModify, 2, 300},
      {Op::kCommit},
      {Op::kModify, 3, 200},
      {Op::kCommit},
      {Op::kReopen},
      {Op::kModify, 0, 80},
      {Op::kCommit},
      {Op::kReopen},
      {Op::kAlloc, 0, 90},
      {Op::kAlloc, 0, 95},
      {Op::kFree, 1},
      {Op::kModify, 2, 120},
      {Op::kCommit},
      {Op::kClose}}},
    // Allocations after a commit take that commit's log pages (the spares), so every later log
    // is written past the data; a freed page is taken before a spare.
    {"allocations take the spares",
     {{Op::kAlloc, 0, 100},
      {Op::kAlloc},
      {Op::kAlloc},
      {Op::kCommit},
      {Op::kAlloc, 0, 16384},
      {Op::kAlloc, 0, 120},
      {Op::kModify, 0, 140},
      {Op::kCommit},
      {Op::kFree, 1},
      {Op::kAlloc, 0, 60},
      {Op::kAlloc, 0, 70},
      {Op::kCommit},
      {Op::kReopen},
      {Op::kAlloc, 0, 80},
      {Op::kCommit},
      {Op::kClose}}},
    // A description that spills past the header's first sector.
    {"long description",
     {{Op::kAlloc, 0, 100}, {Op::kCommit}, {Op::kClose}},
     std::string(400, 'd')},
};

// Runs the workload until it ends or an I/O error (the power cut) stops it. Returns the number
// of commits that returned success; `in_commit` tells whether the stop came inside a commit.
// `snaps` receives the model at the start and after every commit (as the workload intends).
int RunWorkload(CrashFileSystem& fs, const Workload& w, bool* in_commit,
                std::vector<Model>* snaps) {
  *in_commit = false;
  Model model;
  std::vector<PageId> live;
  if (snaps) snaps->push_back(model);
  PagerOptions options = Small();
  options.description = w.description;
  auto opened = Pager::Open(fs, "db", options);
  if (!opened) return 0;
  std::unique_ptr<Pager> p = std::move(*opened);
  int commits = 0;
  std::uint32_t seed = 1;
  for (const Step& s : w.steps) {
    switch (s.op) {
      case Op::kAlloc: {
        PageId id = p->NewPage();
        PagePtr img = MakePage(id, s.use, seed++);
        model[id] = *img;
        live.push_back(id);
        if (!p->PutPage(id, img)) return commits;
        break;
      }
      case Op::kModify: {
        PageId id = live[static_cast<std::size_t>(s.index)];
        auto e = p->EditPage(id);
        if (!e) return commits;
        **e = *MakePage(id, s.use, seed++);
        model[id] = **e;
        break;
      }
      case Op::kFree: {
        PageId id = live[static_cast<std::size_t>(s.index)];
        live.erase(live.begin() + s.index);
        model.erase(id);
        p->FreePage(id);
        break;
      }
      case Op::kCommit:
        if (!p->Commit()) {
          *in_commit = true;
          return commits;
        }
        ++commits;
        if (snaps) snaps->push_back(model);
        break;
      case Op::kClose:
        if (!p->Close()) return commits;
        break;
      case Op::kReopen: {
        if (!p->Close()) return commits;
        p.reset();
        auto again = Pager::Open(fs, "db", Small());
        if (!again) return commits;
        p = std::move(*again);
        break;
      }
    }
  }
  return commits;
}

PageImage Meaningful(const PageImage& img) { return AsLogged(img); }

// Reopens and checks: the content is one of `candidates`, and the file is sound (no log left, no
// page twice, no live page on the free chain, FreePageCount right, nothing at or beyond
// NextFreePage). Returns an empty string on success.
std::string Verify(CrashFileSystem& fs, const std::vector<const Model*>& candidates,
                   std::size_t* leaked = nullptr) {
  auto opened = Pager::Open(fs, "db", Small());
  if (!opened) return "open failed: " + opened.error().Chain();
  Pager& p = **opened;
  const HeaderPage& h = p.header();
  if (h.FirstWALPage != 0 || h.LastWALPage != 0) return "log pointers left";
  const Model* match = nullptr;
  for (const Model* m : candidates) {
    bool ok = true;
    for (const auto& [id, img] : *m) {
      auto v = p.ViewPage(id);
      if (!v || Meaningful(**v) != Meaningful(img)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      match = m;
      break;
    }
  }
  if (!match) return "content matches no allowed commit";
  std::set<PageId> chain;
  PageId at = h.FreePageStart;
  while (at != 0) {
    if (at < 2 || at >= h.NextFreePage) return "chain page " + std::to_string(at) + " out of range";
    if (!chain.insert(at).second) return "chain page " + std::to_string(at) + " twice";
    if (match->count(at)) return "live page " + std::to_string(at) + " on the chain";
    auto v = p.ViewPage(at);
    if (!v) return "chain page unreadable";
    at = LoadBE32((*v)->data());
  }
  if (chain.size() != h.FreePageCount) return "FreePageCount differs from the chain";
  for (const auto& [id, img] : *match) {
    if (id >= h.NextFreePage) return "live page at or beyond NextFreePage";
  }
  std::set<PageId> live;
  for (const auto& [id, img] : *match) live.insert(id);
  Accounting a = CountPages(p, live);
  if (!a.problem.empty()) return a.problem;
  if (leaked) *leaked = a.leaked.size();
  return "";
}

struct Policy {
  CrashPolicy policy;
  std::uint64_t seed;
};
const Policy kPolicies[] = {
    {CrashPolicy::kKeepAll, 0}, {CrashPolicy::kDropAll, 0}, {CrashPolicy::kTear, 11},
    {CrashPolicy::kTear, 22},   {CrashPolicy::kTear, 33},   {CrashPolicy::kSubset, 44},
    {CrashPolicy::kSubset, 55}, {CrashPolicy::kTear4K, 66}, {CrashPolicy::kTear4K, 77}};

// Every write-ahead order problem `order` saw, one a line.
std::string OrderProblems(const WriteOrderCheck& order) {
  std::string out;
  for (const std::string& v : order.violations()) out += v + "\n";
  return out;
}

// The policies of a run: the nine above, and VYKE_CRASH_EXTRA_SEEDS more seeded rounds of each
// random policy (scripts/crash_states.sh sets it for a long run).
std::vector<Policy> Policies() {
  std::vector<Policy> out(std::begin(kPolicies), std::end(kPolicies));
  const char* extra = std::getenv("VYKE_CRASH_EXTRA_SEEDS");
  const long n = extra ? std::strtol(extra, nullptr, 10) : 0;
  for (long i = 0; i < n; ++i) {
    const auto seed = static_cast<std::uint64_t>(1000 + i * 3);
    out.push_back({CrashPolicy::kTear, seed});
    out.push_back({CrashPolicy::kSubset, seed + 1});
    out.push_back({CrashPolicy::kTear4K, seed + 2});
  }
  return out;
}

TEST(WalCrashTest, EveryCrashPointRecoversTheLastCommitAndASoundFile) {
  const std::vector<Policy> policies = Policies();
  long states = 0;
  long leaked_pages = 0;
  // A long run (scripts/crash_states.sh) reports its progress every 100,000 states, so a run cut
  // short still says how far it got; every state counted so far has passed.
  auto count_state = [&states] {
    if (++states % 100000 == 0) {
      std::printf("crash states so far: %ld\n", states);
      std::fflush(stdout);
    }
  };
  for (const Workload& w : kWorkloads) {
    SCOPED_TRACE(w.name);
    std::vector<Model> snaps;
    std::int64_t total_events;
    {
      CrashFileSystem fs;
      WriteOrderCheck order;
      fs.SetObserver(&order);
      bool in_commit;
      int commits = RunWorkload(fs, w, &in_commit, &snaps);
      ASSERT_EQ(OrderProblems(order), "");
      ASSERT_GT(order.checked(), 0);
      ASSERT_EQ(commits + 1u, snaps.size());
      total_events = fs.events();
      // Without a crash nothing leaks.
      fs.Restart(CrashPolicy::kDropAll, 0);
      std::size_t leaked = 1;
      ASSERT_EQ(Verify(fs, {&snaps.back()}, &leaked), "");
      EXPECT_EQ(leaked, 0u);
    }
    for (std::int64_t k = 1; k <= total_events; ++k) {
      for (const Policy& pol : policies) {
        CrashFileSystem fs;
        WriteOrderCheck order;
        fs.SetObserver(&order);
        fs.CutAfter(k);
        bool in_commit;
        int r = RunWorkload(fs, w, &in_commit, nullptr);
        ASSERT_EQ(OrderProblems(order), "") << "k=" << k;
        fs.Restart(pol.policy, pol.seed + static_cast<std::uint64_t>(k));
        std::vector<const Model*> allowed = {&snaps[static_cast<std::size_t>(r)]};
        if (in_commit) allowed.push_back(&snaps[static_cast<std::size_t>(r) + 1]);
        Bytes image = fs.Current("db");
        count_state();

        // Recovery, interrupted at each of its own writes and syncs in turn.
        fs.CutAfter(0);
        std::int64_t recovery_events = 0;
        {
          auto p = Pager::Open(fs, "db", Small());
          recovery_events = fs.events();
        }
        ASSERT_EQ(OrderProblems(order), "") << "k=" << k << " in recovery";
        for (std::int64_t j = 1; j <= recovery_events; ++j) {
          CrashFileSystem again;
          WriteOrderCheck recovery_order;
          again.SetObserver(&recovery_order);
          again.SetBytes("db", image);
          again.CutAfter(j);
          { auto p = Pager::Open(again, "db", Small()); }
          ASSERT_EQ(OrderProblems(recovery_order), "") << "k=" << k << " recovery crash j=" << j;
          again.Restart(CrashPolicy::kTear, static_cast<std::uint64_t>(j));
          std::string err = Verify(again, allowed);
          ASSERT_EQ(err, "") << "k=" << k << " policy " << static_cast<int>(pol.policy)
                             << " recovery crash j=" << j;
          count_state();
        }

        CrashFileSystem clean;
        clean.SetBytes("db", image);
        std::size_t leaked = 0;
        std::string err = Verify(clean, allowed, &leaked);
        leaked_pages += static_cast<long>(leaked);
        ASSERT_EQ(err, "") << "k=" << k << " policy " << static_cast<int>(pol.policy) << " seed "
                           << pol.seed;
        // A second recovery finds nothing to do.
        std::int64_t before = clean.events();
        { auto p = Pager::Open(clean, "db", Small()); }
        EXPECT_EQ(clean.events(), before) << "k=" << k;
      }
    }
  }
  std::printf("crash states tried: %ld; pages leaked by crashes, summed over them: %ld\n", states,
              leaked_pages);
  EXPECT_GT(states, 0);
}

}  // namespace
}  // namespace vyke::core
