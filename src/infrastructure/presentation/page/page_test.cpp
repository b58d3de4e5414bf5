#include <gtest/gtest.h>

#include <string_view>

#include "infrastructure/presentation/page/page.hpp"

namespace tovu::page {
namespace {

TEST(PageAssets, IndexIsServedAtTheRootWithItsType) {
  const Asset* root = Find("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, Find("/index.html"));
  EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
  const std::string_view text(reinterpret_cast<const char*>(root->bytes.data()), root->bytes.size());
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  EXPECT_EQ(Find("/missing.js"), nullptr);
  EXPECT_EQ(Find("index.html"), nullptr);
}

}  // namespace
}  // namespace tovu::page
