#include "core/storage/process_locks.h"

#include <array>

#include "core/util/bytes.h"
#include "vyke/errors.h"

namespace vyke::core {

using platform::LockMode;

std::string CounterPath(const std::string& path) { return path + "-shm"; }

namespace {

// The counter: 8 bytes at offset 0; a file shorter than that reads as 0.
Result<std::uint64_t> ReadCounterFile(platform::File& f) {
  std::array<std::byte, 8> b{};
  Status read = f.ReadAt(0, b);
  if (!read) {
    if (read.error().Is(platform::ErrShortRead)) return std::uint64_t{0};
    return std::move(read).error();
  }
  return LoadLE64(b.data());
}

Status WriteCounterFile(platform::File& f, std::uint64_t value) {
  std::array<std::byte, 8> b{};
  StoreLE64(b.data(), value);
  return f.WriteAt(0, b);
}

}  // namespace

Status WriteHomeCounter::Raise() {
  if (!f_) {
    VYKE_ASSIGN_OR_RETURN(f_, fs_.Open(CounterPath(path_)));
    Result<std::uint64_t> value = ReadCounterFile(*f_);
    if (!value) {
      f_.reset();
      return std::move(value).error();
    }
    value_ = *value;
  }
  // Written before any byte of the write home: a reader that reads one of those bytes reads the
  // raised counter after it.
  VYKE_TRY(WriteCounterFile(*f_, value_ + 1));
  ++value_;
  return OkStatus();
}

Result<std::unique_ptr<ReaderFile>> ReaderFile::Make(std::unique_ptr<platform::File> base,
                                                     platform::FileSystem& fs,
                                                     const std::string& path) {
  VYKE_TRY(base->LockByte(platform::kLockReaders, LockMode::kShared, /*wait=*/true));
  return std::unique_ptr<ReaderFile>(new ReaderFile(std::move(base), fs, path));
}

Result<std::uint64_t> ReaderFile::readCounter() {
  Result<std::uint64_t> v = ReadCounterFile(*counter_);
  if (!v) return Error::Wrap("read " + CounterPath(path_), std::move(v).error());
  return v;
}

Status ReaderFile::GuardAndArm() {
  VYKE_TRY(base_->LockByte(platform::kLockHeader, LockMode::kShared, /*wait=*/true));
  // Under H no write home is under way: the counter file is there and counts, or it is not
  // there yet, and then the first write home that readers cannot wait out creates it.
  if (fs_.Exists(CounterPath(path_))) {
    auto counter = fs_.Open(CounterPath(path_), {.read_only = true});
    if (counter) {
      counter_ = std::move(*counter);
      VYKE_ASSIGN_OR_RETURN(armed_value_, readCounter());
    } else {
      // It cannot be read: no writer may write home under this reader, which therefore holds
      // the writer's lock shared (ErrLocked while a writer is open).
      VYKE_TRY(base_->LockByte(platform::kLockWriter, LockMode::kShared, /*wait=*/false));
      writer_held_ = true;
    }
  }
  armed_ = true;
  return OkStatus();
}

Status ReaderFile::Unguard() {
  return base_->LockByte(platform::kLockHeader, LockMode::kUnlock, /*wait=*/false);
}

Status ReaderFile::checkCounter() {
  if (!armed_ || writer_held_) return OkStatus();
  if (counter_) {
    VYKE_ASSIGN_OR_RETURN(std::uint64_t now, readCounter());
    if (now == armed_value_) return OkStatus();
  } else if (!fs_.Exists(CounterPath(path_))) {
    return OkStatus();
  }
  return Error(ErrSnapshotExpired,
               std::string(ErrSnapshotExpired.text) + ": the writer process of " + path_ +
                   " wrote home pages this read-only handle's state needs; open it again");
}

Status ReaderFile::ReadAt(std::uint64_t offset, std::span<std::byte> out) {
  VYKE_TRY(base_->ReadAt(offset, out));
  return checkCounter();
}

Status ReaderFile::ReadSpansAt(std::uint64_t offset, std::span<const std::span<std::byte>> outs) {
  VYKE_TRY(base_->ReadSpansAt(offset, outs));
  return checkCounter();
}

Status ReaderFile::WriteAt(std::uint64_t, std::span<const std::byte>) {
  return Error::Msg("write of a read-only file " + path_);
}

Status ReaderFile::Truncate(std::uint64_t) {
  return Error::Msg("truncate of a read-only file " + path_);
}

Status ReaderFile::Close() {
  Status closed = base_->Close();
  if (counter_) IgnoreError(counter_->Close(), "only read");
  return closed;
}

}  // namespace vyke::core
