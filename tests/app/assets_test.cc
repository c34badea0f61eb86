// The compiled-in pages: every file of ui/ is in the table, byte for byte
// but for the version the pages name, and is served with its media type.
#include "app/assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// A page's text as the build compiles it in: the project's version in
// place of every "@PROJECT_VERSION@".
std::string as_built(std::string text) {
  const std::string placeholder = "@PROJECT_VERSION@";
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), KESTRAV_VERSION);
  }
  return text;
}

TEST(Assets, EveryFileOfTheUiFolderIsCompiledIn) {
  const fs::path ui = fs::path(KESTRAV_SOURCE_DIR) / "ui";
  const app::AssetTable tables[] = {app::ui_assets()};
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
    auto bytes = app::find_asset(tables, key);
    ASSERT_TRUE(bytes) << key;
    std::string file = kestrav_test::read_file(entry.path());
    EXPECT_EQ(*bytes, key.ends_with(".html") ? as_built(file) : file) << key;
  }
  // The popover's footer names the build's version.
  EXPECT_NE(app::find_asset(tables, "/index.html")
                ->find("<span class=\"version\">v" KESTRAV_VERSION "</span>"),
            std::string::npos);
  EXPECT_EQ(app::ui_assets().size(), files);
  for (std::string page : {"/index.html", "/main.js", "/styles.css", "/inspector.html",
                           "/inspector.js", "/inspector.css"}) {
    EXPECT_TRUE(app::find_asset(tables, page)) << page;
  }
  EXPECT_FALSE(app::find_asset(tables, "index.html"));
  EXPECT_FALSE(app::find_asset(tables, "/missing.html"));
}

TEST(Assets, LaterTablesFillInAndEarlierOnesWin) {
  const app::Asset first[] = {{"/a.html", "one"}};
  const app::Asset second[] = {{"/a.html", "two"}, {"/b.js", "three"}};
  const app::AssetTable tables[] = {first, second};
  EXPECT_EQ(app::find_asset(tables, "/a.html"), "one");
  EXPECT_EQ(app::find_asset(tables, "/b.js"), "three");
}

TEST(Assets, MediaTypes) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/styles.CSS", "text/css; charset=utf-8"},
      {"/img/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/data", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::mime_type(c.path), c.type) << c.path;
}

}  // namespace
