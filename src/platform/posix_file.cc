// POSIX implementation of the file seam.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "vyke/platform/file.h"

namespace vyke::platform {
namespace {

Error OsError(std::string_view what, const std::string& path, int err) {
  return Error::Msg(std::string(what) + " " + path + ": " + strerror(err));
}

// An open-file-description lock on one byte: it belongs to this open, so a second open of the
// same file in this process conflicts with it too (a classic POSIX record lock would not), and it
// goes with the open's last descriptor or the process. A file system without such locks (some
// network file systems) fails here with the system's words.
Status LockFd(int fd, const std::string& path, std::uint64_t offset, LockMode mode, bool wait) {
  struct flock fl = {};
  fl.l_type = mode == LockMode::kUnlock ? F_UNLCK : mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return Error(ErrLocked, "database is locked: " + path);
    return OsError("lock", path, err);
  }
  return OkStatus();
}

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Buffers per preadv/pwritev call (far below the system's IOV_MAX of 1024).
  static constexpr int kMaxSpans = 64;
  ~PosixFile() override {
    IgnoreError(Close(), "destructor; callers wanting the result call Close");
  }

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    return ReadSpansAt(offset, std::span<const std::span<std::byte>>(&out, 1));
  }

  // One preadv for the whole run (the cache reads runs of neighbouring pages this way, one
  // system call instead of one per page). A short transfer continues where it stopped.
  Status ReadSpansAt(std::uint64_t offset, std::span<const std::span<std::byte>> outs) override {
    if (fd_ < 0) return Error::Msg("read of closed file " + path_);
    return Transfer(outs, offset, [this](const iovec* iov, int n, off_t at) {
      return ::preadv(fd_, iov, n, at);
    });
  }

  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    return WriteSpansAt(offset, std::span<const std::span<const std::byte>>(&data, 1));
  }

  // One pwritev for the whole run (a commit writes runs of neighbouring pages this way).
  Status WriteSpansAt(std::uint64_t offset,
                      std::span<const std::span<const std::byte>> datas) override {
    if (fd_ < 0) return Error::Msg("write of closed file " + path_);
    return Transfer(datas, offset, [this](const iovec* iov, int n, off_t at) {
      return ::pwritev(fd_, iov, n, at);
    });
  }
  Result<std::uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return OsError("stat", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status Truncate(std::uint64_t size) override {
    if (fd_ < 0) return Error::Msg("truncate of closed file " + path_);
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return OsError("truncate", path_, errno);
    }
    return OkStatus();
  }

  Status Sync() override {
    if (::fdatasync(fd_) != 0) return OsError("sync", path_, errno);
    return OkStatus();
  }

  Status LockByte(std::uint64_t offset, LockMode mode, bool wait) override {
    if (fd_ < 0) return Error::Msg("lock of closed file " + path_);
    return LockFd(fd_, path_, offset, mode, wait);
  }

  // mmap(PROT_READ, MAP_SHARED): the page cache's own pages, so writes through pwrite show
  // through at once. A length past the file's end only reserves address space.
  Result<Mapping> Map(std::uint64_t length) override {
    if (fd_ < 0) return Error::Msg("map of closed file " + path_);
    if (length == 0) return Error::Msg("map " + path_ + ": empty length");
    void* at = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) return OsError("map", path_, errno);
    const std::size_t len = static_cast<std::size_t>(length);
    std::shared_ptr<const void> owner(at, [len](const void* p) {
      ::munmap(const_cast<void*>(p), len);
    });
    return Mapping{static_cast<const std::byte*>(at), length, std::move(owner)};
  }

  // The locks are let go explicitly: a mapping holds the open file description (and with it its
  // open-file-description locks) until it is unmapped, which may be after the close.
  Status Close() override {
    if (fd_ < 0) return OkStatus();
    int fd = fd_;
    fd_ = -1;
    {
      // Every byte lock of this open (l_len 0: to the end of any offset), taken or not.
      struct flock fl = {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        IgnoreError(Status(OsError("unlock", path_, errno)),
                    "closing the descriptor below lets go of the locks when nothing maps the file");
      }
    }
    if (::close(fd) != 0) return OsError("close", path_, errno);
    return OkStatus();
  }

 private:
  // Moves the buffers' bytes to or from the file from `offset` with `call` (preadv or pwritev),
  // at most kMaxSpans buffers a call; a short transfer continues where it stopped. A read that
  // transfers nothing has met the end of the file.
  template <class Buffer, class Call>
  Status Transfer(std::span<const std::span<Buffer>> bufs, std::uint64_t offset, Call call) {
    constexpr bool kReading = !std::is_const_v<Buffer>;
    std::size_t total = 0;
    for (std::span<Buffer> b : bufs) total += b.size();
    std::size_t first = 0;     // the first buffer not yet done
    std::size_t in_first = 0;  // the bytes of it already moved
    std::size_t done = 0;
    while (done < total) {
      iovec iov[kMaxSpans];
      int n_iov = 0;
      for (std::size_t i = first; i < bufs.size() && n_iov < kMaxSpans; ++i, ++n_iov) {
        const std::size_t skip = i == first ? in_first : 0;
        iov[n_iov].iov_base = const_cast<std::byte*>(bufs[i].data()) + skip;
        iov[n_iov].iov_len = bufs[i].size() - skip;
      }
      ssize_t n = call(iov, n_iov, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError(kReading ? "read" : "write", path_, errno);
      }
      if (n == 0) {
        if (!kReading) return Error::Msg("write " + path_ + ": no byte written");
        return Error(ErrShortRead, "short read of " + path_ + " at offset " +
                                       std::to_string(offset) + ": " + std::to_string(done) +
                                       " of " + std::to_string(total) + " bytes");
      }
      done += static_cast<std::size_t>(n);
      std::size_t left = static_cast<std::size_t>(n);
      while (first < bufs.size() && left >= bufs[first].size() - in_first) {
        left -= bufs[first].size() - in_first;
        in_first = 0;
        ++first;
      }
      in_first += left;
    }
    return OkStatus();
  }

 public:
  // Open took the file's lock on this descriptor.
 private:
  int fd_;
  std::string path_;
};

class PosixFs : public FileSystem {
 public:
  using FileSystem::Open;
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenOptions options) override {
    int flags = options.read_only ? O_RDONLY : (O_RDWR | O_CREAT);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return OsError("open", path, errno);
    auto file = std::make_unique<PosixFile>(fd, path);
    if (options.lock && !options.read_only) {
      VYKE_TRY(LockFd(fd, path, kLockWriter, LockMode::kExclusive, /*wait=*/false));
    }
    return std::unique_ptr<File>(std::move(file));
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return OsError("remove", path, errno);
    return OkStatus();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return OkStatus();
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // No RENAME_NOREPLACE here: a hard link fails on an existing name just as atomically.
      if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
      } else {
        if (::unlink(from.c_str()) != 0) return OsError("remove", from, errno);
        return OkStatus();
      }
    }
    if (err == EEXIST) return Error(ErrExists, "rename " + from + ": " + to + " exists");
    return OsError("rename", from + " to " + to, err);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status SyncDir(const std::string& path) override {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OsError("open directory", dir, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return OsError("sync directory", dir, err);
    return OkStatus();
  }
};

}  // namespace

FileSystem& PosixFileSystem() {
  static PosixFs fs;
  return fs;
}

}  // namespace vyke::platform
