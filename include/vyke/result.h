// Errors and results: the only way failures cross vyke's API.
//
// An `Error` carries its message, an optional kind (a program-wide fixed error compared by
// identity) and an optional cause (the error it wraps, as "%w" does). `Result<T>` holds either a
// value or an error; `Status` is `Result<void>`. Nothing here throws.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vyke {

// A fixed error. Its identity is its address: declare each one `inline constexpr` in a header so
// that the whole program shares one object, and compare with `Error::Is`.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  // An error of a fixed kind, whose message is the kind's text.
  explicit Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}
  // An error of a fixed kind with a message of its own (a formatted variant of the kind).
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}
  // A formatted error without a fixed kind.
  static Error Msg(std::string message) {
    Error e;
    e.message_ = std::move(message);
    return e;
  }
  // What "%w" builds: `message` already holds the cause's text where the caller wanted it; the
  // cause is kept for `Is` and `cause()`.
  static Error Wrap(std::string message, Error cause) {
    Error e;
    e.message_ = std::move(message);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // This error with `cause` as its cause when it has none: code that noticed a failure without
  // its reason (a page that "cannot be read") keeps its kind and message and gains the reason.
  Error WithCause(Error cause) && {
    if (cause_ == nullptr) cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }

  std::string_view message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is of `kind`.
  bool Is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

  // The message followed by what each cause adds, joined by `sep`: a cause whose words the text
  // already holds (a wrapping message that quoted it, or a level that repeats its cause) adds
  // nothing, so each level's words appear once. Messages for printing end with the innermost
  // cause's words, the system's for a failed system call.
  std::string Chain(std::string_view sep = " <- ") const {
    std::string out(message_);
    std::size_t last = 0;  // where the words of the level shown last begin
    for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
      if (e->message_.empty() || out.find(e->message_) != std::string::npos) continue;
      if (e->message_.find(std::string_view(out).substr(last)) != std::string::npos) {
        out.resize(last);  // the cause says all the level before it said, and more
      } else if (!out.empty()) {
        out += sep;
        last = out.size();
      }
      out += e->message_;
    }
    return out;
  }

 private:
  Error() = default;
  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Tag for building a failed result: `return Unexpected(Error(ErrNotFound));`
struct Unexpected {
  explicit Unexpected(Error e) : error(std::move(e)) {}
  Error error;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT: implicit

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit
  Result(Unexpected u) : e_(std::move(u.error)) {}  // NOLINT: implicit

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const& {
    assert(!has_value());
    return *e_;
  }
  Error&& error() && {
    assert(!has_value());
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

// Marks a result that is deliberately not reported; `why` says why, for the reader.
template <typename R>
inline void IgnoreError(R&& /*result*/, std::string_view /*why*/) {}

}  // namespace vyke

// Early return on failure: `VYKE_TRY(SaveThing());`
#define VYKE_TRY(expr)                                          \
  do {                                                          \
    auto vyke_try_status_ = (expr);                             \
    if (!vyke_try_status_) return std::move(vyke_try_status_).error(); \
  } while (0)

#define VYKE_CONCAT_INNER_(a, b) a##b
#define VYKE_CONCAT_(a, b) VYKE_CONCAT_INNER_(a, b)

// `VYKE_ASSIGN_OR_RETURN(auto page, LoadPage(id));`
#define VYKE_ASSIGN_OR_RETURN(decl, expr)                                     \
  auto VYKE_CONCAT_(vyke_res_, __LINE__) = (expr);                            \
  if (!VYKE_CONCAT_(vyke_res_, __LINE__))                                     \
    return std::move(VYKE_CONCAT_(vyke_res_, __LINE__)).error();              \
  decl = std::move(VYKE_CONCAT_(vyke_res_, __LINE__)).value()
