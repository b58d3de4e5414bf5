/*
 * Turns log records into single JSON or text lines and passes them to a sink. A Logger finds its
 * handler, its own or the process default, and asks it about the level before it builds a record;
 * Handle does not check the level again. The handler builds the line without a lock, then calls
 * the sink under a mutex shared with the handlers derived from it by WithAttrs, so their lines do
 * not mix.
 */
#include "base/log.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/format.hpp"

namespace tovu::base {
namespace {

// Non-ASCII text is kept as it is, and invalid UTF-8 becomes the replacement character; the
// library's default error handler would throw, and a log call would then fail on bad input.
std::string JsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendJsonValue(std::string& out, const LogValue& v, JsonTime style) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += JsonString(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity; the library writes null for them.
          out += nlohmann::json(x).dump();
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += fmt::format("{}", x.count());
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          out += JsonString(style == JsonTime::LocalNano ? FormatRfc3339NanoLocal(x) : FormatRfc3339Nano(x));
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

// Any byte from 0x7F up asks for quotes, so "José" is printed quoted although Quote keeps its
// letters. An empty value is quoted so that "key=" is not left bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7F) return true;
  }
  return false;
}

std::string TextValue(const LogValue& v) {
  std::string s = LogValueText(v);
  return NeedsQuoting(s) ? Quote(s) : s;
}

// The sink keeps a reference, so the stream must outlive every handler that uses it. Each line is
// flushed at once.
LineSink StreamSink(std::ostream& os) {
  return [&os](std::string_view line) {
    os << line << '\n';
    os.flush();
  };
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value cast from a number that no enumerator has.
  return "INFO";
}

std::string LogValueText(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return FormatRfc3339Nano(x);
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

// Each handler built here gets its own mutex, so two built separately on one stream do not exclude
// each other.
JsonHandler::JsonHandler(LineSink sink, Level min_level, JsonTime time)
    : shared_(std::make_shared<Shared>()), min_level_(min_level), time_(time) {
  shared_->sink = std::move(sink);
}

std::shared_ptr<JsonHandler> JsonHandler::ToStream(std::ostream& os, Level min_level) {
  return std::make_shared<JsonHandler>(StreamSink(os), min_level);
}

void JsonHandler::Handle(const Record& r) {
  std::string line = "{\"time\":";
  line += JsonString(time_ == JsonTime::LocalNano ? FormatRfc3339NanoLocal(r.time) : FormatRfc3339Millis(r.time));
  line += ",\"level\":";
  line += JsonString(LevelName(r.level));
  line += ",\"msg\":";
  line += JsonString(r.message);
  auto add = [&](const Attr& a) {
    line += ',';
    line += JsonString(a.key);
    line += ':';
    AppendJsonValue(line, a.value, time_);
  };
  for (const Attr& a : pre_) add(a);
  for (const Attr& a : r.attrs) add(a);
  line += '}';
  // Taken only once the line is complete, so threads format in parallel. The mutex is not
  // recursive: a sink must not log through this handler or one derived from it.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

std::shared_ptr<Handler> JsonHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> pre = pre_;
  pre.insert(pre.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  // The constructor that takes the shared state is private, out of reach of std::make_shared.
  return std::shared_ptr<Handler>(new JsonHandler(shared_, min_level_, time_, std::move(pre)));
}

TextHandler::TextHandler(LineSink sink, Level min_level)
    : shared_(std::make_shared<Shared>()), min_level_(min_level) {
  shared_->sink = std::move(sink);
}

std::shared_ptr<TextHandler> TextHandler::ToStream(std::ostream& os, Level min_level) {
  return std::make_shared<TextHandler>(StreamSink(os), min_level);
}

void TextHandler::Handle(const Record& r) {
  std::string line = fmt::format("time={} level={} msg={}", FormatRfc3339Millis(r.time),
                                 LevelName(r.level), TextValue(r.message));
  auto add = [&](const Attr& a) { line += fmt::format(" {}={}", a.key, TextValue(a.value)); };
  for (const Attr& a : pre_) add(a);
  for (const Attr& a : r.attrs) add(a);
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> pre = pre_;
  pre.insert(pre.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return std::shared_ptr<Handler>(new TextHandler(shared_, min_level_, std::move(pre)));
}

namespace {
std::mutex g_default_mu;
// Call with g_default_mu held. The handler is built on the first call, so code that logs during
// static initialisation finds it ready.
std::shared_ptr<Handler>& DefaultHandlerSlot() {
  static std::shared_ptr<Handler> handler = TextHandler::ToStream(std::cerr);
  return handler;
}
}  // namespace

Logger DefaultLogger() {
  std::lock_guard lock(g_default_mu);
  return Logger(DefaultHandlerSlot());
}

void SetDefaultLogger(Logger logger) {
  // Must come before the lock: for a logger without a handler, GetHandler takes g_default_mu
  // itself and would deadlock.
  auto h = logger.GetHandler();
  std::lock_guard lock(g_default_mu);
  DefaultHandlerSlot() = std::move(h);
}

// Returns an owning pointer, so a handler in use stays alive if another thread replaces the
// default meanwhile.
std::shared_ptr<Handler> Logger::GetHandler() const {
  if (handler_) return handler_;
  std::lock_guard lock(g_default_mu);
  return DefaultHandlerSlot();
}

bool Logger::Enabled(Level level) const { return GetHandler()->Enabled(level); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Fetched once, so the level check and the record go to the same handler even if the default
  // changes in between.
  auto h = GetHandler();
  if (!h->Enabled(level)) return;
  h->Handle(Record{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)});
}

// On a logger without a handler this binds the result to the current default; a later
// SetDefaultLogger does not reach it.
Logger Logger::With(std::vector<Attr> attrs) const { return Logger(GetHandler()->WithAttrs(std::move(attrs))); }

}  // namespace tovu::base
