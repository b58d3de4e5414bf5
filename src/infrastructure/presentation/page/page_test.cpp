/*
 * Checks the lookup of embedded files and that the embedded texts and script are usable. Files are
 * fetched with Find as raw bytes and viewed as text, and the catalogs go through the same loader
 * that the program's translations use.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "infrastructure/presentation/i18n/i18n.hpp"
#include "infrastructure/presentation/page/page.hpp"

namespace tovu::page {
namespace {

TEST(PageAssets, IndexIsServedAtTheRootWithItsType) {
  const Asset* root = Find("/");
  ASSERT_NE(root, nullptr);
  // Compares addresses: both paths must lead to the very same asset, not to an equal one.
  EXPECT_EQ(root, Find("/index.html"));
  EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
  const std::string_view text(reinterpret_cast<const char*>(root->bytes.data()), root->bytes.size());
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  EXPECT_EQ(Find("/missing.js"), nullptr);
  // Paths are matched with their leading slash; only "/" and the empty path are rewritten.
  EXPECT_EQ(Find("index.html"), nullptr);
}

// The program reads its texts from the same embedded catalogs as the page,
// and the page's script is the joined one.
TEST(PageAssets, CatalogsAndTheJoinedScriptAreEmbedded) {
  // Adapts Find to the catalog loader: a bare file name is looked up under /i18n/, and a file that
  // is not there becomes an error that Load can report.
  const i18n::Source embedded = [](std::string_view name) -> base::Result<std::string> {
    const Asset* file = Find("/i18n/" + std::string(name));
    if (file == nullptr) return base::Fail(base::Errorf("{} is not embedded", name));
    return std::string(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
  };
  auto catalog = i18n::Catalog::Load(embedded, base::Logger{});
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
  EXPECT_EQ(catalog->T("en-US", "tray.open"), "Open Tovu Phone");
  EXPECT_EQ(catalog->T("es-ES", "notify.registrationCode", {{"code", "403"}}), "Código 403");
  // Equal counts catch a key added to one language and forgotten in the other.
  EXPECT_EQ(catalog->Entries("pt-BR").size(), catalog->Entries("es-ES").size());

  const Asset* app = Find("/assets/jvs/app.js");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->content_type, "text/javascript; charset=utf-8");
  const std::string_view script(reinterpret_cast<const char*>(app->bytes.data()), app->bytes.size());
  // Two functions the page needs must both be in the one script.
  EXPECT_NE(script.find("function rpc("), std::string_view::npos);
  EXPECT_NE(script.find("async function boot("), std::string_view::npos);
}

}  // namespace
}  // namespace tovu::page
