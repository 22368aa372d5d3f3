// vyke compact: writes a copy of a database that holds the same tables, schema histories,
// indexes and rows (each row under its own key and schema version, byte for byte), built page by
// page from nothing, so it has no free pages and every tree is filled in order. The copy is
// written to a temporary file beside its destination, checked, synced, and only then renamed
// into place (and the directory synced): a failure or a crash leaves the source as it was.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checker.h"
#include "cli.h"
#include "core/catalog/table.h"
#include "core/index/registry.h"
#include "core/op_gate.h"
#include "vyke/platform/file.h"

namespace vyke::cli {

const char* const kCompactHelp =
    "usage: vyke compact SRC [DST] [--cache PAGES] [--wait SECONDS]\n"
    "\n"
    "Writes a copy of the database SRC that holds the same tables, columns (with their\n"
    "history), indexes and rows (each under its own key), built afresh: it has no free pages and\n"
    "its trees are filled in order. With DST the copy is DST, which must not exist; without it\n"
    "SRC is replaced by its copy. The copy is written to a temporary file beside its\n"
    "destination, checked as 'vyke check' does, made durable, and only then renamed into place:\n"
    "a failure leaves nothing behind and SRC unchanged. SRC stays locked meanwhile, as a\n"
    "writing program locks it: a program writing SRC makes the compact fail with \"database is\n"
    "locked\" (or wait, with --wait), and programs reading SRC go on reading it. Prints the\n"
    "sizes before and after.\n"
    "A compact that is killed (or loses power) leaves its temporary copy beside the destination,\n"
    "named after it: SRC.compact-XXXXXX, or DST.compact-XXXXXX (six letters or digits). The next\n"
    "in-place compact of SRC removes those of SRC once it holds SRC's lock alone (no compact of\n"
    "SRC is running then), and only those that are vyke files (or empty) and not in use.\n"
    "Should the directory not be synced after the rename, the copy is in place all the same\n"
    "(the same rows), and the message says so.\n"
    "\n"
    "  --cache PAGES   pages the cache keeps (default 1536, 16 KiB each)\n"
    "  --wait SECONDS  wait up to SECONDS for another program writing SRC to close it\n"
    "\n"
    "Example (a file of a million rows with 2005 free pages):\n"
    "  $ vyke compact integrity_test.db\n"
    "  compacted integrity_test.db: 8689 pages (142364672 bytes) -> 6685 pages (109531136 "
    "bytes), saved 32833536 bytes (23.1%)\n";

namespace {

// Dirty pages at which the copy commits (16 MiB): memory stays the same whatever the size.
constexpr int kCopyBatchPages = 1024;

std::uint64_t PagesOf(std::uint64_t bytes) {
  return bytes > core::kPageSize4K ? (bytes - core::kPageSize4K) / core::kPageSize : 0;
}

// The table's schema history replayed on `to` (created with version 1 of `from`): each later
// version adds or drops one column. Fails when the result is not byte for byte `from`'s schema.
Status CopySchemaHistory(const core::Table& from, core::Table& to) {
  const std::vector<core::SchemaVersion>& versions = from.versions();
  for (std::size_t v = 1; v < versions.size(); ++v) {
    const std::vector<std::uint8_t>& before = versions[v - 1].FieldIndices;
    const std::vector<std::uint8_t>& after = versions[v].FieldIndices;
    Status st = Error::Msg("version " + std::to_string(versions[v].Version) +
                           " neither adds nor drops one column");
    if (after.size() == before.size() + 1 &&
        std::equal(before.begin(), before.end(), after.begin())) {
      core::FieldInfo f = from.Field()[after.back()];
      f.Type = static_cast<core::FieldType>(f.Type & ~core::kDroppedBit);
      st = to.AddField(f);
    } else if (after.size() + 1 == before.size()) {
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (i == after.size() || before[i] != after[i]) {
          st = to.DropField(from.Field()[before[i]].FieldName);
          break;
        }
      }
    }
    VYKE_TRY(st);
  }
  if (from.serializeSchema() != to.serializeSchema()) {
    return Error::Msg("its column history cannot be rebuilt as it is");
  }
  return OkStatus();
}

// Copies one table: entry, schema history, live indexes (empty), then every stored row of its
// row index under its own key into every index, committing whenever the changes fill a batch.
Status CopyTable(core::DB& src, core::Table& from, core::DB& dst) {
  const std::vector<core::SchemaVersion>& versions = from.versions();
  if (versions.empty()) return Error::Msg("it has no schema version");
  std::vector<core::FieldInfo> first;
  for (std::uint8_t idx : versions[0].FieldIndices) {
    core::FieldInfo f = from.Field()[idx];
    f.Type = static_cast<core::FieldType>(f.Type & ~core::kDroppedBit);
    first.push_back(f);
  }
  VYKE_ASSIGN_OR_RETURN(core::Table * to, dst.CreateTable(from.Name(), first));
  const core::IndexMeta* row_index = nullptr;
  {
    core::OpScope scope(dst.gate(), core::OpScope::kAtomic);
    Status made = OkStatus();
    for (const core::IndexMeta& m : from.indexMeta().metas()) {
      if (m.IsDead()) continue;
      if ((m.IndexType == core::IndexTypePrimary || m.IndexType == core::IndexTypeTime) &&
          row_index == nullptr) {
        row_index = &m;
      }
      Result<core::IndexMeta> idx = to->CreateIndex(
          m.Name(), m.IndexType, std::span<const std::uint8_t>(m.FieldIDs.data(), m.FieldCnt));
      if (!idx) {
        made = Error::Wrap("index " + std::string(m.Name()), std::move(idx).error());
        break;
      }
    }
    if (made) made = CopySchemaHistory(from, *to);
    VYKE_TRY(scope.Keep(std::move(made)));
  }
  std::uint64_t copied = 0;
  if (row_index != nullptr && row_index->EntryPage != 0) {
    core::IndexHandler* handler = core::Compose().GetHandler(row_index->IndexType);
    if (handler == nullptr) return Error::Msg("no handler for its row index");
    core::BufferPool& pool = *dst.pager().file().pool();
    Status inserted = OkStatus();
    core::OpScope read_scope(src.gate());
    VYKE_TRY(read_scope.Keep(handler->RangeScan(src.handle(), row_index->EntryPage, std::nullopt, std::nullopt,
                                false, false, false, [&](core::ConstByteSpan stored) {
                                  if (stored.size() < 9) {
                                    inserted = Error::Msg("a stored row of " +
                                                          std::to_string(stored.size()) +
                                                          " bytes is too short");
                                    return false;
                                  }
                                  {
                                    core::OpScope scope(dst.gate(), core::OpScope::kAtomic);
                                    core::TrackChange(dst.gate(), to->rowUndo());
                                    inserted = scope.Keep(to->indexMeta().InsertRow(
                                        *to, core::LoadBE64(stored.data()), stored.subspan(8)));
                                  }
                                  if (!inserted) return false;
                                  ++copied;
                                  if (pool.dirty_count() >= kCopyBatchPages)
                                    inserted = dst.Commit();
                                  return static_cast<bool>(inserted);
                                })));
    VYKE_TRY(inserted);
  }
  if (copied != from.TotalRows()) {
    return Error::Msg(std::to_string(copied) + " rows found but the table counts " +
                      std::to_string(from.TotalRows()));
  }
  core::OpScope scope(dst.gate(), core::OpScope::kAtomic);
  to->info().TotalRows = from.TotalRows();
  return scope.Keep(to->saveTableInfo());
}

// Builds the copy of `src` in the new, empty file `tmp`.
Status WriteCopy(core::DB& src, const std::string& tmp, std::size_t cache) {
  core::DBOptions options;
  options.dirty_threshold = 0;  // the copy commits its batches itself
  options.cache_capacity = cache;
  options.fs = &FileSystem();
  VYKE_ASSIGN_OR_RETURN(std::unique_ptr<core::DB> dst, core::DB::Open(tmp, options));
  dst->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  Status st = OkStatus();
  for (const auto& t : src.tables().tables()) {
    st = CopyTable(src, *t, *dst);
    if (!st) {
      st = Error::Wrap("table " + std::string(t->Name()), std::move(st).error());
      break;
    }
  }
  if (st) {
    const core::HeaderPage& from = src.header();
    core::HeaderPage& to = dst->header();
    to.CreateTime = from.CreateTime;
    to.ModifyTime = from.ModifyTime;
    to.Comment = from.Comment;
    to.ExtConfig = from.ExtConfig;
    st = dst->Close();
  }
  if (!st) IgnoreError(dst->Discard(), "the copy's own error is the one to report");
  return st;
}

// Checks the finished copy as `vyke check` does; the problems it prints go into the error.
Status CheckCopy(const std::string& tmp, std::size_t cache) {
  platform::FileSystem& fs = FileSystem();
  core::PagerOptions options;
  options.read_only = true;
  options.cache_capacity = cache;
  VYKE_ASSIGN_OR_RETURN(auto pager, core::Pager::Open(fs, tmp, options));
  VYKE_ASSIGN_OR_RETURN(std::uint64_t size, pager->file().Size());
  char* text = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&text, &len);
  if (out == nullptr) return Error::Msg("cannot check the copy: out of memory");
  Checker checker(*pager, pager->header(), PagesOf(size), out);
  checker.Run();
  std::fclose(out);
  std::string report(text, len);
  std::free(text);
  const core::HeaderPage h = pager->header();
  IgnoreError(pager->Close(), "read-only");
  if (checker.read_error()) {
    return Error::Wrap("the copy could not be checked", *checker.read_error());
  }
  if (checker.problems() != 0) return Error::Msg("the copy does not pass the check:\n" + report);
  if (h.FreePageCount != 0 || h.NextFreePage != PagesOf(size) + 1) {
    return Error::Msg("the copy has " + std::to_string(h.FreePageCount) + " free pages");
  }
  return OkStatus();
}

// Renames `from` to `to`; `replace` allows `to` to exist. Without it, a `to` that appeared
// meanwhile is never overwritten.
Status RenameInto(const std::string& from, const std::string& to, bool replace) {
  const int r = replace
                    ? std::rename(from.c_str(), to.c_str())
                    : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r != 0) return Error::Msg("rename to " + to + ": " + std::strerror(errno));
  return OkStatus();
}

// True for `name` = `base` + ".compact-" + six letters or digits: the name mkstemp gives a
// temporary copy of `base`.
bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".compact-";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary copies an unfinished compact of `src` left beside it. Every compact of
// `src` holds its writer lock from before it makes its copy until the copy is renamed or
// removed, so while the caller holds it no other copy of `src` is being made: a file of the
// copy's name is left over when it is empty (made, not yet written) or a vyke file that nobody
// has open. Anything else of that name is left alone. Says what it removed.
void RemoveLeftOverCopies(const std::string& src) {
  platform::FileSystem& fs = FileSystem();
  const std::filesystem::path src_path(src);
  const std::filesystem::path dir =
      src_path.has_parent_path() ? src_path.parent_path() : std::filesystem::path(".");
  const std::string base = src_path.filename().string();
  std::error_code ec;
  std::vector<std::string> stale;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    if (IsTemporaryOf(entry.path().filename().string(), base)) stale.push_back(entry.path().string());
  }
  for (const std::string& path : stale) {
    auto f = fs.Open(path, {.read_only = false, .lock = true});
    if (!f) continue;  // open elsewhere: not left over
    Result<std::uint64_t> size = (*f)->Size();
    bool ours = size && *size == 0;
    if (size && *size >= core::kMagic.size()) {
      std::array<std::byte, 4> magic{};
      ours = (*f)->ReadAt(0, magic) &&
             std::memcmp(magic.data(), core::kMagic.data(), magic.size()) == 0;
    }
    if (ours) {
      if (Status removed = fs.Remove(path); removed) {
        PrintError("compact: removed " + path + ", left by a compact of " + src +
                   " that did not finish");
      } else {
        PrintError("compact: " + path + " was left by a compact of " + src +
                   " that did not finish and could not be removed: " + Describe(removed.error()));
      }
    }
    IgnoreError((*f)->Close(), "only read");
  }
}

// SRC's writer lock (a writable open's), tried again every few milliseconds for up to `wait`.
Result<std::unique_ptr<platform::File>> HoldWriterLock(const std::string& src,
                                                       std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto held = FileSystem().Open(src, {.read_only = false, .lock = true});
    if (held || !held.error().Is(platform::ErrLocked) ||
        std::chrono::steady_clock::now() >= deadline) {
      return held;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), deadline - std::chrono::steady_clock::now()));
  }
}

}  // namespace

int RunCompact(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = StartCommand(argv, {kCacheOption, kWaitOption}, kCompactHelp, 1, 2, args)) {
    return *code;
  }
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("compact: " + Describe(cache.error()));
    return kExitUnusable;
  }
  Result<std::chrono::milliseconds> wait = LockWait(args);
  if (!wait) {
    PrintError("compact: " + Describe(wait.error()));
    return kExitUnusable;
  }
  const std::string& src_path = args.positional[0];
  const bool in_place = args.positional.size() == 1;
  const std::string dst_path = in_place ? src_path : args.positional[1];
  std::error_code ec;
  if (!in_place && std::filesystem::exists(std::filesystem::symlink_status(dst_path, ec))) {
    PrintError("compact: " + dst_path + " exists; it is not overwritten");
    return kExitUnusable;
  }
  if (!std::filesystem::exists(src_path, ec)) {
    PrintError("compact: open " + src_path + ": no such file");
    return kExitUnusable;
  }
  // SRC's writer lock is held until the copy is in place: nobody changes it meanwhile.
  // (A copy elsewhere of a file this user may not write reads it without.)
  auto held = HoldWriterLock(src_path, *wait);
  if (!held && (in_place || held.error().Is(platform::ErrLocked))) {
    PrintError("compact: open " + src_path + ": " + Describe(held.error()));
    return kExitUnusable;
  }
  if (in_place) RemoveLeftOverCopies(src_path);
  auto src = OpenReadOnly(src_path, *cache);
  if (!src) {
    PrintError("compact: " + Describe(src.error()));
    return kExitUnusable;
  }
  const std::uint64_t before = std::filesystem::file_size(src_path, ec);

  std::string tmp = dst_path + ".compact-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    PrintError("compact: cannot create a temporary file beside " + dst_path + ": " +
               std::strerror(errno));
    return kExitFailed;
  }
  // The copy gets the permissions the file it stands for has, or a new file's.
  struct stat src_stat {};
  mode_t mode = 0666;
  if (in_place && ::stat(src_path.c_str(), &src_stat) == 0) {
    mode = src_stat.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  ::fchmod(fd, mode);
  ::close(fd);
  Status st = WriteCopy(**src, tmp, *cache);
  if (st) st = CheckCopy(tmp, *cache);
  if (st) st = RenameInto(tmp, dst_path, in_place);
  if (st) {
    if (Status synced = FileSystem().SyncDir(dst_path); !synced) {
      // The rename happened: the copy is in place, and only its durability across a power cut
      // is in doubt (the old name may come back).
      IgnoreError((*src)->Close(), "read-only");
      PrintError("compact: " +
                 (in_place ? src_path + " is already replaced by its copy (the same rows)"
                           : "the copy is " + dst_path) +
                 ", but the directory could not be synced, so a power cut may undo the rename: " +
                 Describe(synced.error()));
      return kExitFailed;
    }
  }
  if (!st) {
    std::filesystem::remove(tmp, ec);
    PrintError("compact: " + Describe(st.error()));
    IgnoreError((*src)->Close(), "read-only");
    return kExitFailed;
  }
  IgnoreError((*src)->Close(), "read-only");
  const std::uint64_t after = std::filesystem::file_size(dst_path, ec);
  const double saved = before > after ? static_cast<double>(before - after) : 0.0;
  std::printf(
      "compacted %s: %llu pages (%llu bytes) -> %llu pages (%llu bytes), saved %llu bytes "
      "(%.1f%%)\n",
      in_place ? src_path.c_str() : (src_path + " into " + dst_path).c_str(),
      static_cast<unsigned long long>(PagesOf(before)), static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(PagesOf(after)), static_cast<unsigned long long>(after),
      static_cast<unsigned long long>(saved),
      before > 0 ? 100.0 * saved / static_cast<double>(before) : 0.0);
  return kExitOk;
}

}  // namespace vyke::cli
