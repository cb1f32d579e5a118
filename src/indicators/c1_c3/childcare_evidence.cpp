/*
 * Decides which "A98" attendances count as childcare by looking into the CDS record of their form.
 * carregar_cds_puericultura_ids selects candidates for a page of children, sets aside forms with
 * more than one transport record, fetches the other records in batches, decodes each one once and
 * lets child_tem_puericultura judge every attendance on it. The accepted ids are meant for the
 * parameter c2_cds_puericultura_ids, which appears in the condition that splice_c2_puericultura
 * puts into a statement.
 */
#include "indicators/c1_c3/childcare_evidence.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/text.hpp"
#include "indicators/engine/named_sql.hpp"
#include "platform/log.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// The outer parentheses let the condition be combined with AND. The bars around ABP004 make it
// match as a whole code, and COALESCE turns a null filter into an empty text, so the test gives
// false instead of null. The host statement must use the alias fai and bind the id list.
const std::string C2_PUERICULTURA_SQL =
    "(COALESCE(fai.ds_filtro_ciaps, '') LIKE '%%|ABP004|%%' "
    "OR fai.co_seq_fat_atd_ind = ANY(CAST(%(c2_cds_puericultura_ids)s AS BIGINT[])))";

// Replaces every token in one pass from left to right and does not scan the inserted text again. A
// statement without the token comes back unchanged.
std::string splice_c2_puericultura(std::string sql) {
  static const std::string token = "__C2_PUERICULTURA__";
  std::string out;
  out.reserve(sql.size() + C2_PUERICULTURA_SQL.size());
  std::size_t from = 0;
  for (std::size_t at; (at = sql.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(sql, from, at - from);
    out += C2_PUERICULTURA_SQL;
  }
  out.append(sql, from);
  return out;
}

namespace {

// Stands in CANDIDATOS_SQL where the birth date condition goes; cds_candidatos_sql must replace it
// before the statement is run.
const std::string COORTE_TOKEN = "__COORTE__";

// Children born by both dates and not past their second birthday on the cut-off date.
const std::string COORTE_R2_INTEGRAL =
    "c.dt_nascimento <= CAST(%(end_quad)s AS DATE) AND c.dt_nascimento <= CAST(%(data_corte)s AS DATE) "
    "AND CAST(c.dt_nascimento + INTERVAL '2 years' AS DATE) >= CAST(%(data_corte)s AS DATE)";
// Children born by the window end and still under 2 at it.
const std::string COORTE_INTEGRAL =
    "c.dt_nascimento <= CAST(%(end_quad)s AS DATE) "
    "AND CAST(c.dt_nascimento + INTERVAL '2 years' AS DATE) > CAST(%(end_quad)s AS DATE)";
// Children turning 2 within the window.
const std::string COORTE_PADRAO =
    "CAST(c.dt_nascimento + INTERVAL '2 years' AS DATE) BETWEEN CAST(%(start_quad)s AS DATE) "
    "AND CAST(%(end_quad)s AS DATE)";

// The "A98" consultations of a page of children typed on CDS individual
// forms by a doctor or nurse, with the one transport record of their form.
// The children's "A98" attendances are read first, by each child's fact keys
// (the attendance index), and only they are joined to the transport records:
// left to itself the planner would walk every transport record and test it
// against every child of the page, a cost that grows with the product of the
// two.
const std::string CANDIDATOS_SQL = R"SQL(
WITH cadastros_canonicos AS (
    SELECT MAX(f.co_seq_fat_cidadao_pec) AS co_seq_fat_cidadao_pec,
           ARRAY_AGG(CAST(f.co_seq_fat_cidadao_pec AS BIGINT) ORDER BY f.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec_ids,
           c.co_seq_cidadao,
           c.dt_nascimento
      FROM tb_cidadao c
      JOIN tb_fat_cidadao_pec f ON f.co_cidadao = c.co_seq_cidadao
     WHERE c.st_ativo = 1
       AND c.st_ativo_para_exibicao = 1
       AND (__COORTE__)
     GROUP BY c.co_seq_cidadao, c.dt_nascimento
),
target_ids AS (
    SELECT *
      FROM cadastros_canonicos
     WHERE co_seq_fat_cidadao_pec > CAST(%(last_id)s AS BIGINT)
     ORDER BY co_seq_fat_cidadao_pec
     LIMIT CAST(%(limit)s AS BIGINT)
),
atendimentos AS MATERIALIZED (
    SELECT fai.co_seq_fat_atd_ind, fai.nu_uuid_ficha, fai.nu_atendimento, fai.nu_cpf_cidadao, fai.nu_cns,
           fai.co_dim_tipo_ficha, fai.co_dim_tipo_origem_dado_transp, fai.co_dim_cbo_1
      FROM target_ids t
      JOIN tb_fat_atendimento_individual fai ON fai.co_fat_cidadao_pec = ANY(t.co_fat_cidadao_pec_ids)
     WHERE fai.co_dim_tempo BETWEEN CAST(TO_CHAR(t.dt_nascimento, 'YYYYMMDD') AS BIGINT)
                                AND CAST(TO_CHAR(LEAST(CAST(t.dt_nascimento + INTERVAL '2 years' AS DATE),
                                                       CAST(%(data_corte)s AS DATE)), 'YYYYMMDD') AS BIGINT)
       AND COALESCE(fai.ds_filtro_ciaps, '') LIKE '%%|A98|%%'
       AND COALESCE(fai.ds_filtro_ciaps, '') NOT LIKE '%%|ABP004|%%'
)
SELECT fai.co_seq_fat_atd_ind,
       fai.nu_uuid_ficha,
       fai.nu_atendimento,
       fai.nu_cpf_cidadao,
       TRIM(fai.nu_cns) AS nu_cns,
       d.co_seq_dado_transp
  FROM atendimentos fai
  JOIN tb_dado_transp d ON d.co_unico_ficha = fai.nu_uuid_ficha
  JOIN tb_dim_tipo_ficha tipo ON tipo.co_seq_dim_tipo_ficha = fai.co_dim_tipo_ficha
  JOIN tb_dim_tipo_origem_dado_transp origem ON origem.co_seq_dim_tp_orgm_dado_transp = fai.co_dim_tipo_origem_dado_transp
  JOIN tb_dim_cbo cbo ON cbo.co_seq_dim_cbo = fai.co_dim_cbo_1
 WHERE d.tp_dado_transp = 4
   AND d.tp_origem_dado_transp = 1
   AND d.st_validado = 1
   AND d.im_dado_serializado IS NOT NULL
   AND NOT EXISTS (SELECT 1 FROM tb_dado_transp outro
                    WHERE outro.co_unico_ficha = d.co_unico_ficha
                      AND outro.co_seq_dado_transp <> d.co_seq_dado_transp)
   AND tipo.co_ordem = 4
   AND origem.nu_identificador = '1'
   AND EXISTS (SELECT 1 FROM tb_cds_ficha_atend_individual cf
                WHERE cf.co_unico_ficha = fai.nu_uuid_ficha
                  AND cf.tp_cds_origem = 1)
   AND EXISTS (SELECT 1 FROM tb_fat_atd_ind_problemas p
                 JOIN tb_dim_ciap ciap ON ciap.co_seq_dim_ciap = p.co_dim_ciap
                WHERE p.co_fat_atd_ind = fai.co_seq_fat_atd_ind
                  AND ciap.nu_ciap = 'A98'
                  AND p.st_avaliado = 1)
   AND cbo.nu_cbo ~ '^(2251|2252|2253|2231|2235)'
   AND EXISTS (SELECT 1 FROM tb_historico_cabecalho h
                WHERE h.co_unico_registro = fai.nu_uuid_ficha
                  AND h.co_tipo_apresentacao = 9
                  AND h.nu_cpf_cns_cidadao = NULLIF(COALESCE(NULLIF(TRIM(fai.nu_cpf_cidadao), ''), TRIM(fai.nu_cns)), ''))
 ORDER BY fai.co_seq_fat_atd_ind, d.co_seq_dado_transp
)SQL";

// The record bytes of the hex text the payload statement answers; a text
// that is not hex is refused like a malformed record.
std::string from_hex(const std::string& hex) {
  // Gives -1 for a character that is not hex, so the caller can test both halves of a byte before
  // joining them.
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two characters make one byte, so an odd length cannot be whole. An empty text passes here and
  // yields no bytes, which decode_payload then refuses.
  if (hex.size() % 2) throw PayloadInvalido("tamanho de payload inválido");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw PayloadInvalido("payload truncado");
    // For example "1f" gives 1 * 16 + 15 = 31.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Accepts a text as a document number only if, once stripped, it has exactly the wanted length,
// holds digits alone and is not one digit repeated. With length 11, "12345678901" is kept and
// "11111111111" is not. No value means there is no usable document, which callers treat
// differently from a document that disagrees.
std::optional<std::string> document_of(const std::string& raw, std::size_t length) {
  std::string text = common::strip(raw);
  if (text.size() != length) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [&](char c) { return c == text.front(); })) return std::nullopt;
  return text;
}

// A field of a decoded struct read as text: a text itself (anything else,
// which could never equal a CIAP code, as the empty text).
std::string text_field(const CdsStruct& s, std::int16_t id) {
  const CdsValue* v = s.find(id);
  return v && v->is_text() ? std::get<std::string>(v->v) : std::string();
}

// Compares exactly, so "a98" or " A98" does not match; the extra codes in child_tem_puericultura
// are stripped and put in upper case first.
bool is_text_equal(const CdsValue& v, std::string_view expected) {
  return v.is_text() && std::get<std::string>(v.v) == expected;
}

// A missing or non-integer column throws. The calls in carregar_cds_puericultura_ids stand outside
// its try block, so this ends the whole run and is not taken for a bad record.
std::int64_t integer_of(const ordered_json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) throw std::invalid_argument(std::string("coluna inteira ausente: ") + key);
  return it->get<std::int64_t>();
}

}  // namespace

namespace detail {

// Null, false, zero and the empty text count as no document before any conversion to text takes
// place.
std::optional<std::string> cds_identifier(const ordered_json& value, std::size_t length) {
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0) ||
                     (value.is_string() && value.get_ref<const std::string&>().empty());
  return empty ? std::nullopt : document_of(common::to_text(value), length);
}

std::optional<std::string> cds_identifier(const CdsValue& value, std::size_t length) {
  // Only a text or an integer can read as a run of digits.
  if (value.is_text()) return document_of(std::get<std::string>(value.v), length);
  if (value.is_int()) {
    // An integer has lost its leading zeros, so an 11-digit number beginning with 0 comes out
    // shorter and is taken as absent. A negative one fails the digit test because of its sign.
    const std::int64_t n = std::get<std::int64_t>(value.v);
    return n == 0 ? std::nullopt : document_of(std::to_string(n), length);
  }
  return std::nullopt;
}

std::string cds_candidatos_sql(const CdsPuericulturaPage& page) {
  // r2_integral wins when both flags are set. The two other cohorts part at the second birthday:
  // for a window from 2024-01-01 to 2024-04-30, a child born on 2022-03-10 turns 2 inside it and
  // belongs to COORTE_PADRAO, while one born on 2022-06-01 is still under 2 at the end and belongs
  // to COORTE_INTEGRAL.
  const std::string& coorte = page.r2_integral ? COORTE_R2_INTEGRAL : page.integral ? COORTE_INTEGRAL : COORTE_PADRAO;
  std::string sql = CANDIDATOS_SQL;
  // Replaces one occurrence, which is all CANDIDATOS_SQL contains. If the token were removed from
  // that text, replace would throw out_of_range.
  sql.replace(sql.find(COORTE_TOKEN), COORTE_TOKEN.size(), coorte);
  return sql;
}

// Repeats the transport record conditions of the candidate statement, since this one runs later
// and selects by id alone. The size limit in it equals CDS_MAX_PAYLOAD_BYTES, and the two should
// change together. A larger record arrives as null, so its bytes are not transferred, and it ends
// up refused.
const std::string CDS_PAYLOADS_SQL = R"SQL(
SELECT d.co_seq_dado_transp,
       CASE WHEN OCTET_LENGTH(d.im_dado_serializado) > 2000000 THEN NULL
            ELSE ENCODE(d.im_dado_serializado, 'hex') END AS im_dado_serializado
  FROM tb_dado_transp d
 WHERE d.co_seq_dado_transp = ANY(CAST(%(transport_ids)s AS BIGINT[]))
   AND d.tp_dado_transp = 4
   AND d.tp_origem_dado_transp = 1
   AND d.st_validado = 1
   AND NOT EXISTS (SELECT 1 FROM tb_dado_transp outro
                    WHERE outro.co_unico_ficha = d.co_unico_ficha
                      AND outro.co_seq_dado_transp <> d.co_seq_dado_transp)
 ORDER BY d.co_seq_dado_transp
)SQL";

}  // namespace detail

// Finds the fact's child in the record, confirms it by document number, and only then looks for
// the codes. Anything missing or of an unexpected type along the way to the child gives false, so
// an attendance counts only on positive proof.
bool child_tem_puericultura(const CdsStruct& master, const db::Row& fato) {
  const CdsValue* children = master.find(2);
  const auto at = fato.find("nu_atendimento");
  if (at == fato.end()) return false;
  const std::optional<long long> ordinal = common::whole_number(*at);
  if (!ordinal || !children || !children->is_sequence()) return false;
  // A map is a sequence of pairs: none of its elements is an attendance.
  if (!children->is_list()) return false;
  const CdsList& list = std::get<CdsList>(children->v);
  // The ordinal counts from 1: in a list of three, 1 to 3 are accepted and 1 means list[0]. The
  // test has to come before the subtraction, as 0 would turn into a huge index.
  if (*ordinal < 1 || static_cast<unsigned long long>(*ordinal) > list.size()) return false;
  const CdsValue& element = list[static_cast<std::size_t>(*ordinal - 1)];
  if (!element.is_struct()) return false;
  const CdsStruct& child = std::get<CdsStruct>(element.v);

  const auto of_child = [&](std::int16_t id, std::size_t length) -> std::optional<std::string> {
    const CdsValue* v = child.find(id);
    return v ? detail::cds_identifier(*v, length) : std::nullopt;
  };
  const auto of_fact = [&](const char* key, std::size_t length) -> std::optional<std::string> {
    const auto it = fato.find(key);
    return it == fato.end() ? std::nullopt : detail::cds_identifier(*it, length);
  };
  // The position alone does not prove that this is the same child, so the documents are compared
  // as well. A pair lacking either side is skipped, one disagreeing pair refuses, and at least one
  // pair must agree. With equal CPF and different CNS the answer is false; with equal CPF and no
  // CNS in the record the search goes on.
  const std::pair<std::optional<std::string>, std::optional<std::string>> pairs[] = {
      {of_fact("nu_cpf_cidadao", 11), of_child(30, 11)},
      {of_fact("nu_cns", 15), of_child(2, 15)},
  };
  bool matched = false;
  for (const auto& [fact_doc, record_doc] : pairs) {
    if (!fact_doc || !record_doc) continue;
    if (*fact_doc != *record_doc) return false;
    matched = true;
  }
  if (!matched) return false;

  static const CdsStruct empty_struct;
  const CdsValue* legacy_value = child.find(14);
  // An absent field 14 is read as an empty struct, so the problem list can still give the proof. A
  // field 14 of another type refuses the attendance.
  if (legacy_value && !legacy_value->is_struct()) return false;
  const CdsStruct& legacy = legacy_value ? std::get<CdsStruct>(legacy_value->v) : empty_struct;

  // An A98 in either of these two fields refuses the attendance, even if the code list below holds
  // ABP004, so this loop must stay ahead of it. Case and surrounding blanks are ignored: " a98 "
  // counts as A98.
  for (std::int16_t id : {std::int16_t{2}, std::int16_t{3}}) {
    std::string extra = common::strip(text_field(legacy, id));
    for (auto& c : extra)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (extra == "A98") return false;
  }

  // One matching code in this list is enough, with no evaluated flag asked for. If none matches,
  // the problem list is tried next.
  if (const CdsValue* codes = legacy.find(1); codes && codes->is_list()) {
    for (const auto& code : std::get<CdsList>(codes->v))
      if (is_text_equal(code, "A98") || is_text_equal(code, "ABP004")) return true;
  }

  const CdsValue* problems = child.find(40);
  if (!problems || !problems->is_list()) return false;
  for (const auto& entry : std::get<CdsList>(problems->v)) {
    if (!entry.is_struct()) continue;
    const CdsStruct& e = std::get<CdsStruct>(entry.v);
    const CdsValue* code = e.find(4);
    const CdsValue* evaluated = e.find(9);
    // Code and flag must sit in the same entry, and the flag must be a decoded true: an integer 1,
    // a false or a missing flag does not count. ABP004 is not accepted here, unlike in the list
    // above.
    if (code && is_text_equal(*code, "A98") && evaluated && evaluated->is_bool() && std::get<bool>(evaluated->v))
      return true;
  }
  return false;
}

// Returns the accepted attendance ids in ascending order without repeats, as they come out of a
// set. Database errors are not caught here and reach the caller.
std::vector<std::int64_t> carregar_cds_puericultura_ids(pec::Cursor& cur_esus, const CdsPuericulturaPage& page) {
  // Optional dates that are absent are bound as null. A null data_corte drops out of LEAST in
  // PostgreSQL, so the attendance window then ends at the second birthday; a null start_quad makes
  // COORTE_PADRAO select no child.
  const ordered_json values = {
      {"start_quad", page.start_quad ? ordered_json(*page.start_quad) : ordered_json()},
      {"end_quad", page.end_quad},
      {"data_corte", page.data_corte ? ordered_json(*page.data_corte) : ordered_json()},
      {"last_id", page.last_id},
      {"limit", page.limit},
  };
  const BoundSql candidatos = bind_named(detail::cds_candidatos_sql(page), values);
  const db::Rows rows = cur_esus.execute(candidatos.sql, candidatos.params).fetchall();

  // A full first pass is needed, because a second transport record for a form may appear only in a
  // later row. The form id is the key, taken through dump when it is not a text.
  std::map<std::string, std::set<std::int64_t>> transports_of_form;
  for (const auto& row : rows) {
    const auto& form = row.at("nu_uuid_ficha");
    transports_of_form[form.is_string() ? form.get<std::string>() : form.dump()].insert(
        integer_of(row, "co_seq_dado_transp"));
  }
  std::map<std::int64_t, std::vector<const db::Row*>> rows_of_transport;
  std::set<std::int64_t> accepted, ignored;
  for (const auto& row : rows) {
    const auto& form = row.at("nu_uuid_ficha");
    if (transports_of_form[form.is_string() ? form.get<std::string>() : form.dump()].size() != 1) {
      ignored.insert(integer_of(row, "co_seq_fat_atd_ind"));
      continue;
    }
    // Attendances are grouped by record, so a record shared by several children is decoded once.
    // The pointers lead into rows, which must stay unchanged until the end.
    rows_of_transport[integer_of(row, "co_seq_dado_transp")].push_back(&row);
  }

  std::vector<std::int64_t> transports;
  transports.reserve(rows_of_transport.size());
  for (const auto& entry : rows_of_transport) transports.push_back(entry.first);
  // Only one batch of hex texts is held at a time. With a batch size of 100, for instance, 250
  // records would be read as 0 to 99, 100 to 199 and 200 to 249.
  for (std::size_t start = 0; start < transports.size(); start += CDS_PAYLOAD_BATCH) {
    const std::size_t end = std::min(transports.size(), start + CDS_PAYLOAD_BATCH);
    ordered_json ids = ordered_json::array();
    for (std::size_t k = start; k < end; ++k) ids.push_back(transports[k]);
    const BoundSql payloads = bind_named(detail::CDS_PAYLOADS_SQL, {{"transport_ids", ids}});
    std::map<std::int64_t, std::string> hex_of;
    for (auto& row : cur_esus.execute(payloads.sql, payloads.params).fetchall()) {
      auto& hex = row.at("im_dado_serializado");
      // Moves the text out of the row to spare a copy of a possibly large record. A null is left
      // out of the map and is handled below like a record that was not returned.
      if (hex.is_string()) hex_of[integer_of(row, "co_seq_dado_transp")] = std::move(hex.get_ref<std::string&>());
    }
    for (std::size_t k = start; k < end; ++k) {
      const std::int64_t id = transports[k];
      std::optional<CdsStruct> master;
      // A record that cannot be read costs only its own attendances; the loop goes on with the
      // next one. PayloadInvalido is an invalid_argument, so this handler catches it.
      try {
        const auto it = hex_of.find(id);
        // A record missing from the answer, or cut to null, is empty bytes.
        master = decode_payload(it == hex_of.end() ? std::string() : from_hex(it->second));
      } catch (const std::invalid_argument&) {
        master.reset();
      }
      // Frees the hex text as soon as it has been decoded, before the rest of the batch is worked
      // through.
      hex_of.erase(id);
      for (const db::Row* row : rows_of_transport[id]) {
        const std::int64_t fact = integer_of(*row, "co_seq_fat_atd_ind");
        if (master && child_tem_puericultura(*master, *row)) accepted.insert(fact);
        else ignored.insert(fact);
      }
    }
  }

  if (!ignored.empty()) 
    log::channel("app.c2_puericultura")
        ->warn("C2 CDS: {} atendimentos sem comprovação no payload foram excluídos da via A98", ignored.size());
  std::vector<std::int64_t> out;
  // An attendance can be in both sets when several rows carry it. A single refusal outweighs any
  // acceptance, so such an id is left out.
  for (std::int64_t fact : accepted)
    if (!ignored.count(fact)) out.push_back(fact);
  return out;
}

}  // namespace quorvel::indicators
