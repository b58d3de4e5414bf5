// Error values: a message, an optional sentinel identity, wrapped causes and an
// optional typed payload. Operations return Result<T> / Status; callers test
// sentinels with Is() and typed payloads with As<T>(), never the text.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovu::base {

// A package-level error identity, declared once and compared by address:
//   inline const Sentinel ErrInvalidUri{"invalid sip uri"};
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // An error with a message and nothing else.
  Error() : Error(std::string{}) {}
  explicit Error(std::string message);
  // The sentinel itself, as an error (implicit so `return Fail(ErrX)` reads naturally).
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A new error whose text is `message` and which wraps `causes`.
  static Error Wrapping(std::string message, std::vector<Error> causes);

  const std::string& Message() const { return rep_->message; }
  const Sentinel* Identity() const { return rep_->sentinel; }
  std::span<const Error> Causes() const { return rep_->causes; }

  // A copy that also carries `value`; As<T>() finds it anywhere in a chain.
  template <class T>
  Error WithPayload(T value) const {
    auto rep = std::make_shared<Rep>(*rep_);
    rep->payload = std::move(value);
    return Error(std::move(rep));
  }
  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&rep_->payload);
  }

 private:
  struct Rep {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// True when `err` is `sentinel` or wraps it at any depth.
bool Is(const Error& err, const Sentinel& sentinel);

// The first payload of type T found in `err` or its causes, depth first.
template <class T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

namespace detail {
template <class T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    out.push_back(arg);
  } else if constexpr (std::is_same_v<U, Sentinel>) {
    out.emplace_back(arg);
  }
}
}  // namespace detail

// Formats a message with {fmt}; every Error or Sentinel argument is printed
// by its text and becomes a wrapped cause, so Is() sees through it:
//   Errorf("{}: missing sip:/sips: scheme in {}", ErrInvalidUri, Quote(in))
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error::Wrapping(std::move(message), std::move(causes));
}

// "prefix: <cause text>", wrapping cause.
Error Wrap(std::string_view prefix, const Error& cause);

}  // namespace tovu::base

template <>
struct fmt::formatter<tovu::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <>
struct fmt::formatter<tovu::base::Sentinel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::base::Sentinel& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.Text(), ctx);
  }
};
