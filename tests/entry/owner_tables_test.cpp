// Schema operations of the route families: what each creates inside a schema
// migration scope (run twice), and that outside one each only checks the
// installed schema version and creates nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "sia/bpai/schema.hpp"
#include "web/admin/client_tables.hpp"
#include "messaging/admin/schema.hpp"
#include "web/panel/schema.hpp"
#include "pbf/schema.hpp"
#include "analytics/schema.hpp"
#include "loads/tracking/schema.hpp"
#include "sia/raas/schema.hpp"
#include "messaging/surveys/schema.hpp"
#include "web/admin/user_tables.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using namespace quorvel;  // the owners of every table under test
namespace ddl = quorvel::testing::ddl;
using quorvel::testing::OwnDatabase;

namespace {

constexpr const char* kSuffix = "_Exemplo";  // mixed case: tables are named in lower case

// The type is compared exactly, in the catalogue's long spelling such as "character varying", or
// "ARRAY" for an array column. The default is matched by substring because PostgreSQL stores it
// with a cast, for example 'pending'::text.
struct ColumnExpect {
  std::string name, type;
  bool nullable;
  std::string default_part;  // substring of the default, "" for none expected
};

// column_count is exact, while columns and indexes list only a selection. A column added to a
// table must therefore raise the count here even if it is not listed.
struct TableExpect {
  std::string table;
  size_t column_count;
  std::vector<ColumnExpect> columns;
  std::vector<std::string> indexes;
};

// run takes no arguments, so operations with different parameters and return types fit one table.
// name labels failures, and the gate test also uses it to leave out one case.
struct Case {
  std::string name;
  std::function<void()> run;
  std::vector<TableExpect> tables;
};

// Adapts an operation that needs a db::Cursor to the argument-less Case::run, asking for a cursor
// on each call.
void on_cursor(const std::function<void(db::Cursor&)>& op) { db::cursor(true, op); }

// The one catalogue used by both the creating test and the gate test. wpp_integrations appears
// twice because two operations must each leave the same 20 columns. The bpai_proceds index names
// are built with the production hash helper, so the test checks that indexes exist under those
// names, not the digits themselves. Lambdas that compare a returned table name do so in every run
// that gets past the schema check.
std::vector<Case> cases() {
  return {
      {"_ensure_producao_tables", analytics::_ensure_producao_tables,
       {{"producao_resumo_agregado", 14,
         {{"mes", "character varying", false, ""}, {"qt_registro", "bigint", false, "0"},
          {"unidade", "text", false, "''"}},
         {"idx_producao_resumo_agregado_lookup"}},
        {"producao_resumo_controle", 13,
         {{"status", "text", false, "pending"}, {"message", "text", true, ""}},
         {"idx_producao_resumo_controle_lookup", "idx_producao_resumo_controle_success"}},
        {"producao_resumo_cache", 8, {{"data", "jsonb", false, "{}"}}, {"idx_producao_resumo_cache_lookup"}}}},
      {"_ensure_bpai_servicos_table", [] { EXPECT_EQ(sia::_ensure_bpai_servicos_table(), "bpai_servicos"); },
       {{"bpai_servicos", 5, {{"active", "boolean", false, "true"}}, {"bpai_servicos_ds_idx"}}}},
      {"_ensure_bpai_classificacoes_table", [] { sia::_ensure_bpai_classificacoes_table(); },
       {{"bpai_classificacoes", 7, {{"co_cdn_it", "character varying", false, ""}},
         {"bpai_classificacoes_servico_idx", "bpai_classificacoes_ds_idx", "bpai_classificacoes_co_cdn_it_key",
          "bpai_classificacoes_pkey"}}}},
      {"_ensure_bpai_cid10_table", [] { sia::_ensure_bpai_cid10_table(); },
       {{"bpai_cid10_vinculos", 13, {{"data_atendimento", "date", false, "CURRENT_DATE"}, {"base", "text", false, "''"}},
         {"ux_bpai_cid10_base_lookup", "idx_bpai_cid10_consulta", "idx_bpai_cid10_cliente_data"}},
        {"bpai_cid10_vinculos_sem_cliente", 13,
         {{"id", "bigint", false, ""}, {"afastado_em", "timestamp without time zone", false, "CURRENT_TIMESTAMP"}},
         {"bpai_cid10_vinculos_sem_cliente_pkey"}}}},
      {"_ensure_quorvel_tables", loads::_ensure_quorvel_tables,
       {{"carga_quorvel_execucoes", 12, {{"periodo", "text", false, "''"}, {"status", "text", false, "running"},
                                           {"instancia", "bigint", true, ""}},
         {"idx_carga_quorvel_execucoes_lookup", "idx_carga_quorvel_execucoes_periodo"}},
        {"carga_quorvel_clientes", 12, {{"detalhes", "jsonb", false, "{}"}},
         {"idx_carga_quorvel_clientes_execucao", "carga_quorvel_clientes_id_execucao_base_key"}},
        {"carga_quorvel_processos", 2, {{"visto_em", "timestamp with time zone", false, "now()"}},
         {"carga_quorvel_processos_pkey"}}}},
      {"_ensure_wpp_unit_settings", messaging::_ensure_wpp_unit_settings,
       {{"wpp_unit_settings", 11,
         {{"service_type", "text", false, "Agenda"},
          {"created_at", "timestamp without time zone", false, "now()"}},
         {}}}},
      {"_ensure_wpp_admin_tables", messaging::_ensure_wpp_admin_tables,
       {{"wpp_integrations", 20,
         {{"esus_whatsapp_active", "boolean", false, "true"}, {"satisfaction_active", "boolean", false, "false"},
          {"whatsapp_token", "text", true, ""}},
         {"idx_wpp_integrations_name_unique"}}}},
      {"_ov360_ensure_groq_config_table", web::_ov360_ensure_groq_config_table,
       {{"orvalis_360_groq_config", 4, {{"groq_api_key", "text", false, "''"}}, {"orvalis_360_groq_config_pkey"}}}},
      {"_ensure_user_permission_tables", [] { on_cursor(web::_ensure_user_permission_tables); },
       {{"cd_usuario_page_access", 8, {{"active", "boolean", false, "true"}},
         {"idx_cd_usuario_page_access_lookup"}},
        {"cd_usuario_equipes", 6, {{"no_equipe", "text", false, "''"}}, {"idx_cd_usuario_equipes_lookup"}}}},
      {"_ensure_personalizacao_table", [] { on_cursor(web::_ensure_personalizacao_table); },
       {{"personalizacao_cliente", 14, {{"favicon_tamanho", "integer", true, ""}},
         {"personalizacao_cliente_id_cliente_key"}}}},
      {"_pbf_control_ensure", [] { on_cursor(pbf::_pbf_control_ensure); },
       {{"pbf_saude_controle", 13, {{"last_id", "bigint", false, "0"}},
         {"idx_pbf_saude_controle_lookup", "idx_pbf_saude_controle_success"}},
        {"pbf_saude_dashboard_cache", 8, {}, {"idx_pbf_saude_dashboard_cache_lookup"}},
        {"pbf_saude_vigencia_cache", 3, {}, {}},
        {"pbf_saude_key_cache_control", 7, {{"source_vigencia", "text", true, ""}}, {}}}},
      {"_ensure_client_core_tables", [] { web::_ensure_client_core_tables("Exemplo"); },
       {{"powerbi_embed_exemplo", 15, {{"client_secret", "text", false, "''"}}, {}},
        {"powerbi_cache_exemplo", 6, {{"report_ids", "jsonb", false, "[]"}}, {}},
        {"rl_integrador_exemplo", 15, {{"expires_in", "bigint", true, ""}}, {"rl_integrador_exemplo_descricao_key"}}}},
      {"_ensure_bpa_table", [] { EXPECT_EQ(sia::_ensure_bpa_table(kSuffix), "bpa_entidade_config_exemplo"); },
       {{"bpa_entidade_config_exemplo", 11, {{"versao_sistema", "character varying", false, "TALVANE"}}, {}}}},
      {"_ensure_bpai_proceds_table", [] { sia::_ensure_bpai_proceds_table(kSuffix); },
       {{"bpai_proceds_exemplo", 7, {{"tipo", "character", false, "'c'"}},
         {"uidx_bpai_proceds_" + sia::detail::_bpai_table_hash_digits("bpai_proceds_exemplo"),
          "idx_bpai_proceds_tipo_" + sia::detail::_bpai_table_hash_digits("bpai_proceds_exemplo")}}}},
      {"_ensure_raas_config_table", [] { sia::_ensure_raas_config_table(kSuffix); },
       {{"raas_entidade_config_exemplo", 19, {{"versao_sistema", "character varying", false, "02.35"}}, {}}}},
      {"_ensure_wpp_integration",
       [] { messaging::_ensure_wpp_integration(messaging::_integration_name_for_client({{"nome", " Exemplo "}})); },
       {{"wpp_integrations", 20, {}, {"idx_wpp_integrations_name_unique"}}}},
      {"_pbf_ensure_local_schema", [] { on_cursor([](db::Cursor& c) { pbf::_pbf_ensure_local_schema(c, kSuffix); }); },
       {{"cd_cad_cidadao_pec_exemplo", 46, {{"cd_nis", "ARRAY", true, ""}},
         {"idx_pbf_cidadao_vigencia_id_exemplo", "idx_cd_cidadao_cns_array_exemplo"}},
        {"cd_beneficiario_pec_exemplo", 54, {{"qtd_acomp", "integer", true, ""}},
         {"idx_pbf_beneficiario_id_exemplo", "idx_pbf_beneficiario_vigencia_microarea_exemplo",
          "idx_pbf_beneficiario_vigencia_status_exemplo"}},
        {"cd_acomp_cidadao_esus_pbf_exemplo", 27, {{"st_vacina", "integer", true, ""}},
         {"idx_pbf_acomp_cns_tempo_exemplo", "idx_pbf_acomp_beneficio_exemplo"}},
        {"pbf_cidadao_chave_exemplo", 5, {{"prioridade", "integer", false, ""}},
         {"idx_pbf_cidadao_chave_lookup_exemplo", "idx_pbf_cidadao_chave_id_exemplo"}}}},
  };
}

// The ASSERT checks leave only this function, so one wrong table does not keep the caller from
// checking the others.
void expect_table(const std::string& op, const TableExpect& t) {
  SCOPED_TRACE(op + " / " + t.table);
  const auto cols = ddl::columns(t.table);
  ASSERT_EQ(cols.size(), t.column_count);
  for (const auto& c : t.columns) {
    // Checked before the at() calls below, which need the column to be there.
    ASSERT_TRUE(cols.count(c.name)) << c.name;
    EXPECT_EQ(cols.at(c.name).type, c.type) << c.name;
    EXPECT_EQ(cols.at(c.name).nullable, c.nullable) << c.name;
    // An empty default_part demands that the column has no default at all. A column whose default
    // is the empty string is written as "''" instead, which is found inside ''::text.
    if (c.default_part.empty()) {
      EXPECT_EQ(cols.at(c.name).default_, "") << c.name;
    } else {
      EXPECT_NE(cols.at(c.name).default_.find(c.default_part), std::string::npos)
          << c.name << " default " << cols.at(c.name).default_;
    }
  }
  const auto idx = ddl::indexes(t.table);
  // Indexes beyond the listed ones are accepted; only a missing one fails.
  for (const auto& i : t.indexes) EXPECT_TRUE(idx.count(i)) << i;
}

// The tests share one process but each makes its own database, so the readiness state of the
// messaging tables is reset on both sides of a test and does not carry over to the next database.
class RoutesDdl : public ::testing::Test {
protected:
  void SetUp() override { messaging::_reset_wpp_admin_tables_ready(); }
  void TearDown() override { messaging::_reset_wpp_admin_tables_ready(); }
};

TEST_F(RoutesDdl, InsideMigrationScopeEveryOperationCreatesItsTablesAndRunsAgainUnchanged) {
  OwnDatabase own("qrtddl");
  ddl::create_registries();
  // An older satisfaction events table without the reporting columns; the
  // survey table is missing and must be skipped.
  own.exec("CREATE TABLE public.wpp_satisfaction_events (id BIGSERIAL PRIMARY KEY, integration_name TEXT)");

  // Declared after the database, so it ends before the database object is destroyed. Everything
  // below runs inside the migration scope.
  db::SchemaMigrationScope scope;
  // Round 0 starts without the tables; round 1 meets them already in place and must neither throw
  // nor change what expect_table sees.
  for (int round = 0; round < 2; ++round) {
    // Without this reset, the second round could be answered from the readiness state instead of
    // running the operation again.
    messaging::_reset_wpp_admin_tables_ready();
    for (const auto& c : cases()) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      ASSERT_NO_THROW(c.run());
      for (const auto& t : c.tables) expect_table(c.name, t);
    }
    // Kept out of cases() because it alters an existing table rather than creating one. The two
    // columns of the table made above plus the three named below give 5, in both rounds.
    ASSERT_NO_THROW(messaging::_ensure_satisfaction_reporting_columns());
    const auto cols = ddl::columns("wpp_satisfaction_events");
    EXPECT_EQ(cols.size(), 5u);
    for (const char* col : {"profissional_cargo", "equipe_nome", "nu_ine"}) EXPECT_TRUE(cols.count(col)) << col;
    // Adding the reporting columns must not bring the absent survey table into being.
    EXPECT_FALSE(ddl::exists("wpp_satisfaction_surveys"));
  }

  // Seeds and constraints that the catalogue counts do not show.
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.rl_integrador_exemplo WHERE descricao = 'e-SUS APS' "
                       "AND active IS FALSE AND expires_in = 0 AND dt_ativacao = CURRENT_DATE"),
            1);
  // Two rounds still leave one row. Its name is the " Exemplo " of the case list with the blanks
  // trimmed, and its address and token start out empty.
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_integrations WHERE name = 'Exemplo' AND active "
                       "AND esus_url = '' AND whatsapp_token = '' AND NOT satisfaction_active"),
            1);
  // A partial index, so rows that are not active stay outside it.
  EXPECT_NE(ddl::index_def("idx_cd_usuario_page_access_lookup").find("WHERE active"), std::string::npos);
  EXPECT_NE(ddl::index_def("idx_pbf_acomp_nis_tempo_exemplo").find("WHERE (nis IS NOT NULL)"), std::string::npos);
  // GIN indexes the elements of an array column, which lets a search for one value inside the
  // array use the index.
  EXPECT_NE(ddl::index_def("idx_cd_beneficiario_nis_array_exemplo").find("USING gin"), std::string::npos);
  // One single-row check for each of the two configuration tables, hence 2.
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM pg_constraint WHERE conname IN "
                       "('bpa_entidade_config_exemplo_single_row', 'raas_entidade_config_exemplo_single_row')"),
            2);
  // Exactly one unique constraint each: 0 would mean it is missing, 2 that the second round added
  // another. Unique indexes made on their own are not in pg_constraint and do not count.
  // to_regclass gives null for an absent table, so that case shows up as 0 and not as an SQL
  // error.
  for (const char* t : {"producao_resumo_agregado", "producao_resumo_controle", "producao_resumo_cache",
                        "pbf_saude_controle", "cd_beneficiario_pec_exemplo", "cd_acomp_cidadao_esus_pbf_exemplo"}) {
    EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM pg_constraint WHERE contype = 'u' "
                         "AND conrelid = to_regclass('public.' || $1)",
                         {t}),
              1)
        << t;
  }
  // The single-row checks refuse a second row.
  EXPECT_THROW(db::execute("INSERT INTO public.bpa_entidade_config_exemplo (id) VALUES (2)"), db::DbError);
}

// Running an operation again must not undo what was configured since, and a long client suffix
// must still give names that PostgreSQL keeps whole.
TEST_F(RoutesDdl, ExistingRowsAreKeptAndLongSuffixesGetValidNames) {
  OwnDatabase own("qrtkeep");
  ddl::create_registries();
  db::SchemaMigrationScope scope;
  web::_ensure_client_core_tables("_exemplo");
  // Changes the seeded row the way a configured client would have it, so that a repeated seed
  // would be noticed.
  db::execute("UPDATE public.rl_integrador_exemplo SET active = TRUE, host = 'pec.local' WHERE descricao = 'e-SUS APS'");
  web::_ensure_client_core_tables("exemplo");  // same tables with or without the underscore
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.rl_integrador_exemplo WHERE active AND host = 'pec.local'"), 1);
  // The count above shows the edited row survived; this one shows that no fresh seed row was added
  // beside it.
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.rl_integrador_exemplo"), 1);

  messaging::_ensure_wpp_integration("Exemplo");
  // Both values differ from what a new integration gets, so the second call below would be caught
  // if it wrote its defaults over them.
  db::execute("UPDATE public.wpp_integrations SET whatsapp_token = 'x', active = FALSE WHERE name = 'Exemplo'");
  messaging::_ensure_wpp_integration("Exemplo");
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM public.wpp_integrations WHERE name = 'Exemplo' "
                       "AND whatsapp_token = 'x' AND NOT active"),
            1);

  // A suffix long enough that the names are cut at 63 bytes and the RAAS
  // check gets its shortened name.
  const std::string long_suffix = "_" + std::string(50, 'a');
  // "raas_entidade_config" has 20 characters and the suffix 51, which makes 71. The returned name
  // must already be cut to the 63 bytes PostgreSQL allows, leaving 42 of the 50 letters.
  const std::string raas = sia::_ensure_raas_config_table(long_suffix);
  EXPECT_EQ(raas.size(), 63u);
  EXPECT_TRUE(ddl::exists(raas));
  const std::string check = sia::detail::_raas_single_row_constraint(raas);
  EXPECT_EQ(check.size(), 63u);
  // "_single" has 7 characters, so in a name of 63 it must start at 56. The short table names
  // carry the longer ending "_single_row" instead. If the ending were missing, rfind would return
  // npos and the comparison would fail.
  EXPECT_EQ(check.rfind("_single"), check.size() - 7);
  // Looked up by exact name, so the computed name has to be the one the server stored.
  EXPECT_EQ(ddl::count("SELECT COUNT(*) AS n FROM pg_constraint WHERE conname = $1", {check}), 1);
  EXPECT_TRUE(ddl::exists(sia::_ensure_bpa_table(long_suffix)));
  // The table name keeps both underscores and fits: 19 characters plus 42 make 61. The microarea
  // index name does not: its 40-character prefix plus 40 letters make 80, so only 23 of the
  // letters remain after the cut.
  db::cursor(true, [&](db::Cursor& c) { pbf::_pbf_ensure_local_schema(c, "__" + std::string(40, 'b')); });
  EXPECT_TRUE(ddl::exists("cd_beneficiario_pec__" + std::string(40, 'b')));
  // Index names drop the leading underscores and are cut to 63 bytes.
  EXPECT_TRUE(ddl::indexes("cd_beneficiario_pec__" + std::string(40, 'b'))
                  .count(("idx_pbf_beneficiario_vigencia_microarea_" + std::string(40, 'b')).substr(0, 63)));
}

// First every operation is refused because no schema version is recorded; then, with the version
// set, each one passes the check and leaves the database as it was.
TEST_F(RoutesDdl, OutsideMigrationScopeOnlyTheSchemaCheckRuns) {
  OwnDatabase own("qrtgate");  // no version table yet
  ddl::create_registries();
  own.exec("CREATE TABLE public.wpp_satisfaction_events (id BIGSERIAL PRIMARY KEY)");
  const std::string not_prepared = "Estrutura do banco ainda nao foi preparada para esta versao.";

  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Written out instead of using EXPECT_THROW because the message matters too: a runtime_error
    // with another cause must not count as the refusal. A different exception type would escape
    // and fail the test.
    try {
      c.run();
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(not_prepared), std::string::npos) << e.what();
    }
  }
  // Not part of cases(), so its refusal is checked separately.
  EXPECT_THROW(messaging::_ensure_satisfaction_reporting_columns(), std::runtime_error);

  // With a current schema nothing is refused, and still nothing is created.
  own.set_schema_version();
  for (const auto& c : cases()) {
    if (c.name == "_ensure_wpp_integration") continue;  // inserts a row, needs its table
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(c.run());
    // A table found here would mean the operation had run its DDL without a migration scope.
    for (const auto& t : c.tables) EXPECT_FALSE(ddl::exists(t.table)) << t.table;
  }
  EXPECT_NO_THROW(messaging::_ensure_satisfaction_reporting_columns());
  // Still only the id column: the three reporting columns are added inside a migration scope
  // alone.
  EXPECT_EQ(ddl::columns("wpp_satisfaction_events").size(), 1u);
  // A name with nothing usable in it is refused even though the schema check passes and nothing
  // would be created.
  EXPECT_THROW(web::_ensure_client_core_tables("-.-"), std::exception);  // "Base vazia."
}

// Null, a missing key and the empty string pass on to the next key. Trimming comes after the
// choice, so a nome of blanks is chosen and then becomes "".
TEST(RoutesIntegrationName, FirstPresentOfNomeAliasBaseTrimmed) {
  using J = nlohmann::ordered_json;
  // Trimming removes blanks only, so " _vn" keeps its underscore, and a numeric alias of 42
  // becomes the text "42". With no usable key the result is empty, not an error.
  const std::vector<std::pair<J, std::string>> table = {
      {J{{"nome", " Vila Nova "}, {"alias", "vn"}, {"base", "_vn"}}, "Vila Nova"},
      {J{{"nome", ""}, {"alias", "vn"}, {"base", "_vn"}}, "vn"},
      {J{{"nome", nullptr}, {"base", " _vn"}}, "_vn"},
      {J{{"nome", "   "}, {"alias", "vn"}}, ""},  // blanks are present: no fall-through
      {J{{"alias", 42}}, "42"},
      {J::object(), ""},
  };
  for (const auto& [client, expected] : table) EXPECT_EQ(messaging::_integration_name_for_client(client), expected) << client.dump();
}

}  // namespace
