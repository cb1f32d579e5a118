// The sentences of history entries, as golden texts.
#include <gtest/gtest.h>

#include "booking/history_text.hpp"

namespace quorvel::booking {
namespace {

// Builds one published range as it stands in a snapshot. The closing hour follows from the opening
// one: "08:00" gives "12:00" and any other start gives "17:00", so a case with "13:00" runs to
// 17:00. The pointer is wrapped in std::string because comparing two const char* with == would
// compare addresses, not text.
json item(long long faixa, int dia, const char* inicio_hora, const char* unidade, const char* inicio, const char* fim,
          long long vagas, std::vector<std::string> servicos) {
  return {{"faixa", faixa}, {"dia_semana", dia}, {"dia", dia_nome(dia)}, {"hora_inicio", inicio_hora},
          {"hora_fim", std::string(inicio_hora) == "08:00" ? "12:00" : "17:00"}, {"unidade", unidade},
          {"inicio", inicio}, {"fim", fim}, {"vagas", vagas}, {"servicos", servicos}};
}

// The professional and the CBO are the same in each snapshot, so whatever
// diferencas_de_configuracao reports can only come from the items. They are kept in the order
// given, which lets a case hand them over unsorted.
json snapshot(std::vector<json> items) { return {{"profissional", "ANA"}, {"cbo", ""}, {"configuracoes", items}}; }

TEST(BookingHistoryText, ConfigurationChangesReadAsLines) {
  using V = std::vector<std::string>;
  struct Case {
    json antes, depois;
    V lines;
  };
  // The third case passes Wednesday (range 3) before Monday (range 1) and expects a single line
  // "Segunda e Quarta": ranges whose change reads the same are merged, with the days in week
  // order. When a range has one period on each side, only the differing fields are listed, as in
  // "vagas 4 → 6". When it is split in two, as range 1 is on 10 March, fields can't be paired, so
  // the whole old state is set against the new periods, joined by " | ".
  const std::vector<Case> cases = {
      {json(), json(), {}},
      {snapshot({item(1, 1, "08:00", "UBS", "2025-03-01", "", 4, {"Consulta médica"})}),
       snapshot({item(1, 1, "08:00", "UBS", "2025-03-01", "", 4, {"Consulta médica"})}),
       {}},
      {snapshot({}),
       snapshot({item(3, 3, "08:00", "UBS", "2025-03-01", "", 4, {"Consulta médica"}),
                 item(1, 1, "08:00", "UBS", "2025-03-01", "", 4, {"Consulta médica"})}),
       {"Segunda e Quarta 08:00 às 12:00: passou a ser publicado — desde 1 mar 2025, sem data para acabar, 4 vaga(s), "
        "Consulta médica"}},
      {snapshot({item(1, 1, "08:00", "UBS", "2025-03-01", "", 4, {"Consulta médica"})}),
       snapshot({item(1, 1, "08:00", "UBS", "2025-03-01", "2025-06-30", 6, {"Consulta médica", "Curativo"})}),
       {"Segunda 08:00 às 12:00: vagas 4 → 6; período desde 1 mar 2025, sem data para acabar → de 1 mar 2025 a 30 jun "
        "2025; + Curativo"}},
      {snapshot({item(1, 1, "08:00", "UBS", "2025-03-01", "", 4, {"Curativo"})}),
       snapshot({item(1, 1, "08:00", "UBS", "2025-03-01", "2025-03-09", 4, {"Curativo"}),
                 item(1, 1, "08:00", "UBS", "2025-03-10", "", 2, {})}),
       {"Segunda 08:00 às 12:00: era desde 1 mar 2025, sem data para acabar, 4 vaga(s), Curativo → ficou de 1 mar 2025 "
        "a 9 mar 2025, 4 vaga(s), Curativo | desde 10 mar 2025, sem data para acabar, 2 vaga(s), sem atendimento"}},
      // Two units: the label names the unit even when only one range changed.
      {snapshot({item(1, 1, "08:00", "UBS Centro", "2025-03-01", "", 4, {"A"}),
                 item(2, 2, "13:00", "UBS Norte", "2025-03-01", "", 4, {"A"})}),
       snapshot({item(2, 2, "13:00", "UBS Norte", "2025-03-01", "", 4, {"A"})}),
       {"Segunda 08:00 às 12:00 · UBS Centro: deixou de ser publicado (era desde 1 mar 2025, sem data para acabar, 4 "
        "vaga(s), A)"}},
  };
  // Vectors are compared whole, so an extra line, a lacking one or two lines in another order fail
  // the case as surely as a changed word. Two null snapshots and two equal ones must both give no
  // lines.
  for (const auto& c : cases) EXPECT_EQ(diferencas_de_configuracao(c.antes, c.depois), c.lines);
}

TEST(BookingHistoryText, EntrySentences) {
  using V = std::vector<std::string>;
  // Shared by the created, altered and deleted entries below, as the state after, before and
  // before respectively. A change here reaches the expected sentences of all three.
  const json servico = {{"nome", "Curativo"}, {"tipo", "procedimento"}, {"sigtap_codigo", "0401"}, {"idade_minima", nullptr},
                        {"idade_maxima", nullptr}, {"sexo", ""}, {"ativo", true}};
  // A copy, so servico keeps its values as the "antes" side. The three fields are set in a
  // different order from the expected sentences (code, minimum age, active), which shows that the
  // order is mudancas' own and not that of the edits.
  json changed = servico;
  changed["ativo"] = false;
  changed["sigtap_codigo"] = "";
  changed["idade_minima"] = 40;
  // Each pair is a history entry and its sentences. A null age is written as a dash, so null to 40
  // reads "— → 40", and booleans read "sim" or "não". Hours lose their seconds: "08:00:00" with an
  // end of "12:00" gives "das 08:00 às 12:00", while without an end only "às 08:00" is left. Of
  // the three period adjustments the first two are identical and yield one sentence, so two follow
  // the reason. An entity that mudancas doesn't know gives an empty list, not an error.
  const std::vector<std::pair<json, V>> cases = {
      {{{"entidade", "regra"}, {"acao", "alterou"}, {"antes", {{"limite_pedidos_abertos", 3}}},
        {"depois", {{"limite_pedidos_abertos", 5}}}},
       {"pedidos em aberto por paciente: 3 → 5"}},
      {{{"entidade", "servico"}, {"acao", "criou"}, {"antes", nullptr}, {"depois", servico}}, {"Curativo (procedimento)"}},
      {{{"entidade", "servico"}, {"acao", "alterou"}, {"antes", servico}, {"depois", changed}},
       {"código SIGTAP: 0401 → —", "idade mínima: — → 40", "ativo: sim → não"}},
      {{{"entidade", "servico"}, {"acao", "excluiu"}, {"antes", servico}, {"detalhe", {{"afetou", {"ANA", "BRUNO"}}}}},
       {"era Curativo (procedimento)", "saiu da agenda de ANA", "saiu da agenda de BRUNO"}},
      {{{"entidade", "link"}, {"acao", "gerou"}, {"detalhe", {{"token", "abc"}, {"revogados", {"x", "y"}}}}},
       {"endereço /a/abc", "deixou de valer /a/x", "deixou de valer /a/y"}},
      {{{"entidade", "solicitacao"}, {"acao", "pediu"},
        {"detalhe", {{"servico", "Consulta médica"}, {"data", "2025-03-05"}, {"hora", "08:00:00"}, {"hora_fim", "12:00"},
                     {"unidade", "UBS Centro"}}}},
       {"Consulta médica para 5 mar 2025 das 08:00 às 12:00 · UBS Centro"}},
      {{{"entidade", "solicitacao"}, {"acao", "pediu"}, {"detalhe", {{"data", "2025-03-05"}, {"hora", "08:00"}}}},
       {"Atendimento para 5 mar 2025 às 08:00 · "}},
      {{{"entidade", "solicitacao"}, {"acao", "confirmado_pec"}, {"detalhe", {{"quando", "2025-06-10T14:30"}}}},
       {"agendado no PEC para 10 jun 2025 às 14:30"}},
      {{{"entidade", "solicitacao"}, {"acao", "confirmou"}}, {}},
      {{{"entidade", "solicitacao"}, {"acao", "voltou_fila"}}, {"o agendamento do PEC foi cancelado ou excluído"}},
      {{{"entidade", "solicitacao"}, {"acao", "recusou"}}, {"\u201c\u201d"}},
      {{{"entidade", "configuracao"}, {"acao", "alterou"},
        {"detalhe", {{"motivo", "\u201cCurativo\u201d saiu do catálogo"},
                     {"ajustes", {{{"antes", "01/03/2025 a 31/03/2025"}, {"depois", "01/03/2025 a 14/03/2025"},
                                   {"novo", "a partir de 15/03/2025"}},
                                  {{"antes", "01/03/2025 a 31/03/2025"}, {"depois", "01/03/2025 a 14/03/2025"},
                                   {"novo", "a partir de 15/03/2025"}},
                                  {{"antes", "a partir de 01/01/2025"}, {"depois", ""}, {"novo", "a partir de 01/01/2025"}}}}}}},
       {"\u201cCurativo\u201d saiu do catálogo",
        "cruzamento de períodos: o período 01/03/2025 a 31/03/2025 cedeu os dias do período novo (a partir de "
        "15/03/2025) e ficou 01/03/2025 a 14/03/2025",
        "cruzamento de períodos: o período a partir de 01/01/2025 cedeu os dias do período novo (a partir de "
        "01/01/2025) e ficou desligado"}},
      {{{"entidade", "outra"}, {"acao", "x"}}, {}},
  };
  // The dumped entry identifies the failing row, since the sentences alone may not tell which
  // entity and action produced them.
  for (const auto& [entry, sentences] : cases) EXPECT_EQ(mudancas(entry), sentences) << entry.dump();
  EXPECT_EQ(_data_curta(json("2025-12-31")), "31 dez 2025");
  // A value that isn't text gives no text at all, whereas the impossible 30 February below comes
  // back exactly as it was written, so a history entry still shows what was stored.
  EXPECT_EQ(_data_curta(json(0)), "");
  EXPECT_EQ(_data_curta(json("2025-02-30")), "2025-02-30");
  // Commas separate all but the last two names, which are joined by "e". The same joining is seen
  // in "Segunda e Quarta" above.
  EXPECT_EQ(_juntar({"a", "b", "c"}), "a, b e c");
  EXPECT_EQ(_dia_curto(json("Terça-feira")), "Terça");
}

}  // namespace
}  // namespace quorvel::booking
