#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace sealkeep {

// A failure as a plain value. `cause` keeps the error that a wrapping
// message was built from, so callers can still look at the original.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
};

template <typename T>
using Result = std::expected<T, Error>;

inline Error makeError(std::string message) { return Error{std::move(message), nullptr}; }

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(makeError(std::move(message)));
}

// `prefix` followed by the cause's message, with the cause attached.
inline Error wrapError(std::string prefix, Error cause) {
  std::string message = std::move(prefix) + cause.message;
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause))};
}

}  // namespace sealkeep
