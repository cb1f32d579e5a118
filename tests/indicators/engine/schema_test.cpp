// Table definitions of the indicator engine: every ensure operation of
// orvalis and orvalis_integral, run twice inside a migration, outside one,
// and over tables left by older layouts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/schema.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace indicators = quorvel::indicators;
namespace integral = quorvel::indicators;
using quorvel::testing::OwnDatabase;

namespace {

// A base with capitals and accents, as safe_base_suffix leaves it.
const std::string kSuffix = db::safe_base_suffix("São José-2");  // "_SãoJosé2"

// Compared word for word with the exception text in the test outside a migration, so a change of
// wording in the engine has to be made here too.
const char* kMissingSchema =
    "Estrutura do banco ainda nao foi preparada para esta versao. Execute o instalador/atualizador antes de "
    "iniciar os servicos.";

// Pairs an ensure call with the name that SCOPED_TRACE prints, so a failure inside a loop tells
// which operation it came from.
struct Operation {
  const char* name;
  std::function<void(db::Cursor&)> run;
};

// The list is built on the first call and shared by every test here. The lambdas read kSuffix when
// they run and capture nothing. An ensure function that is not listed is covered neither by the
// repeat check nor by the refusal check.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"ensure_update_control_table", [](db::Cursor& c) { indicators::ensure_update_control_table(c); }},
      {"ensure_tarnel_360_cache_table", [](db::Cursor& c) { indicators::ensure_tarnel_360_cache_table(c); }},
      {"ensure_orvalis_geral_cache_table", [](db::Cursor& c) { indicators::ensure_orvalis_geral_cache_table(c); }},
      {"ensure_cad_acomp_cache_table", [](db::Cursor& c) { indicators::ensure_cad_acomp_cache_table(c, kSuffix); }},
      {"ensure_cad_acomp_main_table", [](db::Cursor& c) { indicators::ensure_cad_acomp_main_table(c, kSuffix); }},
      {"ensure_tarnel_360_source_table", [](db::Cursor& c) { indicators::ensure_tarnel_360_source_table(c, kSuffix); }},
      {"ensure_orvalis_c1_table", [](db::Cursor& c) { indicators::ensure_orvalis_c1_table(c, kSuffix); }},
      {"ensure_orvalis_c2_table", [](db::Cursor& c) { indicators::ensure_orvalis_c2_table(c, kSuffix); }},
      {"ensure_orvalis_c3_table", [](db::Cursor& c) { indicators::ensure_orvalis_c3_table(c, kSuffix); }},
      {"ensure_orvalis_linha_cuidado_table",
       [](db::Cursor& c) { indicators::ensure_orvalis_linha_cuidado_table(c, kSuffix); }},
      {"ensure_orvalis_bucal_tables", [](db::Cursor& c) { indicators::ensure_orvalis_bucal_tables(c, kSuffix); }},
      {"ensure_orvalis_emulti_tables", [](db::Cursor& c) { indicators::ensure_orvalis_emulti_tables(c, kSuffix); }},
      {"ensure_integral_tables", [](db::Cursor& c) { integral::ensure_integral_tables(c, kSuffix); }},
  };
  return ops;
}

// Runs `work` on a connection of its own and commits, as the migrations do.
void on_own_connection(const std::function<void(db::Cursor&)>& work) {
  // The commit is reached only when `work` returns. If it throws, the exception leaves before the
  // commit and PostgreSQL discards what the transaction had done.
  auto conn = db::connect();
  db::Cursor cur(*conn);
  work(cur);
  conn->commit();
}

// Runs the whole list through one cursor in one transaction, so the tables appear together at the
// commit, and a throw from one operation keeps back the earlier ones as well.
void run_all_operations() {
  on_own_connection([](db::Cursor& cur) {
    for (const auto& op : operations()) {
      SCOPED_TRACE(op.name);
      op.run(cur);
    }
  });
}

// Shared tables use the prefix as it stands, while per-client tables get the suffix through
// client_table_name: "orvalis_360_c1" becomes "orvalis_360_c1_sãojosé2".
std::string name_of(const char* prefix, bool per_client) {
  return per_client ? db::client_table_name(prefix, kSuffix) : std::string(prefix);
}

// One column as the PostgreSQL catalogue describes it. An empty default_expr means that the column
// has no default.
struct Column {
  std::string type;
  bool not_null = false;
  std::string default_expr;
};

// Gives no value both when the column is absent and when the table is: to_regclass returns NULL
// for an unknown name, and the comparison with NULL then matches no row. Dropped columns stay in
// pg_attribute, hence the attisdropped test.
std::optional<Column> column(const std::string& table, const std::string& name) {
  // format_type with the type modifier yields lengths and precisions such as "numeric(6,2)", which
  // the expected values spell out. COALESCE turns an absent default into '', because reading a
  // JSON null as a string would throw. The table name is quoted because to_regclass parses its
  // argument as an identifier and would fold capitals.
  auto row = db::fetch_one(
      "SELECT format_type(a.atttypid, a.atttypmod) AS type, a.attnotnull AS not_null, "
      "COALESCE(pg_get_expr(d.adbin, d.adrelid), '') AS def "
      "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE a.attrelid = to_regclass($1) AND a.attname = $2 AND NOT a.attisdropped",
      {"public." + db::quote_ident(table), name});
  if (!row) return std::nullopt;
  return Column{(*row)["type"].get<std::string>(), (*row)["not_null"].get<bool>(), (*row)["def"].get<std::string>()};
}

// The query must take the table name as $1 and call its result n. COUNT(*) yields a row even when
// nothing matches, so an absent table gives 0, and -1 is left for a query that returns no row.
long long count(const std::string& sql, const std::string& table) {
  auto row = db::fetch_one(sql, {table});
  return row ? (*row)["n"].get<long long>() : -1;
}

// The name is compared as stored text, so it goes in unquoted, unlike the one that column() hands
// to to_regclass.
long long index_count(const std::string& table) {
  return count("SELECT COUNT(*) AS n FROM pg_indexes WHERE schemaname = 'public' AND tablename = $1", table);
}

long long column_count(const std::string& table) {
  return count("SELECT COUNT(*) AS n FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1",
               table);
}

bool index_exists(const std::string& name) {
  return db::fetch_one("SELECT 1 AS x FROM pg_indexes WHERE schemaname = 'public' AND indexname = $1", {name})
      .has_value();
}

// pg_class holds indexes, sequences and views as well as tables, so a single stray index is enough
// to change this number.
long long relations_in_public() {
  auto row = db::fetch_one(
      "SELECT COUNT(*) AS n FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'public'");
  return (*row)["n"].get<long long>();
}

// Every table with its number of indexes (primary key and unique constraints
// included) and, where it is fixed, its number of columns.
struct TableShape {
  const char* prefix;
  bool per_client;
  long long indexes;
  long long columns;  // 0: not checked
};

// For example, {"orvalis_360_c2", true, 7, 0} expects seven indexes on the suffixed table and
// leaves its columns uncounted. A change to a table's definition that adds an index or a column
// has to be matched here. tarnel_360 and tarnel_360_staging are held to the same two counts.
const std::vector<TableShape> kTables = {
    {"orvalis_360_controle", false, 4, 19},
    {"orvalis_360_geral_cache", false, 3, 6},
    {"tarnel_360_cache", false, 3, 11},
    {"tarnel_360", true, 6, 25},
    {"tarnel_360_staging", true, 6, 25},
    {"tb_dados_vinculo_acomp_talvane", true, 7, 41},
    {"cache_cadastro_acompanhamento", true, 4, 21},
    {"orvalis_360_c1", true, 7, 34},
    {"orvalis_360_c2", true, 7, 0},
    {"orvalis_360_c3", true, 7, 0},
    {"orvalis_360_linha_cuidado", true, 7, 0},
    {"orvalis_360_bucal", true, 3, 22},
    {"orvalis_360_bucal_nominal", true, 4, 35},
    {"orvalis_360_emulti", true, 3, 22},
    {"orvalis_360_emulti_nominal", true, 5, 36},
    {"orvalis_360_integral_geracoes", true, 2, 13},
    {"orvalis_360_c2_integral", true, 5, 61},
    {"orvalis_360_c3_integral", true, 5, 88},
    {"orvalis_360_r2_integral", true, 4, 78},
    {"orvalis_360_r3_integral", true, 4, 78},
    {"orvalis_360_p2_integral", true, 4, 78},
    {"orvalis_360_cr2_integral", true, 4, 78},
};

// One expected column. The type and default are compared as PostgreSQL prints them back, not as
// the DDL wrote them, which is why a text default carries its cast, as in 'pending'::text.
struct ColumnCase {
  const char* prefix;
  bool per_client;
  const char* column;
  const char* type;
  bool not_null;
  const char* default_expr;
};

const std::vector<ColumnCase> kColumns = {
    // last_id stays nullable: writers store NULL for a new record without a key.
    {"orvalis_360_controle", false, "last_id", "bigint", false, "0"},
    {"orvalis_360_controle", false, "state", "jsonb", true, "'{}'::jsonb"},
    {"orvalis_360_controle", false, "status", "text", true, "'pending'::text"},
    // the key of the load that holds the report: none until a first page writes it
    {"orvalis_360_controle", false, "carga_dona", "text", false, ""},
    // when it took the report, the key it replaced and the running loads it superseded
    {"orvalis_360_controle", false, "carga_iniciada_em", "timestamp with time zone", false, ""},
    {"orvalis_360_controle", false, "carga_anterior", "text", false, ""},
    {"orvalis_360_controle", false, "substituidas", "text[]", true, "'{}'::text[]"},
    {"orvalis_360_geral_cache", false, "assinatura", "jsonb", true, "'{}'::jsonb"},
    {"tarnel_360_cache", false, "report", "text", true, "'Resumo'::text"},
    {"tarnel_360_cache", false, "summary", "jsonb", true, "'{}'::jsonb"},
    {"tarnel_360", true, "categoria", "text[]", true, "ARRAY[]::text[]"},
    {"tarnel_360", true, "data", "date", true, "CURRENT_DATE"},
    {"tarnel_360_staging", true, "mes", "character varying(2)", true, ""},
    {"tarnel_360_staging", true, "no_cidadao", "text", false, ""},
    {"tb_dados_vinculo_acomp_talvane", true, "elegivel_indicador", "boolean", true, "true"},
    {"tb_dados_vinculo_acomp_talvane", true, "count_mca", "integer", false, "0"},
    {"cache_cadastro_acompanhamento", true, "nu_micro_area", "text[]", false, ""},
    {"cache_cadastro_acompanhamento", true, "mensal", "jsonb", true, "'[]'::jsonb"},
    {"cache_cadastro_acompanhamento", true, "nu_ine", "character varying(15)", true, ""},
    {"orvalis_360_c1", true, "elegivel_indicador", "boolean", true, "false"},
    {"orvalis_360_c2", true, "count_c2_fvdt_total_d", "integer", false, ""},
    {"orvalis_360_c2", true, "percentual", "numeric(6,2)", true, "0"},
    {"orvalis_360_c3", true, "count_c3_fvdt_e_intervalo_dias", "integer", false, ""},
    {"orvalis_360_c3", true, "ig_primeira_consulta", "numeric(6,2)", false, ""},
    {"orvalis_360_linha_cuidado", true, "pratica_i_ok", "boolean", true, "false"},
    {"orvalis_360_linha_cuidado", true, "detalhes", "jsonb", true, "'{}'::jsonb"},
    {"orvalis_360_bucal", true, "percentual", "numeric(8,2)", true, "0"},
    {"orvalis_360_bucal", true, "classificacao", "text", true, "'Regular'::text"},
    {"orvalis_360_bucal_nominal", true, "quantidade", "numeric(14,2)", true, "1"},
    {"orvalis_360_emulti", true, "percentual", "numeric(10,2)", true, "0"},
    {"orvalis_360_emulti_nominal", true, "source_key", "text", true, ""},
    // NULL until the M2 rebuild has decided it.
    {"orvalis_360_emulti_nominal", true, "contado_como_compartilhado", "boolean", false, ""},
    {"orvalis_360_integral_geracoes", true, "status", "text", true, "'running'::text"},
    {"orvalis_360_c2_integral", true, "status_e", "text", true, ""},
    {"orvalis_360_c3_integral", true, "fim_gestacao_estimado", "boolean", true, "true"},
    {"orvalis_360_r2_integral", true, "status_k", "text", true, "'ainda_nao_aplicavel'::text"},
    {"orvalis_360_r3_integral", true, "fim_gestacao_estimado", "boolean", true, "false"},
    {"orvalis_360_p2_integral", true, "acoes_sugeridas", "jsonb", true, "'[]'::jsonb"},
    {"orvalis_360_cr2_integral", true, "percentual", "numeric(8,2)", false, ""},
};

}  // namespace

// The counts are taken after the second run, so they also catch a repeat that adds something: a
// second copy of one index on orvalis_360_c1 would show as 8 instead of 7.
TEST(OrvalisDdl, CreatesEveryTableInsideAMigrationAndRepeatsWithoutChange) {
  OwnDatabase own("qorv");
  {
    // The scope is what lets the ensure operations create tables. Its block closes before the
    // checks, which only read the catalogue.
    db::SchemaMigrationScope scope;
    run_all_operations();
    run_all_operations();
  }
  for (const auto& t : kTables) {
    const std::string table = name_of(t.prefix, t.per_client);
    SCOPED_TRACE(table);
    EXPECT_TRUE(db::table_exists(table));
    EXPECT_EQ(index_count(table), t.indexes);
    if (t.columns) {
      EXPECT_EQ(column_count(table), t.columns);
    }
  }
  for (const auto& c : kColumns) {
    const std::string table = name_of(c.prefix, c.per_client);
    SCOPED_TRACE(table + "." + c.column);
    auto col = column(table, c.column);
    // An ASSERT, because the lines below dereference the column. An absent one ends the whole test
    // here, and the remaining columns go unchecked.
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(col->type, c.type);
    EXPECT_EQ(col->not_null, c.not_null);
    EXPECT_EQ(col->default_expr, c.default_expr);
  }
  // Names carry the suffix as PostgreSQL keeps unquoted names (ASCII folded).
  EXPECT_EQ(db::client_table_name("orvalis_360_c1", kSuffix), "orvalis_360_c1_sãojosé2");
  // Index names are written out in full, since two spellings of the suffix are in use: "_sãojosé2"
  // for most tables and "_s_ojos_2" for the production panel. Looking them up by name also catches
  // an index that was built under another name and would still satisfy the counts.
  for (const char* index : {"idx_ov360_c1_sãojosé2_quad_eleg_ine", "idx_tb_dados_vinculo_acomp_talvane_sãojosé2_elegivel",
                            "idx_cache_cad_acomp_sãojosé2_quad_id", "idx_ov360_linha_sãojosé2_qre", "idx_ov360_linha_sãojosé2_qrp",
                            "idx_ov360_emulti_nom_sãojosé2_dt", "uq_ov360_integral_ger_pub_sãojosé2",
                            "idx_ov360_cr2_integral_sãojosé2_team", "idx_orvalis_360_controle_success",
                            // production panel: non-ASCII letters become '_'
                            "idx_tarnel_360_s_ojos_2_categoria_gin", "idx_tarnel_360_staging_s_ojos_2_quad_cns_id"}) {
    EXPECT_TRUE(index_exists(index)) << index;
  }
}

// Goes through two states of an empty database: without a schema version each operation must
// refuse, and with the current version each must pass. In neither state may a relation appear.
TEST(OrvalisDdl, OutsideAMigrationChecksTheSchemaAndCreatesNothing) {
  OwnDatabase own("qorv");
  const long long before = relations_in_public();
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    // Clears the remembered schema version before each operation, so that every refusal comes from
    // a new check and not from the answer given to the one before.
    db::reset_schema_version_cache();
    try {
      on_own_connection(op.run);
      // Reached only when the operation did not throw. An exception that is not a
      // std::runtime_error passes the handler below and fails the test as well.
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), kMissingSchema);
    }
  }
  EXPECT_EQ(relations_in_public(), before);

  // With a current schema the same calls pass and still create nothing.
  own.set_schema_version();
  // Counted again because recording the version may itself add a relation. The comparison below
  // must see only what the operations do.
  const long long with_version = relations_in_public();
  // The tables still do not exist at this point, so passing here shows that the operations go by
  // the recorded version and do not look for their own table.
  run_all_operations();
  EXPECT_EQ(relations_in_public(), with_version);
}

// Builds two tables by hand in an older shape, fills them, and runs their ensure operations over
// them. Both the new column types and the converted rows are checked, since a conversion can
// succeed in type and still lose values.
TEST(OrvalisDdl, UpgradesTablesOfOlderLayouts) {
  OwnDatabase own("qorv");
  const std::string tarnel = db::client_table_name("tarnel_360", kSuffix);
  const std::string c1 = db::client_table_name("orvalis_360_c1", kSuffix);
  // Production panel: quadrimestre as a text array, categories as plain text
  // (with a text default that cannot be cast to an array).
  own.exec("CREATE TABLE public." + db::quote_ident(tarnel) +
           " (id SERIAL PRIMARY KEY, quadrimestre TEXT[], categoria TEXT DEFAULT 'ARRAY[]::text[]', "
           "nu_cnes VARCHAR(20), nu_ine VARCHAR(20), nu_cns VARCHAR(20))");
  // Four rows for the four conversions: an array with one value, an empty array, NULL, and an
  // array with two values. The categories beside them are a plain name, NULL, an empty text, and
  // the old default stored as literal text.
  own.exec("INSERT INTO public." + db::quote_ident(tarnel) +
           " (quadrimestre, categoria) VALUES (ARRAY['Q1.2025'], 'C1'), ('{}', NULL), (NULL, ''), "
           "(ARRAY['Q2.2025', 'x'], 'ARRAY[]::text[]')");
  // C1 before the eligibility columns existed.
  own.exec("CREATE TABLE public." + db::quote_ident(c1) +
           " (id BIGSERIAL PRIMARY KEY, quadrimestre TEXT NOT NULL, competencia TEXT NOT NULL, "
           "order_by BIGINT NOT NULL, nu_ine TEXT, UNIQUE (quadrimestre, order_by))");
  own.exec("INSERT INTO public." + db::quote_ident(c1) + " (quadrimestre, competencia, order_by) VALUES "
           "('Q1.2025', '2025-01', 7)");
  {
    db::SchemaMigrationScope scope;
    on_own_connection([](db::Cursor& cur) {
      indicators::ensure_tarnel_360_source_table(cur, kSuffix);
      indicators::ensure_orvalis_c1_table(cur, kSuffix);
    });
  }
  // The cast to TEXT gives the array in PostgreSQL's literal form, such as {C1}, so that it
  // compares as a string. Ordering by id keeps the rows in step with the expected list.
  auto rows = db::fetch_all("SELECT quadrimestre, categoria::TEXT AS categoria FROM public." + db::quote_ident(tarnel) +
                            " ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  // quadrimestre keeps the first array element, so ['Q2.2025', 'x'] becomes "Q2.2025", and both
  // NULL and an empty array become "". A category becomes a one-element array, while NULL, an
  // empty text and the literal "ARRAY[]::text[]" all become an empty one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Q1.2025", "{C1}"}, {"", "{}"}, {"", "{}"}, {"Q2.2025", "{}"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["quadrimestre"], expected[i].first) << i;
    EXPECT_EQ(rows[i]["categoria"], expected[i].second) << i;
  }
  auto quad = column(tarnel, "quadrimestre");
  ASSERT_TRUE(quad);
  EXPECT_EQ(quad->type, "text");
  EXPECT_TRUE(quad->not_null);
  auto categoria = column(tarnel, "categoria");
  ASSERT_TRUE(categoria);
  EXPECT_EQ(categoria->type, "text[]");
  // The old text default could not survive the change of type, so it must have been replaced by a
  // real array default, the same one that a new table gets.
  EXPECT_EQ(categoria->default_expr, "ARRAY[]::text[]");
  // The old table had no such column. The upgrade has to add what is lacking as well as convert
  // what is there.
  EXPECT_TRUE(column(tarnel, "no_cidadao").has_value());

  // Old C1 rows count as registered and eligible.
  auto old = db::fetch_one("SELECT elegivel_indicador, tem_cadastro_individual, nu_micro_area FROM public." +
                           db::quote_ident(c1));
  ASSERT_TRUE(old);
  // In a new table this column defaults to false, as kColumns states, so the true found here shows
  // that the upgrade gives existing rows a value of their own. Relying on the plain default would
  // turn every old row ineligible.
  EXPECT_EQ((*old)["elegivel_indicador"], true);
  EXPECT_EQ((*old)["tem_cadastro_individual"], true);
  EXPECT_TRUE((*old)["nu_micro_area"].is_null());
  // client_table_name serves here only to fold the index name as PostgreSQL stores it, giving
  // "idx_ov360_c1_sãojosé2_quad_eleg_comp".
  EXPECT_TRUE(index_exists(db::client_table_name("idx_ov360_c1", kSuffix + "_quad_eleg_comp")));
}
