/*
 * Tests the embedded asset table, which maps "/" plus a relative path to a file's bytes, and the
 * AppContext built from it. The tables from fixture_assets and embedded_assets are compared
 * against their dist directories on disk, key lookup is checked to be exact with no normalisation,
 * and the CSP hashes for /index.html are recomputed with GnuTLS from the table's script bundles.
 * The context tests check the built-in configuration values, the decoded window icons and
 * parse_semver.
 */
#include "context/context.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace tarno {
EmbeddedAssetTable fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace tarno;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The brace pair is the default end-of-stream iterator, so the whole file is read as raw bytes.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file of `dist` is in the table under "/" + its relative path, byte for byte, and
// the table holds nothing else.
void expect_table_matches(const EmbeddedAssetTable& table, const fs::path& dist) {
  std::set<std::string> on_disk;
  for (const auto& it : fs::recursive_directory_iterator(dist)) {
    // Directories and other non-regular entries have no key, so only files count toward the set
    // compared below.
    if (!it.is_regular_file()) continue;
    // generic_string uses '/' on every platform, so a nested file assets/sub/a.txt becomes the key
    // "/assets/sub/a.txt".
    const std::string key = "/" + fs::relative(it.path(), dist).generic_string();
    on_disk.insert(key);
    const auto got = table.get(key);
    // ASSERT leaves this helper on a missing key, so the dereference below never sees an empty
    // optional.
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, read_file(it.path())) << key;
  }
  const auto keys = table.keys();
  // The set comparison catches table entries that have no file on disk, which the loop alone would
  // miss.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
}

// Builds a CSP source expression: the raw 32-byte SHA-256 digest, base64 encoded, with the sha256-
// prefix, inside single quotes.
std::string sha256_source(const std::vector<uint8_t>& bytes) {
  unsigned char d[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), d);
  gnutls_datum_t in{d, sizeof d}, out{};
  gnutls_base64_encode2(&in, &out);
  std::string b64(reinterpret_cast<char*>(out.data), out.size);
  // gnutls_base64_encode2 allocates out.data, so it is freed once copied into the string.
  gnutls_free(out.data);
  return "'sha256-" + b64 + "'";
}

TEST(EmbeddedAssets, EveryFixtureFileIsServedByteExact) { expect_table_matches(fixture_assets(), FIXTURE_DIST); }

TEST(EmbeddedAssets, ThePagesOwnFilesAreServedByteExact) { expect_table_matches(embedded_assets(), EMBEDDED_DIST); }

TEST(EmbeddedAssets, KeysMatchExactly) {
  const auto table = fixture_assets();
  // None of these may match: no slash is added or collapsed, case is not folded, percent escapes
  // are not decoded and dot-dot is not resolved.
  for (const char* key : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "//index.html",
                          "/assets/sub/with%20space.txt", "/assets/../index.html", "", "/"}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  EXPECT_TRUE(table.get("/assets/sub/with space.txt").has_value());
  ASSERT_TRUE(table.get("/assets/empty.txt").has_value());
  EXPECT_TRUE(table.get("/assets/empty.txt")->empty());
}

TEST(EmbeddedAssets, ScriptDigestIsTheSha256OfTheBundle) {
  for (const auto& [table, dist] :
       {std::pair{fixture_assets(), fs::path(FIXTURE_DIST)}, std::pair{embedded_assets(), fs::path(EMBEDDED_DIST)}}) {
    std::vector<std::string> expected;
    for (auto key : table.keys()) {
      // Expected digests follow the order of keys(), so csp_hashes must list them in that same
      // order.
      if (key.starts_with("/assets/") && key.ends_with(".js")) expected.push_back(sha256_source(*table.get(key)));
    }
    std::vector<std::string> got;
    for (auto d : table.csp_hashes("/index.html")) {
      // The quote and "sha256-" make 8 characters, 32 bytes give 44 base64 characters, and the
      // closing quote makes 53.
      EXPECT_EQ(d.size(), 53u) << d;
      got.emplace_back(d);
    }
    EXPECT_EQ(got, expected) << dist;
  }
  // Together with the loop, this means the fixture has exactly one bundle under /assets/ ending in
  // .js.
  EXPECT_EQ(fixture_assets().csp_hashes("/index.html").size(), 1u);
}

TEST(AppContext, BuiltInValues) {
  auto made = create_context_on_thread(fixture_assets());
  ASSERT_TRUE(made) << made.error().text;
  // made holds a pointer to the context, hence the double dereference.
  const AppContext& c = **made;
  EXPECT_EQ(c.config.product_name, "Tarno");
  EXPECT_EQ(c.config.version, "0.6.0");
  EXPECT_EQ(c.config.identifier, "app.tarno.Tarno");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 6u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_TRUE(c.package.version.pre.empty() && c.package.version.build.empty());
  EXPECT_EQ(c.package.description, "Peer-to-peer LAN file sharing");

  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Tarno");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->width, 1080u);
  EXPECT_EQ(w->height, 760u);
  EXPECT_EQ(w->min_width, 680u);
  EXPECT_EQ(w->min_height, 560u);
  EXPECT_FALSE(w->max_width || w->max_height);
  EXPECT_TRUE(w->center && w->resizable && w->maximizable && w->closable && w->visible && w->drag_drop);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->always_on_top || w->skip_taskbar);

  ASSERT_EQ(c.config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.config.updater.endpoints[0].ends_with("/tarno/latest.json"));
  EXPECT_FALSE(c.config.updater.pubkey.empty());
  EXPECT_FALSE(c.config.csp.has_value());
  EXPECT_EQ(c.config.bundle_icons.size(), 5u);

  // The page's table is moved in, not copied or rebuilt.
  EXPECT_EQ(c.assets.files.data(), fixture_assets().files.data());
}

TEST(AppContext, IconsAreSquareAndOpaque) {
  auto made = create_app_context(fixture_assets());
  ASSERT_TRUE(made);
  // The 32-pixel default icon and the 512-pixel window icon go through the same checks.
  for (const auto& [icon, size] : {std::pair{made->default_window_icon, 32u}, {made->window_icon, 512u}}) {
    EXPECT_EQ(icon.width, size);
    EXPECT_EQ(icon.height, size);
    // Four bytes per pixel, so a 32 by 32 icon needs 4096 bytes.
    ASSERT_EQ(icon.rgba.size(), size_t{size} * size * 4);
    size_t translucent = 0;
    // Starting at 3 and stepping by 4 visits each pixel's alpha byte; any value other than 255
    // counts as translucent.
    for (size_t i = 3; i < icon.rgba.size(); i += 4) translucent += icon.rgba[i] != 255;
    EXPECT_EQ(translucent, 0u);
  }
}

TEST(SemVer, ParsesAndRefuses) {
  auto v = parse_semver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(uint64_t{1}, uint64_t{22}, uint64_t{333}));
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  // Each of these lacks a field or has one too many, has a leading zero, a non-numeric or empty
  // field, an empty pre-release or build tag, or a sign.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "1.2.3-", "1.2.3+", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
