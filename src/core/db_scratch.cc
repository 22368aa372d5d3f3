// Scratch files of a database handle: where an operation puts what it cannot hold in memory (the
// sorted runs of a large sort). They live in the directory TMPDIR names (else /tmp), never beside
// the database, so a read-only database in a read-only directory can still sort; each is opened
// through the handle's file system, emptied, and removed when the operation drops it. A process
// killed meanwhile leaves its file behind in that directory, as any program's temporary files.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/db.h"

namespace vyke::core {
namespace {

// A file that removes itself when destroyed.
class ScratchFile final : public platform::File {
 public:
  ScratchFile(std::unique_ptr<platform::File> file, platform::FileSystem& fs, std::string path)
      : file_(std::move(file)), fs_(fs), path_(std::move(path)) {}
  ~ScratchFile() override {
    IgnoreError(file_->Close(), "a scratch file's bytes are of no further use");
    IgnoreError(fs_.Remove(path_), "a leftover scratch file is only temporary space");
  }
  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    return file_->ReadAt(offset, out);
  }
  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    return file_->WriteAt(offset, data);
  }
  Result<std::uint64_t> Size() override { return file_->Size(); }
  Status Truncate(std::uint64_t size) override { return file_->Truncate(size); }
  Status Sync() override { return file_->Sync(); }
  Status Close() override { return file_->Close(); }

 private:
  std::unique_ptr<platform::File> file_;
  platform::FileSystem& fs_;
  std::string path_;
};

std::atomic<std::uint64_t> scratch_count{0};

}  // namespace

Result<std::unique_ptr<platform::File>> DB::OpenScratch() {
  // A read transaction's own file system serves only its snapshot; other files use the real one.
  platform::FileSystem& fs = other_fs_ ? *other_fs_ : platform::PosixFileSystem();
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  path += "/vyke-sort-" + std::to_string(::getpid()) + "-" +
          std::to_string(scratch_count.fetch_add(1, std::memory_order_relaxed));
  auto file = fs.Open(path);
  if (!file) return Error::Wrap("open scratch file " + path, file.error());
  auto scratch = std::make_unique<ScratchFile>(std::move(*file), fs, path);
  // A leftover of a process with the same id holds old bytes.
  VYKE_TRY(scratch->Truncate(0));
  return std::unique_ptr<platform::File>(std::move(scratch));
}

}  // namespace vyke::core
