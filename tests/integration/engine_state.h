// The state of an open database as the tests compare it: its content as text (the
// boundary a crash or a failed operation must leave), and the structural check's report.
#pragma once

#include <cstdio>
#include <string>

#include "checker.h"
#include "core/db.h"
#include "core/index/registry.h"
#include "support/test_util.h"

namespace vyke::testing {

// Whether Content shows each table's next row key. The file does not store it: an open derives it
// from the rows (one past the larger of the row count and the largest key), so a handle that
// deleted its newest rows shows a higher one than the file reopens with. Compare a running
// handle with a reopened file without it.
enum class NextKey { kShow, kOmit };

// The table's content as text: schema, indexes, every row through each row index, and every
// entry of each other index in scan order.
inline std::string Content(core::DB& db, NextKey next_key = NextKey::kShow) {
  std::string out;
  for (const auto& tp : db.tables().tables()) {
    core::Table& t = *tp;
    out += "table " + std::string(t.Name()) + " rows " + std::to_string(t.TotalRows()) +
           (next_key == NextKey::kShow ? " next " + std::to_string(t.NextRowKey()) : "") +
           " version " + std::to_string(t.activeVersion()) + "\n";
    for (const core::FieldInfo& f : t.Field()) {
      out += "  field " + f.FieldName + " " + std::to_string(f.Type) + "\n";
    }
    core::HandleDb& h = t.handle();
    for (const core::IndexMeta& m : t.indexMeta().metas()) {
      out += "  index " + std::string(m.Name()) + " type " + std::to_string(m.IndexType) +
             (m.IsDead() ? " dead\n" : "\n");
      if (m.IsDead()) continue;
      core::IndexHandler* handler = core::Compose().GetHandler(m.IndexType);
      if (handler == nullptr) continue;
      if (m.IndexType == core::IndexTypePrimary || m.IndexType == core::IndexTypeTime) {
        for (core::PageId dp : handler->GetDataPageIDs(h, m.EntryPage)) {
          for (const core::Bytes& row : handler->ReadDataPageRows(h, dp))
            out += "    " + Hex(row) + "\n";
        }
        continue;
      }
      Status s = handler->RangeScan(h, m.EntryPage, std::nullopt, std::nullopt, true, true, false,
                                    [&](core::ConstByteSpan pk) {
                                      out += "    " + Hex(pk) + "\n";
                                      return true;
                                    });
      if (!s) out += "    scan error: " + std::string(s.error().message()) + "\n";
    }
  }
  return out;
}

// Fails the n-th page call of one kind counted from arming (n >= 1), once or, when `sticky`, from
// then on; seen() counts the calls of that kind since arming.
class FailNth : public core::PageFaults {
 public:
  void Arm(Kind kind, int n, bool sticky = false) {
    kind_ = kind;
    n_ = n;
    sticky_ = sticky;
    seen_ = 0;
    fired_ = false;
  }
  void Disarm() { n_ = 0; }
  bool fired() const { return fired_; }
  int seen() const { return seen_; }
  Status Before(Kind kind, core::PageId id) override {
    if (n_ == 0 || kind != kind_) return OkStatus();
    ++seen_;
    if (seen_ < n_ || (seen_ > n_ && !sticky_)) return OkStatus();
    fired_ = true;
    return Error::Msg("injected page fault at page " + std::to_string(id));
  }

 private:
  Kind kind_ = kRead;
  int n_ = 0;
  bool sticky_ = false;
  int seen_ = 0;
  bool fired_ = false;
};

// What the structural check printed (every problem, then its summary) and how many problems it
// found.
struct CheckRun {
  std::uint64_t problems = 0;
  std::string text;
};

// Runs the structural check on the open database; `file_bytes` is the file's length.
inline CheckRun RunCheck(core::DB& db, std::uint64_t file_bytes) {
  const std::uint64_t pages =
      file_bytes > core::kPageSize4K ? (file_bytes - core::kPageSize4K) / core::kPageSize : 0;
  std::FILE* out = std::tmpfile();
  cli::Checker checker(db.handle(), db.header(), pages, out);
  checker.Run();
  CheckRun run;
  run.problems = checker.problems();
  std::rewind(out);
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) run.text += buf;
  std::fclose(out);
  return run;
}

// The structural check's report on the open database ("" when it finds nothing); `file_bytes`
// is the file's length.
inline std::string CheckReport(core::DB& db, std::uint64_t file_bytes) {
  CheckRun run = RunCheck(db, file_bytes);
  return run.problems == 0 ? "" : run.text;
}

}  // namespace vyke::testing
