// The complete synthetic municipality (tests/support): every PEC table the
// system names has rows, the reference's foreign keys hold, the same seed and
// last day give the same rows, and what the areas read is there: the
// reception queue of the next day, an agenda with weekly ranges, upcoming
// appointments, Bolsa Família of the current period, the neighbouring
// municipality's unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_complete.hpp"
#include "support/synthetic_municipality.hpp"

namespace t = quorvel::testing;
namespace db = quorvel::db;

namespace {

constexpr const char* kEnd = "2025-08-31";

t::SyntheticOptions small_complete() {
  t::SyntheticOptions o;
  o.pessoas = 600;
  o.seed = 7;
  o.end_date = kEnd;
  o.complete = true;
  o.with_foreign_keys = true;
  return o;
}

std::unique_ptr<db::Connection> open(const t::TempDatabase& d) {
  auto kw = t::pg_params();
  kw["dbname"] = d.name();
  return db::Connection::open(db::Keywords(kw.begin(), kw.end()));
}

// The first column of the first row as text ("" for none or NULL).
std::string scalar(const t::TempDatabase& d, const std::string& sql) {
  auto c = open(d);
  const auto rows = c->exec(sql).rows;
  c->rollback();
  if (rows.empty() || rows.front().begin()->is_null()) return "";
  const auto& v = *rows.front().begin();
  return v.is_string() ? v.get<std::string>() : v.dump();
}

class CompleteMunicipality : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    town_ = new t::TempDatabase("qcomplete");
    t::generate_synthetic_municipality(town_->name(), small_complete());
  }
  static void TearDownTestSuite() { delete town_; }
  static const t::TempDatabase& town() { return *town_; }

private:
  static t::TempDatabase* town_;
};

t::TempDatabase* CompleteMunicipality::town_ = nullptr;

// The tables of the reference DDL whose names stand as words in the sources.
std::vector<std::string> tables_named_in_sources() {
  const auto reference = t::pec_reference_tables();
  const std::set<std::string> known(reference.begin(), reference.end());
  std::set<std::string> named;
  static const std::regex word("[a-z][a-z0-9_]*");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(QUORVEL_SOURCE_DIR) + "/src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
      if (known.count(it->str())) named.insert(it->str());
  }
  return {named.begin(), named.end()};
}

TEST_F(CompleteMunicipality, EveryPecTableTheSystemNamesHasRows) {
  const auto tables = tables_named_in_sources();
  ASSERT_GT(tables.size(), 120u);  // the scan found the sources
  std::string missing;
  for (const auto& table : tables) {
    // The bond of citizens and teams has two names over the PEC versions; a
    // PEC holds one, here the current one (from 5.6.1).
    const std::string held = table == "tb_acomp_cidadaos_vinculados" ? "tb_ods_cidadaos_vinculados" : table;
    if (held != table) {
      EXPECT_EQ(scalar(town(), "SELECT to_regclass('public." + table + "')::TEXT"), "");
    }
    if (scalar(town(), "SELECT to_regclass('public." + held + "')::TEXT").empty()) {
      missing += " " + held + " (ausente)";
    } else if (scalar(town(), "SELECT EXISTS (SELECT 1 FROM public." + held + ")") != "true") {
      missing += " " + held + " (vazia)";
    }
  }
  EXPECT_EQ(missing, "");
}

TEST_F(CompleteMunicipality, TheReferenceForeignKeysAreThereAndHold) {
  // The generation added them after the rows, so each was checked against every row.
  std::vector<std::string> present;
  for (const auto& table : t::pec_reference_tables())
    if (!scalar(town(), "SELECT to_regclass('public." + table + "')::TEXT").empty()) present.push_back(table);
  const std::string keys = t::pec_reference_foreign_keys(present);
  const long expected = static_cast<long>(std::count(keys.begin(), keys.end(), '\n'));
  EXPECT_GT(expected, 500);
  EXPECT_EQ(scalar(town(), "SELECT COUNT(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                            "WHERE c.contype = 'f' AND n.nspname = 'public'"),
            std::to_string(expected));
}

// The day's queue (24 walk-ins, the k-th arriving at minute k * 300 / 24 after
// 07:00, the last status change up to 45 minutes later) is placed before
// the moment of generation: no wait counted from that moment on is
// negative, whatever the hour, and every change stays on the queue's day.
TEST_F(CompleteMunicipality, TheDaysQueueLiesBeforeTheClockAtEveryHour) {
  const std::string queue = " FROM tb_atend a WHERE a.co_unico_atend LIKE 'fila7-%'";
  struct Case {
    const char* clock;
    const char* first_arrival;  // the morning as it is, or empty when shrunk
    const char* last_arrival;
  };
  const Case cases[] = {{"2025-09-01 00:00:20", "", ""}, {"2025-09-01 00:10:00", "", ""},
                        {"2025-09-01 03:40:00", "", ""}, {"2025-09-01 06:59:00", "", ""},
                        {"2025-09-01 12:45:30", "", ""}, {"2025-09-01 12:46:00", "07:12:00", "12:00:00"},
                        {"2025-09-01 23:59:59", "07:12:00", "12:00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    auto o = small_complete();
    o.queue_clock = c.clock;
    t::place_synthetic_queue(town().name(), o);
    const std::string at = "TIMESTAMP '" + std::string(c.clock) + "'";
    EXPECT_EQ(scalar(town(), "SELECT COUNT(*)" + queue), "24");
    // The waits and the tickets' ages from the clock.
    EXPECT_EQ(scalar(town(), "SELECT bool_and(" + at + " - a.dt_ultima_alteracao_status >= INTERVAL '0' AND " + at +
                                 " - a.dt_inicio >= INTERVAL '0' AND a.dt_inicio <= a.dt_ultima_alteracao_status AND"
                                 " a.dt_ultima_alteracao_status >= DATE '2025-09-01')" + queue),
              "true");
    EXPECT_EQ(scalar(town(), "SELECT bool_and(ap.dt_inicio <= " + at + " AND COALESCE(ap.dt_fim, ap.dt_inicio) <= " + at +
                                 ") FROM tb_atend_prof ap WHERE ap.co_unico_atend_prof LIKE 'fila7-%'"),
              "true");
    EXPECT_EQ(scalar(town(), "SELECT bool_and(e.dt_evento <= " + at + "::TIMESTAMPTZ AND e.dt_evento >= DATE "
                                 "'2025-09-01'::TIMESTAMPTZ) FROM tb_auditoria_evento e JOIN tb_atend a ON "
                                 "a.co_seq_atend::TEXT = e.co_registro_afetado AND a.co_unico_atend LIKE 'fila7-%' "
                                 "WHERE e.tp_registro_afetado = 6"),
              "true");
    // Arrivals keep their order.
    EXPECT_EQ(scalar(town(), "SELECT bool_and(ordered) FROM (SELECT dt_inicio >= LAG(dt_inicio, 1, dt_inicio) OVER "
                                 "(ORDER BY substr(a.co_unico_atend, 7)::INT) AS ordered" + queue + ") x"),
              "true");
    if (*c.first_arrival) {
      EXPECT_EQ(scalar(town(), "SELECT MIN(a.dt_inicio)::TIME::TEXT" + queue), c.first_arrival);
      EXPECT_EQ(scalar(town(), "SELECT MAX(a.dt_inicio)::TIME::TEXT" + queue), c.last_arrival);
    }
  }
  // Without a clock, on a queue day that is the server's date (the demo's
  // refresh): placed before the server's current time.
  auto today = small_complete();
  today.end_date = scalar(town(), "SELECT (CURRENT_DATE - 1)::TEXT");
  t::place_synthetic_queue(town().name(), today);
  EXPECT_EQ(scalar(town(), "SELECT bool_and(a.dt_ultima_alteracao_status <= LOCALTIMESTAMP AND "
                               "a.dt_ultima_alteracao_status >= CURRENT_DATE)" + queue),
            "true");
  // Back to the fixture's day, where a queue day in the past keeps its morning.
  t::place_synthetic_queue(town().name(), small_complete());
  EXPECT_EQ(scalar(town(), "SELECT MIN(a.dt_inicio)::TEXT" + queue), "2025-09-01 07:12:00");
}

TEST(CompleteMunicipalityTwice, TheSameSeedAndLastDayGiveTheSameRows) {
  t::TempDatabase first("qcomplete"), second("qcomplete");
  t::generate_synthetic_municipality(first.name(), small_complete());
  t::generate_synthetic_municipality(second.name(), small_complete());
  const std::string relations =
      "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'm')";
  const std::string names = scalar(first, relations);
  ASSERT_EQ(names, scalar(second, relations));
  std::string differ;
  std::stringstream list(names);
  for (std::string table; std::getline(list, table, ',');) {
    const std::string digest =
        "SELECT md5(COALESCE(string_agg(r::TEXT, E'\\n' ORDER BY r::TEXT), '')) FROM public." + table + " r";
    if (scalar(first, digest) != scalar(second, digest)) differ += " " + table;
  }
  EXPECT_EQ(differ, "");
}

// What each area filters by finds rows: one probe a case, a count above zero.
TEST_F(CompleteMunicipality, WhatTheAreasReadIsThere) {
  const std::string in_town =
      " JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = %UNIT% JOIN tb_localidade lo"
      " ON lo.co_localidade = us.co_localidade_endereco AND lo.co_ibge = '3550308'";
  auto local = [&](const std::string& unit) { return std::regex_replace(in_town, std::regex("%UNIT%"), unit); };
  struct Probe {
    const char* what;
    std::string sql;
  };
  const std::vector<Probe> probes = {
      // The production summary counts a dental attendance once per
      // professional its procedure rows name.
      {"procedimentos odontologicos sob o profissional do proprio atendimento",
       "SELECT COUNT(*) > 0 AND bool_and(p.co_dim_profissional_1 = a.co_dim_profissional_1 AND p.co_dim_cbo_1 ="
       " a.co_dim_cbo_1) FROM tb_fat_atend_odonto_proced p JOIN tb_fat_atendimento_odonto a"
       " ON a.co_seq_fat_atd_odnt = p.co_fat_atd_odnt"},
      {"fila do dia seguinte, cada situacao",
       "SELECT COUNT(DISTINCT a.st_atend) = 5 FROM tb_atend a" + local("a.co_unidade_saude") +
           " WHERE a.st_registro_tardio = 0 AND a.dt_ultima_alteracao_status >= DATE '2025-09-01'"
           " AND a.dt_ultima_alteracao_status < DATE '2025-09-02'"},
      {"fila com servico preferencial e classificacao de risco",
       "SELECT COUNT(*) > 0 FROM tb_atend a JOIN rl_atend_tipo_servico s ON s.co_atend = a.co_seq_atend"
       " JOIN tb_tipo_servico ts ON ts.co_seq_tipo_servico = s.tp_servico AND ts.no_tipo_servico LIKE '%PREFERENCIAL%'"
       " WHERE a.co_classificacao_risco IS NOT NULL AND a.dt_ultima_alteracao_status >= DATE '2025-09-01'"},
      {"nada depois do dia da fila",
       "SELECT MAX(dt_ultima_alteracao_status) < DATE '2025-09-02' FROM tb_atend"},
      {"faixas semanais de lotacoes ativas",
       "SELECT COUNT(*) > 0 FROM tb_cfg_agenda a JOIN tb_lotacao l ON l.co_ator_papel = a.co_entidade_configurada"
       " JOIN tb_cfg_agenda_detalhe d ON d.co_cfg_agenda = a.co_seq_config_agenda"
       " WHERE a.co_tipo_cfg_agenda = 1 AND l.dt_desativacao_lotacao IS NULL"},
      {"agendamentos futuros criados no ultimo dia, com evento",
       "SELECT COUNT(*) > 0 FROM tb_agendado ag JOIN tb_auditoria_evento au ON au.tp_registro_afetado = 11"
       " AND au.co_registro_afetado = ag.co_seq_agendado::TEXT JOIN tb_lotacao l ON l.co_ator_papel ="
       " ag.co_lotacao_agendada" + local("l.co_unidade_saude") +
           " JOIN tb_prontuario p ON p.co_seq_prontuario = ag.co_prontuario JOIN tb_cidadao c"
           " ON c.co_seq_cidadao = p.co_cidadao WHERE ag.dt_criacao >= DATE '2025-08-31'"
           " AND ag.dt_agendado > DATE '2025-09-01' AND c.nu_telefone_celular IS NOT NULL"},
      {"atendimentos finalizados da ultima semana de cidadaos com celular",
       "SELECT COUNT(*) > 0 FROM tb_atend a JOIN tb_prontuario p ON p.co_seq_prontuario = a.co_prontuario"
       " JOIN tb_cidadao c ON c.co_seq_cidadao = p.co_cidadao" + local("a.co_unidade_saude") +
           " WHERE a.dt_fim >= DATE '2025-08-25' AND a.dt_fim < DATE '2025-09-01' AND a.st_atend = 4"
           " AND c.nu_telefone_celular IS NOT NULL"},
      {"vigencia PBF atual com beneficiarios posicionados",
       "SELECT COUNT(*) > 0 FROM tb_importacao_bolsa_familia i JOIN tb_cidadao_bolsa_familia b"
       " ON b.co_importacao_bolsa_familia = i.co_seq_importaca_bolsa_familia AND b.nu_posicao_arquivo IS NOT NULL"
       " JOIN tb_localidade lo ON lo.co_localidade = i.co_localidade AND lo.co_ibge = '3550308'"
       " WHERE i.ds_vigencia = '202502' AND i.st_vig_mais_recente_localidade = 1"},
      {"procedimentos SIGTAP do mes para o BPA-I",
       "SELECT COUNT(*) > 0 FROM tb_fat_proced_atend_proced p JOIN tb_dim_procedimento d"
       " ON d.co_seq_dim_procedimento = p.co_dim_procedimento JOIN tb_proced s ON s.co_proced = d.co_proced"
       " WHERE p.co_dim_tempo BETWEEN 20250801 AND 20250831"},
      {"cadastros individuais nao gerados automaticamente, com faixa etaria",
       "SELECT COUNT(*) > 0 FROM tb_fat_cad_individual ci JOIN tb_dim_faixa_etaria f"
       " ON f.co_seq_dim_faixa_etaria = ci.co_dim_faixa_etaria WHERE ci.st_gerado_automaticamente = 0"},
      {"projecoes do calendario vacinal preenchidas",
       "SELECT COUNT(*) > 0 FROM mv_busca_ativa_vacina_crianca"},
      {"uma unidade em outro municipio, com equipe e fila",
       "SELECT COUNT(DISTINCT us.co_seq_unidade_saude) = 1 AND COUNT(a.co_seq_atend) > 0 FROM tb_unidade_saude us"
       " JOIN tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco AND lo.co_ibge <> '3550308'"
       " JOIN tb_equipe e ON e.co_unidade_saude = us.co_seq_unidade_saude"
       " LEFT JOIN tb_atend a ON a.co_unidade_saude = us.co_seq_unidade_saude"
       " AND a.dt_ultima_alteracao_status >= DATE '2025-09-01'"},
  };
  for (const auto& p : probes) EXPECT_EQ(scalar(town(), p.sql), "true") << p.what;
}

}  // namespace
