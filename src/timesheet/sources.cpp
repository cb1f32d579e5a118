/*
 * Builds the SQL text and parameters that turn one month of the PEC's fact tables into uniform
 * time-sheet rows. _compile_source_union picks a table for each source, has _source_select write
 * its SELECT and joins them with UNION ALL. When an identity level is asked for,
 * _attach_monthly_identity wraps that union in CTEs that resolve professionals, and at the full
 * level citizens, to one canonical key each. Metadata decides which columns and joins appear, so a
 * schema without an optional column still gives a valid statement. Placeholders are written as
 * "$?" in the order of the parameters, and number_placeholders gives them their numbers.
 */
#include "timesheet/sources.hpp"

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "vaccination/search.hpp"

namespace quorvel::timesheet {

// Tables are listed by preference: the first one found in the metadata is read and the others are
// ignored. The key selects the special rules in _source_select and starts every record id, and the
// group "cadastro" switches on the filter on automatically generated records.
const std::vector<Source> SOURCES = {
    {"cadastro_domiciliar", "Cadastro domiciliar e territorial", "cadastro", {"tb_fat_cad_domiciliar"}},
    {"cadastro_individual", "Cadastro individual", "cadastro", {"tb_fat_cad_individual"}},
    {"atendimento_domiciliar", "Atendimento domiciliar", "producao", {"tb_fat_atendimento_domiciliar"}},
    {"atendimento_individual", "Atendimento individual", "producao", {"tb_fat_atendimento_individual"}},
    {"odontologico", "Atendimento odontológico individual", "producao", {"tb_fat_atendimento_odonto"}},
    {"atividade_coletiva", "Atividade coletiva", "producao", {"tb_fat_atividade_coletiva"}},
    {"elegibilidade", "Avaliação de elegibilidade e admissão", "producao", {"tb_fat_avaliacao_elegibilidade"}},
    {"consumo_alimentar", "Marcadores de consumo alimentar", "producao",
     {"tb_fat_marca_consumo_alimnt", "tb_fat_marcador_consumo_alimentar"}},
    {"procedimentos", "Procedimentos individualizados", "producao", {"tb_fat_proced_atend"}},
    {"zika", "Síndrome neurológica por Zika / Microcefalia", "producao",
     {"tb_fat_complementar", "tb_fat_sindrome_neuro_zika"}},
    {"vacinacao", "Vacinação", "producao", {"tb_fat_vacinacao"}},
    {"visitas", "Visita domiciliar e territorial", "producao", {"tb_fat_visita_domiciliar"}},
};

namespace {

// One organisational attribute of a record. The key is also the SQL alias of the joined table, so
// it must be a valid identifier and must not clash with f, prof, cdd or visita_tipo. A null
// code_column goes with a null prefix, as the prefix is read only when there is a code.
struct Dimension {
  const char* key;
  const char* field;
  const char* table;
  const char* pk;
  const char* name_column;
  const char* code_column;  // nullptr: none
  const char* prefix;
};
const Dimension ORGANISATION[] = {
    {"unidade", "co_dim_unidade_saude", "tb_dim_unidade_saude", "co_seq_dim_unidade_saude", "no_unidade_saude", "nu_cnes", "cnes:"},
    {"equipe", "co_dim_equipe", "tb_dim_equipe", "co_seq_dim_equipe", "no_equipe", "nu_ine", "ine:"},
    {"cbo", "co_dim_cbo", "tb_dim_cbo", "co_seq_dim_cbo", "no_cbo", "nu_cbo", "cbo:"},
    {"periodo", "co_dim_turno", "tb_dim_turno", "co_seq_dim_turno", "ds_turno", nullptr, nullptr},
};

std::string join_list(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The finished sheet's columns in order. The non-deferred select of _source_select and the last
// SELECT of _attach_monthly_identity give the same names in the same order, so a change here has
// to be made in all three places.
constexpr const char* TIME_SHEET_COLUMNS[] = {"record_id",  "day",        "professional_id", "professional_name",
                                              "professional_filter", "patient_key", "type_label", "period_label",
                                              "unit_label", "unit_value", "team_label", "team_value",
                                              "cbo_label",  "cbo_value"};

}  // namespace

// The match is exact: "Full" or an empty text throws instead of falling back to a level.
IdentityLevel identity_level(std::string_view text) {
  if (text == "full") return IdentityLevel::full;
  if (text == "professional") return IdentityLevel::professional;
  if (text == "none") return IdentityLevel::none;
  throw common::InvalidValue("Nível de identidade inválido.");
}

// Offers the column with the suffix _1 ahead of the plain one, for example co_dim_equipe_1 before
// co_dim_equipe. An empty result means that the fact column or the dimension's key is absent, and
// the caller then uses NULL expressions in place of the alias. The LEFT JOIN keeps records whose
// dimension row is not found.
std::string _dimension_join(const ColumnSet& columns, const Metadata& metadata, std::string_view field,
                            std::string_view table, std::string_view pk, std::string_view alias) {
  const std::string with_suffix = std::string(field) + "_1";
  const auto column = _field(columns, {with_suffix, field});
  if (!column || !metadata.has(table, pk)) return "";
  return "LEFT JOIN public." + _identifier(table) + " " + std::string(alias) + " ON " + std::string(alias) + "." +
         _identifier(pk) + " = f." + _identifier(*column);
}

// Writes one source's SELECT, or returns nullopt when the table has no day column or no way to
// reach the professional, which the caller reports as a missing source. With defer_identity the
// raw documents are selected, for _attach_monthly_identity to resolve; without it the identity
// columns are NULL and the row already has its final shape.
std::optional<SourceSelect> _source_select(const Source& source, std::string_view table, const Metadata& metadata,
                                           const std::optional<std::vector<std::string>>& allowed_ines,
                                           IdentityLevel level, bool defer_identity) {
  const bool patient = level == IdentityLevel::full;
  const ColumnSet& cols = metadata.of(table);
  if (!cols.count("co_dim_tempo")) return std::nullopt;
  const auto prof_column = _field(cols, {"co_dim_profissional_1", "co_dim_profissional"});
  if (!prof_column || !metadata.has("tb_dim_profissional", "co_seq_dim_profissional")) return std::nullopt;

  // An inner join: a record whose professional is not in the dimension does not enter the sheet.
  std::vector<std::string> joins{"JOIN public.tb_dim_profissional prof ON prof.co_seq_dim_profissional = f." +
                                 _identifier(*prof_column)};
  // This must stay the first condition with placeholders, because the caller adds the month's
  // first and last day before the team list. Both ends are included.
  std::vector<std::string> where{"f.co_dim_tempo BETWEEN $? AND $?"};
  std::string type_label = _literal(source.label);
  std::string gate = "TRUE";
  if (source.key == "visitas") {
    type_label = _literal("Visita sem tipo informado");
    // The gate says when a visit may name a citizen. If the visit type cannot be looked up it
    // stays FALSE, so visits still give rows but carry no patient.
    gate = "FALSE";
    if (cols.count("nu_uuid_ficha") && metadata.has("tb_visita_domiciliar_acs", "co_tipo_visita") &&
        metadata.has("tb_visita_domiciliar_acs", "co_unico_visita_domiciliar")) {
      joins.push_back(
          "LEFT JOIN public.tb_visita_domiciliar_acs visita_tipo ON visita_tipo.co_unico_visita_domiciliar = "
          "f.nu_uuid_ficha");
      // Only type 1 keeps its citizen. A visit of type 2, or one without a match in the LEFT JOIN,
      // still gives a row with its own label, but its patient columns are NULL.
      gate = "visita_tipo.co_tipo_visita = 1";
      type_label =
          "CASE visita_tipo.co_tipo_visita WHEN 1 THEN 'Visita ao cidadão' WHEN 2 THEN 'Visita domiciliar à família'"
          " WHEN 3 THEN 'Visita ao imóvel' ELSE 'Visita sem tipo informado' END";
    }
  }
  if ((source.key == "atividade_coletiva" || source.key == "elegibilidade" || source.key == "zika") &&
      cols.count("nu_uuid_ficha")) {
    where.push_back("f.nu_uuid_ficha IS NOT NULL");
  }
  // A NULL flag is not equal to 0, so such rows are left out as well.
  if (source.group == "cadastro" && cols.count("st_gerado_automaticamente")) where.push_back("f.st_gerado_automaticamente = 0");
  if (source.key == "cadastro_domiciliar" && cols.count("st_ativo")) where.push_back("f.st_ativo = 1");

  int ine_params = 0;
  std::map<std::string, std::pair<std::string, std::string>> dims;  // key -> (label, value)
  for (const auto& d : ORGANISATION) {
    const std::string join = _dimension_join(cols, metadata, d.field, d.table, d.pk, d.key);
    const bool joined = !join.empty();
    if (joined) joins.push_back(join);
    const std::string alias = d.key;
    // Blank names become NULL, so that the COALESCE below can move on to the code and then to 'Não
    // informado'.
    const std::string name = joined && metadata.has(d.table, d.name_column)
                                 ? "NULLIF(BTRIM(" + alias + "." + _identifier(d.name_column) + "::TEXT), '')"
                                 : "NULL::TEXT";
    // A code of '-' counts as no code, like a blank one.
    const std::string code = joined && d.code_column && metadata.has(d.table, d.code_column)
                                 ? "NULLIF(NULLIF(BTRIM(" + alias + "." + _identifier(d.code_column) + "::TEXT), ''), '-')"
                                 : "NULL::TEXT";
    if (d.code_column) {
      const std::string label = "COALESCE(" + name + ", " + code + ", 'Não informado')";
      // In SQL a NULL code makes prefix || code NULL, so the value falls back to the label. A unit
      // with code 123 gives 'cnes:123'; one with only the name 'Centro' gives 'label:Centro'; one
      // with neither gives 'label:Não informado'.
      dims[d.key] = {label, "COALESCE(" + _literal(d.prefix) + " || " + code + ", 'label:' || " + label + ")"};
    } else {
      dims[d.key] = {"COALESCE(" + name + ", 'Não informado')", ""};
    }
    // A present but empty team list still restricts; only an absent one means no restriction.
    if (std::string_view(d.key) == "equipe" && allowed_ines) {
      if (joined && metadata.has("tb_dim_equipe", "nu_ine")) {
        where.push_back("BTRIM(equipe.nu_ine::TEXT) = ANY($?::TEXT[])");
        // Tells the caller to add one more parameter for this source. It must be set exactly when
        // the placeholder is written, or all later placeholders would take the wrong values. The
        // FALSE branch writes none: when teams cannot be checked, the source gives no rows rather
        // than those of every team.
        ine_params = 1;
      } else {
        where.push_back("FALSE");
      }
    }
  }

  ColumnSet citizen_cols;
  if (patient) {
    // Without this join citizen_cols stays empty, and the documents of the citizen row, pec_cpf
    // and pec_cns, stay NULL.
    if (cols.count("co_fat_cidadao_pec") && metadata.has("tb_fat_cidadao_pec", "co_seq_fat_cidadao_pec")) {
      joins.push_back("LEFT JOIN public.tb_fat_cidadao_pec cdd ON cdd.co_seq_fat_cidadao_pec = f.co_fat_cidadao_pec");
      citizen_cols = metadata.of("tb_fat_cidadao_pec");
    }
  }
  // Typed NULLs hold the place of whatever cannot be read, because UNION ALL needs the same
  // columns with matching types from every source.
  std::string cpf = "NULL::TEXT", cns = "NULL::TEXT", pec_id = "NULL::TEXT", pec_cpf = "NULL::TEXT",
              pec_cns = "NULL::TEXT";
  if (patient) {
    cpf = _document_expr(cols, citizen_cols, {"nu_cpf_cidadao", "nu_cpf"}, 11);
    cns = _document_expr(cols, citizen_cols, {"nu_cns_cidadao", "nu_cns"}, 15);
    // Zero and negative references are taken as no citizen.
    if (cols.count("co_fat_cidadao_pec")) pec_id = "CASE WHEN f.co_fat_cidadao_pec > 0 THEN f.co_fat_cidadao_pec::TEXT END";
    if (auto c = _field(citizen_cols, {"nu_cpf", "nu_cpf_cidadao"})) pec_cpf = _normalized_column("cdd", *c, 11);
    if (auto c = _field(citizen_cols, {"nu_cns", "nu_cns_cidadao"})) pec_cns = _normalized_column("cdd", *c, 15);
    if (source.key == "visitas") {
      // Every citizen expression is wrapped, since a single one left out would be enough to give
      // the visit a patient key.
      for (std::string* e : {&cpf, &cns, &pec_id, &pec_cpf, &pec_cns}) *e = "CASE WHEN " + gate + " THEN (" + *e + ") END";
    }
  }
  const std::string prof_cpf =
      metadata.has("tb_dim_profissional", "nu_cpf") ? _normalized_column("prof", "nu_cpf", 11) : "NULL::TEXT";
  const std::string prof_cns =
      metadata.has("tb_dim_profissional", "nu_cns") ? _normalized_column("prof", "nu_cns", 15) : "NULL::TEXT";
  // The fallback uses the dimension key, so a professional without a name still shows as, say,
  // 'Profissional #42'.
  const std::string prof_name =
      metadata.has("tb_dim_profissional", "no_profissional")
          ? "COALESCE(NULLIF(BTRIM(prof.no_profissional::TEXT), ''), 'Profissional #' || prof.co_seq_dim_profissional::TEXT)"
          : "'Profissional #' || prof.co_seq_dim_profissional::TEXT";

  // The row key is the primary key known to the metadata, else the first column starting with
  // co_seq_fat_, else the physical row position ctid.
  std::optional<std::string> key_column;
  if (auto pk = metadata.pks.find(table); pk != metadata.pks.end()) {
    key_column = pk->second;
  } else {
    for (const auto& c : cols) {  // the set is ordered, so the first match is the alphabetically first
      if (c.rfind("co_seq_fat_", 0) == 0) {
        key_column = c;
        break;
      }
    }
  }
  // Puts the source key in front, because row numbers repeat between fact tables: row 15 of visits
  // becomes 'visitas:1:15' and row 15 of vaccination 'vacinacao:1:15'.
  const std::string record_id = _literal(std::string(source.key) + ":1:") + " || " +
                                (key_column ? "f." + _identifier(*key_column) + "::TEXT" : std::string("f.ctid::TEXT"));

  // These are references into the map; looking up the next key does not invalidate them.
  const auto& [unit_label, unit_value] = dims["unidade"];
  const auto& [team_label, team_value] = dims["equipe"];
  const auto& [cbo_label, cbo_value] = dims["cbo"];
  const std::string& period_label = dims["periodo"].first;
  std::vector<std::string> select{record_id + " AS record_id", "f.co_dim_tempo::INT AS day"};
  if (defer_identity) {
    // The names here are the ones _attach_monthly_identity reads from pre_raw, and their order
    // must be the same for every source, since UNION ALL matches columns by position.
    select.insert(select.end(), {"prof.co_seq_dim_profissional::TEXT AS professional_dim_id",
                                 prof_name + " AS professional_name", prof_cpf + " AS prof_cpf",
                                 prof_cns + " AS prof_cns", pec_id + " AS pec_id", cpf + " AS cpf", cns + " AS cns",
                                 pec_cpf + " AS pec_cpf", pec_cns + " AS pec_cns"});
  } else {
    select.insert(select.end(), {"NULL::TEXT AS professional_id", prof_name + " AS professional_name",
                                 "NULL::TEXT AS professional_filter", "NULL::TEXT AS patient_key"});
  }
  select.insert(select.end(), {type_label + " AS type_label", period_label + " AS period_label",
                               unit_label + " AS unit_label", unit_value + " AS unit_value",
                               team_label + " AS team_label", team_value + " AS team_value",
                               cbo_label + " AS cbo_label", cbo_value + " AS cbo_value"});
  SourceSelect out;
  out.sql = "SELECT " + join_list(select, ", ") + " FROM public." + _identifier(table) + " f " + join_list(joins, " ") +
            " WHERE " + join_list(where, " AND ");
  out.key_column = key_column;
  out.ine_params = ine_params;
  return out;
}

// Builds the CTEs that map each document of a professional to one canonical key, or "" when the
// dimension has no key column. with_keyword is false when the text continues a WITH list that is
// already open.
std::string _professional_identity_prefix(const Metadata& metadata, bool with_keyword) {
  if (!metadata.has("tb_dim_profissional", "co_seq_dim_profissional")) return "";
  const std::string cpf =
      metadata.has("tb_dim_profissional", "nu_cpf") ? _normalized_column("p", "nu_cpf", 11) : "NULL::TEXT";
  const std::string cns =
      metadata.has("tb_dim_profissional", "nu_cns") ? _normalized_column("p", "nu_cns", 15) : "NULL::TEXT";
  // Each dimension row offers its CPF and its CNS as documents, and DISTINCT ON keeps one
  // candidate per document, preferring rows that have a CPF. If row 5 has CPF A and CNS B and row
  // 9 only CNS B, then 'cns:B' maps to 'cpf:A' and both rows become one professional. The smallest
  // dim_id, compared as text, breaks ties and keeps the result stable.
  return std::string(with_keyword ? "WITH " : "") +
         "professional_people AS (SELECT p.co_seq_dim_profissional::TEXT AS dim_id, " + cpf + " AS cpf, " + cns +
         " AS cns FROM public.tb_dim_profissional p), "
         "professional_docs AS (SELECT DISTINCT ON (doc) doc, canonical FROM ("
         "SELECT 'cpf:' || cpf AS doc, COALESCE('cpf:' || cpf, 'cns:' || cns, 'dim:' || dim_id) AS canonical, dim_id,"
         " (cpf IS NOT NULL)::INT AS richness FROM professional_people"
         " UNION ALL SELECT 'cns:' || cns, COALESCE('cpf:' || cpf, 'cns:' || cns, 'dim:' || dim_id), dim_id,"
         " (cpf IS NOT NULL)::INT FROM professional_people) candidates"
         " WHERE doc IS NOT NULL ORDER BY doc, richness DESC, dim_id) ";
}

// Builds the citizen CTEs, followed by the professional ones. seed_sql must give pec_id, cpf, cns,
// pec_cpf and pec_cns; only citizens who share one of these keys with the month's records are
// resolved. Without the citizen table's key it gives the professional part alone. The text may end
// in a comma when there is no professional part, which _attach_monthly_identity trims.
std::string _identity_prefix(const Metadata& metadata, std::string_view seed_sql) {
  const ColumnSet& c = metadata.of("tb_fat_cidadao_pec");
  if (!c.count("co_seq_fat_cidadao_pec")) return _professional_identity_prefix(metadata, true);
  const auto cpf_col = _field(c, {"nu_cpf", "nu_cpf_cidadao"});
  const auto cns_col = _field(c, {"nu_cns", "nu_cns_cidadao"});
  const std::string cpf = cpf_col ? _normalized_column("c", *cpf_col, 11) : "NULL::TEXT";
  const std::string cns = cns_col ? _normalized_column("c", *cns_col, 15) : "NULL::TEXT";
  // Accepts only positive whole numbers without leading zeros as a master reference; anything else
  // counts as none.
  const std::string master =
      c.count("co_cidadao_master")
          ? "CASE WHEN BTRIM(c.co_cidadao_master::TEXT) ~ '^[1-9][0-9]*$' THEN BTRIM(c.co_cidadao_master::TEXT) END"
          : "NULL::TEXT";
  // A master reference weighs 2 and a CPF 1, so the richest row names the key of a shared
  // document. If row 7 has only CPF X and row 8 has CPF X and master 3, 'cpf:X' maps to
  // 'master:3', and 'pec:7' reaches the same key through the document map. OFFSET 0 keeps
  // PostgreSQL from merging the subquery into the outer query, which would work out the document
  // expressions again in each test.
  return "WITH identity_seed_rows AS (" + std::string(seed_sql) + "), "
         "identity_seed_pec AS (SELECT DISTINCT pec_id::BIGINT AS pec_id FROM identity_seed_rows WHERE pec_id IS NOT NULL), "
         "identity_seed_cpf AS (SELECT cpf AS doc FROM identity_seed_rows WHERE cpf IS NOT NULL"
         " UNION SELECT pec_cpf FROM identity_seed_rows WHERE pec_cpf IS NOT NULL), "
         "identity_seed_cns AS (SELECT cns AS doc FROM identity_seed_rows WHERE cns IS NOT NULL"
         " UNION SELECT pec_cns FROM identity_seed_rows WHERE pec_cns IS NOT NULL), "
         // The month's keys in one map (a single row), and the documents of
         // each citizen row worked out once: the row is kept when one of its
         // keys is in the map. Joins on these computed keys would leave the
         // planner without statistics and multiply its row estimates, and
         // with them the statement's cost, by thousands; a membership test
         // against a subquery is no join, but once its set outgrows the
         // working memory it is scanned again for every citizen row.
         "identity_seed_map AS (SELECT jsonb_object_agg(k, TRUE) AS m FROM (SELECT 'pec:' || pec_id FROM"
         " identity_seed_pec UNION SELECT 'cpf:' || doc FROM identity_seed_cpf UNION SELECT 'cns:' || doc FROM"
         " identity_seed_cns) s(k)), "
         "identity_people AS (SELECT c.pec_id, c.cpf, c.cns, c.master_id FROM identity_seed_map sm CROSS JOIN"
         " (SELECT c.co_seq_fat_cidadao_pec::TEXT AS pec_id, " + cpf + " AS cpf, " + cns + " AS cns, " + master +
         " AS master_id FROM public.tb_fat_cidadao_pec c OFFSET 0) c"
         " WHERE jsonb_exists(sm.m, 'pec:' || c.pec_id) OR jsonb_exists(sm.m, 'cpf:' || c.cpf)"
         " OR jsonb_exists(sm.m, 'cns:' || c.cns)), "
         "identity_docs AS (SELECT DISTINCT ON (doc) doc, canonical FROM ("
         "SELECT 'cpf:' || cpf AS doc, COALESCE('master:' || master_id, 'cpf:' || cpf, 'cns:' || cns, 'pec:' || pec_id)"
         " AS canonical, pec_id, ((master_id IS NOT NULL)::INT * 2 + (cpf IS NOT NULL)::INT) AS richness FROM identity_people"
         " UNION ALL SELECT 'cns:' || cns, COALESCE('master:' || master_id, 'cpf:' || cpf, 'cns:' || cns, 'pec:' || pec_id),"
         " pec_id, ((master_id IS NOT NULL)::INT * 2 + (cpf IS NOT NULL)::INT) FROM identity_people) candidates"
         " WHERE doc IS NOT NULL ORDER BY doc, richness DESC, pec_id), "
         // Each document names one canonical key: looked up in one map of
         // them (a single row) rather than joined, for the same reason.
         "identity_doc_map AS (SELECT jsonb_object_agg(doc, canonical) AS m FROM identity_docs), "
         "identity_all_docs AS (SELECT doc, canonical FROM identity_docs UNION ALL"
         " SELECT 'pec:' || p.pec_id, COALESCE('master:' || p.master_id, dm.m ->> ('cpf:' || p.cpf),"
         " dm.m ->> ('cns:' || p.cns), 'cpf:' || p.cpf, 'cns:' || p.cns, 'pec:' || p.pec_id) FROM identity_people p"
         " CROSS JOIN identity_doc_map dm), "
         "identity_key_map AS (SELECT jsonb_object_agg(doc, canonical) AS m FROM identity_all_docs), " +
         _professional_identity_prefix(metadata, false);
}

// Wraps the union of deferred selects, which must carry the raw document columns, and returns rows
// in the final column order. The union appears once, as pre_raw, and no placeholder is added, so
// the parameters keep their order and number.
std::string _attach_monthly_identity(std::string_view source_union, const Metadata& metadata, IdentityLevel level) {
  const bool citizens = level == IdentityLevel::full && metadata.has("tb_fat_cidadao_pec", "co_seq_fat_cidadao_pec");
  const bool professionals = level != IdentityLevel::none;
  std::string sql = "WITH pre_raw AS (" + std::string(source_union) + "), ";
  std::string prefix = level == IdentityLevel::full
                           ? _identity_prefix(metadata, "SELECT pec_id, cpf, cns, pec_cpf, pec_cns FROM pre_raw")
                           : _professional_identity_prefix(metadata, true);
  // The outer text has already opened the WITH list, so the keyword is dropped, and trailing
  // commas are trimmed because one is added below only if anything is left.
  if (prefix.rfind("WITH ", 0) == 0) prefix = prefix.substr(5);
  while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == ',')) prefix.pop_back();
  // The professional CTEs are absent when their dimension lacks its key column; joining
  // professional_docs would then name an unknown relation.
  const bool has_professional_docs = prefix.find("professional_docs AS") != std::string::npos;
  if (!prefix.empty()) sql += prefix + ", ";
  const bool map_professionals = professionals && has_professional_docs;
  if (map_professionals) {
    // Tries the professional's CPF first and the CNS second, keeping the first that has a
    // canonical key. A professional without documents gets no row here, and the LEFT JOIN below
    // leaves the canonical key NULL.
    sql +=
        "professional_mapped AS (SELECT DISTINCT ON (p.professional_dim_id) p.professional_dim_id, d.canonical FROM"
        " (SELECT DISTINCT professional_dim_id, prof_cpf, prof_cns FROM pre_raw) p"
        " CROSS JOIN LATERAL (VALUES (1, 'cpf:' || p.prof_cpf), (2, 'cns:' || p.prof_cns)) cand(priority, doc)"
        " JOIN professional_docs d ON d.doc = cand.doc"
        " ORDER BY p.professional_dim_id, cand.priority, d.canonical DESC), ";
  }
  // A record's person: the canonical key of its citizen row, else of its
  // CPF, else of its CNS (every document names one key), else the record's
  // own first document.
  std::string patient_key = "NULL::TEXT";
  if (citizens)
    patient_key =
        "COALESCE(km.m ->> ('pec:' || r.pec_id), km.m ->> ('cpf:' || r.cpf), km.m ->> ('cns:' || r.cns),"
        " 'cpf:' || r.cpf, 'cns:' || r.cns, 'pec:' || r.pec_id)";
  else if (level == IdentityLevel::full) patient_key = "COALESCE('cpf:' || r.cpf, 'cns:' || r.cns, 'pec:' || r.pec_id)";
  // The key map is an aggregate without GROUP BY, so it always has exactly one row and the CROSS
  // JOIN neither drops nor repeats records; in a month without citizens its value is NULL and the
  // lookups fall through. The filter label adds ten hex digits of the MD5 of the professional's
  // key to the name, which tells apart professionals of the same name.
  sql += "resolved AS (SELECT r.*, " + patient_key + " AS patient_key, COALESCE(" +
         std::string(map_professionals ? "pm.canonical, " : "") +
         "'cpf:' || r.prof_cpf, 'cns:' || r.prof_cns, 'dim:' || r.professional_dim_id) AS professional_id FROM pre_raw r" +
         (citizens ? " CROSS JOIN identity_key_map km" : "") +
         (map_professionals ? " LEFT JOIN professional_mapped pm ON pm.professional_dim_id = r.professional_dim_id" : "") +
         ") SELECT x.record_id, x.day, x.professional_id, x.professional_name,"
         " x.professional_name || ' · #' || LEFT(MD5(x.professional_id), 10) AS professional_filter, x.patient_key,"
         " x.type_label, x.period_label, x.unit_label, x.unit_value, x.team_label, x.team_value, x.cbo_label,"
         " x.cbo_value FROM resolved x";
  return sql;
}

CompiledSources _compile_sources(const Metadata& metadata, const Month& month,
                                 const std::optional<std::vector<std::string>>& allowed_ines, IdentityLevel level) {
  // Identity is attached only when a source was found: the empty select below has the final
  // columns, not the raw documents that the identity CTEs read.
  CompiledSources out = _compile_source_union(metadata, month, allowed_ines, level);
  if (level != IdentityLevel::none && !out.available.empty())
    out.source_sql = _attach_monthly_identity(out.source_sql, metadata, level);
  return out;
}

// Goes through SOURCES in order and collects each select together with its parameters. A source is
// listed as missing both when none of its tables exists and when _source_select cannot use the
// chosen table; no other table is tried in that case.
CompiledSources _compile_source_union(const Metadata& metadata, const Month& month,
                                      const std::optional<std::vector<std::string>>& allowed_ines,
                                      IdentityLevel level) {
  std::vector<std::string> raw;
  if (allowed_ines) raw = *allowed_ines;
  const std::string ines = vaccination::text_array(vaccination::clean_ines(raw));
  CompiledSources out;
  std::vector<std::string> selects;
  for (const auto& source : SOURCES) {
    std::optional<std::string_view> table;
    for (auto t : source.tables) {
      if (metadata.columns.count(t)) {
        table = t;
        break;
      }
    }
    if (!table) {
      out.missing.emplace_back(source.label);
      continue;
    }
    auto select = _source_select(source, *table, metadata, allowed_ines, level, level != IdentityLevel::none);
    if (!select) {
      out.missing.emplace_back(source.label);
      continue;
    }
    selects.push_back(select->sql);
    // The parameters follow the text of the select just added: first day, last day, then the team
    // list if its placeholder was written. Two sources with a team filter therefore take six
    // parameters, the second one starting at $4.
    out.params.emplace_back(month.first);
    out.params.emplace_back(month.last);
    if (select->ine_params == 1) out.params.emplace_back(ines);
    out.available.emplace_back(source.label);
  }
  // With no source, a typed select that returns no rows keeps the columns in place, so a query
  // built around it still compiles. It has no placeholders, and the parameter list is empty.
  if (selects.empty()) {
    std::vector<std::string> nulls;
    for (const char* c : TIME_SHEET_COLUMNS) nulls.push_back(std::string(c == std::string_view("day") ? "NULL::INT" : "NULL::TEXT") + " AS " + c);
    out.source_sql = "SELECT " + join_list(nulls, ", ") + " WHERE FALSE";
    return out;
  }
  // UNION ALL keeps every record; a plain UNION would compare whole rows across sources for no
  // gain, as the record ids already differ by source.
  out.source_sql = join_list(selects, " UNION ALL ");
  return out;
}

// Numbers the placeholders from left to right: "a = $? AND b = $?" becomes "a = $1 AND b = $2". It
// belongs on the finished statement, since the count starts at 1 on each call.
std::string number_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 32);
  int n = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // Any other dollar sign, such as the one ending the regular expression for the master
    // reference, is copied as it is. Quotes are not looked at, so a "$?" inside a literal would be
    // numbered too.
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] == '?') {
      out += "$" + std::to_string(++n);
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

}  // namespace quorvel::timesheet
