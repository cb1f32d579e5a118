// Packaged, versioned and uploaded assets: headers, gzip siblings, the memo,
// the three 404 texts, the catch-all and the public-asset test of the outer
// middleware. The fixture (app_fixtures.hpp) installs a folder of its own
// (WebInstall).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app_fixtures.hpp"
#include "config/version.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/static_assets.hpp"

namespace fs = std::filesystem;
namespace main_ = quorvel::web;
using json = nlohmann::ordered_json;
using quorvel::testing::Answer;
using quorvel::testing::set_mtime;
using quorvel::testing::WebClient;
using quorvel::testing::WebStaticAssets;
using quorvel::testing::write_file;

namespace {

TEST_F(WebStaticAssets, VersionedAndPlainPathsGiveTheSameFileAndHeaders) {
  WebClient c(app_);
  Answer a = c.get("/home/assets-v/v1/css/app.css");
  Answer b = c.get("/home/assets-v/outra-versao/css/app.css");
  Answer d = c.get("/assets-v/x/css/app.css");
  Answer e = c.get("/assets/css/app.css");
  for (const Answer* x : {&a, &b, &d, &e}) {
    EXPECT_EQ(x->status, 200);
    EXPECT_EQ(x->body, "body{color:red}");
    EXPECT_EQ(x->header("content-type"), "text/css");
    EXPECT_EQ(x->header("etag"), a.header("etag"));
    EXPECT_EQ(x->header("cache-control"), "public, max-age=3600");
    EXPECT_EQ(x->header("accept-ranges"), "bytes");
    EXPECT_EQ(x->header("last-modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
    EXPECT_EQ(x->header("x-content-type-options"), "nosniff");
    // Assets pass the outer middleware untouched: no product headers.
    EXPECT_FALSE(x->headers.has("x-quorvel-product"));
  }
  EXPECT_EQ(a.header("etag"), "\"188672520bc76500-f\"");
  // Conditional requests are not evaluated.
  EXPECT_EQ(c.get("/assets/css/app.css", {{"if-none-match", a.header("etag")}}).status, 200);
  // HEAD is answered like GET.
  Answer h = c.send("HEAD", "/home/assets/css/app.css");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("etag"), a.header("etag"));
}

TEST_F(WebStaticAssets, CacheLifetimeAndMediaTypeBySuffix) {
  WebClient c(app_);
  Answer j = c.get("/assets/data/x.json");
  EXPECT_EQ(j.header("content-type"), "application/json");
  EXPECT_FALSE(j.headers.has("cache-control"));
  EXPECT_EQ(c.get("/assets/img/logo.png").header("cache-control"), "public, max-age=3600");
  Answer m = c.get("/assets/js/app.js.map");
  EXPECT_EQ(m.status, 200);
  EXPECT_FALSE(m.headers.has("content-type"));
  // A suffix written in capitals counts as lower case; the file is looked up as named.
  write_file(install_.public_dir() / "css" / "GRANDE.CSS", "x");
  EXPECT_EQ(c.get("/assets/css/GRANDE.CSS").header("content-type"), "text/css");
}

TEST_F(WebStaticAssets, GzipSiblingOnlyWhenAcceptedAndNotOlder) {
  const fs::path css = install_.public_dir() / "css" / "app.css";
  write_file(fs::path(css.string() + ".gz"), "GZ-BYTES");
  set_mtime(fs::path(css.string() + ".gz"), 1767225700);
  WebClient c(app_);
  Answer gz = c.get("/assets/css/app.css", {{"accept-encoding", "br, gzip;q=0.5"}});
  EXPECT_EQ(gz.body, "GZ-BYTES");
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.header("last-modified"), "Thu, 01 Jan 2026 00:01:40 GMT");
  Answer plain = c.get("/assets/css/app.css", {{"accept-encoding", "br, x-gzip, *"}});
  EXPECT_EQ(plain.body, "body{color:red}");
  EXPECT_FALSE(plain.headers.has("vary"));
  // An older sibling is ignored.
  set_mtime(fs::path(css.string() + ".gz"), 1767225000);
  EXPECT_EQ(c.get("/assets/css/app.css", {{"accept-encoding", "gzip"}}).body, "body{color:red}");
  // The sibling itself is not an allowed name.
  EXPECT_EQ(c.get("/assets/css/app.css.gz").json_body()["detail"], "Arquivo nao encontrado.");
}

TEST_F(WebStaticAssets, TheThreeNotFoundTexts) {
  WebClient c(app_);
  struct Case {
    std::string method, target, detail;
  } cases[] = {
      {"GET", "/assets/../segredo.json", "Arquivo não encontrado."},
      {"GET", "/assets/%2e%2e/segredo.json", "Arquivo não encontrado."},
      {"GET", "/segredo.exe", "Recurso não encontrado."},
      {"GET", "/assets/page.html", "Arquivo nao encontrado."},
      {"GET", "/assets/css/nada.css", "Arquivo nao encontrado."},
      {"GET", "/runtime-assets/logos/x.svg", "Arquivo nao encontrado."},
      {"GET", "/home/runtime-assets/logos/nada.png", "Arquivo nao encontrado."},
      {"GET", "/pagina-inexistente", "Recurso não encontrado."},
      {"POST", "/assets-nao/x.css", "Recurso não encontrado."},
      {"PUT", "/qualquer", "Recurso não encontrado."},
      {"DELETE", "/css/app.css", "Recurso não encontrado."},
  };
  for (const auto& k : cases) {
    Answer a = c.send(k.method, k.target);
    EXPECT_EQ(a.status, 404) << k.target;
    EXPECT_EQ(a.json_body(), json({{"detail", k.detail}})) << k.target;
  }
  // The catch-all serves a public file by any path; HEAD there is 405.
  EXPECT_EQ(c.get("/img/logo.png").body, "PNG");
  Answer head = c.send("HEAD", "/pagina-inexistente");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(c.send("PATCH", "/home").status, 405);
}

// A public file the catch-all serves by its path is answered as the server's
// I/O thread answers it, as a packaged asset is: no worker needed, whatever
// the workers hold. What it does not serve as a file (a path with no file, a
// suffix it does not serve, another method) goes to a worker, as before.
TEST_F(WebStaticAssets, TheCatchAllAnswersAPublicFileWithoutAWorker) {
  WebClient c(app_);
  const struct {
    std::string method, target;
    int status;
    bool on_io;
  } cases[] = {
      {"GET", "/css/app.css", 200, true},
      {"GET", "/img/logo.png", 200, true},
      {"GET", "/assets/css/app.css", 200, true},
      {"GET", "/css/nada.css", 404, false},
      {"GET", "/pagina-inexistente", 404, false},
      {"GET", "/segredo.exe", 404, false},
      {"DELETE", "/css/app.css", 404, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    const Answer a = c.send(k.method, k.target);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.on_io, k.on_io);
  }
}

TEST_F(WebStaticAssets, UploadedLogosAndTheMemo) {
  write_file(install_.logo_dir() / "Marca.PNG", "LOGO");
  WebClient c(app_);
  Answer logo = c.get("/home/runtime-assets/logos/Marca.PNG");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("content-type"), "image/png");
  EXPECT_EQ(logo.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(logo.body, "LOGO");
  EXPECT_EQ(c.get("/runtime-assets/logos/Marca.PNG").header("x-content-type-options"), "nosniff");

  // Same size and modification time: still the remembered bytes.
  const fs::path f = install_.public_dir() / "data" / "x.json";
  set_mtime(f, 1767225600);
  EXPECT_EQ(c.get("/assets/data/x.json").body, "{\"a\":1}");
  write_file(f, "{\"b\":2}");
  set_mtime(f, 1767225600);
  EXPECT_EQ(c.get("/assets/data/x.json").body, "{\"a\":1}");
  set_mtime(f, 1767225601);
  EXPECT_EQ(c.get("/assets/data/x.json").body, "{\"b\":2}");
}

// The path as named is resolved again whenever it no longer leads to the
// file found last time: a link moved out of the folder is refused, a file
// replaced by another is served, each answer byte for byte as when first built.
TEST_F(WebStaticAssets, RememberedPathsFollowLinksAndReplacedFiles) {
  const fs::path inside = install_.public_dir() / "css" / "dentro.css";
  const fs::path outside = install_.root() / "fora.css";
  const fs::path link = install_.public_dir() / "css" / "ligado.css";
  write_file(inside, "a{}");
  write_file(outside, "fora{}");
  fs::create_symlink(inside, link);
  WebClient c(app_);
  const Answer first = c.get("/assets/css/ligado.css");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "a{}");
  for (int again = 0; again < 2; ++again) {
    const Answer same = c.get("/assets/css/ligado.css");
    EXPECT_EQ(same.status, first.status);
    EXPECT_EQ(same.body, first.body);
    EXPECT_EQ(same.headers.size(), first.headers.size());
    for (const auto& [name, value] : first.headers) EXPECT_EQ(same.header(name), value) << name;
  }
  struct Step {
    std::function<void()> change;
    int status;
    std::string body;
  } steps[] = {
      {[&] { fs::remove(link); fs::create_symlink(outside, link); }, 404, ""},
      {[&] { fs::remove(link); fs::create_symlink(inside, link); }, 200, "a{}"},
      {[&] { fs::remove(inside); write_file(inside, "b{color:blue}"); }, 200, "b{color:blue}"},
      {[&] { fs::remove(inside); }, 404, ""},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    const Answer a = c.get("/assets/css/ligado.css");
    EXPECT_EQ(a.status, steps[i].status) << i;
    if (steps[i].status == 200) {
      EXPECT_EQ(a.body, steps[i].body) << i;
    }
  }
}

TEST_F(WebStaticAssets, LargeFilesAreStreamedWithRanges) {
  const fs::path exact = install_.public_dir() / "big" / "exato.pdf";
  const fs::path over = install_.public_dir() / "big" / "maior.pdf";
  write_file(exact, std::string(main_::detail::MEMORY_STATIC_MAX_BYTES, 'a'));
  write_file(over, std::string(main_::detail::MEMORY_STATIC_MAX_BYTES + 1, 'b'));
  WebClient c(app_);
  Answer in_memory = c.get("/assets/big/exato.pdf");
  EXPECT_FALSE(in_memory.streamed);
  EXPECT_EQ(in_memory.body.size(), main_::detail::MEMORY_STATIC_MAX_BYTES);
  Answer streamed = c.get("/assets/big/maior.pdf");
  EXPECT_TRUE(streamed.streamed);
  EXPECT_EQ(streamed.header("content-type"), "application/pdf");
  EXPECT_EQ(streamed.header("x-content-type-options"), "nosniff");
  Answer part = c.get("/assets/big/maior.pdf", {{"range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 10-19/4194305");
  // A range with a stale If-Range gets the whole file.
  EXPECT_EQ(c.get("/assets/big/maior.pdf", {{"range", "bytes=10-19"}, {"if-range", "\"x\""}}).status, 200);
}

// The bytes of a streamed answer.
std::string streamed_body(const Answer& a) {
  struct Sink : quorvel::http::BodyWriter {
    std::string out;
    bool write(std::string_view chunk) override {
      out.append(chunk);
      return true;
    }
    bool open() const override { return true; }
  } sink;
  if (a.stream) a.stream(sink);
  return sink.out;
}

// A streamed file whose byte i is 'a' + i % 26: one range gives one body,
// several give one part each, in file order, overlapping and adjacent ones
// joined. The last two bytes (4194303 and 4194304) are 'j' and 'k'.
TEST_F(WebStaticAssets, SeveralRangesOfAStreamedFileComeAsParts) {
  std::string bytes(main_::detail::MEMORY_STATIC_MAX_BYTES + 1, ' ');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_file(install_.public_dir() / "big" / "letras.pdf", bytes);
  WebClient c(app_);
  struct Case {
    std::string range;
    std::vector<std::pair<std::string, std::string>> parts;  // (Content-Range, bytes)
  };
  const std::vector<Case> cases = {
      {"bytes=0-1,2-3", {{"bytes 0-3/4194305", "abcd"}}},
      {"bytes=30-32, 0-1,31-33", {{"bytes 0-1/4194305", "ab"}, {"bytes 30-33/4194305", "efgh"}}},
      {"bytes=-2,0-0", {{"bytes 0-0/4194305", "a"}, {"bytes 4194303-4194304/4194305", "jk"}}},
      {"bytes=5-5,9999999-", {{"bytes 5-5/4194305", "f"}}},  // a range past the end is left out
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    const Answer a = c.get("/assets/big/letras.pdf", {{"range", k.range}});
    EXPECT_EQ(a.status, 206);
    const std::string body = streamed_body(a);
    EXPECT_EQ(a.header("content-length"), std::to_string(body.size()));
    if (k.parts.size() == 1) {
      EXPECT_EQ(a.header("content-type"), "application/pdf");
      EXPECT_EQ(a.header("content-range"), k.parts[0].first);
      EXPECT_EQ(body, k.parts[0].second);
      continue;
    }
    const std::string type = a.header("content-type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    EXPECT_EQ(a.header("content-range"), "");
    std::string expected;
    for (const auto& [range, piece] : k.parts) {
      expected += (expected.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: application/pdf\r\n" +
                  "Content-Range: " + range + "\r\n\r\n" + piece;
    }
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(body, expected);
  }
  // A header that does not parse, or names no byte of the file, gets the whole file.
  for (const std::string range : {"bytes=0-1,x", "bytes=9999999-", "items=0-1"}) {
    const Answer a = c.get("/assets/big/letras.pdf", {{"range", range}});
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_EQ(a.header("content-length"), "4194305") << range;
  }
}

TEST_F(WebStaticAssets, PublicAssetTest) {
  EXPECT_TRUE(main_::_is_public_asset_request("home/assets/css/a.css"));
  EXPECT_TRUE(main_::_is_public_asset_request("/runtime-assets/logos/A.PNG"));
  EXPECT_TRUE(main_::_is_public_asset_request("//assets-v/x/a.woff2"));
  EXPECT_FALSE(main_::_is_public_asset_request("/home/assets/a.css.gz"));
  EXPECT_FALSE(main_::_is_public_asset_request("/img/logo.png"));
  EXPECT_FALSE(main_::_is_public_asset_request("/runtime-assets/logos/a.svg"));
  EXPECT_FALSE(main_::_is_public_asset_request(""));
}

}  // namespace
