// The two stages that work on the own database only: the citizen link
// (VINCULO, with its key cache) and the follow-up status (ACOMP).
#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/stages.hpp"
#include "pbf/values.hpp"
#include "platform/json.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

// Table names cannot be bound as parameters, so the client's name goes into the SQL text itself
// and is quoted here for that reason.
std::string table_of(const std::string& prefix, const std::string& base) {
  return "public." + db::quote_ident(db::client_table_name(prefix, base));
}

// A column absent from the row reads the same as SQL NULL. The value is returned as a copy, so
// callers may pass a temporary row, as the key cache code does.
ordered_json get(const db::Row& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? ordered_json(nullptr) : *it;
}

// Null and empty text become indistinguishable here. The callers use that: one empty() test covers
// both an unmatched citizen and a blank code.
std::string text_of(const ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// The cast to unsigned char matters because std::toupper is undefined for negative values, which
// bytes of accented letters can be where char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A stored text array (JSON array or array text) as the list it holds, kept as stored.
std::vector<std::string> stored_list(const ordered_json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (!e.is_null()) out.push_back(text_of(e));
  return out;
}

// An unknown number stays null instead of turning into 0, which would read as a real age.
ordered_json opt(const std::optional<long long>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

db::Param array_param(const std::vector<std::string>& v) { return text_array(v); }

// Both bounds are inclusive: 14 and 44 qualify, 13 and 45 do not. An unknown age or a null sex
// gives false.
bool woman_of_age(const ordered_json& sexo, std::optional<long long> age) {
  return age && upper(text_of(sexo)) == "FEMININO" && *age >= 14 && *age <= 44;
}

// One batch's updates of beneficiary rows written as one statement: each
// column's values go as one bound text array, every value the text a
// single-row update would bind (NULL where it binds none), cast on the
// server to the column's type, and set on the row of its id. A batch's ids
// are distinct, so every row gets the values given for it.
class BeneficiaryUpdates {
public:
  // `columns`: each column's name and the type its text is read as; the
  // row's id comes first, as id_cd_beneficiario.
  explicit BeneficiaryUpdates(std::vector<std::pair<std::string, std::string>> columns)
      : columns_(std::move(columns)), arrays_(columns_.size() + 1, "{") {}

  // The count is checked before anything is appended, so a rejected row leaves the arrays at equal
  // length. Only the count is checked: two values swapped by the caller would go unnoticed unless
  // a server cast fails.
  void add(long long id, const db::Params& values) {
    if (values.size() != columns_.size()) throw std::logic_error("BeneficiaryUpdates: numero de valores");
    append(0, std::to_string(id));
    for (std::size_t i = 0; i < values.size(); ++i) append(i + 1, values[i].text());
    // Counted last because append() reads rows_ to decide on the comma, and each column of one row
    // must see the same number.
    ++rows_;
  }

  // Writes the rows added into `table`; answers the ids it updated.
  std::set<long long> write(db::Cursor& cur, const std::string& table) const {
    std::set<long long> updated;
    // With no rows there is no statement to send, and the caller gets an empty set.
    if (rows_ == 0) return updated;
    // For the columns sexo (text) and idade (integer) the loop builds SET "sexo" = v.c0, "idade" =
    // v.c1::integer, reading unnest($1::text[], $2::text[], $3::text[]) AS v(id, c0, c1). Column i
    // is therefore named c<i> but bound as $<i + 2>, since $1 carries the ids.
    std::string set, names = "id", arrays = "$1::text[]";
    // The closing brace goes on a copy, so the stored arrays stay open and this method can be
    // const.
    db::Params params{arrays_[0] + "}"};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const auto& [name, type] = columns_[i];
      const std::string value = "v.c" + std::to_string(i);
      set += (i ? ", " : "") + db::quote_ident(name) + " = " + (type == "text" ? value : value + "::" + type);
      names += ", c" + std::to_string(i);
      arrays += ", $" + std::to_string(i + 2) + "::text[]";
      params.emplace_back(arrays_[i + 1] + "}");
    }
    // unnest pairs the arrays by position and would pad a shorter one with NULLs, which is why
    // add() must extend them together. An id with no row in the table raises no error; it is
    // merely missing from RETURNING.
    cur.execute("UPDATE " + table + " AS t SET " + set + " FROM unnest(" + arrays + ") AS v(" + names +
                    ") WHERE t.id_cd_beneficiario = v.id::bigint RETURNING t.id_cd_beneficiario",
                params);
    for (const auto& r : cur.fetchall()) updated.insert(_pbf_int(get(r, "id_cd_beneficiario")));
    return updated;
  }

private:
  // Adds one element to a PostgreSQL array literal. An unquoted NULL is the SQL null, while a
  // value is put in quotes, so the word NULL as text stays text.
  void append(std::size_t column, const std::optional<std::string>& text) {
    std::string& out = arrays_[column];
    if (rows_ > 0) out += ',';
    if (!text) {
      out += "NULL";
      return;
    }
    out += '"';
    for (char c : *text) {
      // Inside quotes only the double quote and the backslash are special; commas and braces pass
      // as they are. An array value such as {"1","2"} is thus stored as "{\"1\",\"2\"}", and the
      // server's cast to text[] later unpacks it.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }

  // The order here fixes the order in which add() expects its values.
  std::vector<std::pair<std::string, std::string>> columns_;
  // Slot 0 holds the ids and slot i + 1 holds column i. Each text begins with "{" and stays
  // unclosed until write().
  std::vector<std::string> arrays_;
  std::size_t rows_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ key cache

void _pbf_ensure_vinculo_key_cache(db::Cursor& cur, const std::string& base, const std::string& vigencia,
                                   bool force) {
  db::require_current_schema();
  const std::string citizens = table_of("cd_cad_cidadao_pec", base);
  const std::string keys = table_of("pbf_cidadao_chave", base);
  // The count and the highest id serve as a cheap fingerprint of the period's citizens. They miss
  // a row edited in place, which the stage's last success time below is there to catch.
  cur.execute("SELECT COUNT(*)::BIGINT AS n, COALESCE(MAX(id_cd_beneficiario), 0)::BIGINT AS max_id FROM " + citizens +
                  " WHERE cd_vigencia = $1",
              {vigencia});
  auto figures = cur.fetchone().value_or(db::Row::object());
  const long long rows = _pbf_int(get(figures, "n")), max_id = _pbf_int(get(figures, "max_id"));
  // An aggregate without GROUP BY returns one row even when nothing matches, so a stage that never
  // succeeded shows up as a null time.
  cur.execute("SELECT MAX(last_success_at) AS t FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 "
              "AND etapa = 'CIDADAO_PEC'",
              {base, vigencia});
  auto success = cur.fetchone().value_or(db::Row::object());
  const ordered_json source_success = get(success, "t");
  // The times are compared on the server, avoiding any parsing of timestamps here. "newer" is
  // false when either side is null, so a success time that appears where none was recorded needs
  // its own test in the rebuild condition.
  cur.execute("SELECT source_vigencia, source_rows, source_max_id, source_success_at, "
              "(source_success_at IS NOT NULL AND $3::timestamptz IS NOT NULL AND $3::timestamptz > source_success_at)"
              " AS newer FROM public.pbf_saude_key_cache_control WHERE base = $1 AND cache_name = $2 LIMIT 1",
              {base, "cidadao_chaves", db::Param::from_json(source_success)});
  auto control = cur.fetchone();
  // Detects a cache table that was emptied while its control row still describes a full one.
  cur.execute("SELECT EXISTS (SELECT 1 FROM " + keys + ") AS filled");
  const bool filled = quorvel::json::truthy(get(cur.fetchone().value_or(db::Row::object()), "filled"));
  // The test for a missing control row must come before the ones that dereference it. As an
  // example, a control row with 500 rows and highest id 900 no longer matches once a citizen 901
  // is loaded: the figures become 501 and 901, and the cache is rebuilt.
  bool rebuild = force || !control || text_of(get(*control, "source_vigencia")) != vigencia ||
                 _pbf_int(get(*control, "source_rows")) != rows || _pbf_int(get(*control, "source_max_id")) != max_id ||
                 (!source_success.is_null() && get(*control, "source_success_at").is_null()) ||
                 quorvel::json::truthy(get(*control, "newer")) || (rows > 0 && !filled);
  if (!rebuild) return;
  // The cache holds the keys of one period at a time, so the whole table is cleared and a change
  // of period forces a rebuild. TRUNCATE is transactional in PostgreSQL: if a later statement
  // fails and the caller rolls back, the old keys return. Until the transaction ends it also locks
  // out other readers of the table.
  cur.execute("TRUNCATE TABLE " + keys);
  // Each document of a citizen becomes one row. The trimming must match that of the page query,
  // which compares keys for equality. Two spellings of one number that differ in outer spaces
  // collapse into one key, and the conflict clause drops the second.
  cur.execute("INSERT INTO " + keys + " (tipo, chave, id_cidadao_chave, prioridade) "
              "SELECT k.tipo, BTRIM(k.chave), c.id_cd_beneficiario, k.prioridade FROM " + citizens + " c "
              "CROSS JOIN LATERAL (SELECT 'CPF' AS tipo, 1 AS prioridade, x AS chave FROM unnest(COALESCE(c.cd_cpf, '{}'::text[])) x "
              "UNION ALL SELECT 'NIS', 2, x FROM unnest(COALESCE(c.cd_nis, '{}'::text[])) x "
              "UNION ALL SELECT 'CNS', 3, x FROM unnest(COALESCE(c.cd_cns, '{}'::text[])) x) k "
              "WHERE c.cd_vigencia = $1 AND BTRIM(COALESCE(k.chave, '')) <> '' "
              "ON CONFLICT (tipo, chave, id_cidadao_chave) DO NOTHING",
              {vigencia});
  // The page query finds citizens through this index only with fresh
  // statistics: a failed ANALYZE fails the step like the rest of the rebuild.
  cur.execute("ANALYZE " + keys);
  // Stores the figures read before the rebuild. If citizens were added in the meantime, the next
  // count differs from the stored one and causes another rebuild.
  cur.execute("INSERT INTO public.pbf_saude_key_cache_control (base, cache_name, source_vigencia, source_rows, "
              "source_max_id, source_success_at, rebuilt_at) VALUES ($1, 'cidadao_chaves', $2, $3, $4, $5::timestamptz, NOW()) "
              "ON CONFLICT (base, cache_name) DO UPDATE SET source_vigencia = EXCLUDED.source_vigencia, "
              "source_rows = EXCLUDED.source_rows, source_max_id = EXCLUDED.source_max_id, "
              "source_success_at = EXCLUDED.source_success_at, rebuilt_at = NOW()",
              {base, vigencia, rows, max_id, db::Param::from_json(source_success)});
}

// ------------------------------------------------------------------ VINCULO

namespace {

// The page of beneficiaries after $2 (at most $3) of the period ($1), each
// with its chosen citizen through the key cache.
std::string vinculo_page_sql(const std::string& base) {
  const std::string ben = table_of("cd_beneficiario_pec", base);
  const std::string cid = table_of("cd_cad_cidadao_pec", base);
  const std::string keys = table_of("pbf_cidadao_chave", base);
  // "page" applies the limit before any join, and the LEFT JOINs keep beneficiaries without a
  // match, so the row count equals the page size. "chosen" keeps the first citizen per
  // beneficiary: CPF beats NIS, NIS beats CNS, then the higher st_unificado, then the lower id. If
  // a CPF matches citizen 40 and a NIS matches citizen 12, citizen 40 is taken. The citizen join
  // needs no period filter because the cache holds one period.
  return
      "WITH page AS (SELECT id_cd_beneficiario, cd_cpf, cd_nis, cd_cns, st_obrigatorio, idade, idade_calculada FROM " +
      ben +
      " WHERE cd_vigencia = $1 AND id_cd_beneficiario > $2 ORDER BY id_cd_beneficiario LIMIT $3),\n"
      "ben_keys AS (SELECT DISTINCT p.id_cd_beneficiario, k.tipo, k.prioridade, BTRIM(k.chave) AS chave FROM page p\n"
      "  CROSS JOIN LATERAL (SELECT 'CPF' AS tipo, 1 AS prioridade, x AS chave FROM unnest(COALESCE(p.cd_cpf, '{}'::text[])) x\n"
      "    UNION ALL SELECT 'NIS', 2, x FROM unnest(COALESCE(p.cd_nis, '{}'::text[])) x\n"
      "    UNION ALL SELECT 'CNS', 3, x FROM unnest(COALESCE(p.cd_cns, '{}'::text[])) x) k\n"
      "  WHERE BTRIM(COALESCE(k.chave, '')) <> ''),\n"
      "chosen AS (SELECT DISTINCT ON (bk.id_cd_beneficiario) bk.id_cd_beneficiario, c.id_cd_beneficiario AS cid_id\n"
      "  FROM ben_keys bk JOIN " + keys + " ch ON ch.tipo = bk.tipo AND ch.chave = bk.chave\n"
      "  JOIN " + cid + " c ON c.id_cd_beneficiario = ch.id_cidadao_chave\n"
      "  ORDER BY bk.id_cd_beneficiario, bk.prioridade, c.st_unificado DESC NULLS LAST, ch.id_cidadao_chave)\n"
      "SELECT to_jsonb(c.cd_nis) AS nis_no_pec, to_jsonb(c.cd_cpf) AS cpf_no_pec, to_jsonb(c.cd_cns) AS cns_no_pec,\n"
      "  p.id_cd_beneficiario, to_jsonb(c.co_cidadao) AS co_cidadao, c.co_cidadao_master,\n"
      "  to_jsonb(c.co_cidadao_unificado) AS co_cidadao_unificado, c.cd_dt_nasc::TEXT AS cd_dt_nasc, c.sexo,\n"
      "  c.st_unificado, c.nu_ine, c.no_equipe, c.nu_cnes, c.no_unidade_saude, c.nu_micro_area,\n"
      "  p.st_obrigatorio, p.idade, p.idade_calculada\n"
      "FROM page p LEFT JOIN chosen ON chosen.id_cd_beneficiario = p.id_cd_beneficiario\n"
      "LEFT JOIN " + cid + " c ON c.id_cd_beneficiario = chosen.cid_id\n"
      "ORDER BY p.id_cd_beneficiario";
}

}  // namespace

StageResult _pbf_process_vinculo(StageArgs& a) {
  // The first page (last_id 0) forces a rebuild; later pages rebuild only if the source figures
  // have moved.
  _pbf_ensure_vinculo_key_cache(a.local, a.base, a.vigencia, a.last_id <= 0);
  const std::string ben = table_of("cd_beneficiario_pec", a.base);
  a.local.execute(vinculo_page_sql(a.base), {a.vigencia, a.last_id, a.limit});
  const db::Rows rows = a.local.fetchall();
  const auto inicio = date_from_key(a.inicio);
  const Date today = today_local();
  StageResult out;
  // Starting from last_id means an empty page hands back the same resume point.
  long long next = a.last_id, sucesso = 0;
  BeneficiaryUpdates updates({{"nis_no_pec", "text[]"},     {"cns_no_pec", "text[]"},
                              {"cpf_no_pec", "text[]"},     {"co_cidadao", "text[]"},
                              {"co_cidadao_master", "text"}, {"co_cidadao_unificado", "text[]"},
                              {"cd_dt_nasc", "date"},       {"sexo", "text"},
                              {"st_unificado", "integer"},  {"nu_ine", "text"},
                              {"no_equipe", "text"},        {"nu_cnes", "text"},
                              {"no_unidade_saude", "text"}, {"nu_micro_area", "text"},
                              {"st_obrigatorio", "boolean"}, {"idade", "integer"},
                              {"idade_calculada", "text"}});
  std::vector<long long> sent;  // the ids given to `updates`, in page order
  for (const auto& r : rows) {
    const long long id = _pbf_int(get(r, "id_cd_beneficiario"));
    // Advanced before the skip below, so a beneficiary without a match is still passed over and
    // cannot hold up the paging.
    next = std::max(next, id);
    const auto birth = _pbf_to_date(get(r, "cd_dt_nasc"));
    // A beneficiary with no citizen found, or whose citizen has no birth date, keeps its stored
    // values. It counts in total but neither in sucesso nor in erros.
    if (text_of(get(r, "co_cidadao_master")).empty() || !birth) continue;
    bool obrigatorio = quorvel::json::truthy(get(r, "st_obrigatorio"));
    // Children whose seventh birthday falls on or after the period start are mandatory. With a
    // start of 2025-01-01, a birth on 2018-03-10 qualifies (2025-03-10) and one on 2017-12-31 does
    // not (2024-12-31). The flag is only ever raised here; a stored true is not taken back.
    if (inicio && _pbf_add_years(*birth, 7) >= *inicio) obrigatorio = true;
    std::optional<long long> age = _pbf_int_or_none(get(r, "idade"));
    std::string calculada = text_of(get(r, "idade_calculada"));
    if (calculada.empty()) calculada = "NAO";
    // A stored age wins over a computed one; the age as of today is used only when none is stored,
    // and it is marked as calculated.
    if (!age) {
      age = _pbf_years_between(*birth, today);
      calculada = "SIM";
    }
    // Must follow the age fallback, or women without a stored age would be missed.
    if (woman_of_age(get(r, "sexo"), age)) obrigatorio = true;
    // These values follow the order of the column list given to the constructor; a change to one
    // needs the same change to the other.
    updates.add(id, {array_param(stored_list(get(r, "nis_no_pec"))), array_param(stored_list(get(r, "cns_no_pec"))),
                     array_param(stored_list(get(r, "cpf_no_pec"))), array_param(_pbf_text_array(get(r, "co_cidadao"))),
                     text_of(get(r, "co_cidadao_master")), array_param(_pbf_text_array(get(r, "co_cidadao_unificado"))),
                     birth->iso(), db::Param::from_json(get(r, "sexo")),
                     db::Param(_pbf_int_or_none(get(r, "st_unificado"))), db::Param::from_json(get(r, "nu_ine")),
                     db::Param::from_json(get(r, "no_equipe")), db::Param::from_json(get(r, "nu_cnes")),
                     db::Param::from_json(get(r, "no_unidade_saude")), db::Param::from_json(get(r, "nu_micro_area")),
                     obrigatorio, *age, calculada});
    sent.push_back(id);
  }
  const std::set<long long> updated = updates.write(a.local, ben);
  // Compares what was sent with what the server reports as updated, so an id whose row no longer
  // matched becomes an error message instead of a silent loss.
  for (const long long id : sent) {
    if (updated.count(id))
      ++sucesso;
    else
      out.erros.push_back("Nenhum update para id " + std::to_string(id));
  }
  out.total = static_cast<long long>(rows.size());
  out.sucesso = sucesso;
  out.next_last_id = next;
  // A full page is taken to mean that more may follow. With 20000 beneficiaries and a limit of
  // 10000, a third call finds no rows and ends the stage.
  out.has_more = static_cast<long long>(rows.size()) == a.limit;
  return out;
}

// ------------------------------------------------------------------ ACOMP

ordered_json _pbf_process_beneficiario_acomp(const std::vector<db::Row>& rows, long long id,
                                             long long inicio_periodo) {
  // These defaults are the complete answer for an empty input. They also define the full set of
  // keys that _pbf_process_acomp looks up by name.
  ordered_json st = {{"id_cd_beneficiario", id}, {"st_acomp", "NAO"},      {"dt_acomp", nullptr},
                     {"qtd_acomp", 0},           {"idade", nullptr},       {"idade_calculada", nullptr},
                     {"st_obrigatorio", false},  {"peso", nullptr},        {"altura", nullptr},
                     {"id_peso_altura", nullptr}, {"dt_peso_altura", nullptr}, {"st_vacina", nullptr},
                     {"dt_vacina", nullptr},     {"id_cd_vac", nullptr},   {"st_gravidez", "NAO"},
                     {"st_prenatal", "NAO"},     {"dt_dum", nullptr},      {"idade_gesta", nullptr},
                     {"id_cd_PreDum", nullptr},  {"dt_prenatal_dum", nullptr}};
  if (rows.empty()) return st;
  // The beneficiary's own columns repeat on each joined row, so the first row is enough for them.
  const db::Row& base_row = rows.front();
  std::vector<const db::Row*> valid;
  // A beneficiary without follow-up still has one row from the LEFT JOIN, with a null id_cd_acomp;
  // it must not count as a visit.
  for (const auto& r : rows)
    if (!get(r, "id_cd_acomp").is_null()) valid.push_back(&r);
  const auto inicio = date_from_key(inicio_periodo);
  const Date today = today_local();
  st["qtd_acomp"] = static_cast<long long>(valid.size());
  const auto birth = _pbf_to_date(get(base_row, "cd_dt_nasc"));
  const ordered_json sexo = get(base_row, "sexo");
  bool is_kid = false;
  std::optional<Date> seventh;
  if (birth) {
    seventh = _pbf_add_years(*birth, 7);
    if (inicio && *seventh >= *inicio) {
      st["st_obrigatorio"] = true;
      is_kid = true;
    }
    // The age as of today stands only when there are no follow-up records; otherwise the loop
    // below replaces it.
    const int age = _pbf_years_between(*birth, today);
    st["idade"] = age;
    st["idade_calculada"] = "SIM";
    if (woman_of_age(sexo, age)) st["st_obrigatorio"] = true;
  }
  if (!valid.empty()) st["st_acomp"] = "SIM";
  std::optional<Date> dt_acomp, dt_vac, dt_peso, dt_pre;
  for (const db::Row* rec : valid) {
    const auto atend = _pbf_to_date(get(*rec, "dt_atend"));
    // The minimum is tracked explicitly, so the result does not depend on the row order. Undated
    // records are left out of it.
    if (atend && (!dt_acomp || *atend < *dt_acomp)) dt_acomp = atend;
    // Each record overwrites idade, so the last one decides. The page query lists the newest
    // visits first, so when all are dated the age is that at the oldest visit. A record without a
    // date falls back to the stored age.
    std::optional<long long> age = _pbf_int_or_none(get(base_row, "idade"));
    st["idade"] = opt(age);
    st["idade_calculada"] = get(base_row, "idade_calculada");
    if (birth && atend) {
      age = _pbf_years_between(*birth, *atend);
      st["idade"] = *age;
      st["idade_calculada"] = "SIM";
    }
    if (woman_of_age(sexo, age)) st["st_obrigatorio"] = true;
    // For a child, a visit counts up to and including the seventh birthday: born 2018-03-10, a
    // visit on 2025-03-10 counts and one on 2025-03-11 does not. A later visit can still fill the
    // dates and record ids below, but not st_vacina, peso or altura.
    const bool counts = !is_kid || (seventh && atend && *atend <= *seventh);
    // The strict comparison keeps the record seen first when dates tie, which in the page query's
    // order is the one with the lowest id_cd_acomp.
    if (_pbf_int(get(*rec, "st_vacina")) == 1 && atend && (!dt_vac || *atend < *dt_vac)) {
      dt_vac = atend;
      st["dt_vacina"] = atend->iso();
      st["id_cd_vac"] = get(*rec, "id_cd_acomp");
      if (counts) st["st_vacina"] = "SIM";
    }
    // Weight and height must come from the same record, so a visit with just one of them is passed
    // over.
    if (!get(*rec, "peso").is_null() && !get(*rec, "altura").is_null() && atend && (!dt_peso || *atend < *dt_peso)) {
      dt_peso = atend;
      st["id_peso_altura"] = get(*rec, "id_cd_acomp");
      st["dt_peso_altura"] = atend->iso();
      if (counts) {
        st["peso"] = get(*rec, "peso");
        st["altura"] = get(*rec, "altura");
      }
    }
    const auto dum = _pbf_to_date(get(*rec, "dt_dum"));
    const bool prenatal = _pbf_int(get(*rec, "st_prenatal")) == 1;
    // The dt_dum comes from the earliest dated prenatal visit that has one not in the future, and
    // the related fields are taken from that same visit.
    if (dum && *dum <= today && prenatal && atend && (!dt_pre || *atend < *dt_pre)) {
      dt_pre = atend;
      st["dt_dum"] = dum->iso();
      st["idade_gesta"] = get(*rec, "idade_gesta");
      st["id_cd_PreDum"] = get(*rec, "id_cd_acomp");
      st["dt_prenatal_dum"] = atend->iso();
    }
    // One prenatal record is enough, even without a visit date or a dt_dum, so this stands apart
    // from the date rules above.
    if (prenatal) {
      st["st_gravidez"] = "SIM";
      st["st_prenatal"] = "SIM";
      st["st_obrigatorio"] = true;
    }
  }
  if (dt_acomp) st["dt_acomp"] = dt_acomp->iso();
  return st;
}

namespace {

// The page of beneficiaries after $2 (at most $3) of the period ($1), each
// with its follow-up records of $4..$5 (one empty row when there is none).
std::string acomp_page_sql(const std::string& base) {
  const std::string ben = table_of("cd_beneficiario_pec", base);
  const std::string fol = table_of("cd_acomp_cidadao_esus_pbf", base);
  // The limit applies to beneficiaries, not joined rows, so one person's records are never split
  // across two pages. Any one of the three documents is enough for a match. Sorting by beneficiary
  // id keeps each person's rows together, which the grouping in _pbf_process_acomp relies on.
  return
      "WITH page AS (SELECT id_cd_beneficiario, cd_dt_nasc, idade, idade_calculada, sexo, cd_cns, cd_cpf, cd_nis FROM " +
      ben +
      " WHERE cd_vigencia = $1 AND id_cd_beneficiario > $2 ORDER BY id_cd_beneficiario LIMIT $3)\n"
      "SELECT p.id_cd_beneficiario, p.cd_dt_nasc::TEXT AS cd_dt_nasc, p.idade, p.idade_calculada, p.sexo,\n"
      "  f.id_cd_acomp, f.dt_atend::TEXT AS dt_atend, f.peso, f.altura, f.st_vacina, f.dt_dum::TEXT AS dt_dum,\n"
      "  f.idade_gesta, f.st_prenatal\n"
      "FROM page p LEFT JOIN LATERAL (SELECT DISTINCT ON (x.id_cd_acomp) x.* FROM " + fol + " x\n"
      "  WHERE x.co_dim_tempo BETWEEN $4 AND $5\n"
      "    AND (x.cns = ANY(p.cd_cns) OR x.cpf = ANY(p.cd_cpf) OR x.nis = ANY(p.cd_nis))) f ON TRUE\n"
      "ORDER BY p.id_cd_beneficiario, f.dt_atend DESC NULLS LAST, f.id_cd_acomp";
}

}  // namespace

StageResult _pbf_process_acomp(StageArgs& a) {
  const std::string ben = table_of("cd_beneficiario_pec", a.base);
  const std::string fol = table_of("cd_acomp_cidadao_esus_pbf", a.base);
  // Fresh statistics only help the planner, so a failure here is tolerated, and the savepoint
  // keeps the caller's transaction usable.
  run_guarded(a.local, "ANALYZE " + ben);
  run_guarded(a.local, "ANALYZE " + fol);
  a.local.execute(acomp_page_sql(a.base), {a.vigencia, a.last_id, a.limit, a.inicio, a.fim});
  const db::Rows rows = a.local.fetchall();
  long long next = a.last_id, updated = 0;
  // Empty until the first row, so the first change of id does not flush a group that does not
  // exist.
  std::optional<long long> current;
  std::vector<db::Row> group;
  // Each field of a beneficiary's status, the column it fills and that
  // column's type.
  struct Field {
    const char* field;
    const char* column;
    const char* type;
  };
  // This one table drives both the column list and the value order, so the two cannot drift apart.
  // Several names differ between the sides, for example st_gravidez fills st_gestante.
  static const Field fields[] = {{"st_acomp", "st_acomp", "text"},
                                 {"dt_acomp", "dt_acomp", "date"},
                                 {"qtd_acomp", "qtd_acomp", "integer"},
                                 {"idade", "idade", "integer"},
                                 {"idade_calculada", "idade_calculada", "text"},
                                 {"st_obrigatorio", "st_obrigatorio", "boolean"},
                                 {"peso", "peso", "double precision"},
                                 {"altura", "altura", "double precision"},
                                 {"id_peso_altura", "id_reg_peso_altura", "bigint"},
                                 {"dt_peso_altura", "dt_reg_peso_altura", "date"},
                                 {"st_vacina", "st_vacina", "text"},
                                 {"dt_vacina", "dt_reg_vacina", "date"},
                                 {"id_cd_vac", "id_reg_vacina", "bigint"},
                                 {"st_gravidez", "st_gestante", "text"},
                                 {"st_prenatal", "st_prenatal", "text"},
                                 {"dt_dum", "dt_dum", "date"},
                                 {"idade_gesta", "idade_gestacional", "integer"},
                                 {"id_cd_PreDum", "id_reg_prenatal_dum", "bigint"},
                                 {"dt_prenatal_dum", "dt_reg_prenatal_dum", "date"}};
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& f : fields) columns.emplace_back(f.column, f.type);
  BeneficiaryUpdates updates(columns);
  auto flush_group = [&] {
    if (!current) return;
    const ordered_json s = _pbf_process_beneficiario_acomp(group, *current, a.inicio);
    db::Params p;
    // The record is const, and looking up a missing key in a const JSON object is undefined
    // behaviour. Each field name must therefore be among the defaults set in
    // _pbf_process_beneficiario_acomp.
    for (const auto& f : fields) p.push_back(db::Param::from_json(s[f.field]));
    updates.add(*current, p);
    ++updated;
  };
  for (const auto& r : rows) {
    const long long id = _pbf_int(get(r, "id_cd_beneficiario"));
    next = std::max(next, id);
    // Compares with the previous id only, which is enough because the rows arrive sorted by
    // beneficiary.
    if (!current || *current != id) {
      flush_group();
      current = id;
      group.clear();
    }
    group.push_back(r);
  }
  // The loop flushes a group when the next id appears, so the last one has to be flushed here.
  flush_group();
  updates.write(a.local, ben);
  StageResult out;
  out.total = updated;
  out.sucesso = updated;
  out.next_last_id = next;
  // Compares beneficiaries, not rows, with the limit: 10000 people with 25000 joined rows are one
  // full page.
  out.has_more = updated == a.limit;
  return out;
}

// The parameters must stay in step with those the two processors bind. For VINCULO the key cache
// is not refreshed here, so running the statement reflects whatever the cache holds at that time.
PageStatement pbf_local_page_statement(const std::string& stage, StageArgs& a) {
  if (stage == "VINCULO") return {vinculo_page_sql(a.base), {a.vigencia, a.last_id, a.limit}, "id_cd_beneficiario"};
  if (stage == "ACOMP")
    return {acomp_page_sql(a.base), {a.vigencia, a.last_id, a.limit, a.inicio, a.fim}, "id_cd_beneficiario"};
  // Any other name ends here, the PEC stages included.
  throw common::InvalidValue("Script invalido.");
}

}  // namespace quorvel::pbf
