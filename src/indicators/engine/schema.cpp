// Indicator engine: table definitions of the update control, the summary
// caches, the production panel and the per-client indicator tables.
#include "indicators/engine/schema.hpp"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "db/ddl.hpp"

namespace quorvel::indicators {

namespace {

// PostgreSQL keeps 63 bytes of an identifier in its standard build and cuts a longer one itself.
// Cutting here first means that the name sent is the name the catalog holds.
constexpr std::size_t kMaxIdentifierBytes = 63;

// "public." and the quoted per-client table name.
std::string client_table(std::string_view prefix, const std::string& suffix) {
  // The result is SQL text, ready to stand in a statement. A catalog lookup compares plain text
  // and needs the unquoted db::client_table_name instead, as ensure_tarnel_360_table does for
  // column_data_type.
  return "public." + db::client_table(prefix, suffix);
}

// A quoted per-client object name: prefix, suffix, then a fixed ending.
std::string client_object(std::string_view prefix, const std::string& suffix, std::string_view ending) {
  // The ending is joined to the suffix before the name is built, and the quotes go on last, around
  // the whole name. No schema is put in front: the callers use the result as an index name, and
  // CREATE INDEX takes no schema there, since an index lives in the schema of its table.
  return db::quote_ident(db::client_table_name(prefix, suffix + std::string(ending)));
}

// --- Production panel index names -----------------------------------------
// "idx_", the table name with every character other than an ASCII letter,
// digit or underscore replaced by '_', then '_' and the ending; cut to 63.
std::size_t utf8_length(unsigned char lead) {
  // The high bits of the first byte give the length of the character: 0xC3 (the first byte of an
  // accented Latin letter such as "ã") shifted right by 5 is 6, so 2 bytes; 0xE2 shifted by 4 is
  // 0xE, so 3; 0xF0 shifted by 3 is 0x1E, so 4.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // A byte that cannot open a character counts as one, so the result is never zero and the loop in
  // tarnel_index_name always moves forward.
  return 1;
}

// The letters are also lowered, so two spellings that differ only in case give one name. For
// prefix "tarnel_360", suffix "ação" and ending "quad_id" the result is
// "idx_tarnel_360a__o_quad_id": "ç" and "ã" take two bytes each but leave one underscore each. The
// prefix and the suffix are joined with nothing between them.
std::string tarnel_index_name(std::string_view prefix, const std::string& suffix, std::string_view ending) {
  std::string name(prefix);
  name += suffix;
  std::string out = "idx_";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t len = utf8_length(c);
    // The length is tested first, so a character of several bytes is replaced as a whole, by one
    // underscore and not by one for each byte. The character is held as unsigned char because
    // isalnum and tolower are undefined for negative values.
    if (len == 1 && (std::isalnum(c) || c == '_')) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      out.push_back('_');
    }
    // For a text that ends inside a character this step can pass the end of the name. Only the
    // first byte of a character is ever read, and the loop's comparison then stops it, so nothing
    // is read beyond the text.
    i += len;
  }
  out += '_';
  out += ending;
  // The cut takes from the end of the name, so the ending is the first part to go. With the prefix
  // "tarnel_360_staging" and the ending "categoria_gin" the fixed parts take 4 + 18 + 1 + 13 = 36
  // bytes, which leaves 27 characters of suffix before anything is cut. A longer prefix or ending
  // lowers that number.
  if (out.size() > kMaxIdentifierBytes) out.resize(kMaxIdentifierBytes);
  return out;
}

std::optional<std::string> column_data_type(db::Cursor& cur, const std::string& table_name, std::string_view column) {
  // The table name travels as a parameter and is compared with catalog text, so it must be the
  // bare name, without quotes or schema. For an array column of whatever element type,
  // information_schema reports the data type as "ARRAY", which is the word the callers test for.
  cur.execute(
      "SELECT data_type FROM information_schema.columns "
      "WHERE table_schema = 'public' AND table_name = $1 AND column_name = $2 LIMIT 1",
      {table_name, std::string(column)});
  auto row = cur.fetchone();
  // A missing table or column gives no row, and a value that is not a string is treated in the
  // same way. The callers take nullopt as "nothing to convert" and go on, so this lookup never
  // stops the setup by itself.
  if (!row || !row->contains("data_type") || !(*row)["data_type"].is_string()) return std::nullopt;
  return (*row)["data_type"].get<std::string>();
}

std::string upper_ascii(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Brings one production panel table to the present layout, whether it is new or old: create it,
// add the later columns, convert the two columns whose type changed, set the category default,
// then build the indexes. Each step can be repeated on a table that is already up to date. It does
// not ask whether changes are allowed; ensure_tarnel_360_source_table does that before it calls.
void ensure_tarnel_360_table(db::Cursor& cur, std::string_view prefix, const std::string& suffix) {
  const std::string t = client_table(prefix, suffix);
  const std::string bare = db::client_table_name(prefix, suffix);
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the last five columns are
  // named twice: once for a new table and once in the ALTER for an old one. They accept NULL and
  // have no default, so the rows already stored simply read NULL there. A column added to the
  // first statement needs the same second entry to reach existing tables.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " ("
      "id SERIAL PRIMARY KEY, "
      "quadrimestre TEXT NOT NULL, "
      "mes VARCHAR(2) NOT NULL, "
      "ano VARCHAR(4) NOT NULL, "
      "categoria TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[], "
      "total INT NOT NULL, "
      "nu_cbo VARCHAR(20) NOT NULL, "
      "no_cbo TEXT NOT NULL, "
      "nu_ine VARCHAR(20) NOT NULL, "
      "no_equipe TEXT NOT NULL, "
      "ds_local_atendimento TEXT NOT NULL, "
      "nu_cns VARCHAR(20) NOT NULL, "
      "no_profissional TEXT NOT NULL, "
      "ds_sexo VARCHAR(20) NOT NULL, "
      "ds_tipo_atendimento TEXT NOT NULL, "
      "nu_cnes VARCHAR(20) NOT NULL, "
      "no_unidade_saude TEXT NOT NULL, "
      "data DATE NOT NULL DEFAULT CURRENT_DATE, "
      "responsavel TEXT NOT NULL, "
      "origem TEXT NOT NULL, "
      "dt_atend DATE, "
      "nu_cns_cidadao TEXT, "
      "nu_cpf_cidadao TEXT, "
      "dt_nascimento DATE, "
      "no_cidadao TEXT)",
      "ALTER TABLE " + t +
          " ADD COLUMN IF NOT EXISTS dt_atend DATE,"
          " ADD COLUMN IF NOT EXISTS nu_cns_cidadao TEXT,"
          " ADD COLUMN IF NOT EXISTS nu_cpf_cidadao TEXT,"
          " ADD COLUMN IF NOT EXISTS dt_nascimento DATE,"
          " ADD COLUMN IF NOT EXISTS no_cidadao TEXT",
  });

  // Older layouts kept the quadrimestre as a text array and the categories
  // as plain text. A default of the old type cannot be cast along with the
  // column, so it is dropped first (the category default is set again below).
  if (auto type = column_data_type(cur, bare, "quadrimestre"); type && upper_ascii(*type) == "ARRAY") {
    // PostgreSQL arrays start at 1, so {A,B} becomes 'A' and the other elements are dropped. An
    // empty array or a NULL has no first element; COALESCE turns it into '' so that the SET NOT
    // NULL that follows does not fail on it. Once converted, the column's type is no longer ARRAY
    // and the next call skips this block.
    db::run_on(cur, {
        "ALTER TABLE " + t + " ALTER COLUMN quadrimestre DROP DEFAULT, "
        "ALTER COLUMN quadrimestre TYPE TEXT USING COALESCE(quadrimestre[1], '')",
        "ALTER TABLE " + t + " ALTER COLUMN quadrimestre SET NOT NULL",
    });
  }
  if (auto type = column_data_type(cur, bare, "categoria"); type && upper_ascii(*type) != "ARRAY") {
    // Here the test runs the other way: whatever is not yet an array is converted. NULL, an empty
    // text and the literal text 'ARRAY[]::text[]' become an empty array, while a text X becomes
    // the array {X} with one element; it is not split. Afterwards the type reads ARRAY, so a
    // second call does not wrap the values again.
    cur.execute("ALTER TABLE " + t + " ALTER COLUMN categoria DROP DEFAULT, "
                "ALTER COLUMN categoria TYPE TEXT[] USING CASE "
                "WHEN categoria IS NULL OR categoria::TEXT = '' OR categoria::TEXT = 'ARRAY[]::text[]' "
                "THEN ARRAY[]::TEXT[] ELSE ARRAY[categoria::TEXT] END");
  }
  // Runs on every call, not only after a conversion: it gives back the default dropped above and
  // changes nothing on a table that already has both settings. SET NOT NULL fails if a row holds
  // NULL, which is why the conversion maps NULL to an empty array before this point.
  cur.execute("ALTER TABLE " + t + " ALTER COLUMN categoria SET DEFAULT ARRAY[]::TEXT[], "
              "ALTER COLUMN categoria SET NOT NULL");

  // The definition carries its own parentheses or USING clause, so the one helper serves both the
  // GIN index and the ordinary ones. IF NOT EXISTS looks only at the name: new columns under an
  // old ending would leave the index of an existing table unchanged, so a changed definition needs
  // a new ending or an explicit drop.
  auto index = [&](std::string_view ending, const std::string& definition) {
    cur.execute("CREATE INDEX IF NOT EXISTS " + db::quote_ident(tarnel_index_name(prefix, suffix, ending)) + " ON " + t +
                " " + definition);
  };
  // A GIN index holds the elements of the array, which serves searches such as "contains this
  // category". PostgreSQL has no default GIN operator class for plain text, so this statement must
  // come after the conversion of categoria to TEXT[].
  index("categoria_gin", "USING GIN (categoria)");
  // In this index and the three after it, id comes last: a query that fixes the columns before it
  // can read its rows in id order straight from the index, and go on from a given id, without
  // sorting the whole quadrimestre.
  index("quad_id", "(quadrimestre, id)");
  index("quad_cnes_id", "(quadrimestre, nu_cnes, id)");
  index("quad_ine_id", "(quadrimestre, nu_ine, id)");
  index("quad_cns_id", "(quadrimestre, nu_cns, id)");
}

// --- C1 to C3 ----------------------------------------------------------------
// Columns that open every C table, in this order.
constexpr std::string_view kCShared =
    "id BIGSERIAL PRIMARY KEY, "
    "quadrimestre TEXT NOT NULL, "
    "competencia TEXT NOT NULL, "
    "competencia_label TEXT NOT NULL, "
    "mes INTEGER NOT NULL, "
    "ano INTEGER NOT NULL, "
    "competencia_fim DATE NOT NULL, "
    "order_by BIGINT NOT NULL, "
    "co_fat_cidadao_pec BIGINT, ";

// Ends the column list, so it has no comma after it, while kCShared and kCEligibility each end
// with one; the closing parenthesis is added by the caller. The constraint lets an order_by value
// appear once in a quadrimestre, whatever the competencia, so numbering that starts again for each
// month would collide.
constexpr std::string_view kCClosing =
    "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "UNIQUE (quadrimestre, order_by)";

// Registration and eligibility flags of C2 and C3 (new tables: all FALSE).
constexpr std::string_view kCEligibility =
    "tem_cadastro_individual BOOLEAN NOT NULL DEFAULT FALSE, "
    "cadastro_sem_saida BOOLEAN NOT NULL DEFAULT FALSE, "
    "vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT FALSE, "
    "fora_area BOOLEAN NOT NULL DEFAULT FALSE, "
    "mudou_territorio BOOLEAN NOT NULL DEFAULT FALSE, "
    "obito BOOLEAN NOT NULL DEFAULT FALSE, "
    "elegivel_indicador BOOLEAN NOT NULL DEFAULT FALSE, "
    "motivo_inelegibilidade TEXT, "
    "pontos INTEGER NOT NULL DEFAULT 0, "
    "percentual NUMERIC(6,2) NOT NULL DEFAULT 0, ";

// Columns added to C2 and C3 tables of older layouts: rows stored before the
// eligibility columns existed count as registered and eligible.
constexpr std::string_view kCEligibilityUpgrade =
    " ADD COLUMN IF NOT EXISTS nu_micro_area TEXT,"
    " ADD COLUMN IF NOT EXISTS tem_cadastro_individual BOOLEAN NOT NULL DEFAULT TRUE,"
    " ADD COLUMN IF NOT EXISTS cadastro_sem_saida BOOLEAN NOT NULL DEFAULT TRUE,"
    " ADD COLUMN IF NOT EXISTS vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT TRUE,"
    " ADD COLUMN IF NOT EXISTS fora_area BOOLEAN NOT NULL DEFAULT FALSE,"
    " ADD COLUMN IF NOT EXISTS mudou_territorio BOOLEAN NOT NULL DEFAULT FALSE,"
    " ADD COLUMN IF NOT EXISTS obito BOOLEAN NOT NULL DEFAULT FALSE,"
    " ADD COLUMN IF NOT EXISTS elegivel_indicador BOOLEAN NOT NULL DEFAULT TRUE,"
    " ADD COLUMN IF NOT EXISTS motivo_inelegibilidade TEXT";

// The five indexes every C table carries.
void create_c_indexes(db::Cursor& cur, std::string_view index_prefix, const std::string& t, const std::string& suffix) {
  // Runs each statement at once, so the table must already have all the columns named below. The
  // callers therefore create and upgrade the table first: in an older table elegivel_indicador may
  // exist only after the ALTER. The index prefix must differ between tables, because index names
  // share one namespace in the schema and IF NOT EXISTS would skip a name already taken.
  auto index = [&](std::string_view ending, std::string_view columns) {
    cur.execute("CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, ending) + " ON " + t + " (" +
                std::string(columns) + ")");
  };
  index("_quad_comp", "quadrimestre, competencia");
  index("_quad_ine", "quadrimestre, nu_ine, competencia");
  index("_quad_order", "quadrimestre, order_by");
  // The eligibility flag stands before competencia because it is compared for equality: a query
  // for the eligible rows of a quadrimestre then reads one continuous stretch of the index,
  // already ordered by competencia. The next index does the same for one team.
  index("_quad_eleg_comp", "quadrimestre, elegivel_indicador, competencia");
  index("_quad_eleg_ine", "quadrimestre, elegivel_indicador, nu_ine, competencia");
}

// Oral-health and eMulti nominal rows share one layout.
constexpr std::string_view kNominalColumns =
    "id BIGSERIAL PRIMARY KEY, "
    "quadrimestre TEXT NOT NULL, "
    "report TEXT NOT NULL, "
    "report_label TEXT NOT NULL, "
    "competencia TEXT NOT NULL, "
    "competencia_label TEXT NOT NULL, "
    "mes INTEGER NOT NULL, "
    "ano INTEGER NOT NULL, "
    "competencia_fim DATE NOT NULL, "
    "order_by BIGINT NOT NULL, "
    "source_key TEXT NOT NULL, "
    "dt_registro DATE, "
    "co_fat_cidadao_pec BIGINT, "
    "no_cidadao TEXT, "
    "nu_cpf_cidadao TEXT, "
    "nu_cns_cidadao TEXT, "
    "dt_nascimento DATE, "
    "idade INTEGER, "
    "ds_sexo TEXT, "
    "nu_cnes TEXT, "
    "no_unidade_saude TEXT, "
    "nu_ine TEXT, "
    "no_equipe TEXT, "
    "nu_micro_area TEXT, "
    "tipo_equipe TEXT, "
    "no_profissional TEXT, "
    "nu_cbo TEXT, "
    "co_proced TEXT, "
    "ds_proced TEXT, "
    "tipo_registro TEXT, "
    "quantidade NUMERIC(14,2) NOT NULL DEFAULT 1, "
    "is_numerador BOOLEAN NOT NULL DEFAULT FALSE, "
    "is_denominador BOOLEAN NOT NULL DEFAULT FALSE, "
    "detalhes JSONB NOT NULL DEFAULT '{}'::JSONB, "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "UNIQUE (quadrimestre, report, competencia, source_key)";

// The rows of the B4 list (one per child, team and month), in the order of
// the list's fields.
constexpr std::string_view kB4GroupColumns =
    "id BIGINT, quadrimestre TEXT, report TEXT, report_label TEXT, competencia TEXT, competencia_label TEXT, "
    "order_by BIGINT, co_fat_cidadao_pec BIGINT, co_cidadao BIGINT, no_cidadao TEXT, nu_cpf_cidadao TEXT, "
    "nu_cns_cidadao TEXT, dt_nascimento DATE, idade INTEGER, ds_sexo TEXT, nu_cnes TEXT, no_unidade_saude TEXT, "
    "nu_ine TEXT, no_equipe TEXT, nu_micro_area TEXT, tipo_equipe TEXT, count_a INTEGER, count_b INTEGER, "
    "count_c INTEGER, count_d INTEGER, count_e INTEGER, count_f INTEGER, count_visitas_distintas INTEGER, "
    "visitas_intervalo_dias INTEGER, pratica_a_ok BOOLEAN, pratica_b_ok BOOLEAN, pratica_c_ok BOOLEAN, "
    "pratica_d_ok BOOLEAN, pratica_e_ok BOOLEAN, pratica_f_ok BOOLEAN, pratica_a_dispensada BOOLEAN, "
    "pratica_b_dispensada BOOLEAN, pratica_c_dispensada BOOLEAN, pratica_d_dispensada BOOLEAN, "
    "pratica_e_dispensada BOOLEAN, pratica_f_dispensada BOOLEAN, faixa_c7_9_14 BOOLEAN, faixa_c7_14_69 BOOLEAN, "
    "faixa_c7_25_64 BOOLEAN, faixa_c7_50_69 BOOLEAN, pontos INTEGER, percentual INTEGER, detalhes JSONB, "
    "dt_registro DATE, no_profissional TEXT, nu_cbo TEXT, co_proced TEXT, ds_proced TEXT, tipo_registro TEXT, "
    "quantidade NUMERIC, is_numerador BOOLEAN, is_denominador BOOLEAN";

// Aggregate rows per team of the oral-health and eMulti reports; only the
// width of `percentual` differs between the two.
std::string aggregate_columns(std::string_view percentual_type) {
  // nu_ine is NOT NULL here, though the nominal rows allow NULL, because it is part of the UNIQUE
  // key: PostgreSQL by default treats NULLs as different from each other, so rows without a team
  // would escape the constraint. The width passed in sets the largest percentual: NUMERIC(8,2)
  // holds up to 999999.99 and NUMERIC(10,2) up to 99999999.99; a larger value makes the insert
  // fail.
  return "id BIGSERIAL PRIMARY KEY, "
         "quadrimestre TEXT NOT NULL, "
         "report TEXT NOT NULL, "
         "report_label TEXT NOT NULL, "
         "competencia TEXT NOT NULL, "
         "competencia_label TEXT NOT NULL, "
         "mes INTEGER NOT NULL, "
         "ano INTEGER NOT NULL, "
         "competencia_inicio DATE NOT NULL, "
         "competencia_fim DATE NOT NULL, "
         "nu_cnes TEXT, "
         "no_unidade_saude TEXT, "
         "nu_ine TEXT NOT NULL, "
         "no_equipe TEXT, "
         "tipo_equipe TEXT, "
         "numerador NUMERIC(14,2) NOT NULL DEFAULT 0, "
         "denominador NUMERIC(14,2) NOT NULL DEFAULT 0, "
         "percentual " + std::string(percentual_type) + " NOT NULL DEFAULT 0, "
         "classificacao TEXT NOT NULL DEFAULT 'Regular', "
         "nota_peso NUMERIC(6,2) NOT NULL DEFAULT 0, "
         "detalhes JSONB NOT NULL DEFAULT '{}'::JSONB, "
         "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
         "UNIQUE (quadrimestre, report, competencia, nu_ine)";
}

}  // namespace

// =============================================================================
// Update control
// =============================================================================

void ensure_update_control_table(db::Cursor& cur) {
  // When changes are not allowed the function returns without a word, so a return from it does not
  // prove that the table exists. The other ensure functions for whole tables open with the same
  // test.
  if (!db::changes_allowed()) return;
  // The table comes first because the later statements need it. They can all be repeated: DROP NOT
  // NULL does nothing on a column that already accepts NULL, and the others carry IF NOT EXISTS.
  // The empty array as default of substituidas fills the rows already stored, without which NOT
  // NULL could not be added. In the last index the newest success comes first, but PostgreSQL
  // sorts NULLs before it in descending order, so rows without a last_success_at stand ahead.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_controle ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "painel TEXT NOT NULL, "
      "report TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, "
      "status TEXT NOT NULL DEFAULT 'pending', "
      "started_at TIMESTAMPTZ, "
      "finished_at TIMESTAMPTZ, "
      "last_success_at TIMESTAMPTZ, "
      "last_id BIGINT DEFAULT 0, "
      "state JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "rows_processed BIGINT NOT NULL DEFAULT 0, "
      "message TEXT, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, painel, report, quadrimestre))",
      // Writers store NULL in last_id when a new record has no last key; a
      // table made by an older definition (last_id NOT NULL) is relaxed here.
      "ALTER TABLE public.orvalis_360_controle ALTER COLUMN last_id DROP NOT NULL",
      // The load that holds the report now: the key its driver sends with
      // every page, written by its first page (none for a driver that sends none).
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS carga_dona TEXT",
      // When its holder took the report, the key that held it before, and
      // the keys of the loads still running that its holder took it from: so
      // a later page of those loads is told why it stops, and by which load.
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS carga_iniciada_em TIMESTAMPTZ",
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS carga_anterior TEXT",
      "ALTER TABLE public.orvalis_360_controle ADD COLUMN IF NOT EXISTS substituidas TEXT[] NOT NULL DEFAULT '{}'",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_controle_lookup "
      "ON public.orvalis_360_controle (base, painel, report, quadrimestre)",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_controle_success "
      "ON public.orvalis_360_controle (base, painel, quadrimestre, last_success_at DESC)",
  });
}

// =============================================================================
// Overall cache
// =============================================================================

void ensure_orvalis_geral_cache_table(db::Cursor& cur) {
  // get_orvalis_geral_cache calls this before each read, so where changes are allowed a new
  // database gives it an empty table, and so no row, instead of an error about a missing relation.
  if (!db::changes_allowed()) return;
  // UNIQUE (base, quadrimestre) keeps one row for each pair, which is what lets the reader take a
  // single row without an ORDER BY. Payload and signature both default to an empty JSON object,
  // never NULL, so a row inserted without them still reads as JSON.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_geral_cache ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, "
      "payload JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "assinatura JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, quadrimestre))",
      "CREATE INDEX IF NOT EXISTS idx_orvalis_360_geral_cache_lookup "
      "ON public.orvalis_360_geral_cache (base, quadrimestre)",
  });
}

// =============================================================================
// Professional production panel
// =============================================================================

void ensure_tarnel_360_cache_table(db::Cursor& cur) {
  // Unlike the two tables built by ensure_tarnel_360_source_table, this one is shared by all
  // clients: the base column tells their rows apart, and so it takes no suffix.
  if (!db::changes_allowed()) return;
  // The key includes report, so one base and quadrimestre may hold several rows, one for each
  // report; an insert that names no report falls on 'Resumo'. data defaults to an empty array,
  // while totals and summary default to empty objects, and code that reads them must expect those
  // shapes. The two ALTER statements give the rows of an older table the same empty objects, so
  // NOT NULL holds for them too.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS public.tarnel_360_cache ("
      "id BIGSERIAL PRIMARY KEY, "
      "base TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, "
      "report TEXT NOT NULL DEFAULT 'Resumo', "
      "data JSONB NOT NULL DEFAULT '[]'::JSONB, "
      "totals JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "summary JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "source_rows BIGINT NOT NULL DEFAULT 0, "
      "source_last_id BIGINT NOT NULL DEFAULT 0, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (base, quadrimestre, report))",
      "ALTER TABLE public.tarnel_360_cache ADD COLUMN IF NOT EXISTS totals JSONB NOT NULL DEFAULT '{}'::JSONB",
      "ALTER TABLE public.tarnel_360_cache ADD COLUMN IF NOT EXISTS summary JSONB NOT NULL DEFAULT '{}'::JSONB",
      "CREATE INDEX IF NOT EXISTS idx_tarnel_360_cache_lookup ON public.tarnel_360_cache (base, quadrimestre, report)",
  });
}

void ensure_tarnel_360_source_table(db::Cursor& cur, const std::string& suffix) {
  // This test covers both calls below, as ensure_tarnel_360_table makes its changes without
  // asking. A new caller of that helper needs a test of its own.
  if (!db::changes_allowed()) return;
  // Both tables come from the same helper, so their columns and types are defined in one place; a
  // change made there reaches both. Each has its own id sequence, so an id from one says nothing
  // about the other, and the prefix enters the index names, which keeps the two sets apart.
  ensure_tarnel_360_table(cur, "tarnel_360", suffix);
  ensure_tarnel_360_table(cur, "tarnel_360_staging", suffix);
}

// =============================================================================
// Registration and follow-up
// =============================================================================

void ensure_cad_acomp_cache_table(db::Cursor& cur, const std::string& suffix) {
  // One row per client, quadrimestre and team, held by the UNIQUE key. Although the table is
  // already named for the client, the key still begins with cliente, so a lookup has to give it to
  // make use of the index.
  if (!db::changes_allowed()) return;
  const std::string t = client_table("cache_cadastro_acompanhamento", suffix);
  // nu_ine takes 15 characters at most, and PostgreSQL refuses a longer value instead of cutting
  // it. The last four columns before the key are repeated in the ALTER for older tables: the three
  // JSONB ones fill the stored rows with an empty object or array, while nu_micro_area stays NULL,
  // so a reader must tell "no array" from "empty array".
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " ("
      "id SERIAL PRIMARY KEY, "
      "cliente TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, "
      "no_equipe TEXT NOT NULL, "
      "nu_ine VARCHAR(15) NOT NULL, "
      "qt_fci_atualizado INT NOT NULL DEFAULT 0, "
      "qt_fci_atrasado INT NOT NULL DEFAULT 0, "
      "qt_fcdt_atualizado INT NOT NULL DEFAULT 0, "
      "qt_fcdt_atrasado INT NOT NULL DEFAULT 0, "
      "tipo_equipe VARCHAR(50) NOT NULL DEFAULT '', "
      "parametro INT NOT NULL DEFAULT 0, "
      "sem_criterio INT NOT NULL DEFAULT 0, "
      "somente_idosos_ou_criancas INT NOT NULL DEFAULT 0, "
      "somente_beneficiarios INT NOT NULL DEFAULT 0, "
      "idosos_ou_criancas_beneficiarios INT NOT NULL DEFAULT 0, "
      "insuficientes INT NOT NULL DEFAULT 0, "
      "nao_acompanhado INT NOT NULL DEFAULT 0, "
      "nu_micro_area TEXT[], "
      "nu_ine_no_equipe JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "nu_cnes_no_unidade_saude JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "mensal JSONB NOT NULL DEFAULT '[]'::JSONB, "
      "UNIQUE (cliente, quadrimestre, nu_ine))",
      "ALTER TABLE " + t +
          " ADD COLUMN IF NOT EXISTS nu_micro_area TEXT[],"
          " ADD COLUMN IF NOT EXISTS nu_ine_no_equipe JSONB NOT NULL DEFAULT '{}'::JSONB,"
          " ADD COLUMN IF NOT EXISTS nu_cnes_no_unidade_saude JSONB NOT NULL DEFAULT '{}'::JSONB,"
          " ADD COLUMN IF NOT EXISTS mensal JSONB NOT NULL DEFAULT '[]'::JSONB",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_cache_cad_acomp", suffix, "_lookup") + " ON " + t +
          " (cliente, quadrimestre, nu_ine)",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_cache_cad_acomp", suffix, "_quad_id") + " ON " + t +
          " (quadrimestre, id)",
  });
}

void ensure_cad_acomp_main_table(db::Cursor& cur, const std::string& suffix) {
  // The table has neither a quadrimestre column nor a UNIQUE constraint. Its only key is id, so
  // the database itself accepts two rows for the same co_seq_cidadao and cannot tell which period
  // a row belongs to.
  if (!db::changes_allowed()) return;
  constexpr std::string_view prefix = "tb_dados_vinculo_acomp_talvane";
  constexpr std::string_view index_prefix = "idx_tb_dados_vinculo_acomp_talvane";
  const std::string t = client_table(prefix, suffix);
  // Only builds the text and runs nothing, unlike the helper in create_c_indexes. That lets each
  // index take its place in the list below, before or after the ALTER.
  auto index = [&](std::string_view ending, std::string_view column) {
    return "CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, ending) + " ON " + t + " (" +
           std::string(column) + ")";
  };
  // The order matters for an older table: elegivel_indicador may exist only after the ALTER, so
  // its index comes last, while the first five indexes use columns that the ALTER does not add.
  // The flags default to TRUE, or FALSE for the reasons that exclude, in new tables too, so here a
  // row inserted without them counts as registered and eligible. In new tables of C1 to C3 the
  // same omission leaves the row not eligible.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " ("
      "id SERIAL PRIMARY KEY, "
      "st_recebe_beneficio INTEGER DEFAULT 0, "
      "co_seq_cidadao BIGINT, "
      "nu_cpf TEXT, "
      "nu_cns TEXT, "
      "nu_nis_pis_pasep TEXT, "
      "no_cidadao TEXT, "
      "st_responsavel_familiar INTEGER DEFAULT 0, "
      "nu_cpf_cidadao TEXT, "
      "nu_cns_cidadao TEXT, "
      "dt_nascimento DATE, "
      "beneficio_fci TEXT, "
      "nu_cpf_responsavel TEXT, "
      "nu_cns_responsavel TEXT, "
      "co_dim_tipo_saida_cadastro BIGINT, "
      "co_seq_fat_cad_individual BIGINT, "
      "co_fat_cidadao_pec BIGINT, "
      "dt_fcdt DATE, "
      "dt_fci DATE, "
      "nu_ine TEXT, "
      "no_equipe TEXT, "
      "sg_tipo_equipe TEXT, "
      "nu_ms TEXT, "
      "nu_cnes TEXT, "
      "no_unidade_saude TEXT, "
      "nu_micro_area TEXT, "
      "tem_cadastro_individual BOOLEAN NOT NULL DEFAULT TRUE, "
      "cadastro_sem_saida BOOLEAN NOT NULL DEFAULT TRUE, "
      "vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT TRUE, "
      "fora_area BOOLEAN NOT NULL DEFAULT FALSE, "
      "mudou_territorio BOOLEAN NOT NULL DEFAULT FALSE, "
      "obito BOOLEAN NOT NULL DEFAULT FALSE, "
      "elegivel_indicador BOOLEAN NOT NULL DEFAULT TRUE, "
      "motivo_inelegibilidade TEXT, "
      "count_fai INTEGER DEFAULT 0, "
      "count_fv INTEGER DEFAULT 0, "
      "count_fp INTEGER DEFAULT 0, "
      "count_fao INTEGER DEFAULT 0, "
      "count_fvdt INTEGER DEFAULT 0, "
      "count_fac INTEGER DEFAULT 0, "
      "count_mca INTEGER DEFAULT 0)",
      index("_id", "id"),
      index("_cpf", "nu_cpf"),
      index("_cns", "nu_cns"),
      index("_ine", "nu_ine"),
      index("_cnes", "nu_cnes"),
      "ALTER TABLE " + t +
          " ADD COLUMN IF NOT EXISTS tem_cadastro_individual BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS cadastro_sem_saida BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS fora_area BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS mudou_territorio BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS obito BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS elegivel_indicador BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS motivo_inelegibilidade TEXT,"
          " ADD COLUMN IF NOT EXISTS nu_ms TEXT",
      index("_elegivel", "elegivel_indicador"),
  });
}

// =============================================================================
// Indicators C1 to C3
// =============================================================================

void ensure_orvalis_c1_table(db::Cursor& cur, const std::string& suffix) {
  // Unlike those of C2 and C3, this table records single attendances: it has a date, a
  // professional and a type of demand in each row, and no practice counts or points, so it does
  // not use kCEligibility.
  if (!db::changes_allowed()) return;
  const std::string t = client_table("orvalis_360_c1", suffix);
  // The flags default to FALSE in the CREATE and to TRUE in the ALTER, which fills the rows of an
  // older table. A column keeps the default it was added with, so an insert that leaves a flag out
  // gives FALSE in a new table and TRUE in an upgraded one; a writer gets the same result in both
  // only by setting the flags itself. The upgrade is spelled out because kCEligibilityUpgrade
  // would also add fora_area, mudou_territorio and obito, which this table does not have.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " (" + std::string(kCShared) +
          "dt_atendimento DATE, "
          "nu_cbo TEXT, "
          "no_cbo TEXT, "
          "nu_cns_profissional TEXT, "
          "no_profissional TEXT, "
          "nu_cnes TEXT, "
          "no_unidade_saude TEXT, "
          "nu_ine TEXT, "
          "no_equipe TEXT, "
          "nu_micro_area TEXT, "
          "nu_identificador TEXT, "
          "ds_tipo_atendimento TEXT, "
          "tipo_demanda TEXT, "
          "is_numerador BOOLEAN NOT NULL DEFAULT FALSE, "
          "is_denominador BOOLEAN NOT NULL DEFAULT FALSE, "
          "tem_cadastro_individual BOOLEAN NOT NULL DEFAULT FALSE, "
          "cadastro_sem_saida BOOLEAN NOT NULL DEFAULT FALSE, "
          "vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT FALSE, "
          "elegivel_indicador BOOLEAN NOT NULL DEFAULT FALSE, "
          "motivo_inelegibilidade TEXT, "
          "nu_cns_cidadao TEXT, "
          "nu_cpf_cidadao TEXT, "
          "dt_nascimento DATE, "
          "no_cidadao TEXT, " +
          std::string(kCClosing) + ")",
      "ALTER TABLE " + t +
          " ADD COLUMN IF NOT EXISTS nu_micro_area TEXT,"
          " ADD COLUMN IF NOT EXISTS tem_cadastro_individual BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS cadastro_sem_saida BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS elegivel_indicador BOOLEAN NOT NULL DEFAULT TRUE,"
          " ADD COLUMN IF NOT EXISTS motivo_inelegibilidade TEXT",
  });
  // Has to follow the ALTER above, since two of the five indexes name elegivel_indicador, which an
  // older table gains only there.
  create_c_indexes(cur, "idx_ov360_c1", t, suffix);
}

namespace {

// C2 and C3 without their last upgrade column; the entry points below call them.
void _ensure_orvalis_c2_table_base(db::Cursor& cur, const std::string& suffix) {
  // This test guards the statements of the base layout only. When it returns early,
  // ensure_orvalis_c2_table still goes on to its own test, which asks a different question, before
  // its last ALTER.
  if (!db::changes_allowed()) return;
  const std::string t = client_table("orvalis_360_c2", suffix);
  // The column list is put together from kCShared, the columns of C2, kCEligibility and kCClosing,
  // in that order; the first three end with a comma and the last does not. kCEligibilityUpgrade
  // also ends without one, so a comma is added before the four vaccine counts. Those counts start
  // at 0 in rows stored earlier, which then cannot be told from rows where nothing was found.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " (" + std::string(kCShared) +
          "co_cidadao BIGINT, "
          "no_cidadao TEXT, "
          "nu_cpf_cidadao TEXT, "
          "nu_cns_cidadao TEXT, "
          "dt_nascimento DATE, "
          "dt_dois_anos DATE, "
          "nu_cnes TEXT, "
          "no_unidade_saude TEXT, "
          "nu_ine TEXT, "
          "no_equipe TEXT, "
          "nu_micro_area TEXT, "
          "tipo_equipe TEXT, "
          "count_c2_fai_a INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fai_b INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fai_c INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fp_c INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fac_c INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fvdt_c INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fvdt_30d_d INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fvdt_6m_d INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fv_penta_e INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fv_polio_e INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fv_scr_scrv_e INTEGER NOT NULL DEFAULT 0, "
          "count_c2_fv_pneumo_e INTEGER NOT NULL DEFAULT 0, "
          "pratica_a_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_b_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_c_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_d_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_d_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_e_ok BOOLEAN NOT NULL DEFAULT FALSE, " +
          std::string(kCEligibility) + std::string(kCClosing) + ")",
      "ALTER TABLE " + t + std::string(kCEligibilityUpgrade) +
          ","
          " ADD COLUMN IF NOT EXISTS count_c2_fv_penta_e INTEGER NOT NULL DEFAULT 0,"
          " ADD COLUMN IF NOT EXISTS count_c2_fv_polio_e INTEGER NOT NULL DEFAULT 0,"
          " ADD COLUMN IF NOT EXISTS count_c2_fv_scr_scrv_e INTEGER NOT NULL DEFAULT 0,"
          " ADD COLUMN IF NOT EXISTS count_c2_fv_pneumo_e INTEGER NOT NULL DEFAULT 0",
  });
  // The helper takes the finished table name for the ON clause but the raw suffix for the index
  // names, because it adds an ending before quoting; passing a quoted name there would put the
  // quotes inside the identifier.
  create_c_indexes(cur, "idx_ov360_c2", t, suffix);
}

void _ensure_orvalis_c3_table_base(db::Cursor& cur, const std::string& suffix) {
  // Follows the same pattern as the C2 base: the shared opening, its own columns, then the
  // eligibility flags and the closing key. ensure_orvalis_c3_table is its only caller here and
  // adds the last column.
  if (!db::changes_allowed()) return;
  const std::string t = client_table("orvalis_360_c3", suffix);
  // The ALTER adds the shared eligibility columns and nothing else, so kCEligibilityUpgrade stands
  // alone, without a further comma. A count or practice added to the CREATE would reach new tables
  // only; an existing table needs an ADD COLUMN as well, here or in ensure_orvalis_c3_table.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " (" + std::string(kCShared) +
          "co_cidadao BIGINT, "
          "no_cidadao TEXT, "
          "nu_cpf_cidadao TEXT, "
          "nu_cns_cidadao TEXT, "
          "dt_nascimento DATE, "
          "dt_dum DATE, "
          "dt_parto DATE, "
          "dt_fim_puerperio DATE, "
          "dt_primeira_consulta DATE, "
          "ig_primeira_consulta NUMERIC(6,2), "
          "nu_cnes TEXT, "
          "no_unidade_saude TEXT, "
          "nu_ine TEXT, "
          "no_equipe TEXT, "
          "nu_micro_area TEXT, "
          "tipo_equipe TEXT, "
          "count_c3_fai_b INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fai_i INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fai_c INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fp_c INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fai_d INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fp_d INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fac_d INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fvdt_d INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fvdt_e INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fvdt_j INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fv_dtpa_f INTEGER NOT NULL DEFAULT 0, "
          "count_c3_g_sifilis_1t INTEGER NOT NULL DEFAULT 0, "
          "count_c3_g_hiv_1t INTEGER NOT NULL DEFAULT 0, "
          "count_c3_g_hbv_1t INTEGER NOT NULL DEFAULT 0, "
          "count_c3_g_hcv_1t INTEGER NOT NULL DEFAULT 0, "
          "count_c3_h_sifilis_3t INTEGER NOT NULL DEFAULT 0, "
          "count_c3_h_hiv_3t INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fao_k INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fp_k INTEGER NOT NULL DEFAULT 0, "
          "count_c3_fac_k INTEGER NOT NULL DEFAULT 0, "
          "count_c3_exclusao INTEGER NOT NULL DEFAULT 0, "
          "pratica_a_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_b_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_c_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_d_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_e_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_e_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_f_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_g_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_h_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_i_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_j_ok BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_j_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
          "pratica_k_ok BOOLEAN NOT NULL DEFAULT FALSE, " +
          std::string(kCEligibility) + std::string(kCClosing) + ")",
      "ALTER TABLE " + t + std::string(kCEligibilityUpgrade),
  });
  // The prefix "idx_ov360_c3" is what keeps these five names apart from those of C1 and C2 for the
  // same suffix, as the endings are the same for all three.
  create_c_indexes(cur, "idx_ov360_c3", t, suffix);
}

}  // namespace

void ensure_orvalis_c2_table(db::Cursor& cur, const std::string& suffix) {
  // The base must come first: on a new database the ALTER below would otherwise find no table.
  _ensure_orvalis_c2_table_base(cur, suffix);
  if (!db::schema_changes_allowed()) return;
  // This column is in no CREATE, so new and old tables both get it here. It has no default and
  // accepts NULL: rows stored before it existed read NULL and not 0, so a reader can tell "not
  // counted" from "counted, none found" and must be ready for both.
  cur.execute("ALTER TABLE " + client_table("orvalis_360_c2", suffix) +
              " ADD COLUMN IF NOT EXISTS count_c2_fvdt_total_d INTEGER");
}

void ensure_orvalis_c3_table(db::Cursor& cur, const std::string& suffix) {
  _ensure_orvalis_c3_table_base(cur, suffix);
  // The base call has its own test and may have done nothing; this one decides only about the
  // ALTER that follows.
  if (!db::schema_changes_allowed()) return;
  // As with the last column of C2, rows stored earlier stay NULL. Here that matters because 0 is
  // itself a possible interval in days, so a default of 0 would give those rows a value nobody had
  // worked out.
  cur.execute("ALTER TABLE " + client_table("orvalis_360_c3", suffix) +
              " ADD COLUMN IF NOT EXISTS count_c3_fvdt_e_intervalo_dias INTEGER");
}

// =============================================================================
// Care lines
// =============================================================================

void ensure_orvalis_linha_cuidado_table(db::Cursor& cur, const std::string& suffix) {
  // One table holds the rows of several reports, told apart by the report column, so nearly every
  // key and index below begins with quadrimestre and report. A query that leaves report out can
  // use only the first column of them.
  if (!db::changes_allowed()) return;
  const std::string t = client_table("orvalis_360_linha_cuidado", suffix);
  // Returns text for the list below, so the four indexes it builds are placed after the ALTER
  // statements. "_qre" depends on that, because it names elegivel_indicador.
  auto index = [&](std::string_view ending, std::string_view columns) {
    return "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_linha", suffix, ending) + " ON " + t + " (" +
           std::string(columns) + ")";
  };
  // The UNIQUE key includes report and competencia, so order_by may start again for each report
  // and month, unlike in C1 to C3, where it must be unique in the whole quadrimestre. The second
  // ALTER ends its own list with a comma because kCEligibilityUpgrade begins with a column and not
  // with a comma. In "_qrp" the INCLUDE columns are carried but not ordered, so they answer a
  // query without helping to search. The last table is keyed by quadrimestre and report without
  // escopo, so it keeps one choice for each pair, whatever its scope.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " ("
      "id BIGSERIAL PRIMARY KEY, "
      "quadrimestre TEXT NOT NULL, "
      "report TEXT NOT NULL, "
      "report_label TEXT NOT NULL, "
      "competencia TEXT NOT NULL, "
      "competencia_label TEXT NOT NULL, "
      "mes INTEGER NOT NULL, "
      "ano INTEGER NOT NULL, "
      "competencia_fim DATE NOT NULL, "
      "order_by BIGINT NOT NULL, "
      "co_fat_cidadao_pec BIGINT, "
      "co_cidadao BIGINT, "
      "no_cidadao TEXT, "
      "nu_cpf_cidadao TEXT, "
      "nu_cns_cidadao TEXT, "
      "dt_nascimento DATE, "
      "idade INTEGER, "
      "ds_sexo TEXT, "
      "nu_cnes TEXT, "
      "no_unidade_saude TEXT, "
      "nu_ine TEXT, "
      "no_equipe TEXT, "
      "nu_micro_area TEXT, "
      "tipo_equipe TEXT, "
      "count_a INTEGER NOT NULL DEFAULT 0, "
      "count_b INTEGER NOT NULL DEFAULT 0, "
      "count_c INTEGER NOT NULL DEFAULT 0, "
      "count_d INTEGER NOT NULL DEFAULT 0, "
      "count_e INTEGER NOT NULL DEFAULT 0, "
      "count_f INTEGER NOT NULL DEFAULT 0, "
      "count_visitas_distintas INTEGER NOT NULL DEFAULT 0, "
      "visitas_intervalo_dias INTEGER NOT NULL DEFAULT 0, "
      "pratica_a_ok BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_b_ok BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_c_ok BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_d_ok BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_e_ok BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_f_ok BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_a_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_b_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_c_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_d_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_e_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
      "pratica_f_dispensada BOOLEAN NOT NULL DEFAULT FALSE, "
      "faixa_c7_9_14 BOOLEAN NOT NULL DEFAULT FALSE, "
      "faixa_c7_14_69 BOOLEAN NOT NULL DEFAULT FALSE, "
      "faixa_c7_25_64 BOOLEAN NOT NULL DEFAULT FALSE, "
      "faixa_c7_50_69 BOOLEAN NOT NULL DEFAULT FALSE, "
      "tem_cadastro_individual BOOLEAN NOT NULL DEFAULT FALSE, "
      "cadastro_sem_saida BOOLEAN NOT NULL DEFAULT FALSE, "
      "vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT FALSE, "
      "fora_area BOOLEAN NOT NULL DEFAULT FALSE, "
      "mudou_territorio BOOLEAN NOT NULL DEFAULT FALSE, "
      "obito BOOLEAN NOT NULL DEFAULT FALSE, "
      "elegivel_indicador BOOLEAN NOT NULL DEFAULT FALSE, "
      "motivo_inelegibilidade TEXT, "
      "pontos INTEGER NOT NULL DEFAULT 0, "
      "percentual NUMERIC(6,2) NOT NULL DEFAULT 0, "
      "detalhes JSONB NOT NULL DEFAULT '{}'::JSONB, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "UNIQUE (quadrimestre, report, competencia, order_by))",
      // Practices g to i of the per-person special reports.
      "ALTER TABLE " + t +
          " ADD COLUMN IF NOT EXISTS count_g INTEGER NOT NULL DEFAULT 0,"
          " ADD COLUMN IF NOT EXISTS count_h INTEGER NOT NULL DEFAULT 0,"
          " ADD COLUMN IF NOT EXISTS count_i INTEGER NOT NULL DEFAULT 0,"
          " ADD COLUMN IF NOT EXISTS pratica_g_ok BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS pratica_h_ok BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS pratica_i_ok BOOLEAN NOT NULL DEFAULT FALSE",
      // Older tables: rows stored before eligibility existed count as eligible.
      "ALTER TABLE " + t +
          " ADD COLUMN IF NOT EXISTS faixa_c7_9_14 BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS faixa_c7_14_69 BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS faixa_c7_25_64 BOOLEAN NOT NULL DEFAULT FALSE,"
          " ADD COLUMN IF NOT EXISTS faixa_c7_50_69 BOOLEAN NOT NULL DEFAULT FALSE," +
          std::string(kCEligibilityUpgrade),
      index("_qrc", "quadrimestre, report, competencia"),
      index("_qri", "quadrimestre, report, nu_ine, competencia"),
      index("_qro", "quadrimestre, report, order_by"),
      index("_qre", "quadrimestre, report, elegivel_indicador, competencia"),
      // The lists' choice of one row per person reads only these columns of
      // a report's rows: from the index alone once the rows are vacuumed.
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_linha", suffix, "_qrp") + " ON " + t +
          " (quadrimestre, report) INCLUDE (id, co_cidadao, co_fat_cidadao_pec, competencia, nu_ine)",
      // Each care line's choice of one row per person for the whole
      // municipality, kept by its load with the mark of the rows it read.
      "CREATE TABLE IF NOT EXISTS " + client_table(LINHA_CUIDADO_ESCOLHA_PREFIX, suffix) + " ("
      "quadrimestre TEXT NOT NULL, "
      "report TEXT NOT NULL, "
      "escopo TEXT NOT NULL, "
      "marca TEXT NOT NULL, "
      "ids BIGINT[] NOT NULL, "
      "total BIGINT NOT NULL, "
      "atualizado_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "PRIMARY KEY (quadrimestre, report))",
  });
}

// =============================================================================
// Oral health
// =============================================================================

void ensure_orvalis_bucal_tables(db::Cursor& cur, const std::string& suffix) {
  // Sets up four tables together: the totals per team, the nominal rows behind them, the grouped
  // rows of the B4 list and the mark that goes with those groups. They share the suffix, so one
  // call serves one client.
  if (!db::changes_allowed()) return;
  const std::string agg = client_table("orvalis_360_bucal", suffix);
  const std::string nom = client_table("orvalis_360_bucal_nominal", suffix);
  // The nominal key ends with source_key, so the same source row cannot be stored twice for a
  // report and month, though it may appear under another report. The B4 table has no key, default
  // or NOT NULL: its id is a plain BIGINT that the insert must supply, and repeated rows are
  // accepted, so a rebuild has to remove the old groups itself. Its column order and types follow
  // the list's rows, with percentual an INTEGER there and a NUMERIC elsewhere. The mark table
  // keeps one row per quadrimestre and report.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + agg + " (" + aggregate_columns("NUMERIC(8,2)") + ")",
      "CREATE TABLE IF NOT EXISTS " + nom + " (" + std::string(kNominalColumns) + ")",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_bucal", suffix, "_lookup") + " ON " + agg +
          " (quadrimestre, report, competencia, nu_ine)",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_bucal_nom", suffix, "_lookup") + " ON " + nom +
          " (quadrimestre, report, competencia, nu_ine)",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_bucal_nom", suffix, "_order") + " ON " + nom +
          " (quadrimestre, report, order_by)",
      // One row per child, team and month of the B4 list, as its page
      // groups them, in the columns and types of the list's rows.
      "CREATE TABLE IF NOT EXISTS " + client_table(BUCAL_B4_GRUPOS_PREFIX, suffix) + " (" +
          std::string(kB4GroupColumns) + ")",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_bucal_b4", suffix, "_lookup") + " ON " +
          client_table(BUCAL_B4_GRUPOS_PREFIX, suffix) + " (quadrimestre, report, competencia, nu_ine)",
      "CREATE TABLE IF NOT EXISTS " + client_table(BUCAL_B4_MARCA_PREFIX, suffix) + " ("
      "quadrimestre TEXT NOT NULL, "
      "report TEXT NOT NULL, "
      "marca TEXT NOT NULL, "
      "atualizado_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "PRIMARY KEY (quadrimestre, report))",
  });
}

// =============================================================================
// eMulti
// =============================================================================

void ensure_orvalis_emulti_tables(db::Cursor& cur, const std::string& suffix) {
  // Mirrors the oral-health setup for its first two tables, with the same builders for the
  // columns, so a change in aggregate_columns or kNominalColumns alters new tables of both areas
  // and leaves existing ones as they are.
  if (!db::changes_allowed()) return;
  const std::string agg = client_table("orvalis_360_emulti", suffix);
  const std::string nom = client_table("orvalis_360_emulti_nominal", suffix);
  // The totals take NUMERIC(10,2) for percentual, two digits more than oral health. The "_dt"
  // index puts dt_registro before nu_ine, so it serves a range of dates within one report, over
  // all teams. contado_como_compartilhado is added by ALTER and not in kNominalColumns, because
  // that text also builds the oral-health table, which has no such column. As it can be NULL, a
  // filter written as "= FALSE" or "NOT" leaves out the undecided rows; IS NOT TRUE keeps them.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + agg + " (" + aggregate_columns("NUMERIC(10,2)") + ")",
      "CREATE TABLE IF NOT EXISTS " + nom + " (" + std::string(kNominalColumns) + ")",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_emulti", suffix, "_lookup") + " ON " + agg +
          " (quadrimestre, report, competencia, nu_ine)",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_emulti_nom", suffix, "_lookup") + " ON " + nom +
          " (quadrimestre, report, competencia, nu_ine)",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_emulti_nom", suffix, "_order") + " ON " + nom +
          " (quadrimestre, report, order_by)",
      "CREATE INDEX IF NOT EXISTS " + client_object("idx_ov360_emulti_nom", suffix, "_dt") + " ON " + nom +
          " (quadrimestre, report, dt_registro, nu_ine)",
      // An M2 plain action also recorded as shared, decided by the M2
      // rebuild for the whole quadrimestre; NULL until it has run.
      "ALTER TABLE " + nom + " ADD COLUMN IF NOT EXISTS contado_como_compartilhado BOOLEAN",
  });
}

}  // namespace quorvel::indicators
