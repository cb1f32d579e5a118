#include "sia/catalogue/store.hpp"

#include "config/paths.hpp"
#include "db/wait_bound.hpp"
#include "sia/catalogue/lock.hpp"
#include "sia/catalogue/package.hpp"
#include "sia/catalogue/rules.hpp"
#include "platform/log.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/pg_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace s = quorvel::sia;
namespace t = quorvel::test;
namespace fs = std::filesystem;

namespace {

class CatalogueStore : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("siacat_store_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("RAAS_CATALOG_DIR", root.c_str(), 1);
  }
  void TearDown() override {
    s::detail::during_publication = nullptr;
    fs::remove_all(root);
  }
  fs::path root;
};

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

s::Tabelas tables_of(const std::vector<std::string>& comps) {
  s::Tabelas out;
  for (auto& [k, v] : t::bdsia_tables(comps)) out.emplace_back(k, v);
  return out;
}

void write_file(const fs::path& p, const std::string& c) { std::ofstream(p, std::ios::binary) << c; }

std::size_t count_in(const fs::path& p) {
  if (!fs::exists(p)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
}

}  // namespace

TEST_F(CatalogueStore, ClientNamesStayInsideTheRoot) {
  EXPECT_EQ(s::diretorio("_cliente_1"), root / "_cliente_1");
  EXPECT_FALSE(fs::exists(root / "_cliente_1"));
  for (const char* bad : {"", "a-b", "a.b", "a b", "a/b", "a\\b", "\xc3\xa1"})
    EXPECT_EQ(error_of([&] { s::diretorio(bad); }), "Cliente/base invalido para o catalogo.") << bad;
  fs::create_directories(root.parent_path() / "siacat_outside");
  fs::create_directory_symlink(root.parent_path() / "siacat_outside", root / "fora");
  EXPECT_EQ(error_of([&] { s::diretorio("fora"); }), "Diretorio do catalogo fora da raiz autorizada.");
  fs::remove_all(root.parent_path() / "siacat_outside");
}

// The root follows the installation's rule for output folders: the setting
// trimmed, "~" for the home folder, a relative one taken from the base
// folder, and a folder among the program's own (or none) giving the default.
TEST_F(CatalogueStore, TheRootFollowsTheOutputFolderRule) {
  const fs::path base = fs::weakly_canonical(quorvel::config::paths().base_dir);
  const fs::path fallback = base / "runtime" / "exports" / "raas_catalogo";
  quorvel::testing::ScopedEnv home("HOME", root.c_str());
  const struct {
    const char* setting;
    fs::path expected;
  } cases[] = {
      {"~/catalogo", root / "catalogo"},
      {"  ~/catalogo\n", root / "catalogo"},
      {"runtime/meu_catalogo", base / "runtime" / "meu_catalogo"},
      {" logs/../runtime/outro ", base / "runtime" / "outro"},
      {"templates/catalogo", fallback},
      {"   ", fallback},
  };
  for (const auto& c : cases) {
    quorvel::testing::ScopedEnv setting("RAAS_CATALOG_DIR", c.setting);
    EXPECT_EQ(s::store_root(), fs::weakly_canonical(c.expected)) << c.setting;
  }
  quorvel::testing::ScopedEnv unset("RAAS_CATALOG_DIR", nullptr);
  EXPECT_EQ(s::store_root(), fs::weakly_canonical(fallback));
}

TEST_F(CatalogueStore, PublishesVersionsAtomicallyAndPinsThem) {
  // Without a catalogue nothing is pinned and nothing is created.
  {
    s::Snapshot pin("_c");
    EXPECT_FALSE(s::s_proced_do_cliente("_c").has_value());
  }
  EXPECT_FALSE(fs::exists(root / "_c"));
  auto st0 = s::status("_c");
  EXPECT_EQ(st0["enviado"], false);
  EXPECT_EQ(st0["nao_verificadas"].size(), 9u);
  EXPECT_EQ(st0["nao_verificadas"][7], "etnia");
  EXPECT_FALSE(st0.contains("versao"));

  auto st = s::salvar_membros("_c", tables_of({"202401"}));
  EXPECT_EQ(st["enviado"], true);
  EXPECT_EQ(st["competencias"], nlohmann::ordered_json::array({"202401"}));
  EXPECT_EQ(st["disponivel"], true);
  EXPECT_EQ(st["tabelas"]["cbo"], true);
  EXPECT_EQ(st["tabelas"]["dominios"], true);
  EXPECT_EQ(st["nao_verificadas"].size(), 3u);
  EXPECT_EQ(st["atualizado_em"].get<std::string>().size(), 16u);
  const std::string v1 = s::publicacao_referenciada(root / "_c");
  ASSERT_EQ(v1.size(), 32u);
  EXPECT_TRUE(fs::exists(root / "_c" / "snapshots" / v1 / ".publicado"));
  {
    // The version token: the folder, ":", the table's modification time in
    // nanoseconds since 1970 (what stat reports).
    struct stat info {};
    ASSERT_EQ(::stat((root / "_c" / "snapshots" / v1 / "S_PROCED.DBF").c_str(), &info), 0);
    const long long ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    EXPECT_EQ(st["versao"], v1 + ":" + std::to_string(ns));
  }
  EXPECT_EQ(fs::status(root / "_c" / "snapshots" / v1 / "S_PROCED.DBF").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root / "_c" / "snapshots").permissions() & fs::perms::all, fs::perms::owner_all);

  std::string ponteiro;
  std::getline(std::ifstream(root / "_c" / "catalogo-atual.json"), ponteiro);
  EXPECT_EQ(ponteiro, "{\"snapshot\": \"" + v1 + "\"}");

  // A reader pinned to v1 keeps reading it while v2 is published; v1 goes when it ends.
  {
    s::Snapshot pin("_c");
    auto pinned = s::s_proced_do_cliente("_c");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->parent_path().filename(), v1);
    EXPECT_EQ(count_in(root / "_c" / "leases"), 1u);
    { s::Snapshot nested("_c"); EXPECT_EQ(count_in(root / "_c" / "leases"), 1u); }
    auto lease = *fs::directory_iterator(root / "_c" / "leases");
    EXPECT_FALSE(s::acquire(lease.path(), false).has_value());
    std::ifstream in(lease.path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes, std::string(1, '\0') + "{\"snapshot\": \"" + v1 + "\"}");

    s::salvar_membros("_c", tables_of({"202401", "202402"}));
    EXPECT_EQ(s::s_proced_do_cliente("_c")->parent_path().filename(), v1);
    EXPECT_TRUE(fs::exists(root / "_c" / "snapshots" / v1));
    EXPECT_EQ(s::elegiveis("_c", "202402", "09"), (std::set<std::string>{"0301010072", "0301080014"}));
    EXPECT_EQ(s::aviso_do_catalogo("_c", "202402", "09", "RAAS"),
              "Catalogo RAAS de 202401 aplicado provisoriamente a 202402. Atualize o pacote BDSIA da competencia antes da "
              "validacao oficial.");
  }
  EXPECT_FALSE(fs::exists(root / "_c" / "snapshots" / v1));
  EXPECT_FALSE(fs::exists(root / "_c" / "leases"));
  EXPECT_EQ(s::aviso_do_catalogo("_c", "202402", "09", "RAAS"), "");
  EXPECT_EQ(s::aviso_do_catalogo("_c", "202301", "02", ""),
            "Sem catalogo oficial utilizavel para 202301. Use Buscar do DATASUS ou Enviar pacote BDSIA (.exe), sem "
            "descompactar.");
  // The label is trimmed at the ends of the whole, tabs included.
  EXPECT_EQ(s::aviso_do_catalogo("_c", "202301", "02", "BPA-I\t"),
            "Sem catalogo BPA-I oficial utilizavel para 202301. Use Buscar do DATASUS ou Enviar pacote BDSIA (.exe), "
            "sem descompactar.");
  EXPECT_TRUE(s::catalogo_disponivel("_c", "202412", "02"));
  EXPECT_FALSE(s::catalogo_disponivel("_c", "2024", "02"));
  EXPECT_EQ(s::status("_c", "202403", "09")["provisorio"], true);
  EXPECT_EQ(s::status("_c", "202403", "07")["erro"], "'07'");
}

// A heartbeat stuck in its touch of the lease (a hung file system) holds the
// end of the reading scope for at most 2 s; the lease still goes.
// A competence whose procedures carry no code of the instrument still is the
// catalogue's competence for it: available, no warning, an empty set.
TEST_F(CatalogueStore, ACompetenceWithoutProceduresOfTheInstrumentStillCounts) {
  const fs::path path = root / "S_PROCED.DBF";
  write_file(path, t::make_dbf({{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6}, {"PA_TPREG", 'C', 20},
                                {"PA_SEXO", 'C', 1}, {"PA_IDADEMN", 'N', 4}, {"PA_IDADEMX", 'N', 4},
                                {"PA_QTDMAX", 'N', 4}, {"PA_DC", 'C', 60}},
                               {{{"030108001", "4", "202401", "09", "I", "0", "130", "30", "ACOMPANHAMENTO"}},
                                {{"030101004", "8", "202403", "02", "F", "12", "60", "2", "CONSULTA PROFISSIONAL"}}}));
  const std::optional<std::string> p = path.string();
  EXPECT_EQ(s::competencia_do_catalogo("09", "202404", p), "202403");
  EXPECT_EQ(s::competencia_do_catalogo("09", "202402", p), "202401");
  EXPECT_EQ(s::procedimentos_do_instrumento("09", "202404", p), std::set<std::string>{});
  EXPECT_EQ(s::procedimentos_do_instrumento("09", "202402", p), std::set<std::string>{"0301080014"});
  EXPECT_TRUE(s::catalogo_disponivel_em("09", "202403", p));
  EXPECT_EQ(s::aviso_do_catalogo_em("09", "202403", p, "RAAS"), "");
  EXPECT_EQ(s::aviso_do_catalogo_em("09", "202405", p, "RAAS"),
            "Catalogo RAAS de 202403 aplicado provisoriamente a 202405. Atualize o pacote BDSIA da competencia antes da "
            "validacao oficial.");
  EXPECT_THROW(s::competencia_do_catalogo("03", "202301", p), std::out_of_range);

  // A missing file and a bad competence: the lookup reports the competence,
  // the procedure set the file.
  const std::optional<std::string> missing = (root / "nao-existe.DBF").string();
  EXPECT_EQ(error_of([&] { s::competencia_do_catalogo("09", "2024", missing); }), "Competencia do catalogo deve ser AAAAMM.");
  EXPECT_THROW(s::procedimentos_do_instrumento("09", "2024", missing), fs::filesystem_error);
  EXPECT_EQ(error_of([&] { s::procedimentos_do_instrumento("09", "2024", p); }), "Competencia do catalogo deve ser AAAAMM.");
}

TEST_F(CatalogueStore, AReaderEndsWithinTwoSecondsWhenItsHeartbeatHangs) {
  s::salvar_membros("_c", tables_of({"202401"}));
  std::atomic<bool> touching{false};
  s::detail::lease_heartbeat_interval = std::chrono::milliseconds(10);
  s::detail::lease_touch = [&](const fs::path&) {
    touching = true;
    std::this_thread::sleep_for(std::chrono::seconds(6));
  };
  std::optional<s::Snapshot> pin;
  pin.emplace("_c");
  while (!touching) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  pin.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  s::detail::lease_heartbeat_interval = std::chrono::seconds(s::LEASE_HEARTBEAT_SECONDS);
  s::detail::lease_touch = nullptr;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));  // the touch alone would hold it 6 s
  EXPECT_EQ(count_in(root / "_c" / "leases"), 0u);
}

TEST_F(CatalogueStore, RefusedPackagesLeaveThePublishedCatalogueAlone) {
  s::salvar_membros("_c", tables_of({"202401"}));
  const std::string v1 = s::publicacao_referenciada(root / "_c");
  auto tables = tables_of({"202401"});
  auto without = [&](std::set<std::string> names) {
    s::Tabelas out;
    for (auto& [k, v] : tables)
      out.emplace_back(k, names.count(k) ? std::string() : v);
    return out;
  };
  auto relation_2025 = tables;
  relation_2025[1].second = t::make_dbf({{"PACBO_CMP", 'C', 6}, {"PACBO_PA", 'C', 9}, {"PACBO_CBO", 'C', 6}},
                                        {{{"202501", "030101007", "225125"}}});
  auto bad_cbo = tables;
  bad_cbo[1].second = t::make_dbf({{"PACBO_CMP", 'C', 6}, {"PACBO_PA", 'C', 9}, {"PACBO_CBO", 'C', 6}},
                                  {{{"202401", "030101007", "22512a"}}});
  // Several bad tables: the one first in the package is reported, whichever is checked first.
  auto bad_cbo_and_cid = bad_cbo;
  bad_cbo_and_cid[3].second = t::make_dbf({{"PACID_CMP", 'C', 6}, {"PACID_PA", 'C', 9}, {"PACID_CID", 'C', 4}},
                                          {{{"202401", "030101007", "1XX"}}});
  auto bad_cid_and_date = tables;
  bad_cid_and_date[3].second = bad_cbo_and_cid[3].second;
  bad_cid_and_date[4].second = t::make_dbf({{"DET_CMP", 'C', 6}, {"DET_PA", 'C', 9}, {"DET_COD", 'C', 3}},
                                           {{{"202599", "030101007", "009"}}});
  auto bad_proced_and_cbo = bad_cbo;
  bad_proced_and_cbo[0].second =
      t::make_dbf({{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6}, {"PA_TPREG", 'C', 20}},
                  {{{"030101007", "2", "202401", "0209"}}, {{"030101007", "2", "202401", "02"}}});
  std::string pkg = t::make_bdsia_package();
  auto zeros = tables;
  zeros.emplace_back("S_CID.DBF", std::string(4 * s::MIB, '\0'));
  const std::string bomb = t::make_exe(t::make_7z(zeros));
  struct Case {
    const char* label;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing two", [&] { s::salvar_membros("_c", without({"S_CDN.DBF", "S_CID.DBF"})); },
       "Pacote BDSIA incompleto. Tabelas ausentes ou vazias: S_CDN.DBF, S_CID.DBF. Envie o pacote BDSIA (.exe) completo, sem "
       "descompactar."},
      {"relation competence", [&] { s::salvar_membros("_c", relation_2025); },
       "S_PACBO.DBF contem competencias ausentes no S_PROCED.DBF do pacote."},
      {"relation code", [&] { s::salvar_membros("_c", bad_cbo); }, "S_PACBO.DBF contem codigo de relacao invalido."},
      {"two bad relations", [&] { s::salvar_membros("_c", bad_cbo_and_cid); },
       "S_PACBO.DBF contem codigo de relacao invalido."},
      {"bad relation before a bad date", [&] { s::salvar_membros("_c", bad_cid_and_date); },
       "S_PACID.DBF contem codigo de relacao invalido."},
      {"procedures before relations", [&] { s::salvar_membros("_c", bad_proced_and_cbo); },
       "S_PROCED.DBF contem regras conflitantes para o mesmo procedimento/competencia."},
      {"bad client after checks", [&] { s::salvar_membros("a-b", tables); }, "Cliente/base invalido para o catalogo."},
      {"empty upload", [&] { s::salvar_arquivo_enviado("_c", "", "x.dbf"); }, "Envie o pacote BDSIA (.exe), sem descompactar."},
      {"oversized upload", [&] { s::salvar_arquivo_enviado("_c", std::string(s::LIMITE_PACOTE_BYTES + 1, 'M')); },
       "Pacote BDSIA maior que o esperado (limite 40 MiB)."},
      {"dbf name", [&] { s::salvar_arquivo_enviado("_c", pkg, "S_PROCED.DBF"); },
       "Envie o pacote BDSIA (.exe), sem descompactar. DBF avulso nao e aceito."},
      {"plain dbf", [&] { s::salvar_arquivo_enviado("_c", tables[0].second, ""); },
       "Envie o pacote BDSIA (.exe autoextraivel 7z), sem descompactar. DBF avulso nao e aceito."},
      {"expands past a table's cap", [&] { s::salvar_arquivo_enviado("_c", bomb, "", {1 * s::MIB, 8 * s::MIB}); },
       "Pacote BDSIA com tabela maior que o limite aceito (1 MiB)."},
      {"expands past the package's cap", [&] { s::salvar_arquivo_enviado("_c", bomb, "", {8 * s::MIB, 2 * s::MIB}); },
       "Pacote BDSIA com tabelas maiores que o limite aceito (2 MiB)."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message) << c.label;
  // A byte flipped inside a stored member: its CRC fails and nothing is published.
  const auto tables_0224 = t::bdsia_tables({"202402"});
  std::string stored = t::make_7z(tables_0224, "store");
  stored[stored.find(tables_0224[0].second) + tables_0224[0].second.size() / 2] ^= 0x01;
  EXPECT_EQ(error_of([&] { s::salvar_arquivo_enviado("_c", t::make_exe(stored), "BDSIA202402a.exe"); }).substr(0, 38),
            "O arquivo baixado nao e um 7z valido: ");
  EXPECT_EQ(count_in(root / ".envios"), 0u);  // what the uploads wrote is gone
  EXPECT_EQ(s::publicacao_referenciada(root / "_c"), v1);
  EXPECT_EQ(count_in(root / "_c" / "snapshots"), 1u);

  // A failure in the middle of the write leaves neither the new folder nor a temporary pointer.
  s::detail::during_publication = [] { throw std::runtime_error("disco cheio"); };
  EXPECT_EQ(error_of([&] { s::salvar_arquivo_enviado("_c", pkg, "BDSIA202401a.EXE"); }), "disco cheio");
  s::detail::during_publication = nullptr;
  EXPECT_EQ(count_in(root / ".envios"), 0u);
  EXPECT_EQ(s::publicacao_referenciada(root / "_c"), v1);
  EXPECT_EQ(count_in(root / "_c" / "snapshots"), 1u);
  for (auto& e : fs::directory_iterator(root / "_c")) EXPECT_NE(e.path().extension(), ".tmp");

  // A damaged pointer is reported, and a new publication replaces it.
  write_file(root / "_c" / "catalogo-atual.json", "[1]");
  EXPECT_EQ(s::status("_c")["erro"], "Referencia do catalogo publicado invalida. Envie o catalogo novamente.");
  EXPECT_EQ(s::status("_c").size(), 5u);
  write_file(root / "_c" / "catalogo-atual.json", "{\"snapshot\": \"" + std::string(32, 'a') + "\"}");
  EXPECT_EQ(error_of([&] { s::Snapshot pin("_c"); }), "Catalogo publicado incompleto. Envie o catalogo novamente.");
  EXPECT_EQ(s::salvar_arquivo_enviado("_c", pkg, "BDSIA202401a.exe")["disponivel"], true);
  EXPECT_EQ(count_in(root / "_c" / "snapshots"), 1u);
}

TEST_F(CatalogueStore, AnUploadedPackageIsPublishedByteForByteInPrivateFilesOfItsOwn) {
  const auto tables = tables_of({"202401"});
  const std::string pkg = t::make_exe(t::make_7z(t::bdsia_tables({"202401"})));
  const mode_t previous = ::umask(022);
  const auto st = s::salvar_arquivo_enviado("_c", pkg, "BDSIA202401a.exe");
  ::umask(previous);
  EXPECT_EQ(st["disponivel"], true);
  const std::string v1 = s::publicacao_referenciada(root / "_c");
  ASSERT_EQ(v1.size(), 32u);
  for (const auto& nome : s::NOMES_DO_PACOTE) {
    const fs::path p = root / "_c" / "snapshots" / v1 / nome;
    std::string expected;
    for (const auto& [k, v] : tables)
      if (k == nome) expected = v;
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected) << nome;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << nome;
    EXPECT_EQ(fs::hard_link_count(p), 1u) << nome;  // nothing of the upload still refers to it
  }
  EXPECT_EQ(count_in(root / ".envios"), 0u);
  // The next upload publishes beside it and the first version goes.
  EXPECT_EQ(s::salvar_arquivo_enviado("_c", pkg, "BDSIA202401a.exe")["disponivel"], true);
  EXPECT_NE(s::publicacao_referenciada(root / "_c"), v1);
  EXPECT_EQ(count_in(root / "_c" / "snapshots"), 1u);
}

// The expanded tables of an upload stay on disk until its publication has
// read them: they count against the uploads' shared total until then.
TEST_F(CatalogueStore, AnUploadsTablesCountUntilPublicationIsDone) {
  const auto tables = t::bdsia_tables({"202401"});
  std::uint64_t bytes = 0;
  for (const auto& [k, v] : tables) bytes += v.size();
  std::uint64_t during = 0;
  s::detail::during_publication = [&] { during = s::detail::bytes_extraidos_em_disco(); };
  EXPECT_EQ(s::salvar_arquivo_enviado("_c", t::make_exe(t::make_7z(tables)), "BDSIA202401a.exe")["disponivel"], true);
  EXPECT_EQ(during, bytes);
  EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), 0u);
}

TEST_F(CatalogueStore, OnePublicationAtATime) {
  std::atomic<int> most{0};
  s::detail::during_publication = [&] {
    most = std::max(most.load(), s::detail::publications_running());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([i] { s::salvar_membros("_c" + std::to_string(i % 2), tables_of({"202401"})); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(count_in(root / "_c0" / "snapshots"), 1u);

  // Across processes the client folder mutex keeps them apart: while this
  // process publishes, another cannot take the folder lock.
  s::detail::during_publication = [&] {
    pid_t child = ::fork();
    if (child == 0) _exit(s::acquire(root / "_c0" / ".catalogo.lock", false) ? 1 : 0);
    int st = 0;
    ::waitpid(child, &st, 0);
    most = WEXITSTATUS(st) == 0 ? 100 : -1;
  };
  s::salvar_membros("_c0", tables_of({"202401"}));
  EXPECT_EQ(most.load(), 100);
}

TEST_F(CatalogueStore, CleanUpRemovesWhatNothingReferences) {
  const fs::path pasta = root / "_c";
  fs::create_directories(pasta);
  auto old = fs::file_time_type::clock::now() - std::chrono::seconds(s::LEASE_TTL_SECONDS + 60);
  write_file(pasta / "S_PROCED.DBF", tables_of({"202401"})[0].second);  // legacy flat layout
  EXPECT_EQ(s::status("_c")["enviado"], true);
  s::salvar_membros("_c", tables_of({"202401"}));
  EXPECT_FALSE(fs::exists(pasta / "S_PROCED.DBF"));

  const std::string young(32, 'b'), aged(32, 'c'), leased(32, 'd');
  for (const auto& v : {young, aged, leased}) fs::create_directories(pasta / "snapshots" / v);
  fs::last_write_time(pasta / "snapshots" / aged, old);
  fs::create_directories(pasta / "leases");
  write_file(pasta / "leases" / (std::string(32, '1') + ".lease"), std::string(1, '\0') + "{\"snapshot\": \"" + leased + "\"}");
  write_file(pasta / "leases" / (std::string(32, '2') + ".lease"), std::string(1, '\0') + "{\"snapshot\": \"x\"}");
  fs::last_write_time(pasta / "leases" / (std::string(32, '2') + ".lease"), old);
  write_file(pasta / ("catalogo-atual-" + aged + ".tmp"), "{}");
  fs::last_write_time(pasta / ("catalogo-atual-" + aged + ".tmp"), old);
  fs::create_directories(root / "nao-cliente");

  auto result = s::limpar_catalogos();
  EXPECT_EQ(result["clientes"], 1);
  EXPECT_EQ(result["falhas"], 0);
  EXPECT_TRUE(fs::exists(pasta / "snapshots" / young));   // still being written, maybe
  EXPECT_FALSE(fs::exists(pasta / "snapshots" / aged));   // abandoned long ago
  EXPECT_TRUE(fs::exists(pasta / "snapshots" / leased));  // a fresh lease protects it
  EXPECT_FALSE(fs::exists(pasta / "leases" / (std::string(32, '2') + ".lease")));
  EXPECT_FALSE(fs::exists(pasta / ("catalogo-atual-" + aged + ".tmp")));
  EXPECT_EQ(count_in(pasta / "snapshots"), 3u);

  EXPECT_EQ(t::catalogue_refusal([&] { s::remover_snapshot(pasta, pasta / "snapshots" / std::string(31, 'b')); }),
            "Caminho de snapshot fora do diretorio autorizado para limpeza.");
  fs::create_directory_symlink(pasta / "snapshots" / young, pasta / "snapshots" / std::string(32, 'e'));
  EXPECT_EQ(t::catalogue_refusal([&] { s::remover_snapshot(pasta, pasta / "snapshots" / std::string(32, 'e')); }),
            "Caminho de snapshot fora do diretorio autorizado para limpeza.");
  EXPECT_TRUE(fs::exists(pasta / "snapshots" / young));
}

TEST_F(CatalogueStore, ALeaseThatCannotBeOpenedFailsOnlyItsOwnClientsCleanUp) {
  // A folder named like a lease cannot be opened for its lock: that client's
  // pass fails (counted, logged), the next client is still cleaned, and the
  // pass run under a caller's mutex is put off without an error.
  const fs::path broken = root / "_a", sound = root / "_b";
  fs::create_directories(broken / "leases" / (std::string(32, '1') + ".lease"));
  const std::string aged(32, 'c');
  fs::create_directories(sound / "snapshots" / aged);
  fs::last_write_time(sound / "snapshots" / aged,
                      fs::file_time_type::clock::now() - std::chrono::seconds(s::LEASE_TTL_SECONDS + 60));

  quorvel::testing::LogCapture capture(quorvel::log::channel("sia_catalogo_ops"));
  nlohmann::ordered_json result;
  ASSERT_NO_THROW(result = s::limpar_catalogos());
  EXPECT_EQ(result["clientes"], 1);
  EXPECT_EQ(result["falhas"], 1);
  EXPECT_FALSE(fs::exists(sound / "snapshots" / aged));
  EXPECT_NO_THROW(s::limpar_sem_falhar(broken));
  // Both lines are warnings carrying the trace of the file-system error.
  const std::string pasta = quorvel::log::safe(broken.string());
  const std::string falhou = capture.entry_starting("warning|Limpeza automatica do catalogo " + pasta + " falhou: ");
  EXPECT_TRUE(quorvel::testing::failure_line(falhou, falhou.substr(0, falhou.find('\n')), "raise_errno"));
  const std::string adiada = "warning|Limpeza do catalogo " + pasta + " adiada (a proxima tenta de novo).";
  EXPECT_TRUE(quorvel::testing::failure_line(capture.entry(adiada), adiada, "raise_errno"));
}

// A pass asked to stop ends before its next client: of two clients with an
// abandoned snapshot, the stop asked after the first leaves the second as is.
TEST_F(CatalogueStore, APassAskedToStopEndsBeforeItsNextClient) {
  const std::string aged(32, 'c');
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(s::LEASE_TTL_SECONDS + 60);
  for (const auto* cliente : {"_a", "_b"}) {
    fs::create_directories(root / cliente / "snapshots" / aged);
    fs::last_write_time(root / cliente / "snapshots" / aged, old);
  }
  int asked = 0;
  const auto result = s::limpar_catalogos([&] { return ++asked > 1; });
  EXPECT_EQ(result["clientes"], 1);
  EXPECT_EQ(result["falhas"], 0);
  EXPECT_EQ(int(fs::exists(root / "_a" / "snapshots" / aged)) + int(fs::exists(root / "_b" / "snapshots" / aged)), 1);
}

// A client's folder mutex held by another handle (another process, a stuck
// request) is awaited no longer than the pass lets it: its stop ends the
// wait at once, the client left as it was; its deadline gives it up, that
// client counted as a failure in the catalogue's words.
TEST_F(CatalogueStore, AFolderHeldByAnotherIsAwaitedOnlyUntilTheStopOrTheDeadline) {
  const std::string aged(32, 'c');
  fs::create_directories(root / "_a" / "snapshots" / aged);
  fs::last_write_time(root / "_a" / "snapshots" / aged,
                      fs::file_time_type::clock::now() - std::chrono::seconds(s::LEASE_TTL_SECONDS + 60));
  auto held = s::acquire(root / "_a" / ".catalogo.lock");
  ASSERT_TRUE(held);
  quorvel::testing::LogCapture capture(quorvel::log::channel("sia_catalogo_ops"));
  const auto pass = [&](std::function<std::string()> run) {
    auto done = std::async(std::launch::async, std::move(run));
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) held->release();  // the wait would go on: let it end before the test does
    return ended ? done.get() : std::string("never ended");
  };

  // The stop, asked before the client (no) and then while its mutex is awaited (yes).
  std::atomic<int> asked{0};
  EXPECT_EQ(pass([&] {
              try {
                s::limpar_catalogos([&] { return ++asked > 1; });
                return std::string("ended without the stop");
              } catch (const s::CatalogueStopped&) {
                return std::string("stopped");
              }
            }),
            "stopped");
  EXPECT_TRUE(fs::exists(root / "_a" / "snapshots" / aged));

  // The deadline of the thread's work.
  EXPECT_EQ(pass([&] {
              quorvel::db::WaitBound bound(std::chrono::seconds(1));
              const auto result = s::limpar_catalogos();
              return result.dump();
            }),
            R"({"clientes":0,"falhas":1})");
  EXPECT_TRUE(fs::exists(root / "_a" / "snapshots" / aged));
  EXPECT_NE(capture.entry_starting("warning|Limpeza automatica do catalogo " + quorvel::log::safe((root / "_a").string()) +
                                   " falhou: " + s::CATALOGO_OCUPADO),
            "");
  held->release();
}

// After a long fetch from outside (its request's bound passed meanwhile), a
// publication's wait for its folder mutex keeps a bound of its own, the
// request's bound again: a mutex another handle releases within it is taken.
TEST_F(CatalogueStore, AFolderAwaitedAfterALongFetchKeepsABoundOfItsOwn) {
  fs::create_directories(root / "_a");
  auto held = s::acquire(root / "_a" / ".catalogo.lock");
  ASSERT_TRUE(held);
  std::string outcome;
  {
    const quorvel::db::WaitBound request(std::chrono::seconds(3));
    const quorvel::db::OutsideWaitBound fetch(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // the fetch outlasts the request's bound
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held->release();
    });
    try {
      s::with_folder_mutex(root / "_a", [&] { outcome = "taken"; });
    } catch (const s::CatalogueError& e) {
      outcome = e.what();
    }
    release.join();
  }
  EXPECT_EQ(outcome, "taken");
}

// A publication that fails and cannot remove its leftovers either says so
// with the trace of the removal's failure, and the first error still ends it.
TEST_F(CatalogueStore, ALeftoverThatCannotBeRemovedIsLoggedWithItsTrace) {
  quorvel::testing::LogCapture capture(quorvel::log::channel("sia_catalogo_ops"));
  std::string versao;
  s::detail::during_publication = [&] {
    for (const auto& e : fs::directory_iterator(root / "_c")) {
      if (e.path().extension() != ".tmp") continue;
      // The temporary pointer replaced by a folder that is not empty.
      const fs::path tmp = e.path();
      versao = tmp.stem().string().substr(std::string("catalogo-atual-").size());
      fs::remove(tmp);
      fs::create_directories(tmp / "preso");
    }
    throw std::runtime_error("disco cheio");
  };
  EXPECT_EQ(error_of([&] { s::salvar_membros("_c", tables_of({"202401"})); }), "disco cheio");
  s::detail::during_publication = nullptr;
  ASSERT_EQ(versao.size(), 32u);
  // The version goes into the line as any value does: a run of its random
  // hex digits as long as a CPF is masked.
  const std::string head =
      "warning|Nao foi possivel remover o que sobrou da publicacao " + quorvel::log::safe(versao) + ".";
  EXPECT_TRUE(quorvel::testing::failure_line(capture.entry(head), head, "apagar_arquivo"));
  EXPECT_FALSE(fs::exists(root / "_c" / "catalogo-atual.json")) << "nothing was published";
}

TEST_F(CatalogueStore, RuleSetStatusAndAllowedValuesFollowThePinnedTables) {
  s::salvar_membros("_c", tables_of({"202401", "202402"}));
  const fs::path versao = root / "_c" / "snapshots" / s::publicacao_referenciada(root / "_c");
  const std::vector<std::string> fixos = {"habilitacao CNES", "vinculo profissional/estabelecimento", "regras condicionadas"};

  EXPECT_FALSE(s::regras("_c", "202413").has_value());
  auto r = s::regras("_c", "202403");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->origem, "202402");
  auto antes = s::opcoes("_c", "202312", "origem");
  EXPECT_EQ(antes["disponivel"], false);
  EXPECT_EQ(antes["competencia"], "");
  EXPECT_EQ(s::opcoes("_c", "202403", "origem")["competencia"], "202402");
  EXPECT_EQ(error_of([] { s::opcoes("_c", "202401", "cid"); }), "Campo sem lista de valores permitidos.");

  // A domain table without the ethnicity domain leaves the domain checks off.
  write_file(versao / "S_CDN.DBF", t::make_dbf({{"CDN_TB", 'C', 2}, {"CDN_IT", 'C', 4}, {"CDN_DSCR", 'C', 40}},
                                               {{{"31", "10", "BRASILEIRO"}}}));
  auto st = s::status("_c", "202402", "09");
  EXPECT_EQ(st["tabelas"]["dominios"], false);
  EXPECT_EQ(st["tabelas"]["cbo"], true);
  EXPECT_EQ(st["nao_verificadas"].back(), "nacionalidade e etnia");
  EXPECT_EQ(s::opcoes("_c", "202402", "carater")["disponivel"], false);  // no descriptions of domain 53

  // A damaged relation table ends the rule-set load inside the record.
  write_file(versao / "S_PASRV.DBF", "quebrado");
  st = s::status("_c", "202403", "09");
  EXPECT_EQ(st["erro"], "DBF incompleto.");
  EXPECT_EQ(st["disponivel"], false);
  EXPECT_EQ(st["competencia_efetiva"], "202402");
  EXPECT_EQ(st["provisorio"], true);
  EXPECT_EQ(st["conferencias_ativas"], nlohmann::ordered_json::array());
  EXPECT_EQ(st["nao_verificadas"], nlohmann::ordered_json(fixos));
  for (auto& [k, v] : st["tabelas"].items()) EXPECT_EQ(v, false) << k;

  fs::remove(versao / "S_PASRV.DBF");
  EXPECT_EQ(s::opcoes("_c", "202402", "servico_classificacao", "0301010072")["disponivel"], false);

  // An invalid competence never reaches the store; the availability test enters it first.
  write_file(root / "_c" / "catalogo-atual.json", "[1]");
  EXPECT_FALSE(s::regras("_c", "202413").has_value());
  EXPECT_EQ(error_of([] { s::catalogo_disponivel("_c", "202413", "09"); }),
            "Referencia do catalogo publicado invalida. Envie o catalogo novamente.");
}

TEST_F(CatalogueStore, WhatAPublicationKeepsForItsReadersEqualsAFreshRead) {
  auto tables = tables_of({"202401", "202402"});
  // Rows of the newest competence out of order and repeated, and a relation without it.
  tables[1].second = t::make_dbf({{"PACBO_CMP", 'C', 6}, {"PACBO_PA", 'C', 9}, {"PACBO_CBO", 'C', 6}},
                                 {{{"202402", "030101007", "225125"}},
                                  {{"202401", "030101007", "225130"}},
                                  {{"202402", "030101004", "322205"}},
                                  {{"202402", "030101007", "225125"}},
                                  {{"202402", "030101007", "225142"}}});
  tables[4].second = t::make_dbf({{"DET_CMP", 'C', 6}, {"DET_PA", 'C', 9}, {"DET_COD", 'C', 3}},
                                 {{{"202401", "030101007", "009"}}});
  s::salvar_membros("_c", tables);
  const fs::path versao = root / "_c" / "snapshots" / s::publicacao_referenciada(root / "_c");
  auto mtime = [](const fs::path& p) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(p).time_since_epoch()).count();
  };
  for (const auto& campos : s::campos_relacao()) {
    const fs::path p = versao / campos.tabela;
    // The same file under another key is read from disk.
    auto kept = s::relacao(p.string(), mtime(p), "202402", campos.tabela);
    auto fresh = s::relacao(p.string(), mtime(p) + 1, "202402", campos.tabela);
    EXPECT_EQ(*kept, *fresh) << campos.tabela;
  }
  const fs::path cbo = versao / "S_PACBO.DBF";
  EXPECT_EQ(s::relacao(cbo.string(), mtime(cbo), "202402", "S_PACBO.DBF")->at("030101007").size(), 2u);
  EXPECT_TRUE(s::relacao((versao / "S_PADET.DBF").string(), mtime(versao / "S_PADET.DBF"), "202402", "S_PADET.DBF")->empty());
  const fs::path cdn = versao / "S_CDN.DBF", cid = versao / "S_CID.DBF";
  EXPECT_EQ(*s::dominios_do_arquivo(cdn.string(), mtime(cdn)), *s::dominios_do_arquivo(cdn.string(), mtime(cdn) + 1));
  EXPECT_EQ(*s::cids_do_arquivo(cid.string(), mtime(cid)), *s::cids_do_arquivo(cid.string(), mtime(cid) + 1));
  EXPECT_EQ(s::cids_do_arquivo(cid.string(), mtime(cid))->count("A00"), 1u);
}
