#include "indicators/c1_c3/childcare_evidence.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <set>

#include "indicators/engine/named_sql.hpp"
#include "platform/log.hpp"
#include "support/cds_encoder.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_cds.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace t = quorvel::testing;
using nlohmann::ordered_json;
using t::CdsAtendimento;
using t::ThriftWriter;

namespace {

const std::string CPF = "52998224725";
const std::string CNS = "700000000000011";
const std::string OTHER_CPF = "11144477735";
const std::string OTHER_CNS = "898000000000012";

std::string form_of(const std::string& uuid, const std::vector<CdsAtendimento>& atendimentos) {
  t::CdsFichaAtendimentoIndividual f;
  f.uuid = uuid;
  f.atendimentos = atendimentos;
  return t::encode_ficha_atendimento_individual(f);
}

o::CdsStruct record_of(const std::vector<CdsAtendimento>& atendimentos) {
  return o::decode_payload(form_of("f", atendimentos));
}

CdsAtendimento same_child() {
  CdsAtendimento a;
  a.cns = CNS;
  a.cpf = CPF;
  return a;
}

ordered_json fact(ordered_json nu_atendimento = 1, ordered_json cpf = CPF, ordered_json cns = CNS) {
  return {{"co_seq_fat_atd_ind", 1}, {"nu_uuid_ficha", "f"}, {"nu_atendimento", nu_atendimento},
          {"nu_cpf_cidadao", cpf},   {"nu_cns", cns},        {"co_seq_dado_transp", 1}};
}

// The candidate statement as it read before the children's attendances
// were read on their own: every attendance joined straight to the page's
// children by their key arrays, the date and code tests among the others.
std::string former_candidates(std::string sql) {
  const auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = sql.find(from);
    EXPECT_NE(at, std::string::npos) << from.substr(0, 80);
    if (at != std::string::npos) sql.replace(at, from.size(), to);
  };
  const auto cte = sql.find("),\natendimentos AS MATERIALIZED (");
  const auto select = sql.find("\n)\nSELECT fai.co_seq_fat_atd_ind,", cte);
  EXPECT_NE(select, std::string::npos);
  if (cte == std::string::npos || select == std::string::npos) return sql;
  const std::string body = sql.substr(cte, select - cte);
  const std::string tests = body.substr(body.find("     WHERE fai.co_dim_tempo"));
  sql.erase(cte + 1, select + 2 - (cte + 1));  // keeps the ")" that closes target_ids
  replace("  FROM atendimentos fai\n",
          "  FROM target_ids t\n  JOIN tb_fat_atendimento_individual fai ON fai.co_fat_cidadao_pec = "
          "ANY(t.co_fat_cidadao_pec_ids)\n");
  replace(" WHERE d.tp_dado_transp = 4", tests.substr(4) + "\n   AND d.tp_dado_transp = 4");
  return sql;
}

}  // namespace

TEST(ChildcareEvidence, PredicateAndItsSplice) {
  EXPECT_EQ(o::C2_PUERICULTURA_SQL,
            "(COALESCE(fai.ds_filtro_ciaps, '') LIKE '%%|ABP004|%%' "
            "OR fai.co_seq_fat_atd_ind = ANY(CAST(%(c2_cds_puericultura_ids)s AS BIGINT[])))");
  EXPECT_EQ(o::splice_c2_puericultura("SELECT __C2_PUERICULTURA__ AND __C2_PUERICULTURA__"),
            "SELECT " + o::C2_PUERICULTURA_SQL + " AND " + o::C2_PUERICULTURA_SQL);
  EXPECT_EQ(o::splice_c2_puericultura("SELECT 1"), "SELECT 1");
  const auto bound = o::bind_named(o::splice_c2_puericultura("WHERE __C2_PUERICULTURA__"),
                                   {{"c2_cds_puericultura_ids", ordered_json::array()}});
  EXPECT_EQ(bound.sql, "WHERE (COALESCE(fai.ds_filtro_ciaps, '') LIKE '%|ABP004|%' OR fai.co_seq_fat_atd_ind = "
                       "ANY(CAST($1 AS BIGINT[])))");
}

TEST(ChildcareEvidence, DocumentNumbers) {
  const struct {
    ordered_json value;
    std::size_t length;
    std::optional<std::string> expected;
  } cases[] = {
      {CPF, 11, CPF},
      {" " + CPF + "\t", 11, CPF},
      {"00000000000", 11, std::nullopt},  // one digit repeated
      {"5299822472", 11, std::nullopt},   // ten digits
      {"529.982.247-25", 11, std::nullopt},
      {52998224725LL, 11, CPF},  // an integer reads through its decimal text
      {0, 11, std::nullopt},
      {nullptr, 11, std::nullopt},
      {false, 11, std::nullopt},
      {"", 11, std::nullopt},
      {CNS, 15, CNS},
      {CNS, 11, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(o::detail::cds_identifier(c.value, c.length), c.expected) << c.value.dump();
  EXPECT_EQ(o::detail::cds_identifier(o::CdsValue{std::string(" " + CPF)}, 11), CPF);
  EXPECT_EQ(o::detail::cds_identifier(o::CdsValue{std::int64_t{52998224725LL}}, 11), CPF);
  EXPECT_EQ(o::detail::cds_identifier(o::CdsValue{true}, 11), std::nullopt);
  EXPECT_EQ(o::detail::cds_identifier(o::CdsValue{52998224725.0}, 11), std::nullopt);
}

// The proof of one fact, case by case.
TEST(ChildcareEvidence, ProofOfOneFact) {
  const auto with = [](auto change) {
    CdsAtendimento a = same_child();
    change(a);
    return a;
  };
  const struct {
    const char* name;
    std::vector<CdsAtendimento> record;
    ordered_json fato;
    bool expected;
  } cases[] = {
      {"legacy codes hold ABP004", {with([](auto& a) { a.condicoes = {"K86", "ABP004"}; })}, fact(), true},
      {"legacy codes hold A98", {with([](auto& a) { a.condicoes = {"A98"}; })}, fact(), true},
      {"legacy codes hold a98 only", {with([](auto& a) { a.condicoes = {"a98", " A98"}; })}, fact(), false},
      {"evaluated A98 problem", {with([](auto& a) { a.problemas = {{"A98", true, false}}; })}, fact(), true},
      {"A98 problem evaluated as the integer 1",
       {with([](auto& a) { a.problemas = {{"A98", true, true}}; })}, fact(), false},
      {"A98 problem not evaluated", {with([](auto& a) { a.problemas = {{"A98", false, false}}; })}, fact(), false},
      {"a98 problem", {with([](auto& a) { a.problemas = {{"a98", true, false}}; })}, fact(), false},
      {"a98 with blanks in the second extra field beats ABP004",
       {with([](auto& a) {
         a.condicoes = {"ABP004"};
         a.outro_ciap_2 = " a98 ";
       })},
       fact(), false},
      {"A98 in the first extra field beats an A98 problem",
       {with([](auto& a) {
         a.outro_ciap_1 = "A98";
         a.problemas = {{"A98", true, false}};
       })},
       fact(), false},
      {"no legacy block, evaluated A98 problem",
       {with([](auto& a) {
         a.com_bloco_legado = false;
         a.problemas = {{"A98", true, false}};
       })},
       fact(), true},
      {"ABP004 and no problem list",
       {with([](auto& a) {
         a.condicoes = {"ABP004"};
         a.com_problemas = false;
       })},
       fact(), true},
      {"CPF equal, CNS different",
       {with([](auto& a) {
         a.condicoes = {"ABP004"};
         a.cns = OTHER_CNS;
       })},
       fact(), false},
      {"fact CPF empty, CNS equal", {with([](auto& a) { a.condicoes = {"ABP004"}; })}, fact(1, ""), true},
      {"fact CPF of eleven zeros is skipped",
       {with([](auto& a) {
         a.condicoes = {"ABP004"};
         a.cpf = OTHER_CPF;
       })},
       fact(1, "00000000000"), true},
      {"neither pair comparable",
       {with([](auto& a) {
         a.condicoes = {"ABP004"};
         a.cpf.reset();
       })},
       fact(1, CPF, nullptr), false},
      {"record CPF as an integer",
       {with([](auto& a) {
         a.condicoes = {"ABP004"};
         a.cpf_como_inteiro = 52998224725LL;
       })},
       fact(1, " " + CPF + " ", nullptr), true},
      {"nu_atendimento 0", {with([](auto& a) { a.condicoes = {"ABP004"}; })}, fact(0), false},
      {"nu_atendimento past the attendances", {with([](auto& a) { a.condicoes = {"ABP004"}; })}, fact(2), false},
      {"nu_atendimento null", {with([](auto& a) { a.condicoes = {"ABP004"}; })}, fact(nullptr), false},
      {"nu_atendimento as text", {with([](auto& a) { a.condicoes = {"ABP004"}; })}, fact("1"), true},
      {"no proof at all", {same_child()}, fact(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(o::child_tem_puericultura(record_of(c.record), c.fato), c.expected) << c.name;
  }
  // A fact row without nu_atendimento.
  ordered_json without = fact();
  without.erase("nu_atendimento");
  EXPECT_FALSE(o::child_tem_puericultura(record_of({with([](auto& a) { a.condicoes = {"ABP004"}; })}), without));
}

// Odd shapes of the record never throw and give false.
TEST(ChildcareEvidence, OddRecordShapes) {
  const auto child = ThriftWriter().text_field(2, CNS).text_field(30, CPF);
  const std::string codes = ThriftWriter().field(t::TT_LIST, 1).list(t::TT_STRING, 1).string("ABP004").bytes();
  const struct {
    const char* name;
    std::string payload;
    bool expected;
  } cases[] = {
      {"well formed", ThriftWriter().field(t::TT_LIST, 2).list(t::TT_STRUCT, 1).raw(child.bytes())
                          .field(t::TT_STRUCT, 14).raw(codes).stop().stop().stop().bytes(), true},
      {"no attendances field", ThriftWriter().i32_field(4, 1).stop().bytes(), false},
      {"attendances as a text", ThriftWriter().text_field(2, "x").stop().bytes(), false},
      {"attendances as a list of integers", ThriftWriter().field(t::TT_LIST, 2).list(t::TT_I32, 1).i32(1).stop().bytes(),
       false},
      {"attendances as a map",
       ThriftWriter().field(t::TT_MAP, 2).map(t::TT_I32, t::TT_STRUCT, 1).i32(1).raw(child.bytes()).stop().stop().bytes(),
       false},
      {"legacy block as a text", ThriftWriter().field(t::TT_LIST, 2).list(t::TT_STRUCT, 1).raw(child.bytes())
                                     .text_field(14, "ABP004").stop().stop().bytes(), false},
      {"legacy codes as a map", ThriftWriter().field(t::TT_LIST, 2).list(t::TT_STRUCT, 1).raw(child.bytes())
                                    .field(t::TT_STRUCT, 14).field(t::TT_MAP, 1).map(t::TT_STRING, t::TT_STRING, 1)
                                    .string("ABP004").string("ABP004").stop().stop().stop().bytes(), false},
      {"problems as structs without field 9", ThriftWriter().field(t::TT_LIST, 2).list(t::TT_STRUCT, 1).raw(child.bytes())
                                                  .field(t::TT_LIST, 40).list(t::TT_STRUCT, 1).text_field(4, "A98").stop()
                                                  .stop().stop().bytes(), false},
  };
  for (const auto& c : cases) {
    const o::CdsStruct master = o::decode_payload(c.payload);
    EXPECT_EQ(o::child_tem_puericultura(master, fact()), c.expected) << c.name;
  }
}

namespace {

// A PEC of its own with the tables the reader joins (reference DDL, with
// the foreign keys between them), dimension rows and five children.
class CdsPec {
public:
  CdsPec() {
    db_.exec(t::pec_reference_ddl({"tb_cidadao", "tb_fat_cidadao_pec", "tb_fat_atendimento_individual",
                                   "tb_dado_transp", "tb_dim_tipo_ficha", "tb_dim_tipo_origem_dado_transp",
                                   "tb_cds_ficha_atend_individual", "tb_fat_atd_ind_problemas", "tb_dim_ciap",
                                   "tb_dim_cbo", "tb_historico_cabecalho"},
                                  true));
    db_.exec(
        "INSERT INTO tb_dim_tipo_ficha (co_seq_dim_tipo_ficha, nu_identificador, ds_tipo_ficha, co_ordem) VALUES "
        "(1, NULL, 'NÃO INFORMADO', 0), (2, '4', 'Ficha de atendimento individual', 4), (3, '7', 'Ficha de visita', 7);"
        "INSERT INTO tb_dim_tipo_origem_dado_transp VALUES (1, NULL, 'NÃO INFORMADO'), (2, '1', 'CDS offline'), "
        "(3, '3', 'PEC');"
        "INSERT INTO tb_dim_ciap (co_seq_dim_ciap, nu_ciap, no_ciap) VALUES (1, NULL, 'NÃO INFORMADO'), "
        "(2, 'A98', 'Medicina preventiva'), (3, 'K86', 'Hipertensão sem complicações');"
        "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, NULL, 'NÃO INFORMADO'), "
        "(2, '225142', 'Médico da estratégia de saúde da família'), (3, '223565', 'Enfermeiro da estratégia'), "
        "(4, '515105', 'Agente comunitário de saúde');"
        // Children: A turns 2 on the window's first day, B on its last, C the day before it, D the
        // day after it; E is not shown by the PEC.
        "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, dt_nascimento, st_ativo, st_ativo_para_exibicao, "
        "st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_unificado) "
        "SELECT id, name, CAST(birth AS DATE), 1, shown, 0, 'c' || id, 1, 0 FROM (VALUES "
        "(1, 'A', '2023-01-01', 1), (2, 'B', '2023-04-30', 1), (3, 'C', '2022-12-31', 1), "
        "(4, 'D', '2023-05-01', 1), (5, 'E', '2023-02-10', 0)) AS v (id, name, birth, shown);"
        "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao) VALUES "
        "(10, 1), (11, 1), (20, 2), (30, 3), (40, 4), (50, 5);");
  }

  // One CDS consultation of a child: its fact, the form row, the A98 problem row and the header.
  struct Consulta {
    Consulta(long f, long cf, long d, std::string fo) : fact(f), citizen_fact(cf), day(d), form(std::move(fo)) {}
    long fact;
    long citizen_fact;
    long day;
    std::string form;
    int nu_atendimento = 1;
    std::optional<std::string> cpf = CPF, cns = CNS;
    std::string ciaps = "|A98|";
    long cbo = 2;
    int problem_evaluated = 1;
  };
  void consulta(long fact, long citizen_fact, long day, const std::string& form,
                const std::function<void(Consulta&)>& change = {}) {
    Consulta c(fact, citizen_fact, day, form);
    if (change) change(c);
    const std::string cpf = c.cpf ? "'" + *c.cpf + "'" : "NULL", cns = c.cns ? "'" + *c.cns + "'" : "NULL";
    const std::string id = std::to_string(c.fact);
    db_.exec("INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_tipo_ficha, co_dim_cbo_1, "
             "co_dim_tempo, nu_uuid_ficha, nu_atendimento, nu_cns, ds_filtro_ciaps, co_dim_tipo_origem_dado_transp, "
             "co_fat_cidadao_pec, nu_cpf_cidadao, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, "
             "co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, "
             "co_dim_tp_particip_prof_conv, st_conduta_manter_observacao, st_nasf, co_mchat_risco, "
             "co_mchat_rf_risco) VALUES (" + id + ", 2, " + std::to_string(c.cbo) + ", " +
             std::to_string(c.day) + ", '" + c.form + "', " + std::to_string(c.nu_atendimento) + ", " + cns + ", '" +
             c.ciaps + "', 2, " + std::to_string(c.citizen_fact) + ", " + cpf + ", 1, 1, 1, 1, 1, 1, 0, 0, 1, 1);"
             "INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_fat_atd_ind, co_dim_ciap, "
             "st_avaliado) VALUES (" + id + ", " + id + ", 2, " + std::to_string(c.problem_evaluated) + ");"
             "INSERT INTO tb_historico_cabecalho (co_seq_historico_cabecalho, co_unico_registro, "
             "co_tipo_apresentacao, nu_cpf_cns_cidadao) VALUES (" + id + ", '" + c.form + "', 9, COALESCE(NULLIF(" +
             cpf + ", ''), " + cns + ", ''));");
  }
  // The transport record of a form, and its CDS form row (once per form).
  void transporte(long id, const std::string& form, const std::string& bytes) {
    const std::string hex = t::hex_text(bytes);
    db_.exec("INSERT INTO tb_dado_transp (co_seq_dado_transp, tp_origem_dado_transp, tp_dado_transp, "
             "co_unico_dado_serializado, im_dado_serializado, st_validado, co_unico_ficha) VALUES (" +
             std::to_string(id) + ", 1, 4, 'ser-" + std::to_string(id) + "', decode('" + hex + "', 'hex'), 1, '" +
             form + "');"
             "INSERT INTO tb_cds_ficha_atend_individual (co_seq_cds_ficha_atend_indivdl, tp_cds_origem, "
             "co_unico_ficha, co_cds_prof) SELECT " + std::to_string(id) + ", 1, '" + form + "', 1 WHERE NOT EXISTS "
             "(SELECT 1 FROM tb_cds_ficha_atend_individual WHERE co_unico_ficha = '" + form + "')");
  }
  void exec(const std::string& sql) const { db_.exec(sql); }

  // The page's proven facts; `payload_statements` counts the payload statements it ran.
  std::vector<std::int64_t> load(const o::CdsPuericulturaPage& page, int* payload_statements = nullptr) {
    int seen = 0;
    db::set_statement_observer([&](const db::Connection&, std::string_view sql) {
      if (sql.find("ENCODE(d.im_dado_serializado") != std::string_view::npos) ++seen;
    });
    auto params = t::pg_params();
    params["dbname"] = db_.name();
    quorvel::pec::ConexaoPec conn(db::Connection::open(db::Keywords(params.begin(), params.end())), true);
    auto cur = conn.cursor();
    auto out = o::carregar_cds_puericultura_ids(cur, page);
    db::set_statement_observer(nullptr);
    conn.rollback();
    if (payload_statements) *payload_statements = seen;
    return out;
  }

private:
  t::TempDatabase db_{"qcds"};
};

std::string proving_form(const std::string& uuid, const std::vector<CdsAtendimento>& atendimentos) {
  return form_of(uuid, atendimentos);
}

CdsAtendimento proving() {
  CdsAtendimento a = same_child();
  a.condicoes = {"ABP004"};
  return a;
}

// Warnings of the reader's log channel, for the life of the object.
class Warnings {
public:
  Warnings() : logger_(quorvel::log::channel("app.c2_puericultura")) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~Warnings() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// One page of children through the reader: which A98 consultations become
// candidates, which records prove them, and what the page returns.
class ChildcareEvidencePec : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pec_ = new CdsPec();
    CdsPec& p = *pec_;
    // Form f1 of three attendances: the first is child A's and proves child care, the third is
    // child A's too but carries another CNS; the second is somebody else's.
    CdsAtendimento third = proving();
    third.cns = OTHER_CNS;
    CdsAtendimento other;
    other.cns = OTHER_CNS;
    other.cpf = OTHER_CPF;
    p.transporte(101, "f1", proving_form("f1", {proving(), other, third}));
    p.consulta(1001, 10, 20240310, "f1", [](auto& c) { c.nu_atendimento = 1; });
    p.consulta(1003, 11, 20240310, "f1", [](auto& c) { c.nu_atendimento = 3; });
    // Child B: a record the decoder refuses.
    p.transporte(102, "f2", ThriftWriter().field(t::TT_BOOL, 1).i8(2).stop().bytes());
    p.consulta(1002, 20, 20230601, "f2");
    // Child B: ABP004 already in the filter text, so not a candidate of this reader.
    p.transporte(103, "f3", proving_form("f3", {proving()}));
    p.consulta(1004, 20, 20230601, "f3", [](auto& c) { c.ciaps = "|A98|ABP004|"; });
    // Child C is outside the cohort.
    p.transporte(105, "f5", proving_form("f5", {proving()}));
    p.consulta(1005, 30, 20230601, "f5");
    // Child A: a community health agent is neither doctor nor nurse.
    p.transporte(104, "f4", proving_form("f4", {proving()}));
    p.consulta(1006, 10, 20230601, "f4", [](auto& c) { c.cbo = 4; });
    // Child A: a form with two transport records.
    p.transporte(106, "f6", proving_form("f6", {proving()}));
    p.transporte(107, "f6", proving_form("f6", {proving()}));
    p.consulta(1007, 10, 20230601, "f6");
    // Child B: neither CPF nor CNS, next to a header whose document is empty too.
    p.transporte(108, "f8", proving_form("f8", {proving()}));
    p.consulta(1008, 20, 20230601, "f8", [](auto& c) { c.cpf = ""; c.cns = std::nullopt; });
    // Child B: the day after the second birthday, and on it (proven by an evaluated A98 problem).
    p.transporte(109, "f9", proving_form("f9", {proving()}));
    p.consulta(1009, 20, 20250501, "f9");
    CdsAtendimento by_problem = same_child();
    by_problem.problemas = {{"K86", true, false}, {"A98", true, false}};
    p.transporte(110, "f10", proving_form("f10", {by_problem}));
    p.consulta(1010, 20, 20250430, "f10");
    // Child A: the A98 problem row was not evaluated.
    p.transporte(111, "f11", proving_form("f11", {proving()}));
    p.consulta(1011, 11, 20230601, "f11", [](auto& c) { c.problem_evaluated = 0; });
    // Child B: a record above 2,000,000 bytes never travels and counts as missing.
    {
      std::string big = proving_form("f12", {proving()});
      big.pop_back();  // reopen the top-level struct for one more field
      ThriftWriter pad;
      pad.text_field(50, std::string(1'000'000, 'x')).text_field(51, std::string(1'000'000, 'y')).stop();
      p.transporte(112, "f12", big + pad.bytes());
    }
    p.consulta(1012, 20, 20240101, "f12");
    // Child D (outside the default window, inside the integral cohorts).
    p.transporte(113, "f13", proving_form("f13", {proving()}));
    p.consulta(1013, 40, 20240601, "f13");
    // Child E is not shown by the PEC.
    p.transporte(114, "f14", proving_form("f14", {proving()}));
    p.consulta(1014, 50, 20240601, "f14");
  }
  static void TearDownTestSuite() {
    delete pec_;
    pec_ = nullptr;
  }
  static o::CdsPuericulturaPage window(std::int64_t last_id = 0, std::int64_t limit = 100) {
    o::CdsPuericulturaPage page;
    page.start_quad = "2025-01-01";
    page.end_quad = "2025-04-30";
    page.last_id = last_id;
    page.limit = limit;
    return page;
  }
  static CdsPec* pec_;
};
CdsPec* ChildcareEvidencePec::pec_ = nullptr;

TEST_F(ChildcareEvidencePec, DefaultCohortPageProvesAndExcludes) {
  Warnings warnings;
  // A and B turn 2 in the window; 1001 and 1010 are proven; 1003 (another CNS in the record),
  // 1002 (refused record) and 1012 (record too large) are excluded and counted.
  int payload_statements = 0;
  EXPECT_EQ(pec_->load(window(), &payload_statements), (std::vector<std::int64_t>{1001, 1010}));
  // Records 101, 102, 110 and 112: one batch, and f1 is decoded once for its two facts.
  EXPECT_EQ(payload_statements, 1);
  const auto lines = warnings.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(trimmed(lines[0]), "warning C2 CDS: 3 atendimentos sem comprovação no payload foram excluídos da via A98");
}

TEST_F(ChildcareEvidencePec, PagesFollowTheCanonicalChildKey) {
  // A's key is 11 (the higher of 10 and 11), B's is 20.
  Warnings warnings;
  EXPECT_EQ(pec_->load(window(0, 1)), (std::vector<std::int64_t>{1001}));
  EXPECT_EQ(pec_->load(window(11, 1)), (std::vector<std::int64_t>{1010}));
  EXPECT_EQ(pec_->load(window(20, 1)), (std::vector<std::int64_t>{}));
  const auto lines = warnings.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(trimmed(lines[0]), "warning C2 CDS: 1 atendimentos sem comprovação no payload foram excluídos da via A98");
  EXPECT_EQ(trimmed(lines[1]), "warning C2 CDS: 2 atendimentos sem comprovação no payload foram excluídos da via A98");
}

TEST_F(ChildcareEvidencePec, IntegralCohorts) {
  o::CdsPuericulturaPage page;
  page.end_quad = "2025-04-30";
  page.limit = 100;
  page.integral = true;
  // Born by 2025-04-30 and still under 2 on it: only D.
  EXPECT_EQ(pec_->load(page), (std::vector<std::int64_t>{1013}));
  // The riverside cohort wins over the integral one: born by both dates and not past the
  // second birthday on the cut-off day (B and D); the cut-off also ends the consultation window.
  page.r2_integral = true;
  page.data_corte = "2025-04-30";
  EXPECT_EQ(pec_->load(page), (std::vector<std::int64_t>{1010, 1013}));
  page.data_corte = "2025-04-29";  // B stays in the cohort, but 1010 falls after the cut-off
  EXPECT_EQ(pec_->load(page), (std::vector<std::int64_t>{1013}));
}

TEST_F(ChildcareEvidencePec, PageWithoutCandidatesRunsNoPayloadStatement) {
  Warnings warnings;
  o::CdsPuericulturaPage page = window();
  page.start_quad = "2030-01-01";
  page.end_quad = "2030-04-30";
  int payload_statements = -1;
  EXPECT_EQ(pec_->load(page, &payload_statements), (std::vector<std::int64_t>{}));
  EXPECT_EQ(payload_statements, 0);
  EXPECT_TRUE(warnings.lines().empty());
  // The candidate statement binds exactly the parameters it uses.
  const auto bound = o::bind_named(o::detail::cds_candidatos_sql(page),
                                   {{"start_quad", "2030-01-01"}, {"end_quad", "2030-04-30"}, {"data_corte", nullptr},
                                    {"last_id", 0}, {"limit", 10}});
  EXPECT_EQ(bound.params.size(), 5U);
  EXPECT_EQ(bound.sql.find("__COORTE__"), std::string::npos);
}

// Records travel 16 to a statement: 17 proven consultations take two.
TEST(ChildcareEvidenceBatches, SixteenRecordsAStatement) {
  CdsPec p;
  std::vector<std::int64_t> expected;
  for (long k = 0; k < 17; ++k) {
    const std::string form = "g" + std::to_string(k);
    p.transporte(300 + k, form, proving_form(form, {proving()}));
    p.consulta(2000 + k, 10, 20240101 + k, form);
    expected.push_back(2000 + k);
  }
  o::CdsPuericulturaPage page;
  page.start_quad = "2025-01-01";
  page.end_quad = "2025-04-30";
  page.limit = 10;
  int payload_statements = 0;
  EXPECT_EQ(p.load(page, &payload_statements), expected);
  EXPECT_EQ(payload_statements, 2);
}

// The synthetic municipality's CDS rows: every consultation the generator
// wrote to be proven is returned, none of the others, over all children
// turning 2 in a year of its history, page after page.
TEST(ChildcareEvidenceSynthetic, ProvesWhatTheGeneratorMeant) {
  t::TempDatabase pec("qcdssyn");
  t::SyntheticOptions options;
  options.end_date = "2025-08-31";  // the figures below are of this history
  options.pessoas = 3000;
  options.seed = 5;
  options.with_foreign_keys = true;
  t::generate_synthetic_municipality(pec.name(), options);
  const t::SyntheticCdsSummary& made = t::synthetic_cds_summary(pec.name());
  ASSERT_GT(made.criancas, 0);
  // The window: children turning 2 from 2024-09-01 to 2025-08-31 (the last day of the history).
  std::vector<std::int64_t> expected;
  long refused = 0;
  for (const auto& c : made.consultas) {
    const std::string second_birthday = std::to_string(std::stoi(c.birth.substr(0, 4)) + 2) +
                                        (c.birth.substr(4) == "-02-29" ? std::string("-02-28") : c.birth.substr(4));
    if (second_birthday < "2024-09-01" || second_birthday > "2025-08-31") continue;
    if (c.proves) expected.push_back(c.fact);
    else ++refused;
  }
  std::sort(expected.begin(), expected.end());
  // Both sides are there: proven consultations and refused or non-CDS ones.
  ASSERT_GT(expected.size(), 10U);
  ASSERT_GT(refused, 5);

  auto params = t::pg_params();
  params["dbname"] = pec.name();
  quorvel::pec::ConexaoPec conn(db::Connection::open(db::Keywords(params.begin(), params.end())), true);
  auto cur = conn.cursor();
  // Pages of 25 children, by the canonical key, over every child of the cohort (with or without CDS rows).
  // The candidate statement gives, page after page, the rows of its former form.
  std::vector<std::int64_t> got;
  std::size_t candidates = 0;
  for (const auto& page : t::c2_cohort_pages(cur, "2024-09-01", "2025-08-31", 25)) {
    for (std::int64_t id : o::carregar_cds_puericultura_ids(cur, page)) got.push_back(id);
    const ordered_json values = {{"start_quad", page.start_quad ? ordered_json(*page.start_quad) : ordered_json()},
                                 {"end_quad", page.end_quad},
                                 {"data_corte", page.data_corte ? ordered_json(*page.data_corte) : ordered_json()},
                                 {"last_id", page.last_id},
                                 {"limit", page.limit}};
    const std::string sql = o::detail::cds_candidatos_sql(page);
    const auto now = o::bind_named(sql, values), before = o::bind_named(former_candidates(sql), values);
    const db::Rows rows = cur.execute(now.sql, now.params).fetchall();
    EXPECT_EQ(rows, cur.execute(before.sql, before.params).fetchall());
    candidates += rows.size();
  }
  conn.rollback();
  EXPECT_EQ(got, expected);
  EXPECT_GE(candidates, expected.size());
}
