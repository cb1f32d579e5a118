/*
 * Swaps a freshly loaded stage table into the place of a client's person table and condenses the
 * published table into one cache row per team. The functions share no memory: names derived from
 * the same suffix tie them together, and the state lives in PostgreSQL. The stage table must be
 * prepared before it is published, since publishing throws when it is absent. The guard only turns
 * two citizen counts and a share into a refusal text, so stopping the publication is up to the
 * caller. The cache reads the published table, so a rebuild reflects a new load only after the
 * swap. Savepoints, local settings and the swap itself rely on the caller's open transaction.
 */
#include "indicators/publication/cad_acomp.hpp"

#include <cstdlib>
#include <map>
#include <set>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/team_scope.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr const char* kIndexPrefix = "idx_tb_dados_vinculo_acomp_talvane";

// For places that take a schema-qualified name. RENAME TO accepts only a bare name, so the renames
// use db::quote_ident alone.
std::string q(const std::string& name) { return "public." + db::quote_ident(name); }

// Doubles each single quote, so that a quoted relation name can stand inside an SQL string:
// public."t" becomes 'public."t"'. It serves the sequence name in a column default, where
// PostgreSQL takes no bound parameter.
std::string text_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// Anything that is not a whole number counts as 0, so callers must test for null first where 0 and
// "no value" differ, as relation_oid does.
std::int64_t int_of(const ordered_json& v) {
  auto n = common::whole_number(v);
  return n ? *n : 0;
}

// The key is the kind letter, a colon and the definition from USING onwards, such as "I:USING
// btree (nu_cpf)". It leaves out the index and table names, so equal indexes of the stage and the
// published table have equal keys.
struct IndexRow {
  std::string name, key;
  bool primary = false;
  // Empty when no constraint stands behind the index.
  std::string constraint;
};

// The indexes of a table with their definition keys.
std::vector<IndexRow> indexes_of(db::Cursor& cur, const std::string& table) {
  // The primary key is tested before uniqueness because a primary index is unique too. The
  // conrelid condition keeps out foreign keys of other tables, whose conindid also points at the
  // index they refer to. A missing table makes to_regclass null and gives no rows. The order by
  // name settles which of two equal indexes comes first.
  cur.execute(
      "SELECT c.relname AS name, i.indisprimary AS is_primary, COALESCE(con.conname, '') AS constraint_name, "
      "CASE WHEN i.indisprimary THEN 'P' WHEN i.indisunique THEN 'U' ELSE 'I' END || ':' || "
      "substring(pg_get_indexdef(i.indexrelid) FROM ' (USING .*)$') AS def "
      "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
      "LEFT JOIN pg_constraint con ON con.conindid = i.indexrelid AND con.conrelid = i.indrelid "
      "WHERE i.indrelid = to_regclass($1) ORDER BY c.relname",
      {q(table)});
  std::vector<IndexRow> out;
  for (const auto& r : cur.fetchall()) {
    IndexRow row;
    row.name = r["name"].get<std::string>();
    row.primary = r["is_primary"].is_boolean() && r["is_primary"].get<bool>();
    row.constraint = r["constraint_name"].is_string() ? r["constraint_name"].get<std::string>() : "";
    // An empty key equals no canonical one, so such an index is left as it is by the publication.
    row.key = r["def"].is_string() ? r["def"].get<std::string>() : "";
    out.push_back(std::move(row));
  }
  return out;
}

// The summary sorts and groups every person of the table (the team names
// by date, the micro-areas, the units): it runs with memory enough to do so
// without spilling to disk, 64 MB or the session's own when that is larger.
// The setting is the transaction's and goes back to what it was after the
// statement.
constexpr const char* kSummarySortMemory = "64MB";

// Returns the former value, which the caller hands to restore_sort_memory once its statement is
// done.
std::string raise_sort_memory(db::Cursor& cur) {
  cur.execute("SELECT current_setting('work_mem') AS before");
  auto row = cur.fetchone();
  const std::string before = row && (*row)["before"].is_string() ? (*row)["before"].get<std::string>() : "";
  // The sizes are compared in bytes because the setting is text with a unit: 4MB is raised to
  // 64MB, while 1GB stays. The final TRUE limits the change to the transaction.
  cur.execute(
      "SELECT set_config('work_mem', CASE WHEN pg_size_bytes(current_setting('work_mem')) < pg_size_bytes($1) "
      "THEN $1 ELSE current_setting('work_mem') END, TRUE)",
      {kSummarySortMemory});
  return before;
}

// An empty text means the former value could not be read, and the setting then stays until the
// transaction ends. An exception in between skips this call too, but a rollback undoes the
// setting.
void restore_sort_memory(db::Cursor& cur, const std::string& before) {
  if (!before.empty()) cur.execute("SELECT set_config('work_mem', $1, TRUE)", {before});
}

// Compared as text with what pg_get_indexdef prints, so spacing, column order and the NULLS clause
// must match it to the letter.
const char* kUniqueKey = "U:USING btree (co_seq_cidadao, co_fat_cidadao_pec) NULLS NOT DISTINCT";

}  // namespace

std::string cad_acomp_table_name(const std::string& suffix) {
  return db::client_table_name(CAD_ACOMP_TABLE_PREFIX, suffix);
}
// The ending is joined to the suffix before the name is composed, so that db::client_table_name
// handles the whole name, ending included.
std::string cad_acomp_stage_table_name(const std::string& suffix) {
  return db::client_table_name(CAD_ACOMP_TABLE_PREFIX, suffix + "_stage");
}
std::string cad_acomp_old_table_name(const std::string& suffix) {
  return db::client_table_name(CAD_ACOMP_TABLE_PREFIX, suffix + "_old");
}
std::string cad_acomp_cache_table_name(const std::string& suffix) {
  return db::client_table_name(CAD_ACOMP_CACHE_PREFIX, suffix);
}

// The primary key and the plain index on id cover the same column but differ in their kind letter,
// so neither is taken for a copy of the other. An index added to the table needs its pair here, or
// the publication leaves it with the name it got on the stage table.
std::vector<std::pair<std::string, std::string>> cad_acomp_canonical_indexes(const std::string& suffix) {
  auto idx = [&](const char* ending) { return db::client_table_name(kIndexPrefix, suffix + ending); };
  return {
      {"P:USING btree (id)", db::client_table_name(CAD_ACOMP_TABLE_PREFIX, suffix + "_pkey")},
      {"I:USING btree (id)", idx("_id")},
      {"I:USING btree (nu_cpf)", idx("_cpf")},
      {"I:USING btree (nu_cns)", idx("_cns")},
      {"I:USING btree (nu_ine)", idx("_ine")},
      {"I:USING btree (nu_cnes)", idx("_cnes")},
      {"I:USING btree (elegivel_indicador)", idx("_elegivel")},
      {kUniqueKey, idx("_cidadao_fato")},
  };
}

// The name goes in quoted because to_regclass folds unquoted capitals to lower case. It returns
// null for an unknown relation where a cast to regclass would raise an error and abort the
// transaction.
std::optional<std::int64_t> relation_oid(db::Cursor& cur, const std::string& name) {
  cur.execute("SELECT to_regclass($1)::oid::bigint AS oid", {q(name)});
  auto row = cur.fetchone();
  if (!row || (*row)["oid"].is_null()) return std::nullopt;
  return int_of((*row)["oid"]);
}

// Here the name is compared with the catalogue's plain text, so it is passed without quotes,
// unlike in relation_oid.
std::optional<std::string> relation_owner(db::Cursor& cur, const std::string& relation_name) {
  cur.execute(
      "SELECT pg_get_userbyid(c.relowner) AS owner FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'public' AND c.relname = $1 LIMIT 1",
      {relation_name});
  auto row = cur.fetchone();
  if (!row || !(*row)["owner"].is_string()) return std::nullopt;
  std::string owner = (*row)["owner"].get<std::string>();
  if (owner.empty()) return std::nullopt;
  return owner;
}

// In PostgreSQL a failed statement blocks the rest of the transaction until a rollback, hence the
// savepoint. The error itself is swallowed, so this suits only statements the caller can do
// without.
bool execute_optional_ddl(db::Cursor& cur, const std::string& statement) {
  cur.execute("SAVEPOINT optional_ddl");
  try {
    cur.execute(statement);
    cur.execute("RELEASE SAVEPOINT optional_ddl");
    return true;
  } catch (const std::exception&) {
    // Rolling back to a savepoint leaves it in place, so it still has to be released.
    cur.execute("ROLLBACK TO SAVEPOINT optional_ddl");
    cur.execute("RELEASE SAVEPOINT optional_ddl");
    return false;
  }
}

void prepare_cad_acomp_stage_table(db::Cursor& cur, const std::string& suffix) {
  // The copy below needs the published table to exist, so this comes first.
  ensure_cad_acomp_main_table(cur, suffix);
  const std::string main = cad_acomp_table_name(suffix);
  const std::string stage = cad_acomp_stage_table_name(suffix);
  // Rows left by an earlier load go away here, so a load that is to be resumed must not pass
  // through this function again.
  cur.execute("DROP TABLE IF EXISTS " + q(stage));
  // The id default is copied as well, so both tables draw their ids from the same sequence.
  cur.execute("CREATE TABLE " + q(stage) + " (LIKE " + q(main) + " INCLUDING ALL)");
  // The unique index normally arrives with the copy; it is created only when the published table
  // does not have it. With NULLS NOT DISTINCT, two rows for citizen 5 with a null
  // co_fat_cidadao_pec collide instead of both being kept.
  bool keyed = false;
  for (const auto& ix : indexes_of(cur, stage)) keyed = keyed || ix.key == kUniqueKey;
  if (!keyed)
    cur.execute("CREATE UNIQUE INDEX ON " + q(stage) + " (co_seq_cidadao, co_fat_cidadao_pec) NULLS NOT DISTINCT");
}

// The steps depend on their order: free the sequence, swap the names, attach the sequence to the
// new table, drop the old table and only then rename the indexes. A failure leaves as an
// exception, and the caller's rollback brings the previous table back.
void publish_cad_acomp_stage_table(db::Cursor& cur, const std::string& suffix) {
  const std::string main = cad_acomp_table_name(suffix);
  const std::string stage = cad_acomp_stage_table_name(suffix);
  const std::string old = cad_acomp_old_table_name(suffix);
  const std::string seq = db::client_table_name(CAD_ACOMP_TABLE_PREFIX, suffix + "_id_seq");
  if (!relation_oid(cur, stage)) throw common::UserError(CAD_ACOMP_STAGE_MISSING + stage);
  // The renames need exclusive locks; the limit makes them fail instead of queueing behind a long
  // read and holding up later readers. It stays in force for the rest of the caller's transaction.
  cur.execute("SET LOCAL lock_timeout = '5s'");
  const bool seq_exists = relation_oid(cur, seq).has_value();
  // An owned sequence falls with its table. Left attached, it would be part of dropping the old
  // table while the new table's id default still depends on it.
  if (seq_exists) cur.execute("ALTER SEQUENCE " + q(seq) + " OWNED BY NONE");
  // Clears a leftover of this name, which would make the next rename fail.
  cur.execute("DROP TABLE IF EXISTS " + q(old));
  cur.execute("ALTER TABLE " + q(main) + " RENAME TO " + db::quote_ident(old));
  cur.execute("ALTER TABLE " + q(stage) + " RENAME TO " + db::quote_ident(main));
  if (!seq_exists) cur.execute("CREATE SEQUENCE " + q(seq));
  const std::string seq_literal = text_literal(q(seq));
  // Set even when the copied default already names this sequence, so that a newly created one is
  // used as well.
  cur.execute("ALTER TABLE " + q(main) + " ALTER COLUMN id SET DEFAULT nextval(" + seq_literal + "::regclass)");
  auto table_owner = relation_owner(cur, main);
  auto seq_owner = relation_owner(cur, seq);
  // PostgreSQL lets a column own a sequence only when both relations have the same owner, so the
  // owner is aligned before OWNED BY. Both steps may fail without stopping the publication,
  // because the default works without ownership.
  if (table_owner && seq_owner && *table_owner != *seq_owner)
    execute_optional_ddl(cur, "ALTER SEQUENCE " + q(seq) + " OWNER TO " + db::quote_ident(*table_owner));
  execute_optional_ddl(cur, "ALTER SEQUENCE " + q(seq) + " OWNED BY " + q(main) + ".id");
  // With false as the last argument the next id is exactly the value given: a highest id of 41
  // makes it 42, and an empty table makes it 1.
  cur.execute("SELECT setval(" + seq_literal + "::regclass, COALESCE((SELECT MAX(id) FROM " + q(main) +
              "), 0) + 1, false)");
  // This must come before the index renaming: the old table's indexes still hold the canonical
  // names, and a taken name is skipped below.
  cur.execute("DROP TABLE " + q(old));

  // The copies carry names the database chose for the stage table: give
  // them the published table's names, and drop a second copy of one
  // definition, so the indexes never pile up across loads.
  std::map<std::string, std::string> canonical;
  for (const auto& [key, name] : cad_acomp_canonical_indexes(suffix)) canonical[key] = name;
  std::set<std::string> seen;
  for (const auto& ix : indexes_of(cur, main)) {
    auto it = canonical.find(ix.key);
    // Indexes with a definition outside the canonical list keep their names and are never dropped.
    if (it == canonical.end()) continue;
    // The first index of a definition in name order is kept, even when a later copy already has
    // the canonical name. Dropping that copy does not free its name for the kept one in this pass,
    // which has already gone by.
    if (!seen.insert(ix.key).second) {
      if (!ix.primary) cur.execute("DROP INDEX " + q(ix.name));
      continue;
    }
    if (ix.name == it->second) continue;
    if (relation_oid(cur, it->second)) continue;  // the name is taken by another relation
    // Renaming the constraint renames its index along with it, so the two names stay equal.
    if (ix.primary && !ix.constraint.empty())
      cur.execute("ALTER TABLE " + q(main) + " RENAME CONSTRAINT " + db::quote_ident(ix.constraint) + " TO " +
                  db::quote_ident(it->second));
    else
      cur.execute("ALTER INDEX " + q(ix.name) + " RENAME TO " + db::quote_ident(it->second));
  }
}

// Counts people and not rows, since the unique key is a pair and one citizen may appear with
// several co_fat_cidadao_pec values. Rows without co_seq_cidadao are not counted.
std::int64_t cad_acomp_citizens(db::Cursor& cur, const std::string& table) {
  if (!relation_oid(cur, table)) return 0;
  cur.execute("SELECT COUNT(DISTINCT co_seq_cidadao)::BIGINT AS n FROM " + q(table));
  auto row = cur.fetchone();
  return row ? int_of((*row)["n"]) : 0;
}

double cad_acomp_min_share() {
  // The first variable that is set and not empty decides. If its value is unusable the default
  // applies and the second name is not consulted.
  for (const char* name : {"QUORVEL_V2_CAD_ACOMP_MIN_SHARE", "ORVALIS_CAD_ACOMP_MIN_SHARE"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // The whole text must be a number: "0.4" passes, while "0.4x" and "40" give the default. NaN
    // fails both comparisons and gives it too.
    if (end && *end == '\0' && d >= 0 && d <= 1) return d;
    return 0.5;
  }
  return 0.5;
}

std::optional<std::string> cad_acomp_guard_message(std::int64_t stage_citizens, std::int64_t published_citizens,
                                                   double min_share, bool force_full_quad) {
  // With nothing published there is nothing to protect, so a first load passes whatever its size.
  if (force_full_quad || published_citizens <= 0) return std::nullopt;
  // Reaching the share exactly is enough: at 0.5 against 1000 published citizens, 500 pass and 499
  // are refused.
  if (static_cast<double>(stage_citizens) >= min_share * static_cast<double>(published_citizens)) return std::nullopt;
  return "Carga descartada: o e-SUS retornou " + std::to_string(stage_citizens) + " cidadaos contra " +
         std::to_string(published_citizens) + " publicados.";
}

// The control table is searched by base, not by the table suffix. Loads without a success time are
// ignored, and the higher id wins between equal times.
std::optional<std::string> cad_acomp_loaded_quad(db::Cursor& cur, const std::string& base) {
  cur.execute(
      "SELECT quadrimestre FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' AND "
      "report = 'cad_acomp' AND last_success_at IS NOT NULL ORDER BY last_success_at DESC, id DESC LIMIT 1",
      {base});
  auto row = cur.fetchone();
  if (!row || !(*row)["quadrimestre"].is_string()) return std::nullopt;
  return (*row)["quadrimestre"].get<std::string>();
}

std::string cad_acomp_other_quad_message(const std::string& loaded, const std::string& asked) {
  return "Cadastro carregado para o quadrimestre " + loaded + "; recarregue para consultar " + asked + ".";
}

// Builds one statement that classifies the people, counts them per team and per month, and upserts
// the rows. Only the two table names are joined into the text, so they must arrive quoted; all
// other values are bound.
std::string cad_acomp_cache_sql(const std::string& person, const std::string& cache) {
  // $1 cliente, $2 quad, $3 esf, $4 eap30, $5 eap20, $6 eAP 20h INEs, $7 eSFR
  // INEs, $8 first day, $9 last day, $10 cut-off of up-to-date registrations.
  const std::string follow = "(contatos > 1 OR (contatos = 1 AND procedimentos >= 1))";
  // Used twice with different ages: the yearly age on the first day for the team totals, and the
  // age at each month's end for the monthly figures. The contact counts are the same in every
  // month, so only age moves a person between columns. Someone born on 2020-03-15 is 4 on
  // 2025-01-01 and counts as a child, but is 5 by the end of March.
  auto categories = [&](const std::string& age) {
    const std::string oc = "(" + age + " >= 60 OR " + age + " < 5)";
    // With a known birth date a person falls into exactly one of the six columns. Among those not
    // followed, no contact but a procedure is insuficientes; a lone contact without a procedure,
    // or neither, is nao_acompanhado.
    return "COUNT(*) FILTER (WHERE acompanhado AND NOT beneficiario AND NOT " + oc + ") AS sem_criterio, "
           "COUNT(*) FILTER (WHERE acompanhado AND NOT beneficiario AND " + oc + ") AS somente_idosos_ou_criancas, "
           "COUNT(*) FILTER (WHERE acompanhado AND beneficiario AND NOT " + oc + ") AS somente_beneficiarios, "
           "COUNT(*) FILTER (WHERE acompanhado AND beneficiario AND " + oc + ") AS idosos_ou_criancas_beneficiarios, "
           "COUNT(*) FILTER (WHERE NOT acompanhado AND contatos <> 1 AND procedimentos >= 1) AS insuficientes, "
           "COUNT(*) FILTER (WHERE NOT acompanhado AND NOT (contatos <> 1 AND procedimentos >= 1)) AS nao_acompanhado";
  };
  // A null eligibility counts as eligible. A registration dated on the cut-off is already late,
  // and a null date is in neither column. The COALESCE around the dt_fcdt test keeps people
  // without dt_fci among the late ones, where NOT of a null would lose them. Each month applies
  // its own two-year window: for 2025-02-28 a dt_fci of 2023-02-28 is late and 2023-03-01 is
  // current. The buscas lists cover the whole client and repeat on each team row. RETURNING feeds
  // the final count of rows written.
  return
      "WITH pessoas AS ("
      " SELECT id, nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_micro_area, dt_fci, dt_fcdt, dt_nascimento,"
      " COALESCE(st_recebe_beneficio, 0) = 1 AS beneficiario,"
      " COALESCE(count_fai, 0) + COALESCE(count_fao, 0) + COALESCE(count_fac, 0) + COALESCE(count_fvdt, 0) +"
      " COALESCE(count_mca, 0) AS contatos, COALESCE(count_fp, 0) + COALESCE(count_fv, 0) AS procedimentos,"
      " CASE WHEN NULLIF(BTRIM(nu_ms), '') IS NOT NULL THEN BTRIM(nu_ms)"
      " WHEN sg_tipo_equipe ILIKE '%esf%' THEN '70' WHEN sg_tipo_equipe ILIKE '%eap%' THEN '76' END AS codigo,"
      " sg_tipo_equipe FROM " + person +
      " WHERE COALESCE(elegivel_indicador, TRUE) AND nu_ine IS NOT NULL),"
      " classes AS ("
      " SELECT p.*, " + follow + " AS acompanhado,"
      " EXTRACT(YEAR FROM AGE($8::DATE, dt_nascimento)) AS idade,"
      " CASE codigo WHEN '70' THEN CASE WHEN nu_ine = ANY($7::TEXT[]) THEN 'eSFR 40h' ELSE 'ESF 40h' END"
      " WHEN '76' THEN CASE WHEN nu_ine = ANY($6::TEXT[]) THEN 'EAP 20h' ELSE 'EAP 30h' END"
      " ELSE COALESCE(NULLIF(sg_tipo_equipe, ''), 'Equipe') END AS tipo_equipe,"
      " CASE WHEN codigo = '76' THEN CASE WHEN nu_ine = ANY($6::TEXT[]) THEN $5::INT ELSE $4::INT END"
      " ELSE $3::INT END AS parametro FROM pessoas p),"
      " equipes AS ("
      " SELECT nu_ine, COALESCE((ARRAY_AGG(no_equipe ORDER BY dt_fci DESC NULLS LAST, id DESC)"
      " FILTER (WHERE NULLIF(BTRIM(no_equipe), '') IS NOT NULL))[1], '') AS no_equipe,"
      " COUNT(*) FILTER (WHERE dt_fci > $10::DATE) AS qt_fci_atualizado,"
      " COUNT(*) FILTER (WHERE dt_fci <= $10::DATE) AS qt_fci_atrasado,"
      " COUNT(*) FILTER (WHERE dt_fcdt > $10::DATE AND dt_fci > $10::DATE) AS qt_fcdt_atualizado,"
      " COUNT(*) FILTER (WHERE dt_fcdt IS NOT NULL AND NOT COALESCE(dt_fcdt > $10::DATE AND dt_fci > $10::DATE,"
      " FALSE)) AS qt_fcdt_atrasado, MAX(tipo_equipe) AS tipo_equipe, MAX(parametro) AS parametro, " +
      categories("idade") +
      " FROM classes GROUP BY nu_ine),"
      " meses AS ("
      " SELECT m::DATE AS inicio, (date_trunc('month', m) + INTERVAL '1 month' - INTERVAL '1 day')::DATE AS fim"
      " FROM generate_series($8::DATE::TIMESTAMP, $9::DATE::TIMESTAMP, INTERVAL '1 month') AS m),"
      " por_mes AS ("
      " SELECT c.nu_ine, me.inicio,"
      " COUNT(*) FILTER (WHERE c.dt_fci <= me.fim AND c.dt_fci > (me.fim - INTERVAL '2 years')::DATE) AS fci_atu,"
      " COUNT(*) FILTER (WHERE c.dt_fci <= (me.fim - INTERVAL '2 years')::DATE) AS fci_atr,"
      " COUNT(*) FILTER (WHERE c.dt_fcdt <= me.fim AND c.dt_fci <= me.fim AND c.dt_fcdt > (me.fim - INTERVAL"
      " '2 years')::DATE AND c.dt_fci > (me.fim - INTERVAL '2 years')::DATE) AS fcdt_atu,"
      " COUNT(*) FILTER (WHERE c.dt_fcdt <= me.fim AND NOT COALESCE(c.dt_fci <= me.fim AND c.dt_fcdt > (me.fim -"
      " INTERVAL '2 years')::DATE AND c.dt_fci > (me.fim - INTERVAL '2 years')::DATE, FALSE)) AS fcdt_atr, " +
      categories("EXTRACT(YEAR FROM AGE(me.fim, c.dt_nascimento))") +
      " FROM (SELECT * FROM classes) c CROSS JOIN meses me GROUP BY c.nu_ine, me.inicio),"
      " mensal AS ("
      " SELECT pm.nu_ine, jsonb_agg(jsonb_build_object('competencia', to_char(pm.inicio, 'YYYY-MM'),"
      " 'competencia_label', to_char(pm.inicio, 'MM/YYYY'), 'qt_fci_atualizado', pm.fci_atu,"
      " 'qt_fci_atrasado', pm.fci_atr, 'qt_fcdt_atualizado', pm.fcdt_atu, 'qt_fcdt_atrasado', pm.fcdt_atr,"
      " 'tipo_equipe', e.tipo_equipe, 'parametro', e.parametro, 'sem_criterio', pm.sem_criterio,"
      " 'somente_idosos_ou_criancas', pm.somente_idosos_ou_criancas, 'somente_beneficiarios',"
      " pm.somente_beneficiarios, 'idosos_ou_criancas_beneficiarios', pm.idosos_ou_criancas_beneficiarios,"
      " 'insuficientes', pm.insuficientes, 'nao_acompanhado', pm.nao_acompanhado) ORDER BY pm.inicio) AS mensal"
      " FROM por_mes pm JOIN equipes e USING (nu_ine) GROUP BY pm.nu_ine),"
      " buscas AS ("
      " SELECT ARRAY(SELECT DISTINCT nu_micro_area FROM classes WHERE NULLIF(BTRIM(nu_micro_area), '') IS NOT NULL"
      " ORDER BY 1)::TEXT[] AS micro,"
      " COALESCE((SELECT jsonb_object_agg(nu_ine, no_equipe) FROM equipes), '{}'::JSONB) AS ines,"
      " COALESCE((SELECT jsonb_object_agg(nu_cnes, no_unidade_saude) FROM (SELECT DISTINCT ON (nu_cnes) nu_cnes,"
      " no_unidade_saude FROM classes WHERE nu_cnes IS NOT NULL ORDER BY nu_cnes, dt_fci DESC NULLS LAST, id DESC)"
      " u), '{}'::JSONB) AS unidades),"
      " gravadas AS ("
      " INSERT INTO " + cache +
      " (cliente, quadrimestre, no_equipe, nu_ine, qt_fci_atualizado, qt_fci_atrasado, qt_fcdt_atualizado,"
      " qt_fcdt_atrasado, tipo_equipe, parametro, sem_criterio, somente_idosos_ou_criancas, somente_beneficiarios,"
      " idosos_ou_criancas_beneficiarios, insuficientes, nao_acompanhado, nu_micro_area, nu_ine_no_equipe,"
      " nu_cnes_no_unidade_saude, mensal)"
      " SELECT $1, $2, e.no_equipe, e.nu_ine, e.qt_fci_atualizado, e.qt_fci_atrasado, e.qt_fcdt_atualizado,"
      " e.qt_fcdt_atrasado, e.tipo_equipe, e.parametro, e.sem_criterio, e.somente_idosos_ou_criancas,"
      " e.somente_beneficiarios, e.idosos_ou_criancas_beneficiarios, e.insuficientes, e.nao_acompanhado, b.micro,"
      " b.ines, b.unidades, COALESCE(m.mensal, '[]'::JSONB)"
      " FROM equipes e LEFT JOIN mensal m USING (nu_ine) CROSS JOIN buscas b"
      " ON CONFLICT (cliente, quadrimestre, nu_ine) DO UPDATE SET no_equipe = EXCLUDED.no_equipe,"
      " qt_fci_atualizado = EXCLUDED.qt_fci_atualizado, qt_fci_atrasado = EXCLUDED.qt_fci_atrasado,"
      " qt_fcdt_atualizado = EXCLUDED.qt_fcdt_atualizado, qt_fcdt_atrasado = EXCLUDED.qt_fcdt_atrasado,"
      " tipo_equipe = EXCLUDED.tipo_equipe, parametro = EXCLUDED.parametro, sem_criterio = EXCLUDED.sem_criterio,"
      " somente_idosos_ou_criancas = EXCLUDED.somente_idosos_ou_criancas,"
      " somente_beneficiarios = EXCLUDED.somente_beneficiarios,"
      " idosos_ou_criancas_beneficiarios = EXCLUDED.idosos_ou_criancas_beneficiarios,"
      " insuficientes = EXCLUDED.insuficientes, nao_acompanhado = EXCLUDED.nao_acompanhado,"
      " nu_micro_area = EXCLUDED.nu_micro_area, nu_ine_no_equipe = EXCLUDED.nu_ine_no_equipe,"
      " nu_cnes_no_unidade_saude = EXCLUDED.nu_cnes_no_unidade_saude, mensal = EXCLUDED.mensal RETURNING 1)"
      " SELECT COUNT(*)::BIGINT AS n FROM gravadas";
}

// The order is that of $1 to $10 in cad_acomp_cache_sql, so a change in one needs the same change
// in the other.
db::Params cad_acomp_cache_params(const CadAcompCacheArgs& a, const std::vector<std::string>& eap20,
                                  const std::vector<std::string>& esfr) {
  return {a.suffix, a.quad, a.esf, a.eap30, a.eap20, pg_text_array(eap20), pg_text_array(esfr),
          a.start_quad_date, a.end_quad_date, a.two_years_ago};
}

std::int64_t rebuild_cad_acomp_cache_from_raw(db::Cursor& cur, const CadAcompCacheArgs& a) {
  const std::string person = cad_acomp_table_name(a.suffix);
  // Checked before the ensure calls, so a client without the table leaves at once with nothing
  // deleted from its cache.
  if (!relation_oid(cur, person)) return 0;
  ensure_cad_acomp_main_table(cur, a.suffix);
  ensure_cad_acomp_cache_table(cur, a.suffix);
  // Team profiles are looked up by base, while tables and cache rows go by suffix. The eAP 20h
  // list changes both label and parameter, by default 1000 instead of 1500; the eSFR list changes
  // only the label.
  const auto eap20 = ines_do_perfil(cur, a.base, std::string(teams::PERFIL_EAP_20), a.quad);
  const auto esfr = ines_do_perfil(cur, a.base, std::string(teams::PERFIL_ESFR_40), a.quad);
  const std::string cache = q(cad_acomp_cache_table_name(a.suffix));
  // The upsert alone would leave behind the rows of teams that no longer have anyone in the person
  // table.
  cur.execute("DELETE FROM " + cache + " WHERE cliente = $1 AND quadrimestre = $2", {a.suffix, a.quad});
  const std::string memory = raise_sort_memory(cur);
  cur.execute(cad_acomp_cache_sql(q(person), cache), cad_acomp_cache_params(a, eap20, esfr));
  auto row = cur.fetchone();
  const std::int64_t written = row ? int_of((*row)["n"]) : 0;
  // Restored only after the result is read, so the statement runs entirely with the raised memory.
  restore_sort_memory(cur, memory);
  return written;
}

}  // namespace quorvel::indicators
