// Structured logging: records of time, level, a lower-case message and ordered
// attributes, passed to a Handler. Handlers can wrap one another (a handler
// may filter or capture records before passing them on).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tovu::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

using LogValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool,
                              std::chrono::nanoseconds, std::chrono::system_clock::time_point>;

struct Attr {
  std::string key;
  LogValue value;

  Attr(std::string_view k, const char* v) : key(k), value(std::string(v ? v : "")) {}
  Attr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Message()) {}
  Attr(std::string_view k, std::chrono::system_clock::time_point t) : key(k), value(t) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
  template <class T>
    requires std::is_floating_point_v<T>
  Attr(std::string_view k, T v) : key(k), value(static_cast<double>(v)) {}
  // Anything else that {fmt} can print is logged as its text.
  template <class T>
    requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
             !std::is_convertible_v<T, std::string_view> &&
             fmt::is_formattable<std::remove_cvref_t<T>>::value)
  Attr(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

// The value as text, the way the text handler prints it (durations "1.5s",
// times RFC 3339).
std::string LogValueText(const LogValue& v);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // A handler that adds `attrs` before the record's own attributes.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
};

// Receives one finished line (without its newline); calls are serialised.
using LineSink = std::function<void(std::string_view line)>;

// How a JsonHandler writes times.
enum class JsonTime {
  // The record's time in UTC with milliseconds ("2026-12-16T06:39:19.250Z"),
  // time attributes in UTC with the fraction's trailing zeros dropped.
  UtcMillis,
  // Both in local time with its offset, the fraction's trailing zeros
  // dropped ("2026-12-16T03:39:19.25-03:00"): the session log's form.
  LocalNano,
};

// One JSON object per line: {"time":"...","level":"INFO","msg":"...",attrs...}.
// Durations are nanoseconds, as numbers.
class JsonHandler final : public Handler {
 public:
  JsonHandler(LineSink sink, Level min_level = Level::Info, JsonTime time = JsonTime::UtcMillis);
  static std::shared_ptr<JsonHandler> ToStream(std::ostream& os, Level min_level = Level::Info);

  bool Enabled(Level level) const override { return level >= min_level_; }
  void Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  struct Shared {
    std::mutex mu;
    LineSink sink;
  };
  JsonHandler(std::shared_ptr<Shared> shared, Level min_level, JsonTime time, std::vector<Attr> pre)
      : shared_(std::move(shared)), min_level_(min_level), time_(time), pre_(std::move(pre)) {}
  std::shared_ptr<Shared> shared_;
  Level min_level_;
  JsonTime time_;
  std::vector<Attr> pre_;
};

// time=... level=INFO msg="..." key=value, for consoles.
class TextHandler final : public Handler {
 public:
  TextHandler(LineSink sink, Level min_level = Level::Info);
  static std::shared_ptr<TextHandler> ToStream(std::ostream& os, Level min_level = Level::Info);

  bool Enabled(Level level) const override { return level >= min_level_; }
  void Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  struct Shared {
    std::mutex mu;
    LineSink sink;
  };
  TextHandler(std::shared_ptr<Shared> shared, Level min_level, std::vector<Attr> pre)
      : shared_(std::move(shared)), min_level_(min_level), pre_(std::move(pre)) {}
  std::shared_ptr<Shared> shared_;
  Level min_level_;
  std::vector<Attr> pre_;
};

class Logger {
 public:
  // A logger that writes through whatever the process default is at the time.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  bool Enabled(Level level) const;
  Logger With(std::vector<Attr> attrs) const;
  // The handler records go to (the process default's when none was given).
  std::shared_ptr<Handler> GetHandler() const;

 private:
  std::shared_ptr<Handler> handler_;
};

// The process default: a text handler on standard error until replaced.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace tovu::base
