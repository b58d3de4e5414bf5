// Helpers the fakes' sources share; not part of the package's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "application/vorsa/port/port.hpp"

namespace tovu::testsupport::detail {

template <class Pred>
bool WaitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds timeout,
            Pred pred) {
  return cv.wait_for(lock, timeout, pred);
}

inline std::string HandleText(std::string_view op, const vorsa::port::MediaSessionHandle& h) {
  return fmt::format("{} {}", op, h);
}

}  // namespace tovu::testsupport::detail
