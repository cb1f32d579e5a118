// The production panel's and the funding page's side of the browser test, on
// an own database made by web_e2e_seed (its configuration file given): the
// pages "Tarnel 360" and "Financiamento APS" granted to "maria" (every team)
// and to a municipal manager "gestora" (who may change the funding
// settings); a published production load of the current quadrimestre for
// the client "exemplo" (a small municipality of two units, two teams and two
// professionals) with its finished update-control record; and an overall
// cache row of three teams for the funding summary. Prints {"quad": code} as
// one JSON line.
//
//   web_e2e_panels_seed <config>
//   web_e2e_panels_seed <config> status <status>   the production load's control status only
//   web_e2e_panels_seed <config> other <quad>      a later load of another quadrimestre, published over it
//   web_e2e_panels_seed <config> ended             the production load's control "running", begun by a
//                                                  run of the load service whose process has ended
//                                                  without writing its close
//
// The production rows, by hand (all in the current quadrimestre):
//   60 rows C1TOTALCONS, Ana Souza (médica), ESF Centro, UBS Centro, first month
//    5 rows CONSHIPER + C5PA, Bruno Lima (enfermeiro), ESF Rural, UBS Rural, second month
//    3 rows VISTREAL, Bruno Lima, ESF Rural, UBS Rural, second month
// so C1 = 60, C5 = 10 (5 + 5), C99 = 3 and 73 in all from 68 rows; and the
// rows of persons, which the sources place by their own rules:
//    4 rows IDOSOQDATUAL + IDOSOCOMCONS (aged 60 or more), Ana Souza, first month
//    2 rows IDOSOPROXQDD (turning 60 after the quadrimestre), Ana Souza, in the
//      second month after the quadrimestre's last one
//    1 row CRIANTOTAL30DIAS + CRIANCONS30DIASS (a child reaching 30 days), Bruno Lima, second month
// so C6 has 6 persons and C2 one: 75 rows in all.
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/production_panel/storage.hpp"
#include "indicators/scores/overall_cache.hpp"
#include "settings/store.hpp"
#include "support/ended_load.hpp"

using namespace quorvel;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* BASE = "_exemplo";

void grant_pages() {
  db::execute("INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
              " VALUES (3, 'Gestora Municipal', '98765432199', 'gestora', $1, 'admin', TRUE)",
              {auth::hash_password("gestora123")});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente"
              " FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = 'gestora' AND c.alias = 'exemplo'");
  for (const char* title : {"Tarnel 360", "Financiamento APS"}) {
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
                " SELECT u.id_usuario, c.id_cliente, $1, TRUE FROM public.cd_usuarios u, public.cd_clientes c"
                " WHERE u.login IN ('maria', 'gestora') AND c.alias = 'exemplo'",
                {common::page_key(title)});
  }
}

// The first two months of the quadrimestre ("Q3.2026" gives 09 and 10).
std::pair<std::string, std::string> first_months(const std::string& quad) {
  const int q = quad[1] - '0';
  const int first = (q - 1) * 4 + 1;
  auto two = [](int m) { return std::string(m < 10 ? "0" : "") + std::to_string(m); };
  return {two(first), two(first + 1)};
}

// The second month after the quadrimestre ("Q3.2026" gives 02 of 2027).
std::pair<std::string, std::string> month_after(const std::string& quad) {
  const int q = quad[1] - '0';
  int year = std::stoi(quad.substr(3));
  int month = q * 4 + 2;
  if (month > 12) month -= 12, ++year;
  return {std::string(month < 10 ? "0" : "") + std::to_string(month), std::to_string(year)};
}

// The same rows published for `quad`; `replace` first empties the published
// table, which holds one quadrimestre's rows at a time.
void publish_production(const std::string& quad, bool replace = false) {
  const auto [m1, m2] = first_months(quad);
  const auto [m_after, y_after] = month_after(quad);
  const std::string year = quad.substr(3);
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [&](db::Cursor& cur) {
      indicators::ensure_update_control_table(cur);
      indicators::ensure_tarnel_360_cache_table(cur);
      indicators::ensure_tarnel_360_source_table(cur, db::safe_base_suffix(BASE));
    });
  }
  db::cursor(true, [&](db::Cursor& cur) {
    const std::string table = "public." + db::quote_ident(indicators::tarnel_360_table_name(BASE));
    if (replace) cur.execute("DELETE FROM " + table);
    const std::string insert =
        "INSERT INTO " + table +
        " (quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, no_equipe, ds_local_atendimento, nu_cns,"
        " no_profissional, ds_sexo, ds_tipo_atendimento, nu_cnes, no_unidade_saude, responsavel, origem, dt_atend,"
         " no_cidadao) SELECT $1::TEXT, $2::TEXT, $3::TEXT, $4::TEXT[], 1, $5, $6, $7, $8, 'UBS', $9, $10::TEXT, 'Feminino',"
        " 'Consulta agendada', $11, $12, $10::TEXT, 'FAI', ($3::TEXT || '-' || $2::TEXT || '-05')::DATE, $13"
        " FROM generate_series(1, $14::INT)";
    const std::string ana[] = {"225142", "Médico da estratégia de saúde da família", "0000000001", "ESF Centro",
                               "700000000000001", "Ana Souza", "1234567", "UBS Centro"};
    const std::string bruno[] = {"223565", "Enfermeiro da estratégia de saúde da família", "0000000002", "ESF Rural",
                                 "700000000000002", "Bruno Lima", "7654321", "UBS Rural"};
    auto rows = [&](const std::string& mes, const std::string& ano, const char* categorias, const std::string (&p)[8],
                    const char* cidadao, int n) {
      cur.execute(insert, {quad, mes, ano, categorias, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], cidadao, n});
    };
    rows(m1, year, "{C1TOTALCONS}", ana, "Carla Dias", 60);
    rows(m2, year, "{CONSHIPER,C5PA}", bruno, "<img src=x onerror=alert(1)> José Prado", 5);
    rows(m2, year, "{VISTREAL}", bruno, "Lúcia Reis", 3);
    rows(m1, year, "{IDOSOQDATUAL,IDOSOCOMCONS}", ana, "Olga Reis", 4);
    rows(m_after, y_after, "{IDOSOPROXQDD}", ana, "Pedro Reis", 2);
    rows(m2, year, "{CRIANTOTAL30DIAS,CRIANCONS30DIASS}", bruno, "Davi Reis", 1);
    const auto last = cur.execute("SELECT MAX(id) AS id FROM " + table).fetchone();
    indicators::set_update_control(cur, BASE, "tarnel_360", "Resumo", quad, "success",
                                   common::whole_number((*last)["id"]).value_or(0), json::object(), 75,
                                   std::string("Carga Fiscal publicada e resumo concluido"), true);
  });
}

// Two eSF teams of the last load, one at 9 of 10 in the bond and follow-up
// indicator and one at 4 of 10, and an eAPP team of the prison unit whose
// last load applied the no-women exception but kept P2, where it has eligible persons.
// The row is signed as the engine signs it (the client's update controls and
// population), so that it stands for what is loaded.
void publish_overall(const std::string& quad) {
  const json payload = json::parse(R"({"regra_versao": 10, "equipes": [
         {"nu_ine": "0000000001", "no_equipe": "ESF Centro", "tipo_equipe": "70",
          "indicadores": {"cad_acomp": {"nota": 9, "nota_max": 10}}},
         {"nu_ine": "0000000002", "no_equipe": "ESF Rural", "tipo_equipe": "70",
          "indicadores": {"cad_acomp": {"nota": 4, "nota_max": 10}}},
         {"nu_ine": "0000000003", "no_equipe": "EAPP Presídio", "familia": "eapp",
          "indicadores": {"p1_mais_acesso": {"nota": 5}},
          "eapp_excecao_nota12": {"condicao": "sem_populacao_feminina", "cnes": "7400001",
                                  "fonte": "Ofício 3/2026", "conflitos": ["p2_gestacao"]}}]})");
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("SELECT populacao_ibge FROM public.cd_clientes WHERE base = $1", {std::string(BASE).substr(1)});
    const auto client = cur.fetchone();
    const json populacao = client ? common::whole_number((*client)["populacao_ibge"]).value_or(0) : 0;
    indicators::upsert_orvalis_geral_cache(cur, BASE, quad, payload,
                                           indicators::orvalis_geral_cache_signature(cur, BASE, quad, populacao));
  });
}

// The complete load of the quadrimestre registered as a load leaves it (every
// report of the full load, then its "geral" marker), so the pages draw the
// funding figures as whole, not partial.
void register_complete_load(const std::string& quad) {
  db::cursor(true, [&](db::Cursor& cur) {
    indicators::ensure_update_control_table(cur);
    for (const auto& report : indicators::MANUAL_ORVALIS_REPORTS())
      indicators::set_update_control(cur, BASE, "orvalis_360", report, quad, "success");
    indicators::set_update_control(cur, BASE, "orvalis_360", "geral", quad, "success");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "uso: web_e2e_panels_seed <config>\n";
    return 2;
  }
  try {
    config::Paths paths = config::paths();
    paths.db_config_path = argv[1];
    config::override_paths(paths);
    const std::string quad = settings::current_quad();
    if (argc == 4 && std::string(argv[2]) == "status") {
      db::execute("UPDATE public.orvalis_360_controle SET status = $1 WHERE base = $2 AND painel = 'tarnel_360'",
                  {std::string(argv[3]), std::string(BASE)});
      db::fechar_pool();
      return 0;
    }
    if (argc == 3 && std::string(argv[2]) == "ended") {
      if (!testing::own_database_up_past_the_grace()) throw std::runtime_error("banco proprio recem-iniciado");
      testing::RunOfAProcess run("tarnel_360", quad, BASE, "fiscal");
      run.end_process();
      db::execute("UPDATE public.orvalis_360_controle SET status = 'running', started_at = now() - interval '30 seconds' "
                  "WHERE base = $1 AND painel = 'tarnel_360' AND quadrimestre = $2",
                  {std::string(BASE), quad});
      db::fechar_pool();
      return 0;
    }
    if (argc == 4 && std::string(argv[2]) == "other") {
      publish_production(argv[3], true);
      db::fechar_pool();
      return 0;
    }
    grant_pages();
    publish_production(quad);
    register_complete_load(quad);  // before the overall payload, which is signed with the controls in force
    publish_overall(quad);
    db::fechar_pool();
    std::cout << json{{"quad", quad}}.dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_panels_seed: " << e.what() << "\n";
    return 1;
  }
}
