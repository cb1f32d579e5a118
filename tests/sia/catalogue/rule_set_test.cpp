/*
 * Checks how the rules of one competence are read from DBF tables, and the options and warnings
 * drawn from them. The reading tests write small tables into a directory of their own and load
 * them by path; the query tests skip the files and start from the rule set built by `sample`.
 * Procedures are keyed there by ten digits and the relation tables by the first nine, so many
 * cases turn on which form of the code is passed. Expected texts are compared whole, since users
 * see them as they are.
 */
#include "sia/catalogue/rule_set.hpp"

#include "sia/catalogue/errors.hpp"
#include "support/bdsia_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

// Lines are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace s = quorvel::sia;
namespace t = quorvel::test;
namespace fs = std::filesystem;

namespace {

using Rows = std::vector<t::DbfRow>;

// The code is split as in the table: nine digits in PA_ID and the check digit in PA_DV, so
// 030101004 and 8 stand for 0301010048. PA_CMP gives each row its competence.
std::string proced(const Rows& rows) {
  return t::make_dbf({{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6}, {"PA_TPREG", 'C', 4}, {"PA_SEXO", 'C', 1},
                      {"PA_IDADEMN", 'C', 4}, {"PA_IDADEMX", 'C', 4}, {"PA_QTDMAX", 'C', 4}},
                     rows);
}
std::string pacbo(const Rows& rows) {
  return t::make_dbf({{"PACBO_CMP", 'C', 6}, {"PACBO_PA", 'C', 9}, {"PACBO_CBO", 'C', 6}}, rows);
}
std::string pasrv(const Rows& rows) {
  return t::make_dbf({{"PASRV_CMP", 'C', 6}, {"PASRV_PA", 'C', 9}, {"PASRV_SRV", 'C', 3}, {"PASRV_CSF", 'C', 3}}, rows);
}
// Unlike the other builders this one has no competence column: its rows hold for whichever month
// is loaded.
std::string cdn(const Rows& rows) { return t::make_dbf({{"CDN_TB", 'C', 2}, {"CDN_IT", 'C', 6}, {"CDN_DSCR", 'C', 40}}, rows); }

class RuleSet : public ::testing::Test {
protected:
  void SetUp() override {
    // The test name is part of the path because tables are cached after reading. With a shared
    // path, one test could be given the table another had written.
    dir = fs::temp_directory_path() / ("siacat_rules_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before anything reads them. Writing a name again replaces the file.
  void put(const std::string& name, const std::string& bytes) { std::ofstream(dir / name, std::ios::binary) << bytes; }
  std::string s_proced() const { return (dir / "S_PROCED.DBF").string(); }
  fs::path dir;
};

// Two procedures in 202401, one in 202403.
const Rows kProced = {{{"030101004", "8", "202401", "02", "F", "12", "60", "2"}},
                      {{"030108001", "4", "202401", "09", "", "", "", ""}},
                      {{"030101004", "8", "202403", "02", "", "", "", ""}}};

// The rules every query test starts from, asked for 202402 but served by 202401; warnings quote
// one or the other. Each procedure lists type, sex, minimum age, maximum age and maximum quantity,
// and the four cover full limits, the values that switch a check off, empty fields and a maximum
// of 0.
s::Regras sample() {
  auto dados = std::make_shared<const s::Dados>(s::Dados{
      {"0301010048", {"02", "F", "12", "60", "5"}},
      {"0301080014", {"09", "M", "0", "999", "9999"}},
      {"0301080022", {"09", "", "", "", ""}},
      {"0301080030", {"09", "X", "18", "", "0"}},
  });
  s::Regras::Tabelas tb;
  tb.cbo = std::make_shared<const s::Relacao>(s::Relacao{{"030101004", {{"225125"}, {"225142"}}}});
  tb.servico = std::make_shared<const s::Relacao>(s::Relacao{{"030101004", {{"135", "001"}, {"115", "002"}}}});
  // One subcategory and one bare category, so that both directions of the CID comparison can be
  // tried.
  tb.cid = std::make_shared<const s::Relacao>(s::Relacao{{"030101004", {{"F200"}, {"F31"}}}});
  tb.atributos = std::make_shared<const s::Relacao>(s::Relacao{{"030101004", {{"009"}, {"048"}}}});
  tb.nacionalidades = std::make_shared<const std::set<std::string>>(std::set<std::string>{"010", "045"});
  tb.etnias = std::make_shared<const std::set<std::string>>(std::set<std::string>{"0001", "0012"});
  tb.cids_oficiais = std::make_shared<const std::set<std::string>>(std::set<std::string>{"F200", "A000"});
  // Entries are out of order and one has repeated blanks, because the options must come out sorted
  // and cleaned. Domain 06 describes only 135/001, which leaves 115/002 without a text.
  tb.textos = std::make_shared<const s::Textos>(s::Textos{
      {"53", {{"02", "URGENCIA"}, {"01", "ELETIVO"}}},
      {"63", {{"01", "ALTA   DO PACIENTE"}}},
      {"06", {{"135001", "CENTRO DE ATENCAO PSICOSSOCIAL - CAPS"}}},
  });
  return s::Regras("202402", "202401", dados, tb);
}

}  // namespace

// Text in capitals is lowered except for its first letter and acronyms such as CAPS after the dash
// or UPA. Only plain letters change, so Ç and Ã stay capital. Text that already has small letters
// keeps its case and just has its blanks collapsed.
TEST(RuleTexts, ReadableTextAndTolerantInteger) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"  CENTRO DE ATENCAO PSICOSSOCIAL - CAPS ", "Centro de atencao psicossocial - CAPS"},
           {"ATENÇÃO BASICA", "AtenÇÃo basica"},
           {"UPA 24H", "UPA 24h"},
           {"Texto  com\tminuscula", "Texto com minuscula"},
           {"- ALTA", "- alta"},
           {"", ""},
       })
    EXPECT_EQ(s::texto_legivel(c.in), c.out) << c.in;

  struct Int {
    const char* in;
    std::optional<long long> out;
  };
  // Outer blanks and leading zeros are accepted. A sign, a decimal point, an inner blank or no
  // digits at all give no value, and nothing is thrown.
  for (const Int& c : std::vector<Int>{{" 12 ", 12}, {"0", 0}, {"007", 7}, {"-1", std::nullopt}, {"1.5", std::nullopt},
                                       {"", std::nullopt}, {"1 2", std::nullopt}})
    EXPECT_EQ(s::inteiro(c.in), c.out) << c.in;
}

TEST_F(RuleSet, ReadersOfAPublishedVersion) {
  put("S_CDN.DBF", cdn({{{"53", "01", "ELETIVO"}}, {{"53", "01", "ELETIVO NOVO"}}, {{"31", "10", "X"}}, {{"06", "135001", "CAPS"}},
                        {{"62", "", "SEM ITEM"}}}));
  // The last row wins when a code is repeated, and domain 31 is dropped because it is not among
  // the texts kept.
  auto textos = s::validar_textos_bytes(t::make_dbf({{"CDN_TB", 'C', 2}, {"CDN_IT", 'C', 6}, {"CDN_DSCR", 'C', 40}},
                                                    {{{"53", "01", "ELETIVO"}}, {{"53", "01", "ELETIVO NOVO"}}, {{"31", "10", "X"}}}));
  EXPECT_EQ(textos, (s::Textos{{"53", {{"01", "ELETIVO NOVO"}}}}));
  // Domains 53 and 06 remain. Domain 31 is not kept, and the only row of 62 has no item code.
  auto t1 = s::textos_do_arquivo((dir / "S_CDN.DBF").string(), 1);
  EXPECT_EQ(t1->size(), 2u);
  EXPECT_EQ(t1.get(), s::textos_do_arquivo((dir / "S_CDN.DBF").string(), 1).get());  // cached

  // The asterisk marks the third row as deleted in the DBF sense, so its procedure must not appear
  // in the relation.
  put("S_PACBO.DBF", pacbo({{{"202401", "030101004", "225125"}}, {{"202401", "030101005", "225125"}},
                            {{"202401", "030101006", "999999"}, '*'}}));
  auto rel = s::relacao((dir / "S_PACBO.DBF").string(), 1, "202401", s::TABELA_CBO);
  EXPECT_EQ(*rel, (s::Relacao{{"030101004", {{"225125"}}}, {"030101005", {{"225125"}}}}));
  // Here a month without rows gives an empty relation and not a null pointer. It is the loader
  // that turns this into an absent table, as the next test shows.
  EXPECT_TRUE(s::relacao((dir / "S_PACBO.DBF").string(), 1, "202402", s::TABELA_CBO)->empty());
}

TEST_F(RuleSet, LoadingFromTheFolder) {
  EXPECT_FALSE(s::carregar_regras("202401").has_value());
  // A month of 13 is refused with an error, while a valid month with nothing to serve it, just
  // above, merely gives no value.
  EXPECT_EQ(t::catalogue_refusal([] { s::carregar_regras("202413"); }), "Competencia do catalogo deve ser AAAAMM.");

  put("S_PROCED.DBF", proced(kProced));
  auto only = s::carregar_regras("202401", s_proced());
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->origem, "202401");
  EXPECT_EQ(only->dados->size(), 2u);
  // S_PROCED.DBF alone is enough to load. Tables missing from the folder leave null pointers, so
  // users of the rules must test each one before following it.
  EXPECT_TRUE(!only->cbo && !only->servico && !only->cid && !only->atributos && !only->nacionalidades && !only->etnias &&
              !only->cids_oficiais && !only->textos);
  EXPECT_FALSE(s::carregar_regras("202312", s_proced()).has_value());  // no competence at or before it

  put("S_PACBO.DBF", pacbo({{{"202403", "030101004", "225125"}}}));
  // One row per month shows which one selects the rows. A request for 202402 keeps only 135/001,
  // the row of 202401, so relations follow the month that serves the request and not the month
  // asked for.
  put("S_PASRV.DBF", pasrv({{{"202401", "030101004", "135", "001"}}, {{"202403", "030101004", "115", "002"}}}));
  put("S_CDN.DBF", cdn({{{"31", "10", "BRASILEIRO"}}, {{"53", "01", "ELETIVO"}}}));
  auto r = s::carregar_regras("202402", s_proced());  // served by 202401
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->competencia, "202402");
  EXPECT_EQ(r->origem, "202401");
  EXPECT_FALSE(r->cbo);  // its rows are all of 202403
  ASSERT_TRUE(r->servico);
  EXPECT_EQ(*r->servico, (s::Relacao{{"030101004", {{"135", "001"}}}}));
  ASSERT_TRUE(r->nacionalidades);
  EXPECT_EQ(*r->nacionalidades, (std::set<std::string>{"10"}));
  EXPECT_FALSE(r->etnias);
  ASSERT_TRUE(r->textos);
  EXPECT_FALSE(s::carregar_regras("202403", s_proced())->cbo == nullptr);

  // This looks at the folder and not at a month: `cbo` is true although the rules for 202402 above
  // had no CBO relation.
  auto tabs = s::tabelas_carregadas(dir);
  std::vector<std::pair<std::string, bool>> expected = {{"cbo", true},       {"servico", true},  {"cid", false},
                                                        {"atributos", false}, {"dominios", true}, {"cid_oficial", false}};
  EXPECT_EQ(tabs, expected);
  for (const auto& [k, v] : s::tabelas_carregadas(std::nullopt)) EXPECT_FALSE(v) << k;
}

TEST_F(RuleSet, BrokenTablesEndTheLoad) {
  put("S_PROCED.DBF", proced(kProced));
  // The description column is missing. A table that is present but malformed ends the load,
  // although the same table would simply be skipped if it were absent.
  put("S_CDN.DBF", t::make_dbf({{"CDN_TB", 'C', 2}, {"CDN_IT", 'C', 6}}, {{{"31", "10"}}}));
  EXPECT_EQ(t::catalogue_refusal([&] { s::carregar_regras("202401", s_proced()); }), "DBF sem os campos esperados.");
  // Removed so that the next refusal can come only from the truncated S_PASRV.DBF.
  fs::remove(dir / "S_CDN.DBF");
  // A DBF header takes 32 bytes plus 32 for each column, so 40 bytes end inside the description of
  // the first column.
  put("S_PASRV.DBF", pasrv({{{"202401", "030101004", "135", "001"}}}).substr(0, 40));
  EXPECT_NE(t::catalogue_refusal([&] { s::carregar_regras("202401", s_proced()); }), "");
}

TEST(RuleSetQueries, Options) {
  s::Regras r = sample();
  auto carater = r.opcoes("carater");
  ASSERT_TRUE(carater.has_value());
  ASSERT_EQ(carater->size(), 2u);
  EXPECT_EQ((*carater)[0].json().dump(), R"({"valor":"01","texto":"Eletivo"})");
  EXPECT_EQ((*carater)[1].valor, "02");
  EXPECT_EQ((*r.opcoes("destino"))[0].texto, "Alta do paciente");
  // No value means that the list itself is missing, unlike the empty list returned below for a
  // procedure without rows.
  EXPECT_FALSE(r.opcoes("origem").has_value());  // no domain 62
  EXPECT_EQ(t::catalogue_refusal([&] { r.opcoes("cid"); }), "Campo sem lista de valores permitidos.");

  // Dots and dash are removed to give 0301010048, whose first nine digits find the two pairs in
  // the relation.
  auto sc = r.opcoes("servico_classificacao", "03.01.01.004-8");
  ASSERT_TRUE(sc.has_value());
  ASSERT_EQ(sc->size(), 2u);
  // Pairs are sorted, so 115/002 comes first although it was given second. Its text is empty
  // because domain 06 has no entry 115002.
  EXPECT_EQ((*sc)[0].json().dump(), R"({"valor":"115/002","servico":"115","classificacao":"002","texto":""})");
  EXPECT_EQ((*sc)[1].texto, "Centro de atencao psicossocial - CAPS");
  // Three ways to have no rows: a code of nine digits, an unknown procedure, and a known one
  // missing from the relation. None is an error.
  for (const char* pa : {"030101004", "0301010099", "0301080014"})
    EXPECT_TRUE(r.opcoes("servico_classificacao", pa)->empty()) << pa;

  s::Regras bare("202401", "202401", r.dados);
  // Without tables even the unknown field gives no value, whereas the full rule set above refused
  // one with an error.
  for (const char* campo : {"carater", "servico_classificacao", "qualquer"}) EXPECT_FALSE(bare.opcoes(campo).has_value());
}

TEST(RuleSetQueries, ActiveChecksAttributesDomainsAndCid) {
  s::Regras r = sample();
  std::vector<std::string> all = {"idade, sexo e quantidade", "CBO", "servico/classificacao", "CID",
                                  "atributos do procedimento", "nacionalidade", "etnia", "CID na tabela oficial"};
  EXPECT_EQ(r.conferencias_ativas("09"), all);
  EXPECT_EQ(r.conferencias_ativas(), all);
  // Position 5 is nationality, the one check that instrument 02 does not run.
  all.erase(all.begin() + 5);
  EXPECT_EQ(r.conferencias_ativas("02"), all);
  // With no sex set, the joint label gives way to one label for each limit in use. A minimum alone
  // is enough for age, and a maximum quantity of 0 still counts as a limit.
  auto sem_sexo = std::make_shared<const s::Dados>(s::Dados{{"0301010048", {"02", "", "12", "", "0"}}});
  EXPECT_EQ(s::Regras("202401", "202401", sem_sexo).conferencias_ativas(), (std::vector<std::string>{"idade", "quantidade"}));

  EXPECT_EQ(r.atributos_do("0301010048"), (std::set<std::string>{"009", "048"}));
  // An empty set says that the procedure is known and has no attributes. No value, in the two
  // checks below, says that the code is not a key of the rules or that the table was not loaded.
  EXPECT_EQ(r.atributos_do("0301080014"), std::set<std::string>{});
  EXPECT_FALSE(r.atributos_do("030101004").has_value());
  EXPECT_FALSE(s::Regras("202401", "202401", r.dados).atributos_do("0301010048").has_value());

  struct Dom {
    const char* nac;
    const char* etn;
    std::vector<std::string> out;
  };
  // Codes are trimmed and padded before the lookup, nationality to three digits and ethnicity to
  // four: 10 is found as 010 and 12 as 0012, while 7 is reported as 0007. Codes that are too long
  // or contain a letter, such as 0011 and 12A, give no warning.
  for (const Dom& c : std::vector<Dom>{
           {"10", "", {}},
           {"11", "", {"Nacionalidade 011 nao consta na lista oficial do pacote (S_CDN de 202401)"}},
           {"0011", "12A", {}},
           {"", "12", {}},
           {"", "13", {"Etnia 0013 nao consta na lista oficial do pacote (S_CDN de 202401)"}},
           {" 99 ", "7", {"Nacionalidade 099 nao consta na lista oficial do pacote (S_CDN de 202401)",
                          "Etnia 0007 nao consta na lista oficial do pacote (S_CDN de 202401)"}},
       })
    EXPECT_EQ(r.avisos_de_dominios(c.nac, c.etn), c.out) << c.nac << "/" << c.etn;

  // The dot is dropped and letters are raised, so f20.0 is looked up as F200. An empty code or a
  // missing table gives no warning.
  EXPECT_EQ(r.aviso_de_cid_oficial("f20.0"), std::nullopt);
  EXPECT_EQ(r.aviso_de_cid_oficial("b99.1"), "CID B991 nao consta na tabela de CID-10 do pacote (S_CID de 202401)");
  EXPECT_EQ(r.aviso_de_cid_oficial(""), std::nullopt);
  EXPECT_EQ(s::Regras("202401", "202401", r.dados).aviso_de_cid_oficial("B991"), std::nullopt);
}

TEST(RuleSetWarnings, LineWarnings) {
  s::Regras r = sample();
  // Added to warnings that come from a relation table, naming the month that supplied the rows.
  // Age and sex warnings go without it.
  const std::string t = " (tabela de 202401)";
  struct Case {
    const char* label;
    s::LinhaParaAvisos linha;
    std::vector<std::string> out;
  };
  const std::string sex = "Procedimento 0301010048 e do sexo feminino: o paciente e do outro sexo";
  // CID codes match when either is the beginning of the other: F20 and F2001 pass against F200,
  // F312 passes against F31, G20 fails. Service and classification are padded to three digits,
  // letters alone becoming 000, and are checked only as a pair. Both age limits are inclusive; age
  // 0 is checked, a negative age is ignored, and a missing maximum reads as 999. The last case
  // breaks every rule at once to fix the order: CBO, service, CID, age, sex.
  for (const Case& c : std::vector<Case>{
           {"clean", {.pa = "0301010048", .cbo = "225125", .srv = "135", .clf = "1", .cid = "F20.0", .sexo = "F", .idade = 30}, {}},
           {"separators", {.pa = "03.01.01.004-8", .cbo = "999999"},
            {"CBO 999999 nao consta entre os permitidos para o procedimento 0301010048" + t}},
           {"nine digits", {.pa = "030101004", .cbo = "999999", .cid = "Z00", .sexo = "M"}, {}},
           {"unknown code", {.pa = "0301010099", .cbo = "999999", .sexo = "M"}, {}},
           {"procedure without cbo rows", {.pa = "0301080014", .cbo = "999999"}, {}},
           {"padded pair", {.pa = "0301010048", .srv = "1", .clf = "1"},
            {"Servico/classificacao 001/001 nao consta para o procedimento 0301010048" + t}},
           {"letters service", {.pa = "0301010048", .srv = "ab", .clf = "001"},
            {"Servico/classificacao 000/001 nao consta para o procedimento 0301010048" + t}},
           {"service alone", {.pa = "0301010048", .srv = "999"}, {}},
           {"category under subcategory", {.pa = "0301010048", .cid = "F20"}, {}},
           {"longer code under listed", {.pa = "0301010048", .cid = "F2001"}, {}},
           {"subcategory under category", {.pa = "0301010048", .cid = "F312"}, {}},
           {"other category", {.pa = "0301010048", .cid = "G20"}, {"CID G20 nao consta na lista do procedimento 0301010048" + t}},
           {"age zero", {.pa = "0301010048", .idade = 0},
            {"Idade de 0 anos fora da faixa de 12 a 60 anos do procedimento 0301010048"}},
           {"age at minimum", {.pa = "0301010048", .idade = 12}, {}},
           {"age at maximum", {.pa = "0301010048", .idade = 60}, {}},
           {"age above", {.pa = "0301010048", .idade = 61}, {"Idade de 61 anos fora da faixa de 12 a 60 anos do procedimento 0301010048"}},
           {"negative age", {.pa = "0301010048", .idade = -1}, {}},
           {"no age", {.pa = "0301010048"}, {}},
           {"999 switches age off", {.pa = "0301080014", .idade = 200}, {}},
           {"minimum alone", {.pa = "0301080030", .idade = 10},
            {"Idade de 10 anos fora da faixa de 18 a 999 anos do procedimento 0301080030"}},
           {"sex word", {.pa = "0301010048", .sexo = " masculino"}, {sex}},
           {"sex neither", {.pa = "0301080030", .sexo = "F"}, {}},
           {"sex empty rule", {.pa = "0301080022", .sexo = "F"}, {}},
           {"order", {.pa = "0301010048", .cbo = "x", .srv = "9", .clf = "9", .cid = "Z", .sexo = "m", .idade = 5},
            {"CBO X nao consta entre os permitidos para o procedimento 0301010048" + t,
             "Servico/classificacao 009/009 nao consta para o procedimento 0301010048" + t,
             "CID Z nao consta na lista do procedimento 0301010048" + t,
             "Idade de 5 anos fora da faixa de 12 a 60 anos do procedimento 0301010048", sex}},
       })
    EXPECT_EQ(r.avisos_da_linha(c.linha), c.out) << c.label;

  // The procedure is known but no relation table is loaded, so the wrong CBO, service and CID
  // can't be judged and nothing is reported.
  s::Regras bare("202401", "202401", r.dados);
  EXPECT_TRUE(bare.avisos_da_linha({.pa = "0301010048", .cbo = "999999", .srv = "1", .clf = "1", .cid = "Z00"}).empty());
}

TEST(RuleSetWarnings, QuantityWarnings) {
  s::Regras r = sample();  // 0301010048: maximum 5; 0301080014: 9999; 0301080030: 0; 0301080022: empty
  const std::string over7 = "Quantidade total do paciente no procedimento 0301010048 (7) acima do maximo de 5 na competencia 202402";
  // Quantities are added up by patient, procedure and competence, and an item without a competence
  // takes the requested 202402. Items a and b make 3 + 4 = 7, over the maximum of 5, while c stays
  // alone with 4. Items with no patient or with month 13 are left out, and a maximum of 9999 or an
  // empty one sets no limit.
  auto w = r.avisos_de_quantidade({
      {"a", "p1", "0301010048", 3, std::nullopt},
      {"b", "p1", "0301010048", 4, "202402"},  // same group as the four-element item
      {"c", "p1", "0301010048", 4, "202401"},  // other competence: total 4
      {"d", "", "0301010048", 50, std::nullopt},
      {"e", "p2", "0301010048", 50, "202413"},
      {"f", "p2", "0301080014", 20000, std::nullopt},
      {"g", "p2", "0301080030", 1, std::nullopt},
      {"h", "p2", "0301080022", 100, std::nullopt},
      {"i", "p2", "0301080030", std::nullopt, std::nullopt},
  });
  // Each item of a group over its maximum gets the warning, with the group's total. Item i has no
  // quantity of its own but shares the group of g, whose total of 1 exceeds a maximum of 0.
  std::map<std::string, std::string> expected = {
      {"a", over7},
      {"b", over7},
      {"g", "Quantidade total do paciente no procedimento 0301080030 (1) acima do maximo de 0 na competencia 202402"},
      {"i", "Quantidade total do paciente no procedimento 0301080030 (1) acima do maximo de 0 na competencia 202402"},
  };
  EXPECT_EQ(w, expected);
}

TEST(RuleSetWarnings, HiddenWarnings) {
  struct Case {
    const char* text;
    bool hidden;
  };
  // The truncation notice must match to its end, so a final full stop keeps it visible, as does a
  // field name of two words. The provisional notice may go on after the months, but needs an
  // instrument name between "Catalogo" and "de".
  for (const Case& c : std::vector<Case>{
           {"nome excede 30 caracteres: texto limitado no arquivo; valor completo preservado no editor", true},
           {"  logradouro_ção excede 7 caracteres: texto limitado no arquivo; valor completo preservado no editor", true},
           {"nome completo excede 30 caracteres: texto limitado no arquivo; valor completo preservado no editor", false},
           {"nome excede 30 caracteres: texto limitado no arquivo; valor completo preservado no editor.", false},
           {"Catalogo BPA-I de 202401 aplicado provisoriamente a 202402. Atualize o pacote", true},
           {"Catalogo de 202401 aplicado provisoriamente a 202402. Atualize o pacote", false},
           {"CBO 1 nao consta", false},
       })
    EXPECT_EQ(s::aviso_oculto(c.text), c.hidden) << c.text;
  EXPECT_TRUE(s::sem_avisos_ocultos({}).empty());
  // Blanks are ignored only for the comparison: the warnings that remain keep theirs, and their
  // order.
  EXPECT_EQ(s::sem_avisos_ocultos({" a ", "Catalogo RAAS de 202401 aplicado provisoriamente a 202402. x", " b"}),
            (std::vector<std::string>{" a ", " b"}));
}
