// Integral follow-up generation: table definitions.
#include "indicators/integral/schema.hpp"

#include <initializer_list>

#include "db/ddl.hpp"

namespace quorvel::indicators {

namespace {

// Puts the public schema in front of the name db::client_table builds, so the statements do not
// depend on the session's search_path. The db:: qualifier on the inner call is needed: without it
// the function would call itself.
std::string client_table(std::string_view prefix, const std::string& suffix) {
  return "public." + db::client_table(prefix, suffix);
}

// The ending joins the suffix before the name is built, so quote_ident receives the finished index
// name as one identifier. No schema goes in front, because PostgreSQL accepts none in CREATE INDEX
// and places the index in the schema of its table.
std::string client_object(std::string_view prefix, const std::string& suffix, std::string_view ending) {
  return db::quote_ident(db::client_table_name(prefix, suffix + std::string(ending)));
}

// "c2", "r2", "cr2", ...: the report key up to its first underscore.
std::string report_prefix(std::string_view report) { return std::string(report.substr(0, report.find('_'))); }

// Columns that open both the C2 and the C3 data tables.
constexpr std::string_view kDataHead =
    "id BIGSERIAL PRIMARY KEY, "
    "generation_id TEXT NOT NULL, "
    "published BOOLEAN NOT NULL DEFAULT FALSE, "
    "quadrimestre TEXT NOT NULL, "
    "data_corte DATE NOT NULL, "
    "quadrimestre_vinculo TEXT, "
    "competencia TEXT NOT NULL, "
    "competencia_label TEXT NOT NULL, "
    "order_by BIGINT NOT NULL, "
    "co_fat_cidadao_pec BIGINT, "
    "co_cidadao BIGINT, "
    "no_cidadao TEXT, "
    "nu_cpf_cidadao TEXT, "
    "nu_cns_cidadao TEXT, "
    "dt_nascimento DATE, ";

// Comes after the date columns in which C2 and C3 differ. Like the other inner pieces it must
// close with ", ", since the pieces are simply concatenated. elegivel_indicador defaults to FALSE,
// so a row written without it counts as not eligible.
constexpr std::string_view kDataTeamAndEligibility =
    "nu_cnes TEXT, "
    "no_unidade_saude TEXT, "
    "nu_ine TEXT, "
    "no_equipe TEXT, "
    "nu_micro_area TEXT, "
    "tipo_equipe TEXT, "
    "tem_cadastro_individual BOOLEAN NOT NULL DEFAULT FALSE, "
    "cadastro_sem_saida BOOLEAN NOT NULL DEFAULT FALSE, "
    "vinculado_equipe_valida BOOLEAN NOT NULL DEFAULT FALSE, "
    "fora_area BOOLEAN NOT NULL DEFAULT FALSE, "
    "mudou_territorio BOOLEAN NOT NULL DEFAULT FALSE, "
    "obito BOOLEAN NOT NULL DEFAULT FALSE, "
    "elegivel_indicador BOOLEAN NOT NULL DEFAULT FALSE, "
    "motivo_inelegibilidade TEXT, ";

// Closes both column lists, hence no separator at the end. The UNIQUE clause must stay last,
// because declared_columns stops reading there, and NUMERIC(6,2) must keep no blank after its
// comma, because declared_columns cuts the text at ", ".
constexpr std::string_view kDataTail =
    "status_praticas JSONB NOT NULL DEFAULT '{}'::JSONB, "
    "acoes_sugeridas JSONB NOT NULL DEFAULT '[]'::JSONB, "
    "total_alcancadas INTEGER NOT NULL DEFAULT 0, "
    "total_ainda_possiveis INTEGER NOT NULL DEFAULT 0, "
    "total_prazo_perdido INTEGER NOT NULL DEFAULT 0, "
    "pontos INTEGER NOT NULL DEFAULT 0, "
    "percentual NUMERIC(6,2) NOT NULL DEFAULT 0, "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
    "UNIQUE (generation_id, quadrimestre, order_by)";

// Gives several columns the same declaration: "status_a" and "status_b" with "TEXT NOT NULL" yield
// "status_a TEXT NOT NULL, status_b TEXT NOT NULL, ". The separator after the last name means that
// another column or a constraint has to follow.
std::string declare_all(std::initializer_list<std::string_view> names, std::string_view declaration) {
  std::string out;
  for (auto name : names) {
    out += name;
    out += ' ';
    out += declaration;
    out += ", ";
  }
  return out;
}

// This text is both the body of CREATE TABLE and the source of C2_INTEGRAL_INSERT_COLUMNS, so a
// column added here also joins the columns a page writes. The status columns carry no default: an
// insert that omits one is rejected.
std::string c2_columns() {
  return std::string(kDataHead) + "dt_dois_anos DATE, " + std::string(kDataTeamAndEligibility) +
         declare_all({"count_c2_fai_a", "count_c2_fai_b", "count_c2_fai_c", "count_c2_fp_c", "count_c2_fac_c",
                      "count_c2_fvdt_c", "count_c2_fvdt_30d_d", "count_c2_fvdt_6m_d", "count_c2_fv_penta_e",
                      "count_c2_fv_polio_e", "count_c2_fv_scr_scrv_e", "count_c2_fv_pneumo_e"},
                     "INTEGER NOT NULL DEFAULT 0") +
         declare_all({"pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_d_dispensada",
                      "pratica_e_ok"},
                     "BOOLEAN NOT NULL DEFAULT FALSE") +
         declare_all({"status_a", "status_b", "status_c", "status_d", "status_e"}, "TEXT NOT NULL") +
         std::string(kDataTail);
}

// Parallel to c2_columns, with the pregnancy dates in place of dt_dois_anos. fim_gestacao_estimado
// defaults to TRUE here but to FALSE in the special tables (special_declaration), so the two
// declarations are not interchangeable.
std::string c3_columns() {
  return std::string(kDataHead) +
         "dt_dum DATE, "
         "dt_parto DATE, "
         "fim_gestacao_estimado BOOLEAN NOT NULL DEFAULT TRUE, "
         "dt_fim_puerperio DATE, "
         "dt_primeira_consulta DATE, "
         "ig_primeira_consulta NUMERIC(6,2), " +
         std::string(kDataTeamAndEligibility) +
         declare_all({"count_c3_fai_b", "count_c3_fai_i", "count_c3_fai_c", "count_c3_fp_c", "count_c3_fai_d",
                      "count_c3_fp_d", "count_c3_fac_d", "count_c3_fvdt_d", "count_c3_fvdt_e", "count_c3_fvdt_j",
                      "count_c3_fv_dtpa_f", "count_c3_g_sifilis_1t", "count_c3_g_hiv_1t", "count_c3_g_hbv_1t",
                      "count_c3_g_hcv_1t", "count_c3_h_sifilis_3t", "count_c3_h_hiv_3t", "count_c3_fao_k",
                      "count_c3_fp_k", "count_c3_fac_k", "count_c3_exclusao"},
                     "INTEGER NOT NULL DEFAULT 0") +
         declare_all({"pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_e_ok",
                      "pratica_e_dispensada", "pratica_f_ok", "pratica_g_ok", "pratica_h_ok", "pratica_i_ok",
                      "pratica_j_ok", "pratica_j_dispensada", "pratica_k_ok"},
                     "BOOLEAN NOT NULL DEFAULT FALSE") +
         declare_all({"status_a", "status_b", "status_c", "status_d", "status_e", "status_f", "status_g", "status_h",
                      "status_i", "status_j", "status_k"},
                     "TEXT NOT NULL") +
         std::string(kDataTail);
}

// The data table of C2 or C3 with its three indexes.
void ensure_data_table(db::Cursor& cur, std::string_view prefix, const std::string& suffix,
                       const std::string& columns) {
  // For prefix "c2" this gives "orvalis_360_c2_integral" for the table and "idx_ov360_c2_integral"
  // for its indexes, before the client suffix is added.
  const std::string table_prefix = "orvalis_360_" + std::string(prefix) + "_integral";
  const std::string index_prefix = "idx_ov360_" + std::string(prefix) + "_integral";
  const std::string t = client_table(table_prefix, suffix);
  // The table comes first because the indexes refer to it. IF NOT EXISTS leaves an existing table
  // as it stands, so a column newly added to the declaration does not reach it through this
  // statement.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + t + " (" + columns + ")",
      "CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, "_quad_pub") + " ON " + t +
          " (quadrimestre, published, elegivel_indicador)",
      "CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, "_team") + " ON " + t +
          " (quadrimestre, published, nu_ine)",
      "CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, "_gen_order") + " ON " + t +
          " (generation_id, order_by)",
  });
}

// substr stops at the end of the text, so a text shorter than the head compares unequal instead of
// reading past its end.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// The 76 columns of the special integral data tables (besides id and
// created_at), in table order.
const std::array<std::string_view, 76>& SPECIAL_INSERT_COLUMNS() {
  // special_columns declares the table from this order, and the insert columns are read back from
  // that. The array size must match the list: surplus names do not compile, while missing ones
  // would leave empty names at the end.
  static const std::array<std::string_view, 76> columns = {
      "generation_id", "published", "quadrimestre", "data_corte", "quadrimestre_vinculo", "competencia",
      "competencia_label", "order_by", "co_fat_cidadao_pec", "co_cidadao", "no_cidadao", "nu_cpf_cidadao",
      "nu_cns_cidadao", "dt_nascimento", "dt_dois_anos", "dt_dum", "dt_parto", "fim_gestacao_estimado",
      "dt_fim_puerperio", "dt_primeira_consulta", "ig_primeira_consulta", "nu_cnes", "no_unidade_saude", "nu_ine",
      "no_equipe", "nu_micro_area", "tipo_equipe", "tem_cadastro_individual", "cadastro_sem_saida",
      "vinculado_equipe_valida", "fora_area", "mudou_territorio", "obito", "elegivel_indicador",
      "motivo_inelegibilidade", "avaliado_no_quadrimestre", "visitas_intervalo_dias",
      "count_a", "count_b", "count_c", "count_d", "count_e", "count_f", "count_g", "count_h", "count_i",
      "pratica_a_ok", "pratica_b_ok", "pratica_c_ok", "pratica_d_ok", "pratica_e_ok", "pratica_f_ok",
      "pratica_g_ok", "pratica_h_ok", "pratica_i_ok", "pratica_j_ok", "pratica_k_ok",
      "status_a", "status_b", "status_c", "status_d", "status_e", "status_f", "status_g", "status_h", "status_i",
      "status_j", "status_k",
      "status_praticas", "acoes_sugeridas", "total_alcancadas", "total_ainda_possiveis", "total_prazo_perdido",
      "pontos", "percentual", "detalhes",
  };
  return columns;
}

// Declaration of one special-table column by its family (first rule that matches).
std::string special_declaration(std::string_view name) {
  // "pratica_a_ok" has 12 characters: 8 of head, the letter at index 8 and "_ok" from index 9. The
  // length is tested first, which keeps substr(9) and name[8] within the text.
  const bool practice_flag = name.size() == 12 && starts_with(name, "pratica_") && name.substr(9) == "_ok" &&
                             name[8] >= 'a' && name[8] <= 'k';
  if (practice_flag || one_of(name, {"published", "tem_cadastro_individual", "cadastro_sem_saida",
                                     "vinculado_equipe_valida", "fora_area", "mudou_territorio", "obito",
                                     "elegivel_indicador", "avaliado_no_quadrimestre", "fim_gestacao_estimado"})) {
    return "BOOLEAN NOT NULL DEFAULT FALSE";
  }
  // Tested by exact name because the last rule would otherwise make these columns nullable, and
  // generation_id and quadrimestre are part of the table's UNIQUE key.
  if (one_of(name, {"generation_id", "quadrimestre", "competencia", "competencia_label"})) return "TEXT NOT NULL";
  if (name == "order_by") return "BIGINT NOT NULL";
  if (one_of(name, {"co_fat_cidadao_pec", "co_cidadao"})) return "BIGINT";
  // "count_a" has 7 characters with its letter at index 6. Only a to i match, while the practice
  // flags and statuses run on to k.
  const bool count_letter = name.size() == 7 && starts_with(name, "count_") && name[6] >= 'a' && name[6] <= 'i';
  if (count_letter || one_of(name, {"visitas_intervalo_dias", "total_alcancadas", "total_ainda_possiveis",
                                    "total_prazo_perdido", "pontos"})) {
    return "INTEGER NOT NULL DEFAULT 0";
  }
  // status_praticas shares the head of the letter statuses but holds JSON, so it is left out here
  // and taken by the next rule.
  if (starts_with(name, "status_") && name != "status_praticas") return "TEXT NOT NULL DEFAULT 'ainda_nao_aplicavel'";
  if (one_of(name, {"status_praticas", "detalhes"})) return "JSONB NOT NULL DEFAULT '{}'::JSONB";
  if (name == "acoes_sugeridas") return "JSONB NOT NULL DEFAULT '[]'::JSONB";
  // Needs its own rule: the name does not begin with "dt_" and would otherwise end up as TEXT. The
  // "dt_" dates may be null, this one may not.
  if (name == "data_corte") return "DATE NOT NULL";
  if (starts_with(name, "dt_")) return "DATE";
  if (one_of(name, {"percentual", "ig_primeira_consulta"})) return "NUMERIC(8,2)";
  // Whatever no rule above names becomes nullable text, such as nu_ine or motivo_inelegibilidade.
  // A new column of another type therefore needs a rule of its own, or it lands here without any
  // error.
  return "TEXT";
}

std::string special_columns() {
  // Here the separator precedes each column instead of following it, since id opens the list and
  // the constraint closes it.
  std::string out = "id BIGSERIAL PRIMARY KEY";
  for (auto name : SPECIAL_INSERT_COLUMNS()) {
    out += ", " + db::quote_ident(name) + " " + special_declaration(name);
  }
  out += ", created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), UNIQUE (generation_id, quadrimestre, order_by)";
  return out;
}

// The (name, element type) pairs of a column declaration list, in order.
std::vector<BatchColumn> declared_columns(const std::string& declarations) {
  std::vector<BatchColumn> out;
  std::size_t at = 0;
  while (at < declarations.size()) {
    // A cut is made at comma plus blank only, so the comma inside NUMERIC(6,2) does not split a
    // declaration. A default value containing ", " would.
    std::size_t end = declarations.find(", ", at);
    if (end == std::string::npos) end = declarations.size();
    const std::string item = declarations.substr(at, end - at);
    // For the last item this moves past the end of the text, which ends the loop.
    at = end + 2;
    // The constraint has ", " between its own columns; reading on would turn "quadrimestre" and
    // "order_by)" into items.
    if (item.rfind("UNIQUE", 0) == 0) break;
    const std::size_t blank = item.find(' ');
    std::string name = item.substr(0, blank);
    // special_columns passes its names through quote_ident, whereas the C2 and C3 lists write them
    // bare. Removing the quotes gives the same plain name for both.
    if (name.size() > 1 && name.front() == '"') name = name.substr(1, name.size() - 2);
    // The database fills these two itself, from the sequence and from NOW().
    if (name == "id" || name == "created_at") continue;
    // Takes the first word after the name, up to a blank or parenthesis: "percentual NUMERIC(6,2)
    // NOT NULL" gives NUMERIC. When nothing follows, as in "dt_parto DATE", the oversized length
    // is cut by substr at the end of the item. A type of two words would lose its second.
    std::string type = item.substr(blank + 1, item.find_first_of(" (", blank + 1) - blank - 1);
    // The cast to unsigned char is required, as tolower is undefined for negative char values.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({name, type});
  }
  return out;
}

}  // namespace

const std::vector<BatchColumn>& C2_INTEGRAL_INSERT_COLUMNS() {
  // Parsed once, on the first call, and kept for the life of the process, so the returned
  // reference stays valid. Deriving the list from the table's own declaration keeps names, order
  // and types in step with it.
  static const std::vector<BatchColumn> v = declared_columns(c2_columns());
  return v;
}

const std::vector<BatchColumn>& C3_INTEGRAL_INSERT_COLUMNS() {
  static const std::vector<BatchColumn> v = declared_columns(c3_columns());
  return v;
}

const std::vector<BatchColumn>& SPECIAL_INTEGRAL_INSERT_COLUMNS() {
  static const std::vector<BatchColumn> v = declared_columns(special_columns());
  return v;
}

void ensure_integral_tables(db::Cursor& cur, const std::string& suffix) {
  // Outside a schema change nothing is sent at all, not even the IF NOT EXISTS statements.
  if (!db::changes_allowed()) return;
  const std::string meta = client_table("orvalis_360_integral_geracoes", suffix);
  // The partial unique index allows one published generation per report and quadrimestre, with any
  // number of unpublished ones beside it. PostgreSQL checks it as rows change, so the old
  // generation must lose its published mark before the new one gets it.
  db::run_on(cur, {
      "CREATE TABLE IF NOT EXISTS " + meta + " ("
      "report TEXT NOT NULL, "
      "quadrimestre TEXT NOT NULL, "
      "generation_id TEXT NOT NULL, "
      "data_corte DATE NOT NULL, "
      "status TEXT NOT NULL DEFAULT 'running', "
      "last_id BIGINT NOT NULL DEFAULT 0, "
      "page_rows INTEGER NOT NULL DEFAULT 0, "
      "total_rows BIGINT NOT NULL DEFAULT 0, "
      "published BOOLEAN NOT NULL DEFAULT FALSE, "
      "message TEXT, "
      "started_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "published_at TIMESTAMPTZ, "
      "PRIMARY KEY (report, quadrimestre, generation_id))",
      "CREATE UNIQUE INDEX IF NOT EXISTS " + client_object("uq_ov360_integral_ger_pub", suffix, "") + " ON " + meta +
          " (report, quadrimestre) WHERE published = TRUE",
  });
  ensure_data_table(cur, "c2", suffix, c2_columns());
  ensure_data_table(cur, "c3", suffix, c3_columns());
  ensure_special_integral_tables(cur, suffix);
}

void ensure_special_integral_tables(db::Cursor& cur, const std::string& suffix) {
  // Repeated from ensure_integral_tables because this function can also be called by itself.
  if (!db::changes_allowed()) return;
  const std::string columns = special_columns();
  for (auto report : SPECIAL_INTEGRAL_REPORTS) {
    // "cr2_acompanhamento_integral" gives "cr2", hence the table "orvalis_360_cr2_integral" plus
    // suffix. Two reports with the same text before the first underscore would share one table.
    const std::string prefix = report_prefix(report);
    const std::string table_prefix = "orvalis_360_" + prefix + "_integral";
    const std::string index_prefix = "idx_ov360_" + prefix + "_integral";
    const std::string t = client_table(table_prefix, suffix);
    // The first index ends in "_quad", where C2 and C3 use "_quad_pub" for the same columns. IF
    // NOT EXISTS goes by name alone, so renaming it would build a second index beside the old one.
    db::run_on(cur, {
        "CREATE TABLE IF NOT EXISTS " + t + " (" + columns + ")",
        "CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, "_quad") + " ON " + t +
            " (quadrimestre, published, elegivel_indicador)",
        "CREATE INDEX IF NOT EXISTS " + client_object(index_prefix, suffix, "_team") + " ON " + t +
            " (quadrimestre, published, nu_ine)",
    });
  }
}

}  // namespace quorvel::indicators
