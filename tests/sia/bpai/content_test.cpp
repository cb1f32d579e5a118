/*
 * Generates BPA-I files from JSON rows and checks them byte by byte: a header of 130 characters,
 * then one record of 351 for each line, all ended by CRLF. Text from gerar_conteudo_bpa is turned
 * into Latin-1 and read back by a separate checker, which is itself tested at the end on damaged
 * files. Other tests cover eligibility, the diagnostic, file names and writing to disk, where a
 * reader must find a whole file even while two writers replace it.
 */
#include "sia/bpai/content.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/http_error.hpp"
#include "sia/bpai/layout.hpp"
#include "support/bpai_checker.hpp"

namespace s = quorvel::sia;
namespace t = quorvel::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Owns a new temporary directory for as long as the object lives, so a test leaves nothing behind
// even when an assertion ends it early.
class Pasta {
public:
  Pasta() {
    // Kept in a modifiable string because mkdtemp writes the final name over the six X characters.
    std::string tmpl = (fs::temp_directory_path() / "bpai-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~Pasta() {
    std::error_code ec;
    // The form with an error code does not throw, which a destructor must not do.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Opened as binary so that CR and LF arrive untouched. A file that can't be opened reads as empty
// text.
std::string ler(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Identifies the patient by CNS and leaves the CPF blank. The quantity runs 1, 2, 3 and starts
// again, so the control field depends on the rows, and _row_id is different for each.
Json row(int i, const std::string& pa = "0301010153") {
  return {{"cnes", "2345678"},        {"cnsmed", "700000000000005"}, {"cbo", "225142"},
          {"dtaten", "2026-07-15"},   {"pa", pa},                     {"cpf_pcnte", ""},
          {"cnspac", "700000000000005"}, {"sexo", "F"},              {"qt", i % 3 + 1},
          {"nmpac", "Paciente " + std::to_string(i)}, {"dtnasc", "2000-01-01"}, {"_row_id", i}};
}

std::vector<Json> rows(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(row(i));
  return out;
}

TEST(BpaiContent, FileOfOneLineIsHeaderAndLineWithCrLf) {
  Json r = row(0);
  r["cpf_pcnte"] = "529.982.247-25";
  const auto c = s::gerar_conteudo_bpa({{"nome_orgao_origem", "SMS"}}, {r}, "202607", {});
  ASSERT_EQ(c.total_linhas, 1);
  const std::string bytes = s::bytes_latin1(c.content);
  // 130 + 2 bytes of header and 351 + 2 of line.
  ASSERT_EQ(bytes.size(), 132u + 353u);
  // 301010153 + quantity 1 = 301010154 = 1111 * 270936 + 258.
  EXPECT_EQ(bytes.substr(0, 29), std::string("01#BPA#202607") + "000001" + "000001" + "1369");
  EXPECT_EQ(bytes.substr(130, 2), "\r\n");
  EXPECT_EQ(bytes.substr(132, 2), "03");
  EXPECT_EQ(bytes.substr(132 + 351), "\r\n");
  // The first line break after the header is the one that ends the record, so no field contains
  // another.
  EXPECT_EQ(bytes.find("\r\n", 132), 132u + 351u);
  EXPECT_TRUE(t::conferir_arquivo_bpai(bytes).empty());
}

TEST(BpaiContent, SheetsOf99AndTheIndependentCheck) {
  // A sheet holds 99 lines: 99 fill one, the hundredth opens the second, and 250 need three (99 +
  // 99 + 52).
  for (int n : {99, 100, 250}) {
    const auto c = s::gerar_conteudo_bpa({}, rows(n), "202607", {});
    const std::string bytes = s::bytes_latin1(c.content);
    EXPECT_EQ(bytes.size(), 132u + 353u * static_cast<unsigned>(n));
    const auto problemas = t::conferir_arquivo_bpai(bytes);
    // The streamed text is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(problemas.empty()) << n << ": " << problemas.front();
    const std::string cab = bytes.substr(0, 130);
    EXPECT_EQ(t::bpai_campo(cab, "cbc_flh"), n == 99 ? "000001" : n == 100 ? "000002" : "000003");
  }
  const std::string bytes = s::bytes_latin1(s::gerar_conteudo_bpa({}, rows(100), "202607", {}).content);
  const std::string linha100 = bytes.substr(132 + 353 * 99, 351);
  EXPECT_EQ(t::bpai_campo(linha100, "prd_flh"), "002");
  EXPECT_EQ(t::bpai_campo(linha100, "prd_seq"), "01");
}

TEST(BpaiContent, IneligibleRowsStayOutOfFileAndControl) {
  s::CatalogoDasLinhas cat;
  cat["202607"].elegiveis = {"0301010153"};
  std::vector<Json> entrada = {row(0), row(1, "0101010010"), row(2)};
  const auto c = s::gerar_conteudo_bpa({}, entrada, "202607", cat);
  // The refused row is neither written nor added to ignorados. The control field must leave it out
  // as well, which the checker verifies.
  EXPECT_EQ(c.total_linhas, 2);
  EXPECT_EQ(c.ignorados, 0);
  const std::string bytes = s::bytes_latin1(c.content);
  EXPECT_TRUE(t::conferir_arquivo_bpai(bytes).empty());
  EXPECT_EQ(bytes.find("0101010010"), std::string::npos);

  EXPECT_EQ(s::motivos_de_elegibilidade({{"pa", ""}, {"cmp", "202607"}}, "202607", cat),
            std::vector<std::string>{"SIGTAP (vazio) nao e do instrumento 02 na competencia 202607; a linha esta em Ignorados."});
  // A line of a competence the map lacks is judged by the processing competence's view.
  EXPECT_EQ(s::motivos_de_elegibilidade({{"pa", "x"}, {"cmp", "202606"}}, "202607", cat).size(), 1u);
  // An empty map means there is no catalogue to judge by, so nothing is refused.
  EXPECT_TRUE(s::motivos_de_elegibilidade({{"pa", "x"}}, "202607", {}).empty());

  // The month is still in the map but its list is empty, which refuses every row, unlike the empty
  // map above.
  cat["202607"].elegiveis.clear();
  const auto nenhuma = s::gerar_conteudo_bpa({}, entrada, "202607", cat);
  // With no line left there is not even a header, though the diagnostic still has its keys, at
  // zero.
  EXPECT_EQ(nenhuma.content, "");
  EXPECT_EQ(nenhuma.total_linhas, 0);
  EXPECT_EQ(nenhuma.diagnostico["total_pacientes"], 0);
  EXPECT_EQ(nenhuma.diagnostico["sem_cpf_total"], 0);
  EXPECT_EQ(nenhuma.diagnostico["sem_cpf_marcado_no_arquivo"], false);
}

TEST(BpaiContent, TooManySheetsIsRefusedBeforeAnyLine) {
  // 999 sheets of 99 lines hold 98901, so this is one too many. The rows have little more than a
  // code because the refusal depends on their number alone.
  std::vector<Json> muitas(98902, Json{{"pa", "0301010153"}});
  try {
    s::gerar_conteudo_bpa({}, muitas, "202607", {});
    FAIL();
  } catch (const quorvel::common::HttpError& e) {
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.detail(), "Quantidade de folhas excede o limite do BPA-I (999).");
  }
}

TEST(BpaiContent, DiagnosticCountsPatientsAndLinesWithoutCpf) {
  std::vector<Json> r = {row(0), row(1), row(2), row(3)};
  r[0]["cpf_pcnte"] = "529.982.247-25";
  // Row 0 has a valid CPF, so this declaration does not make it count as a line without one.
  r[0]["sem_cpf"] = "S";
  r[1]["cpf_pcnte"] = "52998224725";       // same patient as row 0
  r[2]["cnspac"] = "";                      // no document: counted by _row_id
  r[3]["cnspac"] = "";
  r[3]["nmpac"] = "";
  r[3]["sem_cpf"] = "S";
  const auto d = s::gerar_conteudo_bpa({}, r, "202606", {}).diagnostico;
  // Rows 0 and 1 are one patient by CPF; rows 2 and 3 have no document and count one each, which
  // makes three.
  EXPECT_EQ(d["total_pacientes"], 3);
  ASSERT_EQ(d["sem_cpf_total"], 2);
  EXPECT_EQ(d["sem_cpf"][1].dump(), R"({"paciente":"SEM NOME","cns":"","procedimento":"0301010153","data":"20260715"})");
  // Competence 202607 comes from the attendance date, so the mark is written.
  EXPECT_EQ(d["sem_cpf_marcado_no_arquivo"], true);
  // An explicit cmp takes the place of the attendance date. The lines now belong to 202606, and
  // the mark is no longer written.
  for (auto& x : r) x["cmp"] = "202606";
  EXPECT_EQ(s::gerar_conteudo_bpa({}, r, "202606", {}).diagnostico["sem_cpf_marcado_no_arquivo"], false);
  // Every row lacks its team INE: one motive counted four times, named "sem nome".
  bool ine = false;
  for (const auto& m : d["avisos_por_motivo"]) {
    if (m["motivo"] != "INE da equipe ausente: campo obrigatorio no layout do BPA-I, sujeito a critica na importacao") continue;
    ine = true;
    EXPECT_EQ(m["total"], 4);
    EXPECT_EQ(m["exemplos"][0], "sem nome");
  }
  // Without this the loop could find no such warning and the test would still pass.
  EXPECT_TRUE(ine) << d["avisos_por_motivo"].dump();
  // The JSON type keeps insertion order, so this fixes the order of the keys as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_pacientes", "alertas_detalhe", "glosas_por_motivo", "sem_cpf",
                                            "sem_cpf_total", "sem_cpf_marcado_no_arquivo", "avisos_por_motivo"}));
}

TEST(BpaiContent, GlosaSummary) {
  // A and B occur twice and C once. The higher totals come first, and the last item, which has no
  // reasons, adds nothing.
  const Json itens = Json::parse(R"([{"motivos":["A","B"]},{"motivos":["B"]},{"motivos":["C"]},{"motivos":["A"]},{}])");
  const Json r = s::resumo_glosas(itens);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["motivo"], "A");
  EXPECT_EQ(r[1]["motivo"], "B");
  EXPECT_EQ(r[2]["motivo"], "C");
  EXPECT_EQ(r[0]["exemplos"], Json::parse(R"(["sem nome","sem nome"])"));
  Json sete = Json::array();
  for (int i = 0; i < 7; ++i) sete.push_back(Json{{"motivos", {"X"}}, {"paciente", "P" + std::to_string(i)}});
  const Json r7 = s::resumo_glosas(sete);
  EXPECT_EQ(r7[0]["total"], 7);
  // Examples stop at five while the total goes on counting all seven.
  EXPECT_EQ(r7[0]["exemplos"].size(), 5u);
}

TEST(BpaiContent, SelfCheckMessages) {
  const std::string cab(130, '0');
  // 2 + 47 + 10 + 292 = 351 characters, with the procedure at offset 49, which is position 50
  // counted from one as in the messages.
  const std::string lin = "03" + std::string(47, ' ') + "0301010153" + std::string(292, ' ');
  const auto msg = [](const std::string& c) {
    try {
      s::validar_conteudo_gerado(c);
      return std::string("ok");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(msg(""), "Arquivo BPA vazio.");
  EXPECT_EQ(msg(std::string(129, '0') + "\r\n"), "Cabeçalho com 129 caracteres; esperado 130 antes do CRLF.");
  // The last record may lack its CRLF here; the separate checker is stricter and refuses that.
  EXPECT_EQ(msg(cab + "\r\n" + lin), "ok");
  EXPECT_EQ(msg(cab + "\r\n" + lin + "\r\n\r\n"), "Linha 3 com 0 caracteres; esperado 351 antes do CRLF.");
  EXPECT_EQ(msg(cab + "\r\n02" + lin.substr(2) + "\r\n"), "Linha 2 não é BPA-I: identificador='02'");
  EXPECT_EQ(msg(cab + "\r\n" + lin.substr(0, 49) + "03010101X3" + lin.substr(59) + "\r\n"),
            "Linha 2: procedimento fora do layout 50-59.");
}

TEST(BpaiOutput, FileNames) {
  EXPECT_EQ(s::nome_arquivo_bpa("sao_jose", "202501", "editado", "2345678"), "BPAI_SAO_JOSE_2345678_202501_editado.txt");
  EXPECT_EQ(s::nome_arquivo_bpa("sao_jose", "202501"), "BPAI_SAO_JOSE_202501.txt");
  // The suffix loses spaces and signs but keeps its lower case, and a unit given as "sem" adds no
  // part to the name.
  EXPECT_EQ(s::nome_arquivo_bpa("x", "202501", " ed it! ", "sem"), "BPAI_X_202501_edit.txt");
  EXPECT_EQ(s::safe_filename_part(""), "BASE");
  EXPECT_EQ(s::safe_filename_part(Json()), "BASE");
  EXPECT_EQ(s::safe_filename_part("São José"), "SAO_JOSE");
  EXPECT_EQ(s::safe_filename_part("rua 1/A."), "RUA_1A");
  // Dots and slashes are dropped, so a base name cannot point outside the output folder.
  EXPECT_EQ(s::safe_filename_part("../../etc/passwd"), "ETCPASSWD");
  EXPECT_EQ(s::safe_filename_part(std::string(70, 'a')).size(), 60u);
}

TEST(BpaiOutput, WritesLatin1OwnerOnlyAndReplacesWhole) {
  Pasta pasta;
  // Does not exist yet: the writer has to create it.
  const fs::path destino = pasta.path / "sub";
  const auto a = s::write_bpa_output_in(destino, "sao_jose", "202607", "ção€\r\n", "", "2345678");
  EXPECT_EQ(a.nome, "BPAI_SAO_JOSE_2345678_202607.txt");
  // The letters Latin-1 has become one byte each; the euro sign, which it lacks, becomes a
  // question mark.
  EXPECT_EQ(ler(a.caminho), std::string("\xE7\xE3o?\r\n"));
  struct stat st {};
  ASSERT_EQ(::stat(a.caminho.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A competence is written into the name by its digits only.
  EXPECT_EQ(s::write_bpa_output_in(destino, "x", "../2026", "y").nome, "BPAI_X_2026.txt");
}

// Two generations of one name write at once while a reader keeps opening
// the file: it always finds one of the two files whole.
TEST(BpaiOutput, ConcurrentWritesNeverLeaveAMixedFile) {
  Pasta pasta;
  const std::string um = s::gerar_conteudo_bpa({}, rows(300), "202607", {}).content;
  std::vector<Json> outras = rows(300);
  for (auto& r : outras) r["qt"] = 9;
  const std::string dois = s::gerar_conteudo_bpa({}, outras, "202607", {}).content;
  // Equal sizes matter: a mixture would have the right length too, so only comparing the content
  // can reveal it.
  ASSERT_EQ(um.size(), dois.size());
  std::atomic<bool> fim{false};
  std::atomic<int> leituras{0}, misturas{0};
  const fs::path alvo = pasta.path / s::nome_arquivo_bpa("c", "202607");
  // Written before the reader starts, since a missing file would read as empty and count as a
  // mixture.
  s::write_bpa_output_in(pasta.path, "c", "202607", um);
  std::thread leitor([&] {
    while (!fim) {
      const std::string v = ler(alvo);
      ++leituras;
      if (v != um && v != dois) ++misturas;
    }
  });
  std::vector<std::thread> escritores;
  for (const std::string* c : {&um, &dois}) {
    // The pointer is captured by value because the loop variable changes before the thread may use
    // it; the rest outlives the threads.
    escritores.emplace_back([&, c] {
      for (int i = 0; i < 40; ++i) s::write_bpa_output_in(pasta.path, "c", "202607", *c);
    });
  }
  // Writers are joined before the flag is set, so the reader keeps reading for as long as they
  // write.
  for (auto& e : escritores) e.join();
  fim = true;
  leitor.join();
  // Zero mixtures would mean nothing if the reader had never read.
  EXPECT_GT(leituras.load(), 0);
  EXPECT_EQ(misturas.load(), 0);
  std::size_t arquivos = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(pasta.path)) ++arquivos;
  EXPECT_EQ(arquivos, 1u) << "no temporary file is left behind";
  EXPECT_TRUE(t::conferir_arquivo_bpai(ler(alvo)).empty());
}

// Random values in every field of a row never add a record, a line break or
// a character outside the file's alphabet.
TEST(BpaiFuzz, NoFieldValueInjectsARecord) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(20261219);
  const std::vector<std::string> pedacos = {"\r\n", "\r", "\n", "\t", "03", "01#BPA#", "ção", "€", "\xC2\xA0", "0",
                                            "9999999999999999", " ", "-", "/", "@", "ẞ", "ﬁ", "\x7F", "'", "\""};
  // Joins up to seven pieces, about a third of them from the awkward list and the rest digits, so
  // some values look almost valid.
  const auto texto = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 == 0) s += pedacos[rng() % pedacos.size()];
      else s += static_cast<char>('0' + rng() % 10);
    }
    return s;
  };
  const std::vector<std::string> chaves = {"cnes", "cmp", "cnsmed", "cbo", "dtaten", "cpf_pcnte", "cnspac", "sexo",
                                           "ibge", "cid", "qt", "caten", "naut", "org", "nmpac", "dtnasc", "raca",
                                           "etnia", "nac", "srv", "clf", "equipe_seq", "equipe_area", "cnpj",
                                           "cep_pcnte", "lograd_pcnte", "end_pcnte", "compl_pcnte", "num_pcnte",
                                           "bairro_pcnte", "ddtel_pcnte", "email_pcnte", "ine", "situacao_rua",
                                           "sem_cpf"};
  std::vector<Json> linhas;
  for (int i = 0; i < 400; ++i) {
    // The procedure stays valid; the random values go into the other fields.
    Json r = {{"pa", "0301010153"}};
    for (const auto& k : chaves) r[k] = texto();
    // Every second row also carries the other source of address data, so both ways into the record
    // are tried.
    if (i % 2) r["_endereco_pec"] = {{"end_pcnte", texto()}, {"ibge", texto()}, {"bairro_pcnte", texto()}};
    linhas.push_back(r);
  }
  const auto c = s::gerar_conteudo_bpa({{"nome_orgao_origem", texto()}, {"indicador_destino", "\r"}}, linhas, "202607", {});
  const std::string bytes = s::bytes_latin1(c.content);
  // Exactly 400 records: a line break let through from a field would show in the size or in the
  // checker's answer.
  EXPECT_EQ(bytes.size(), 132u + 353u * 400u);
  const auto problemas = t::conferir_arquivo_bpai(bytes);
  EXPECT_TRUE(problemas.empty()) << problemas.front();
}

}  // namespace

namespace {

// The checker is not satisfied by any file of the right sizes.
TEST(BpaiChecker, FindsBrokenControlNumberingAndDocuments) {
  const std::string bom = s::bytes_latin1(s::gerar_conteudo_bpa({}, rows(3), "202607", {}).content);
  ASSERT_TRUE(t::conferir_arquivo_bpai(bom).empty());
  std::string ruim = bom;
  // Offset 25 is the first control digit, after 13 + 6 + 6 bytes. The choice between 1 and 2 makes
  // sure that the byte really changes.
  ruim[25] = ruim[25] == '1' ? '2' : '1';  // control field
  EXPECT_FALSE(t::conferir_arquivo_bpai(ruim).empty());
  ruim = bom;
  // Offset 48 is the digit just before the procedure, so sequence 02 becomes 09.
  ruim[132 + 353 + 48] = '9';  // sequence of line 2
  EXPECT_FALSE(t::conferir_arquivo_bpai(ruim).empty());
  ruim = bom;
  // Replaces 11 characters with 11, so the sizes stay right and only the rule of one document per
  // patient is broken.
  ruim.replace(132 + 338, 11, "52998224725");  // CPF beside the CNS of line 1
  EXPECT_FALSE(t::conferir_arquivo_bpai(ruim).empty());
  ruim = bom;
  ruim[132 + 120] = 'a';  // lower case in the patient's name
  EXPECT_FALSE(t::conferir_arquivo_bpai(ruim).empty());
  EXPECT_FALSE(t::conferir_arquivo_bpai(bom.substr(0, bom.size() - 2)).empty());
  // A byte order mark shifts each field by three bytes, so it must be refused.
  EXPECT_FALSE(t::conferir_arquivo_bpai("\xEF\xBB\xBF" + bom).empty());
}

}  // namespace
