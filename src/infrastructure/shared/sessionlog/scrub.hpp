// Keeps secrets out of the session log, whatever code logs them: text
// attributes under a key that names a secret are replaced whole, and in
// every message and text attribute the credentials of Authorization headers
// (the response of a digest), bearer tokens and SDES keys are replaced.
// Dialled numbers and peer addresses stay: they are what the log is for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tovu::sessionlog {

inline constexpr std::string_view kRedacted = "[redacted]";

// "password", "sipPassword", "token", "Authorization", "pw", ...
bool IsSecretKey(std::string_view key);
std::string ScrubText(std::string_view text);

class ScrubbingHandler final : public base::Handler {
 public:
  explicit ScrubbingHandler(std::shared_ptr<base::Handler> next) : next_(std::move(next)) {}

  bool Enabled(base::Level level) const override { return next_->Enabled(level); }
  void Handle(const base::Record& record) override;
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr> attrs) const override;

 private:
  std::shared_ptr<base::Handler> next_;
};

}  // namespace tovu::sessionlog
