// Prepares (or drops) the own database of the browser tests: a new database
// on the test server with the core schema, the migrations, one client with
// its own tables (two Power BI reports of one page, a Bolsa Família period
// with a complete load) and one ordinary user allowed the Power BI page and
// the Bolsa Família page; writes its configuration file and prints
// {"dbname", "config"} as one JSON line.
//
//   web_e2e_seed <folder>        create, install, seed
//   web_e2e_seed <folder> bpai   the same plus the BPA-I page's client and user
//   web_e2e_seed <folder> raas   the same plus the RAAS page's client and user
//   web_e2e_seed --drop <name>   drop the database
//   web_e2e_seed --bdsia <file> <competencia>...   write a BDSIA package of the small catalogue
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/identifiers.hpp"
#include "settings/store.hpp"
#include "setup/install.hpp"
#include "auth/password_hash.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "pbf/schema.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/catalogue/store.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/bpai_month.hpp"
#include "support/raas_month.hpp"
#include "sia/raas/schema.hpp"
#include "support/pg_test.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace quorvel;

namespace {

int drop(const std::string& name) {
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + name + "_pec\" WITH (FORCE)");
  return 0;
}

// A client of one page (`page_key`) and a user allowed that page only, with
// the client's core tables.
struct PageClient {
  std::string nome, base, usuario, cpf, login, senha, page_key;
};

void seed_page_client(const PageClient& c) {
  db::cursor(true, [&](db::Cursor& cur) {
    auto client = cur.execute(
                         "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
                         " VALUES ($1, $2, $2, 'talvane', TRUE, '2611606', 9000) RETURNING id_cliente",
                         {c.nome, c.base})
                      .fetchone();
    auto user = cur.execute(
                       "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
                       " VALUES (2, $1, $2, $3, $4, 'admin', TRUE) RETURNING id_usuario",
                       {c.usuario, c.cpf, c.login, auth::hash_password(c.senha)})
                    .fetchone();
    const db::Param user_id = db::Param::from_json((*user)["id_usuario"]);
    const db::Param client_id = db::Param::from_json((*client)["id_cliente"]);
    cur.execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {user_id, client_id});
    cur.execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES "
                "($1, $2, $3, TRUE)",
                {user_id, client_id, c.page_key});
  });
  db::SchemaMigrationScope scope;
  db::cursor(true, [&](db::Cursor& cur) { setup::_ensure_client_core_tables(cur, c.base); });
}

// The client's "e-SUS APS" row pointed at the PEC database `pec` of the test
// server, and the SIA catalogue of `competencia` published for it in the
// folder the program is given.
void point_client_at_pec(const fs::path& folder, const std::string& base, const std::string& pec,
                         const std::string& competencia) {
  auto params = testing::pg_params();
  db::execute("UPDATE public." + db::quote_ident("rl_integrador_" + base) +
                  " SET host = $1, port = $2, sslmode = 'prefer', dbname = $3,"
                  " username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
              {params.count("host") ? params["host"] : std::string("127.0.0.1"),
               std::stoi(params.count("port") ? params["port"] : std::string("5432")), pec,
               params.count("user") ? params["user"] : std::string("postgres"),
               // The test server trusts loopback; the settings still need a password.
               params.count("password") && !params["password"].empty() ? params["password"] : std::string("nao-usada")});
  ::setenv("RAAS_CATALOG_DIR", (folder / "catalogo").c_str(), 1);
  // The DATASUS site of the catalogue fetch: a loopback port where nothing
  // listens, so the page's fetch fails at once and reaches no other host.
  settings::set_config_value("datasus_sia_base_url", "http://127.0.0.1:1");
  sia::Tabelas tabelas;
  for (auto& [k, v] : test::bdsia_tables({competencia})) tabelas.emplace_back(k, v);
  sia::salvar_membros("_" + base, tabelas);
}

// The BPA-I page's client: a name with markup (shown as text) and a user
// allowed that page only; its PEC is the hand-made month of unit 2 (CNES
// 2345678) with the SIA catalogue of that month.
void seed_bpai(const fs::path& folder, const std::string& pec) {
  seed_page_client({"<b>Vila</b> & <i>Serra</i>", "bpaicid", "Joana Lima", "12345678902", "joana", "joana123", "BPA_I"});
  {
    db::SchemaMigrationScope scope;
    sia::_ensure_bpa_table("_bpaicid");
    sia::_ensure_bpai_proceds_table("_bpaicid");
    sia::_ensure_bpai_cid10_table();
  }
  testing::create_bpai_month_database(pec);
  point_client_at_pec(folder, "bpaicid", pec, "202501");
  // A CID-10 link posted for the unit's consultation of 10 January, which
  // the page lists among the links it lets the user correct.
  db::execute("INSERT INTO public.bpai_cid10_vinculos (base, cliente, cpf, cns, profissional, profissional_norm,"
              " procedimento, cid10, cid10_normalizado, data_atendimento) VALUES ('_bpaicid', 'UBS CENTRO', $1, '',"
              " 'DRA. ANA SOUZA', 'DRA. ANA SOUZA', '0301010072', 'F20.0', 'F200', '2025-01-10')",
              {testing::bpai_month_cpf1()});
  // The package a user uploads in the browser: the next month as well.
  std::ofstream(folder / "BDSIA202502a.exe", std::ios::binary) << test::make_bdsia_package({"202501", "202502"});
}

// The RAAS page's client and a user allowed that page only; its PEC is the
// hand-made month of unit 1 (CNES 2345678) with the catalogue of January 2024.
void seed_raas(const fs::path& folder, const std::string& pec) {
  seed_page_client({"CAPS de Serra", "raascid", "Rita Souza", "12345678903", "rita", "rita1234", "RAAS"});
  {
    db::SchemaMigrationScope scope;
    sia::_ensure_raas_config_table("_raascid");
    sia::_ensure_bpai_cid10_table();
  }
  testing::create_raas_month_database(pec);
  point_client_at_pec(folder, "raascid", pec, "202401");
}

int create(const fs::path& folder, const std::string& modo) {
  const bool bpai = modo == "bpai";
  const std::string name = "qe2e_" + std::to_string(::getpid());
  testing::pg_exec("DROP DATABASE IF EXISTS \"" + name + "\"");
  testing::pg_exec("CREATE DATABASE \"" + name + "\" ENCODING 'UTF8' TEMPLATE template0");
  auto params = testing::pg_params();
  json cfg = {{"dbcheck", "postgres"},
              {"dbname", name},
              {"dbuser", params.count("user") ? params["user"] : "postgres"},
              {"dbpass", params.count("password") ? params["password"] : ""},
              {"dbhost", params.count("host") ? params["host"] : "127.0.0.1"},
              {"dbport", params.count("port") ? params["port"] : "5432"},
              {"sslmode", "prefer"}};
  fs::create_directories(folder);
  const fs::path file = folder / "variaveis.json";
  std::ofstream(file) << cfg.dump(2) << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  config::Paths p = config::paths();
  p.db_config_path = file;
  config::override_paths(p);

  setup::_install_schema(config::database_kwargs(), setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  db::cursor(true, [&](db::Cursor& cur) {
    auto client = cur.execute(
                         "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
                         " VALUES ('Município de Exemplo', 'exemplo', 'exemplo', 'talvane', TRUE, '2611606', 20000)"
                         " RETURNING id_cliente")
                      .fetchone();
    auto user = cur.execute(
                       "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
                       " VALUES (2, 'Maria da Silva', '12345678901', 'maria', $1, 'admin', TRUE) RETURNING id_usuario",
                       {auth::hash_password("maria123")})
                    .fetchone();
    const db::Param user_id = db::Param::from_json((*user)["id_usuario"]);
    const db::Param client_id = db::Param::from_json((*client)["id_cliente"]);
    cur.execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {user_id, client_id});
    cur.execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES "
                "($1, $2, 'Relatorio_Geral', TRUE), ($1, $2, 'VUR_id_Ovave', TRUE), ($1, $2, 'PBF_na_Saude', TRUE)",
                {user_id, client_id});
  });
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [&](db::Cursor& cur) {
      setup::_ensure_client_core_tables(cur, "exemplo");
      pbf::_pbf_ensure_local_schema(cur, "_exemplo");
    });
  }
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.powerbi_embed_exemplo (locatario_id, client_id, client_secret, group_id, active_report, "
        "active, report_id, dataset_id, name, page, config) VALUES "
        "('tenant-1', 'app-1', 's', 'g1', 1, 1, 'r1', 'd1', 'Painel de cadastro', 'Relatório Geral', 'powerbi_embed'),"
        "('tenant-1', 'app-1', 's', 'g1', 1, 1, 'r2', 'd2', 'Painel de visitas', 'Relatório Geral', 'powerbi_embed')");
    cur.execute(
        "INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nome, cd_dt_nasc, sexo, st_obrigatorio, "
        "st_acomp, motivo_acomp, st_gestante, dt_dum, st_prenatal, peso, altura, st_vacina, dt_atualizacao, "
        "co_cidadao_master, nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_micro_area) VALUES "
        "('202601', 'A', '2020-02-01', 'F', TRUE, 'SIM', NULL, NULL, NULL, NULL, 18, 1.05, 'SIM', '2026-03-05', 'm1', "
        "'0001', 'ESF Centro', '1234567', 'UBS Centro', '01'),"
        "('202601', 'B', '1990-05-05', 'F', TRUE, 'SIM', NULL, 'SIM', NULL, 'SIM', NULL, NULL, NULL, '2026-03-05', "
        "NULL, '0001', 'ESF Centro', '1234567', 'UBS Centro', '02'),"
        "('202601', 'C', '1985-01-01', 'M', TRUE, NULL, 'Não compareceu', NULL, NULL, NULL, NULL, NULL, NULL, "
        "'2026-03-04', 'm3', '0002', 'ESF Rural', '7654321', 'UBS Rural', '03'),"
        "('202601', 'D', '1970-01-01', 'M', FALSE, 'SIM', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '2026-03-04', "
        "NULL, '0002', 'ESF Rural', '7654321', 'UBS Rural', '03')");
    for (const char* stage : {"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT", "FAC", "FP", "VINCULO", "ACOMP"}) {
      cur.execute(
          "INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at, rows_processed) "
          "VALUES ('_exemplo', '202601', $1, 'success', TIMESTAMPTZ '2026-03-10 12:00:00+00' + CASE WHEN $1 = "
          "'ACOMP' THEN interval '1 minute' ELSE interval '0' END, 4)",
          {stage});
    }
  });
  if (bpai) seed_bpai(folder, name + "_pec");
  if (modo == "raas") seed_raas(folder, name + "_pec");
  db::fechar_pool();
  std::cout << json{{"dbname", name}, {"config", file.string()}}.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--drop") return drop(argv[2]);
    if (argc >= 4 && std::string(argv[1]) == "--bdsia") {
      // A BDSIA package of the small catalogue for the competences given, as the page uploads it.
      std::ofstream(argv[2], std::ios::binary) << test::make_bdsia_package(std::vector<std::string>(argv + 3, argv + argc));
      return 0;
    }
    if (argc == 2) return create(argv[1], "");
    if (argc == 3 && (std::string(argv[2]) == "bpai" || std::string(argv[2]) == "raas")) return create(argv[1], argv[2]);
    std::cerr << "uso: web_e2e_seed <pasta> [bpai|raas] | --drop <nome> | --bdsia <arquivo> <competencia>...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_seed: " << e.what() << "\n";
    return 1;
  }
}
