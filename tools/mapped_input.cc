#include "mapped_input.h"

#include "cli.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vyke::cli {
namespace {

Error Sys(const std::string& what) { return Error::Msg(what + ": " + std::strerror(errno)); }

// Copies what `src` reads (standard input, a pipe) to an unnamed temporary file; returns its
// descriptor.
Result<int> Spool(int src) {
  const char* dir = std::getenv("TMPDIR");
  std::string name =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vyke-import.XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Sys("cannot create a temporary file for the input in " + name);
  // The descriptor keeps the file; with its name gone nothing remains once it is closed. A name
  // that cannot be removed would keep a whole copy of the input: nothing is copied then.
  if (Status removed = FileSystem().Remove(path.data()); !removed) {
    ::close(fd);
    return Error::Wrap("cannot remove the temporary file " + std::string(path.data()) +
                           " (empty; remove it by hand), so the input is not copied to it",
                       removed.error());
  }
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Sys("cannot read the input");
      ::close(fd);
      return e;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        Error e = Sys("cannot copy the input to a temporary file");
        ::close(fd);
        return e;
      }
      done += w;
    }
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<MappedInput>> MappedInput::Open(const std::string& where) {
  std::unique_ptr<MappedInput> in(new MappedInput());
  if (where == "-") {
    VYKE_ASSIGN_OR_RETURN(in->fd_, Spool(STDIN_FILENO));
  } else {
    in->fd_ = ::open(where.c_str(), O_RDONLY | O_CLOEXEC);
    if (in->fd_ < 0) return Error::Msg("cannot read " + where);
  }
  struct stat st {};
  if (::fstat(in->fd_, &st) != 0) return Sys("cannot read " + where);
  if (!S_ISREG(st.st_mode)) {
    // A pipe or a terminal cannot be mapped, nor read twice: it is copied first.
    if (S_ISDIR(st.st_mode)) return Error::Msg("cannot read " + where + ": a directory");
    const int src = in->fd_;
    Result<int> spooled = Spool(src);
    ::close(src);
    in->fd_ = -1;
    if (!spooled) return std::move(spooled).error();
    in->fd_ = *spooled;
    if (::fstat(in->fd_, &st) != 0) return Sys("cannot read " + where);
  }
  in->size_ = static_cast<std::size_t>(st.st_size);
  if (in->size_ == 0) return in;
  void* p = ::mmap(nullptr, in->size_, PROT_READ, MAP_PRIVATE, in->fd_, 0);
  if (p == MAP_FAILED) return Sys("cannot read " + where);
  in->data_ = static_cast<const char*>(p);
  ::madvise(p, in->size_, MADV_SEQUENTIAL);
  return in;
}

MappedInput::~MappedInput() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

void MappedInput::Release(std::size_t offset) {
  if (data_ == nullptr) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = std::min(offset, size_) / page * page;
  // Each call costs a flush of the address translations on every core running this process,
  // so pages go in steps of kReleaseStep, not as each few rows are read.
  if (end <= released_ || (end - released_ < kReleaseStep && end < size_ / page * page)) return;
  ::madvise(const_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace vyke::cli
