/*
 * Builds and runs the active-search query, which pairs each eligible person with the earliest
 * matching dose, if there is one. plan_busca_ativa turns the request into SQL texts and one
 * parameter list without opening a connection. build_busca_ativa then borrows a PEC session, runs
 * the totals, the count and the rows on one cursor, repairs hidden names and assembles the answer.
 * Text and placeholders must grow together: put appends a value and returns its number, and the
 * three planned statements share the same list.
 */
#include "vaccination/search.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "common/rounding.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/arrays.hpp"
#include "db/identifiers.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "platform/log.hpp"

namespace quorvel::vaccination {

namespace {

const std::vector<std::string> CIAP_GESTANTE = {"W03", "W78", "W79", "W81", "W84", "W85", "ABP001"};
// Anchored only at the start, so each entry matches as a prefix: Z34 also accepts Z340.
constexpr const char* CID_GESTANTE_REGEX =
    "^(O1[0-6]|O2[0-6]|O2[8-9]|O3[0-6]|O40|O41|O43|O44|O46|O47|O48|O752|O753|O98|O99[0-7]|Z321|Z33|Z34|Z35|Z36|"
    "Z640)";

// Appends a parameter and gives its placeholder.
std::string put(db::Params& params, db::Param value) {
  // The size is read after the push, so the first value is $1. Each returned text carries the
  // number of its own value, so several calls inside one expression bind correctly whichever runs
  // first.
  params.push_back(std::move(value));
  return "$" + std::to_string(params.size());
}

// Only null becomes empty text here. The helper of the same name in person.cpp also empties false.
std::string text_of(const json& value) { return value.is_null() ? std::string() : common::to_text(value); }

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A whole number of a request value; common::InvalidValue naming the value otherwise.
long long to_integer(const json& value, const char* field) {
  if (auto n = common::whole_number(value)) return *n;
  throw common::InvalidValue(std::string("Valor inteiro inválido para ") + field + ".");
}

// Zero is not empty, so a minimum age of 0 remains a real bound.
bool empty_value(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// An optional age bound; none when absent, empty or not a whole number.
std::optional<long long> age_bound(const json& value) {
  // An unreadable age drops the bound silently, whereas to_integer raises an error for page and
  // page_size.
  if (empty_value(value)) return std::nullopt;
  return common::whole_number(value);
}

long long as_count(const std::optional<db::Row>& row, const char* key) {
  if (!row || !row->contains(key) || (*row)[key].is_null()) return 0;
  const json& v = (*row)[key];
  if (v.is_number()) return v.get<long long>();
  return common::whole_number(v).value_or(0);
}

}  // namespace

// Accepts the same keys that _resolve_condicao handles, so a new condition has to be added in both
// places.
bool condicao_valida(std::string_view key) {
  return key == "nenhuma" || key == "gestante_ativa" || key == "customizada";
}

bool status_valido(std::string_view key) { return key == "todos" || key == "vacinados" || key == "nao_vacinados"; }

// The client's settings are read before a session is opened, and the statement time limit is set
// through the opening options. Failures of either step propagate to the caller.
std::unique_ptr<pec::Emprestada> connect_busca_ativa(std::string_view base) {
  const db::Row config = pec::esus_config(json(std::string(base)));
  pec::OpcoesAbrir options;
  options.statement_timeout_ms = STATEMENT_TIMEOUT_MS;
  return pec::abrir(db::safe_base_suffix(base), config, MODULO, options);
}

// A second call does nothing because c_ is emptied at the end. A failed return is logged and not
// rethrown, since an exception leaving a noexcept function would end the process.
void Lease::close() noexcept {
  if (!c_) return;
  try {
    c_->close();
  } catch (const std::exception& e) {
    log::channel("app.busca_ativa_service")->warn("Sessao PEC da busca ativa nao devolvida: {}", e.what());
  }
  c_.reset();
}

// Keeps the first appearance of each trimmed code in its original order, so " 01 " and "01" become
// one entry.
std::vector<std::string> clean_ines(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& value : raw) {
    std::string ine = common::strip(value);
    if (ine.empty() || std::find(out.begin(), out.end(), ine) != out.end()) continue;
    out.push_back(std::move(ine));
  }
  return out;
}

std::string text_array(const std::vector<std::string>& values) { return db::text_array_literal(values); }

// Accepts a list or a text separated by commas or semicolons: "w03; w78,," gives W03 and W78. List
// elements are not split further, and duplicates stay.
std::vector<std::string> _clean_codes(const json& raw) {
  std::vector<std::string> items;
  if (raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty()) ||
      (raw.is_array() && raw.empty()) || (raw.is_boolean() && !raw.get<bool>())) {
    return {};
  }
  if (raw.is_array()) {
    for (const auto& e : raw) items.push_back(text_of(e));
  } else {
    std::string text = text_of(raw);
    std::replace(text.begin(), text.end(), ';', ',');
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string code = common::strip(item);
    if (!code.empty()) out.push_back(upper_ascii(code));
  }
  return out;
}

// Keeping only letters and digits turns "E11.9" into "E119" and also keeps regular expression
// signs out of the pattern _resolve_condicao joins from these prefixes.
std::vector<std::string> _clean_cid_prefixes(const json& raw) {
  std::vector<std::string> out;
  for (const auto& code : _clean_codes(raw)) {
    std::string kept;
    for (char c : code)
      if (std::isalnum(static_cast<unsigned char>(c))) kept.push_back(c);
    if (!kept.empty()) out.push_back(kept);
  }
  return out;
}

// An unknown key falls back to "nenhuma" without an error. For "customizada", E11 and I10 become
// "^(E11|I10)"; with no prefixes the pattern stays empty, because "^()" would match every code.
Condicao _resolve_condicao(const json& condicao, const json& ciap, const json& cid) {
  const std::string key = text_of(condicao);
  if (key == "gestante_ativa") return {key, CIAP_GESTANTE, CID_GESTANTE_REGEX};
  if (key == "customizada") {
    Condicao out{key, _clean_codes(ciap), ""};
    const auto prefixes = _clean_cid_prefixes(cid);
    if (!prefixes.empty()) {
      out.cid_regex = "^(";
      for (std::size_t i = 0; i < prefixes.size(); ++i) out.cid_regex += (i ? "|" : "") + prefixes[i];
      out.cid_regex += ")";
    }
    return out;
  }
  return {"nenhuma", {}, ""};
}

// Returns a condition on elegiveis_base, so it is valid only in a query that reads from that name.
// Empty text means no restriction, which is also the result for a custom condition without codes.
std::string _condicao_clause(const Condicao& c, const Date& referencia, db::Params& params) {
  if (c.key == "nenhuma") return "";
  std::vector<std::string> tests;
  if (!c.ciap.empty()) {
    std::string in;
    for (const auto& code : c.ciap) in += (in.empty() ? "" : ", ") + put(params, code);
    tests.push_back("ciap.co_ciap IN (" + in + ")");
  }
  if (!c.cid_regex.empty()) tests.push_back("cid.nu_cid10 ~ " + put(params, c.cid_regex));
  if (tests.empty()) return "";
  // The parentheses are needed because AND binds tighter than OR: without them the CID test would
  // no longer be tied to the person.
  const std::string code_test = "(" + (tests.size() == 2 ? tests[0] + " OR " + tests[1] : tests[0]) + ")";
  const std::string problems =
      "SELECT 1 FROM public.tb_problema p"
      " LEFT JOIN public.tb_problema_evolucao pe ON pe.co_seq_problema_evolucao = p.co_ultimo_problema_evolucao"
      " LEFT JOIN public.tb_ciap ciap ON ciap.co_seq_ciap = p.co_ciap"
      " LEFT JOIN public.tb_cid10 cid ON cid.co_cid10 = p.co_cid10"
      " LEFT JOIN public.tb_prontuario pr ON pr.co_seq_prontuario = p.co_prontuario"
      " WHERE pr.co_cidadao = elegiveis_base.co_cidadao AND " + code_test;
  const std::string ref = iso_text(referencia);
  // Besides a listed problem that is open or ended on or after dt_dum, the reference date must lie
  // between dt_dum and 336 days (294 + 42) later, both ends included. With dt_dum 2024-01-01 the
  // last accepted reference date is 2024-12-02.
  if (c.key == "gestante_ativa") {
    return "(EXISTS (" + problems +
           " AND (pe.dt_fim_problema IS NULL OR pe.dt_fim_problema::DATE >= elegiveis_base.dt_dum))"
           " AND elegiveis_base.dt_dum IS NOT NULL AND elegiveis_base.dt_dum <= " + put(params, ref) +
           "::DATE AND (elegiveis_base.dt_dum + INTERVAL '294 days' + INTERVAL '42 days')::DATE >= " +
           put(params, ref) + "::DATE)";
  }
  // A custom condition counts when the problem has no end date or ends after the reference date;
  // one that ends on that very day is out.
  return "EXISTS (" + problems + " AND (pe.dt_fim_problema IS NULL OR pe.dt_fim_problema::DATE > " +
         put(params, ref) + "::DATE))";
}

// Takes one registration per citizen, the one with the highest co_dim_tempo. DISTINCT ON keeps the
// first row of each group, so the ORDER BY must start with the same column and then sort time
// descending.
std::string _population_cte(bool include_dum) {
  // Gives NULL for a blank or hash-like name, so the COALESCE moves on to the next source instead
  // of stopping at an unreadable one.
  const auto readable = [](const std::string& column) {
    return "CASE WHEN BTRIM(" + column + ") <> '' AND BTRIM(" + column + ") !~* '^[0-9a-f]{32,}$' THEN BTRIM(" +
           column + ") END";
  };
  std::string out =
      "pop AS (SELECT DISTINCT ON (ci.co_fat_cidadao_pec) ci.co_fat_cidadao_pec, ci.dt_nascimento, ci.co_dim_sexo,"
      " ci.nu_micro_area, ci.co_dim_equipe FROM public.tb_fat_cad_individual ci"
      " ORDER BY ci.co_fat_cidadao_pec, ci.co_dim_tempo DESC), "
      "elegiveis_base AS (SELECT pop.co_fat_cidadao_pec, pop.dt_nascimento,"
      " COALESCE(sx.ds_sexo, '-') AS sexo,"
      " UPPER(LEFT(COALESCE(NULLIF(sx.sg_sexo, ''), sx.ds_sexo, ''), 1)) AS sexo_codigo,"
      " COALESCE(" + readable("cid.no_cidadao") + ", " + readable("cdd.no_cidadao") + ", 'Sem identificação') AS nome,"
      " COALESCE(NULLIF(cid.nu_cpf::TEXT, ''), NULLIF(cdd.nu_cpf_cidadao::TEXT, '')) AS cpf,"
      " COALESCE(NULLIF(cid.nu_cns::TEXT, ''), NULLIF(cdd.nu_cns::TEXT, '')) AS cns,"
      " COALESCE(NULLIF(cdd.nu_telefone_celular, ''), '-') AS celular,"
      " COALESCE(NULLIF(pop.nu_micro_area, ''), '-') AS microarea,"
      " COALESCE(eqp.no_equipe, '-') AS equipe, eqp.nu_ine AS equipe_ine, cdd.co_cidadao,";
  // The column exists in both forms because later parts of the query name dt_dum whatever the
  // condition is.
  out += include_dum ? " dum.dt_dum" : " NULL::DATE AS dt_dum";
  out +=
      " FROM pop"
      " LEFT JOIN public.tb_fat_cidadao_pec cdd ON cdd.co_seq_fat_cidadao_pec = pop.co_fat_cidadao_pec"
      " LEFT JOIN public.tb_cidadao cid ON cid.co_seq_cidadao = cdd.co_cidadao"
      " LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = pop.co_dim_sexo"
      " LEFT JOIN public.tb_dim_equipe eqp ON eqp.co_seq_dim_equipe = pop.co_dim_equipe";
  // MAX without grouping returns one row even when nothing matches, so this join neither drops nor
  // repeats a person.
  if (include_dum) {
    out +=
        " LEFT JOIN LATERAL (SELECT MAX(opg.dt_fai_dum)::DATE AS dt_dum FROM public.tb_fat_rel_op_gestante opg"
        " WHERE opg.co_fat_cidadao_pec = pop.co_fat_cidadao_pec AND opg.dt_fai_dum IS NOT NULL) dum ON TRUE";
  }
  return out + ")";
}

// Drops everything that is not a digit before it checks the length, so letters do not refuse the
// value as they do in _name_document.
std::string _visible_document(const json& value, std::size_t length) {
  std::string digits;
  for (char c : text_of(value))
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits.size() == length ? digits : "";
}

std::string _date_br_from_key(const json& value) {
  std::optional<long long> key;
  if (value.is_number_integer()) key = value.get<long long>();
  else if (value.is_number()) key = static_cast<long long>(value.get<double>());
  else if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    const std::string trimmed = common::strip(t);
    // Fewer than 18 digits always fit in a long long, so stoll cannot overflow. The key "20000315"
    // ends up as "15/03/2000".
    if (!trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string::npos && trimmed.size() < 18)
      key = std::stoll(trimmed);
  }
  if (!key) return "";
  auto date = date_from_key(*key);
  return date ? br_text(*date) : "";
}

// Parameters are appended in the order the conditions are built, and the finished list moves into
// the plan at the end. Every placeholder must therefore be taken before that move.
SearchPlan plan_busca_ativa(const SearchArgs& a) {
  // 1. Arguments; nothing here opens a connection.
  const std::string imuno = common::strip(text_of(a.imunobiologico));
  if (imuno.empty()) throw common::InvalidValue(std::string(SELECIONE_IMUNO));
  // An unknown status is not refused but treated as "nao_vacinados".
  const std::string status_key = status_valido(text_of(a.status)) ? text_of(a.status) : "nao_vacinados";
  const Date referencia = _as_date(a.data_referencia, _today()).value_or(_today());
  const Condicao condicao = _resolve_condicao(a.condicao, a.condicao_ciap, a.condicao_cid);
  // Missing or unreadable dates leave that side of the period open.
  const auto inicio = _as_int_date(_as_date(a.data_vacina_inicio));
  const auto fim = _as_int_date(_as_date(a.data_vacina_fim));
  const std::string ref = iso_text(referencia);

  db::Params params;
  std::vector<std::string> eligible;
  // No list means no team restriction, while a list without usable codes selects nobody. Treating
  // the empty list like an absent one would show every team's people.
  if (a.allowed_ines) {
    const auto ines = clean_ines(*a.allowed_ines);
    if (ines.empty()) eligible.push_back("FALSE");
    else eligible.push_back("BTRIM(elegiveis_base.equipe_ine::TEXT) = ANY(" + put(params, text_array(ines)) + "::TEXT[])");
  }
  if (auto min = age_bound(a.idade_min)) {
    eligible.push_back("DATE_PART('year', AGE(" + put(params, ref) + "::DATE, elegiveis_base.dt_nascimento)) >= " +
                       put(params, *min));
  }
  if (auto max = age_bound(a.idade_max)) {
    eligible.push_back("DATE_PART('year', AGE(" + put(params, ref) + "::DATE, elegiveis_base.dt_nascimento)) <= " +
                       put(params, *max));
  }
  const std::string sexo = upper_ascii(common::strip(text_of(a.sexo)));
  if (sexo == "F" || sexo == "M") eligible.push_back("elegiveis_base.sexo_codigo = " + put(params, sexo));
  if (auto clause = _condicao_clause(condicao, referencia, params); !clause.empty()) eligible.push_back(clause);
  std::string eligibility;
  for (const auto& c : eligible) eligibility += (eligibility.empty() ? "" : " AND ") + c;
  if (eligibility.empty()) eligibility = "TRUE";

  const std::string idade_ref = put(params, ref);

  // These conditions go inside the lateral join, not in an outer WHERE, so people without a
  // matching dose stay in the result as "nao_vacinado".
  std::vector<std::string> vaccine{"imu.no_imunobiologico = " + put(params, imuno)};
  const std::string dose = common::strip(text_of(a.dose));
  if (!dose.empty()) vaccine.push_back("dse.no_dose_imunobiologico = " + put(params, dose));
  if (inicio) vaccine.push_back("fai.co_dim_tempo_vacina_aplicada >= " + put(params, *inicio));
  if (fim) vaccine.push_back("fai.co_dim_tempo_vacina_aplicada <= " + put(params, *fim));
  // Without an explicit period, only doses from dt_dum up to 336 days later count, the same span
  // used for eligibility. Either date bound alone replaces this window.
  if (condicao.key == "gestante_ativa" && !inicio && !fim) {
    vaccine.push_back(
        "(elegiveis.dt_dum IS NULL OR fai.co_dim_tempo_vacina_aplicada BETWEEN TO_CHAR(elegiveis.dt_dum, "
        "'YYYYMMDD')::INT AND TO_CHAR(elegiveis.dt_dum + INTERVAL '336 days', 'YYYYMMDD')::INT)");
  }
  std::string vaccine_where;
  for (const auto& c : vaccine) vaccine_where += (vaccine_where.empty() ? "" : " AND ") + c;

  // The filter is constant text without a placeholder, so totals_sql can leave it out and still
  // use every parameter of the shared list.
  const std::string status_clause = status_key == "nao_vacinados" ? "WHERE status = 'nao_vacinado'"
                                    : status_key == "vacinados"   ? "WHERE status = 'vacinado'"
                                                                  : "";

  // Empty and zero both mean the default size. Other values, negative ones included, are clamped
  // to the allowed range.
  long long size = empty_value(a.page_size) ? 0 : to_integer(a.page_size, "page_size");
  if (size == 0) size = PAGE_SIZE_DEFAULT;
  size = std::clamp<long long>(size, PAGE_SIZE_MIN, PAGE_SIZE_MAX);
  // The page is read before the connection is borrowed, so a bad value costs no query.
  long long wanted = empty_value(a.page) ? 0 : to_integer(a.page, "page");
  if (wanted == 0) wanted = 1;

  // The lateral join takes the earliest matching dose, with the record key breaking ties on the
  // same day. Weeks are rounded down: 100 days after dt_dum give 14, and a dose 3 days before it,
  // possible with an explicit period, gives -1.
  const std::string prefix =
      "WITH " + _population_cte(condicao.key == "gestante_ativa") +
      ", elegiveis AS (SELECT * FROM elegiveis_base WHERE " + eligibility + "), "
      "resultado AS (SELECT elegiveis.co_fat_cidadao_pec AS __id, elegiveis.nome AS cidadao,"
      " elegiveis.cpf AS _cpf_nome, elegiveis.cns AS _cns_nome, elegiveis.dt_nascimento AS _nascimento_nome,"
      " elegiveis.sexo, DATE_PART('year', AGE(" + idade_ref + "::DATE, elegiveis.dt_nascimento))::INT AS idade,"
      " elegiveis.celular AS telefone, elegiveis.microarea, elegiveis.equipe,"
      " CASE WHEN vac.dt_vacina IS NULL THEN 'nao_vacinado' ELSE 'vacinado' END AS status,"
      " vac.dose_aplicada AS dose, vac.dt_vacina AS data_vacina,"
      " CASE WHEN vac.dt_vacina IS NOT NULL THEN DATE_PART('year', AGE(TO_DATE(vac.dt_vacina::TEXT, 'YYYYMMDD'),"
      " elegiveis.dt_nascimento))::INT END AS idade_na_vacina,"
      " CASE WHEN vac.dt_vacina IS NOT NULL AND elegiveis.dt_dum IS NOT NULL THEN FLOOR((TO_DATE(vac.dt_vacina::TEXT,"
      " 'YYYYMMDD') - elegiveis.dt_dum) / 7.0)::INT END AS semanas_gestacao_na_vacina"
      " FROM elegiveis LEFT JOIN LATERAL (SELECT fai.co_dim_tempo_vacina_aplicada AS dt_vacina,"
      " COALESCE(dse.no_dose_imunobiologico, '-') AS dose_aplicada"
      " FROM public.tb_fat_vacinacao_vacina fai"
      " JOIN public.tb_fat_vacinacao fvc ON fvc.co_seq_fat_vacinacao = fai.co_fat_vacinacao"
      " AND fvc.co_fat_cidadao_pec = elegiveis.co_fat_cidadao_pec"
      " JOIN public.tb_dim_imunobiologico imu ON imu.co_seq_dim_imunobiologico = fai.co_dim_imunobiologico"
      " LEFT JOIN public.tb_dim_dose_imunobiologico dse"
      " ON dse.co_seq_dim_dose_imunobiologico = fai.co_dim_dose_imunobiologico"
      " WHERE " + vaccine_where +
      " ORDER BY fai.co_dim_tempo_vacina_aplicada ASC, fai.co_seq_fat_vacinacao_vacina ASC LIMIT 1) vac ON TRUE) ";
  SearchPlan plan;
  plan.imunobiologico = imuno;
  plan.dose = dose;
  plan.status_filtro = status_key;
  plan.data_referencia = ref;
  plan.condicao = condicao;
  plan.table_sql = prefix + "SELECT * FROM resultado " + status_clause;
  // Counts all eligible people whatever the status filter is, so the coverage does not change with
  // it; count_sql counts only the filtered rows, for paging.
  plan.totals_sql = prefix +
                    "SELECT COUNT(*) AS elegiveis, COUNT(*) FILTER (WHERE status = 'vacinado') AS vacinados,"
                    " COUNT(*) FILTER (WHERE status = 'nao_vacinado') AS em_busca_ativa FROM resultado";
  plan.count_sql = "SELECT COUNT(*) AS total FROM (" + plan.table_sql + ") contagem";
  plan.params = std::move(params);
  plan.page_size = size;
  plan.page = wanted;
  return plan;
}

// Works on a copy of the parameters, so the plan can be used again. With five planned values the
// limit becomes $6 and the offset $7; without a limit neither is added.
std::pair<std::string, db::Params> page_statement(const SearchPlan& plan, std::optional<long long> limit,
                                                  long long offset) {
  // Every page is ordered by status, name and the person's key, so no page
  // skips or repeats a person.
  std::string sql = plan.table_sql + " ORDER BY status ASC, cidadao ASC, __id ASC";
  db::Params params = plan.params;
  if (limit) {
    sql += " LIMIT " + put(params, *limit);
    sql += " OFFSET " + put(params, offset);
  }
  return {std::move(sql), std::move(params)};
}

json build_busca_ativa(std::string_view base, const SearchArgs& a) {
  const SearchPlan plan = plan_busca_ativa(a);
  long long size = plan.page_size;

  json rows = json::array();
  long long elegiveis = 0, vacinados = 0, em_busca = 0, total = 0, page = 1, pages = 1;
  {
    // The lease belongs to this block alone. Everything that needs the database, including the
    // name lookups, has to happen before it ends.
    Lease conn(connect_busca_ativa(base));
    pec::Cursor cur = conn->cursor();
    const auto totals = cur.execute(plan.totals_sql, plan.params).fetchone();
    elegiveis = as_count(totals, "elegiveis");
    vacinados = as_count(totals, "vacinados");
    em_busca = as_count(totals, "em_busca_ativa");
    total = as_count(cur.execute(plan.count_sql, plan.params).fetchone(), "total");
    db::Rows fetched;
    if (a.export_all) {
      auto [sql, params] = page_statement(plan, std::nullopt, 0);
      fetched = cur.execute(sql, params).fetchall();
    } else {
      // Rounds up and gives at least one page: 45 rows at 20 per page make 3, and 0 rows make 1. A
      // requested page 9 of 3 becomes 3, with offset 40.
      pages = std::max<long long>(1, (total + size - 1) / size);
      page = std::max<long long>(1, std::min(plan.page, pages));
      auto [sql, params] = page_statement(plan, size, (page - 1) * size);
      fetched = cur.execute(sql, params).fetchall();
    }
    for (auto& row : fetched) {
      // The rows are already fetched completely, so the cursor can be reused. A hidden name costs
      // at most one extra query, and the label set by the SQL itself also lands here because
      // _visible_name returns it unchanged.
      if (_visible_name(row["cidadao"]) == SEM_IDENTIFICACAO) {
        const json& birth = row["_nascimento_nome"];
        row["cidadao"] = _cds_name_for_person(
            cur, row["_cpf_nome"], row["_cns_nome"],
            birth.is_string() ? date_from_iso(birth.get_ref<const std::string&>()) : std::nullopt);
      } else {
        row["cidadao"] = _visible_name(row["cidadao"]);
      }
      // CPF, CNS and birth date are selected only for the name lookup and are removed here so that
      // they do not reach the answer.
      row.erase("_cpf_nome");
      row.erase("_cns_nome");
      row.erase("_nascimento_nome");
      rows.push_back(std::move(row));
    }
  }
  // An export is described as a single page that holds the whole count, with a page size of at
  // least 1 even when nothing was found.
  if (a.export_all) {
    page = 1;
    pages = 1;
    size = std::max<long long>(1, total);
  }
  for (auto& row : rows) {
    const json& key = row["data_vacina"];
    const bool none = key.is_null() || (key.is_number() && key.get<double>() == 0) ||
                      (key.is_string() && key.get_ref<const std::string&>().empty());
    // A person without a dose gets empty text, so the field is present in every row.
    row["data_vacina_br"] = none ? "" : _date_br_from_key(key);
  }
  const double cobertura = _cobertura_pct(vacinados, elegiveis);
  json out = json::object();
  out["status"] = true;
  out["imunobiologico"] = plan.imunobiologico;
  out["dose"] = plan.dose;
  out["condicao"] = plan.condicao.key;
  out["status_filtro"] = plan.status_filtro;
  out["data_referencia"] = plan.data_referencia;
  out["totals"] = {{"elegiveis", elegiveis}, {"vacinados", vacinados}, {"em_busca_ativa", em_busca},
                   {"cobertura_pct", cobertura}};
  out["table"] = {{"rows", std::move(rows)}, {"total", total}, {"page", page}, {"pages", pages}, {"page_size", size}};
  return out;
}

// Zero eligible people give 0.0 instead of a division by zero. Otherwise the percentage has one
// decimal: 2 of 3 gives 66.7.
double _cobertura_pct(long long vacinados, long long elegiveis) {
  if (elegiveis == 0) return 0.0;
  return common::round_half_even(static_cast<double>(vacinados) / static_cast<double>(elegiveis) * 100.0, 1);
}

}  // namespace quorvel::vaccination
