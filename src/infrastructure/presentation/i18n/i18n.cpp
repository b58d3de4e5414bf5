/*
 * Loads one JSON catalog per locale into flat key tables, looks texts up with a fallback, fills
 * their placeholders and works out which locale applies. Catalog::Load builds the tables once and
 * lookups only read them. Translator joins a shared catalog with the system language and a
 * preference: each lookup resolves the locale under the mutex, then searches the catalog without
 * it, so the preference is the only state that is guarded.
 */
#include "infrastructure/presentation/i18n/i18n.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/file.hpp"
#include "base/text.hpp"

namespace tovu::i18n {

namespace {

// The prefix carries the path so far: {"notify": {"field": {"name": "Nome"}}} gives
// "notify.field.name". Should a member with a dot in its name produce the same key as a nested
// one, the one visited later wins.
void Flatten(const nlohmann::json& obj, const std::string& prefix, Catalog::Table& out) {
  for (const auto& [name, value] : obj.items()) {
    if (value.is_object()) {
      Flatten(value, prefix + name + ".", out);
    } else if (value.is_string()) {
      out.insert_or_assign(prefix + name, value.get<std::string>());
    }
  }
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "pt_BR.UTF-8@euro" as a tag ("pt-BR"); "" for C and POSIX.
std::string Tag(std::string_view locale) {
  // The cut comes before the test for C, so that "C.UTF-8" counts as C. Without a dot or an at
  // sign the whole string is kept.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "";
  std::string out(locale);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Entries() returns a reference, so its empty answer must be an object that outlives the call.
const Catalog::Table kEmptyTable;

}  // namespace

Source DirSource(std::filesystem::path dir) {
  return [dir = std::move(dir)](std::string_view name) { return base::ReadFile(dir / name); };
}

base::Result<Catalog> Catalog::Load(const Source& source, base::Logger log) {
  Catalog c;
  c.log_ = std::move(log);
  for (std::string_view locale : kLocales) {
    auto text = source(std::string(locale) + ".json");
    // One unreadable locale fails the whole load; no partly filled catalog is returned.
    if (!text) return base::Fail(base::Errorf("i18n: read {}: {}", locale, text.error()));
    // The last argument turns exceptions off: bad text gives a discarded value, which is tested
    // before use.
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return base::Fail(base::Errorf("i18n: parse {}: {}", locale,
                                     doc.is_discarded() ? "not valid JSON" : "not a JSON object"));
    }
    Table table;
    Flatten(doc, "", table);
    c.entries_.emplace(std::string(locale), std::move(table));
  }
  return c;
}

const Catalog::Table& Catalog::Entries(std::string_view locale) const {
  auto it = entries_.find(locale);
  return it == entries_.end() ? kEmptyTable : it->second;
}

std::string Catalog::T(std::string_view locale, std::string_view key, const Params& params) const {
  const std::string* text = nullptr;
  const auto& active = Entries(locale);
  if (auto it = active.find(key); it != active.end()) {
    text = &it->second;
  } else {
    // When the locale is already pt-BR this repeats the same miss, so the call ends in the error
    // record and not in the warning.
    const auto& fallback = Entries(kFallbackLocale);
    if (auto fb = fallback.find(key); fb != fallback.end()) {
      log_.Warn("i18n: key missing from the active catalog, using pt-BR", {{"key", key}, {"locale", locale}});
      text = &fb->second;
    } else {
      log_.Error("i18n: key missing from every catalog", {{"key", key}});
      return "";
    }
  }
  return params.empty() ? *text : Substitute(*text, params);
}

// Scans once from left to right. In "{{a}}" with a = "x" the first brace has no name after it, so
// it is copied alone and the scan moves on by one; "{a}" then becomes "x" and the last brace is
// copied with the tail, giving "{x}".
std::string Substitute(std::string_view text, const Params& params) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 1;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    out.append(text.substr(i, open - i));
    if (end < text.size() && text[end] == '}' && end > open + 1) {
      if (auto it = params.find(text.substr(open + 1, end - open - 1)); it != params.end()) {
        out += it->second;
      } else {
        out.append(text.substr(open, end + 1 - open));
      }
      i = end + 1;
    } else {
      out += '{';
      i = open + 1;
    }
  }
  // The position is at most text.size(), where substr gives an empty view instead of throwing.
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string ResolveLocale(std::string_view preference, std::string_view osLanguage) {
  for (std::string_view l : kLocales) {
    if (preference == l) return std::string(l);
  }
  const std::string os = base::ToLowerAscii(osLanguage);
  if (os.starts_with("en")) return "en-US";
  if (os.starts_with("es")) return "es-ES";
  return std::string(kFallbackLocale);
}

std::string OSLanguage(const Getenv& getenv) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable set to an empty string counts as unset, and the next one is tried.
    locale = getenv(name).value_or("");
    if (!locale.empty()) break;
  }
  const std::string tag = Tag(locale);
  // gettext ignores LANGUAGE while the locale is C (as it is when unset).
  if (tag.empty()) return "";
  const std::string language = getenv("LANGUAGE").value_or("");
  std::string_view list = language;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string first = Tag(list.substr(0, colon));
    // Empty and C entries are skipped: ":es" gives "es". If no entry is usable, the locale's own
    // tag is returned.
    if (!first.empty()) return first;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return tag;
}

std::string OSLanguage() { return OSLanguage(ProcessEnv); }

Translator::Translator(std::shared_ptr<const Catalog> catalog, std::string osLanguage, std::string preference)
    : catalog_(std::move(catalog)), osLanguage_(std::move(osLanguage)), preference_(std::move(preference)) {}

std::string Translator::Locale() const {
  std::lock_guard lock(mu_);
  return ResolveLocale(preference_, osLanguage_);
}

std::string Translator::T(std::string_view key, const Params& params) const {
  // Locale() takes and releases the lock itself. Holding mu_ around this call would deadlock, as
  // the mutex is not recursive.
  return catalog_->T(Locale(), key, params);
}

void Translator::SetPreference(std::string preference) {
  std::lock_guard lock(mu_);
  preference_ = std::move(preference);
}

TextFunc Translator::Func() const {
  return [this](std::string_view key, const Params& params) { return T(key, params); };
}

}  // namespace tovu::i18n
