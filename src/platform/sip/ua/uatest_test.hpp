// What the user agent's tests share: the folder of the real-peer
// configurations, contexts with a deadline, and a bare request.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "platform/sip/ua/ua.hpp"

namespace tovu::platform::sip {

inline const std::filesystem::path kLab = TOVU_SIP_LAB_DIR;

using testpeer::Within;

inline Request MakeRequest(std::string method, std::string_view uri, std::string transport = "") {
  Request r;
  r.method = std::move(method);
  r.uri = *ParseUri(uri);
  r.transport = std::move(transport);
  return r;
}

}  // namespace tovu::platform::sip
