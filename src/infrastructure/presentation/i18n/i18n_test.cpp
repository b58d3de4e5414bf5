/*
 * Checks catalog loading, text lookup, placeholder filling and the choice of locale, mostly on
 * small catalogs held in memory. Catalogs() supplies the files, MapSource() serves them as a
 * Source and LoadOrDie() turns them into a Catalog. The three files are uneven on purpose of the
 * tests: pt-BR alone has "only.pt", en-US carries members that are not strings, and es-ES has just
 * two texts, so a change to them shifts several expectations. The system language is read through
 * a lambda over a map, which keeps the real environment out of the results.
 */
#include "infrastructure/presentation/i18n/i18n.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/testsupport.hpp"

namespace tovu::i18n {
namespace {

using Files = std::map<std::string, std::string>;

Source MapSource(Files files) {
  return [files = std::move(files)](std::string_view name) -> base::Result<std::string> {
    auto it = files.find(std::string(name));
    // Load() puts its own prefix before this message, and the test for a missing catalog compares
    // the two joined in full.
    if (it == files.end()) return base::Fail(base::Error("open " + std::string(name) + ": no such file"));
    return it->second;
  };
}

Files Catalogs() {
  return {
      {"pt-BR.json",
       R"({"tray": {"open": "Abrir", "quit": "Sair"}, "notify": {"field": {"name": "Nome"}},
           "setup": {"progress": "Passo {n} de {total}: {name}"}, "only": {"pt": "só pt"}})"},
      {"en-US.json",
       R"({"tray": {"open": "Open", "quit": "Quit", "count": 3, "list": ["a"], "flag": true, "none": null},
           "notify": {"field": {"name": "Name"}}, "setup": {"progress": "Step {n} of {total}: {name}"}})"},
      {"es-ES.json", R"({"tray": {"open": "Abrir", "quit": "Salir"}})"},
  };
}

Catalog LoadOrDie(Files files, base::Logger log = {}) {
  auto c = Catalog::Load(MapSource(std::move(files)), std::move(log));
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(c.value());
}

TEST(I18nLoad, FlattensStringMembersOnly) {
  const Catalog c = LoadOrDie(Catalogs());
  // The match covers the whole table in key order, so it also proves that count, list, flag and
  // none were left out.
  EXPECT_THAT(c.Entries("en-US"),
              testing::ElementsAre(testing::Pair("notify.field.name", "Name"),
                                   testing::Pair("setup.progress", "Step {n} of {total}: {name}"),
                                   testing::Pair("tray.open", "Open"), testing::Pair("tray.quit", "Quit")));
  EXPECT_TRUE(c.Entries("fr-FR").empty());
}

TEST(I18nLoad, FailsWhenACatalogIsMissingOrBroken) {
  Files missing = Catalogs();
  missing.erase("es-ES.json");
  auto a = Catalog::Load(MapSource(missing), {});
  ASSERT_FALSE(a.has_value());
  // es-ES is the last of kLocales, so two good catalogs had already been read when the load
  // failed.
  EXPECT_EQ(a.error().Message(), "i18n: read es-ES: open es-ES.json: no such file");

  // The first text breaks off and does not parse; the second is valid JSON but an array. Their
  // messages differ after the shared prefix, so only the prefix is compared.
  for (const std::string bad : {"{\"tray\": ", "[\"not\", \"an object\"]"}) {
    Files broken = Catalogs();
    broken["en-US.json"] = bad;
    auto b = Catalog::Load(MapSource(broken), {});
    ASSERT_FALSE(b.has_value());
    EXPECT_THAT(b.error().Message(), testing::StartsWith("i18n: parse en-US: ")) << bad;
  }
}

TEST(I18nLoad, ReadsAFolder) {
  testsupport::TempDir dir;
  // The map's names are the ones Load() asks for, so DirSource finds each file by joining folder
  // and name.
  for (const auto& [name, text] : Catalogs()) testsupport::WriteFile(dir / name, text);
  auto c = Catalog::Load(DirSource(dir.path()), {});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->T("es-ES", "tray.quit"), "Salir");
}

TEST(I18nTranslate, FallsBackToPortugueseThenToNothing) {
  testsupport::RecordingHandler log;
  const Catalog c = LoadOrDie(Catalogs(), log.Logger());
  EXPECT_EQ(c.T("es-ES", "tray.open"), "Abrir");
  // pt-BR has the same word for this key, so the empty log is what shows that es-ES supplied it.
  EXPECT_TRUE(log.Records().empty());

  EXPECT_EQ(c.T("es-ES", "only.pt"), "só pt");
  auto warn = log.WithMessage("i18n: key missing from the active catalog, using pt-BR");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, base::Level::Warn);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warn[0], "key"), "only.pt");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warn[0], "locale"), "es-ES");

  EXPECT_EQ(c.T("en-US", "tray.count"), "");  // a number is no key, and pt-BR lacks it
  EXPECT_EQ(c.T("en-US", "no.such.key"), "");
  auto err = log.WithMessage("i18n: key missing from every catalog");
  // Each failed lookup adds its own record: tray.count is at index 0 and no.such.key at index 1.
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[1].level, base::Level::Error);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(err[1], "key"), "no.such.key");
}

TEST(I18nTranslate, ReplacesThePlaceholdersThatHaveParameters) {
  const Catalog c = LoadOrDie(Catalogs());
  EXPECT_EQ(c.T("en-US", "setup.progress", {{"n", "2"}, {"total", "5"}}), "Step 2 of 5: {name}");
  // With no parameters the text comes back as stored, without a scan for placeholders.
  EXPECT_EQ(c.T("en-US", "setup.progress"), "Step {n} of {total}: {name}");

  struct Case {
    std::string text;
    Params params;
    std::string want;
  };
  // The third case holds braces that open no placeholder: an empty name, a hyphen, a space and a
  // brace at the very end. Each is copied as it stands, even though "a" has a parameter.
  const Case cases[] = {
      {"{a}{a}", {{"a", "x"}}, "xx"},
      {"{a} and {b}", {{"a", "{b}"}, {"b", "B"}}, "{b} and B"},  // replaced text is not scanned again
      {"{} {a-b} {a b} {", {{"a", "x"}}, "{} {a-b} {a b} {"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"{a_1}{A9}", {{"a_1", "1"}, {"A9", "9"}}, "19"},
      {"{a", {{"a", "x"}}, "{a"},
      {"", {{"a", "x"}}, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(Substitute(k.text, k.params), k.want) << k.text;
}

TEST(I18nLocale, ThePreferenceThenTheSystemLanguage) {
  struct Case {
    std::string pref, os, want;
  };
  // The preference must match exactly. "en" does not, so in the last case pt-PT decides and the
  // result is pt-BR, not en-US.
  const Case cases[] = {
      {"auto", "en-GB", "en-US"}, {"auto", "es-MX", "es-ES"}, {"auto", "fr-FR", "pt-BR"},
      {"auto", "", "pt-BR"},      {"", "EN", "en-US"},        {"es-ES", "en-US", "es-ES"},
      {"pt-BR", "en-US", "pt-BR"}, {"EN-US", "es-AR", "es-ES"},  // not a supported locale: the system decides
      {"en", "pt-PT", "pt-BR"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveLocale(c.pref, c.os), c.want) << c.pref << " " << c.os;
}

TEST(I18nLocale, ReadsTheSystemLanguageAsGettextDoes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The second to fourth cases show the order of the locale variables: LC_ALL beats LC_MESSAGES,
  // which beats LANG. LANGUAGE then overrides the winner, but only if that locale is set and is
  // not C; on its own it gives an empty result.
  const Case cases[] = {
      {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de-DE"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LC_MESSAGES", "es_MX.UTF-8"}}, "es-MX"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LC_MESSAGES", "es_MX.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, "en-GB"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", "en_US:pt_BR"}}, "en-US"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", ":es"}}, "es"},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "en_US"}}, ""},  // gettext ignores LANGUAGE under C
      {{{"LANGUAGE", "en_US"}}, ""},
      {{{"LC_ALL", "POSIX"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = OSLanguage([&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(I18nTranslator, FollowsThePreferenceFromAnyThread) {
  auto catalog = std::make_shared<const Catalog>(LoadOrDie(Catalogs()));
  Translator t(catalog, "en-GB", "auto");
  EXPECT_EQ(t.Locale(), "en-US");
  EXPECT_EQ(t.T("tray.quit"), "Quit");
  // Made before the preference changes, yet it answers in Spanish afterwards, because the locale
  // is resolved at each call.
  const TextFunc f = t.Func();
  EXPECT_EQ(f("notify.field.name", {}), "Name");

  std::thread other([&] { t.SetPreference("es-ES"); });
  // Joining first makes the new preference certain to be in place for the checks below.
  other.join();
  EXPECT_EQ(t.Locale(), "es-ES");
  EXPECT_EQ(f("tray.quit", {}), "Salir");

  // Readers and a writer at once: each read sees one whole preference.
  std::thread writer([&] {
    // Even rounds set es-ES and odd ones pt-BR. The preference is already es-ES when the writer
    // starts, so the English "Quit" cannot turn up in the reads below.
    for (int i = 0; i < 200; ++i) t.SetPreference(i % 2 ? "pt-BR" : "es-ES");
  });
  // EXPECT lets the loop run on after a failure. An ASSERT would return with the writer still
  // joinable, and destroying such a thread ends the program.
  for (int i = 0; i < 200; ++i) EXPECT_THAT(t.T("tray.quit"), testing::AnyOf("Sair", "Salir"));
  writer.join();
}

}  // namespace
}  // namespace tovu::i18n
