// Damaged packages and stage files as the global administrator meets them on
// the apply route: a 409 in the channel's Portuguese words, the same words in
// the status record, neither holding a server path or the system's own text
// (those are the log's), and nothing of the installation touched.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/update_world.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Drives update packages through the download and apply routes as a signed-in administrator and
// checks the answer, the status record, the log and the disk after the refusal. Each table row is
// published, downloaded and then applied; some rows change the stage folder between the last two
// steps, because their package is a good one. For file errors the log must hold the system text
// and the stage path that the answer leaves out. The installation is compared with a snapshot
// taken before the loop.
const std::string ROOT = "esus-quorvel-7.2.0-windows-x64";
const std::string MANIFEST = R"({"name":"esus-quorvel-selvan-build","version":"7.2.0","platform":"windows-x64"})";
const std::string INTEGRITY = R"({"schema":1,"app_version":"7.2.0","platform":"windows-x64","files":[]})";

ZipItem item(const std::string& path, const std::string& data) {
  ZipItem i;
  i.name = ROOT + "/" + path;
  i.data = data;
  return i;
}

ZipItem folder(const std::string& path) { return ZipItem::folder(ROOT + "/" + path); }

// An archive that extracts as far as its own fault: the root folder and the
// installer first.
std::string installable(std::vector<ZipItem> more) {
  std::vector<ZipItem> items = {ZipItem::folder(ROOT + "/"), item("install/install-windows.ps1", "x")};
  for (auto& m : more) items.push_back(std::move(m));
  return build_zip(items);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the installation with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders get a marker, so an empty folder added or removed also changes the map.
    out[fs::relative(e.path(), root).generic_string()] = e.is_regular_file() ? read_all(e.path()) : "<pasta>";
  }
  return out;
}

// Where `text` shows the server's side: a path of the test's folders, or the
// system's English text of a file error.
std::string leak_in(const std::string& text, const fs::path& server_folder) {
  // Returns the text it found and not a bool, so a failed comparison with "" prints what leaked.
  if (text.find(server_folder.string()) != std::string::npos) return server_folder.string();
  for (int code : {ENOENT, ENOTDIR, EEXIST, EISDIR, ENAMETOOLONG, EACCES, ENOSPC, EIO}) {
    const std::string english = std::generic_category().message(code);
    if (text.find(english) != std::string::npos) return english;
  }
  for (const char* library : {"filesystem error", "cannot "}) {
    if (text.find(library) != std::string::npos) return library;
  }
  return "";
}

class DamagedPackages : public WebDatabase {
protected:
  void SetUp() override { app_ = installed_app(); }

  // Members are destroyed in reverse order, so the fixture lets go of the application before the
  // two objects declared above it.
  WebInstall install_;
  UpdateWorld world_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(DamagedPackages, AreRefusedInTheChannelsWordsWithTheServersSideLeftToTheLog) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const fs::path stage = world_.stage();
  const fs::path server_folder = stage.parent_path().parent_path();  // holds the stage and the installation
  PackageOptions good;
  good.files = minimal_release_files();
  const std::string signed_package = build_package(world_.key(), good);

  ZipItem root_as_file;
  root_as_file.name = ROOT;
  root_as_file.data = "x";
  // The length is passed because the constructor from a C string would stop at the NUL; app/a, the
  // NUL and b make 7 bytes.
  ZipItem nul_name = item(std::string("app/a\0b", 7), "x");
  nul_name.flags = 0;  // a code page 437 name
  std::string deep;
  // 1500 times 3 gives 4500 characters, past Linux's usual path limit of 4096, while the single
  // names of two characters stay far below the usual 255 for one name. The 300-letter name in the
  // table tests that other limit.
  for (int i = 0; i < 1500; ++i) deep += "ab/";

  struct Case {
    const char* name;
    std::string package;
    std::function<void()> after_download;  // a change to the stage folder once the package is there
    std::string detail;
    std::string logged;  // the system's text the log keeps ("" when the failure is not a file error)
  };
  const std::string missing = std::generic_category().message(ENOENT);
  const std::string not_dir = std::generic_category().message(ENOTDIR);
  const std::string exists = std::generic_category().message(EEXIST);
  const std::string too_long = std::generic_category().message(ENAMETOOLONG);
  // The first five rows follow the order in which the files are asked for: main manifest, signed
  // manifest, signature. After them, a folder or a deeper path that meets a file expects ENOTDIR,
  // and a file whose path is taken expects EEXIST. The root-as-file row calls build_zip itself,
  // because installable would put the root folder in front.
  const std::vector<Case> cases = {
      {"no main manifest", installable({}), {}, "manifest.json ausente no pacote.", missing},
      {"a folder for the main manifest", installable({folder("manifest.json/")}), {}, "manifest.json ausente no pacote.",
       missing},
      {"no signed manifest", installable({item("manifest.json", MANIFEST)}), {},
       "integrity_manifest.json ausente no pacote.", missing},
      {"a file where the config folder goes", installable({item("manifest.json", MANIFEST), item("app/config", "x")}),
       {}, "integrity_manifest.json ausente no pacote.", missing},
      {"no signature",
       installable({item("manifest.json", MANIFEST), item("app/config/integrity_manifest.json", INTEGRITY)}), {},
       "integrity_manifest.sig ausente no pacote.", missing},
      {"a folder entry over a file", installable({item("app/x", "1"), folder("app/x/")}), {},
       "Arquivo no lugar de uma pasta no pacote: " + ROOT + "/app/x", not_dir},
      {"an entry below a file", installable({item("app/x", "1"), item("app/x/y", "2")}), {},
       "Arquivo no lugar de uma pasta no pacote: " + ROOT + "/app/x/y", not_dir},
      {"the root folder as a file", build_zip({root_as_file, item("install/install-windows.ps1", "x")}), {},
       "Arquivo no lugar de uma pasta no pacote: " + ROOT + "/install/install-windows.ps1", not_dir},
      {"the same file twice", installable({item("app/x", "1"), item("app/x", "2")}), {},
       "Caminho repetido no pacote: " + ROOT + "/app/x", exists},
      {"a file over a folder entry", installable({folder("app/x/"), item("app/x", "1")}), {},
       "Caminho repetido no pacote: " + ROOT + "/app/x", exists},
      {"a file over the folder of an earlier entry", installable({item("app/x/y", "1"), item("app/x", "2")}), {},
       "Caminho repetido no pacote: " + ROOT + "/app/x", exists},
      {"a name past the file system's limit", installable({item("app/" + std::string(300, 'n'), "1")}), {},
       "Nome de entrada longo demais no pacote.", too_long},
      {"a path past the file system's limit", installable({item(deep + "c", "1")}), {},
       "Nome de entrada longo demais no pacote.", too_long},
      {"a NUL inside a name", installable({nul_name}), {}, "Nome de entrada inválido no pacote.", ""},
      {"the download's record gone", signed_package, [&] { fs::remove(stage / "channel.json"); },
       "Nenhum pacote baixado: o registro do download (channel.json) não está na pasta de atualização.", missing},
      {"a folder where the helper's copy goes", signed_package, [&] { fs::create_directory(stage / "apply-helper.ps1"); },
       "Falha ao gravar apply-helper.ps1 na pasta de atualização: uma pasta ocupa o lugar de um arquivo.",
       std::generic_category().message(EISDIR)},
  };
  const auto installation = tree(world_.release_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the "ready" status and the failure message that the previous row left in the record.
    world_.write_state({{"status", "idle"}});
    world_.server().publish("7.2.0", c.package);
    // The download succeeds for damaged packages too; their content is judged on apply. ASSERT
    // ends the test here, since without a package the checks below mean nothing.
    ASSERT_EQ(admin.send("POST", "/api/admin/updates/download", {{"x-csrf-token", token}}).status, 200);
    if (c.after_download) c.after_download();
    const auto tasks_before = world_.tasks().calls().size();
    // Created after the download, so that the capture covers the apply request.
    LogCapture log(log::channel("app.update_channel"));

    const Answer a = admin.send("POST", "/api/admin/updates/apply", {{"x-csrf-token", token}});
    EXPECT_EQ(a.status, 409) << a.body;
    const std::string detail = a.json_body().value("detail", std::string());
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(leak_in(detail, server_folder), "");

    const ujson status = admin.get("/api/admin/updates/status").json_body();
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["message"], "A aplicação não foi iniciada: " + c.detail);
    // The raw record is searched as well, so a path in a member other than the message is found
    // too.
    EXPECT_EQ(leak_in(read_all(stage / "state.json"), server_folder), "");

    // The task list is shared by the rows, so the count from before the request is the measure; a
    // refused apply must not add a call.
    EXPECT_EQ(world_.tasks().calls().size(), tasks_before);
    EXPECT_FALSE(fs::exists(stage / "apply.ps1"));
    EXPECT_EQ(tree(world_.release_root()), installation);

    const std::string line = log.entry_starting("warning|Falha ao aplicar a atualizacao; a aplicacao nao foi iniciada");
    // substr counts bytes, so the piece can end inside a letter: in "Nome de entrada inválido"
    // byte 20 is the first half of á. The search compares bytes too, so it still matches.
    EXPECT_NE(line.find(c.detail.substr(0, 20)), std::string::npos) << line;
    if (!c.logged.empty()) {
      EXPECT_NE(line.find(c.logged), std::string::npos) << line;
      EXPECT_NE(line.find(stage.string()), std::string::npos) << line;
    }
    std::error_code ec;
    // Removes the folder that the helper row made, or a helper file, so that neither stands in the
    // way of a following row. The error_code form reports a failure without throwing.
    fs::remove_all(stage / "apply-helper.ps1", ec);
  }
}

}  // namespace
}  // namespace quorvel::testing
