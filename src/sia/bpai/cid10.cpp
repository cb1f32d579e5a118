/*
 * Receives links between a professional, a procedure and a CID-10 code as JSON and stores them in
 * public.bpai_cid10_vinculos. A POST goes through bpai_cid10_prefixed(): first
 * _guard_bpai_cid10_ingest() (rate, token, type, size, number of items), then
 * receber_bpai_cid10(), which validates the whole batch before it writes. Refusals are thrown as
 * common::HttpError, while database failures are answered as JSON with status false. The limits
 * and the rate counters live in function statics, which the detail functions can replace.
 */
#include "sia/bpai/cid10.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "auth/login_guard.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/bootstrap.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/schema_gate.hpp"
#include "db/scope.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/log.hpp"
#include "sia/bpai/schema.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

auto logger() { return bpai_log(); }

// The answer to an ingest repeats the saved CPF and CNS, so no-store keeps caches from holding
// them.
http::Response json_answer(const Json& payload, int status = 200) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.body = quorvel::json::dumps(payload);
  return r;
}

// Held through a pointer so that reset_cid10_rate() can swap in a fresh object. A reference from
// rate_buckets() must not be kept across such a reset.
std::unique_ptr<routing::RateBuckets>& rate_slot() {
  static std::unique_ptr<routing::RateBuckets> buckets = std::make_unique<routing::RateBuckets>();
  return buckets;
}
routing::RateBuckets& rate_buckets() { return *rate_slot(); }

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "ção" has five bytes
// and counts as 3.
std::size_t caracteres(const std::string& s) {
  std::size_t k = 0;
  for (char c : s) k += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return k;
}

// A variable that is unset or not a whole number gives the fallback; a number below the floor is
// raised to it. With a floor of 10, "5" gives 10. There is no upper limit.
long long setting(const char* name, long long fallback, long long floor) {
  const auto v = config::env_nonempty(name);
  if (!v) return fallback;
  const auto n = common::whole_number(Json(config::trim(*v)));
  if (!n) return fallback;
  return *n < floor ? floor : *n;
}

// The length check of the item model: a text of `min`..`max` characters
// (null allowed when optional).
std::string campo_invalido(const Json& item, const char* nome, std::size_t min, std::size_t max, bool obrigatorio) {
  // Null is treated like a missing field. An empty result means no error.
  if (!item.contains(nome) || item[nome].is_null()) return obrigatorio ? std::string(nome) + ": campo obrigatório" : "";
  if (!item[nome].is_string()) return std::string(nome) + ": deve ser texto";
  const std::string& s = item[nome].get_ref<const std::string&>();
  const std::size_t n = caracteres(s);
  if (n < min) return std::string(nome) + ": deve ter ao menos " + std::to_string(min) + " caractere";
  if (n > max) return std::string(nome) + ": deve ter no máximo " + std::to_string(max) + " caracteres";
  return "";
}

// Checks all the fields and joins every error found, so the sender sees them together. The types
// are settled here: after an empty result each of these fields is text, null or absent.
std::string validar_modelo(const Json& item) {
  std::vector<std::string> erros;
  for (const auto& e : {campo_invalido(item, "profissional", 1, 180, true), campo_invalido(item, "procedimento", 1, 30, true),
                        campo_invalido(item, "cid10", 1, 20, true), campo_invalido(item, "cpf", 0, 30, false),
                        campo_invalido(item, "cns", 0, 30, false), campo_invalido(item, "cliente", 0, 120, false),
                        campo_invalido(item, "base", 0, 120, false)}) {
    if (!e.empty()) erros.push_back(e);
  }
  std::string out;
  for (std::size_t i = 0; i < erros.size(); ++i) out += (i ? "; " : "") + erros[i];
  return out;
}

// The static null gives a missing key something to refer to. The reference is otherwise into the
// item, which must outlive it.
const Json& campo(const Json& item, const char* key) {
  static const Json vazio;
  return item.contains(key) ? item[key] : vazio;
}

// The client base suffix an item names ("" when it names none usable: no
// letter or digit).
std::string base_pedida(const Json& item) {
  const std::string texto = common::strip(texto_ou_vazio(campo(item, "base")));
  std::string sufixo;
  try {
    // A text that safe_base_suffix() refuses by throwing counts as no base, so the item gets an
    // ordinary error instead of ending the request.
    if (!texto.empty()) sufixo = db::safe_base_suffix(texto);
  } catch (const std::exception&) {
    return "";
  }
  // A suffix of underscores alone is dropped. What is returned is therefore either empty or holds
  // another character, which bases_de_clientes() needs.
  return sufixo.find_first_not_of('_') == std::string::npos ? std::string() : sufixo;
}

// Of the base suffixes asked for, those of a registered client (whose stored
// base has or lacks the leading underscore); the administrative client is
// no municipality and has no links.
std::set<std::string> bases_de_clientes(db::Cursor& cur, const std::set<std::string>& pedidas) {
  Json formas = Json::array();
  for (const auto& b : pedidas) {
    formas.push_back(b);
    // Asks for the form without leading underscores too: "_abc" looks for "_abc" and "abc". For a
    // suffix of underscores only, find_first_not_of would give npos and substr would throw;
    // base_pedida() never returns one.
    formas.push_back(b.substr(b.find_first_not_of('_')));
  }
  std::set<std::string> out;
  cur.execute("SELECT id_cliente, nome, alias, base FROM public.cd_clientes WHERE base IN"
              " (SELECT JSONB_ARRAY_ELEMENTS_TEXT($1::JSONB))",
              {db::json_param(formas)});
  for (const auto& r : cur.fetchall()) {
    const std::string b = texto_ou_vazio(r["base"]);
    // The stored base is brought to the suffix form before it is collected, so the caller can
    // compare it directly with the suffixes asked for.
    if (!b.empty() && !routing::detail::_is_admin_client_row(r)) out.insert(db::safe_base_suffix(b));
  }
  return out;
}

}  // namespace

// Part of the key that decides whether a link is new or replaces another, so a change in this
// normalization would make links sent again miss their stored rows.
std::string normalizar_cliente_vinculo(const Json& value) { return common::cut(clean_text(value), 120); }

std::string normalizar_profissional_lookup(const Json& value) { return clean_text(value); }

// Returns the code as received (capitals, digits and dots, at most 20) and its normalized form,
// empty when no code is found. "j45.0" gives "J45.0" and "J450".
std::pair<std::string, std::string> normalizar_cid10_recebido(const Json& value) {
  std::string recebido;
  for (char c : texto_ou_vazio(value)) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') recebido += c;
  }
  std::string limpo;
  for (char c : clean_text(recebido)) {
    if (c != '.') limpo += c;
  }
  const auto letra = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto digito = [](char c) { return c >= '0' && c <= '9'; };
  std::string normalizado;
  // Takes the first letter followed by two digits, wherever it stands, so text before the code is
  // skipped. Writing the bound as i + 3 avoids an unsigned underflow on texts shorter than three.
  for (std::size_t i = 0; i + 3 <= limpo.size(); ++i) {
    if (letra(limpo[i]) && digito(limpo[i + 1]) && digito(limpo[i + 2])) {
      normalizado = limpo.substr(i, 3);
      // One further character is kept at most: "J4501" becomes "J450".
      if (i + 3 < limpo.size() && (letra(limpo[i + 3]) || digito(limpo[i + 3]))) normalizado += limpo[i + 3];
      break;
    }
  }
  return {recebido.substr(0, 20), normalizado};
}

// Returns the eight digits unchanged, or throws InvalidValue with one message for a wrong number
// of digits and another for eight digits that are not a date.
std::string raw_yyyymmdd_to_date(const Json& value) {
  const std::string d = only_digits(value);
  if (d.size() != 8 || date_yyyymmdd(d).empty()) {
    if (d.size() != 8) throw common::InvalidValue("Data inválida no formato YYYYMMDD: " + common::to_text(value));
    throw common::InvalidValue("day is out of range for month");
  }
  return d;
}

// Does not check the token, the size or the number of items itself; it relies on the guard having
// run. The work goes in stages: read the list, validate each item, look up the clients' bases,
// then write.
http::Response receber_bpai_cid10(http::Request& request) {
  const auto parsed = quorvel::json::parse_bounded(request.body);
  if (!parsed) throw common::HttpError(422, "JSON inválido.");
  Json itens;
  if (parsed->is_object()) {
    // A single object is treated as a list of one, so it is reported as "Item 1".
    itens = Json::array({*parsed});
  } else if (parsed->is_array()) {
    itens = *parsed;
  } else {
    throw common::HttpError(422, "Payload inválido. Envie um objeto ou uma lista de objetos.");
  }
  if (itens.empty()) throw common::HttpError(422, "Nenhum item recebido.");

  // One error at most per item, in item order; a batch is saved whole or not at all.
  std::vector<std::string> erros_do_item(itens.size());
  // Runs parallel to erros_do_item by index: after the loop each item has either an error text or
  // a value.
  std::vector<std::optional<Json>> validos(itens.size());
  for (std::size_t i = 0; i < itens.size(); ++i) {
    const std::string n = "Item " + std::to_string(i + 1);
    const Json& item = itens[i];
    std::string& erro = erros_do_item[i];
    if (!item.is_object()) {
      erro = n + ": deve ser um objeto JSON.";
      continue;
    }
    // Must come before the normalization below, which then meets no numbers, lists or objects in
    // these fields.
    if (const std::string e = validar_modelo(item); !e.empty()) {
      erro = n + ": payload inválido: " + e;
      continue;
    }
    const auto [cid10, cid10_normalizado] = normalizar_cid10_recebido(campo(item, "cid10"));
    Json v = {{"base", base_pedida(item)},
              {"cliente", normalizar_cliente_vinculo(campo(item, "cliente"))},
              {"cpf", only_digits(campo(item, "cpf"))},
              {"cns", only_digits(campo(item, "cns"))},
              {"profissional", clean_text(campo(item, "profissional"))},
              {"profissional_norm", normalizar_profissional_lookup(campo(item, "profissional"))},
              {"procedimento", only_digits(campo(item, "procedimento"))},
              {"cid10", cid10},
              {"cid10_normalizado", cid10_normalizado}};
    // Counts bytes. Together with ascii_digits, a length of 11 really means eleven digits.
    const auto tam = [&](const char* k) { return v[k].get_ref<const std::string&>().size(); };
    const auto ascii_digits = [&](const char* k) {
      for (char c : v[k].get_ref<const std::string&>()) {
        if (c < '0' || c > '9') return false;
      }
      return true;
    };
    // The order of the tests decides which single error an item shows. An empty CPF or CNS passes
    // its own test; length and digits are tested here, not the check digits.
    if ((tam("cpf") != 0 && tam("cpf") != 11) || !ascii_digits("cpf")) {
      erro = n + ": CPF inválido.";
    } else if ((tam("cns") != 0 && tam("cns") != 15) || !ascii_digits("cns")) {
      erro = n + ": CNS inválido.";
    } else if (tam("cpf") != 11 && tam("cns") != 15) {
      erro = n + ": informe CPF ou CNS válido.";
    } else if (tam("profissional_norm") == 0) {
      erro = n + ": profissional não informado.";
    } else if (tam("procedimento") != 10 || !ascii_digits("procedimento")) {
      erro = n + ": procedimento deve ter 10 dígitos.";
    } else if (tam("cid10_normalizado") == 0) {
      erro = n + ": CID-10 inválido.";
    } else if (tam("cliente") == 0) {
      // A link without a unit would apply to every unit of its client.
      erro = n + ": cliente (unidade de saúde) não informado.";
    } else if (tam("base") == 0) {
      // Units are named by their name only: without its client a link would
      // reach every municipality with a unit of that name.
      erro = n + ": base do cliente não informada.";
    } else {
      validos[i] = std::move(v);
    }
  }
  // Called twice: after the validation and again after the base lookup. It does nothing without
  // errors; otherwise it throws one 422 that lists them all.
  const auto recusar_se_ha_erros = [&] {
    Json erros = Json::array();
    for (const auto& e : erros_do_item) {
      if (!e.empty()) erros.push_back(e);
    }
    if (!erros.empty()) throw common::HttpError(422, Json{{"message", "Existem itens inválidos."}, {"erros", erros}});
  };
  recusar_se_ha_erros();  // the database is not touched for a batch that reads wrong

  Json salvos = Json::array();
  try {
    const std::string table = _ensure_bpai_cid10_table();
    db::require_current_schema();
    db::cursor(true, [&](db::Cursor& cur) {
      std::set<std::string> pedidas;
      // Every entry holds a value here, since the first call of recusar_se_ha_erros() would have
      // thrown otherwise. The set asks for each base once, however many items share it.
      for (const auto& v : validos) pedidas.insert((*v)["base"].get<std::string>());
      const std::set<std::string> conhecidas = bases_de_clientes(cur, pedidas);
      for (std::size_t i = 0; i < validos.size(); ++i) {
        if (!conhecidas.count((*validos[i])["base"].get<std::string>())) {
          erros_do_item[i] = "Item " + std::to_string(i + 1) + ": base do cliente não encontrada.";
          validos[i].reset();
        }
      }
      // Must stay before the INSERT loop, which reads every entry of validos and would meet the
      // ones just emptied. It also means that an unknown base in the last item stops the batch
      // before the first row is written.
      recusar_se_ha_erros();
      for (const auto& item : validos) {
        const Json& v = *item;
        // A link with the same key is updated instead of added: the name, the code and updated_at
        // change, the key columns stay. data_atendimento is not sent, so a new row takes the
        // column's default. Each item is its own statement, so two items with the same key in one
        // batch do not clash: the later one overwrites the earlier.
        cur.execute("INSERT INTO public.bpai_cid10_vinculos (base, cliente, cpf, cns, profissional, profissional_norm, "
                    "procedimento, cid10, cid10_normalizado) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                    "ON CONFLICT (base, cliente, cpf, cns, profissional_norm, procedimento, data_atendimento) DO UPDATE "
                    "SET profissional = EXCLUDED.profissional, cid10 = EXCLUDED.cid10, "
                    "cid10_normalizado = EXCLUDED.cid10_normalizado, updated_at = CURRENT_TIMESTAMP "
                    "RETURNING id, base, cliente, cpf, cns, profissional, procedimento, cid10, cid10_normalizado, "
                    "data_atendimento, created_at, updated_at",
                    {v["base"].get<std::string>(), v["cliente"].get<std::string>(), v["cpf"].get<std::string>(),
                     v["cns"].get<std::string>(), v["profissional"].get<std::string>(),
                     v["profissional_norm"].get<std::string>(), v["procedimento"].get<std::string>(),
                     v["cid10"].get<std::string>(), v["cid10_normalizado"].get<std::string>()});
        // DO UPDATE returns a row for an update as well as for an insert, so there is one to read.
        // The total counts the items sent, even when two of them ended in the same row.
        salvos.push_back(*cur.fetchone());
      }
    });
    logger()->info("CID-10 BPA-I recebido | total={} | tabela={}", salvos.size(), table);
  } catch (const common::HttpError&) {
    // Caught ahead of the general handler below, which would turn the 422 for an unknown base into
    // a 500.
    throw;
  } catch (const db::DbError& e) {
    // The own database that cannot be used is counted by the outage's
    // notice; its caller reads its words and its SQLSTATE.
    if (db::refused_by_outage(e))
      return json_answer({{"status", false}, {"message", db::own_database_text(e)},
                          {"detail", e.sqlstate().empty() ? std::string("sem SQLSTATE") : e.sqlstate()}},
                         db::own_database_status(e));
    // An anonymous caller learns the SQLSTATE only; the text goes to the log.
    log::error_with_trace(*logger(), e, "Erro PostgreSQL ao salvar CID-10 BPA-I: {}", log::safe(e.what()));
    return json_answer({{"status", false}, {"message", "Erro PostgreSQL ao salvar CID-10 BPA-I."},
                        {"detail", e.sqlstate().empty() ? std::string("sem SQLSTATE") : e.sqlstate()}},
                       500);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the answer carries a fixed message and an empty
    // detail.
    log::error_with_trace(*logger(), e, "Erro inesperado ao salvar CID-10 BPA-I: {}", log::safe(e.what()));
    return json_answer({{"status", false}, {"message", "Erro inesperado ao salvar CID-10 BPA-I."}, {"detail", ""}}, 500);
  }
  return json_answer({{"status", true},
                      {"message", "CID-10 BPA-I salvo com sucesso."},
                      {"total", salvos.size()},
                      {"table", BPAI_CID10_TABLE},
                      {"dados", salvos}});
}

Cid10Limits cid10_limits_from_env() {
  Cid10Limits l;
  l.max_bytes = setting("QUORVEL_BPAI_CID10_MAX_BYTES", 131072, 1024);
  l.max_items = setting("QUORVEL_BPAI_CID10_MAX_ITEMS", 100, 1);
  l.rate_per_minute = setting("QUORVEL_BPAI_CID10_RATE_LIMIT_PER_MINUTE", 240, 10);
  // The token is trimmed, so one made of blanks counts as unset and leaves the ingest closed.
  l.token = config::trim(config::env_nonempty("QUORVEL_V2_BPAI_CID10_TOKEN").value_or(""));
  return l;
}

namespace {
Cid10Limits& limits_slot() {
  // Read from the environment once, on first use. A variable changed later has no effect on the
  // running process; only set_cid10_limits() replaces the values.
  static Cid10Limits limits = cid10_limits_from_env();
  return limits;
}
}  // namespace

const Cid10Limits& cid10_limits() { return limits_slot(); }

void detail::set_cid10_limits(const Cid10Limits& limits) { limits_slot() = limits; }

// Returns normally only when the request may go on; every refusal is an HttpError. The rate comes
// first, so calls with a wrong token also use up the address's allowance. The cheap header and
// size checks come before the body is parsed.
void _guard_bpai_cid10_ingest(http::Request& request, const Cid10Limits& limits) {
  // Counted as every address limit counts (an IPv6 caller by its /64).
  routing::_enforce_simple_rate(rate_buckets(), auth::address_key(routing::_request_ip(request)),
                                limits.rate_per_minute, 60);
  // The ingest writes into every client's BPA-I files: closed until a token is set.
  if (limits.token.empty()) {
    // The warning is logged once per process, however many calls are turned away.
    static std::once_flag avisado;
    std::call_once(avisado, [] {
      logger()->warn("CID-10 BPA-I: ingest fechado; defina QUORVEL_V2_BPAI_CID10_TOKEN para recebe-lo");
    });
    // The same answer as for a wrong token, so a caller cannot tell that none is set.
    throw common::HttpError(401, TOKEN_CID10_INVALIDO);
  }
  std::string dado = request.headers.value("x-bpai-token");
  const std::string auth = request.headers.value("authorization");
  // x-bpai-token wins when both headers are present. The prefix is case-sensitive, and 7 is the
  // length of "Bearer " with its blank.
  if (dado.empty() && auth.rfind("Bearer ", 0) == 0) dado = config::trim(auth.substr(7));
  // The comparison takes constant time, so the delay does not tell how much of a guess was right.
  if (!digest::constant_time_equal(dado, limits.token)) throw common::HttpError(401, TOKEN_CID10_INVALIDO);
  std::string type = request.headers.value("content-type");
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Searches within the header, so "application/json; charset=utf-8" is accepted as well.
  if (type.find("application/json") == std::string::npos) throw common::HttpError(415, "Envie o CID-10 BPA-I como JSON.");
  // A Content-Length that is missing or not a number counts as 0. The size of the body received is
  // tested too, so a header that states too little does not get a large body through.
  const auto declarado = common::whole_number(Json(request.headers.value("content-length"))).value_or(0);
  if (declarado > limits.max_bytes || static_cast<long long>(request.body.size()) > limits.max_bytes) {
    throw common::HttpError(413, "Payload BPA-I maior que o limite permitido.");
  }
  const auto parsed = quorvel::json::parse_bounded(request.body);
  if (!parsed) throw common::HttpError(422, "JSON inválido.");
  // Stays 0 for an empty list and for a bare text, number or null, which the next test refuses.
  // This parse only counts; receber_bpai_cid10() reads the body again.
  std::size_t itens = 0;
  if (parsed->is_array()) itens = parsed->size();
  if (parsed->is_object()) itens = 1;
  if (itens == 0) throw common::HttpError(422, "Payload inválido. Envie um objeto ou lista de objetos.");
  if (static_cast<long long>(itens) > limits.max_items) throw common::HttpError(413, "Muitos itens no mesmo envio BPA-I.");
}

// Answers without a token and without touching the database, so it shows that the route is
// reachable, not that links can be saved.
http::Response bpai_cid10_status(http::Request&) {
  return json_answer({{"status", true},
                      {"message", "Endpoint BPA-I ativo. Envie POST JSON para gravar os CID-10."},
                      {"path", "/bpai/bpai-cid10"},
                      {"method", "POST"}});
}

http::Response bpai_cid10_prefixed(http::Request& request) {
  // Throws when the request is refused, so the next line runs only for an accepted one.
  _guard_bpai_cid10_ingest(request);
  return receber_bpai_cid10(request);
}

// Forgets the calls counted so far for every address.
void detail::reset_cid10_rate() { rate_slot() = std::make_unique<routing::RateBuckets>(); }

}  // namespace quorvel::sia
