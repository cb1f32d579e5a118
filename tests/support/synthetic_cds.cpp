/*
 * Builds consultation rows for young children in SQL tables, encodes a matching form record for
 * those typed on CDS forms, and keeps a per-database summary of what was written. Every choice
 * comes from a hash of the seed, the child's key and a stream number, so one child's draws do not
 * depend on another's. Rows gather in memory as PostgreSQL array literals, one per column, and go
 * out in one INSERT per table after the loop over the children. The dimension rows and the staff
 * list have to be ready before that loop, because the rows refer to their keys. The summary is
 * stored only after the inserts and the indexes have succeeded, and a mutex guards the map that
 * later lookups read.
 */
#include "support/synthetic_cds.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "support/cds_encoder.hpp"

namespace quorvel::testing {

namespace {

// A deterministic draw in [0, n) for one (seed, a, b) triple.
std::uint64_t draw(std::uint64_t seed, std::uint64_t a, std::uint64_t b, std::uint64_t n) {
  // Products bind tighter than ^, so the three inputs are mixed separately before they meet. The
  // offset added to b keeps its term from being zero for the small stream numbers used here.
  // Arithmetic wraps modulo 2^64, which unsigned types define, so the result is the same on every
  // platform.
  std::uint64_t z = seed * 0xD1B54A32D192ED03ULL ^ a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL);
  z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ULL;
  z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ULL;
  // n must not be zero. The callers that pass a container's size make sure beforehand that it has
  // an element.
  return (z ^ (z >> 32)) % n;
}

// Owns one PGresult and clears it exactly once. Check null() before integer(): libpq returns an
// empty string for SQL NULL, and std::stoll throws on that.
struct Result {
  PGresult* r;
  explicit Result(PGresult* res) : r(res) {}
  ~Result() {
    if (r) PQclear(r);
  }
  // The source gives up its pointer, so its destructor clears nothing. Copies are deleted because
  // two owners would clear the same result.
  Result(Result&& other) noexcept : r(other.r) { other.r = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  int rows() const { return PQntuples(r); }
  bool null(int row, int col) const { return PQgetisnull(r, row, col); }
  std::string text(int row, int col) const { return PQgetvalue(r, row, col); }
  long long integer(int row, int col) const { return std::stoll(PQgetvalue(r, row, col)); }
};

// Sends one statement with text parameters and returns its rows, or throws with the server's
// message and the first 300 characters of the SQL. Parameter types are left to the server, so a
// statement needs a cast wherever the context does not settle the type.
Result run(pg_conn* pg, const std::string& sql, const std::vector<std::string>& params = {}) {
  std::vector<const char*> values;
  // The pointers borrow from `params`, which outlives the call, so nothing is copied here.
  for (const auto& p : params) values.push_back(p.c_str());
  // The result is wrapped before its status is checked, so it is also released when the check
  // throws.
  Result res(PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  const auto st = PQresultStatus(res.r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    throw std::runtime_error(std::string("synthetic CDS: ") + PQresultErrorMessage(res.r) + "\n" + sql.substr(0, 300));
  return res;
}

// An empty table gives 1. The key is read and not reserved, so the caller counts on from it in
// memory and must ask before it queues rows of its own.
long long next_key(pg_conn* pg, const std::string& table, const std::string& key) {
  return run(pg, "SELECT COALESCE(MAX(" + key + "), 0) + 1 FROM " + table).integer(0, 0);
}

// One column of a bulk insert: a PostgreSQL array literal built value by
// value, and the expression that turns the unnested element into the
// table's value.
struct Column {
  Column(std::string n, std::string t, std::string e) : name(std::move(n)), type(std::move(t)), expression(std::move(e)) {}
  // An empty `expression` inserts the unnested element as it is. Any other text replaces it in the
  // SELECT list, either as a conversion of u.<name> or as a constant that ignores the element.
  std::string name, type, expression;
  // Stays without its closing brace while values are added; send() closes a copy.
  std::string literal = "{";
  std::size_t count = 0;
  // Appends one element. A missing value becomes the bare word NULL, while a real string is always
  // quoted, so the text NULL and the empty string stay distinct from SQL NULL.
  void add(const std::optional<std::string>& value) {
    if (count++) literal.push_back(',');
    if (!value) {
      literal += "NULL";
      return;
    }
    literal.push_back('"');
    for (char c : *value) {
      // Inside a quoted array element only the quote and the backslash need escaping: a"b is
      // written as "a\"b". Commas and braces are harmless there.
      if (c == '"' || c == '\\') literal.push_back('\\');
      literal.push_back(c);
    }
    literal.push_back('"');
  }
  void add(long long value) { add(std::optional<std::string>(std::to_string(value))); }
};

// INSERT ... SELECT over unnest of one array per column.
class BulkInsert {
public:
  BulkInsert(std::string table, std::vector<Column> columns) : table_(std::move(table)), columns_(std::move(columns)) {}
  // Finds the column by name in a linear search. A misspelt name throws, so a value cannot be
  // dropped unnoticed.
  Column& operator[](const std::string& name) {
    for (auto& c : columns_)
      if (c.name == name) return c;
    throw std::logic_error("coluna desconhecida: " + name);
  }
  // Builds a single INSERT whose parameter i + 1 is the whole array of column i. The first column
  // of the facts, for example, becomes $1::bigint[]. The number of parameters therefore depends on
  // the columns and not on the rows.
  void send(pg_conn* pg) {
    std::string names, exprs, arrays, aliases;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const auto& c = columns_[i];
      // unnest pads shorter arrays with NULL, which would shift values into the wrong rows after
      // one missed add(). The check turns that into an error, so every column needs one add() per
      // row, even when its expression is a constant.
      if (c.count != columns_.front().count) throw std::logic_error("colunas de tamanhos diferentes em " + table_);
      const std::string sep = i ? ", " : "";
      names += sep + c.name;
      exprs += sep + (c.expression.empty() ? "u." + c.name : c.expression);
      arrays += sep + "$" + std::to_string(i + 1) + "::" + c.type + "[]";
      aliases += sep + c.name;
      params.push_back(c.literal + "}");
    }
    // With no rows queued, no statement is sent.
    if (columns_.front().count == 0) return;
    run(pg, "INSERT INTO public." + table_ + " (" + names + ") SELECT " + exprs + " FROM unnest(" + arrays + ") AS u(" +
                aliases + ")",
        params);
  }

private:
  std::string table_;
  std::vector<Column> columns_;
};

// The key of the dimension row that `where` finds, added with `values` (after its key) when missing.
long long dimension(pg_conn* pg, const std::string& table, const std::string& key, const std::string& columns,
                    const std::string& values, const std::string& where) {
  // The aggregate yields one row even on an empty table, so the first key is 1. The test stands in
  // HAVING because a WHERE would only filter the input: MAX over nothing would still give a row,
  // and a duplicate would be inserted.
  run(pg, "INSERT INTO " + table + " (" + key + ", " + columns + ") SELECT COALESCE(MAX(" + key + "), 0) + 1, " + values +
              " FROM " + table + " HAVING NOT EXISTS (SELECT 1 FROM " + table + " WHERE " + where + ")");
  // `where` must match the row that `values` describes. Otherwise MIN is NULL and integer()
  // throws. When several rows match, the lowest key wins.
  return run(pg, "SELECT MIN(" + key + ") FROM " + table + " WHERE " + where).integer(0, 0);
}

// Hold this lock around every use of summaries(); the map itself does no locking.
std::mutex g_summaries_lock;
std::map<std::string, SyntheticCdsSummary>& summaries() {
  static std::map<std::string, SyntheticCdsSummary> m;
  return m;
}

// How one consultation's record turns out.
enum class Kind { legacy_code, problem_in_long_form, other_citizen, extra_field, truncated, sent_twice, pec, integer_flag };

// Maps a draw from 0 to 99 to a kind through cumulative limits, so each share is the gap between
// two limits: 50% legacy_code, then 10, 8, 6, 5, 5 and 6%, and the last 10% integer_flag. A draw
// of 59 is still problem_in_long_form, and 60 is other_citizen. Changing one limit also changes
// the share of the kind after it.
Kind kind_of(std::uint64_t r) {
  if (r < 50) return Kind::legacy_code;
  if (r < 60) return Kind::problem_in_long_form;
  if (r < 68) return Kind::other_citizen;
  if (r < 74) return Kind::extra_field;
  if (r < 79) return Kind::truncated;
  if (r < 84) return Kind::sent_twice;
  if (r < 90) return Kind::pec;
  return Kind::integer_flag;
}

}  // namespace

const std::vector<std::string>& synthetic_cds_tables() {
  static const std::vector<std::string> t = {"tb_dado_transp",       "tb_cds_ficha_atend_individual",
                                             "tb_historico_cabecalho", "tb_fat_atd_ind_problemas",
                                             "tb_dim_ciap",          "tb_dim_tipo_ficha",
                                             "tb_dim_tipo_origem_dado_transp"};
  return t;
}

// Keeps the order of `tables` and appends only the missing names, so the result can be passed in
// again without growing.
std::vector<std::string> with_synthetic_cds_tables(const std::vector<std::string>& tables) {
  std::vector<std::string> out = tables;
  for (const auto& t : synthetic_cds_tables())
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

SyntheticCdsSummary add_synthetic_cds(pg_conn* pg, std::uint64_t seed, const std::string& end_date) {
  SyntheticCdsSummary out;
  // A real PEC shows its active citizens.
  run(pg, "UPDATE tb_cidadao SET st_ativo_para_exibicao = 1 WHERE st_ativo = 1 AND st_ativo_para_exibicao IS NULL");

  // Dimension rows: "nao informado" first, then the values the CDS rows use.
  run(pg, "INSERT INTO tb_dim_tipo_ficha (co_seq_dim_tipo_ficha, nu_identificador, ds_tipo_ficha, co_ordem) "
          "VALUES (1, NULL, 'NÃO INFORMADO', 0) ON CONFLICT DO NOTHING");
  run(pg, "INSERT INTO tb_dim_tipo_origem_dado_transp VALUES (1, NULL, 'NÃO INFORMADO') ON CONFLICT DO NOTHING");
  run(pg, "INSERT INTO tb_dim_ciap (co_seq_dim_ciap, nu_ciap, no_ciap, st_registro_valido) "
          "VALUES (1, NULL, 'NÃO INFORMADO', 1) ON CONFLICT DO NOTHING");
  // The rows with key 1 went in first, because dimension() would hand out key 1 on an empty table
  // and the constants of 1 in the inserts below would then point at the wrong row.
  const long long ficha_individual = dimension(pg, "tb_dim_tipo_ficha", "co_seq_dim_tipo_ficha",
                                               "nu_identificador, ds_tipo_ficha, co_ordem",
                                               "'4', 'Ficha de Atendimento Individual', 4", "co_ordem = 4");
  const long long origem_cds = dimension(pg, "tb_dim_tipo_origem_dado_transp", "co_seq_dim_tp_orgm_dado_transp",
                                         "nu_identificador, no_tipo_origem_dado_transp", "'1', 'CDS OFFLINE'",
                                         "nu_identificador = '1'");
  const long long origem_pec = dimension(pg, "tb_dim_tipo_origem_dado_transp", "co_seq_dim_tp_orgm_dado_transp",
                                         "nu_identificador, no_tipo_origem_dado_transp", "'3', 'PEC'",
                                         "nu_identificador = '3'");
  const long long ciap_a98 = dimension(pg, "tb_dim_ciap", "co_seq_dim_ciap", "nu_ciap, no_ciap, st_registro_valido",
                                       "'A98', 'MEDICINA PREVENTIVA/MANUTENÇÃO DA SAÚDE', 1", "nu_ciap = 'A98'");

  // The doctors and nurses of each team, by team dimension key.
  struct Staff {
    // Dimension keys fill the fact row, while the codes below fill the encoded form and its
    // header. Both come from the same query row, so the two sides name the same professional, unit
    // and team.
    long long prof, cbo_dim;
    std::string cbo, cns, cnes, ine;
    long long unit_dim;
  };
  // The query sorts by team and then by professional, because a draw picks staff by position and
  // the positions have to repeat between runs.
  std::map<long long, std::vector<Staff>> staff;
  {
    Result r = run(pg, "SELECT de.co_seq_dim_equipe, dp.co_seq_dim_profissional, dc.co_seq_dim_cbo, dc.nu_cbo, p.nu_cns, "
                       "u.nu_cnes, e.nu_ine, du.co_seq_dim_unidade_saude "
                       "FROM tb_lotacao l JOIN tb_prof p ON p.co_seq_prof = l.co_prof "
                       "JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe "
                       "JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = l.co_unidade_saude "
                       "JOIN tb_dim_unidade_saude du ON du.nu_cnes = u.nu_cnes "
                       "JOIN tb_dim_equipe de ON de.nu_ine = e.nu_ine "
                       "JOIN tb_dim_profissional dp ON dp.nu_cns = p.nu_cns "
                       "JOIN tb_cbo cb ON cb.co_cbo = l.co_cbo JOIN tb_dim_cbo dc ON dc.nu_cbo = cb.co_cbo_2002 "
                       "WHERE dc.nu_cbo IN ('225142', '223565') ORDER BY 1, 2");
    for (int i = 0; i < r.rows(); ++i)
      staff[r.integer(i, 0)].push_back(
          {r.integer(i, 1), r.integer(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5), r.text(i, 6), r.integer(i, 7)});
  }

  // Children under three on the last day, with three consultation days each between birth and the
  // earlier of the second birthday and the last day.
  Result kids = run(
      pg,
      "WITH k AS (SELECT c.co_seq_cidadao, c.dt_nascimento, "
      "ARRAY_AGG(f.co_seq_fat_cidadao_pec ORDER BY f.co_seq_fat_cidadao_pec) AS facts, "
      "MAX(f.nu_cns) AS cns, MAX(f.nu_cpf_cidadao) AS cpf, MAX(f.co_dim_equipe_vinc) AS team, "
      "LEAST(CAST(c.dt_nascimento + INTERVAL '2 years' AS DATE), CAST($1 AS DATE)) - c.dt_nascimento AS span "
      "FROM tb_cidadao c JOIN tb_fat_cidadao_pec f ON f.co_cidadao = c.co_seq_cidadao "
      "WHERE c.st_ativo = 1 AND c.dt_nascimento > CAST($1 AS DATE) - INTERVAL '3 years' "
      "GROUP BY c.co_seq_cidadao, c.dt_nascimento) "
      "SELECT co_seq_cidadao, CAST(dt_nascimento AS TEXT), CAST(facts AS TEXT), TRIM(cns), cpf, team, "
      "CAST(TO_CHAR(dt_nascimento + CAST((co_seq_cidadao * 7919 + $2) % (span + 1) AS INTEGER), 'YYYYMMDD') AS BIGINT), "
      "CAST(TO_CHAR(dt_nascimento + CAST((co_seq_cidadao * 104729 + $2) % (span + 1) AS INTEGER), 'YYYYMMDD') AS BIGINT), "
      "CAST(TO_CHAR(dt_nascimento + CAST((co_seq_cidadao * 1299709 + $2) % (span + 1) AS INTEGER), 'YYYYMMDD') AS BIGINT) "
      "FROM k WHERE span >= 0 ORDER BY co_seq_cidadao",
      {end_date, std::to_string(seed % 1000)});

  // The five counters start after the highest keys present and then advance only in memory. They
  // are separate because the tables grow at different rates: a consultation may have no transport
  // row, or two.
  long long fact_id = next_key(pg, "tb_fat_atendimento_individual", "co_seq_fat_atd_ind");
  long long transport_id = next_key(pg, "tb_dado_transp", "co_seq_dado_transp");
  long long form_id = next_key(pg, "tb_cds_ficha_atend_individual", "co_seq_cds_ficha_atend_indivdl");
  long long header_id = next_key(pg, "tb_historico_cabecalho", "co_seq_historico_cabecalho");
  long long problem_id = next_key(pg, "tb_fat_atd_ind_problemas", "co_seq_fat_atend_ind_problemas");

  // Columns whose third entry is a constant get that constant in every row. The loop still adds a
  // null to each of them to keep the arrays equally long.
  BulkInsert facts("tb_fat_atendimento_individual",
                   {{"co_seq_fat_atd_ind", "bigint", ""}, {"co_dim_tipo_ficha", "bigint", ""},
                    {"co_dim_profissional_1", "bigint", ""}, {"co_dim_cbo_1", "bigint", ""},
                    {"co_dim_unidade_saude_1", "bigint", ""}, {"co_dim_equipe_1", "bigint", ""},
                    {"co_dim_profissional_2", "bigint", "1"}, {"co_dim_cbo_2", "bigint", "1"},
                    {"co_dim_unidade_saude_2", "bigint", "1"}, {"co_dim_equipe_2", "bigint", "1"},
                    {"co_dim_tempo", "bigint", ""}, {"nu_uuid_ficha", "text", ""}, {"nu_atendimento", "integer", ""},
                    {"nu_cns", "text", ""}, {"co_dim_tipo_atendimento", "bigint", "3"},
                    {"ds_filtro_ciaps", "text", ""}, {"ds_filtro_cids", "text", "'|Z001|'"},
                    {"co_dim_tipo_origem_dado_transp", "bigint", ""}, {"co_fat_cidadao_pec", "bigint", ""},
                    {"nu_cpf_cidadao", "text", ""}, {"co_dim_prof_finalizador_obs", "bigint", "1"},
                    {"co_dim_cbo_finalizador_obs", "bigint", "1"}, {"co_dim_ubs_finalizador_obs", "bigint", "1"},
                    {"co_dim_equipe_finalizador_obs", "bigint", "1"}, {"co_dim_tp_particip_cidadao", "bigint", "1"},
                    {"co_dim_tp_particip_prof_conv", "bigint", "1"}, {"st_conduta_manter_observacao", "integer", "0"},
                    {"st_nasf", "integer", "0"}, {"co_mchat_risco", "bigint", "1"}, {"co_mchat_rf_risco", "bigint", "1"}});
  BulkInsert problems("tb_fat_atd_ind_problemas",
                      {{"co_seq_fat_atend_ind_problemas", "bigint", ""}, {"co_fat_atd_ind", "bigint", ""},
                       {"co_dim_tipo_ficha", "bigint", ""}, {"co_dim_tempo", "bigint", ""},
                       {"nu_uuid_ficha", "text", ""}, {"nu_atendimento", "integer", ""}, {"nu_cns", "text", ""},
                       {"co_dim_ciap", "bigint", ""}, {"co_fat_cidadao_pec", "bigint", ""},
                       {"nu_cpf_cidadao", "text", ""}, {"st_avaliado", "numeric", ""}});
  BulkInsert transports("tb_dado_transp",
                        {{"co_seq_dado_transp", "bigint", ""}, {"tp_origem_dado_transp", "bigint", "1"},
                         {"tp_dado_transp", "bigint", "4"}, {"co_unico_dado_serializado", "text", ""},
                         {"nu_cnes_dado_serializado", "text", ""}, {"nu_ine_dado_serializado", "text", ""},
                         {"im_dado_serializado", "text", "decode(u.im_dado_serializado, 'hex')"},
                         {"st_validado", "integer", "1"}, {"co_unico_ficha", "text", ""}, {"nu_revisao", "integer", ""},
                         {"st_cancelado", "integer", "0"}});
  // The day travels as a number such as 20240315 and becomes a timestamp for 15 March 2024 on the
  // server. The fact row uses the same number unchanged as its time key.
  BulkInsert forms("tb_cds_ficha_atend_individual",
                   {{"co_seq_cds_ficha_atend_indivdl", "bigint", ""}, {"dt_ficha", "bigint",
                     "to_timestamp(CAST(u.dt_ficha AS TEXT), 'YYYYMMDD')"},
                    {"st_ficha", "integer", "1"}, {"tp_cds_origem", "bigint", "1"}, {"co_unico_ficha", "text", ""},
                    {"co_cds_prof", "bigint", "1"}, {"ds_versao_ficha", "text", "'5.3.19'"}});
  BulkInsert headers("tb_historico_cabecalho",
                     {{"co_seq_historico_cabecalho", "bigint", ""}, {"co_unico_registro", "text", ""},
                      {"nu_cpf_cns_cidadao", "text", ""}, {"nu_cns_prof", "text", ""}, {"co_cbo", "text", ""},
                      {"nu_cnes_unid", "text", ""}, {"nu_ine", "text", ""},
                      {"dt_atendimento", "bigint", "to_timestamp(CAST(u.dt_atendimento AS TEXT), 'YYYYMMDD')"},
                      {"co_tipo_apresentacao", "bigint", "9"}});

  for (int i = 0; i < kids.rows(); ++i) {
    const long long citizen = kids.integer(i, 0);
    // About half the children have CDS "A98" consultations, one to three each.
    if (draw(seed, static_cast<std::uint64_t>(citizen), 0, 2) != 0 || kids.null(i, 5)) continue;
    // A child whose team has no doctor or nurse in the list gets no consultations. The guard also
    // keeps the staff draw below from dividing by zero.
    const auto team = staff.find(kids.integer(i, 5));
    if (team == staff.end() || team->second.empty()) continue;
    // Counted after the skips, so it is the number of children with at least one consultation.
    ++out.criancas;
    std::vector<long long> citizen_facts;
    {
      std::string list = kids.text(i, 2);  // "{1,2}"
      // Starts after the opening brace and cuts at each comma or closing brace. For "{12,15}" the
      // cuts fall at 3 and 6 and give 12 and 15, and the next search finds nothing. The join
      // guarantees at least one key, so the list is never empty.
      std::size_t from = 1;
      for (std::size_t at; (at = list.find_first_of(",}", from)) != std::string::npos; from = at + 1)
        citizen_facts.push_back(std::stoll(list.substr(from, at - from)));
    }
    // Stays empty when no citizen fact of the child has a CNS. The rows then carry NULL, and the
    // encoded record leaves the field unset unless it names another citizen.
    const std::optional<std::string> cns = kids.null(i, 3) ? std::nullopt : std::optional(kids.text(i, 3));
    const std::optional<std::string> cpf = kids.null(i, 4) ? std::nullopt : std::optional(kids.text(i, 4));
    // One to three, which must not exceed the three day columns of the query.
    const int n = 1 + static_cast<int>(draw(seed, static_cast<std::uint64_t>(citizen), 1, 3));
    for (int k = 0; k < n; ++k) {
      // Columns 6 to 8 hold the days, each a birth date plus (key * prime + seed % 1000) % (span +
      // 1). For key 10, a seed part of 0 and a span of 730 days, the first is 79190 % 731 = 242
      // days after birth. The remainder runs from 0 to the span, so both end dates are possible.
      // The three days are neither sorted nor necessarily different.
      const long long day = kids.integer(i, 6 + k);
      // Stream numbers 10, 20 and 30 plus k keep the choices of staff, kind and citizen fact
      // apart. With k below 3 they cannot overlap each other or streams 0 and 1 above.
      const Staff& who = team->second[draw(seed, static_cast<std::uint64_t>(citizen), 10 + k, team->second.size())];
      const Kind kind = kind_of(draw(seed, static_cast<std::uint64_t>(citizen), 20 + k, 100));
      // A consultation may hang on any of the child's citizen facts, not just the highest, so a
      // reader has to go through the citizen to gather them all.
      const long long citizen_fact =
          citizen_facts[draw(seed, static_cast<std::uint64_t>(citizen), 30 + k, citizen_facts.size())];
      // Ties together the fact, problem, transport, form and header rows of one consultation. Seed
      // 7 and fact 101 give "cds7-101"; the fact key makes it different for each consultation.
      const std::string uuid = "cds" + std::to_string(seed) + "-" + std::to_string(fact_id);

      // The record: the child's attendance, at position 2 of three in the long forms.
      // A record of another citizen carries another CNS, or another CPF when the child has no CNS.
      const bool other = kind == Kind::other_citizen;
      // Only this encoded attendance changes for another citizen. The fact, problem and header
      // rows keep the child's own numbers, and that disagreement is what the case is made of.
      CdsAtendimento child;
      // Adding the key to a 12-digit base keeps the number at 15 digits: child 42 gives
      // 898100000000042.
      if (other) child.cns = "898" + std::to_string(100000000000LL + citizen);
      else if (cns) child.cns = *cns;
      if (other && !cns) child.cpf = std::string("12345678909");
      else if (!other && cpf) child.cpf = *cpf;
      if (kind == Kind::problem_in_long_form || kind == Kind::integer_flag) {
        // The "A98" entry differs between these two kinds only in its last field, which is true
        // for integer_flag. That kind is not expected to prove child care, whereas
        // problem_in_long_form is.
        child.problemas = {{"K86", true, false}, {"A98", true, kind == Kind::integer_flag}};
      } else {
        // The remaining kinds carry the condition code and no problem list. For extra_field, "A98"
        // is then added in a separate field.
        child.condicoes = {"ABP004"};
      }
      if (kind == Kind::extra_field) child.outro_ciap_1 = "A98";
      CdsFichaAtendimentoIndividual ficha;
      ficha.uuid = uuid;
      ficha.cnes = who.cnes;
      ficha.ine = who.ine;
      ficha.cns_profissional = who.cns;
      ficha.cbo = who.cbo;
      // Goes into nu_atendimento of the fact and problem rows, so it must follow the child's place
      // in the encoded list, counted from 1.
      int position = 1;
      if (kind == Kind::problem_in_long_form) {
        // This `other` is an attendance and hides the flag of the same name, which is no longer
        // needed here. Its number starts with 700 and is built from the child's key, so the
        // neighbours do not share the child's record.
        CdsAtendimento other;
        other.cns = "700" + std::to_string(200000000000LL + citizen);
        other.condicoes = {"ABP004"};
        ficha.atendimentos = {other, child, other};
        position = 2;
      } else {
        ficha.atendimentos = {child};
      }
      std::string payload = encode_ficha_atendimento_individual(ficha);
      // Keeps the first half of the bytes, rounded down: 101 bytes become 50. The transport row is
      // still written, with the cut payload.
      if (kind == Kind::truncated) payload.resize(payload.size() / 2);

      const bool cds = kind != Kind::pec;
      const bool documented = cpf.has_value() || cns.has_value();
      // Without a CPF or CNS on the child's rows, no kind counts as proof, not even the two that
      // otherwise would.
      const bool proves = documented && (kind == Kind::legacy_code || kind == Kind::problem_in_long_form);
      // The canonical key is the last list element, because the query aggregates the keys in
      // ascending order. It can differ from the citizen fact drawn for the row.
      out.consultas.push_back({fact_id, kids.text(i, 1), citizen_facts.back(), proves, cds});

      facts["co_seq_fat_atd_ind"].add(fact_id);
      facts["co_dim_tipo_ficha"].add(ficha_individual);
      facts["co_dim_profissional_1"].add(who.prof);
      facts["co_dim_cbo_1"].add(who.cbo_dim);
      facts["co_dim_unidade_saude_1"].add(who.unit_dim);
      facts["co_dim_equipe_1"].add(team->first);
      // These columns have constant expressions, so the nulls only hold their place in the arrays.
      for (const char* c : {"co_dim_profissional_2", "co_dim_cbo_2", "co_dim_unidade_saude_2", "co_dim_equipe_2",
                            "co_dim_tipo_atendimento", "ds_filtro_cids", "co_dim_prof_finalizador_obs",
                            "co_dim_cbo_finalizador_obs", "co_dim_ubs_finalizador_obs", "co_dim_equipe_finalizador_obs",
                            "co_dim_tp_particip_cidadao", "co_dim_tp_particip_prof_conv", "st_conduta_manter_observacao",
                            "st_nasf", "co_mchat_risco", "co_mchat_rf_risco"})
        facts[c].add(std::nullopt);
      facts["co_dim_tempo"].add(day);
      facts["nu_uuid_ficha"].add(uuid);
      facts["nu_atendimento"].add(position);
      facts["nu_cns"].add(cns);
      // The second consultation of a child also lists K86, so a filter has to find |A98| both
      // alone and beside another code.
      facts["ds_filtro_ciaps"].add(std::optional<std::string>(k % 2 ? "|A98|K86|" : "|A98|"));
      facts["co_dim_tipo_origem_dado_transp"].add(cds ? origem_cds : origem_pec);
      facts["co_fat_cidadao_pec"].add(citizen_fact);
      facts["nu_cpf_cidadao"].add(cpf);

      // Every consultation gets its evaluated problem row, including those typed in the PEC.
      problems["co_seq_fat_atend_ind_problemas"].add(problem_id++);
      problems["co_fat_atd_ind"].add(fact_id);
      problems["co_dim_tipo_ficha"].add(ficha_individual);
      problems["co_dim_tempo"].add(day);
      problems["nu_uuid_ficha"].add(uuid);
      problems["nu_atendimento"].add(position);
      problems["nu_cns"].add(cns);
      problems["co_dim_ciap"].add(ciap_a98);
      problems["co_fat_cidadao_pec"].add(citizen_fact);
      problems["nu_cpf_cidadao"].add(cpf);
      problems["st_avaliado"].add(1);

      // A PEC consultation stops at the fact and problem rows. Its payload was encoded above but
      // is not stored.
      if (cds) {
        // A form sent twice yields two transport rows with the same uuid and payload but their own
        // keys and serial names, and revisions 0 and 1. The form and header rows below are still
        // written once.
        for (int copy = 0; copy < (kind == Kind::sent_twice ? 2 : 1); ++copy) {
          transports["co_seq_dado_transp"].add(transport_id);
          for (const char* c : {"tp_origem_dado_transp", "tp_dado_transp", "st_validado", "st_cancelado"})
            transports[c].add(std::nullopt);
          transports["co_unico_dado_serializado"].add("ser-" + std::to_string(transport_id));
          transports["nu_cnes_dado_serializado"].add(who.cnes);
          transports["nu_ine_dado_serializado"].add(who.ine);
          // The payload is binary and may hold zero bytes, which would end a C string early. It
          // therefore travels as hex text, and the insert decodes it back to bytes.
          transports["im_dado_serializado"].add(hex_text(payload));
          transports["co_unico_ficha"].add(uuid);
          transports["nu_revisao"].add(copy);
          ++transport_id;
          ++out.transportes;
        }
        forms["co_seq_cds_ficha_atend_indivdl"].add(form_id++);
        forms["dt_ficha"].add(day);
        for (const char* c : {"st_ficha", "tp_cds_origem", "co_cds_prof", "ds_versao_ficha"}) forms[c].add(std::nullopt);
        forms["co_unico_ficha"].add(uuid);
        ++out.formularios;
        // A header needs a number to identify the citizen, so a child with neither gets none. The
        // CPF is preferred when both are known.
        if (documented) {
          headers["co_seq_historico_cabecalho"].add(header_id++);
          headers["co_unico_registro"].add(uuid);
          headers["nu_cpf_cns_cidadao"].add(cpf ? cpf : cns);
          headers["nu_cns_prof"].add(who.cns);
          headers["co_cbo"].add(who.cbo);
          headers["nu_cnes_unid"].add(who.cnes);
          headers["nu_ine"].add(who.ine);
          headers["dt_atendimento"].add(day);
          headers["co_tipo_apresentacao"].add(std::nullopt);
        }
      }
      // Advances last because every row of the consultation refers to it, and also for PEC
      // consultations, which have a fact too.
      ++fact_id;
    }
  }
  // A failure in any of these calls throws before the summary is stored.
  facts.send(pg);
  problems.send(pg);
  transports.send(pg);
  forms.send(pg);
  headers.send(pg);
  // The indexes come after the bulk inserts, so a first run does not maintain them row by row. IF
  // NOT EXISTS lets a later run on the same database pass.
  run(pg, "CREATE INDEX IF NOT EXISTS tb_dado_transp_co_unico_ficha_idx ON tb_dado_transp (co_unico_ficha)");
  run(pg, "CREATE INDEX IF NOT EXISTS tb_fat_atd_ind_problemas_co_fat_atd_ind_idx ON tb_fat_atd_ind_problemas (co_fat_atd_ind)");
  run(pg, "CREATE INDEX IF NOT EXISTS tb_historico_cabecalho_co_unico_registro_idx ON tb_historico_cabecalho (co_unico_registro)");
  run(pg, "CREATE INDEX IF NOT EXISTS tb_cds_ficha_atend_individual_co_unico_ficha_idx ON tb_cds_ficha_atend_individual (co_unico_ficha)");
  {
    std::lock_guard<std::mutex> g(g_summaries_lock);
    // A later run on the same database replaces the entry, so the summary covers the last run and
    // not the sum of all.
    summaries()[PQdb(pg)] = out;
  }
  return out;
}

// Reads all the canonical keys of the cohort in ascending order and turns them into page starting
// points. Both dates are included, and an empty cohort gives no pages.
std::vector<indicators::CdsPuericulturaPage> c2_cohort_pages(pec::Cursor& cur, const std::string& start,
                                                             const std::string& end, std::int64_t limit) {
  const auto keys =
      cur.execute("SELECT MAX(f.co_seq_fat_cidadao_pec) AS k FROM tb_cidadao c JOIN tb_fat_cidadao_pec f "
                  "ON f.co_cidadao = c.co_seq_cidadao WHERE c.st_ativo = 1 AND c.st_ativo_para_exibicao = 1 "
                  "AND CAST(c.dt_nascimento + INTERVAL '2 years' AS DATE) BETWEEN CAST($1 AS DATE) AND CAST($2 AS DATE) "
                  "GROUP BY c.co_seq_cidadao ORDER BY 1",
                  {start, end})
          .fetchall();
  std::vector<indicators::CdsPuericulturaPage> pages;
  // `limit` must be positive, since a step of zero would never reach the end.
  for (std::size_t i = 0; i < keys.size(); i += static_cast<std::size_t>(limit)) {
    indicators::CdsPuericulturaPage page;
    page.start_quad = start;
    page.end_quad = end;
    // A page starts after the last key of the page before it, and the first starts after 0. Keys
    // 3, 8, 9, 12, 20 with a limit of 2 give last_id 0, 8 and 12.
    page.last_id = i ? keys[i - 1]["k"].get<std::int64_t>() : 0;
    page.limit = limit;
    pages.push_back(page);
  }
  return pages;
}

// Throws when no run was recorded for the name in this process. The reference stays valid after
// the lock is released, because entries are never erased, but another run on the same database
// changes what it shows.
const SyntheticCdsSummary& synthetic_cds_summary(const std::string& dbname) {
  std::lock_guard<std::mutex> g(g_summaries_lock);
  const auto it = summaries().find(dbname);
  if (it == summaries().end()) throw std::invalid_argument("no synthetic CDS rows on " + dbname);
  return it->second;
}

}  // namespace quorvel::testing
