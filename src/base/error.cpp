/*
 * Builds error records and searches them by sentinel. A fresh Rep is filled in first and then held
 * through a pointer to const, so copies of an Error can share it.
 */
#include "base/error.hpp"

namespace tovu::base {

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

Error::Error(const Sentinel& sentinel) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(sentinel.Text());
  // The address is kept, not a copy, so the sentinel must outlive the errors made from it.
  rep->sentinel = &sentinel;
  rep_ = std::move(rep);
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->causes = std::move(causes);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

// Tests the error itself, then its causes depth first, stopping at the first match.
bool Is(const Error& err, const Sentinel& sentinel) {
  if (err.Identity() == &sentinel) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, sentinel)) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::Wrapping(fmt::format("{}: {}", prefix, cause.Message()), {cause});
}

}  // namespace tovu::base
