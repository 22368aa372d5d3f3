// The write-ahead order of the commit, checked from the bytes that reach a CrashFileSystem. Each
// write to the watched file is classified by what it writes (the header at offset 0, a log page,
// a committed mark, any other page) and checked against the file's durable image and the writes
// not yet synced; a write out of order is recorded, whether or not a crash would have shown it.
//
// The rules (numbers as in the messages):
//  O1. A header naming a log is written only once every page of that log is synced.
//  O2. The committed mark is written only once every page of its log is synced, and only when
//      the header in the file names that log; or with the log's first page, before any header
//      names the log (a log written whole, committed by the header that then names it, O1).
//  O3. A home page, or a header that keeps naming a log a header already names (the committed
//      header), is written only once the header naming the log and the log's mark are durable;
//      never over a page of that log.
//  O4. A header clearing the log pointers is written only when every earlier write is synced
//      (the home pages it stops protecting).
//  O5. A log page is written only over a page that no durable or current header's log uses and
//      that is not on the durable free chain (its link is committed state until a synced header
//      drops it).
//  O6. Between commits, the only page writes are log pages given back (free-page images), and
//      only once the header without that log's pointers is durable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/mem_fs.h"

namespace vyke::testing {

class WriteOrderCheck : public CrashObserver {
 public:
  explicit WriteOrderCheck(std::string path = "db") : path_(std::move(path)) {}

  void BeforeWrite(const std::string& path, const CrashNode& node, std::uint64_t offset,
                   std::span<const std::byte> data) override;
  void BeforeSync(const std::string&, const CrashNode&) override {}

  // What went out of order, one line each (at most the first 20); empty when nothing did.
  const std::vector<std::string>& violations() const { return violations_; }
  // Writes to the watched file checked so far.
  std::int64_t checked() const { return checked_; }

 private:
  void Violation(std::string what);

  std::string path_;
  std::vector<std::string> violations_;
  std::int64_t checked_ = 0;
};

}  // namespace vyke::testing
