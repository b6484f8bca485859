#pragma once
// Errors are values: Result<T> is std::expected<T, Error>. An Error carries the
// message for the user and the identities (ErrorId) of the errors it wraps, so
// that a caller can still recognise a cause after context was put in front.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace base {

// An error identity: declare one per recognisable error, e.g.
//   inline constexpr base::ErrorKind kErrArchMismatchKind{"arch-mismatch"};
//   inline constexpr base::ErrorId ErrArchMismatch = &kErrArchMismatchKind;
struct ErrorKind {
  const char* name;
};
using ErrorId = const ErrorKind*;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorId id = nullptr);

  const std::string& Message() const { return msg_; }
  const std::string& what() const { return msg_; }
  // True when this error or any error it wraps has the identity id.
  bool Is(ErrorId id) const;
  const std::vector<ErrorId>& Ids() const { return ids_; }

  // Adds the identities of another error (used when wrapping).
  void Inherit(const Error& cause);
  void AddId(ErrorId id);

 private:
  std::string msg_;
  std::vector<ErrorId> ids_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorId id = nullptr) {
  return std::unexpected<Error>(Error(std::move(message), id));
}

// context + cause's message; the cause's identities are kept.
Error Wrap(std::string_view context, const Error& cause);

// A formatted error; identities of every Error argument are kept (%w).
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  Error e(FormatArgs(fmt, std::span<const FormatArg>(list, sizeof...(A))));
  for (size_t i = 0; i < sizeof...(A); i++) {
    if (list[i].error()) e.Inherit(*list[i].error());
  }
  return e;
}

template <class... A>
std::unexpected<Error> Failf(std::string_view fmt, const A&... args) {
  return std::unexpected<Error>(Errorf(fmt, args...));
}

inline Status Ok() { return {}; }

}  // namespace base

// TRY(expr): evaluates a Result; returns its error from the enclosing function,
// or yields its value.
#define TRY(expr)                                                          \
  ({                                                                       \
    auto _try_result = (expr);                                             \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                                        \
  })
