/*
 * Builds and runs the PostgreSQL DDL for the PBF tables: control and cache tables that clients
 * share through a `base` column, and per-client tables whose names carry the base. The per-client
 * statements are assembled from two constant tables, one of columns and one of indexes, into a
 * single ordered list that runs on the caller's cursor. Tables come first, then later columns,
 * then the indexes that name those columns. Both entry points send nothing when
 * db::changes_allowed() is false, and each statement uses IF NOT EXISTS, so a second run on an
 * installed schema changes nothing.
 */
#include "pbf/schema.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "db/ddl.hpp"

namespace quorvel::pbf {

namespace {

// The definition is the column's full DDL, pasted into the statement as it stands. Entries flagged
// beneficiary_only are left out of the citizen table: 8 of the 54 carry the flag, so that table
// gets 46 columns. The array size has to match the entries, because a larger one would leave null
// definitions for person_table_sql to append.
struct PersonColumn {
  const char* definition;
  bool beneficiary_only;
};

// The shared layout of the citizen and beneficiary tables, in creation order.
constexpr std::array<PersonColumn, 54> kPersonColumns{{
    {"id_cd_beneficiario BIGSERIAL PRIMARY KEY", false},
    {"cd_vigencia VARCHAR(6) NOT NULL", false},
    {"cd_nis TEXT[]", false},
    {"cd_cns TEXT[]", false},
    {"cd_cpf TEXT[]", false},
    {"nis_no_pec TEXT[]", false},
    {"cns_no_pec TEXT[]", false},
    {"cpf_no_pec TEXT[]", false},
    {"cd_nome TEXT NOT NULL", false},
    {"cd_dt_nasc DATE", false},
    {"sexo TEXT", false},
    {"st_obrigatorio BOOLEAN", false},
    {"idade INTEGER", false},
    {"idade_calculada TEXT", false},
    {"st_acomp TEXT", false},
    {"qtd_acomp INTEGER", true},
    {"motivo_acomp TEXT", false},
    {"dt_acomp DATE", false},
    {"tipo_ficha_origem TEXT", false},
    {"cnes_vinculo BIGINT", false},
    {"cnes_vinculo_nome TEXT", false},
    {"prof_vinculo TEXT", false},
    {"cnes_acomp BIGINT", false},
    {"cnes_acomp_nome TEXT", false},
    {"prof_acomp TEXT", false},
    {"st_gestante TEXT", false},
    {"idade_gestacional INTEGER", true},
    {"dt_dum DATE", false},
    {"st_prenatal TEXT", false},
    {"motivo_prenatal TEXT", false},
    {"peso DOUBLE PRECISION", false},
    {"altura DOUBLE PRECISION", false},
    {"motivo_pesoaltura TEXT", false},
    {"st_vacina TEXT", false},
    {"motivo_vacina TEXT", false},
    {"outro_municipio TEXT", false},
    {"sistema_acomp TEXT", false},
    {"dt_atualizacao DATE", false},
    {"id_registro_cidadao BIGINT", false},
    {"st_unificado INTEGER", false},
    {"co_cidadao TEXT[]", false},
    {"co_cidadao_master TEXT", false},
    {"co_cidadao_unificado TEXT[]", false},
    {"id_reg_prenatal_dum BIGINT", true},
    {"id_reg_peso_altura BIGINT", true},
    {"id_reg_vacina BIGINT", true},
    {"dt_reg_prenatal_dum DATE", true},
    {"dt_reg_peso_altura DATE", true},
    {"dt_reg_vacina DATE", true},
    {"nu_ine TEXT", false},
    {"no_equipe TEXT", false},
    {"nu_cnes TEXT", false},
    {"no_unidade_saude TEXT", false},
    {"nu_micro_area TEXT", false},
}};

// Both table and unique_key go into the SQL as given, so the caller passes a finished table name
// and a plain column list. With "cd_vigencia, cd_nis" the statement ends in "UNIQUE (cd_vigencia,
// cd_nis))". PostgreSQL treats nulls as distinct here, so two rows of a period with a null second
// column do not conflict, and arrays are equal only with the same elements in the same order.
std::string person_table_sql(const std::string& table, bool beneficiary, const char* unique_key) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + table + " (";
  for (const auto& col : kPersonColumns) {
    if (col.beneficiary_only && !beneficiary) continue;
    sql += col.definition;
    // The last column gets its comma too, which is valid because the UNIQUE clause always follows
    // the loop.
    sql += ", ";
  }
  sql += "UNIQUE (";
  sql += unique_key;
  sql += "))";
  return sql;
}

// The four columns of the UNIQUE key are nullable, and a null in one of them keeps the row from
// conflicting with another. A loader that relies on this key to reject duplicates has to fill all
// four.
std::string followup_table_sql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + " ("
         "id_cd_acomp BIGSERIAL PRIMARY KEY, "
         "dt_atend DATE, "
         "cns_prof VARCHAR(15), "
         "no_prof VARCHAR(500), "
         "co_cnes VARCHAR(15), "
         "no_cnes VARCHAR(500), "
         "ine VARCHAR(15), "
         "equipe VARCHAR(500), "
         "cns VARCHAR(15), "
         "dt_nascimento DATE, "
         "peso DOUBLE PRECISION, "
         "altura DOUBLE PRECISION, "
         "st_vacina INTEGER, "
         "dt_dum DATE, "
         "st_gravidez INTEGER, "
         "idade_gesta INTEGER, "
         "st_prenatal INTEGER, "
         "co_cidadao BIGINT, "
         "co_cidadao_master BIGINT, "
         "co_fat_cidadao_pec BIGINT, "
         "co_seq_fat_atd_ind BIGINT, "
         "co_dim_tempo BIGINT, "
         "co_tipo_ficha BIGINT, "
         "ds_tipo_ficha VARCHAR(500), "
         "nu_uuid_ficha VARCHAR(100), "
         "cpf VARCHAR(15), "
         "nis VARCHAR(15), "
         "UNIQUE (co_fat_cidadao_pec, co_seq_fat_atd_ind, co_tipo_ficha, nu_uuid_ficha)"
         ")";
}

enum class Target { Citizen, Beneficiary, FollowUp };

// One index of a per-client table. The definition is whatever follows the table name in CREATE
// INDEX, so it can hold a plain column list, an access method such as "USING gin (...)" or a
// partial index's WHERE.
struct IndexDef {
  const char* prefix;
  Target table;
  const char* definition;
};

// IF NOT EXISTS looks at the index name alone, so changing a definition under the same prefix
// leaves installed databases with the old index; a changed index needs a new prefix. The GIN
// entries serve array containment (@>), and the ones led by cd_vigencia suit searches that fix the
// period first. The partial ones skip rows without that document, yet still serve a lookup such as
// cns = '...', which implies cns IS NOT NULL.
constexpr std::array<IndexDef, 21> kLocalIndexes{{
    {"idx_pbf_beneficiario_id_", Target::Beneficiary, "(id_cd_beneficiario)"},
    {"idx_pbf_beneficiario_vigencia_id_", Target::Beneficiary, "(cd_vigencia, id_cd_beneficiario)"},
    {"idx_pbf_beneficiario_registro_", Target::Beneficiary, "(id_registro_cidadao)"},
    {"idx_pbf_cidadao_vigencia_id_", Target::Citizen, "(cd_vigencia, id_cd_beneficiario)"},
    {"idx_cd_beneficiario_cns_array_", Target::Beneficiary, "USING gin (cd_cns)"},
    {"idx_cd_beneficiario_cpf_array_", Target::Beneficiary, "USING gin (cd_cpf)"},
    {"idx_cd_beneficiario_nis_array_", Target::Beneficiary, "USING gin (cd_nis)"},
    {"idx_cd_cidadao_cns_array_", Target::Citizen, "USING gin (cd_cns)"},
    {"idx_cd_cidadao_cpf_array_", Target::Citizen, "USING gin (cd_cpf)"},
    {"idx_cd_cidadao_nis_array_", Target::Citizen, "USING gin (cd_nis)"},
    {"idx_pbf_acomp_tempo_", Target::FollowUp, "(co_dim_tempo)"},
    {"idx_pbf_acomp_cns_tempo_", Target::FollowUp, "(cns, co_dim_tempo) WHERE cns IS NOT NULL"},
    {"idx_pbf_acomp_cpf_tempo_", Target::FollowUp, "(cpf, co_dim_tempo) WHERE cpf IS NOT NULL"},
    {"idx_pbf_acomp_nis_tempo_", Target::FollowUp, "(nis, co_dim_tempo) WHERE nis IS NOT NULL"},
    {"idx_pbf_acomp_beneficio_", Target::FollowUp, "(co_fat_cidadao_pec, co_seq_fat_atd_ind, co_tipo_ficha)"},
    {"idx_cd_beneficiario_st_acomp_", Target::Beneficiary, "(st_acomp)"},
    {"idx_pbf_beneficiario_vigencia_nome_", Target::Beneficiary, "(cd_vigencia, cd_nome)"},
    {"idx_pbf_beneficiario_vigencia_unidade_", Target::Beneficiary, "(cd_vigencia, nu_cnes)"},
    {"idx_pbf_beneficiario_vigencia_equipe_", Target::Beneficiary, "(cd_vigencia, nu_ine)"},
    {"idx_pbf_beneficiario_vigencia_microarea_", Target::Beneficiary, "(cd_vigencia, nu_micro_area)"},
    {"idx_pbf_beneficiario_vigencia_status_", Target::Beneficiary,
     "(cd_vigencia, st_obrigatorio, st_acomp, st_gestante, st_prenatal, st_vacina)"},
}};

// A per-client index name: prefix and base without leading underscores, as
// PostgreSQL keeps it (cut to 63 bytes), quoted.
std::string index_name(const char* prefix, const std::string& index_suffix) {
  // The cut comes before the quoting, so the quotes do not count towards the 63 bytes. The longest
  // prefix here, idx_pbf_beneficiario_vigencia_microarea_, takes 40 of them and leaves 23 for the
  // base.
  return db::quote_ident(db::client_table_name(prefix, index_suffix));
}

}  // namespace

void _pbf_control_ensure(db::Cursor& cur) {
  if (!db::changes_allowed()) return;
  // Each index follows the table it is built on. The closing ALTER gives source_vigencia to a key
  // cache table that already existed without it, which CREATE TABLE IF NOT EXISTS would leave
  // untouched; on a newly created table it does nothing.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS public.pbf_saude_controle ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "vigencia TEXT NOT NULL, "
      "etapa TEXT NOT NULL, "
      "last_id BIGINT NOT NULL DEFAULT 0, "
      "status TEXT NOT NULL DEFAULT 'pending', "
      "started_at TIMESTAMPTZ, "
      "finished_at TIMESTAMPTZ, "
      "last_success_at TIMESTAMPTZ, "
      "rows_processed BIGINT NOT NULL DEFAULT 0, "
      "message TEXT, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, vigencia, etapa)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_pbf_saude_controle_lookup "
      "ON public.pbf_saude_controle (base, vigencia, etapa)",
      "CREATE INDEX IF NOT EXISTS idx_pbf_saude_controle_success "
      "ON public.pbf_saude_controle (base, vigencia, last_success_at DESC)",
      "CREATE TABLE IF NOT EXISTS public.pbf_saude_dashboard_cache ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "vigencia TEXT NOT NULL, "
      "data JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "source_rows BIGINT NOT NULL DEFAULT 0, "
      "source_last_id BIGINT NOT NULL DEFAULT 0, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, vigencia)"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_pbf_saude_dashboard_cache_lookup "
      "ON public.pbf_saude_dashboard_cache (base, vigencia)",
      "CREATE TABLE IF NOT EXISTS public.pbf_saude_vigencia_cache ("
      "base TEXT PRIMARY KEY, "
      "ds_vigencia TEXT NOT NULL, "
      "fetched_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
      "CREATE TABLE IF NOT EXISTS public.pbf_saude_key_cache_control ("
      "base TEXT NOT NULL, "
      "cache_name TEXT NOT NULL, "
      "source_vigencia TEXT, "
      "source_rows BIGINT NOT NULL DEFAULT 0, "
      "source_max_id BIGINT NOT NULL DEFAULT 0, "
      "source_success_at TIMESTAMPTZ, "
      "rebuilt_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "PRIMARY KEY (base, cache_name)"
      ")",
      "ALTER TABLE public.pbf_saude_key_cache_control ADD COLUMN IF NOT EXISTS source_vigencia TEXT",
  });
}

// Collects the statements in a list and runs them once at the end. The order matters: an existing
// table is skipped by its CREATE, so the ALTERs must add its later columns before an index on
// nu_cnes, nu_ine or nu_micro_area is created.
void _pbf_ensure_local_schema(db::Cursor& cur, const std::string& base) {
  if (!db::changes_allowed()) return;
  // "__abc" gives "abc". For a base that is empty or made of underscores, find_first_not_of
  // returns npos; the min turns that into base.size(), so substr yields an empty suffix instead of
  // throwing.
  const std::string index_suffix = base.substr(std::min(base.find_first_not_of('_'), base.size()));
  const std::string citizen = "public." + db::client_table("cd_cad_cidadao_pec", base);
  const std::string beneficiary = "public." + db::client_table("cd_beneficiario_pec", base);
  const std::string followup = "public." + db::client_table("cd_acomp_cidadao_esus_pbf", base);
  const std::string keys = "public." + db::client_table("pbf_cidadao_chave", base);

  std::vector<std::string> statements = {
      person_table_sql(citizen, false, "cd_vigencia, id_registro_cidadao"),
      person_table_sql(beneficiary, true, "cd_vigencia, cd_nis"),
      followup_table_sql(followup),
  };
  for (const auto& table : {citizen, beneficiary}) {
    // These columns also stand in kPersonColumns, which covers new tables, while this ALTER covers
    // older ones. A column added later has to go in both places with the same type.
    statements.push_back("ALTER TABLE IF EXISTS " + table +
                         " ADD COLUMN IF NOT EXISTS nu_ine TEXT, "
                         "ADD COLUMN IF NOT EXISTS no_equipe TEXT, "
                         "ADD COLUMN IF NOT EXISTS nu_cnes TEXT, "
                         "ADD COLUMN IF NOT EXISTS no_unidade_saude TEXT, "
                         "ADD COLUMN IF NOT EXISTS nu_micro_area TEXT");
  }
  // The same eight columns that kPersonColumns flags beneficiary_only, which is why the citizen
  // table is not altered here.
  statements.push_back("ALTER TABLE " + beneficiary +
                       " ADD COLUMN IF NOT EXISTS qtd_acomp INTEGER, "
                       "ADD COLUMN IF NOT EXISTS idade_gestacional INTEGER, "
                       "ADD COLUMN IF NOT EXISTS id_reg_prenatal_dum BIGINT, "
                       "ADD COLUMN IF NOT EXISTS id_reg_peso_altura BIGINT, "
                       "ADD COLUMN IF NOT EXISTS id_reg_vacina BIGINT, "
                       "ADD COLUMN IF NOT EXISTS dt_reg_prenatal_dum DATE, "
                       "ADD COLUMN IF NOT EXISTS dt_reg_peso_altura DATE, "
                       "ADD COLUMN IF NOT EXISTS dt_reg_vacina DATE");
  for (const auto& idx : kLocalIndexes) {
    // Whatever is neither Citizen nor Beneficiary falls through to the follow-up table, so a new
    // Target value needs its own branch here or its indexes land on the wrong table.
    const std::string& table =
        idx.table == Target::Citizen ? citizen : idx.table == Target::Beneficiary ? beneficiary : followup;
    statements.push_back("CREATE INDEX IF NOT EXISTS " + index_name(idx.prefix, index_suffix) + " ON " +
                         table + " " + idx.definition);
  }
  // The key covers the person's id as well, so one document (tipo, chave) may point to several
  // people, but to each of them once and with a single prioridade.
  statements.push_back("CREATE TABLE IF NOT EXISTS " + keys + " ("
                       "tipo TEXT NOT NULL, "
                       "chave TEXT NOT NULL, "
                       "id_cidadao_chave BIGINT NOT NULL, "
                       "prioridade INTEGER NOT NULL, "
                       "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
                       "PRIMARY KEY (tipo, chave, id_cidadao_chave)"
                       ")");
  // With prioridade placed before the id, the candidates of one tipo and chave can be read from
  // the index already in priority order, which the primary key cannot offer.
  statements.push_back("CREATE INDEX IF NOT EXISTS " + index_name("idx_pbf_cidadao_chave_lookup_", index_suffix) +
                       " ON " + keys + " (tipo, chave, prioridade, id_cidadao_chave)");
  // The primary key leads with tipo, so finding the rows of one person by id needs an index of its
  // own.
  statements.push_back("CREATE INDEX IF NOT EXISTS " + index_name("idx_pbf_cidadao_chave_id_", index_suffix) +
                       " ON " + keys + " (id_cidadao_chave)");
  db::run_on(cur, statements);
}

}  // namespace quorvel::pbf
