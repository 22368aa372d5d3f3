// The input of `vyke import`, read through a read-only mapping so that memory does not grow with
// its size: a file is mapped as it is; standard input is first copied to a temporary file, which
// is removed from its directory at once (nothing is left behind, whatever happens).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vyke/result.h"

namespace vyke::cli {

class MappedInput {
 public:
  // `where`: a path, or "-" for standard input.
  static Result<std::unique_ptr<MappedInput>> Open(const std::string& where);
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  // The whole input; valid while this object lives.
  std::string_view text() const { return {data_, size_}; }
  // Drops the mapped pages before `offset` from resident memory, in steps of kReleaseStep (or
  // the rest of the input); reading them again reads the file again. A pass over the input
  // calls it as it goes; Rewind starts the next pass.
  void Release(std::size_t offset);
  static constexpr std::size_t kReleaseStep = std::size_t{4} << 20;
  void Rewind() { released_ = 0; }

 private:
  MappedInput() = default;
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // dropped up to here in this pass
};

}  // namespace vyke::cli
