// Reading a fuzzer input as a stream of small decisions. Reads past the end give zeros, so every
// input, however short, drives a harness to completion deterministically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "core/util/bytes.h"

namespace vyke::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t left() const { return size_ - pos_; }
  std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
  std::uint32_t U32() { return U16() | (static_cast<std::uint32_t>(U16()) << 16); }
  std::uint64_t U64() { return U32() | (static_cast<std::uint64_t>(U32()) << 32); }
  // The next `n` bytes, fewer at the end of the input.
  std::span<const std::byte> Take(std::size_t n) {
    n = n < left() ? n : left();
    auto out = std::span<const std::byte>(reinterpret_cast<const std::byte*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  // A length byte, then that many bytes.
  std::string_view Str() {
    auto b = Take(U8());
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::span<const std::byte> Rest() { return Take(left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Seed writing: when VYKE_FUZZ_SEEDS names a directory, a harness writes its seed inputs there
// (built with the engine's own encoders) and exits, instead of fuzzing. fuzz.sh does this once
// per harness before the run; it is the only time a harness touches the real file system.
inline const char* SeedDir() { return std::getenv("VYKE_FUZZ_SEEDS"); }

inline void WriteSeed(const char* dir, const std::string& name, std::span<const std::byte> bytes) {
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the value in the layout Input reads it back.
inline void PutU8(core::Bytes& out, std::uint8_t v) { out.push_back(static_cast<std::byte>(v)); }
inline void PutU16(core::Bytes& out, std::uint16_t v) {
  PutU8(out, static_cast<std::uint8_t>(v));
  PutU8(out, static_cast<std::uint8_t>(v >> 8));
}
inline void PutU32(core::Bytes& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void PutBytes(core::Bytes& out, std::span<const std::byte> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace vyke::fuzz

// The two libFuzzer entry points of a harness. LLVMFuzzerInitialize: when VYKE_FUZZ_SEEDS names a
// directory, `write_seeds(dir)` writes the seed inputs there and the process ends.
// LLVMFuzzerTestOneInput: `run(in)` on each input, read through an Input.
#define VYKE_FUZZ_ENTRY_POINTS(write_seeds, run)                                         \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                  \
    if (const char* dir = ::vyke::fuzz::SeedDir()) {                                     \
      write_seeds(dir);                                                                  \
      std::exit(0);                                                                      \
    }                                                                                    \
    return 0;                                                                            \
  }                                                                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {   \
    ::vyke::fuzz::Input in(data, size);                                                  \
    run(in);                                                                             \
    return 0;                                                                            \
  }
