/*
 * Extends a PEC database with vaccinations, home visits, citizen bonds, pregnancies and the
 * calendar projections built on them. Most of the work is SQL text: C++ assembles INSERT ...
 * SELECT statements that derive rows from the registrations already there, and hashes of the seed
 * and a row key stand in for random numbers. Tables and catalogues are made first, then the fact
 * rows, then the staged projection rows, and last the materialized views that copy them. Largest
 * keys read beforehand separate the new rows from those of other generators. The bond table has
 * two possible names, and the chosen one must be passed alike to each step.
 */
#include "support/synthetic_vaccination.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

namespace {

// Schema of the ordinary tables that hold the projections' rows. The materialized views in public
// are selects over them.
constexpr const char* STAGE = "pec_calendario";

// The caller owns the connection and must close it. On failure it is closed here before the throw,
// after its message has been copied.
PGconn* connect_to(const std::string& dbname) {
  auto params = pg_params();
  params["dbname"] = dbname;
  std::string conninfo;
  for (const auto& [k, v] : params) conninfo += k + "='" + v + "' ";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  return c;
}

// Runs a script (several statements) on `dbname` and gives the affected rows of its last one.
long run(const std::string& dbname, const std::string& sql) {
  PGconn* c = connect_to(dbname);
  // PQexec runs a script without transaction commands as one transaction, stops at the first error
  // and returns the last result. A failing statement therefore undoes the ones before it in the
  // same script.
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  const std::string err = PQresultErrorMessage(r);
  // For a SELECT this is the number of rows returned, which the count of pending doses relies on.
  // Statements that report no count, such as DDL, give an empty text and so 0. It must be read
  // before PQclear.
  const long affected = std::atol(PQcmdTuples(r));
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + "\n" + sql.substr(0, 400));
  return affected;
}

long scalar_long(const std::string& dbname, const std::string& sql) {
  PGconn* c = connect_to(dbname);
  PGresult* r = PQexec(c, sql.c_str());
  // The query must give exactly one row; none or several count as a failure and throw. A NULL
  // value reads as 0, so callers wrap MAX in COALESCE.
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  const std::string err = PQresultErrorMessage(r);
  const long value = ok ? std::atol(PQgetvalue(r, 0, 0)) : 0;
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(err + "\n" + sql);
  return value;
}

bool table_exists(const std::string& dbname, const std::string& table) {
  PGconn* c = connect_to(dbname);
  // to_regclass gives NULL for an unknown name instead of raising an error, so the answer is a
  // plain boolean, 't' in text form.
  const std::string sql = "SELECT to_regclass('public." + table + "') IS NOT NULL";
  PGresult* r = PQexec(c, sql.c_str());
  const bool yes = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "t";
  PQclear(r);
  PQfinish(c);
  return yes;
}

// A deterministic number from the seed and a text key.
std::string h(std::uint64_t seed, const std::string& salt, const std::string& key) {
  // Gives an SQL expression, not a number: seed 7, salt "n" and key x make abs(hashtext('7:n:' ||
  // x)), worked out for each row. The key must be a text expression. Being non-negative, the
  // result % 4 lies in 0..3. Different salts keep the draws for one row apart, and changing a salt
  // changes the data made from a seed.
  return "abs(hashtext('" + std::to_string(seed) + ":" + salt + ":' || " + key + "))";
}

}  // namespace

const std::vector<std::string>& vaccination_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_cds_cad_individual",  "tb_ciap",                  "tb_cid10",
      "tb_dim_dose_imunobiologico", "tb_dim_estrategia_vacinacao", "tb_dim_imunobiologico",
      "tb_dim_local_apl_vacina", "tb_dim_tipo_origem_dado_transp", "tb_dim_turno",
      "tb_dim_via_adm_vacina",  "tb_fat_rel_op_gestante",   "tb_fat_vacinacao",
      "tb_fat_vacinacao_vacina", "tb_fat_visita_domiciliar", "tb_problema",
      "tb_problema_evolucao",   "tb_prontuario",            "tb_visita_domiciliar_acs",
      "tb_acomp_cidadaos_vinculados"};
  return t;
}

const std::vector<std::string>& calendar_projection_views() {
  static const std::vector<std::string> v = {"mv_busca_ativa_vacina_crianca", "mv_busca_ativa_vacina_adolesc",
                                             "mv_busca_ativa_vacina_adulto", "mv_busca_ativa_vacina_idoso",
                                             "mv_busca_ativa_vacina_gest_prp"};
  return v;
}

// Creates the tables that are not there yet, the staging schema and the catalogue rows. Under the
// newer bond name the older table is made first, because its DDL is the pattern, and is then
// dropped.
void create_vaccination_pec_schema(const std::string& dbname, BondTable bond) {
  // Under the newer name the bond table is made from the older one's DDL.
  const bool ods_there = bond == BondTable::ods_561 && table_exists(dbname, "tb_ods_cidadaos_vinculados");
  // Tables made by another generator are kept with their rows. The older bond table is not
  // recreated when the newer one is there, or the database would hold both.
  std::vector<std::string> missing;
  for (const auto& t : vaccination_pec_tables())
    if (!table_exists(dbname, t) && !(ods_there && t == "tb_acomp_cidadaos_vinculados")) missing.push_back(t);
  if (!missing.empty()) run(dbname, pec_reference_ddl(missing, false));
  // The projections' rows are staged beside public, in tables of their exact DDL.
  std::string staged = pec_reference_ddl(calendar_projection_views(), false);
  // Replaces the 7 characters of "public." and keeps "mv_", so public.mv_x becomes
  // pec_calendario.mv_x. The replacement does not contain the searched text, so searching again
  // from the same position moves on to the next match.
  for (std::string::size_type at = 0; (at = staged.find("public.mv_", at)) != std::string::npos;) {
    staged.replace(at, 7, std::string(STAGE) + ".");
  }
  run(dbname, "CREATE SCHEMA IF NOT EXISTS " + std::string(STAGE) + "; " + staged);
  // LIKE copies structure but no rows, so an older bond table that held rows loses them here. The
  // copy must come before the DROP. The column removed is the one that the bond insert in
  // fill_synthetic_vaccination leaves out under this name.
  if (bond == BondTable::ods_561 && !ods_there) {
    run(dbname,
        "CREATE TABLE public.tb_ods_cidadaos_vinculados (LIKE public.tb_acomp_cidadaos_vinculados INCLUDING ALL);"
        "ALTER TABLE public.tb_ods_cidadaos_vinculados DROP COLUMN st_reprocessar_vinculo;"
        "DROP TABLE public.tb_acomp_cidadaos_vinculados;");
  }
  // Each catalogue row goes in unless the table names it already (another
  // part of the municipality may have written it); new rows take keys after
  // the largest there, so on an empty table the keys are 1, 2, 3, ...
  std::string sql;
  // Appends to the common script. Each row is a raw SQL value list in the order of `columns`, and
  // `match` names the column by which a row already there is recognised.
  auto merge = [&](const char* table, const char* key, const char* columns, const char* match,
                   const std::vector<std::string>& rows) {
    sql += merge_catalogue_rows(table, key, columns, match, rows);
  };
  // fill_synthetic_vaccination finds these rows by name, so a name changed here must be changed in
  // its pick() lists too. The same holds for the doses, strategies, routes, sites, origins and
  // shifts below.
  merge("tb_dim_imunobiologico", "co_seq_dim_imunobiologico",
        "nu_identificador, sg_imunobiologico, no_imunobiologico, st_registro_valido", "no_imunobiologico",
        {"NULL, '-', 'NÃO INFORMADO', 1", "'15', 'BCG', 'BCG', 1", "'9', 'HB', 'Hepatite B', 1",
         "'33', 'INF', 'Influenza Trivalente', 1", "'57', 'dTpa', 'dTpa adulto', 1", "'24', 'SCR', 'Tríplice viral', 1"});
  merge("tb_dim_dose_imunobiologico", "co_seq_dim_dose_imunobiologico",
        "nu_identificador, sg_dose_imunobiologico, no_dose_imunobiologico, nu_ordem", "no_dose_imunobiologico",
        {"NULL, '-', 'NÃO INFORMADO', 0", "'1', 'D1', '1ª Dose', 1", "'2', 'D2', '2ª Dose', 2",
         "'9', 'DU', 'Dose única', 3", "'38', 'REF', 'Reforço', 4"});
  merge("tb_dim_estrategia_vacinacao", "co_seq_dim_estrategia_vacnacao", "nu_identificador, no_estrategia_vacinacao",
        "no_estrategia_vacinacao", {"NULL, 'NÃO INFORMADO'", "'1', 'Rotina'", "'2', 'Campanha'"});
  merge("tb_dim_via_adm_vacina", "co_seq_dim_via_adm_vacina", "nu_identificador, ds_via_adm, co_ordem", "ds_via_adm",
        {"'-', 'NÃO INFORMADO', 0", "'1', 'Intramuscular', 1", "'3', 'Subcutânea', 2"});
  merge("tb_dim_local_apl_vacina", "co_seq_dim_local_apl_vacina", "nu_identificador, ds_local_apl_vacina, co_ordem",
        "ds_local_apl_vacina",
        {"'-', 'NÃO INFORMADO', 0", "'1', 'Deltoide direito', 1", "'2', 'Deltoide esquerdo', 2"});
  merge("tb_dim_tipo_origem_dado_transp", "co_seq_dim_tp_orgm_dado_transp",
        "nu_identificador, no_tipo_origem_dado_transp", "no_tipo_origem_dado_transp",
        {"NULL, 'NÃO INFORMADO'", "'1', 'PEC'", "'2', 'CDS offline'"});
  merge("tb_dim_turno", "co_seq_dim_turno", "nu_identificador, ds_turno, co_ordem", "ds_turno",
        {"NULL, 'NÃO INFORMADO', 0", "'1', 'Manhã', 1", "'2', 'Tarde', 2", "'3', 'Noite', 3"});
  // W78 here and Z34 in the next catalogue are looked up for the pregnancy problems. Without them
  // the lookups would give NULL codes.
  merge("tb_ciap", "co_seq_ciap", "co_ciap, ds_ciap, ds_ciap_filtro", "co_ciap",
        {"'W78', 'Gravidez', 'gravidez'", "'T90', 'Diabetes não insulino-dependente', 'diabetes'",
         "'K86', 'Hipertensão sem complicações', 'hipertensao'"});
  merge("tb_cid10", "co_cid10", "nu_cid10, tp_agravo, no_cid10, no_cid10_filtro, st_ativo", "nu_cid10",
        {"'Z34', 1, 'Supervisão de gravidez normal', 'supervisao de gravidez normal', 1",
         "'E119', 1, 'Diabetes mellitus não-insulino-dependente', 'diabetes', 1",
         "'O244', 1, 'Diabetes mellitus que surge durante a gravidez', 'diabetes gestacional', 1"});
  run(dbname, sql);
}

// Makes the nine core tables that a synthetic municipality would otherwise supply, then the
// vaccination part. Apart from the catalogues the tables stay empty, for the test to fill.
void create_hand_vaccination_pec(const std::string& dbname, BondTable bond) {
  run(dbname, pec_reference_ddl({"tb_cidadao", "tb_dim_cbo", "tb_dim_equipe", "tb_dim_profissional",
                                 "tb_dim_unidade_saude", "tb_dim_sexo", "tb_fat_cidadao_pec", "tb_fat_cad_individual",
                                 "tb_fat_atendimento_individual"},
                                false));
  create_vaccination_pec_schema(dbname, bond);
}

// Rebuilds the views from the staged rows. A view holds a copy, so rows staged later stay unseen
// until it is built again or refreshed. With populated false the views exist but PostgreSQL
// refuses to read them, which lets a test meet that state.
void materialize_calendar_projections(const std::string& dbname, bool populated, const std::string& skip) {
  std::string sql;
  for (const auto& v : calendar_projection_views()) {
    sql += "DROP MATERIALIZED VIEW IF EXISTS public." + v + ";";
    // The drop has already been added to the script, so the skipped view is absent afterwards even
    // if it existed before.
    if (v == skip) continue;
    sql += "CREATE MATERIALIZED VIEW public." + v + " AS SELECT * FROM " + STAGE + "." + v +
           (populated ? " WITH DATA;" : " WITH NO DATA;");
  }
  run(dbname, sql);
}

const std::vector<std::string>& synthetic_vaccination_indexes(BondTable bond) {
  static const std::vector<std::string> acomp = {
      "CREATE INDEX ON tb_fat_vacinacao (co_fat_cidadao_pec)", "CREATE INDEX ON tb_fat_vacinacao (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_vacinacao_vacina (co_fat_vacinacao)",
      "CREATE INDEX ON tb_fat_rel_op_gestante (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_visita_domiciliar (nu_uuid_ficha)",
      "CREATE INDEX ON tb_visita_domiciliar_acs (co_unico_visita_domiciliar)",
      "CREATE INDEX ON tb_acomp_cidadaos_vinculados (co_cidadao)", "CREATE INDEX ON tb_prontuario (co_cidadao)"};
  // Derived from the first list, which must therefore be initialised before it. The one statement
  // on the bond table is replaced and the rest are shared.
  static const std::vector<std::string> ods = [] {
    std::vector<std::string> v = acomp;
    for (auto& sql : v)
      if (sql.find("tb_acomp_cidadaos_vinculados") != std::string::npos)
        sql = "CREATE INDEX ON tb_ods_cidadaos_vinculados (co_cidadao)";
    return v;
  }();
  // Both lists are static, so the returned reference stays valid.
  return bond == BondTable::acomp ? acomp : ods;
}

// Needs registrations, citizens, teams and professionals in place, and derives the rest from them.
// The statements are built first and run later, and the largest keys are read before anything is
// inserted. The order of the runs matters: schema, sex on the registrations, fact rows, counts,
// staged rows, views.
SyntheticVaccinationSummary fill_synthetic_vaccination(const std::string& dbname, std::uint64_t seed,
                                                       const std::string& end_date, BondTable bond) {
  create_vaccination_pec_schema(dbname, bond);
  SyntheticVaccinationSummary out;
  const std::string end = "DATE '" + end_date + "'";
  const std::string key = "ci.co_fat_cidadao_pec::TEXT";
  const std::string bond_table =
      bond == BondTable::acomp ? "tb_acomp_cidadaos_vinculados" : "tb_ods_cidadaos_vinculados";
  // The person's latest registration names its team, unit and community agent.
  const std::string people =
      "(SELECT DISTINCT ON (co_fat_cidadao_pec) * FROM tb_fat_cad_individual"
      " ORDER BY co_fat_cidadao_pec, co_dim_tempo DESC, co_seq_fat_cad_individual DESC) ci";
  // A day of the five years up to the end that the person has lived, by a draw.
  const auto lived = [&](const std::string& draw) {
    // For someone born 10 days before the end the modulus is LEAST(1800, 11), so the draw goes
    // back 0 to 10 days and stops at the birth day. Without a birth date 1800 applies. A birth
    // date one day after the end would make the modulus 0 and fail, so births must not lie beyond
    // the end date.
    return end + " - (" + draw + " % LEAST(1800, COALESCE(" + end + " - ci.dt_nascimento + 1, 1800)))::INT";
  };
  // The extension's own catalogue rows, found by name (their keys depend on
  // what the database held before): k-th entry of the list, 1-based.
  auto pick = [](const std::string& table, const std::string& key_column, const std::string& name_column,
                 const std::string& names, const std::string& draw, int count) {
    // Casting the array to text and back lets upper() treat all the names at once, so the
    // comparison ignores case.
    const std::string wanted = "upper(ARRAY[" + names + "]::TEXT[]::TEXT)::TEXT[]";
    // The keys are ordered by upper-case name, not by the order of the list: for the shifts, index
    // 2 is 'Noite' although 'Tarde' is listed second. DISTINCT ON keeps the lowest key of a
    // repeated name, so the array has one entry for each name found. A draw of 7 with count 3
    // gives index 1 + 7 % 3 = 2. count must equal the number of names, since an index past the end
    // gives NULL.
    return "(ARRAY(SELECT DISTINCT ON (upper(" + name_column + ")) " + key_column + " FROM " + table + " WHERE upper(" +
           name_column + ") = ANY(" + wanted + ") ORDER BY upper(" + name_column + "), " + key_column +
           "))[1 + " + draw + " % " + std::to_string(count) + "]";
  };
  // The application draws hang on the vaccination's key, which depends on the largest key found
  // before. The same seed thus repeats the vaccines only when the table started from the same key.
  const std::string vac_key = "v.co_seq_fat_vacinacao::TEXT";
  // New rows take keys after those of the other parts of the municipality.
  const long vac_before = scalar_long(dbname, "SELECT COALESCE(MAX(co_seq_fat_vacinacao), 0) FROM tb_fat_vacinacao");
  // Read before the inserts, this limit later tells the new visits from the older ones, for their
  // types and for the summary.
  const long visit_before =
      scalar_long(dbname, "SELECT COALESCE(MAX(co_seq_fat_visita_domiciliar), 0) FROM tb_fat_visita_domiciliar");
  // Gives each registered person 0 to 3 vaccinations; a draw of 0 makes an empty series and so no
  // row. The professional's key is 2 plus a draw below COUNT - 1: with 10 professionals, 2 to 10.
  // That needs at least two of them, with keys running from 1 without gaps. The form id joins
  // seed, person and number, so seed 7, person 12, second vaccination is vac-7-12-2.
  const std::string vaccinations = std::string(
      "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_dim_profissional, co_dim_cbo, co_dim_unidade_saude,"
      " co_dim_equipe, co_dim_tempo, nu_uuid_ficha, co_dim_turno, nu_cns, dt_nascimento, co_fat_cidadao_pec,"
      " nu_cpf_cidadao) SELECT " + std::to_string(vac_before) +
          " + row_number() OVER (ORDER BY ci.co_fat_cidadao_pec, g), 2 + " +
          h(seed, "p", key + " || g") + " % (SELECT COUNT(*) - 1 FROM tb_dim_profissional), 3, ci.co_dim_unidade_saude,"
          " ci.co_dim_equipe, TO_CHAR(" + lived(h(seed, "d", key + " || g")) + ", 'YYYYMMDD')::BIGINT,"
          " 'vac-" + std::to_string(seed) + "-' || ci.co_fat_cidadao_pec || '-' || g, " +
          pick("tb_dim_turno", "co_seq_dim_turno", "ds_turno", "'Manhã', 'Tarde', 'Noite'",
               h(seed, "t", key + " || g"), 3) +
          ", ci.nu_cns, ci.dt_nascimento, ci.co_fat_cidadao_pec, ci.nu_cpf_cidadao FROM " + people +
          " CROSS JOIN LATERAL generate_series(1, " + h(seed, "n", key) + " % 4) g");
  // Writes one application for each new vaccination and copies its professional, unit, team and
  // day. A draw divisible by 20 leaves the dose NULL, and one divisible by 10 marks an earlier
  // record. A pick with draw "0" and count 1 is a fixed choice.
  const std::string applications = std::string(
      "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_profissional,"
      " co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, nu_uuid_ficha, co_dim_imunobiologico,"
      " co_dim_estrategia_vacinacao, co_dim_dose_imunobiologico, no_lote, co_dim_tipo_origem_dado_transp,"
      " st_registro_anterior, co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao,"
      " st_pesquisa_clinica, co_dim_via_adm_vacina, co_dim_local_apl_vacina)"
      " SELECT (SELECT COALESCE(MAX(co_seq_fat_vacinacao_vacina), 0) FROM tb_fat_vacinacao_vacina)"
      " + row_number() OVER (ORDER BY v.co_seq_fat_vacinacao), v.co_seq_fat_vacinacao, v.co_dim_profissional,"
      " v.co_dim_cbo, v.co_dim_unidade_saude, v.co_dim_equipe, v.co_dim_tempo, v.nu_uuid_ficha, " +
          pick("tb_dim_imunobiologico", "co_seq_dim_imunobiologico", "no_imunobiologico",
               "'BCG', 'Hepatite B', 'Influenza Trivalente', 'dTpa adulto', 'Tríplice viral'",
               h(seed, "i", vac_key), 5) + ", " +
          pick("tb_dim_estrategia_vacinacao", "co_seq_dim_estrategia_vacnacao", "no_estrategia_vacinacao",
               "'Rotina', 'Campanha'", h(seed, "e", vac_key), 2) +
          ", CASE WHEN " + h(seed, "x", vac_key) + " % 20 = 0 THEN NULL ELSE " +
          pick("tb_dim_dose_imunobiologico", "co_seq_dim_dose_imunobiologico", "no_dose_imunobiologico",
               "'1ª Dose', '2ª Dose', 'Dose única', 'Reforço'", h(seed, "o", vac_key), 4) +
          " END, 'L' || (" + h(seed, "l", vac_key) + " % 9000), " +
          pick("tb_dim_tipo_origem_dado_transp", "co_seq_dim_tp_orgm_dado_transp", "no_tipo_origem_dado_transp",
               "'PEC'", "0", 1) +
          ", CASE WHEN " + h(seed, "r", vac_key) + " % 10 = 0 THEN 1 ELSE 0 END, v.co_dim_tempo, 1, 1, 0, " +
          pick("tb_dim_via_adm_vacina", "co_seq_dim_via_adm_vacina", "ds_via_adm", "'Intramuscular'", "0", 1) + ", " +
          pick("tb_dim_local_apl_vacina", "co_seq_dim_local_apl_vacina", "ds_local_apl_vacina", "'Deltoide direito'",
               "0", 1) +
          " FROM tb_fat_vacinacao v WHERE v.co_seq_fat_vacinacao > " + std::to_string(vac_before));
  // Gives 0 to 5 visits a person, made by the professional and occupation of the latest
  // registration, whereas the vaccinations draw their professional.
  const std::string visits = std::string(
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_profissional,"
      " co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_turno, nu_cns, co_fat_cidadao_pec,"
      " nu_cpf_cidadao) SELECT " + std::to_string(visit_before) +
          " + row_number() OVER (ORDER BY ci.co_fat_cidadao_pec, g), 'vis-" +
          std::to_string(seed) + "-' || ci.co_fat_cidadao_pec || '-' || g, ci.co_dim_profissional, ci.co_dim_cbo,"
          " ci.co_dim_unidade_saude, ci.co_dim_equipe, TO_CHAR(" + lived(h(seed, "vd", key + " || g")) +
          ", 'YYYYMMDD')::BIGINT, " +
          pick("tb_dim_turno", "co_seq_dim_turno", "ds_turno", "'Manhã', 'Tarde'", h(seed, "vt", key + " || g"), 2) +
          ", ci.nu_cns, ci.co_fat_cidadao_pec, ci.nu_cpf_cidadao FROM " + people +
          " CROSS JOIN LATERAL generate_series(1, " + h(seed, "vn", key) + " % 6) g");
  // The form id becomes co_unico_visita_domiciliar, which ties the type to its visit. Both
  // conditions test the same draw and the first wins: 35 gives type 2, 14 gives type 3 and 8 gives
  // type 1.
  const std::string visit_types = std::string(
      "INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar,"
      " co_unico_domicilio, co_tipo_visita) SELECT (SELECT COALESCE(MAX(co_seq_visita_domiciliar_acs), 0) FROM"
      " tb_visita_domiciliar_acs) + row_number() OVER (ORDER BY co_seq_fat_visita_domiciliar), nu_uuid_ficha, 'dom-' ||"
      " co_fat_cidadao_pec, CASE WHEN " + h(seed, "vk", "nu_uuid_ficha") + " % 5 = 0 THEN 2 WHEN " +
          h(seed, "vk", "nu_uuid_ficha") + " % 7 = 0 THEN 3 ELSE 1 END FROM tb_fat_visita_domiciliar"
          " WHERE co_seq_fat_visita_domiciliar > " + std::to_string(visit_before));
  // The keys start at 1 with no offset, so the bond table must be empty beforehand. Persons
  // without an operational citizen or a known team get no bond. The extra column and its value 0
  // are added under the same condition, which keeps the two lists of equal length.
  const std::string bonds = std::string(
      "INSERT INTO " + bond_table + " (co_seq_acomp_cidadaos_vinc, no_cidadao, dt_nascimento_cidadao,"
      " nu_cpf_cidadao, nu_cns_cidadao, st_possui_fci, st_possui_fcdt, co_cidadao, nu_ine_vinc_equipe" +
          std::string(bond == BondTable::acomp ? ", st_reprocessar_vinculo" : "") +
          ") SELECT row_number() OVER (ORDER BY ci.co_fat_cidadao_pec), c.no_cidadao,"
          " ci.dt_nascimento, c.nu_cpf_cidadao, c.nu_cns, 1, 0, c.co_cidadao, e.nu_ine" +
          std::string(bond == BondTable::acomp ? ", 0" : "") + " FROM " + people +
          " JOIN tb_fat_cidadao_pec c ON c.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec"
          " JOIN tb_dim_equipe e ON e.co_seq_dim_equipe = ci.co_dim_equipe WHERE c.co_cidadao IS NOT NULL");
  const long pregnancies_before =
      scalar_long(dbname, "SELECT COALESCE(MAX(co_seq_fat_rel_op_gestante), 0) FROM tb_fat_rel_op_gestante");
  // Takes about one in eight of the persons aged 15 to 45 with the given sex key. The start lies 0
  // to 299 days before the end: a draw of 650 gives 50 days.
  const std::string pregnancies = std::string(
      "INSERT INTO tb_fat_rel_op_gestante (co_seq_fat_rel_op_gestante, co_fat_cidadao_pec, dt_fai_dum)"
      " SELECT " + std::to_string(pregnancies_before) + " + row_number() OVER (ORDER BY ci.co_fat_cidadao_pec),"
      " ci.co_fat_cidadao_pec, " + end + " - (" + h(seed, "dum", key) + " % 300)::INT FROM " + people +
          " WHERE ci.co_dim_sexo = 3 AND ci.dt_nascimento BETWEEN " + end + " - INTERVAL '45 years' AND " + end +
          " - INTERVAL '15 years' AND " + h(seed, "g", key) + " % 8 = 0");
  // Each pregnancy above gets a record (unless its citizen has one) and an
  // active pregnancy problem on it.
  const std::string pregnant =
      "(SELECT DISTINCT c.co_cidadao FROM tb_fat_rel_op_gestante g JOIN tb_fat_cidadao_pec c"
      " ON c.co_seq_fat_cidadao_pec = g.co_fat_cidadao_pec WHERE c.co_cidadao IS NOT NULL"
      " AND g.co_seq_fat_rel_op_gestante > " + std::to_string(pregnancies_before) + ")";
  // The temporary table fixes both new keys for each record, so the evolution and the problem
  // inserted from it agree. With largest keys 40 and 10, the first record gets evolution 41 and
  // problem 11. A citizen with several records uses the one with the lowest key. The table lives
  // in one session, so these statements must share a connection.
  const std::string records = std::string(
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT (SELECT COALESCE(MAX(co_seq_prontuario), 0)"
      " FROM tb_prontuario) + row_number() OVER (ORDER BY c.co_cidadao), c.co_cidadao FROM " + pregnant +
          " c WHERE NOT EXISTS (SELECT 1 FROM tb_prontuario p WHERE p.co_cidadao = c.co_cidadao);"
          "CREATE TEMP TABLE vacinacao_gestacao AS SELECT (SELECT COALESCE(MAX(co_seq_problema_evolucao), 0) FROM"
          " tb_problema_evolucao) + row_number() OVER (ORDER BY p.co_seq_prontuario) AS evolucao,"
          " (SELECT COALESCE(MAX(co_seq_problema), 0) FROM tb_problema) + row_number() OVER (ORDER BY"
          " p.co_seq_prontuario) AS problema, p.co_seq_prontuario FROM (SELECT DISTINCT ON (p.co_cidadao)"
          " p.co_seq_prontuario FROM tb_prontuario p JOIN " + pregnant +
          " c ON c.co_cidadao = p.co_cidadao ORDER BY p.co_cidadao, p.co_seq_prontuario) p;"
          "INSERT INTO tb_problema_evolucao (co_seq_problema_evolucao, co_situacao_problema, co_sequencial_evolucao,"
          " co_unico_evolucao, dt_inicio_problema) SELECT evolucao, 1, 1, 'evo-' || evolucao, " + end +
          " - 200 FROM vacinacao_gestacao;"
          "INSERT INTO tb_problema (co_seq_problema, co_ciap, co_cid10, co_ultimo_problema_evolucao, co_prontuario,"
          " nu_uuid_problema) SELECT problema, (SELECT MIN(co_seq_ciap) FROM tb_ciap WHERE co_ciap = 'W78'),"
          " (SELECT MIN(co_cid10) FROM tb_cid10 WHERE nu_cid10 = 'Z34'), evolucao, co_seq_prontuario,"
          " 'prob-' || problema FROM vacinacao_gestacao;");
  // The registrations carry the person's sex; then the four families of
  // rows, each on its own table, side by side.
  run(dbname,
      "UPDATE tb_fat_cad_individual ci SET co_dim_sexo = c.co_dim_sexo FROM tb_fat_cidadao_pec c"
      " WHERE c.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec");
  // Within an inner list the order matters, because the second script reads the rows written by
  // the first. No list reads a table that another one fills, so the lists do not depend on each
  // other. The pregnancies filter on the sex copied by the update above, which therefore has to
  // finish first.
  run_side_by_side(dbname, {{vaccinations, applications}, {visits, visit_types}, {bonds}, {pregnancies, records}}, 4);
  out.vacinacoes = scalar_long(dbname, "SELECT COUNT(*) FROM tb_fat_vacinacao WHERE co_seq_fat_vacinacao > " +
                                           std::to_string(vac_before));
  out.aplicacoes = scalar_long(dbname, "SELECT COUNT(*) FROM tb_fat_vacinacao_vacina WHERE co_fat_vacinacao > " +
                                           std::to_string(vac_before));
  out.visitas = scalar_long(dbname, "SELECT COUNT(*) FROM tb_fat_visita_domiciliar WHERE"
                                    " co_seq_fat_visita_domiciliar > " + std::to_string(visit_before));
  // Counts the whole bond table, unlike the other figures, which take only rows beyond the keys
  // read at the start.
  out.vinculos = scalar_long(dbname, "SELECT COUNT(*) FROM " + bond_table);
  out.gestantes = scalar_long(dbname, "SELECT COUNT(*) FROM tb_fat_rel_op_gestante WHERE"
                                      " co_seq_fat_rel_op_gestante > " + std::to_string(pregnancies_before));
  // The PEC's calendar projections: doses due by age group for the bound citizens.
  std::string stage;
  const std::string bound = "FROM " + bond_table + " b WHERE b.dt_nascimento_cidadao IS NOT NULL AND ";
  // The parenthesis is left open on purpose: the child and adolescent inserts add st_atrasada
  // before closing it, and the other three close it at once.
  const std::string cols =
      " (co_seq_acomp_cidadaos_vinc, co_cidadao, no_cidadao, nu_ine_vinc_equipe, dt_nascimento_cidadao,"
      " no_imunobiologico, sg_dose_imunobiologico, nu_ordem_imunobiologico, nu_ordem_dose";
  // Gives completed years at the end date as a whole number, so the bands under 10, 10 to 19, 20
  // to 59 and from 60 leave no gap and do not overlap.
  const std::string age = "DATE_PART('year', AGE(" + end + ", b.dt_nascimento_cidadao))";
  // Stages two doses for each bound child, the first overdue and the second not, so three children
  // give six rows.
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_crianca" + cols +
           ", st_atrasada) SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'Tríplice viral', 'D' || d, 6, d, CASE WHEN d = 1 THEN 1 ELSE 0 END"
           " FROM " + bond_table + " b CROSS JOIN generate_series(1, 2) d"
           " WHERE b.dt_nascimento_cidadao IS NOT NULL AND " + age + " < 10;";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_adolesc" + cols +
           ", st_atrasada) SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'HPV quadrivalente', 'D1', 12, 1, 1 " + bound + age + " BETWEEN 10 AND 19;";
  // Keeps about a third of the bound adults, by a draw on the citizen's key, so the same seed and
  // citizens give the same selection.
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_adulto" + cols +
           ") SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'dT adulto', 'REF', 20, 1 " + bound + age + " BETWEEN 20 AND 59 AND " +
           h(seed, "ad", "b.co_cidadao::TEXT") + " % 3 = 0;";
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_idoso" + cols +
           ") SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'Influenza Trivalente', 'DU', 30, 1 " + bound + age + " >= 60;";
  // Starts from the pregnancies written by this call rather than from age, so a citizen here may
  // also be in the adult or adolescent projection. A pregnant citizen without a bond is left out
  // by the join.
  stage += "INSERT INTO " + std::string(STAGE) + ".mv_busca_ativa_vacina_gest_prp" + cols +
           ") SELECT b.co_seq_acomp_cidadaos_vinc, b.co_cidadao, b.no_cidadao, b.nu_ine_vinc_equipe,"
           " b.dt_nascimento_cidadao, 'dTpa adulto', 'D1', 25, 1 FROM " + bond_table + " b"
           " JOIN tb_fat_cidadao_pec c ON c.co_cidadao = b.co_cidadao"
           " JOIN tb_fat_rel_op_gestante g ON g.co_fat_cidadao_pec = c.co_seq_fat_cidadao_pec"
           " WHERE g.co_seq_fat_rel_op_gestante > " + std::to_string(pregnancies_before) + ";";
  // The rows must be staged before the views are built, because a view copies what its table holds
  // at that moment.
  run(dbname, stage);
  materialize_calendar_projections(dbname);
  out.pendencias = 0;
  // run() returns the number of rows selected, so the total is that of the doses in all the views.
  // Reading them requires that they were built with data.
  for (const auto& v : calendar_projection_views()) out.pendencias += run(dbname, "SELECT 1 FROM public." + v);
  return out;
}

// Fills first and indexes afterwards, so the bulk inserts do not have to maintain these indexes.
// ANALYZE comes last, so that the planner's statistics describe the loaded rows.
SyntheticVaccinationSummary generate_synthetic_vaccination(const std::string& dbname, std::uint64_t seed,
                                                           const std::string& end_date, BondTable bond) {
  SyntheticVaccinationSummary out = fill_synthetic_vaccination(dbname, seed, end_date, bond);
  std::string sql;
  for (const auto& index : synthetic_vaccination_indexes(bond)) sql += index + ";";
  run(dbname, sql + "ANALYZE");
  return out;
}

}  // namespace quorvel::testing
