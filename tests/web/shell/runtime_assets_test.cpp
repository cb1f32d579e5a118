// Logo and icon paths and URLs: bare names, folders never left (compared by
// components), suffixes, versions from the modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>

#include "web/shell/runtime_assets.hpp"
#include "config/version.hpp"
#include "support/web_fixture.hpp"

namespace ra = quorvel::web;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using quorvel::testing::WebInstall;
using quorvel::testing::write_file;

namespace {

// Start of the URL that image_url gives when no uploaded logo fits the name. It is built from
// ASSET_BASE_PATH, so these expectations follow the configured base, while the uploaded URLs below
// are spelled out in full.
const std::string kPackaged = std::string(quorvel::config::ASSET_BASE_PATH) + "/img/";

// Sets access and modification time to a whole second, so the versions expected in the URLs are
// fixed numbers. A failed ASSERT leaves only this helper: the calling test runs on.
void set_mtime(const fs::path& file, long long seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(file.c_str(), tv), 0);
}

// The name is what follows the last slash or backslash, with outer spaces trimmed and inner ones
// kept. So "pasta/" gives nothing. Null, false, 0 and an empty array count as no name, yet the
// number 12 becomes "12".
TEST(WebRuntimeAssets, SafeAssetName) {
  struct Case {
    json value;
    std::string expected;
  } cases[] = {
      {"C:\\fakepath\\logo.png", "logo.png"}, {"a/b/  nome final.ico  ", "nome final.ico"},
      {nullptr, ""},                         {"pasta/", ""},
      {false, ""},                           {0, ""},
      {"", ""},                              {json::array(), ""},
      {"../../x.png", "x.png"},              {12, "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(ra::safe_asset_name(c.value), c.expected) << c.value.dump();
}

TEST(WebRuntimeAssets, PathsStayInsideTheirFolder) {
  WebInstall install;
  EXPECT_FALSE(ra::runtime_logo_path(".."));
  // The name is cut to "x.png" before it is joined to the folder, so the climb is dropped rather
  // than refused. The file does not exist, hence weakly_canonical.
  EXPECT_EQ(*ra::runtime_logo_path("../../x.png"), fs::weakly_canonical(install.logo_dir() / "x.png"));
  EXPECT_TRUE(ra::runtime_logo_path("x.exe"));  // no suffix test here
  // The explicit length 7 keeps the NUL inside the string; without it the literal would end at "a"
  // and test another name.
  EXPECT_FALSE(ra::runtime_logo_path(std::string("a\0b.png", 7)));
  // A sibling folder whose name merely starts with the folder's name is outside.
  fs::create_directories(install.root() / "runtime" / "uploads" / "logos-evil");
  write_file(install.root() / "runtime" / "uploads" / "logos-evil" / "x.png", "x");
  fs::create_symlink(install.root() / "runtime" / "uploads" / "logos-evil" / "x.png", install.logo_dir() / "link.png");
  // "link.png" is a plain name within the folder, so it can be refused only by following the link
  // to its target.
  EXPECT_FALSE(ra::runtime_logo_path("link.png"));
  // The file exists, so a missing file is not the reason for the refusal; a test on the text alone
  // would accept "logos-evil" as starting with "logos".
  EXPECT_FALSE(ra::resolve_inside(install.logo_dir(), "../logos-evil/x.png"));
  // The folder itself counts as inside.
  EXPECT_TRUE(ra::resolve_inside(install.logo_dir(), "."));
}

TEST(WebRuntimeAssets, ImageUrlAndExistence) {
  WebInstall install;
  write_file(install.logo_dir() / "logo 1.PNG", "png");
  set_mtime(install.logo_dir() / "logo 1.PNG", 1767225600);  // 2026-01-01 00:00:00 UTC
  write_file(install.logo_dir() / "logo.gif", "gif");
  write_file(install.logo_dir() / ".png", "hidden");
  write_file(install.public_dir() / "img" / "x.exe", "packaged");

  // The version is the modification time in nanoseconds, in hexadecimal: 1767225600 s times 10^9
  // is 18867251edfa0000.
  EXPECT_EQ(ra::image_url("logo 1.PNG"), "/home/runtime-assets/logos/logo%201.PNG?v=18867251edfa0000");
  // An uploaded file of this name exists, but its suffix keeps it from being used. The next name,
  // ".png", has no suffix at all.
  EXPECT_EQ(ra::image_url("logo.gif"), kPackaged + "logo.gif");
  EXPECT_EQ(ra::image_url(".png"), kPackaged + ".png");
  EXPECT_EQ(ra::image_url(""), kPackaged + "quorvel.ico");
  EXPECT_EQ(ra::image_url(nullptr), kPackaged + "quorvel.ico");
  // The second argument replaces the default icon, and an empty one gives an empty URL rather than
  // the bare packaged folder.
  EXPECT_EQ(ra::image_url("", ""), "");
  EXPECT_EQ(ra::image_url("saúde.png"), kPackaged + "sa%C3%BAde.png");
  EXPECT_TRUE(ra::image_asset_exists("logo 1.PNG"));
  // Found in the packaged folder, where the suffix is not tested; "logo.gif" below exists only
  // among the uploads and so does not count.
  EXPECT_TRUE(ra::image_asset_exists("x.exe"));
  EXPECT_FALSE(ra::image_asset_exists("logo.gif"));

  // Replaced by a newer file: a new version; removed: the packaged URL, same name.
  set_mtime(install.logo_dir() / "logo 1.PNG", 1767225601);
  // One second later adds 10^9 nanoseconds, 3b9aca00 in hexadecimal, to the version.
  EXPECT_EQ(ra::image_url("logo 1.PNG"), "/home/runtime-assets/logos/logo%201.PNG?v=188672522994ca00");
  fs::remove(install.logo_dir() / "logo 1.PNG");
  EXPECT_EQ(ra::image_url("logo 1.PNG"), kPackaged + "logo%201.PNG");
}

// An answer given once is given again only while the logo, or the folder it
// would be in, is as it was: uploads appearing later are seen at once.
TEST(WebRuntimeAssets, ImageUrlSeesLogosAppearAndGo) {
  WebInstall install;
  const fs::path uploads = install.logo_dir().parent_path();
  fs::remove_all(uploads);
  const fs::path logo = install.logo_dir() / "marca.png";
  // The target lies in a subfolder so that writing it later leaves the modification time of the
  // logos folder itself unchanged.
  const fs::path target = install.logo_dir() / "sub" / "alvo.png";
  const std::string uploaded = "/home/runtime-assets/logos/marca.png?v=";
  // The steps build on each other: each change starts from the files the previous one left, so
  // their order matters.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string url;  // a prefix for an uploaded logo
  } steps[] = {
      // Old folders: their answers are remembered (a fresh one is looked in every time).
      {"no uploads folder", [&] { set_mtime(install.root() / "runtime", 1767225600); }, kPackaged + "marca.png"},
      {"empty logos folder",
       [&] {
         fs::create_directories(install.logo_dir() / "sub");
         set_mtime(install.logo_dir(), 1767225600);
       },
       kPackaged + "marca.png"},
      {"logo uploaded", [&] { write_file(logo, "png"); set_mtime(logo, 1767225600); }, uploaded + "18867251edfa0000"},
      {"logo replaced", [&] { set_mtime(logo, 1767225601); }, uploaded + "188672522994ca00"},
      {"logo removed", [&] { fs::remove(logo); }, kPackaged + "marca.png"},
      {"dangling link",
       [&] {
         fs::create_symlink(target, logo);
         // Creating the link renewed the folder's time; setting it back makes the folder old
         // again, so the next step must be noticed through the link's target.
         set_mtime(install.logo_dir(), 1767225600);
       },
       kPackaged + "marca.png"},
      {"its target written", [&] { write_file(target, "png"); set_mtime(target, 1767225600); },
       uploaded + "18867251edfa0000"},
      {"uploads folder gone", [&] { fs::remove_all(uploads); }, kPackaged + "marca.png"},
      {"uploads again", [&] { write_file(logo, "png"); set_mtime(logo, 1767225601); }, uploaded + "188672522994ca00"},
  };
  for (const auto& step : steps) {
    step.change();
    // The second call, with nothing changed in between, checks that a remembered answer equals the
    // one just worked out.
    for (int call = 0; call < 2; ++call) EXPECT_EQ(ra::image_url("marca.png"), step.url) << step.what << " " << call;
  }
}

// Only the last dot of the last path component counts, and the result is in lower case. A name
// that merely begins with a dot has no suffix, nor does a file whose folder has the dot.
TEST(WebRuntimeAssets, SuffixOf) {
  EXPECT_EQ(ra::suffix_of("a/b/Estilo.CSS"), ".css");
  EXPECT_EQ(ra::suffix_of("x.css.gz"), ".gz");
  EXPECT_EQ(ra::suffix_of(".png"), "");
  EXPECT_EQ(ra::suffix_of("pasta.d/arquivo"), "");
}

}  // namespace
