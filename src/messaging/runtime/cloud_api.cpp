/*
 * Turns the parameters of an appointment notice or a satisfaction survey into one WhatsApp
 * template message, posts it and records the attempt. send_template drives the rest: it picks
 * template and header, has a payload builder make the JSON and _message_preview the readable text,
 * posts, then hands the column values to _save_sent_history. The insert comes before the outcome
 * is reported, so a failed or unanswered post is recorded as well. The type of the exception then
 * tells the caller whether the message went out, may have gone out or failed. Nothing is kept in
 * memory between calls.
 */
#include "messaging/runtime/cloud_api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/wait_bound.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/runtime/webhook_messages.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// Without a deadline on the waits the full GRAPH_SEND_TIMEOUT applies; with one, the bound shrinks
// so that the history insert still fits behind the send.
std::chrono::milliseconds send_timeout() {
  std::chrono::milliseconds bound = GRAPH_SEND_TIMEOUT;
  if (const auto left = db::wait_left()) {
    // A short pass (a stop bound of a few seconds) keeps a third of its
    // waits for the history, never all of them.
    const auto waits = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    const auto room = std::min<std::chrono::milliseconds>(GRAPH_HISTORY_ROOM, waits / 3);
    // With 60 s left the room is 3 s and the remaining 57 s are capped at 30 s; with 6 s left the
    // room is 2 s and the send gets 4 s. A deadline already reached still gives 1 ms, so the bound
    // is never zero or negative.
    bound = std::clamp(waits - room, std::chrono::milliseconds(1), bound);
  }
  return bound;
}

std::string uncertain_text(const std::string& failure) {
  return "A API do WhatsApp recebeu o envio e nao respondeu (" + failure +
         "): a mensagem pode ter sido enviada; nao sera reenviada automaticamente.";
}

// Reads one parameter as text, with a missing key read as JSON null. `params` must be an object,
// since value() throws on other types; send_template replaces anything else by an empty object
// first.
std::string p(const json& params, const char* key) { return _safe(params.value(key, json())); }

json text_param(const std::string& t) { return json{{"type", "text"}, {"text", t}}; }

// Python-like separators (", " and ": "), non-ASCII kept.
std::string spaced_dump(const json& j) {
  // Recurses because the library's dump() offers either no spaces or line breaks.
  // {"a":1,"b":[2,3]} becomes {"a": 1, "b": [2, 3]}, with the members in insertion order because
  // the type is ordered_json.
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += json(it.key()).dump() + ": " + spaced_dump(it.value());
    }
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + spaced_dump(j[i]);
    return out + "]";
  }
  // Scalars end the recursion here. The replace handler puts U+FFFD for broken UTF-8 in a value,
  // where the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Undecodable bytes become U+FFFD.
std::string valid_utf8(const std::string& s) {
  // The dump replaces the bad bytes but also adds quotes and escapes; parsing the result takes
  // those off again and leaves the plain text.
  return quorvel::json::parse_or_throw(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

// Keeps what follows the last slash and drops the query: "maps/abc?g=1" gives "abc". An empty
// value or one ending in a slash gives "NULL", so the button parameter is never empty.
std::string _maps_token(const json& raw) {
  std::string t = _safe(raw);
  if (auto slash = t.rfind('/'); slash != std::string::npos) t = t.substr(slash + 1);
  if (auto q = t.find('?'); q != std::string::npos) t = t.substr(0, q);
  return t.empty() ? "NULL" : t;
}

// Reduces a stored page link to the name of its page: "/unidades/Centro.html?x=1" gives "Centro".
// Whatever leaves nothing over, such as "/" or a bare host, becomes "more-info", so the button
// parameter is never empty.
std::string _site_link_token(const json& raw) {
  auto trim_slashes = [](std::string t) {
    while (!t.empty() && t.front() == '/') t.erase(0, 1);
    while (!t.empty() && t.back() == '/') t.pop_back();
    return t;
  };
  std::string t = _safe(raw);
  if (t.empty()) return "more-info";
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    // The path of the address.
    std::string rest = t.substr(t.find("//") + 2);
    auto cut = rest.find_first_of("/?#");
    // Only a slash right after the host starts a path. If the host is followed first by '?' or
    // '#', or by nothing, the path is empty; otherwise the host name itself would end up as the
    // token.
    std::string path = cut == std::string::npos || rest[cut] != '/' ? "" : rest.substr(cut);
    if (auto e = path.find_first_of("?#"); e != std::string::npos) path = path.substr(0, e);
    t = trim_slashes(path);
  }
  if (t.find('/') != std::string::npos) {
    while (!t.empty() && t.back() == '/') t.pop_back();
    // Trailing slashes are gone by now, so "a/b/" gives "b". When no slash remains, rfind returns
    // npos and npos + 1 wraps to 0, which keeps the whole text.
    t = t.substr(t.rfind('/') + 1);
  }
  if (auto q = t.find('?'); q != std::string::npos) t = t.substr(0, q);
  if (auto h = t.find('#'); h != std::string::npos) t = t.substr(0, h);
  // The length test keeps size() - 5 from wrapping below zero. Case is folded on a copy, so
  // "Centro.HTML" loses its ending while the rest of the token keeps its capitals.
  if (t.size() >= 5) {
    std::string end = t.substr(t.size() - 5);
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
    if (end == ".html") t.resize(t.size() - 5);
  }
  t = trim_slashes(t);
  return t.empty() ? "more-info" : t;
}

std::string graph_base_url() {
  const char* raw = std::getenv(GRAPH_BASE_URL_ENV);
  // A std::string can't be built from a null pointer, so an unset variable goes in as JSON null.
  // The variable is read on each call, and trailing slashes are cut below because send_template
  // adds its own.
  std::string base = _safe(raw ? json(raw) : json());
  if (base.empty()) base = DEFAULT_GRAPH_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Accepts the full wording or a code starting with "AGE/CAN/", in upper or lower case: "age/can/7"
// counts, "AGE/CAN" without the last slash does not.
bool _is_cancelamento(const json& tipo) {
  std::string t = _safe(tipo);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  return t == "CANCELAMENTO DE AGENDAMENTO" || t.rfind("AGE/CAN/", 0) == 0;
}

// "Natal" and "RN" give "Natal / RN"; with one of them missing the other stands alone without the
// separator, and with both missing the result is empty.
std::string _cidade_uf(const json& params) {
  const std::string city = p(params, "cidade"), uf = p(params, "uf");
  if (!city.empty() && !uf.empty()) return city + " / " + uf;
  return !city.empty() ? city : uf;
}

json _satisfaction_payload(const std::string& telefone, const json& params, const std::string& integration_name) {
  std::string flow_token = p(params, "flow_token");
  // A token that came with the task wins; only an empty one is derived from the integration name,
  // the survey and the appointment.
  if (flow_token.empty()) {
    flow_token = satisfaction_flow_token(integration_name, p(params, "survey_id"), p(params, "agenda_id"));
  }
  json body = json::array();
  // Body parameters carry no names and fill the template's placeholders by position, so this order
  // must match the approved template.
  for (const char* k : {"paciente", "profissional", "unidade", "data"}) body.push_back(text_param(p(params, k)));
  json components = json::array();
  components.push_back({{"type", "body"}, {"parameters", body}});
  components.push_back({{"type", "button"},
                        {"sub_type", "flow"},
                        {"index", "0"},
                        {"parameters", json::array({{{"type", "action"},
                                                     {"action", {{"flow_token", flow_token}}}}})}});
  return {{"messaging_product", "whatsapp"},
          {"to", telefone},
          {"type", "template"},
          {"template",
           {{"name", SATISFACTION_TEMPLATE_NAME}, {"language", {{"code", "pt_BR"}}}, {"components", components}}}};
}

// Builds the edit notice with three body parameters and no buttons, or the appointment notice with
// eight and two link buttons. Count and order must match the template registered at WhatsApp,
// which refuses a message whose parameters differ in number.
json _message_payload(const std::string& telefone, const std::string& template_name, const std::string& header_text,
                      bool is_edicao, const json& params) {
  json body = json::array();
  if (is_edicao) {
    body.push_back(text_param(p(params, "paciente")));
    body.push_back(text_param(p(params, "profissional")));
    body.push_back(text_param(_cidade_uf(params)));
  } else {
    for (const char* k : {"paciente", "data", "hora", "unidade", "endereco", "profissional"})
      body.push_back(text_param(p(params, k)));
    // send_template has already put this text through the same function; doing it here as well
    // covers callers that build a payload directly.
    body.push_back(text_param(_meta_template_text(params.value("custom_message", json()))));
    body.push_back(text_param(_cidade_uf(params)));
  }
  json components = json::array();
  components.push_back({{"type", "header"}, {"parameters", json::array({text_param(header_text)})}});
  components.push_back({{"type", "body"}, {"parameters", body}});
  // Cancellations use this template as well, so they carry the buttons too. The index ties each
  // token to its button: "0" takes the map token, "1" the page token.
  if (template_name == "esus_notify_consulta") {
    components.push_back({{"type", "button"}, {"sub_type", "url"}, {"index", "0"},
                          {"parameters", json::array({text_param(_maps_token(params.value("maps_token", json())))})}});
    components.push_back(
        {{"type", "button"}, {"sub_type", "url"}, {"index", "1"},
         {"parameters", json::array({text_param(_site_link_token(params.value("site_link_token", json())))})}});
  }
  return {{"messaging_product", "whatsapp"},
          {"to", telefone},
          {"type", "template"},
          {"template", {{"name", template_name}, {"language", {{"code", "pt_BR"}}}, {"components", components}}}};
}

// Writes the message as plain lines for the `mensagem` column of the history. It is composed here
// on its own and not read back from the payload, so a change to the payload's fields needs the
// same change here.
std::string _message_preview(const std::string& template_name, const std::string&, const std::string& header_text,
                             bool is_edicao, const json& params) {
  std::vector<std::string> lines;
  if (template_name == SATISFACTION_TEMPLATE_NAME) {
    lines = {"Pesquisa de satisfação", "Paciente: " + p(params, "paciente"),
             "Profissional: " + p(params, "profissional"), "Data do atendimento: " + p(params, "data"),
             "Local do atendimento: " + p(params, "unidade")};
  } else if (is_edicao) {
    lines = {header_text.empty() ? "ALTERACAO NA CONSULTA" : header_text, "Paciente: " + p(params, "paciente"),
             "Profissional: " + p(params, "profissional"), "Município/UF: " + _cidade_uf(params)};
  } else {
    const std::string d = p(params, "data"), h = p(params, "hora");
    // Date and time are joined by "às" only when both exist; one alone is shown as it is. With
    // neither, `when` is empty and the loop below drops the whole line.
    const std::string when = !d.empty() && !h.empty() ? d + " às " + h : (!d.empty() ? d : h);
    lines = {header_text.empty() ? "CONSULTA AGENDADA" : header_text,
             "Paciente: " + p(params, "paciente"),
             "Data e hora: " + when,
             "Unidade: " + p(params, "unidade"),
             "Endereço: " + p(params, "endereco"),
             "Profissional: " + p(params, "profissional"),
             "Mensagem: " + p(params, "custom_message"),
             "Município/UF: " + _cidade_uf(params)};
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // A line that ends in its label's colon has no value and is left out: without an address,
    // "Endereço: " disappears. The title at index 0 stays in every case.
    const bool empty_label = l.empty() || (l.size() >= 1 && l.back() == ':') ||
                             (l.size() >= 2 && l.compare(l.size() - 2, 2, ": ") == 0);
    if (i > 0 && empty_label) continue;
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// Expects {"messages":[{"id":"..."}]} and returns "" for every other shape. It has to accept
// non-JSON too, because send_template also passes it the error text of a failed call.
std::string _extract_whatsapp_message_id(const std::string& response_body) {
  json j;
  try {
    j = response_body.empty() ? json::object() : quorvel::json::parse_or_throw(response_body);
  } catch (const std::exception&) {
    return "";
  }
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array() || j["messages"].empty()) return "";
  const json& first = j["messages"][0];
  if (!first.is_object()) return "";
  return _safe(first.value("id", json()));
}

// Apart from phone_number_id each key must be present with the type read here: [] on a const
// object does not add a missing key, and get() throws on a wrong type. An absent or empty
// phone_number_id is stored as NULL through NULLIF.
std::optional<std::int64_t> _save_sent_history(const json& c) {
  std::optional<std::int64_t> id;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, data_agenda, hora_agenda, "
        "telefone, mensagem, template_name, paciente, evento, whatsapp_message_id, status_code, response_body, "
        "phone_number_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, NULLIF($14, '')) "
        "RETURNING id",
        {c["service_type"].get<std::string>(), c["integration_name"].get<std::string>(),
         c["agenda_id"].get<std::string>(), c["data_agenda"].get<std::string>(), c["hora_agenda"].get<std::string>(),
         c["telefone"].get<std::string>(), c["mensagem"].get<std::string>(), c["template_name"].get<std::string>(),
         c["paciente"].get<std::string>(), c["evento"].get<std::string>(),
         c["whatsapp_message_id"].get<std::string>(), c["status_code"].get<long>(),
         c["response_body"].get<std::string>(), c.value("phone_number_id", std::string())});
    if (auto row = cur.fetchone()) id = (*row)["id"].get<std::int64_t>();
  });
  return id;
}

json send_template(const Integration& integration, const std::string& telefone, const json& params_in,
                   const std::string& service_type) {
  // Checked before anything is built or posted, so an unconfigured integration leaves no history
  // row.
  if (_is_blank(integration.whatsapp_phone_number_id) || _is_blank(integration.whatsapp_token)) {
    throw common::UserError("WhatsApp Cloud API nao configurado para a integracao.");
  }
  json params = params_in.is_object() ? params_in : json::object();
  // Cleaned once up front so that the payload and the stored preview show the same text.
  params["custom_message"] = _meta_template_text(params.value("custom_message", json()));
  const std::string phone = _normalize_phone(telefone);
  const std::string tipo = p(params, "ds_tipo_atendimento");
  std::string event_type = p(params, "_event_type");
  std::transform(event_type.begin(), event_type.end(), event_type.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const std::string requested = p(params, "_template_name");

  std::string template_name, header;
  bool edicao = false;
  json body;
  std::string preview;
  // A requested survey goes first and ignores the event type and `tipo`; any other requested name
  // has no effect on the template chosen below.
  if (requested == SATISFACTION_TEMPLATE_NAME) {
    template_name = SATISFACTION_TEMPLATE_NAME;
    body = _satisfaction_payload(phone, params, integration.name);
    preview = _message_preview(template_name, service_type, "", false, params);
  } else {
    template_name = "esus_notify_consulta";
    header = "CONSULTA AGENDADA";
    std::string lower_tipo = tipo;
    std::transform(lower_tipo.begin(), lower_tipo.end(), lower_tipo.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Cancellation is tested before edit and wins if both match. It changes only the header and
    // keeps the consultation template, while an edit switches the template, the header and the
    // body layout.
    if (event_type == AGENDA_STATUS_EVENT_CANCELLATION || _is_cancelamento(tipo)) {
      header = "CONSULTA CANCELADA";
    } else if (event_type == "edit" || lower_tipo == "edicao do agendamento") {
      template_name = "esus_notify_edicao";
      header = "ALTERACAO NA CONSULTA";
      edicao = true;
    }
    body = _message_payload(phone, template_name, header, edicao, params);
    preview = _message_preview(template_name, service_type, header, edicao, params);
  }

  // Stays 0 unless an HTTP answer arrives, so 0 in the history and in SendError means that there
  // was none.
  long status = 0;
  std::string answer;
  // The request reached the API and no answer came back.
  bool uncertain = false;
  const std::string text = spaced_dump(body);
  try {
    http_client::Request req;
    req.method = "POST";
    req.url = graph_base_url() + "/" + GRAPH_VERSION + "/" + _percent_encoded(integration.whatsapp_phone_number_id) +
              "/messages";
    req.headers = {{"Authorization", "Bearer " + integration.whatsapp_token},
                   {"Content-Type", "application/json; charset=UTF-8"},
                   {"Accept", "application/json"}};
    req.body = text;
    // Computed right before the call, so the time already spent in this pass counts against the
    // bound.
    req.timeout = send_timeout();
    req.decompress = false;
    req.keep_first_bytes = GRAPH_ANSWER_KEEP_BYTES;
    auto res = http_client::send(req);
    status = res.status;
    answer = valid_utf8(res.body);
  } catch (const http_client::Error& e) {
    status = 0;
    answer = e.what();
    // The client's error tells whether the request had gone out. Only then is the outcome open; a
    // call that never got that far ends as an ordinary SendError with status 0.
    uncertain = e.delivered();
  } catch (const std::exception& e) {
    status = 0;
    answer = e.what();
  }
  const std::string wamid = _extract_whatsapp_message_id(answer);
  const bool ok = status >= 200 && status < 300;
  std::string history_text = answer;
  // Failed attempts also record the template name and the link buttons that were sent, which shows
  // the tokens behind a refusal. A survey lists no buttons here, since its sub_type is "flow".
  if (!ok) {
    json tpl = body.value("template", json::object());
    json buttons = json::array();
    for (const auto& c : tpl.value("components", json::array()))
      if (c.value("type", "") == "button" && c.value("sub_type", "") == "url") buttons.push_back(c);
    std::string name = tpl.contains("name") ? _safe(tpl["name"]) : "";
    if (name.empty()) name = template_name;
    json audit = {{"template", name}, {"url_buttons", buttons}};
    history_text += "\nPayload de botoes URL enviado: " + audit.dump();
  }
  // A resend may name the event to be stored; otherwise the appointment type is used.
  // _sent_history_for_task compares this column with the task's event.
  std::string evento = p(params, "_resend_history_event");
  if (evento.empty()) evento = tipo;
  // The keys are those _save_sent_history reads. The same object travels inside the exceptions
  // below, so a later insert can write the identical row.
  json columns = {{"service_type", service_type},
                  {"integration_name", integration.name},
                  {"agenda_id", p(params, "agenda_id")},
                  {"data_agenda", p(params, "data")},
                  {"hora_agenda", p(params, "hora")},
                  {"telefone", phone},
                  {"mensagem", preview},
                  {"template_name", template_name},
                  {"paciente", p(params, "paciente")},
                  {"evento", evento},
                  {"whatsapp_message_id", wamid},
                  {"status_code", status},
                  {"response_body", history_text},
                  {"phone_number_id", integration.whatsapp_phone_number_id}};
  std::optional<std::int64_t> history_id;
  try {
    history_id = _save_sent_history(columns);
  } catch (const std::exception& e) {
    // When the insert fails, what happened to the message decides the exception. An open outcome
    // keeps its own type and carries the columns; a failed send lets the database error through;
    // an accepted one reports the result together with the columns.
    if (uncertain) throw UncertainSend(uncertain_text(answer), columns);
    if (!ok) throw;
    json result = {{"status_code", status}, {"response_body", answer}, {"whatsapp_message_id", wamid},
                   {"sent_history_id", nullptr}};
    throw UnrecordedSend(std::string("Envio aceito, mas o historico nao foi gravado: ") + e.what(), result, columns);
  }
  // Must come before the !ok test: an uncertain call also has status 0 and would otherwise be
  // thrown as a plain SendError. The null history says that the row was written.
  if (uncertain) throw UncertainSend(uncertain_text(answer), nullptr);
  if (!ok) {
    throw SendError("Falha ao enviar WhatsApp. HTTP " + std::to_string(status) + ": " + history_text, status);
  }
  return {{"status_code", status},
          {"response_body", answer},
          {"whatsapp_message_id", wamid},
          {"sent_history_id", history_id ? json(*history_id) : json()}};
}

}  // namespace quorvel::messaging
