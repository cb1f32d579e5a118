// Shared fixture of the team-profile tests: the own database installed and
// migrated as in an installation, a synthetic PEC database, and clients whose
// "e-SUS APS" connection row points at that PEC.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "pec/connection.hpp"
#include "setup/install.hpp"
#include "web/admin/client_tables.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class EquipesDb : public ::testing::Test {
protected:
  static inline OwnDatabase* own = nullptr;
  static inline PecDatabase* pec = nullptr;

  static void SetUpTestSuite() {
    own = new OwnDatabase("qeq");
    setup::_install_schema(config::database_kwargs(), setup::Administrador{"Admin", "", "segredo1", "segredo1"});
    quorvel::entry::use_schema_plan();
    db::run_schema_migrations();
    // Its type catalogue holds types outside the federal one: an old riverside code and a basic-care code.
    pec = new PecDatabase("qpeceq");
  }
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    delete pec;
    delete own;
    pec = nullptr;
    own = nullptr;
  }
  void SetUp() override {
    pec->exec("DELETE FROM public.tb_ator_papel; DELETE FROM public.tb_lotacao; DELETE FROM public.tb_prof;"
              " DELETE FROM public.tb_equipe; DELETE FROM public.tb_unidade_saude;");
    own->exec("DELETE FROM public.orvalis_360_geral_cache; DELETE FROM public.orvalis_360_equipe_enquadramento;"
              " DELETE FROM public.orvalis_360_controle;");
  }

  // A client row (base without underscore) with its per-client tables and an
  // "e-SUS APS" row pointing at the synthetic PEC.
  static void cliente(const std::string& base, bool ativo = true) {
    db::execute(
        "INSERT INTO public.cd_clientes (nome, alias, base) VALUES ($1, $2, $1) ON CONFLICT (base) DO NOTHING",
        {base, "alias_" + base});
    {
      db::SchemaMigrationScope scope;
      web::_ensure_client_core_tables(base);
    }
    const nlohmann::ordered_json s = pec->settings(ativo);
    db::execute("UPDATE public." + db::client_table("rl_integrador", db::safe_base_suffix(base)) +
                    " SET host = $1, port = $2, sslmode = $3, dbname = $4, username = $5, password = $6,"
                    " active = $7 WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>(),
                 ativo});
  }

  static void unidade(long long id, const std::string& cnes, const std::string& nome) {
    pec->exec("INSERT INTO public.tb_unidade_saude (co_seq_unidade_saude, no_unidade_saude, nu_cnes) VALUES (" +
              std::to_string(id) + ", " + q(nome) + ", " + q(cnes) + ")");
  }
  // tipo: co_seq_tipo_equipe (1 eSF 70, 2 eAP 76, 3 eSB 71, 4 eMulti 72, 5 eCR 73,
  // 6 eAPP 74, 7 ESFR code 12, 8 EAB1 code 16; 0 for no type at all).
  static void equipe(long long id, const std::string& ine, const std::string& nome, int tipo, int ativo = 1,
                     long long unidade_id = 1) {
    pec->exec("INSERT INTO public.tb_equipe (co_seq_equipe, co_unidade_saude, no_equipe, nu_ine, st_ativo, tp_equipe)"
              " VALUES (" +
              std::to_string(id) + ", " + std::to_string(unidade_id) + ", " + q(nome) + ", " + q(ine) + ", " +
              std::to_string(ativo) + ", " + (tipo ? std::to_string(tipo) : std::string("NULL")) + ")");
  }

  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  static std::string scalar(const std::string& sql, const db::Params& params = {}) {
    auto row = db::fetch_one(sql, params);
    if (!row || row->empty()) return "";
    const auto& v = row->begin().value();
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};

}  // namespace quorvel::testing
