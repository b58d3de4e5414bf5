// Headers most translation units of this project include, compiled once per
// build (see tovu_share_pch in Tovu.cmake). Every file still includes what it
// uses; a build with -DTOVU_PCH=OFF -DTOVU_UNITY=OFF shows a missing include.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
