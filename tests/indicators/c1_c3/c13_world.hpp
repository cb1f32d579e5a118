// A client of the engine for the C1 to C3 tests: the engine world with the
// C1 to C3 tables and a small PEC written by hand on the reference DDL
// (places, teams, occupations, professionals, attendance types), plus the
// helpers that drive loads and reads through the request handler.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "indicators/c1_c3/branch.hpp"
#include "indicators/care_lines/branch.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "pec/session.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"

namespace c13 {

using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

inline const std::string CNS_ANA = "898001160660002";
inline const std::string CPF_BRUNO = "52998224725";

// Teams: 101 eSF Azul and 102 eSF Verde (unit 0001234 of the client's
// municipality, dimension keys 2 and 3), 103 eSF Ribeirinha (dimension 4),
// 104 eAP Sol (PEC type 76, dimension 5). Occupations (dimension keys):
// 2 doctor 225142, 3 nurse 223565, 4 community agent 515105, 5 technician
// 322425, 6 dentist 223208. Professionals: 2 and 3 with a 15-digit CNS, 4
// without one. Attendance types: 2 -> "1", 3 -> "2", 4 -> "4", 5 -> "5",
// 6 -> "6", 7 -> "3".
inline void write_places(EngineWorld& w, const std::string& ibge = "3550308") {
  w.pec_exec(
      "INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, "
      "co_ibge, no_localidade_filtro) VALUES (1, 35, '1', 'São José', 1, 1, '" + ibge + "', 'sao jose'), "
      "(2, 35, '2', 'Outra', 1, 1, '9999999', 'outra');"
      "INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, no_unidade_saude, co_localidade_endereco) VALUES "
      "(1, '0001234', 'UBS Central', 1), (2, '0009999', 'UBS Fora', 2);"
      "INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES "
      "(1, NULL, 'NÃO INFORMADO'), (2, '0001234', 'UBS Central'), (3, '0009999', 'UBS Fora');"
      "INSERT INTO tb_tipo_equipe (co_seq_tipo_equipe, sg_tipo_equipe, no_tipo_equipe, nu_ms) VALUES "
      "(1, 'ESF', 'Estratégia Saúde da Família', '70'), (2, 'EAP', 'Atenção Primária', '76');"
      "INSERT INTO tb_equipe (co_seq_equipe, nu_ine, st_ativo, co_unidade_saude, tp_equipe, no_equipe) VALUES "
      "(10, '0000000101', 1, 1, 1, 'eSF Azul'), (11, '0000000102', 1, 1, 1, 'eSF Verde'), "
      "(12, '0000000103', 1, 1, 1, 'eSF Ribeirinha'), (13, '0000000104', 1, 1, 2, 'eAP Sol');"
      "INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, NULL), "
      "(2, '0000000101', 'eSF Azul'), (3, '0000000102', 'eSF Verde'), (4, '0000000103', 'eSF Ribeirinha'), "
      "(5, '0000000104', 'eAP Sol');"
      "INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, NULL, NULL), (2, '225142', 'Médico ESF'), "
      "(3, '223565', 'Enfermeiro ESF'), (4, '515105', 'ACS'), (5, '322425', 'Técnico'), (6, '223208', 'Dentista');"
      "INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, NULL), "
      "(2, '700000000000011', 'Dra. Ana'), (3, '700000000000022', 'Enf. Bia'), (4, '70000000000003', 'Sem CNS');"
      "INSERT INTO tb_dim_tipo_atendimento (co_seq_dim_tipo_atendimento, nu_identificador, ds_tipo_atendimento) "
      "VALUES (1, NULL, NULL), (2, '1', 'Consulta agendada programada'), (3, '2', 'Consulta agendada'), "
      "(4, '4', 'Consulta no dia'), (5, '5', 'Urgência'), (6, '6', 'Demanda espontânea'), (7, '3', 'Escuta inicial');");
}

// One individual attendance (the PEC's mandatory columns filled as it does).
inline std::string fai(long id, long fcp, int day, int prof, int cbo, int team, int type, const std::string& ciaps = "",
                       const std::string& cids = "", int unit = 2, const std::string& extra_cols = "",
                       const std::string& extra_vals = "") {
  std::ostringstream s;
  s << "INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_fat_cidadao_pec, co_dim_tempo, "
       "co_dim_profissional_1, co_dim_cbo_1, co_dim_equipe_1, co_dim_tipo_atendimento, co_dim_unidade_saude_1, "
       "ds_filtro_ciaps, ds_filtro_cids, st_conduta_manter_observacao, co_dim_prof_finalizador_obs, "
       "co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, "
       "co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco"
    << extra_cols << ") VALUES (" << id << ", " << fcp << ", " << day << ", " << prof << ", " << cbo << ", " << team
    << ", " << type << ", " << unit << ", " << (ciaps.empty() ? "NULL" : "'" + ciaps + "'") << ", "
    << (cids.empty() ? "NULL" : "'" + cids + "'") << ", 0, 1, 1, 1, 1, 1, 1, 0, 1, 1" << extra_vals << ");";
  return s.str();
}

// A citizen (tb_cidadao, shown and active) with its fact rows and an
// identified registration without exit, valid from 2020, on a team dimension.
inline std::string citizen(long cid, const std::vector<long>& facts, const std::string& name, const std::string& birth,
                           const std::string& cns, const std::string& cpf, int team_dim, const std::string& area = "03",
                           int unit_dim = 2) {
  auto q = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
  std::ostringstream s;
  s << "INSERT INTO tb_cidadao (co_seq_cidadao, no_cidadao, nu_cpf, nu_cns, dt_nascimento, st_desconhece_nome_mae, "
       "co_unico_cidadao, co_nacionalidade, st_unificado, st_ativo, st_ativo_para_exibicao, no_sexo) VALUES ("
    << cid << ", '" << name << "', " << q(cpf) << ", " << q(cns) << ", '" << birth << "', 0, 'u" << cid
    << "', 1, 0, 1, 1, 'FEMININO');";
  for (long f : facts)
    s << "INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, nu_cns, nu_cpf_cidadao, no_cidadao, "
         "co_dim_tempo_nascimento, st_faleceu) VALUES ("
      << f << ", " << cid << ", " << q(cns) << ", " << q(cpf) << ", '" << name << "', "
      << birth.substr(0, 4) + birth.substr(5, 2) + birth.substr(8, 2) << ", 0);";
  if (team_dim > 0)
    s << "INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, nu_cns, nu_cpf_cidadao, "
         "nu_micro_area, co_dim_tempo, co_dim_tempo_validade, st_ficha_inativa, co_dim_equipe, co_dim_unidade_saude, "
         "co_dim_tipo_saida_cadastro, st_responsavel_familiar) VALUES ("
      << facts.back() << ", " << facts.back() << ", " << q(cns) << ", " << q(cpf) << ", '" << area
      << "', 20200101, 30001231, 0, " << team_dim << ", " << unit_dim << ", 3, 1);";
  return s.str();
}

// One vaccine dose: the vaccination record and its dose, applied on `day`.
inline std::string vaccine(long id, long fcp, int day, int imuno) {
  return "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_tempo) VALUES (" +
         std::to_string(id) + ", " + std::to_string(fcp) + ", " + std::to_string(day) + ");"
         "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_imunobiologico, "
         "co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao, st_pesquisa_clinica) "
         "VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(imuno) + ", " +
         std::to_string(day) + ", 1, 1, 0);";
}

// One home visit by the community agent (occupation dimension 4); `flag`
// names a follow-up column set to 1.
inline std::string acs_visit(long id, long fcp, int day, const std::string& flag = "") {
  return "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_cbo, "
         "co_dim_tempo, co_fat_cidadao_pec" + (flag.empty() ? "" : ", " + flag) + ") VALUES (" + std::to_string(id) +
         ", 'v" + std::to_string(id) + "', 4, " + std::to_string(day) + ", " + std::to_string(fcp) +
         (flag.empty() ? "" : ", 1") + ");";
}

class C13World : public EngineWorld {
public:
  C13World() {
    quorvel::db::SchemaMigrationScope scope;
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    const std::string sfx = quorvel::db::safe_base_suffix(base);
    quorvel::indicators::ensure_orvalis_c1_table(cur, sfx);
    quorvel::indicators::ensure_orvalis_c2_table(cur, sfx);
    quorvel::indicators::ensure_orvalis_c3_table(cur, sfx);
    c->commit();
  }
  ~C13World() { quorvel::indicators::set_riverside_ines_provider(nullptr); }

  static void riverside(std::vector<std::string> ines) {
    quorvel::indicators::set_riverside_ines_provider(
        [ines](quorvel::db::Cursor&, const std::string&, const std::string&) { return ines; });
  }

  static ordered_json page(const std::string& report, long long last_id, int uniq, int limit,
                           const std::string& quad = "Q2.2025") {
    return {{"base", "_mun"},       {"quad", quad},          {"limit", limit},       {"last_id", last_id},
            {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", report},
            {"uniqStarted", uniq},  {"force_full_quad", true}};
  }

  // A whole load on the scheduled-load route; the last answer.
  quorvel::testing::EngineAnswer load(const std::string& report, int limit = 1000, int* pages_out = nullptr,
                                      const std::string& quad = "Q2.2025") {
    auto a = app("scheduler");
    long long last_id = 0;
    quorvel::testing::EngineAnswer last;
    for (int pages = 1; pages < 50; ++pages) {
      last = post(*a, "/orvalis360/carga-agendada", page(report, last_id, pages == 1 ? 1 : 0, limit, quad));
      if (pages_out) *pages_out = pages;
      if (last.status != 200) return last;
      last_id = last.body["last_id"].get<long long>();
      if (last.body["controle_atualizacao"]["status"] == "success") return last;
    }
    return last;
  }

  // A request of Q2.2025 for `report` with only `open` months open, as once
  // the others have closed, for a report's branch to be driven directly.
  quorvel::indicators::EngineRequest open_months_request(const std::string& report,
                                                         const std::vector<std::string>& open,
                                                         const std::string& origem = "dashboard") {
    namespace o = quorvel::indicators;
    o::EngineRequest req;
    req.base = base;
    req.quad = "Q2.2025";
    req.origem = origem;
    req.report = report;
    req.painel = "orvalis_360";
    req.co_ibge = o::client_co_ibge(base);
    req.load = o::build_load_context("Q2.2025", 20000, true);
    req.load.competencias_liberadas = open;
    return req;
  }

  // The request's own connections: the local one and the client's PEC.
  quorvel::indicators::Handles own_handles() {
    namespace o = quorvel::indicators;
    o::Handles h;
    h.local = std::make_unique<o::LocalConnection>(0);
    auto params = quorvel::testing::pg_params();
    params["dbname"] = pec.name();
    h.pec = std::make_unique<quorvel::pec::ConexaoPec>(
        quorvel::db::Connection::open(quorvel::db::Keywords(params.begin(), params.end())), true);
    return h;
  }

  // A whole load of Q2.2025 with only `open` months open, driven through
  // the report's branch on the load side; the HTTP status of the last page.
  // With `span` (first and last day) the run computes only that span, as a
  // nightly load of the open months does.
  int load_open_months(const std::string& report, const std::vector<std::string>& open, int limit = 1000,
                       const std::pair<std::string, std::string>& span = {}) {
    namespace o = quorvel::indicators;
    std::int64_t last_id = 0;
    for (int pages = 1; pages < 50; ++pages) {
      o::EngineRequest req = open_months_request(report, open);
      req.scheduler_route = true;
      req.minimal_incremental_response = true;
      req.page_cache = false;
      req.limit = limit;
      req.last_id = last_id;
      req.uniq_started = pages == 1 ? 1 : 0;
      if (!span.first.empty()) {
        auto key = [](const std::string& d) { return std::stoll(d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2)); };
        req.load.processStartQuad = span.first;
        req.load.processEndQuad = span.second;
        req.load.processStartQuadRaw = key(span.first);
        req.load.processEndQuadRaw = key(span.second);
      }
      o::Handles h = own_handles();
      auto branch = report == "c1_mais_acesso"          ? o::c1_dashboard_branch
                    : report == "c2_cuidado_infantil"   ? o::c2_dashboard_branch
                    : report == "c3_gestacao_puerperio" ? o::c3_dashboard_branch
                                                        : o::linha_cuidado_dashboard_branch;
      auto res = branch(req, h);
      if (!res || res->status != 200) return res ? res->status : 0;
      auto body = ordered_json::parse(res->body);
      if (body["controle_atualizacao"]["status"] == "success") return 200;
      last_id = body["last_id"].get<std::int64_t>();
    }
    return 0;
  }

  // A row of the report stored in an open month is taken into May (closed
  // from then on) with a mark; a load of the three other months must leave
  // it where and as it is, and add no second row for its key.
  void expect_closed_month_kept(const std::string& report, const std::string& table) {
    ASSERT_EQ(load(report).status, 200);
    const std::string key = own_scalar("SELECT MIN(order_by) FROM " + table + " WHERE competencia <> '2025-05'");
    ASSERT_FALSE(key.empty()) << report;
    const std::string rows = own_scalar("SELECT COUNT(*) FROM " + table);
    own_exec("UPDATE " + table + " SET competencia = '2025-05', competencia_label = '05/2025', mes = 5, "
             "competencia_fim = '2025-05-31', no_cidadao = 'fechado' WHERE order_by = " + key);
    ASSERT_EQ(load_open_months(report, {"2025-06", "2025-07", "2025-08"}), 200) << report;
    EXPECT_EQ(own_scalar("SELECT competencia || ' ' || no_cidadao FROM " + table + " WHERE order_by = " + key),
              "2025-05 fechado")
        << report;
    EXPECT_EQ(own_scalar("SELECT COUNT(*) FROM " + table), rows) << report;
  }

  // A row of a month that closed after it was stored (May) keeps its values
  // through a load of the months still open.
  void expect_closed_month_untouched(const std::string& report, const std::string& table) {
    ASSERT_EQ(load(report).status, 200);
    const std::string key = own_scalar("SELECT MIN(id) FROM " + table + " WHERE competencia = '2025-05'");
    ASSERT_FALSE(key.empty()) << report;
    const std::string rows = own_scalar("SELECT COUNT(*) FROM " + table);
    own_exec("UPDATE " + table + " SET no_cidadao = 'fechado' WHERE id = " + key);
    ASSERT_EQ(load_open_months(report, {"2025-06", "2025-07", "2025-08"}), 200) << report;
    EXPECT_EQ(own_scalar("SELECT competencia || ' ' || no_cidadao FROM " + table + " WHERE id = " + key),
              "2025-05 fechado")
        << report;
    EXPECT_EQ(own_scalar("SELECT COUNT(*) FROM " + table), rows) << report;
  }

  // The dashboard as the panel reads it (public route, cached read).
  quorvel::testing::EngineAnswer dashboard(const std::string& report, const std::string& quad = "Q2.2025") {
    auto a = app("public");
    ordered_json body = page(report, 0, 0, 10, quad);
    body["page_cache"] = true;
    return post(*a, "/orvalis360", body);
  }

  quorvel::testing::EngineAnswer nominal(const std::string& report, ordered_json extra = ordered_json::object()) {
    auto a = app("public");
    ordered_json body = page(report, 0, 0, 25);
    body["origem"] = "nominal";
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return post(*a, "/orvalis360", body);
  }
};

}  // namespace c13
