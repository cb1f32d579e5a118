/*
 * Holds the fixed texts, codes and column list that care-line loading and display read, plus a
 * process-wide registry slot for the per-person reports. Configuration lookup tries C4 to C7
 * first, then the installed registry, then falls back to C4, so it returns a record for a key
 * nobody knows. A load page takes its parameters from `linha_cuidado_params`, which goes through
 * that same lookup for the label, and its column list from the insert columns. The registry is the
 * one piece of state that changes after start-up and is guarded by a mutex; the lists and code
 * tables are built once and stay constant.
 */
#include "indicators/care_lines/config.hpp"

#include <mutex>
#include <stdexcept>

#include "common/text.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Guards `g_registry`, which can be replaced while other threads read it. The mutex is not
// recursive, so nothing called while it is held may enter the registry functions again.
std::mutex g_registry_mutex;
PerPersonReports g_registry;

ordered_json practice(const char* key, const char* label, int points) {
  return {{"key", key}, {"label", label}, {"points", points}};
}

// The nested pairs become a JSON object, while the braced lists passed for `practices` and
// `limitations` become arrays, even with a single limitation. Readers can therefore loop over
// `limitations` without a special case for one text.
ordered_json config_record(const std::string& report, const char* label, const char* short_label,
                           const char* public_label, int peso, ordered_json practices, ordered_json limitations) {
  return {{"report", report},          {"label", label},         {"short_label", short_label},
          {"public_label", public_label}, {"nota_peso", peso},   {"practices", std::move(practices)},
          {"limitations", std::move(limitations)}};
}

constexpr const char* kLimitacaoPa =
    "Registros de PA foram considerados em atendimento individual e procedimento; nao foi encontrado campo local "
    "equivalente em atividade coletiva/visita.";

}  // namespace

bool is_linha_cuidado_report(const std::string& report) {
  return report == C4_DIABETES || report == C5_HIPERTENSAO || report == C6_PESSOA_IDOSA ||
         report == C7_PREVENCAO_CANCER;
}

void set_per_person_reports(PerPersonReports reports) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_registry = std::move(reports);
}

// Returns a copy of the registry, so the caller runs `config` or `score_sql` after the lock is
// released and keeps working functions even if another thread installs a new registry meanwhile.
// Just `has` runs under the lock.
std::optional<PerPersonReports> per_person_reports_for(const std::string& report) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // An empty std::function throws when called, so the emptiness test has to come before the call;
  // it is also what makes a removed registry answer "none".
  if (!g_registry.has || !g_registry.has(report)) return std::nullopt;
  return g_registry;
}

// In each of the four records the practice points add up to 100, for example 20+15+15+20+15+15 for
// C4. The dashboard divides the stored `pontos` by 100 per row, so a change of points has to keep
// that sum.
ordered_json linha_cuidado_config(const std::string& report) {
  if (report == C4_DIABETES)
    return config_record(report, "C4 - Cuidado da pessoa com diabetes", "Diabetes", "Pessoas com diabetes", 1,
                         {practice("a", "Consulta med/enf em 6 meses", 20), practice("b", "PA em 6 meses", 15),
                          practice("c", "Peso e altura em 12 meses", 15),
                          practice("d", "2 visitas ACS/TACS em 12 meses", 20),
                          practice("e", "Hemoglobina glicada em 12 meses", 15),
                          practice("f", "Avaliacao do pe diabetico em 12 meses", 15)},
                         {kLimitacaoPa});
  if (report == C5_HIPERTENSAO)
    return config_record(report, "C5 - Cuidado da pessoa com hipertensao", "Hipertensao", "Pessoas com hipertensao", 1,
                         {practice("a", "Consulta med/enf em 6 meses", 25), practice("b", "PA em 6 meses", 25),
                          practice("c", "Peso e altura em 12 meses", 25),
                          practice("d", "2 visitas ACS/TACS em 12 meses", 25)},
                         {kLimitacaoPa});
  if (report == C6_PESSOA_IDOSA)
    return config_record(report, "C6 - Cuidado da pessoa idosa", "Pessoa idosa", "Pessoas idosas", 1,
                         {practice("a", "Consulta med/enf em 12 meses", 25),
                          practice("b", "Peso e altura em 12 meses", 25),
                          practice("c", "2 visitas ACS/TACS em 12 meses", 25),
                          practice("d", "Vacina influenza em 12 meses", 25)},
                         {"Vacinacao foi considerada nas tabelas locais do PEC; registros RIA/RNDS nao foram "
                          "localizados no schema usado pelo painel."});
  if (report == C7_PREVENCAO_CANCER)
    return config_record(report, "C7 - Cuidado da mulher na prevencao do cancer", "Prevencao do cancer",
                         "Mulheres de 9 a 69 anos", 2,
                         {practice("a", "PCCU em 36 meses", 20), practice("b", "Vacina HPV", 30),
                          practice("c", "Saude sexual/reprodutiva em 12 meses", 30),
                          practice("d", "Mamografia em 24 meses", 20)},
                         {"Publico considera sexo feminino e homens trans conforme identidade de genero do cadastro "
                          "individual.",
                          "Vacinacao HPV foi considerada nas tabelas locais do PEC; registros RIA/RNDS nao foram "
                          "localizados no schema usado pelo painel."});
  // The built-in keys were tested above, so a registry cannot override C4 to C7. An unknown key
  // gets the C4 record, whose `report` field then says `c4_diabetes` and not the key asked for.
  if (auto registry = per_person_reports_for(report)) return registry->config(report);
  return linha_cuidado_config(C4_DIABETES);
}

const std::vector<std::string>& LINHA_CUIDADO_COLUNAS_GI() {
  static const std::vector<std::string> v = {"count_g", "count_h", "count_i", "pratica_g_ok", "pratica_h_ok",
                                             "pratica_i_ok"};
  return v;
}

const std::vector<BatchColumn>& LINHA_CUIDADO_INSERT_COLUMNS() {
  // Built on the first call and shared afterwards; the language makes this initialization
  // thread-safe. Names and types sit together so that `linha_cuidado_insert_cols` cannot drift
  // from them. Position matters as much as name: a column added here needs the same place in the
  // page query.
  static const std::vector<BatchColumn> v = [] {
    std::vector<BatchColumn> out;
    auto add = [&](std::initializer_list<const char*> names, const char* type) {
      for (const char* n : names) out.push_back({n, type});
    };
    add({"quadrimestre", "report", "report_label", "competencia", "competencia_label"}, "text");
    add({"mes", "ano"}, "integer");
    add({"competencia_fim"}, "date");
    add({"order_by", "co_fat_cidadao_pec", "co_cidadao"}, "bigint");
    add({"no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao"}, "text");
    add({"dt_nascimento"}, "date");
    add({"idade"}, "integer");
    add({"ds_sexo", "nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe"}, "text");
    add({"count_a", "count_b", "count_c", "count_d", "count_e", "count_f", "count_visitas_distintas",
         "visitas_intervalo_dias"},
        "integer");
    add({"pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_e_ok", "pratica_f_ok",
         "pratica_a_dispensada", "pratica_b_dispensada", "pratica_c_dispensada", "pratica_d_dispensada",
         "pratica_e_dispensada", "pratica_f_dispensada", "faixa_c7_9_14", "faixa_c7_14_69", "faixa_c7_25_64",
         "faixa_c7_50_69", "tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida", "fora_area",
         "mudou_territorio", "obito", "elegivel_indicador"},
        "boolean");
    add({"motivo_inelegibilidade"}, "text");
    add({"pontos"}, "integer");
    add({"percentual"}, "numeric");
    add({"detalhes"}, "jsonb");
    return out;
  }();
  return v;
}

std::vector<std::string> linha_cuidado_insert_cols() {
  std::vector<std::string> out;
  for (const auto& c : LINHA_CUIDADO_INSERT_COLUMNS()) out.push_back(c.name);
  return out;
}

namespace {

// These are regular expressions for code lists in which every code stands between pipes. The
// escaped pipes at both ends are literal and force a whole-code match, while the bare ones inside
// the group separate alternatives. So `|N80|` does not match `|N805|`, and a longer code has to be
// listed itself.
constexpr const char* kProcAntropometria = "\\|(0101040024|0301010269|0101040083|0101040075)\\|";
constexpr const char* kProcPa = "\\|0301100039\\|";
constexpr const char* kProcHemoglobina = "\\|(0202010503|ABEX008)\\|";
constexpr const char* kProcPeDiabetico = "\\|(0301040095|ABPG011)\\|";
constexpr const char* kProcPccu =
    "\\|(0201020033|0203010086|0203010019|0201020076|0201020084|ABEX001|ABP022|ABPG010)\\|";
constexpr const char* kProcPccuHpvMolecular = "\\|0202100251\\|";
constexpr const char* kProcMamografia = "\\|(0204030030|0204030188|ABP023|ABEX010)\\|";
constexpr const char* kCiapSaudeSexual =
    "\\|(B25|W02|W10|W11|W12|W13|W14|W15|W79|W82|X01|X02|X03|X04|X05|X06|X07|X08|X09|X10|X11|X12|X13|X23|X24|X82|"
    "X89|Y14|ABP003|ABP022|ABP023)\\|";
constexpr const char* kCidSaudeSexual =
    "\\|(N80|N800|N801|N802|N803|N804|N805|N806|N808|N809|N91|N910|N911|N912|N913|N914|N915|N92|N920|N921|N922|"
    "N923|N924|N925|N926|N93|N930|N938|N939|N94|N940|N941|N942|N943|N944|N945|N946|N948|N949|N95|N950|N951|N952|"
    "N953|N958|N959|N96|N97|N970|N971|N972|N973|N974|N978|N979|O03|O04|R102|T742|Y050|Y051|Y052|Y053|Y054|Y055|"
    "Y056|Y057|Y058|Y059|Z123|Z124|Z205|Z206|Z30|Z300|Z301|Z302|Z303|Z304|Z305|Z308|Z309|Z31|Z310|Z311|Z312|Z313|"
    "Z314|Z315|Z316|Z318|Z319|Z320|Z600|Z630|Z640|Z70|Z700|Z701|Z702|Z703|Z708|Z709|Z717|Z725)\\|";

// YYYYMMDD of a YYYY-MM-DD date (the digits in order).
std::int64_t date_key(const std::string& date) {
  // Skips everything but digits: "2026-01-01" gives 20260101. Month and day must be zero-padded,
  // since "2026-1-1" would give 202611, and a time after the date would add its digits to the key.
  // An empty text gives 0.
  std::int64_t key = 0;
  for (char c : date)
    if (c >= '0' && c <= '9') key = key * 10 + (c - '0');
  return key;
}

}  // namespace

// The label is read from a const record, where a missing key is not inserted as null, so a
// registry's `config` must supply `label` too.
ordered_json linha_cuidado_params(const LinhaCuidadoPage& p) {
  const ordered_json cfg = linha_cuidado_config(p.report);
  // Start and end fall back separately, so a page may set just one of them. The raw keys below
  // test the same fields, which keeps each date and its number describing the same day; the
  // computed span's own raw keys are taken from the page as given.
  const std::string candidate_start = p.candidateStartQuad.empty() ? p.startQuad : p.candidateStartQuad;
  const std::string candidate_end = p.candidateEndQuad.empty() ? p.endQuad : p.candidateEndQuad;
  const std::int64_t candidate_start_raw =
      p.candidateStartQuad.empty() ? p.startQuadRaw : date_key(p.candidateStartQuad);
  const std::int64_t candidate_end_raw = p.candidateEndQuad.empty() ? p.endQuadRaw : date_key(p.candidateEndQuad);
  return {{"report", p.report},
          {"report_label", cfg["label"]},
          {"quadrimestre", p.quadrimestre},
          {"startQuad", p.startQuad},
          {"endQuad", p.endQuad},
          {"startQuadRaw", p.startQuadRaw},
          {"endQuadRaw", p.endQuadRaw},
          {"limit", p.limit},
          {"last_id", p.last_id},
          {"co_ibge", p.co_ibge},
          {"proc_antropometria", kProcAntropometria},
          {"proc_pa", kProcPa},
          {"proc_hemoglobina", kProcHemoglobina},
          {"proc_pe_diabetico", kProcPeDiabetico},
          {"proc_pccu", kProcPccu},
          {"proc_pccu_hpv_molecular", kProcPccuHpvMolecular},
          {"c7_hpv_molecular_start_raw", C7_HPV_MOLECULAR_START_RAW},
          {"proc_mamografia", kProcMamografia},
          {"ciap_saude_sexual", kCiapSaudeSexual},
          {"cid_saude_sexual", kCidSaudeSexual},
          {"candidateStartQuad", candidate_start},
          {"candidateEndQuad", candidate_end},
          {"candidateStartQuadRaw", candidate_start_raw},
          {"candidateEndQuadRaw", candidate_end_raw}};
}

// The pointers lead to function-local statics: they stay valid until the program ends and the
// caller must not free them.
const CondicaoCodigos* linha_cuidado_condicao(const std::string& report) {
  static const CondicaoCodigos c4{{"T89", "T90"},
                                  {"E10",  "E100", "E101", "E102", "E103", "E104", "E105", "E106", "E107",
                                   "E108", "E109", "E11",  "E110", "E111", "E112", "E113", "E114", "E115",
                                   "E116", "E117", "E118", "E119", "E14",  "E140", "E141", "E142", "E143",
                                   "E144", "E145", "E146", "E147", "E148", "E149"}};
  static const CondicaoCodigos c5{{"K86", "K87"},
                                  {"I10",  "I11",  "I110", "I119", "I12",  "I120", "I129", "I13",  "I130",
                                   "I131", "I132", "I139", "I15",  "I150", "I151", "I152", "I158", "I159",
                                   "O10",  "O100", "O101", "O102", "O103", "O104", "O109", "O11"}};
  if (report == C4_DIABETES) return &c4;
  if (report == C5_HIPERTENSAO) return &c5;
  return nullptr;
}

// `valor` just selects one of three fixed predicates and never becomes part of the SQL text. A row
// without the key yields NULL from `->>`, which equals neither 'true' nor 'false', so such rows
// are found by "sem_informacao" alone. None means no condition filter, also for a word that is not
// recognized.
std::optional<std::string> linha_cuidado_condicao_filtro(const std::string& report, const ordered_json& valor) {
  if (!linha_cuidado_condicao(report)) return std::nullopt;
  const std::string v = common::strip(valor.is_null() ? std::string() : common::to_text(valor));
  if (v == "ativa") return std::string("(detalhes->>'condicao_ativa') = 'true'");
  if (v == "inativa") return std::string("(detalhes->>'condicao_ativa') = 'false'");
  if (v == "sem_informacao") return std::string("(detalhes->>'condicao_ativa') IS NULL");
  return std::nullopt;
}

// Matches the filter's three groups: a missing key or a JSON null gets the label of the rows that
// "sem_informacao" selects.
std::string linha_cuidado_condicao_rotulo(const ordered_json& detalhes) {
  if (detalhes.is_object()) {
    auto it = detalhes.find("condicao_ativa");
    if (it != detalhes.end() && it->is_boolean()) return it->get<bool>() ? "Ativa" : "Inativa";
  }
  return "Sem informação";
}

}  // namespace quorvel::indicators
