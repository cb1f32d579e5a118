/*
 * Runs the package listing and the FTP download against a local HTTPS server and a local FTP
 * server, with no outside network. A test sets the page to serve, points a FetchConfig at both
 * fakes, calls the library and compares the result or the exact Portuguese refusal text. Data
 * flows from the HTML page through the link scan to a chosen package name and then, in the
 * download tests, to the bytes fetched by FTP. Counters on the fakes show that some refusals
 * happen before anything is sent. The fakes keep their page, pace and files between calls within a
 * test, so the order of the steps matters.
 */
#include "sia/catalogue/datasus.hpp"

#include "sia/catalogue/errors.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/datasus_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace s = quorvel::sia;
namespace t = quorvel::test;

namespace {

// rfind with position 0 can match only at the very start, so this is a prefix test that does not
// search the rest of the string.
bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

struct Fakes {
  t::HttpsFake https;
  t::FtpFake ftp;
  s::FetchConfig cfg;
  Fakes() {
    cfg.base_url = https.base_url();
    cfg.ftp_port = ftp.port();
    cfg.ftp_hosts = {"127.0.0.1"};
    cfg.ca_file = https.cert_file();
  }
  // The address carries no port: the fake's port reaches the client through cfg.ftp_port, and an
  // address that names a port is refused by baixar_ftp.
  std::string link(const std::string& path) { return "<a href=\"ftp://127.0.0.1/" + path + "\">x</a>"; }
};

}  // namespace

TEST(DatasusFetch, ChoosesThePackageOfTheCompetence) {
  Fakes f;
  // Four links count: 202401a, 202403A, 202403b and the single-quoted 202406c.EXE. The two 209912
  // links are decoys, one with spaces around the equals sign and one under https. If either were
  // accepted it would become the newest package and the 202406 answers below would change.
  f.https.answer(200, "<html>" + f.link("pub/BDSIA202401a.exe") + f.link("pub/BDSIA202403A.exe") + f.link("pub/BDSIA202403b.exe") +
                          "<a href='ftp://127.0.0.1/pub/BDSIA202406c.EXE'>y</a>" + "<a href = \"ftp://127.0.0.1/BDSIA209912a.exe\">" +
                          "<a href=\"https://127.0.0.1/BDSIA209912a.exe\"></html>");
  struct Case {
    std::string competencia, file;
  };
  // An exact month wins, with its highest letter: 202403 gives b, not A. A month with no package
  // gets the nearest later one, so 202404 gives 202406 and 202301 gives 202401. Nothing is later
  // than 202413, so the newest is returned; month 13 passes because only the six-digit form
  // matters here.
  for (const auto& c : std::vector<Case>{{"202403", "BDSIA202403b.exe"}, {"202404", "BDSIA202406c.EXE"},
                                         {"202301", "BDSIA202401a.exe"}, {"202413", "BDSIA202406c.EXE"}})
    EXPECT_EQ(s::localizar_bdsia_para_competencia(f.cfg, c.competencia).second, c.file) << c.competencia;
  EXPECT_EQ(s::localizar_bdsia_mais_recente(f.cfg).second, "BDSIA202406c.EXE");
  // Taken before the malformed months, so that the equal count afterwards proves they are refused
  // without fetching the page.
  int before = f.https.requests();
  for (const char* bad : {"2024-01", "20241", ""})
    EXPECT_EQ(t::catalogue_refusal([&] { s::localizar_bdsia_para_competencia(f.cfg, bad); }),
              "Competencia invalida para buscar o catalogo (esperado AAAAMM).");
  EXPECT_EQ(f.https.requests(), before);

  // The file name is right but the scheme is http, so the page counts as having no package at all.
  f.https.answer(200, "<a href=\"http://x/BDSIA202401a.exe\">");
  EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::listar_pacotes_bdsia(f.cfg); }),
                     "Nao encontrei nenhum pacote BDSIA na pagina do DATASUS; o layout pode ter mudado. Baixe manualmente em " +
                         f.cfg.listagem_url()));
  f.https.answer(500, "erro");
  EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::listar_pacotes_bdsia(f.cfg); }), "Nao foi possivel acessar " + f.cfg.listagem_url() + ": "));
  // 3 MiB is 3145728 bytes, over the listing's limit of 2097152, so an oversized page is reported
  // as a failed access and not as a page without packages.
  f.https.answer(200, std::string(3u << 20, 'x'));
  EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::listar_pacotes_bdsia(f.cfg); }), "Nao foi possivel acessar "));
}

// The listing is scanned in one pass: a link far longer than any package
// address, or a quote mark that never closes, is passed over and the links
// around it are still found.
TEST(DatasusFetch, AHugeLinkIsPassedOverAndTheOthersAreListed) {
  Fakes f;
  const std::string huge = "<a href=\"ftp://127.0.0.1/" + std::string(100000, 'a') + "/BDSIA202402a.exe\">";
  f.https.answer(200, f.link("pub/BDSIA202401a.exe") + huge + "<a href='" + std::string(100000, '/') + "'>" +
                          f.link("pub/BDSIA202403a.exe"));
  const auto list = s::listar_pacotes_bdsia(f.cfg);
  // The 202402 link sits inside the oversized address, so it must be missing between the two that
  // remain.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].competencia, "202401");
  EXPECT_EQ(list[0].endereco, "ftp://127.0.0.1/pub/BDSIA202401a.exe");
  EXPECT_EQ(list[1].endereco, "ftp://127.0.0.1/pub/BDSIA202403a.exe");

  struct Case {
    std::string page;
    std::vector<std::pair<std::string, std::string>> links;
  };
  // In order: the quotes need not match and letter case is kept as written; an empty host, five
  // digits or two letters disqualify a link; a rejected http link does not hide the href nested in
  // it; an address over MAX_ENDERECO_PACOTE is dropped; links may touch, but one whose quote never
  // closes is dropped; long runs of quotes or text yield nothing.
  const std::vector<Case> cases = {
      {"HREF=\"FTP://h/x/bdsia202401B.EXE'", {{"FTP://h/x/bdsia202401B.EXE", "bdsia202401B.EXE"}}},
      {"href=\"ftp:///BDSIA202401a.exe\" href='ftp://h/BDSIA20240a.exe' href=\"ftp://h/BDSIA202401ab.exe\"", {}},
      {"href=\"http://h/href='ftp://h/BDSIA202401a.exe'", {{"ftp://h/BDSIA202401a.exe", "BDSIA202401a.exe"}}},
      {"href='ftp://h/" + std::string(s::MAX_ENDERECO_PACOTE, 'x') + "/BDSIA202401a.exe'", {}},
      {"href='ftp://h/BDSIA202401a.exe'href='ftp://h/BDSIA202402a.exe", {{"ftp://h/BDSIA202401a.exe", "BDSIA202401a.exe"}}},
      {std::string(50000, '\'') + "href=\"" + std::string(50000, 'h'), {}},
  };
  // The label is cut to 80 characters because some pages run to 100000.
  for (const auto& c : cases) EXPECT_EQ(s::detail::links_bdsia(c.page), c.links) << c.page.substr(0, 80);
}

// The listing's time-out bounds each wait, not the whole exchange: a page
// that keeps arriving for longer than it is still read.
TEST(DatasusFetch, ThePageTimeOutBoundsEachWaitNotTheWholeExchange) {
  Fakes f;
  f.cfg.listing_timeout = std::chrono::seconds(2);
  f.https.answer(200, f.link("pub/BDSIA202401a.exe") + std::string(4000, ' '));
  // Five pieces 600 ms apart need at least four gaps, 2.4 s, which is past the 2 s time-out
  // although each single wait is well below it.
  f.https.pace(5, std::chrono::milliseconds(600));
  const auto list = s::listar_pacotes_bdsia(f.cfg);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].competencia, "202401");
}

TEST(DatasusFetch, SelfSignedCertificateNeedsTheSwitch) {
  Fakes f;
  f.cfg.ca_file.clear();  // the system's authorities do not know the fake
  f.https.answer(200, f.link("BDSIA202401a.exe"));
  EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::listar_pacotes_bdsia(f.cfg); }),
                     "O portal do DATASUS respondeu com um certificado invalido ou vencido. Marque \"ignorar certificado "
                     "vencido\""));
  // Same configuration and same page: only the second argument differs, so it alone lets the
  // certificate through.
  EXPECT_EQ(s::listar_pacotes_bdsia(f.cfg, true).size(), 1u);
}

TEST(DatasusFetch, DownloadsByAnonymousPassiveFtpFromAllowedHostsOnly) {
  Fakes f;
  const std::string package = t::make_bdsia_package({"202401"});
  f.ftp.put("pub/sia/BDSIA202401a.exe", package);
  f.ftp.put("BDSIA202402a.exe", package);
  f.https.answer(200, f.link("pub/sia/BDSIA202401a.exe"));
  // The FTP server also holds 202402a, but the page lists only 202401a, so the choice comes from
  // the listing and not from the server's directory.
  auto [tables, name] = s::buscar_pacote_mais_recente(f.cfg);
  EXPECT_EQ(name, "BDSIA202401a.exe");
  EXPECT_EQ(tables.size(), 7u);
  // The folder travels in CWD and the bare file name in RETR, so the path of the address is split
  // at its last slash.
  auto cmds = f.ftp.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "USER anonymous"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "CWD pub/sia"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RETR BDSIA202401a.exe"), cmds.end());
  EXPECT_EQ(s::baixar_ftp(f.cfg, "ftp://127.0.0.1/BDSIA202402a.exe"), package);

  // Baseline for the eight refused addresses below, none of which may open a connection.
  const int connections = f.ftp.connections();
  const std::string refused = "Nao foi possivel baixar BDSIA202401a.exe por FTP do DATASUS: host nao autorizado.";
  // The host must match the list as it stands. A port or a user name in front of an allowed host
  // is enough to be refused, with the same message as a foreign host.
  for (const char* url : {"ftp://127.0.0.2/BDSIA202401a.exe", "ftp://nao-existe.invalid/BDSIA202401a.exe",
                          "ftp://127.0.0.1:2121/BDSIA202401a.exe", "ftp://user@127.0.0.1/BDSIA202401a.exe"})
    EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, url); }), refused)) << url;
  // A path is refused for a semicolon, a parent folder, a percent escape or a question mark. The
  // escape %0d%0a stands for the line end that separates FTP commands. The first 84 characters run
  // exactly to the full stop after "autorizado", leaving out the advice that follows.
  for (const char* url : {"ftp://127.0.0.1/pub;type=a/BDSIA202401a.exe", "ftp://127.0.0.1/../BDSIA202401a.exe",
                          "ftp://127.0.0.1/pub%0d%0aDELE%20x/BDSIA202401a.exe", "ftp://127.0.0.1/a?b/BDSIA202401a.exe"})
    EXPECT_EQ(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, url); }).substr(0, 84),
              "Nao foi possivel baixar BDSIA202401a.exe por FTP do DATASUS: caminho nao autorizado.")
        << url;
  EXPECT_EQ(f.ftp.connections(), connections);
  EXPECT_EQ(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, "FTP://127.0.0.1/BDSIA202401a.exe"); }), "URL de download invalida (esperado ftp://).");
  EXPECT_EQ(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, "ftp://127.0.0.1"); }), "URL de download invalida: sem caminho do arquivo.");
  // Host and path are acceptable here, so the failure comes from the server, which has no such
  // file. It has to follow the connection count check because it does connect.
  EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, "ftp://127.0.0.1/BDSIA209901a.exe"); }),
                     "Nao foi possivel baixar BDSIA209901a.exe por FTP do DATASUS: "));

  // The same file was downloaded whole above, so the lowered cap is what makes this attempt fail.
  f.cfg.max_package_bytes = 1024;
  EXPECT_TRUE(starts(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, "ftp://127.0.0.1/BDSIA202402a.exe"); }),
                     "Nao foi possivel baixar BDSIA202402a.exe por FTP do DATASUS: "));
}

// The listing and download refusals carry the client's own failure text
// followed by one full stop, never two.
TEST(DatasusFetch, FailureTextsEndInOneFullStop) {
  // The client leaves a too-large or too-slow answer in the middle; the fake
  // then writes to a closed connection, which fails on its own thread alone.
  Fakes f;
  f.ftp.put("BDSIA202402a.exe", t::make_bdsia_package({"202401"}));
  const std::string listagem = f.cfg.listagem_url();
  // The full stop after the client's text is the first character of this suffix; a client text
  // that kept its own would give two and break the equality.
  const std::string acesso = ". O servidor pode estar bloqueando a saida para o DATASUS; baixe o pacote manualmente e use "
                             "\"Enviar pacote BDSIA (.exe)\".";
  f.https.answer(200, std::string(3u << 20, 'x'));
  EXPECT_EQ(t::catalogue_refusal([&] { s::listar_pacotes_bdsia(f.cfg); }),
            "Nao foi possivel acessar " + listagem + ": Resposta de GET " + listagem +
                " maior que o limite de 2097152 bytes" + acesso);
  f.https.answer(200, f.link("BDSIA202401a.exe") + std::string(4000, ' '));
  f.https.pace(4, std::chrono::milliseconds(700));
  // Unlike listing_timeout, this bounds the whole exchange: four pieces 700 ms apart take at least
  // 2.1 s against a limit of 1 s.
  f.cfg.total_timeout = std::chrono::seconds(1);
  EXPECT_EQ(t::catalogue_refusal([&] { s::listar_pacotes_bdsia(f.cfg); }),
            "Nao foi possivel acessar " + listagem + ": Tempo esgotado na requisicao HTTP GET " + listagem + acesso);
  // Raised again so that the FTP refusal below comes from the size cap and not from the clock.
  f.cfg.total_timeout = std::chrono::seconds(600);
  f.cfg.max_package_bytes = 1024;
  // The client's text names the address actually used, with the configured port added to the link
  // that had none.
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(f.ftp.port()) + "/BDSIA202402a.exe";
  EXPECT_EQ(t::catalogue_refusal([&] { s::baixar_ftp(f.cfg, "ftp://127.0.0.1/BDSIA202402a.exe"); }),
            "Nao foi possivel baixar BDSIA202402a.exe por FTP do DATASUS: Resposta de GET " + ftp +
                " maior que o limite de 1024 bytes. O servidor pode estar bloqueando a porta 21 (FTP) na saida; baixe o "
                "pacote manualmente pelo navegador em " + listagem + " e use \"Enviar pacote BDSIA (.exe)\".");
}
