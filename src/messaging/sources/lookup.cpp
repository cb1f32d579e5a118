/*
 * Fetches a single appointment again from where it came from, so that a resend works on current
 * data. load_agenda_record validates the identifiers and the client's municipality, then either
 * runs a one-row PEC statement or follows the SISREG path, which makes up to three searches: find
 * the appointment, reload its whole request, then collect the patient's bookings of the same
 * group. Each answer is checked for completeness and municipality before its hits are used.
 * Ambiguity is treated as not found, never settled by picking a candidate.
 */
#include "messaging/sources/lookup.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "common/user_error.hpp"
#include "messaging/runtime/esus_connection.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/sisreg/group_key.hpp"
#include "messaging/sisreg/municipality.hpp"
#include "messaging/sisreg/search.hpp"
#include "messaging/sources/esus_detection.hpp"
#include "pec/borrowed_connection.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;
using F = LookupFailure;

constexpr std::size_t kMaxAnswerBytes = 4194304;
const char* const kOriginFailure = "Não foi possível consultar o agendamento no SISREG.";

[[noreturn]] void fail(F kind, const std::string& message) { throw AgendaLookupError(kind, message); }

std::string text_of(const json& v) { return sisreg::text_form(v); }

// Rejects an empty identifier, one over 160 bytes and one with control characters, before it
// reaches a query. The length is in bytes, so accented letters count more than once.
std::string _identifier(const json& value) {
  const std::string t = _safe(json(text_of(value)));
  bool control = false;
  for (unsigned char c : t) control = control || c < 32;
  if (t.empty() || t.size() > 160 || control) fail(F::invalid_input, "Identificador do agendamento inválido.");
  return t;
}

// An empty string is not a number here, which lets callers skip a separate emptiness test.
bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// An all-digit identifier is also searched on the plain field, for indexes that map the code as a
// number. With two fields, "123" gives four clauses and "A12" gives two; the plain clause is left
// out for "A12" because a numeric field cannot parse it.
json _terms(const std::vector<std::string>& fields, const std::string& identifier) {
  json out = json::array();
  for (const auto& f : fields) out.push_back({{"terms", {{f + ".keyword", json::array({identifier})}}}});
  if (all_digits(identifier))
    for (const auto& f : fields) out.push_back({{"terms", {{f, json::array({identifier})}}}});
  return out;
}

json _sisreg_search(const Integration& i, const json& clauses, const json& filters = json::array()) {
  json boolean = {{"should", clauses}, {"minimum_should_match", 1}};
  // An empty filter list is left out of the query altogether.
  if (filters.is_array() && !filters.empty()) boolean["filter"] = filters;
  const json body = {{"size", MAX_SISREG_HITS},
                     {"track_total_hits", true},
                     {"query", {{"bool", boolean}}},
                     {"sort", json::array({{{"data_marcacao", {{"order", "asc"}, {"unmapped_type", "date"}}}},
                                           {{"codigo_marcacao", {{"order", "asc"}, {"unmapped_type", "long"}}}}})}};
  http_client::Request req;
  req.method = "POST";
  req.url = i.sisreg_url;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Authorization", i.sisreg_authorization}};
  req.body = body.dump(-1, ' ', true);
  req.timeout = SISREG_SEARCH_WAIT;
  req.connect_timeout = SISREG_SEARCH_WAIT;
  // One byte beyond the limit is kept so that an oversized answer can be told from one that fits
  // exactly.
  req.keep_first_bytes = kMaxAnswerBytes + 1;
  // Any standard exception in this block, from a refused address to a malformed hit, becomes the
  // same origin failure, so the empty texts thrown here reach nobody.
  try {
    const char* allow = std::getenv(sisreg::ALLOW_LOOPBACK_ENV);
    if (sisreg::loopback_address(i.sisreg_url) && !(allow && std::string(allow) == "1")) throw std::runtime_error("");
    const auto res = http_client::send(req);
    if (!res.ok() || res.body.size() > kMaxAnswerBytes) throw std::runtime_error("");
    const json doc = quorvel::json::parse_or_throw(res.body);
    if (!doc.is_object()) throw std::runtime_error("");
    // A search that timed out or lost a shard can still answer with some hits, and acting on those
    // could miss bookings of the group.
    if (doc.contains("timed_out") && doc["timed_out"] == true) throw std::runtime_error("");
    if (doc.contains("_shards") && doc["_shards"].is_object() && doc["_shards"].contains("failed") &&
        doc["_shards"]["failed"] != 0)
      throw std::runtime_error("");
    const json envelope = doc.contains("hits") && doc["hits"].is_object() ? doc["hits"] : json::object();
    const json hits = envelope.contains("hits") && envelope["hits"].is_array() ? envelope["hits"] : json::array();
    // The total may be a plain integer or an object such as {"value": 3, "relation": "eq"};
    // another relation means the count is a lower bound and is refused.
    json total = envelope.contains("total") ? envelope["total"] : json();
    if (total.is_object()) {
      if (total.value("relation", std::string("eq")) != "eq") throw std::runtime_error("");
      total = total.contains("value") ? total["value"] : json();
    }
    // The total must equal the hits received. With 250 matches and a page of 200, the answer is
    // refused rather than cut short. A missing total fails too.
    if (!total.is_number_integer() || total.get<long long>() != static_cast<long long>(hits.size()) ||
        hits.size() > static_cast<size_t>(MAX_SISREG_HITS))
      throw std::runtime_error("");
    for (const auto& h : hits)
      if (!h.is_object() || !h.contains("_source") || !h["_source"].is_object()) throw std::runtime_error("");
    return hits;
  } catch (const std::exception&) {
    fail(F::origin, kOriginFailure);
  }
}

// The three codes a hit can be known by. key() prefers the request code, then the booking, then
// the document id, so bookings of one request share a key.
struct Ids {
  std::string request, booking, hit;
  bool operator==(const Ids&) const = default;
  std::string key() const { return !request.empty() ? request : !booking.empty() ? booking : hit; }
  bool holds(const std::string& id) const { return request == id || booking == id || hit == id; }
};

Ids _source_ids(const json& hit) {
  const json& s = hit["_source"];
  auto f = [&](const char* k) { return _safe(json(text_of(s.contains(k) ? s[k] : json()))); };
  return {f("codigo_solicitacao"), f("codigo_marcacao"), _safe(json(text_of(hit.contains("_id") ? hit["_id"] : json())))};
}

// One foreign hit rejects the entire answer instead of being filtered out. Call it after each
// search, before using the hits.
void require_ours(const Integration& i, const json& hits) {
  for (const auto& h : hits)
    if (!sisreg::_sisreg_hit_matches_municipality(i, h["_source"]))
      fail(F::refusal, "Agendamento fora do município autorizado.");
}

std::string field_text(const json& hit, const char* k) {
  const json& s = hit["_source"];
  return _safe(json(text_of(s.contains(k) ? s[k] : json())));
}

// "YYYY-MM-DDTHH:MM:SSZ" of a civil schedule shifted by `days`.
std::string window_bound(const std::string& schedule, int days) {
  std::tm tm{};
  tm.tm_year = std::stoi(schedule.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(schedule.substr(5, 2)) - 1;
  // The day may leave the month's range, and timegm normalises it: 1 May shifted by -1 gives day
  // 0, which becomes 30 April. Working in UTC keeps the clock time unchanged by daylight saving.
  tm.tm_mday = std::stoi(schedule.substr(8, 2)) + days;
  tm.tm_hour = std::stoi(schedule.substr(11, 2));
  tm.tm_min = std::stoi(schedule.substr(14, 2));
  const std::time_t t = timegm(&tm);
  std::tm out{};
  gmtime_r(&t, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &out);
  return buf;
}

// The order matters: settle on one request, reload it in full, move the chosen booking to the
// front, and only then derive the group from that front hit. The caller relies on the first
// element being the selected booking.
json _load_sisreg(const Integration& i, const std::string& agenda_id, const std::string& marcacao_id) {
  if (!i.sisreg_active || _is_blank(json(i.sisreg_url)) || _is_blank(json(i.sisreg_authorization)))
    fail(F::invalid_input, "Conexão SISREG indisponível para este cliente.");
  json clauses = json::array({{{"ids", {{"values", json::array({agenda_id})}}}}});
  for (auto& c : _terms({"codigo_solicitacao", "codigo_marcacao"}, agenda_id)) clauses.push_back(c);
  json filters = json::array();
  if (!marcacao_id.empty())
    filters.push_back({{"bool", {{"should", _terms({"codigo_marcacao"}, marcacao_id)}, {"minimum_should_match", 1}}}});
  const json first = _sisreg_search(i, clauses, filters);
  require_ours(i, first);
  std::vector<json> matches;
  for (const auto& h : first) {
    // The codes are compared again locally, so a hit counts only if it holds the exact identifier,
    // whatever the index matched.
    const Ids ids = _source_ids(h);
    if (ids.holds(agenda_id) && (marcacao_id.empty() || ids.booking == marcacao_id)) matches.push_back(h);
  }
  if (matches.empty()) fail(F::not_found, "Agendamento não encontrado na origem.");
  // The same number can be one hit's request code and another's booking code. When any hit has it
  // as request code, the others are dropped.
  std::vector<json> by_request;
  for (const auto& h : matches)
    if (_source_ids(h).request == agenda_id) by_request.push_back(h);
  if (!by_request.empty()) matches = by_request;
  std::set<std::string> keys;
  for (const auto& h : matches) keys.insert(_source_ids(h).key());
  // More than one key means that the identifier points to different requests, so there is no
  // single appointment to resend.
  if (keys.size() != 1) fail(F::not_found, "Agendamento ambíguo na origem; atualize a consulta.");
  const std::string request = _source_ids(matches.front()).request;
  // The first search may have been narrowed to one booking, so the request is fetched again
  // without that filter to see all its bookings.
  if (!request.empty()) {
    const json whole = _sisreg_search(i, _terms({"codigo_solicitacao"}, request));
    require_ours(i, whole);
    matches.clear();
    for (const auto& h : whole)
      if (_source_ids(h).request == request) matches.push_back(h);
  }
  if (matches.empty()) fail(F::not_found, "Agendamento não encontrado na origem.");
  if (!marcacao_id.empty()) {
    size_t found = 0, at = 0;
    // Counts instead of stopping at the first match, so that a booking code appearing twice is
    // refused.
    for (size_t k = 0; k < matches.size(); ++k)
      if (_source_ids(matches[k]).booking == marcacao_id) {
        ++found;
        at = k;
      }
    if (found != 1) fail(F::not_found, "Marcação não encontrada ou ambígua na origem.");
    json chosen = matches[at];
    matches.erase(matches.begin() + static_cast<long>(at));
    matches.insert(matches.begin(), chosen);
  }
  std::set<std::string> schedules;
  for (const auto& h : matches) {
    const std::string s = sisreg::civil_schedule(h["_source"].contains("data_marcacao") ? h["_source"]["data_marcacao"]
                                                                                        : json());
    if (s.empty()) fail(F::not_found, "Horário do agendamento indisponível na origem.");
    schedules.insert(s);
  }
  // Without a chosen booking, a request at 08:00 and 14:00 gives two schedules and no way to know
  // which is meant; several bookings at one time are accepted.
  if (marcacao_id.empty() && schedules.size() > 1)
    fail(F::not_found, "Selecione uma marcação para reenviar: a solicitação tem horários diferentes.");
  const json& primary = matches.front();
  const std::string selected = sisreg::group_key(primary);
  const auto document = sisreg::patient_document(primary);
  // Only with a patient document, an executing unit and a status is the group looked up across
  // requests; otherwise it is formed from this request's hits below.
  if (document && !field_text(primary, "codigo_unidade_executante").empty() &&
      !field_text(primary, "status_solicitacao").empty()) {
    const std::string schedule = sisreg::civil_schedule(primary["_source"]["data_marcacao"]);
    // The window of a day on each side is just a coarse filter; equality of the group key decides
    // which hits belong.
    const json range = {{"range", {{"data_marcacao", {{"gte", window_bound(schedule, -1)},
                                                      {"lte", window_bound(schedule, 1)}}}}}};
    const json found = _sisreg_search(i, _terms({document->first}, document->second), json::array({range}));
    require_ours(i, found);
    std::vector<json> group;
    for (const auto& h : found)
      if (sisreg::group_key(h) == selected) group.push_back(h);
    const Ids mine = _source_ids(primary);
    std::vector<size_t> chosen;
    for (size_t k = 0; k < group.size(); ++k) {
      const Ids ids = _source_ids(group[k]);
      // The booking code identifies the selected hit when it has one; otherwise all three codes
      // must agree.
      if (!mine.booking.empty() ? ids.booking == mine.booking : ids == mine) chosen.push_back(k);
    }
    // The data may have changed between searches, so the selected hit must still be there exactly
    // once.
    if (chosen.size() != 1) fail(F::not_found, "Marcação não encontrada ou ambígua no grupo atual da origem.");
    json out = json::array({group[chosen[0]]});
    for (size_t k = 0; k < group.size(); ++k)
      if (k != chosen[0]) out.push_back(group[k]);
    return out;
  }
  json out = json::array();
  for (const auto& h : matches)
    if (sisreg::group_key(h) == selected) out.push_back(h);
  return out;
}

}  // namespace

const std::string& esus_record_query() {
  // Built once from the detection text. A fragment that is no longer found makes replace or substr
  // throw std::out_of_range on the first call.
  static const std::string q = [] {
    // The detection statement's columns, for one appointment, with its
    // latest audit event as status.
    std::string s = esus_agenda_query();
    const std::string from_audit =
        " JOIN public.tb_auditoria_evento au ON au.tp_registro_afetado = 11"
        "  AND au.co_registro_afetado::bigint = ag.co_seq_agendado";
    const std::string latest =
        " JOIN LATERAL (SELECT e.ds_detalhes, e.co_usuario FROM public.tb_auditoria_evento e"
        "  WHERE e.tp_registro_afetado = 11 AND e.co_registro_afetado = ag.co_seq_agendado::text"
        "  ORDER BY e.dt_evento DESC NULLS LAST, e.co_seq_auditoria_evento DESC LIMIT 1) au ON TRUE";
    s.replace(s.find(from_audit), from_audit.size(), latest);
    // This tail includes the ORDER BY, so both the date window and the ordering go. $1 remains the
    // IBGE code, while $2 changes from the lookback to the appointment number.
    const std::string where = s.substr(s.find(" WHERE ag.dt_criacao"));
    s = s.substr(0, s.size() - where.size()) + " WHERE ag.co_seq_agendado = $2::bigint";
    // The 27 is the exact length of the searched fragment. DISTINCT merges identical rows produced
    // by the joins.
    s.replace(s.find(" SELECT ag.co_seq_agendado,"), 27, " SELECT DISTINCT ag.co_seq_agendado,");
    // Two rows are enough to show that the result is ambiguous.
    return s + " LIMIT 2";
  }();
  return q;
}

json load_agenda_record(const Integration& integration, const std::string& source_type, const json& agenda_id,
                        const json& marcacao_id) {
  const std::string id = _identifier(agenda_id);
  const std::string booking = text_of(marcacao_id).empty() ? "" : _identifier(marcacao_id);
  const std::string ibge = integration.co_ibge;
  if (ibge.size() != 7 || !all_digits(ibge)) fail(F::refusal, "Município autorizado não identificado.");
  if (source_type == "sisreg") return _load_sisreg(integration, id, booking);
  // At most 18 digits keeps std::stoll in range, as a signed 64-bit integer holds any 18-digit
  // number.
  if (source_type != "esus" || id.size() > 18 || !all_digits(id))
    fail(F::invalid_input, "Origem ou identificador do agendamento inválido.");
  // An e-SUS appointment has no separate booking, so one that is given must repeat the appointment
  // number.
  if (!booking.empty() && booking != id) fail(F::invalid_input, "Marcação não corresponde ao agendamento selecionado.");
  if (!integration.esus_active) fail(F::invalid_input, "Conexão e-SUS indisponível para este cliente.");
  std::unique_ptr<pec::Emprestada> session;
  try {
    session = _connect_esus(integration);
  } catch (const common::UserError& e) {
    fail(F::origin, e.what());
  }
  db::Rows rows;
  try {
    auto cur = session->cursor();
    cur.execute(esus_record_query(), {ibge, static_cast<std::int64_t>(std::stoll(id))});
    rows = cur.fetchall();
  } catch (...) {
    // Closes the session before passing the error on unchanged; unlike a connection UserError, a
    // query failure is not turned into a lookup error here.
    session->close();
    throw;
  }
  session->close();
  if (rows.size() != 1) fail(F::not_found, "Agendamento não encontrado ou ambíguo na origem.");
  return rows.front();
}

}  // namespace quorvel::messaging
