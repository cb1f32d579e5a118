/*
 * Builds a client's production report for a period: a single SQL statement counts form records by
 * month, record type, organisational level and profile, and its rows become one JSON document.
 * build_report checks the input, reads which tables and columns the client's database has,
 * compiles the statement from that map, runs it and assembles the answer. Each record type
 * contributes a SELECT with the same output columns, so that UNION ALL can stack them, and
 * parameters must be collected in the order their placeholders appear in the text. A column the
 * database lacks becomes a typed NULL plus a capability flag left false, which the assembly shows
 * as a null count instead of zero.
 */
#include "analytics/production_summary.hpp"

#include <algorithm>
#include <set>

#include "analytics/service.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"

namespace quorvel::analytics::production {

namespace {

// An organisational level: `fact` is the foreign key on the fact table, while `pk`, `code` and
// `name` are columns of the dimension table. Filters compare the code; the name serves just as a
// label.
struct Level {
  std::string key, fact, table, pk, code, name;
};
// A profile breakdown read through a foreign key. There is no separate code, so the displayed
// `text` is also what a "perfil_" filter compares.
struct Lookup {
  std::string key, title, fact, table, pk, text;
};

// The keys here must cover FILTER_KEYS: _source_sql fills its `levels` map from this list and then
// reads it by those keys, and a key without an entry would yield an empty SQL expression.
const std::vector<Level>& ORGANIZATION() {
  static const std::vector<Level> v = {
      {"unidade", "co_dim_unidade_saude", "tb_dim_unidade_saude", "co_seq_dim_unidade_saude", "nu_cnes",
       "no_unidade_saude"},
      {"equipe", "co_dim_equipe", "tb_dim_equipe", "co_seq_dim_equipe", "nu_ine", "no_equipe"},
      {"profissional", "co_dim_profissional", "tb_dim_profissional", "co_seq_dim_profissional", "nu_cns",
       "no_profissional"},
      {"cbo", "co_dim_cbo", "tb_dim_cbo", "co_seq_dim_cbo", "nu_cbo", "no_cbo"}};
  return v;
}

// A record type takes just the entries whose foreign key exists in its own fact table, so one list
// serves the whole catalogue.
const std::vector<Lookup>& DIMENSIONS() {
  static const std::vector<Lookup> v = {
      {"local_atendimento", "Local de atendimento", "co_dim_local_atendimento", "tb_dim_local_atendimento",
       "co_seq_dim_local_atendimento", "ds_local_atendimento"},
      {"faixa_etaria", "Faixa etária no registro", "co_dim_faixa_etaria", "tb_dim_faixa_etaria",
       "co_seq_dim_faixa_etaria", "ds_faixa_etaria"},
      {"sexo", "Sexo registrado", "co_dim_sexo", "tb_dim_sexo", "co_seq_dim_sexo", "ds_sexo"},
      {"turno", "Turno", "co_dim_turno", "tb_dim_turno", "co_seq_dim_turno", "ds_turno"},
      {"origem", "Origem do registro", "co_dim_tipo_origem_dado_transp", "tb_dim_tipo_origem_dado_transp",
       "co_seq_dim_tp_orgm_dado_transp", "no_tipo_origem_dado_transp"},
      {"tipo_atendimento", "Tipo de atendimento", "co_dim_tipo_atendimento", "tb_dim_tipo_atendimento",
       "co_seq_dim_tipo_atendimento", "ds_tipo_atendimento"},
      {"raca_cor", "Raça/cor registrada", "co_dim_raca_cor", "tb_dim_raca_cor", "co_seq_dim_raca_cor", "ds_raca_cor"},
      {"tipo_atividade", "Tipo de atividade coletiva", "co_dim_tipo_atividade", "tb_dim_tipo_atividade",
       "co_seq_dim_tipo_atividade", "ds_tipo_atividade"},
      {"tipo_imovel", "Tipo de imóvel", "co_dim_tipo_imovel", "tb_dim_tipo_imovel", "co_seq_dim_tipo_imovel",
       "ds_tipo_imovel"}};
  return v;
}

// Codes are searched as "|code|" inside ds_filtro_public_alvo. The list order is the order of the
// labels in a combined text, and a code not listed adds no label.
const std::vector<std::pair<int, std::string>>& PUBLICOS_COLETIVOS() {
  static const std::vector<std::pair<int, std::string>> v = {
      {1, "Comunidade em geral"},
      {2, "Criança 0 a 3 anos"},
      {3, "Criança 4 a 5 anos"},
      {4, "Criança 6 a 11 anos"},
      {5, "Adolescente"},
      {6, "Mulher"},
      {7, "Gestante"},
      {8, "Homem"},
      {9, "Familiares"},
      {10, "Pessoa idosa"},
      {12, "Pessoas com doenças crônicas"},
      {13, "Usuário de tabaco"},
      {14, "Usuário de álcool"},
      {15, "Usuário de outras drogas"},
      {16, "Sofrimento ou transtorno mental"},
      {17, "Profissional de educação"},
      {18, "Outros"},
      {19, "Adolescente socioeducativo (meio aberto)"},
      {20, "Adolescente socioeducativo (meio fechado)"}};
  return v;
}

// Display order of the breakdowns. A key left out of this list is still shown, after the listed
// ones and in alphabetical order.
const std::vector<std::string>& BREAKDOWN_ORDER() {
  static const std::vector<std::string> v = {
      "unidade", "equipe",      "profissional",     "cbo",    "local_atendimento", "faixa_etaria", "publico",
      "sexo",    "gestante",    "raca_cor",         "turno",  "dia_semana",        "origem",       "tipo_atendimento",
      "tipo_atividade", "publico_atividade", "tipo_imovel", "microarea", "modalidade_ad", "tipo_consulta"};
  return v;
}

// Lives at namespace level so that columns_of can return a reference that stays valid after the
// call.
const std::map<std::string, std::string> NO_COLUMNS;

// A table not in the map reads as a table without columns, so callers need just the `has` tests
// and no separate check for the table.
const std::map<std::string, std::string>& columns_of(const ColumnMap& m, const std::string& table) {
  auto it = m.find(table);
  return it == m.end() ? NO_COLUMNS : it->second;
}

bool has(const std::map<std::string, std::string>& cols, const std::string& c) { return cols.count(c) > 0; }

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Quoted column of the fact table, which carries the alias f in each record statement.
std::string f(const std::string& column) { return "f." + _identifier(column); }

// Keeps year and month and drops the day: 20240300 gives "2024-03". Callers may therefore pass a
// month number times 100.
std::string ymd_text(long long v) {
  const std::string t = std::to_string(v);
  return t.substr(0, 4) + "-" + t.substr(4, 2);
}

// Accepts a count as integer, float (fraction cut off) or text. Null and unreadable values count
// as 0, so the NULL measures of some sections can be summed without a test.
long long as_count(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return common::whole_number(v).value_or(0);
  return 0;
}

std::string text_or_empty(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

}  // namespace

// ---------------------------------------------------------------- catalogue

const std::vector<Source>& SOURCES() {
  // The order is the order of the record types in the report. Where two tables are given,
  // compile_query takes the first one the database has. The final flag says whether identification
  // by document applies, and the group decides between the registration and the production rules.
  static const std::vector<Source> v = {
      {"cadastro_domiciliar", "Cadastro domiciliar e territorial", "cadastro", {"tb_fat_cad_domiciliar"}, false},
      {"cadastro_individual", "Cadastro individual", "cadastro", {"tb_fat_cad_individual"}, true},
      {"atendimento_domiciliar", "Atendimento domiciliar", "producao", {"tb_fat_atendimento_domiciliar"}, true},
      {"atendimento_individual", "Atendimento individual", "producao", {"tb_fat_atendimento_individual"}, true},
      {"odontologico", "Atendimento odontológico individual", "producao", {"tb_fat_atendimento_odonto"}, true},
      {"atividade_coletiva", "Atividade coletiva", "producao", {"tb_fat_atividade_coletiva"}, false},
      {"elegibilidade", "Avaliação de elegibilidade e admissão", "producao", {"tb_fat_avaliacao_elegibilidade"}, true},
      {"consumo_alimentar",
       "Marcadores de consumo alimentar",
       "producao",
       {"tb_fat_marca_consumo_alimnt", "tb_fat_marcador_consumo_alimentar"},
       true},
      {"procedimentos", "Procedimentos individualizados", "producao", {"tb_fat_proced_atend"}, true},
      {"zika",
       "Síndrome neurológica por Zika / Microcefalia",
       "producao",
       {"tb_fat_complementar", "tb_fat_sindrome_neuro_zika"},
       true},
      {"vacinacao", "Vacinação", "producao", {"tb_fat_vacinacao"}, true},
      {"visitas", "Visita domiciliar e territorial", "producao", {"tb_fat_visita_domiciliar"}, true}};
  return v;
}

// Each key also names two output columns, `<key>_value` and `<key>_label`, which compile_query
// builds by plain concatenation; a new key needs a matching entry in ORGANIZATION.
const std::vector<std::string>& FILTER_KEYS() {
  static const std::vector<std::string> v = {"unidade", "equipe", "profissional", "cbo"};
  return v;
}

const std::vector<std::pair<std::string, std::string>>& BREAKDOWN_LABELS() {
  // Titles of the table-based breakdowns come from DIMENSIONS, and those of the computed ones are
  // added by hand. normalize_filters accepts "perfil_" plus each key listed here, so a new entry
  // also opens a new filter.
  static const std::vector<std::pair<std::string, std::string>> v = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : DIMENSIONS()) out.emplace_back(d.key, d.title);
    const std::vector<std::pair<std::string, std::string>> rest = {
        {"unidade", "Unidade de saúde"},
        {"equipe", "Equipe"},
        {"profissional", "Profissional"},
        {"cbo", "CBO"},
        {"microarea", "Microárea"},
        {"publico", "Público por idade no registro"},
        {"gestante", "Gestação registrada"},
        {"publico_atividade", "Públicos da atividade coletiva"},
        {"dia_semana", "Dia da semana"},
        {"modalidade_ad", "Modalidade de atenção domiciliar"},
        {"tipo_consulta", "Tipo de consulta odontológica"}};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }();
  return v;
}

// Table and column names cannot be bound as parameters, so they are checked and quoted here.
// Lower-case letters, digits and underscores pass, with no digit in first place: tb_dim_cbo is
// accepted, while "Tb" or "1a" throws. The quote character cannot pass, hence no escaping.
std::string _identifier(const std::string& name) {
  const bool ok = !name.empty() && (name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z')) &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                  });
  if (!ok) throw common::InvalidValue(IDENTIFICADOR_INVALIDO);
  return "\"" + name + "\"";
}

// Doubles single quotes, so d'água becomes 'd''água'. In this code it wraps keys and labels from
// the lists above; filter values and team codes travel as parameters.
std::string _literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

// Keeps NULL apart from false, so a flag nobody filled in is not counted as a "no". Comparing as
// text lets one expression serve integer, boolean and character columns: 1 becomes '1' and boolean
// true becomes 'true'. The argument must already be a quoted column expression.
std::string _truth(const std::string& column) {
  return "CASE WHEN " + column + " IS NULL THEN NULL ELSE LOWER(" + column + "::TEXT) IN ('1','true','t','sim') END";
}

// The first candidate present wins, so callers list them in order of preference.
std::optional<std::string> _column(const std::map<std::string, std::string>& columns,
                                   std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (columns.count(c)) return std::string(c);
  return std::nullopt;
}

// Reads the columns of all candidate tables in one query. A table enters the map only through a
// row of that result, which is why the rest of the code can take absence from the map as absence
// from the database.
ColumnMap _metadata(Runner& cur) {
  std::set<std::string> tables;
  for (const auto& s : SOURCES()) tables.insert(s.tables.begin(), s.tables.end());
  for (const auto& l : ORGANIZATION()) tables.insert(l.table);
  for (const auto& d : DIMENSIONS()) tables.insert(d.table);
  ColumnMap out;
  const auto rows = cur.rows(
      "SELECT table_name, column_name, data_type FROM information_schema.columns WHERE table_schema = 'public' AND "
      "table_name = ANY(%s)",
      {text_array(std::vector<std::string>(tables.begin(), tables.end()))});
  for (const auto& r : rows)
    out[text_or_empty(r["table_name"])][text_or_empty(r["column_name"])] = text_or_empty(r["data_type"]);
  return out;
}

// ---------------------------------------------------------------- record statement of one source

SourceSql _source_sql(const Source& source, const std::string& table, const ColumnMap& metadata, const Period& period,
                      const std::optional<std::vector<std::string>>& allowed_ines) {
  // The caller chooses a table known to the map, as compile_query does, so a miss here is a
  // programming error and not a message for the user.
  auto entry = metadata.find(table);
  if (entry == metadata.end()) throw std::logic_error("tabela sem colunas no mapa: " + table);
  const auto& cols = entry->second;
  const bool cadastro = source.group == "cadastro";
  SourceSql out;
  // Parameters are positional. The period bounds come first because the BETWEEN condition is the
  // first one pushed, and the team array follows. The select list and the joins precede WHERE in
  // the text, so a placeholder added there would take the period's values.
  out.params = {period.first, period.second};
  // Flags start false and are raised where the needed columns are found. compile_query reports the
  // ones still false as missing fields, and assemble_report answers null for the counts they
  // govern.
  out.capabilities = {{"identification", false}, {"new", false}, {"updated", false}, {"refusals", false}};
  std::vector<std::string> org_joins, dim_joins, conditions;
  std::vector<std::pair<std::string, std::string>> classes;
  // Maps a level's key to its SQL pair: the code expression used by filters and grouping, then the
  // label expression.
  std::map<std::string, std::pair<std::string, std::string>> levels;

  for (const auto& l : ORGANIZATION()) {
    // The column with suffix _1 is preferred over the plain one. The temporary strings behind
    // c_str() live until the end of this statement and _column returns a copy, so the pointers
    // must not be stored beyond it.
    const auto fact = _column(cols, {(l.fact + "_1").c_str(), l.fact.c_str()});
    const auto& dim = columns_of(metadata, l.table);
    // Key and code columns are required, the name is not: without it the label falls back to the
    // code.
    if (fact && has(dim, l.pk) && has(dim, l.code)) {
      const std::string a = "o_" + l.key;
      // A LEFT JOIN keeps records whose foreign key has no match; an inner join would drop them
      // from the totals. The counts rely on `pk` being unique, because a repeated key would
      // multiply the record.
      org_joins.push_back("LEFT JOIN public." + _identifier(l.table) + " " + a + " ON " + a + "." + _identifier(l.pk) +
                          " = " + f(*fact));
      // Blank text and "-" turn into NULL, so they end up in the "Não informado" group and stay
      // out of the filter options.
      const std::string value = "NULLIF(NULLIF(BTRIM(" + a + "." + _identifier(l.code) + "::TEXT), ''), '-')";
      const std::string name =
          has(dim, l.name) ? "NULLIF(BTRIM(" + a + "." + _identifier(l.name) + "::TEXT), '')" : "NULL::TEXT";
      const std::string label = "COALESCE(" + name + ", " + value + ", 'Não informado')";
      levels[l.key] = {value, label};
      // The level is added to the profile classes too, so it gets a breakdown of its own beside
      // its monthly series.
      classes.emplace_back(l.key, label);
    } else {
      // Typed NULLs keep the column types equal across the UNION ALL. The same text is compared
      // below to learn whether the team level is usable, so both places must change together.
      levels[l.key] = {"NULL::TEXT", "NULL::TEXT"};
    }
  }

  // The key is compared as a YYYYMMDD number with both ends included: 20240301 to 20240331 covers
  // the whole of March.
  conditions.push_back("f.co_dim_tempo BETWEEN %s AND %s");
  if ((source.key == "atividade_coletiva" || source.key == "elegibilidade" || source.key == "zika") &&
      has(cols, "nu_uuid_ficha"))
    conditions.push_back("f.nu_uuid_ficha IS NOT NULL");
  if (cadastro) {
    // A NULL flag fails "= 0" and excludes the row. When the column does not exist the condition
    // is dropped, the automatic records are counted, and compile_query lists the gap among the
    // missing fields.
    if (has(cols, "st_gerado_automaticamente")) conditions.push_back("f.st_gerado_automaticamente = 0");
    if (source.key == "cadastro_domiciliar" && has(cols, "st_ativo")) conditions.push_back("f.st_ativo = 1");
  }

  // No value means no restriction by team. A list, even an empty one, restricts: codes are
  // trimmed, and blanks and repeats are dropped.
  if (allowed_ines) {
    std::vector<std::string> codes;
    for (const auto& c : *allowed_ines) {
      const std::string t = common::strip(c);
      if (!t.empty() && std::find(codes.begin(), codes.end(), t) == codes.end()) codes.push_back(t);
    }
    // With no code left, or no way to read the team in this database, the condition is FALSE and
    // the record type yields no rows. Skipping the condition instead would show the records of
    // teams outside the list.
    if (!codes.empty() && levels["equipe"].first != "NULL::TEXT") {
      conditions.push_back(levels["equipe"].first + " = ANY(%s)");
      out.params.emplace_back(text_array(codes));
    } else {
      conditions.push_back("FALSE");
    }
  }

  // Remembers that the alias d_faixa_etaria was joined, since the age-band expression for
  // "publico" further down refers to it.
  bool faixa = false;
  for (const auto& d : DIMENSIONS()) {
    const auto& dim = columns_of(metadata, d.table);
    // All three columns are needed: the foreign key on the fact, and the key and text on the
    // dimension. Otherwise the breakdown is left out for this record type and it is not listed as
    // covered.
    if (!has(cols, d.fact) || !has(dim, d.pk) || !has(dim, d.text)) continue;
    const std::string a = "d_" + d.key;
    dim_joins.push_back("LEFT JOIN public." + _identifier(d.table) + " " + a + " ON " + a + "." + _identifier(d.pk) +
                        " = " + f(d.fact));
    classes.emplace_back(d.key, "COALESCE(NULLIF(BTRIM(" + a + "." + _identifier(d.text) + "::TEXT), ''), 'Não informado')");
    if (d.key == "faixa_etaria") faixa = true;
  }
  if (has(cols, "nu_micro_area"))
    classes.emplace_back("microarea", "COALESCE(NULLIF(BTRIM(f.nu_micro_area::TEXT), ''), 'Não informado')");
  if (const auto g = _column(cols, {"st_gestante", "st_gravidez"}))
    classes.emplace_back("gestante", "CASE WHEN " + _truth(f(*g)) + " THEN 'Sim' WHEN " + f(*g) +
                                         " IS NULL THEN 'Não informado' ELSE 'Não' END");

  // Identification by the documents written on the form itself.
  std::vector<std::string> docs;
  for (const char* d : {"nu_cns", "nu_cns_cidadao", "nu_cpf_cidadao"})
    if (has(cols, d)) docs.push_back(f(d) + "::TEXT");
  // NULL means unknown: the record enters the total but neither the identified nor the
  // unidentified count.
  std::string identified = "NULL::BOOLEAN";
  if (source.identification && !docs.empty()) {
    out.capabilities["identification"] = true;
    std::vector<std::string> parts;
    // Registrations write '0' for an absent document. With CNS '0' and CPF '123' the result is
    // TRUE; with both '0' it is FALSE; with CNS '0' and CPF NULL neither test is true, so the
    // result is NULL and the record is counted on neither side.
    if (cadastro) {
      std::vector<std::string> any, all;
      for (const auto& d : docs) any.push_back(d + " <> '0'"), all.push_back(d + " = '0'");
      identified = "CASE WHEN (" + join(any, " OR ") + ") THEN TRUE WHEN (" + join(all, " AND ") +
                   ") THEN FALSE ELSE NULL END";
    } else if (source.key == "vacinacao") {
      // Vaccination tests for NULL alone, so an empty text counts as identified here, unlike in
      // the two branches below.
      for (const auto& d : docs) parts.push_back(d + " IS NOT NULL");
      identified = "(" + join(parts, " OR ") + ")";
    } else if (docs.size() == 1) {
      identified = "(NULLIF(" + docs[0] + ", '') IS NOT NULL)";
    } else {
      for (const auto& d : docs) parts.push_back("NULLIF(" + d + ", '')");
      identified = "(COALESCE(" + join(parts, ", ") + ") IS NOT NULL)";
    }
  }
  // Must come after the document rules, because it replaces their result. assemble_report matches
  // it by leaving the unidentified count null for these two types.
  if (source.key == "elegibilidade" || source.key == "zika") {
    identified = "TRUE";
    out.capabilities["identification"] = true;
  }

  std::string is_new = "NULL::BOOLEAN", is_updated = "NULL::BOOLEAN", is_refusal = "NULL::BOOLEAN";
  if (cadastro) {
    const auto refusal = _column(cols, {"st_recusa_cadastro", "st_recusa_cad_individual", "st_recusa"});
    const auto update = _column(cols, {"st_ficha_atualizada", "st_cadastro_atualizado"});
    if (refusal) {
      is_refusal = _truth(f(*refusal));
      out.capabilities["refusals"] = true;
    }
    // A form whose own identifier equals that of its origin is new, and a different one is an
    // update. Form A with origin A and refusal 0 is new; form B with origin A is updated; refusal
    // 1 makes it neither. The refusal column is required because both expressions test it.
    if (has(cols, "nu_uuid_ficha") && has(cols, "nu_uuid_ficha_origem") && refusal) {
      const std::string kept = f(*refusal) + " = 0";
      is_new = "(f.nu_uuid_ficha = f.nu_uuid_ficha_origem AND " + kept + ")";
      is_updated = "(f.nu_uuid_ficha <> f.nu_uuid_ficha_origem AND " + kept + ")";
      out.capabilities["new"] = true;
      out.capabilities["updated"] = true;
    } else if (update) {
      const std::string flag = _truth(f(*update));
      // Without a refusal column is_refusal is the NULL constant, and COALESCE reads that as not
      // refused. A NULL update flag still yields NULL, so the record is neither new nor updated.
      const std::string refused = "COALESCE((" + is_refusal + "), FALSE)";
      is_updated = "CASE WHEN " + refused + " THEN FALSE ELSE (" + flag + ") END";
      is_new = "CASE WHEN " + refused + " THEN FALSE ELSE NOT (" + flag + ") END";
      out.capabilities["new"] = true;
      out.capabilities["updated"] = true;
    }
  }

  // Replaces the expression of an existing key or adds the key once. Pushing "publico" twice would
  // repeat it in `out.keys`, and the record type would then be listed twice as covered.
  auto set_class = [&](const std::string& key, const std::string& expr) {
    for (auto& [k, e] : classes)
      if (k == key) {
        e = expr;
        return;
      }
    classes.emplace_back(key, expr);
  };
  const auto& faixa_cols = columns_of(metadata, "tb_dim_faixa_etaria");
  // An age band is classified when it lies wholly inside one public. A band from 15 to 19 starts
  // above 12 but does not end below 18, so it falls to the "sem classificação" label. From 60 on,
  // the upper end does not matter.
  if (faixa && has(faixa_cols, "nu_faixa_inicial_anos") && has(faixa_cols, "nu_faixa_final_anos")) {
    const std::string i = "d_faixa_etaria.nu_faixa_inicial_anos", e = "d_faixa_etaria.nu_faixa_final_anos";
    set_class("publico", "CASE WHEN " + i + " >= 0 AND " + e + " < 12 THEN 'Criança' WHEN " + i + " >= 12 AND " + e +
                             " < 18 THEN 'Adolescente' WHEN " + i + " >= 18 AND " + e + " < 60 THEN 'Adulto' WHEN " +
                             i + " >= 60 THEN 'Pessoa idosa' ELSE 'Faixa etária sem classificação de público' END");
  }
  // A birth date takes the place of the age band, so this block must follow the previous one. The
  // column type is checked first because the expression casts it to DATE. A row without a birth
  // date then reads "Não informado", even if it has an age band.
  if (auto it = cols.find("dt_nascimento"); it != cols.end() &&
      (it->second == "date" || it->second == "timestamp without time zone" ||
       it->second == "timestamp with time zone")) {
    // Age on the day of the record, not today: someone born on 2012-06-10 is 11 in a record of
    // 20240609 (Criança) and 12 in one of 20240610 (Adolescente).
    const std::string age = "EXTRACT(YEAR FROM AGE(TO_DATE(f.co_dim_tempo::TEXT, 'YYYYMMDD'), f.dt_nascimento::DATE))";
    set_class("publico", "CASE WHEN " + age + " >= 0 AND " + age + " < 12 THEN 'Criança' WHEN " + age + " >= 12 AND " +
                             age + " < 18 THEN 'Adolescente' WHEN " + age + " >= 18 AND " + age +
                             " < 60 THEN 'Adulto' WHEN " + age + " >= 60 AND " + age +
                             " <= 130 THEN 'Pessoa idosa' ELSE 'Não informado' END");
  }
  if (has(cols, "ds_filtro_public_alvo")) {
    std::vector<std::string> terms;
    for (const auto& [code, label] : PUBLICOS_COLETIVOS())
      terms.push_back("CASE WHEN POSITION(" + _literal("|" + std::to_string(code) + "|") +
                      " IN COALESCE(f.ds_filtro_public_alvo, '')) > 0 THEN " + _literal(label) + " END");
    classes.emplace_back("publico_atividade",
                         "COALESCE(NULLIF(CONCAT_WS(', ', " + join(terms, ", ") + "), ''), 'Não informado')");
  }
  classes.emplace_back("dia_semana",
                       "CASE EXTRACT(DOW FROM TO_DATE(f.co_dim_tempo::TEXT, 'YYYYMMDD')) WHEN 0 THEN 'Domingo' WHEN 1 "
                       "THEN 'Segunda-feira' WHEN 2 THEN 'Terça-feira' WHEN 3 THEN 'Quarta-feira' WHEN 4 THEN "
                       "'Quinta-feira' WHEN 5 THEN 'Sexta-feira' WHEN 6 THEN 'Sábado' END");

  std::vector<std::string> pairs;
  // The classes become one jsonb object per record, which lets record types with different
  // breakdowns share a single column in the UNION ALL. `keys` keeps the same list for the coverage
  // shown with each breakdown.
  for (const auto& [k, e] : classes) {
    pairs.push_back(_literal(k) + ", " + e);
    out.keys.push_back(k);
  }
  // UNION ALL matches columns by position, so this list must have the same order and types for
  // each record type; a value that does not apply has to be a typed NULL. The month is the first
  // six digits: 20240315 gives 202403.
  std::vector<std::string> select = {_literal(source.key) + "::TEXT AS type_key",
                                     "LEFT(f.co_dim_tempo::TEXT, 6) AS month",
                                     identified + " AS identified",
                                     is_new + " AS is_new",
                                     is_updated + " AS is_updated",
                                     is_refusal + " AS is_refusal",
                                     "jsonb_build_object(" + join(pairs, ", ") + ") AS dimensions"};
  for (const auto& k : FILTER_KEYS()) {
    select.push_back(levels[k].first + " AS " + k + "_value");
    select.push_back(levels[k].second + " AS " + k + "_label");
  }
  std::vector<std::string> joins = org_joins;
  joins.insert(joins.end(), dim_joins.begin(), dim_joins.end());
  out.sql = "SELECT " + join(select, ", ") + " FROM public." + _identifier(table) + " f " + join(joins, " ") +
            " WHERE " + join(conditions, " AND ");
  return out;
}

// ---------------------------------------------------------------- period, filters, compiler

namespace {

// Reads YYYY-MM-DD, YYYYMMDD, YYYY-Www and YYYY-Www-D, and gives nothing for other text or for
// days that do not exist. The length is tested before any character is indexed.
std::optional<std::chrono::year_month_day> read_date(const std::string& t) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  int y = 0, m = 0, d = 0;
  // ISO week dates: YYYY-Www (its Monday) and YYYY-Www-D.
  if ((t.size() == 8 || t.size() == 10) && t[4] == '-' && t[5] == 'W' && digits(t.substr(0, 4)) &&
      digits(t.substr(6, 2)) && (t.size() == 8 || (t[8] == '-' && digits(t.substr(9, 1))))) {
    using namespace std::chrono;
    const int week = std::stoi(t.substr(6, 2)), dow = t.size() == 10 ? t[9] - '0' : 1;
    if (week < 1 || week > 53 || dow < 1 || dow > 7) return std::nullopt;
    const year yr(std::stoi(t.substr(0, 4)));
    // ISO week 1 is the week that contains 4 January, so its Monday is found by stepping back from
    // that day. For 2026 the 4th is a Sunday, six days are taken off, and 2026-W01 begins on
    // 2025-12-29, in the previous calendar year.
    const sys_days jan4 = sys_days(yr / January / 4);
    const sys_days week1 = jan4 - days(weekday(jan4).iso_encoding() - 1);
    const sys_days day_ = week1 + days(7 * (week - 1) + dow - 1);
    // Week 53 exists only in years whose ISO calendar has it.
    const year_month_day out(day_);
    const sys_days next_jan4 = sys_days((yr + years(1)) / January / 4);
    const sys_days next_week1 = next_jan4 - days(weekday(next_jan4).iso_encoding() - 1);
    // Reaching week 1 of the next ISO year means the requested week does not exist. 2024-W53 would
    // begin on 2024-12-30, which is already the Monday of 2025-W01, so it is refused.
    if (day_ >= next_week1) return std::nullopt;
    return out;
  }
  // A dash commits the text to the full ten-character form: "2024-3-5" is refused, not guessed at.
  if (t.find('-') != std::string::npos) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) ||
        !digits(t.substr(8, 2)))
      return std::nullopt;
    y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
  } else {
    if (t.size() != 8 || !digits(t)) return std::nullopt;
    y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(4, 2)), d = std::stoi(t.substr(6, 2));
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits alone do not make a date; this refuses values such as 20230229 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Null and empty text take the fallback. Text made of spaces is not empty at this test, so it is
// stripped, fails to parse and throws.
std::chrono::year_month_day parse_bound(const json& v, std::chrono::year_month_day fallback) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return fallback;
  const auto d = read_date(common::strip(v.is_string() ? v.get<std::string>() : common::to_text(v)));
  if (!d) throw common::InvalidValue(DATA_INVALIDA);
  return *d;
}

}  // namespace

Period resolve_period(const json& start, const json& end, std::optional<std::chrono::year_month_day> today) {
  // `today` can be supplied to get a repeatable result. The defaults are the first day of that
  // month and that day itself. They do not adapt to the other bound: on 2024-05-20, an end of
  // 2024-03-31 without a start is compared with 2024-05-01 and refused as out of order.
  const auto ref = today ? *today : analytics::today();
  const auto first = parse_bound(start, ref.year() / ref.month() / std::chrono::day(1));
  const auto last = parse_bound(end, ref);
  if (std::chrono::sys_days(first) > std::chrono::sys_days(last)) throw common::InvalidValue(ORDEM_INVALIDA);
  // Counts the calendar months touched, ends included, not elapsed time: 2024-01-31 to 2024-02-01
  // gives 2. The order check above guarantees a result of at least 1.
  const int months = (static_cast<int>(last.year()) - static_cast<int>(first.year())) * 12 +
                     static_cast<int>(static_cast<unsigned>(last.month())) -
                     static_cast<int>(static_cast<unsigned>(first.month())) + 1;
  if (months > MAX_MONTHS) throw common::InvalidValue(PERIODO_LONGO);
  return {_int_de_data(first), _int_de_data(last)};
}

// Reduces free input to known keys, each with a list of distinct trimmed texts. Applying it to its
// own output changes nothing, so build_report, compile_query and assemble_report can each call it.
json normalize_filters(const json& filters) {
  json out = json::object();
  if (!filters.is_object()) return out;
  std::vector<std::string> keys = FILTER_KEYS();
  for (const auto& [k, label] : BREAKDOWN_LABELS()) keys.push_back("perfil_" + k);
  for (const auto& key : keys) {
    auto it = filters.find(key);
    if (it == filters.end()) continue;
    // A single value is treated as a list of one.
    const json items = it->is_array() ? *it : json::array({*it});
    std::vector<std::string> texts;
    for (const auto& item : items) {
      if (item.is_null()) continue;
      const std::string t = common::strip(item.is_string() ? item.get<std::string>() : common::to_text(item));
      if (t.empty() || std::find(texts.begin(), texts.end(), t) != texts.end()) continue;
      texts.push_back(t);
    }
    // The limit is tested after blanks and repeats are gone, so it applies to distinct values.
    if (texts.size() > FILTER_OPTIONS_MAX) throw common::InvalidValue(OPCOES_DEMAIS);
    // A key left without values is omitted, which means no filter; an empty list in the SQL would
    // match no record.
    if (!texts.empty()) out[key] = texts;
  }
  return out;
}

Compiled compile_query(const ColumnMap& metadata, const Period& period, const json& filters,
                       const std::optional<std::vector<std::string>>& allowed_ines) {
  Compiled out;
  std::vector<std::string> statements;
  json record_types = json::array(), missing_sources = json::array(), missing_fields = json::array();
  json capabilities = json::object(), covered = json::object();
  for (const auto& s : SOURCES()) {
    std::optional<std::string> table;
    // The first table that exists wins, even if a later candidate has more of the expected
    // columns.
    for (const auto& t : s.tables)
      if (metadata.count(t)) {
        table = t;
        break;
      }
    // A table without its date key cannot be placed in the period, so it counts as unavailable. It
    // is then reported both as a missing source and as a missing field.
    const bool available = table && has(metadata.at(*table), "co_dim_tempo");
    record_types.push_back({{"key", s.key},
                            {"label", s.label},
                            {"group", s.group},
                            {"available", available},
                            {"identification_applicable", s.identification}});
    if (!available) {
      missing_sources.push_back(s.label);
      if (table)
        missing_fields.push_back(
            {{"type", s.key}, {"label", s.label}, {"fields", json::array({"Data do registro (co_dim_tempo)"})}});
      continue;
    }
    SourceSql one = _source_sql(s, *table, metadata, period, allowed_ines);
    statements.push_back(one.sql);
    // Added in the same pass as the statement, so the parameters keep the order of the UNION ALL
    // branches.
    out.params.insert(out.params.end(), one.params.begin(), one.params.end());
    capabilities[s.key] = one.capabilities;
    const auto& cols = metadata.at(*table);
    // Names the gaps that change how this type's numbers should be read; the type itself is still
    // counted.
    json lacks = json::array();
    if (s.identification && one.capabilities["identification"] == false) lacks.push_back("CNS/CPF informado na ficha");
    if (s.group == "cadastro") {
      if (one.capabilities["new"] == false) lacks.push_back("Marcação de cadastro novo/atualizado");
      if (one.capabilities["refusals"] == false) lacks.push_back("Marcação de recusa");
      if (!has(cols, "st_gerado_automaticamente")) lacks.push_back("Exclusão de cadastros gerados automaticamente");
      if (s.key == "cadastro_domiciliar" && !has(cols, "st_ativo"))
        lacks.push_back("Situação ativa do cadastro domiciliar");
    }
    if (!lacks.empty()) missing_fields.push_back({{"type", s.key}, {"label", s.label}, {"fields", lacks}});
    for (const auto& k : one.keys) {
      if (!covered.contains(k)) covered[k] = json::array();
      covered[k].push_back(s.label);
    }
  }
  out.context = {{"record_types", record_types},
                 {"missing_sources", missing_sources},
                 {"missing_fields", missing_fields},
                 {"capabilities", capabilities},
                 {"covered", covered}};
  // With no usable table `query` stays unset and nothing is run, but the context above still tells
  // the page which sources are absent.
  if (statements.empty()) {
    out.params.clear();
    return out;
  }
  std::vector<std::string> conditions;
  // Filter values are appended after the parameters of the record statements because the
  // `filtered` step follows `base` in the text.
  const json clean = normalize_filters(filters);
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    const std::string& key = it.key();
    std::vector<std::string> values = it.value().get<std::vector<std::string>>();
    // "perfil_sexo" loses its seven-character prefix and looks up "sexo" in the dimensions object.
    // A record type without that breakdown gives NULL there, so its records drop out while the
    // filter is on.
    if (key.rfind("perfil_", 0) == 0) {
      conditions.push_back("(dimensions ->> %s) = ANY(%s)");
      out.params.emplace_back(key.substr(7));
    } else {
      // The key can be concatenated because normalize_filters lets through only names from its
      // fixed list.
      conditions.push_back(key + "_value = ANY(%s)");
    }
    // Must follow the key pushed above: a profile condition has two placeholders, first the key
    // and then the values.
    out.params.emplace_back(text_array(values));
  }
  std::vector<std::string> org;
  // Turns the four pairs of columns into rows (key, value, label), so one pass counts each record
  // once at each organisational level.
  for (const auto& k : FILTER_KEYS()) org.push_back("(" + _literal(k) + ", b." + k + "_value, b." + k + "_label)");
  const std::string orgs = join(org, ", ");
  const std::string nulls5 = "NULL::BIGINT, NULL::BIGINT, NULL::BIGINT, NULL::BIGINT, NULL::BIGINT";
  // Four sections share one result set and are told apart by `section`. In monthly_group and
  // option the type_key column holds the code of the unit, team, professional or CBO, not a record
  // type. Options read from `base` instead of `filtered`, so choosing one team does not remove the
  // others from the lists.
  out.query =
      "WITH base AS (" + join(statements, " UNION ALL ") + "), filtered AS (SELECT * FROM base WHERE " +
      (conditions.empty() ? std::string("TRUE") : join(conditions, " AND ")) + ") " +
      "SELECT 'monthly'::TEXT AS section, NULL::TEXT AS key, NULL::TEXT AS label, month, type_key, "
      "COUNT(*)::BIGINT AS total, COUNT(*) FILTER (WHERE identified IS TRUE)::BIGINT AS identified, "
      "COUNT(*) FILTER (WHERE identified IS FALSE)::BIGINT AS unidentified, "
      "COUNT(*) FILTER (WHERE is_new IS TRUE)::BIGINT AS new, "
      "COUNT(*) FILTER (WHERE is_updated IS TRUE)::BIGINT AS updated, "
      "COUNT(*) FILTER (WHERE is_refusal IS TRUE)::BIGINT AS refusals FROM filtered GROUP BY month, type_key "
      "UNION ALL SELECT 'monthly_group', o.key, o.label, b.month, o.value, COUNT(*)::BIGINT, " +
      nulls5 + " FROM filtered b CROSS JOIN LATERAL (VALUES " + orgs +
      " ) o(key, value, label) GROUP BY o.key, o.value, o.label, b.month "
      "UNION ALL SELECT 'breakdown', d.key, d.value, NULL, type_key, COUNT(*)::BIGINT, " +
      nulls5 +
      " FROM filtered CROSS JOIN LATERAL jsonb_each_text(dimensions) d GROUP BY d.key, d.value, type_key "
      "UNION ALL SELECT 'option', o.key, o.label, NULL, o.value, NULL::BIGINT, " +
      nulls5 + " FROM base b CROSS JOIN LATERAL (VALUES " + orgs +
      " ) o(key, value, label) WHERE o.value IS NOT NULL GROUP BY o.key, o.value, o.label";
  return out;
}

// ---------------------------------------------------------------- assembly

std::pair<int, std::string> _breakdown_row_order(const std::string& key, const std::string& label, long long count) {
  static const std::map<std::string, std::vector<std::string>> natural = {
      {"dia_semana",
       {"Segunda-feira", "Terça-feira", "Quarta-feira", "Quinta-feira", "Sexta-feira", "Sábado", "Domingo"}},
      {"turno", {"Manhã", "Tarde", "Noite"}},
      {"publico", {"Criança", "Adolescente", "Adulto", "Pessoa idosa"}}};
  // These keys follow their natural order instead of the count. A label outside the list gets 999
  // and goes to the end, where ties are settled by the text.
  if (auto it = natural.find(key); it != natural.end()) {
    const auto pos = std::find(it->second.begin(), it->second.end(), label);
    return {pos == it->second.end() ? 999 : static_cast<int>(pos - it->second.begin()), label};
  }
  // Sorted by the first number in the label: "5 a 9 anos" gives 5, and a label without digits goes
  // last. At most nine digits are read, which always fit an int. "Menor de 1 ano" would give 1, so
  // the word "menor" sets it to 0, ahead of the band that starts at 1.
  if (key == "faixa_etaria") {
    const std::size_t at = label.find_first_of("0123456789");
    if (at == std::string::npos) return {999, label};
    const std::size_t stop = label.find_first_not_of("0123456789", at);
    int minimum = std::stoi(label.substr(at, std::min<std::size_t>(9, stop == std::string::npos ? label.size() - at
                                                                                                : stop - at)));
    if (common::casefold(label).find("menor") != std::string::npos) minimum = 0;
    return {minimum, label};
  }
  // Negating the count puts the largest first in an ascending sort. The lower bound keeps the
  // value within an int.
  return {static_cast<int>(std::max<long long>(-2147483647LL, -count)), label};
}

json assemble_report(const db::Rows& rows, const Period& period, const json& context, const json& filters) {
  const json& types = context["record_types"];
  // The month calendar.
  std::vector<std::string> months;  // YYYYMM
  json monthly = json::array();
  {
    // The calendar comes from the period and not from the rows, so a month without records still
    // appears. A period of 20231115 to 20240203 gives 202311, 202312, 202401 and 202402.
    long long y = period.first / 10000, m = period.first / 100 % 100;
    const long long last = period.second / 100;
    while (y * 100 + m <= last) {
      const std::string key = std::to_string(y * 100 + m);
      months.push_back(key);
      json counts = json::object();
      // An available type starts at 0 and an unavailable one stays null, so the page can tell no
      // records from no source.
      for (const auto& t : types) counts[t["key"].get<std::string>()] = t["available"] == true ? json(0) : json();
      char label[32];
      std::snprintf(label, sizeof label, "%02lld/%04lld", m, y);
      monthly.push_back({{"month", ymd_text(y * 10000 + m * 100)}, {"label", label}, {"counts", counts}});
      if (++m > 12) m = 1, ++y;
    }
  }
  // Gives -1 for a month outside the calendar, which callers must test before indexing.
  auto month_index = [&](const std::string& yyyymm) -> long {
    auto it = std::find(months.begin(), months.end(), yyyymm);
    return it == months.end() ? -1 : it - months.begin();
  };
  const std::vector<std::string> measures = {"total", "identified", "unidentified", "new", "updated", "refusals"};
  std::map<std::string, std::map<std::string, long long>> per_source;
  std::map<std::string, std::map<std::string, long long>> per_value;
  std::map<std::string, std::map<std::string, json>> per_value_types;
  struct Group {
    std::string label;
    std::vector<long long> counts;
  };
  std::map<std::string, std::map<std::string, Group>> groups;
  std::map<std::string, std::map<std::string, std::string>> options;
  for (const auto& r : rows) {
    const std::string section = text_or_empty(r.value("section", json()));
    const json type_key = r.value("type_key", json());
    if (section == "monthly") {
      const std::string source = text_or_empty(type_key);
      const long i = month_index(text_or_empty(r["month"]));
      // Assigned and not added, because the query returns one row per month and record type. The
      // measures below are summed over the months.
      if (i >= 0) monthly[static_cast<std::size_t>(i)]["counts"][source] = as_count(r["total"]);
      for (const auto& m : measures) per_source[source][m] += as_count(r.value(m, json()));
    } else if (section == "monthly_group") {
      const std::string key = text_or_empty(r["key"]);
      // A null code marks the records whose level is not informed. They get a reserved key so that
      // they form a group of their own.
      const bool none = type_key.is_null();
      const std::string gkey = none ? "__nao_informado__" : text_or_empty(type_key);
      std::string label = none ? "Não informado" : text_or_empty(r["label"]);
      if (label.empty()) label = gkey;
      auto& g = groups[key];
      auto it = g.find(gkey);
      if (it == g.end()) {
        it = g.emplace(gkey, Group{label, std::vector<long long>(months.size(), 0)}).first;
      } else if (label < it->second.label) {
        it->second.label = label;
      }
      const long i = month_index(text_or_empty(r["month"]));
      if (i >= 0) it->second.counts[static_cast<std::size_t>(i)] += as_count(r["total"]);
    } else if (section == "breakdown") {
      std::string label = text_or_empty(r["label"]);
      if (label.empty()) label = "Não informado";
      const std::string key = text_or_empty(r["key"]);
      // Added and not assigned, because the rows also come split by record type; the split itself
      // is kept in per_value_types.
      per_value[key][label] += as_count(r["total"]);
      json& counts = per_value_types[key][label];
      if (!counts.is_object()) counts = json::object();
      const std::string source = text_or_empty(type_key);
      counts[source] = counts.value(source, 0LL) + as_count(r["total"]);
    } else if (section == "option") {
      const std::string key = text_or_empty(r["key"]);
      const std::string value = text_or_empty(type_key);
      std::string label = text_or_empty(r["label"]);
      if (label.empty()) label = value;
      auto& stored = options[key][value];
      // Same rule as for the groups: the alphabetically first name represents the code.
      if (stored.empty() || label < stored) stored = label;
    }
  }

  json registrations = json::array(), production = json::array();
  long long sum_reg = 0, sum_prod = 0, sum_id = 0, sum_unid = 0;
  for (const auto& t : types) {
    const std::string key = t["key"].get<std::string>();
    const bool available = t["available"] == true;
    const json caps = context["capabilities"].value(key, json::object());
    // A lookup that finds no entry creates a zero, so an available type without rows shows 0.
    // `when` gives null where the database cannot answer the measure.
    auto count = [&](const char* m) { return per_source[key][m]; };
    auto when = [&](bool ok, const char* m) { return ok ? json(count(m)) : json(); };
    json line = {{"key", key}, {"label", t["label"]}};
    line["total"] = when(available, "total");
    const bool id = available && caps.value("identification", false);
    line["identified"] = when(id, "identified");
    // These two types are identified by rule, so a count of unidentified records has no meaning
    // and is null.
    line["unidentified"] = when(id && key != "elegibilidade" && key != "zika", "unidentified");
    if (t["group"] == "cadastro") {
      line["new"] = when(available && caps.value("new", false), "new");
      line["updated"] = when(available && caps.value("updated", false), "updated");
      line["refusals"] = when(available && caps.value("refusals", false), "refusals");
      // What is left once the three known classes are taken out, given only when all three can be
      // counted: 100 records with 40 new, 35 updated and 5 refusals leave 20. Records whose flags
      // are NULL end up here.
      if (!line["new"].is_null() && !line["updated"].is_null() && !line["refusals"].is_null())
        line["unclassified"] = line["total"].get<long long>() - line["new"].get<long long>() -
                               line["updated"].get<long long>() - line["refusals"].get<long long>();
      sum_reg += line["total"].is_null() ? 0 : line["total"].get<long long>();
      registrations.push_back(line);
    } else {
      sum_prod += line["total"].is_null() ? 0 : line["total"].get<long long>();
      production.push_back(line);
    }
    sum_id += line["identified"].is_null() ? 0 : line["identified"].get<long long>();
    sum_unid += line["unidentified"].is_null() ? 0 : line["unidentified"].get<long long>();
  }
  // Null lines were added as 0, so identification_covered can be lower than the total; it is the
  // base for any percentage of identified records. `complete` looks at missing sources only, not
  // at missing fields.
  const json totals = {{"registrations", sum_reg},
                       {"production", sum_prod},
                       {"total", sum_reg + sum_prod},
                       {"identified", sum_id},
                       {"unidentified", sum_unid},
                       {"identification_covered", sum_id + sum_unid},
                       {"complete", context["missing_sources"].empty()}};

  json notes = json::array(
      {"Contagem por registro de ficha: procedimentos odontológicos, doses de vacina e profissionais da atividade "
       "coletiva não multiplicam o cabeçalho.",
       "Os tipos de ficha são registros distintos; sua soma não representa pessoas distintas nem atendimentos únicos.",
       "Faixa etária, sexo e demais recortes utilizam o dado registrado no fato; cada quadro informa os tipos de ficha "
       "cobertos.",
       "Identificação reproduz o resumo do PEC por tipo de ficha usando CNS/CPF do próprio registro, sem completar com "
       "o cadastro atual. Cadastro individual trata '0' como ausente; produção trata documento vazio como ausente; "
       "vacinação verifica nulos. Elegibilidade e Zika têm todos os registros identificados no resumo nativo.",
       "As opções dos filtros consideram o período e as equipes autorizadas; os quadros e o gráfico aplicam todos os "
       "filtros selecionados."});
  if (context["covered"].contains("publico_atividade"))
    notes.push_back("Na atividade coletiva, os públicos declarados são apresentados em combinações; uma ficha com mais "
                    "de um público conta uma única vez.");
  if (!context["missing_sources"].empty())
    notes.push_back("Fontes indisponíveis nesta versão da base são exibidas sem quantidade, em vez de zero.");
  if (!context["missing_fields"].empty())
    notes.push_back("Campos de classificação ausentes são exibidos sem quantidade; não são inferidos pela primeira "
                    "ficha do cidadão.");

  json monthly_groups = json::object(), options_out = json::object();
  // Indexing by the fixed keys creates an empty entry where no row came, so each filter has a list
  // in the answer, possibly an empty one.
  for (const auto& fk : FILTER_KEYS()) {
    std::vector<std::tuple<long long, std::string, std::string, const Group*>> sorted;
    for (const auto& [gkey, g] : groups[fk]) {
      long long sum = 0;
      for (long long c : g.counts) sum += c;
      // The negative sum puts the busiest group first; name and then code settle ties. The pointer
      // refers into `groups`, which must outlive this list.
      sorted.emplace_back(-sum, g.label, gkey, &g);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
             std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
    json list = json::array();
    for (const auto& [neg, label, gkey, g] : sorted) {
      json counts = json::object();
      // Month 202403 times 100 gives 20240300 and then "2024-03", the same month text used in
      // `monthly`, so the page can match the two.
      for (std::size_t i = 0; i < months.size(); ++i) counts[ymd_text(std::stoll(months[i]) * 100)] = g->counts[i];
      list.push_back({{"key", gkey},
                      {"label", gkey == "__nao_informado__" ? label : label + " · " + gkey},
                      {"counts", counts}});
    }
    monthly_groups[fk] = list;
    std::vector<std::pair<std::string, std::string>> opts;
    for (const auto& [value, label] : options[fk]) opts.emplace_back(label, value);
    std::sort(opts.begin(), opts.end());
    json olist = json::array();
    for (const auto& [label, value] : opts) olist.push_back({{"value", value}, {"label", label + " · " + value}});
    options_out[fk] = olist;
  }

  std::vector<std::string> dim_keys;
  for (const auto& [k, v] : per_value) dim_keys.push_back(k);
  auto position = [](const std::string& k) {
    const auto& order = BREAKDOWN_ORDER();
    const auto it = std::find(order.begin(), order.end(), k);
    // An unlisted key gets the position after the last one; the sort below then orders such keys
    // by name.
    return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
  };
  std::sort(dim_keys.begin(), dim_keys.end(), [&](const std::string& a, const std::string& b) {
    return std::make_pair(position(a), a) < std::make_pair(position(b), b);
  });
  json breakdowns = json::array();
  for (const auto& k : dim_keys) {
    std::vector<std::pair<std::string, long long>> values(per_value[k].begin(), per_value[k].end());
    // The order depends on the breakdown: natural, by age or by count. Labels are unique within a
    // key, so there are no full ties.
    std::sort(values.begin(), values.end(), [&](const auto& a, const auto& b) {
      return _breakdown_row_order(k, a.first, a.second) < _breakdown_row_order(k, b.first, b.second);
    });
    json out_rows = json::array();
    long long total = 0;
    for (const auto& [label, count] : values) {
      out_rows.push_back({{"label", label}, {"count", count}, {"counts", per_value_types[k][label]}});
      // Sums the records of the types that have this breakdown, so totals may differ between
      // breakdowns; covered_types tells which types took part.
      total += count;
    }
    // The key itself serves as title when no label is registered for it.
    std::string title = k;
    for (const auto& [key, t] : BREAKDOWN_LABELS())
      if (key == k) title = t;
    breakdowns.push_back({{"key", k},
                          {"label", title},
                          {"rows", out_rows},
                          {"total", total},
                          {"covered_types", context["covered"].value(k, json::array())}});
  }

  return {{"status", true},
          {"view", "resumo_producao"},
          {"view_label", "Resumo de produção"},
          {"period", {{"start", period.first}, {"end", period.second}}},
          {"filters", normalize_filters(filters)},
          {"record_types", types},
          {"monthly", monthly},
          {"registrations", registrations},
          {"production", production},
          {"monthly_groups", monthly_groups},
          {"totals", totals},
          {"options", options_out},
          {"breakdowns", breakdowns},
          {"missing_sources", context["missing_sources"]},
          {"missing_fields", context["missing_fields"]},
          {"notes", notes}};
}

// Entry point of the report. Period and filters are checked before a session is opened, so invalid
// input throws without touching the database.
json build_report(const std::string& base, const json& start, const json& end, const json& filters,
                  const std::optional<std::vector<std::string>>& allowed_ines) {
  const Period period = resolve_period(start, end);
  const json clean = normalize_filters(filters);
  db::Rows rows;
  json context;
  with_session(base, [&](Runner& cur) {
    // The columns are read in the same session that runs the query, so the statement fits the
    // database it is sent to.
    const ColumnMap metadata = _metadata(cur);
    Compiled compiled = compile_query(metadata, period, clean, allowed_ines);
    // Just the context is moved out; the query and its parameters are still needed on the next
    // line.
    context = std::move(compiled.context);
    if (compiled.query) rows = cur.rows(*compiled.query, compiled.params);
  });
  // Runs after the session callback has ended, on rows already copied out. With no query `rows` is
  // empty, and the report still lists the months and the missing sources.
  return assemble_report(rows, period, context, clean);
}

}  // namespace quorvel::analytics::production
