/*
 * Checks the SQL text that picks one row per person or filters by practice, and the CSV export of
 * the nominal lists. The SQL tests compare generated text and bound parameters without running a
 * database. In the CSV tests a layout of header and field pairs comes first; from it come either
 * the export columns, which turn a row into cells one by one, or a whole row of cells at once.
 * Rows, layouts and filters are built inside each test, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "indicators/c1_c3/integral_csv.hpp"
#include "indicators/c1_c3/practices.hpp"
#include "indicators/nominal/person_key.hpp"
#include "platform/http_router.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

namespace {

// The key is the first identifier above zero. In SQL a null fails the > 0 test just as zero does,
// so both fall through to the next branch. The text prefix keeps equal numbers from different
// columns apart: citizen 5 becomes 'co_cidadao:5' and row 5 becomes 'row:5'.
TEST(NominalPersonKey, TheKeyTestsTheCitizenThenTheFactThenTheRow) {
  EXPECT_EQ(o::nominal_identity_sql(),
            "CASE WHEN \"co_cidadao\" > 0 THEN 'co_cidadao:' || CAST(\"co_cidadao\" AS TEXT) WHEN "
            "\"co_fat_cidadao_pec\" > 0 THEN 'co_fat_cidadao_pec:' || CAST(\"co_fat_cidadao_pec\" AS TEXT) ELSE 'row:' "
            "|| CAST(\"id\" AS TEXT) END");
  // Without identity columns the row id is the whole key, so no two rows are merged; the alias
  // qualifies the column.
  EXPECT_EQ(o::nominal_identity_sql({}, "gid", "g"), "'row:' || CAST(\"g\".\"gid\" AS TEXT)");
  // Column names become part of the SQL text and cannot be bound as parameters, so a name with a
  // semicolon is refused.
  EXPECT_THROW(o::nominal_identity_sql({"co_cidadao;"}), std::invalid_argument);
}

// The selection must rank rows within the same scope as the outer query; otherwise a row from
// another quadrimestre could be chosen and then filtered out, and the person would vanish from the
// list.
TEST(NominalPersonKey, TheFilterRepeatsItsScopeAndRefusesBadNames) {
  o::SqlFilter f;
  f.add("quadrimestre = $?", {"Q1.2025"});
  o::NominalUniqueOptions opt;
  opt.episode_columns = {"dt_dum"};
  opt.order_columns = {"competencia desc nulls last"};
  o::append_nominal_unique_filter(f, "orvalis_360_c3_x", opt);
  ASSERT_EQ(f.conditions().size(), 2u);
  // The scope appears twice, in the outer condition and inside the subquery, so its one value is
  // bound twice: 1 + 1 = 2 parameters.
  EXPECT_EQ(f.params().size(), 2u);
  const std::string& c = f.conditions()[1];
  // A bare table name gets the public schema, and both parts are quoted.
  EXPECT_NE(c.find("FROM \"public\".\"orvalis_360_c3_x\" WHERE (quadrimestre = $?)"), std::string::npos);
  // The id is added as the last order column so that rows equal in competencia still have a fixed
  // winner.
  EXPECT_NE(c.find("ORDER BY \"competencia\" DESC NULLS LAST, \"id\" DESC"), std::string::npos);
  // The episode column stands right after the person key, so two rows of one person with different
  // dt_dum values belong to separate groups and can both stay.
  EXPECT_NE(c.find("END, \"dt_dum\" ORDER BY"), std::string::npos);
  EXPECT_NE(c.find("__nominal_escopo"), std::string::npos);
  // Each row breaks one rule: too many name parts, an illegal character, an incomplete NULLS
  // clause or an unknown direction.
  struct Bad {
    std::string table;
    std::vector<std::string> order;
    const char* message;
  } bad[] = {{"a.b.c", {"competencia"}, "Tabela inválida na seleção nominal."},
             {"x;y", {"competencia"}, "Identificador SQL inválido na seleção nominal."},
             {"t", {"competencia NULLS"}, "Ordenação inválida na seleção nominal."},
             {"t", {"competencia SIDEWAYS"}, "Ordenação inválida na seleção nominal."}};
  for (const auto& b : bad) {
    o::NominalUniqueOptions x;
    x.order_columns = b.order;
    try {
      o::append_nominal_unique_filter(f, b.table, x);
      // Reached only if the call did not throw.
      ADD_FAILURE() << b.table;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // The four refused calls used the same filter, which must still hold just its two earlier
  // conditions: validation comes before anything is added.
  EXPECT_EQ(f.conditions().size(), 2u);
  // With no earlier condition there is no scope to repeat, so the selection has no scope part and
  // binds nothing.
  o::NominalUniqueOptions one;
  one.identity_columns = {"co_cidadao"};
  o::SqlFilter plain;
  o::append_nominal_unique_filter(plain, "t", one);
  EXPECT_EQ(plain.conditions()[0].find("__nominal_escopo"), std::string::npos);
  EXPECT_TRUE(plain.params().empty());
}

// The key is trimmed and lowercased and the status is lowercased before matching, so " B " with
// "Cumprido" selects pratica_b_ok. The key ends up inside a column name, which is why it must be
// one of the given keys. An unknown key, another status or a filter that is not an object leaves
// the list unfiltered instead of raising an error.
TEST(PracticeFilter, OnlyAKnownKeyWithAKnownStatusAddsACondition) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  struct Case {
    ordered_json body;
    std::string condition;
  } cases[] = {{{{"practice_filter", {{"key", " B "}, {"status", "Cumprido"}}}}, "\"pratica_b_ok\" IS TRUE"},
               {{{"practice_filter", {{"key", "d"}, {"status", "nao_cumprido"}}}}, "\"pratica_d_ok\" IS FALSE"},
               {{{"practice_filter", {{"key", "z"}, {"status", "cumprido"}}}}, ""},
               {{{"practice_filter", {{"key", "a"}, {"status", "pendente"}}}}, ""},
               {{{"practice_filter", "a"}}, ""},
               {ordered_json::object(), ""}};
  for (const auto& c : cases) {
    o::SqlFilter f;
    o::apply_nominal_practice_filter(f, c.body, keys);
    // front() on an empty list is undefined, hence the test for an empty filter first.
    EXPECT_EQ(f.empty() ? "" : f.conditions().front(), c.condition) << c.body.dump();
  }
}

// A C2 layout has 9 identity and date columns, 14 care columns, two per practice, one for all
// actions, 5 totals and 12 counts. Five practices give 9 + 14 + 10 + 1 + 5 + 12 = 51, and the
// first practice column is at index 9 + 14 = 23.
TEST(IntegralCsv, LayoutsHaveTheirColumnsAndUnknownReportsAreRefused) {
  o::PracticePairs c2 = {{"a", "1ª consulta até 30 dias"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}};
  o::PracticePairs c3;
  // Letters a to k give eleven practices.
  for (char k = 'a'; k <= 'k'; ++k) c3.push_back({std::string(1, k), "P"});
  auto l2 = o::integral_csv_schema("c2_acompanhamento_integral", c2);
  EXPECT_EQ(l2.size(), 51u);
  EXPECT_EQ(l2[23].first, "Status A - 1ª consulta até 30 dias");
  EXPECT_EQ(l2.back().second, "count_c2_fv_pneumo_e");
  EXPECT_EQ(o::integral_csv_schema("c3_acompanhamento_integral", c3).size(), 76u);
  // The R layouts end in columns of their own, so the last header tells them apart from the C
  // layouts.
  EXPECT_EQ(o::integral_csv_schema("r3_acompanhamento_integral", c3).back().first, "Intervalo das visitas em dias");
  EXPECT_EQ(o::integral_csv_schema("r2_acompanhamento_integral", c2).back().first, "Contagem E - E");
  EXPECT_THROW(o::integral_csv_schema("c9_acompanhamento_integral", c2), std::invalid_argument);
}

// Keeps the streamed body in memory. It accepts each chunk and always reports itself open, so the
// export is never told to stop early.
class Collect : public quorvel::http::BodyWriter {
public:
  bool write(std::string_view chunk) override {
    text.append(chunk);
    return true;
  }
  bool open() const override { return true; }
  std::string text;
};

// The whole file of a small C2 list through the export stream: the header,
// then each row's cells in the layout's order (absent fields empty, records
// as JSON text, the two fixed-point columns with two decimals, the suggested
// actions read from JSON text, a list and null, texts that look like
// formulas guarded, separators and quotes quoted).
TEST(IntegralCsv, TheExportWritesEveryCellOfEveryRow) {
  // Two practices give 41 + 2 x 2 = 45 columns, which is the number of cells in the header and in
  // each expected line.
  const auto layout = o::integral_csv_schema("c2_acompanhamento_integral", {{"a", "1ª consulta"}, {"b", "Peso"}});
  o::CsvExport csv_export;
  csv_export.columns = o::integral_csv_columns(layout);
  // Eva's actions name practice b twice, as "B" and "b". The cell for practice b keeps the later
  // one, "ligar", while the cell for all actions keeps both. Her "-visitar" gets no apostrophe
  // because that cell starts with "B:"; Bia's starts with "-revisar" and does.
  quorvel::db::Rows rows = {
      {{"id", 1},
       {"quadrimestre", "Q1.2025"},
       {"quadrimestre_vinculo", "Q1.2025"},
       {"data_corte", "2025-04-30"},
       {"competencia_label", "04/2025"},
       {"no_cidadao", "=Eva"},
       {"nu_cpf_cidadao", "12345678901"},
       {"nu_cns_cidadao", nullptr},
       {"dt_nascimento", "2024-01-10"},
       {"dt_dois_anos", "2026-01-10"},
       {"no_unidade_saude", "UBS Centro; Norte"},
       {"nu_cnes", "1234567"},
       {"no_equipe", "Equipe Azul"},
       {"nu_ine", "0000000011"},
       {"nu_micro_area", "03"},
       {"tipo_equipe", {{"sigla", "eSF"}, {"codigo", 70}}},
       {"elegivel_indicador", true},
       {"motivo_inelegibilidade", nullptr},
       {"tem_cadastro_individual", true},
       {"cadastro_sem_saida", true},
       {"vinculado_equipe_valida", true},
       {"fora_area", false},
       {"mudou_territorio", false},
       {"obito", false},
       {"status_a", "cumprido"},
       {"status_b", "pendente"},
       {"acoes_sugeridas",
        R"([{"pratica":"B","acao":"agendar pesagem"},{"pratica":"b","acao":"ligar"},{"acao":"-visitar"}])"},
       {"total_alcancadas", 1},
       {"total_ainda_possiveis", 1},
       {"total_prazo_perdido", 0},
       {"pontos", 2.5},
       {"percentual", 50},
       {"count_c2_fai_a", 1},
       {"count_c2_fai_b", 2}},
      {{"id", 2},
       {"quadrimestre", "Q1.2025"},
       {"quadrimestre_vinculo", "Q3.2024"},
       {"no_cidadao", "Bia \"Bi\""},
       {"status_a", "nao_cumprido"},
       {"acoes_sugeridas", {{{"acao", "-revisar"}}, {{"pratica", " A "}, {"descricao", "pesar"}}}},
       {"pontos", 0},
       {"percentual", 33.333}},
      {{"id", 3}, {"no_cidadao", "Caio"}, {"acoes_sugeridas", nullptr}, {"percentual", "12.50"}},
  };
  auto answer = o::csv_export_response(csv_export, rows);
  Collect file;
  // The body is produced here, through the writer.
  answer.stream(file);
  // The comparison is exact, including the UTF-8 byte order mark, the plain line feeds and the
  // True and False spelling. The team type is JSON text, so its own quotes are doubled inside a
  // quoted cell.
  const std::string expected =
      "\xEF\xBB\xBF"
      "Quadrimestre selecionado;Quadrimestre vinculado;Data de corte;Competência;Pessoa;CPF;CNS;Nascimento;"
      "Completa 2 anos;Unidade;CNES;Equipe;INE;Microárea;Tipo de equipe;Elegível para o indicador;"
      "Motivo de inelegibilidade;Tem cadastro individual;Cadastro sem saída;Vinculado a equipe válida;Fora de área;"
      "Mudou de território;Óbito;Status A - 1ª consulta;Ação sugerida A - 1ª consulta;Status B - Peso;"
      "Ação sugerida B - Peso;Ações sugeridas;Práticas alcançadas;Práticas ainda possíveis;"
      "Práticas com prazo perdido;Pontos;Percentual;Qtd. consulta até 30 dias;Qtd. consultas até 2 anos;"
      "Qtd. peso/altura FAI;Qtd. peso/altura procedimento;Qtd. peso/altura atividade coletiva;"
      "Qtd. peso/altura visita;Qtd. visita até 30 dias;Qtd. visita até 6 meses;Qtd. vacina penta;"
      "Qtd. vacina pólio;Qtd. vacina SCR/SCRV;Qtd. vacina pneumo\n"
      // Eva: 9 identity and date cells, 14 care cells, 2 x 2 practice cells, the actions, 5 totals, 12 counts.
      "Q1.2025;Q1.2025;2025-04-30;04/2025;'=Eva;12345678901;;2024-01-10;2026-01-10;"
      "\"UBS Centro; Norte\";1234567;Equipe Azul;0000000011;03;\"{\"\"sigla\"\": \"\"eSF\"\", \"\"codigo\"\": 70}\";"
      "True;;True;True;True;False;False;False;"
      "cumprido;;pendente;ligar;B: agendar pesagem | B: ligar | -visitar;"
      "1;1;0;2.5;50.00;"
      "1;2;;;;;;;;;;\n"
      // Bia: the actions as a list; the practice named " A " is practice a.
      "Q1.2025;Q3.2024;;;\"Bia \"\"Bi\"\"\";;;;;"
      ";;;;;;;;;;;;;;"
      "nao_cumprido;pesar;;;'-revisar | A: pesar;"
      ";;;0;33.33;"
      ";;;;;;;;;;;\n"
      // Caio: no actions, the percentage as the stored text.
      ";;;;Caio;;;;;"
      ";;;;;;;;;;;;;;"
      ";;;;;"
      ";;;;12.50;"
      ";;;;;;;;;;;\n";
  EXPECT_EQ(file.text, expected);
}

// The export columns share the reading of a row's actions: columns called
// for rows in turn, in any order, still give each row its own actions.
TEST(IntegralCsv, ExportColumnsCalledForRowsInTurnGiveEachRowItsActions) {
  const auto layout = o::integral_csv_schema("c2_acompanhamento_integral", {{"a", "A"}, {"b", "B"}});
  const auto columns = o::integral_csv_columns(layout);
  // Layout and columns have the same order, so the index of a field finds its column. An unknown
  // field throws, so a misspelt name cannot pass as an empty cell.
  auto column = [&](const std::string& field) {
    for (std::size_t i = 0; i < layout.size(); ++i)
      if (layout[i].second == field) return columns[i].value;
    throw std::logic_error(field);
  };
  const auto all = column("__acoes_sugeridas"), a = column("__acao_a"), b = column("__acao_b");
  const ordered_json ana = {{"acoes_sugeridas", R"([{"pratica":"a","acao":"pesar"}])"}};
  const ordered_json bia = {{"acoes_sugeridas", {{{"pratica", "b"}, {"acao", "vacinar"}}}}};
  const ordered_json caio = {{"no_cidadao", "Caio"}};
  // The calls switch rows and come back to earlier ones, so a reading kept from the previous row
  // would show up as a wrong cell.
  EXPECT_EQ(a(ana), "pesar");
  EXPECT_EQ(a(bia), "");
  EXPECT_EQ(b(bia), "vacinar");
  EXPECT_EQ(b(ana), "");
  // Caio has no actions field at all; the row read just before was Ana's, and her text must not
  // remain.
  EXPECT_EQ(all(caio), "");
  EXPECT_EQ(all(ana), "A: pesar");
  EXPECT_EQ(a(caio), "");
  EXPECT_EQ(all(bia), "B: vacinar");
  EXPECT_EQ(column("no_cidadao")(caio), "Caio");
}

// Each export column names the field it reads: the batches after the first
// carry those fields (and what the order and the masking read) and leave the
// others out, and a row narrowed to them gives the same cells.
TEST(IntegralCsv, ExportColumnsNameTheFieldsTheyRead) {
  // With a single practice, the row below can hold both fields the layout reads and fields it does
  // not.
  const auto layout = o::integral_csv_schema("c3_acompanhamento_integral", {{"a", "A"}});
  o::CsvExport csv_export;
  csv_export.columns = o::integral_csv_columns(layout);
  csv_export.order = {{"quadrimestre_vinculo", false}, {"no_cidadao", false}};
  const ordered_json row = {{"id", 7},
                            {"quadrimestre_vinculo", "Q1.2025"},
                            {"no_cidadao", "Gabi"},
                            {"dt_dum", "2025-03-01"},
                            {"status_a", "pendente"},
                            {"pratica_a_ok", false},
                            {"status_praticas", {{"a", "pendente"}}},
                            {"detalhes", {{"a", {{"consultas", 2}}}}},
                            {"acoes_sugeridas", {{{"pratica", "a"}, {"acao", "agendar"}}}},
                            {"percentual", 12.5}};
  // The names follow the row's own order and include only fields the row has. pratica_a_ok,
  // status_praticas and detalhes are dropped because no column reads them; the id stays.
  const auto fields = o::csv_batch_fields(csv_export, row);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "quadrimestre_vinculo", "no_cidadao", "dt_dum", "status_a",
                                              "acoes_sugeridas", "percentual"}));
  ordered_json narrow = ordered_json::object();
  // Reading a const JSON object with [] requires the key to exist, which holds because the
  // expected names all come from this row.
  for (const auto& f : fields) narrow[f] = row[f];
  const auto fresh = o::integral_csv_columns(layout);  // no reading of the full row kept
  for (std::size_t i = 0; i < layout.size(); ++i)
    EXPECT_EQ(fresh[i].value(narrow), csv_export.columns[i].value(row)) << layout[i].first;
}

// Stored actions may be a list, the same list as JSON text, plain text, an object keyed by
// practice, or null.
TEST(IntegralCsv, SuggestedActionsAreReadFromEveryStoredForm) {
  const auto layout = o::integral_csv_schema("c2_acompanhamento_integral", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  // Builds a whole row through integral_csv_row and indexes the cells by field. The cells are
  // still JSON values here, so null and empty text remain distinct.
  auto cells_of = [&](const ordered_json& actions) {
    auto cells = o::integral_csv_row(layout, {{"no_cidadao", "Ana"}, {"acoes_sugeridas", actions}});
    std::map<std::string, ordered_json> by_field;
    for (std::size_t i = 0; i < layout.size(); ++i) by_field[layout[i].second] = cells[i];
    return by_field;
  };
  // An empty acao falls back to descricao, so practice c yields "pesar". Practice a has neither
  // and adds nothing to any cell.
  const ordered_json list = {{{"pratica", "B"}, {"acao", "agendar"}},
                             {{"pratica", "c"}, {"acao", ""}, {"descricao", "pesar"}},
                             {{"pratica", "b"}, {"acao", "ligar"}},
                             {{"pratica", "a"}}};
  auto m = cells_of(list);
  EXPECT_EQ(m["__acoes_sugeridas"], "B: agendar | C: pesar | B: ligar");
  // Of two actions for one practice the later wins, here "ligar" over "agendar".
  EXPECT_EQ(m["__acao_b"], "ligar");
  EXPECT_EQ(m["__acao_a"], "");
  EXPECT_EQ(cells_of(list.dump())["__acao_c"], "pesar");
  // Text that does not parse as JSON is passed on unchanged, so a free note is not lost.
  EXPECT_EQ(cells_of("não é json")["__acoes_sugeridas"], "não é json");
  // For an object, the values are read in their stored order. The plain text under "c" stands
  // without a "C:" prefix, as its key is not used as the practice.
  EXPECT_EQ(cells_of({{"b", {{"pratica", "b"}, {"acao", "x"}}}, {"c", "texto"}})["__acoes_sugeridas"], "B: x | texto");
  EXPECT_EQ(cells_of(nullptr)["__acoes_sugeridas"], "");
  // A missing ordinary field gives null, while the actions cell gives empty text.
  EXPECT_EQ(cells_of(nullptr)["dt_dois_anos"], nullptr);
}

}  // namespace
