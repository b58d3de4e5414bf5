// The texts the program shows outside its page (the notification-area
// menu, notifications, native dialogs), from the page's own catalogs: one
// JSON file per locale whose nested members flatten to keys such as
// "tray.open". The active locale is chosen by the same rules as the page's,
// so both sides show one language.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::i18n {

// In order; the first is the default and the fallback.
inline constexpr std::array<std::string_view, 3> kLocales{"pt-BR", "en-US", "es-ES"};
inline constexpr std::string_view kFallbackLocale = "pt-BR";

// Values for "{name}" placeholders.
using Params = std::map<std::string, std::string, std::less<>>;
// A key's text in the active locale.
using TextFunc = std::function<std::string(std::string_view key, const Params& params)>;
// The content of a catalog file by its name ("pt-BR.json").
using Source = std::function<base::Result<std::string>(std::string_view name)>;
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// Catalog files in a folder.
Source DirSource(std::filesystem::path dir);

class Catalog {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;

  // Reads every supported locale's file ("i18n: read <locale>: ..." or
  // "i18n: parse <locale>: ..." when one cannot be had). Only string
  // members become keys; numbers, booleans, arrays and nulls are skipped.
  static base::Result<Catalog> Load(const Source& source, base::Logger log);

  // The key's text in the locale, else in pt-BR (with a warning), else ""
  // (with an error record), never the key itself; then the placeholders
  // that have a parameter are replaced.
  std::string T(std::string_view locale, std::string_view key, const Params& params = {}) const;

  // The flat table of a locale (empty for one that was not loaded).
  const Table& Entries(std::string_view locale) const;

 private:
  std::map<std::string, Table, std::less<>> entries_;
  base::Logger log_;
};

// Every "{name}" (ASCII letters, digits, underscores) whose name has a
// parameter becomes that parameter; others stay. Replaced text is not
// scanned again.
std::string Substitute(std::string_view text, const Params& params);

// A preference that is exactly a supported locale wins; otherwise ("auto",
// empty, anything else) the system language decides: "en..." gives en-US,
// "es..." es-ES, anything else or none pt-BR.
std::string ResolveLocale(std::string_view preference, std::string_view osLanguage);

// The user's first preferred language as a language tag ("pt-BR"), from
// LANGUAGE (a colon list) and the locale of LC_ALL, LC_MESSAGES or LANG as
// gettext reads them; "" when the locale is unset, C or POSIX (gettext then
// ignores LANGUAGE too).
std::string OSLanguage(const Getenv& getenv);
std::string OSLanguage();

// The catalog with the system language (read once) and the user's
// preference ("auto" or a locale), which any thread may replace.
class Translator {
 public:
  Translator(std::shared_ptr<const Catalog> catalog, std::string osLanguage, std::string preference);

  std::string Locale() const;
  std::string T(std::string_view key, const Params& params = {}) const;
  void SetPreference(std::string preference);
  // T bound to this translator (which must outlive it), for the bridge and
  // the notifications.
  TextFunc Func() const;

 private:
  std::shared_ptr<const Catalog> catalog_;
  const std::string osLanguage_;
  mutable std::mutex mu_;
  std::string preference_;
};

}  // namespace tovu::i18n
