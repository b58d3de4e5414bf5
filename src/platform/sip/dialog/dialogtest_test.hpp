// What the dialog layer's tests share: the folder of the real-peer
// configurations and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace tovu::platform::sip::dialog {

inline const std::filesystem::path kLab = TOVU_DIALOG_LAB_DIR;

// Waits until pred holds (polling), at most `limit`.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tovu::platform::sip::dialog
