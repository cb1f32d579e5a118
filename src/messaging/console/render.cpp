#include "messaging/console/render.hpp"

#include <algorithm>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "messaging/console/values.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "routing/digits.hpp"
#include "settings/local_time.hpp"
#include "platform/pattern.hpp"

namespace quorvel::messaging {

using json = nlohmann::ordered_json;

namespace {

std::string text_of(const json& value) { return detail::console_text(value); }

std::string trimmed(const json& value) { return ascii::trim(text_of(value)); }

const json& member(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// A nested part as a map: anything but a non-empty object counts as empty.
json part(const json& object, const char* key) {
  const json& v = member(object, key);
  return v.is_object() ? v : json::object();
}

bool present(const json& v) { return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()); }

// The first present, non-empty value among the candidates, as trimmed text.
std::string first_text(std::initializer_list<const json*> candidates) {
  for (const json* v : candidates)
    if (present(*v)) return trimmed(*v);
  return "";
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::vector<std::string> non_blank(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!ascii::trim(l).empty()) out.push_back(l);
  return out;
}

std::string ascii_folded(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return "";
  const icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return "";
  std::string out;
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    const char16_t c = decomposed.charAt(i);
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  return out;
}

const std::vector<const char*>& survey_answer_keys() {
  static const std::vector<const char*> keys{"nota",       "score",           "rating",   "satisfacao",
                                             "satisfacao_nota", "avaliacao", "resposta"};
  return keys;
}

}  // namespace

std::string _wpp_compact_json(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return detail::console_empty(value) ? "" : text_of(value);
  }
}

json _wpp_payload_dict(const json& value) {
  if (value.is_object()) return value;
  if (!value.is_string()) return json::object();
  const json decoded = quorvel::json::parse_or_discarded(value.get<std::string>());
  return decoded.is_object() ? decoded : json::object();
}

bool _wpp_phone_matches(const json& left, const json& right) {
  const std::string a = routing::_scope_digits(left);
  const std::string b = routing::_scope_digits(right);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return shorter.size() >= 8 && longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

InboundText _wpp_webhook_message_text(const json& message) {
  const std::string kind = trimmed(member(message, "type"));
  if (kind == "text") return {"text", first_text({&member(part(message, "text"), "body")})};
  if (kind == "button") {
    const json button = part(message, "button");
    return {"button", first_text({&member(button, "text"), &member(button, "payload")})};
  }
  if (kind == "interactive") {
    const json interactive = part(message, "interactive");
    const json button_reply = part(interactive, "button_reply");
    const json list_reply = part(interactive, "list_reply");
    const json nfm = part(interactive, "nfm_reply");
    const std::string form = present(member(nfm, "response_json")) ? trimmed(member(nfm, "response_json")) : "";
    if (!form.empty()) {
      const json decoded = quorvel::json::parse_or_discarded(form);
      if (decoded.is_discarded()) return {"interactive", form};
      if (decoded.is_object()) {
        for (const char* key : survey_answer_keys()) {
          const json& v = member(decoded, key);
          if (present(v)) return {"interactive", trimmed(v)};
        }
        return {"interactive", _wpp_compact_json(decoded)};
      }
    }
    return {"interactive",
            first_text({&member(button_reply, "title"), &member(button_reply, "id"), &member(list_reply, "title"),
                        &member(list_reply, "id"), &member(nfm, "body"), &member(nfm, "name")})};
  }
  return {kind.empty() ? "webhook" : kind, _wpp_compact_json(message)};
}

std::optional<std::string> _wpp_message_timestamp(const json& timestamp) {
  if (detail::console_empty(timestamp)) return std::nullopt;
  const std::string text = trimmed(timestamp);
  if (text.empty()) return std::nullopt;
  if (text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto moment = settings::Instant(std::chrono::seconds(std::stoll(text)));
    try {
      const settings::DateTime local = settings::local_datetime(settings::Value(moment)).value();
      return settings::format(local, "%Y-%m-%dT%H:%M:%S");
    } catch (const std::exception&) {
    }
  }
  try {
    if (settings::local_datetime(settings::Value(text))) return text;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string _wpp_template_payload_preview(const json& payload) {
  const json& tmpl = member(payload, "template");
  if (!tmpl.is_object()) return "";
  std::vector<std::string> lines;
  const std::string name = trimmed(member(tmpl, "name"));
  if (!name.empty()) lines.push_back("Template: " + name);
  const json& components = member(tmpl, "components");
  if (components.is_array()) {
    for (const json& component : components) {
      if (!component.is_object()) continue;
      const std::string type = trimmed(member(component, "type"));
      std::vector<std::string> values;
      const json& parameters = member(component, "parameters");
      if (parameters.is_array()) {
        for (const json& p : parameters) {
          if (!p.is_object()) continue;
          if (present(member(p, "text"))) {
            values.push_back(trimmed(member(p, "text")));
          } else if (member(p, "action").is_object()) {
            const std::string token = trimmed(member(member(p, "action"), "flow_token"));
            if (!token.empty()) values.push_back("flow_token: " + token);
          }
        }
      }
      if (!values.empty()) lines.push_back((type.empty() ? "componente" : type) + ": " + join(values, " | "));
    }
  }
  return join(non_blank(lines), "\n");
}

std::string _wpp_sent_message_text(const json& row) {
  const std::string raw = trimmed(member(row, "mensagem"));
  const json payload = _wpp_payload_dict(json(raw));
  if (!payload.empty()) {
    const std::string preview = _wpp_template_payload_preview(payload);
    if (!preview.empty()) return preview;
  }
  const ParsedMessage parsed = _parse_wpp_message(json(raw));
  std::vector<std::string> lines;
  auto shown = [&](const char* label) {
    for (const auto& l : lines)
      if (l.find(label) != std::string::npos) return true;
    return false;
  };
  if (!raw.empty() && raw[0] != '{') lines.push_back(raw);
  if (!parsed.template_name.empty() && !shown("Template:")) lines.push_back("Template: " + parsed.template_name);
  if (!parsed.paciente.empty() && !shown("Paciente:")) lines.push_back("Paciente: " + parsed.paciente);
  if (!parsed.evento.empty() && !shown("Evento:")) lines.push_back("Evento: " + parsed.evento);
  std::vector<std::string> when;
  for (const char* key : {"data_agenda", "hora_agenda"}) {
    const std::string v = trimmed(member(row, key));
    if (!v.empty()) when.push_back(v);
  }
  if (!when.empty()) lines.push_back("Data e hora: " + join(when, " "));
  const std::string text = join(non_blank(lines), "\n");
  if (!text.empty()) return text;
  return raw.empty() ? "-" : raw;
}

std::string _wpp_sent_response_details(const json& row) {
  const std::string body = trimmed(member(row, "response_body"));
  const json& code = member(row, "status_code");
  const std::string header = "HTTP " + (code.is_null() ? std::string("-") : text_of(code));
  if (body.empty()) return header;
  const json answer = _wpp_payload_dict(json(body));
  if (answer.empty()) return header + "\n" + body;
  std::vector<std::string> parts{header};
  auto first_map = [&](const char* key) -> json {
    const json& list = member(answer, key);
    if (!list.is_array() || list.empty()) return json();
    return detail::console_empty(list[0]) ? json::object() : list[0];
  };
  const json contact = first_map("contacts");
  if (contact.is_object()) {
    const std::string wa_id = trimmed(member(contact, "wa_id"));
    if (!wa_id.empty()) parts.push_back("WhatsApp ID: " + wa_id);
  }
  const json message = first_map("messages");
  if (message.is_object()) {
    const std::string id = trimmed(member(message, "id"));
    if (!id.empty()) parts.push_back("Message ID: " + id);
    const std::string status = trimmed(member(message, "message_status"));
    if (!status.empty()) parts.push_back("Status Meta: " + status);
  }
  if (parts.size() == 1) parts.push_back(_wpp_compact_json(answer));
  return join(parts, "\n");
}

ParsedMessage _parse_wpp_message(const json& message) {
  ParsedMessage out;
  const std::string raw = detail::console_empty(message) ? "" : trimmed(message);
  if (raw.empty()) return out;
  if (raw[0] == '{') {
    const json decoded = quorvel::json::parse_or_discarded(raw);
    if (decoded.is_object() && member(decoded, "template").is_object())
      out.template_name = trimmed(member(member(decoded, "template"), "name"));
  }
  // The pieces between runs of line breaks and "|" (an empty one has no colon).
  for (std::size_t from = 0; from <= raw.size();) {
    const std::size_t to = std::min(raw.find_first_of("\r\n|", from), raw.size());
    const std::string piece = raw.substr(from, to - from);
    from = to + 1;
    const auto colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = ascii_folded(ascii::lower(ascii::trim(piece.substr(0, colon))));
    const std::string value = ascii::trim(piece.substr(colon + 1));
    std::string folded;
    for (char c : key) folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (folded == "modelo" || folded == "template") out.template_name = value;
    else if (folded == "cidadao" || folded == "paciente" || folded == "usuario") out.paciente = value;
    else if (folded == "evento" || folded == "tipo atendimento" || folded == "tipo de atendimento" || folded == "tipo")
      out.evento = value;
  }
  if (out.template_name.empty()) {
    const std::string first = ascii::lower(ascii_folded(raw.substr(0, raw.find_first_of("\r\n"))));
    if (first.find("pesquisa de satisfacao") != std::string::npos) out.template_name = "pesquisa_de_satisfacao";
    else if (first.find("alteracao") != std::string::npos || first.rfind("altera", 0) == 0)
      out.template_name = "esus_notify_edicao";
    else if (first.find("consulta") != std::string::npos) out.template_name = "esus_notify_consulta";
  }
  return out;
}

}  // namespace quorvel::messaging
