// Safe extraction of crafted archives, the signed manifest checks and the
// canonical form the signature covers.
#include <gtest/gtest.h>

#include <fstream>

#include "support/update_world.hpp"
#include "update/errors.hpp"
#include "update/package.hpp"
#include "update/zip_reader.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::build_package;
using testing::build_zip;
using testing::PackageOptions;
using testing::ujson;
using testing::UpdateWorld;
using testing::ZipItem;

// Builds archives in memory, writes them as package.archive into the stage folder of an
// UpdateWorld, and compares what extraction and verification report with an expected text. The
// helpers that run the code turn exceptions into strings, so a table row can name its outcome.
// Extraction has to come first, because verify_package works on the root folder that
// extract_windows returns. Cases of one test share a world, so they also rely on a new extraction
// clearing the output of the one before.
const std::string ROOT = "esus-quorvel-7.2.0-windows-x64/";

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ZipItem file(const std::string& name, const std::string& data) {
  ZipItem i;
  i.name = name;
  i.data = data;
  return i;
}

// The root folder and the installer go in front, so an archive is refused for the entries in
// `more` and not for a missing installer. Both count towards the limits: two entries, and one byte
// for the installer's "x".
std::vector<ZipItem> installable(std::vector<ZipItem> more) {
  std::vector<ZipItem> items = {ZipItem::folder(ROOT), file(ROOT + "install/install-windows.ps1", "x")};
  for (auto& m : more) items.push_back(std::move(m));
  return items;
}

// The refusal message, "ok", or "error: <kind>" for an underlying failure.
std::string extract(UpdateWorld& world, const std::string& zip, const ExtractLimits& limits = {}) {
  const fs::path archive = world.stage() / "package.archive";
  write_bytes(archive, zip);
  try {
    // fs::filesystem_error derives from std::system_error, so a failed file operation ends in the
    // last handler. Exceptions of other types escape and fail the test.
    detail::extract_with_limits(archive, world.stage() / "extracted", "7.2.0", {}, limits);
    return "ok";
  } catch (const UpdateError& e) {
    return e.what();
  } catch (const ZipError&) {
    return "error: archive";
  } catch (const std::system_error&) {
    return "error: file";
  }
}

// Every regular file and folder below the extraction folder.
std::vector<std::string> extracted(const UpdateWorld& world) {
  std::vector<std::string> out;
  const fs::path base = world.stage() / "extracted";
  if (!fs::exists(base)) return out;
  for (auto& e : fs::recursive_directory_iterator(base)) out.push_back(fs::relative(e.path(), base).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdatePackage, TheNameRuleRefusesEscapesAndCollapsesTheRest) {
  // Empty and "." pieces drop out: "a//b/./c/" splits into a, "", b, ".", c, "" and leaves a, b,
  // c. A backslash separates like a slash, so both spellings meet the same checks.
  EXPECT_EQ(safe_archive_name("a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(safe_archive_name("a\\b"), (std::vector<std::string>{"a", "b"}));
  // Four kinds of refusal are mixed here: a leading separator of either sort, a ".." piece even
  // when the path would stay inside, a colon in a piece, and names such as "./" that have nothing
  // left after the collapse.
  for (const char* bad : {"/etc/passwd", "\\x", "a/../b", "..", "", "./", "C:/x", "a/b:c", "."}) {
    EXPECT_THROW(safe_archive_name(bad), UpdateError) << bad;
  }
}

TEST(UpdatePackage, CraftedArchivesAreRefusedBeforeAnythingLeavesTheTarget) {
  UpdateWorld world;
  ZipItem link = file(ROOT + "app/link", "/etc/passwd");
  // In a ZIP entry made on Unix the file mode sits in the upper 16 bits of the external
  // attributes. 0120777 is a symbolic link with mode 777, and the entry's data is the link's
  // target.
  link.external = 0120777u << 16;
  ZipItem dos_link = link;  // made on MS-DOS, the type bits still count
  dos_link.made_by = 20;
  ZipItem device = file(ROOT + "app/dev", "");
  device.external = 020644u << 16;
  ZipItem bad_crc = file(ROOT + "app/a.txt", "conteudo");
  bad_crc.crc = 1234;
  ZipItem longer = file(ROOT + "app/a.txt", "conteudo longo");
  // The data has 14 bytes and the header says 4; `shorter` is the opposite, 3 bytes declared as
  // 40. Both must end as archive errors, so the size has to match exactly and not just stay under
  // a bound.
  longer.declared_size = 4;
  ZipItem shorter = file(ROOT + "app/a.txt", "abc");
  shorter.declared_size = 40;
  ZipItem deflated_lie = file(ROOT + "app/b.txt", std::string(5000, 'z'));
  deflated_lie.deflate = true;
  deflated_lie.declared_size = 100;
  ZipItem encrypted = file(ROOT + "app/c.txt", "x");
  encrypted.flags |= 1;
  ZipItem windows = file(ROOT + "app/w.txt", "w");
  windows.made_by = 20;
  windows.external = 0x20;  // archive attribute only
  // The literal is split because a hex escape takes as many hex digits as follow, so \x87a would
  // be read as one escape. With flags at 0 the UTF-8 bit is clear, and the name is decoded from
  // code page 437.
  ZipItem latin = file("esus-quorvel-7.2.0-windows-x64/app/\x87" "a.txt", "x");  // code page 437: ç
  latin.flags = 0;
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"traversal", installable({file(ROOT + "../../fora.txt", "x")}), "Pacote contém caminho inválido."},
      {"absolute", installable({file("/tmp/fora.txt", "x")}), "Pacote contém caminho inválido."},
      {"drive", installable({file(ROOT + "C:x", "x")}), "Pacote contém caminho inválido."},
      {"outside the root", installable({file("outra-pasta/x", "x")}), "Pacote contém arquivo fora da pasta de release."},
      {"other version", installable({file("esus-quorvel-7.3.0-windows-x64/x", "x")}),
       "Pacote contém arquivo fora da pasta de release."},
      {"symlink", installable({link}), "Pacote contém link simbólico."},
      {"symlink from dos", installable({dos_link}), "Pacote contém link simbólico."},
      {"device", installable({device}), "Pacote contém entrada que não é arquivo nem pasta."},
      {"crc", installable({bad_crc}), "error: archive"},
      {"longer than declared", installable({longer}), "error: archive"},
      {"shorter than declared", installable({shorter}), "error: archive"},
      {"deflate past its size", installable({deflated_lie}), "error: archive"},
      {"encrypted", installable({encrypted}), "error: archive"},
      {"same name twice", installable({file(ROOT + "app/x", "1"), file(ROOT + "app/x", "2")}), "error: file"},
      {"no installer", {ZipItem::folder(ROOT), file(ROOT + "app/x", "1")}, "Instalador Windows ausente no pacote."},
      {"windows archive", installable({windows}), "ok"},
      {"backslashes", installable({file("esus-quorvel-7.2.0-windows-x64\\app\\d.txt", "d")}), "ok"},
      {"code page 437", installable({latin}), "ok"},
  };
  // The prefix check also runs after a refusal, because entries in front of the bad one may
  // already be on disk. It leaves out the trailing slash of ROOT, as the root folder itself is
  // among the paths.
  for (const Case& c : cases) {
    EXPECT_EQ(extract(world, build_zip(c.items)), c.outcome) << c.name;
    for (const auto& path : extracted(world)) {
      EXPECT_EQ(path.rfind("esus-quorvel-7.2.0-windows-x64", 0), 0u) << c.name << ": " << path;
    }
  }
  // From the root folder inside extracted, the two ".." steps of the traversal case lead to the
  // stage folder, so this is where fora.txt would land.
  EXPECT_FALSE(fs::exists(world.stage() / "fora.txt"));
  extract(world, build_zip(installable({file("esus-quorvel-7.2.0-windows-x64\\app\\d.txt", "d"), latin})));
  EXPECT_TRUE(fs::exists(world.stage() / "extracted" / ROOT / "app" / "d.txt"));
  EXPECT_TRUE(fs::exists(world.stage() / "extracted" / ROOT / "app" / "ça.txt"));
  EXPECT_EQ(fs::status(world.stage() / "extracted").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(UpdatePackage, TheLimitsHoldAtTheirBoundaries) {
  UpdateWorld world;
  const ExtractLimits small{4, 100};
  std::vector<ZipItem> four = installable({file(ROOT + "a", std::string(40, 'a')), file(ROOT + "b", std::string(59, 'b'))});
  EXPECT_EQ(extract(world, build_zip(four), small), "ok");  // 4 entries, 0 + 1 + 40 + 59 = 100 bytes
  // b grows from 59 to 60 bytes and the total to 101, one over the limit. The entry count stays at
  // 4, so the byte limit alone can refuse.
  four.back().data += "b";
  EXPECT_EQ(extract(world, build_zip(four), small), "Pacote expandido excede o limite.");
  EXPECT_TRUE(fs::exists(world.stage() / "extracted" / ROOT / "a"));  // the entries before it stay
  // Two entries from installable plus three make 5 against a limit of 4. The count is refused
  // before a file is written, and the empty listing also shows that the `a` kept by the previous
  // run is gone.
  std::vector<ZipItem> five = installable({file(ROOT + "a", ""), file(ROOT + "b", ""), file(ROOT + "c", "")});
  EXPECT_EQ(extract(world, build_zip(five), small), "Pacote contém arquivos demais.");
  EXPECT_TRUE(extracted(world).empty());
}

TEST(UpdatePackage, TheTargetMustBeTheStageFoldersOwnExtractionFolder) {
  UpdateWorld world;
  write_bytes(world.stage() / "package.archive", build_zip(installable({})));
  auto refusal = [&](const fs::path& target) {
    try {
      extract_windows(world.stage() / "package.archive", target, "7.2.0", {});
      return std::string("ok");
    } catch (const UpdateError& e) {
      return std::string(e.what());
    }
  };
  // Both the name and the parent count: first a different name inside the stage folder, then the
  // right name one level too high.
  EXPECT_EQ(refusal(world.stage() / "outra"), "Destino de extração não corresponde à pasta protegida.");
  EXPECT_EQ(refusal(world.stage().parent_path() / "extracted"), "Destino de extração não corresponde à pasta protegida.");
  fs::create_directories(world.stage().parent_path() / "alvo");
  fs::create_directory_symlink(world.stage().parent_path() / "alvo", world.stage() / "extracted");
  EXPECT_EQ(refusal(world.stage() / "extracted"), "Destino de extração inválido ou redirecionado.");
  fs::remove(world.stage() / "extracted");
  write_bytes(world.stage() / "extracted", "arquivo");
  EXPECT_EQ(refusal(world.stage() / "extracted"), "Destino de extração não é uma pasta.");
  fs::remove(world.stage() / "extracted");
  fs::create_directories(world.stage() / "extracted" / "velho");
  EXPECT_EQ(refusal(world.stage() / "extracted"), "ok");
  EXPECT_FALSE(fs::exists(world.stage() / "extracted" / "velho"));  // a new extraction starts empty
}

// Extracts and verifies a package built with `o`; the refusal or "ok".
std::string verify(UpdateWorld& world, PackageOptions o) {
  // The minimal set is filled in only for an empty map, so a case that wants to change one file
  // has to load the whole set first.
  if (o.files.empty()) o.files = testing::minimal_release_files();
  write_bytes(world.stage() / "package.archive", build_package(world.key(), o));
  try {
    const fs::path root = extract_windows(world.stage() / "package.archive", world.stage() / "extracted", o.version, {});
    const std::string hash = verify_package(root, ujson{{"version", o.version}, {"platform", "windows-x64"}}, {});
    EXPECT_EQ(hash.size(), 64u);
    return "ok";
  } catch (const UpdateError& e) {
    return e.what();
  } catch (const ContentError&) {
    return "error: content";
  }
}

TEST(UpdatePackage, EveryFileIsCheckedAgainstTheSignedManifest) {
  UpdateWorld world;
  struct Case {
    std::string name;
    std::function<void(PackageOptions&)> edit;
    std::string outcome;
  };
  // Edits through edit_signed expect a refusal about the manifest's content and not about its
  // signature, so the builder has to sign after editing.
  const std::vector<Case> cases = {
      {"good", [](PackageOptions&) {}, "ok"},
      {"another salt length", [](PackageOptions& o) { o.salt_length = 32; }, "Assinatura do pacote não confere."},
      {"other bytes signed", [](PackageOptions& o) { o.sign_other_bytes = true; }, "Assinatura do pacote não confere."},
      {"schema 2", [](PackageOptions& o) { o.edit_signed = [](ujson& m) { m["schema"] = 2; }; },
       "Manifesto de integridade incompatível."},
      {"files empty", [](PackageOptions& o) { o.edit_signed = [](ujson& m) { m["files"] = ujson::array(); }; },
       "Lista de arquivos assinados ausente."},
      {"files object", [](PackageOptions& o) { o.edit_signed = [](ujson& m) { m["files"] = ujson::object({{"a", 1}}); }; },
       "Lista de arquivos assinados ausente."},
      {"item not object", [](PackageOptions& o) { o.edit_signed = [](ujson& m) { m["files"].push_back(5); }; },
       "Item inválido no manifesto assinado."},
      {"duplicate", [](PackageOptions& o) {
         o.edit_signed = [](ujson& m) {
           ujson twin = m["files"][0];
           std::string p = twin["path"];
           // Turns a path such as app/x into app//x, another string for the same file once the
           // name is collapsed, so comparing raw strings would miss the duplicate. The first
           // listed path needs a slash: without one, find gives npos, npos + 1 wraps to 0 and the
           // twin would be a different path.
           twin["path"] = p.substr(0, p.find('/')) + "//" + p.substr(p.find('/') + 1);
           m["files"].push_back(twin);
         };
       }, "Arquivo duplicado no manifesto assinado."},
      {"upper-case hash", [](PackageOptions& o) {
         o.edit_signed = [](ujson& m) {
           std::string h = m["files"][0]["sha256"];
           // The upper-case digits stand for the same digest, so the refusal shows that the
           // comparison is case-sensitive. The cast matters because toupper is undefined for a
           // negative char.
           for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           m["files"][0]["sha256"] = h;
         };
       }, "Hash de arquivo do pacote não confere."},
      {"wrong size", [](PackageOptions& o) { o.edit_signed = [](ujson& m) { m["files"][0]["size"] = 1; }; },
       "Arquivo do pacote ausente ou modificado."},
      {"listed but missing", [](PackageOptions& o) {
         o.edit_signed = [](ujson& m) { m["files"].push_back({{"path", "app/nao-existe"}, {"size", 0}, {"sha256", ""}}); };
       }, "Arquivo do pacote ausente ou modificado."},
      {"unsigned file", [](PackageOptions& o) { o.unlisted = {"app/templates/panel.html"}; }, "Pacote contém arquivo não assinado."},
      {"installer not listed", [](PackageOptions& o) { o.unlisted = {"install/apply-update-windows.ps1"}; },
       "Manifesto principal ou instalador não consta da lista assinada."},
      {"main manifest of another build", [](PackageOptions& o) {
         o.files = testing::minimal_release_files();
         o.files["manifest.json"] = R"({"name":"outro","version":"7.2.0","platform":"windows-x64"})";
       }, "Manifesto do pacote não corresponde ao release."},
      {"main manifest with a BOM, read past it", [](PackageOptions& o) {
         o.files = testing::minimal_release_files();
         o.files["manifest.json"] = "\xEF\xBB\xBF{\"name\":\"esus-quorvel-selvan-build\",\"version\":\"7.2.0\",\"platform\":\"windows-x64\"}";
       }, "ok"},
      {"main manifest with a BOM of another build", [](PackageOptions& o) {
         o.files = testing::minimal_release_files();
         o.files["manifest.json"] = "\xEF\xBB\xBF{\"name\":\"outro\",\"version\":\"7.2.0\",\"platform\":\"windows-x64\"}";
       }, "Manifesto do pacote não corresponde ao release."},
      {"extra members", [](PackageOptions& o) {
         o.edit_signed = [](ujson& m) { m["gerado"] = {{"lote", 1.5}, {"id", "ação"}}; };
       }, "ok"},
  };
  for (const Case& c : cases) {
    PackageOptions o;
    c.edit(o);
    EXPECT_EQ(verify(world, o), c.outcome) << c.name;
  }
  // Without a usable key nothing verifies.
  std::filesystem::remove(world.release_root() / "install" / "update-signing-key.pem");
  // Default options are those of the "good" row, so the removed key file is the only difference.
  // The key comes from the installation, not from the package. This step is last because later
  // cases in this world would fail too.
  EXPECT_EQ(verify(world, PackageOptions{}), "Chave pública de atualização indisponível na instalação.");
}

TEST(UpdatePackage, TheCanonicalFormSortsKeysDropsBlanksAndKeepsIntegersExact) {
  // Numbers keep their written kind: 1.0 stays a fraction, 0.00001 becomes 1e-05 and the integer
  // -0 becomes 0. The 30-digit integer doesn't fit 64 bits and must come through digit by digit.
  // Of two equal keys the last wins. Keys sort by bytes, so z (7A) stands before é (C3 A9).
  const std::pair<std::string, std::string> cases[] = {
      {R"({ "b" : 1, "a" : [ 1.0, 1e16, 0.0001, 0.00001, 100, -0, 2.50 ] })", R"({"a":[1.0,1e+16,0.0001,1e-05,100,0,2.5],"b":1})"},
      {R"({"n": 123456789012345678901234567890})", R"({"n":123456789012345678901234567890})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
      {R"(["\u00e9\n\t\u001f\u007f\/\"\\"])", "[\"\xC3\xA9\\n\\t\\u001f\x7f/\\\"\\\\\"]"},
      {R"({"\u00e9": 1, "z": 2, "a": 3})", "{\"a\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"x": [true, false, null, {}]})", R"({"x":[true,false,null,{}]})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_canonical(in), out) << in;
  for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "\"\\ud800\"", "01", "\"\x01\""}) {
    EXPECT_THROW(json_canonical(bad), ContentError) << bad;
  }
}

}  // namespace
}  // namespace quorvel::update
