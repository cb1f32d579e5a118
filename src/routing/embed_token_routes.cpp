/*
 * Serves three routes that test Power BI credentials or obtain an embed token for a report. The
 * test route runs the whole remote chain on submitted values and reports how far it got. The check
 * route resolves table, report row and authorized scope, then either returns a cached token or
 * fetches an OAuth2 access token and generates a new one. The direct route skips the cache lookup
 * and the OAuth2 step, because the caller supplies the access token. Expected failures are mostly
 * JSON answers with a false status, while missing privileges raise a 403.
 */
#include "routing/embed_token_routes.hpp"

#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/wait_bound.hpp"
#include "platform/json.hpp"
#include "routing/powerbi_embed.hpp"
#include "routing/powerbi_rest.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::routing {

namespace {

constexpr const char* VALIDADAS = "Credenciais Azure validadas.";
// Fills the embed half of the answer when the test stops before it reaches the report.
constexpr const char* NAO_TESTADO = "O relatório não foi testado.";

json test_answer(bool status, const char* azure, const char* embed) {
  return json{{"status", status}, {"azure_message", azure}, {"embed_message", embed}};
}

// A missing key, a null and a body that is not an object all give "", so callers need only one
// emptiness test. Other types are turned into text first, so a number is accepted as well.
std::string value_text(const json& values, const char* key) {
  if (!values.is_object() || !values.contains(key) || values[key].is_null()) return "";
  return common::strip(common::to_text(values[key]));
}

http::Response suspicious() {
  return _json(powerbi_answer(false, "sessao", std::string(FAIL_MARK) + "Acesso suspeito detectado!"));
}

http::Response no_active_report() {
  return _json(powerbi_answer(false, "data", std::string(FAIL_MARK) + "Nenhum relatório ativo encontrado na base!"));
}

// The embed table named by the request values, or the answer that refuses them.
std::optional<http::Response> select_table(const json& values, const json& context, std::string& table) {
  // Only InvalidValue becomes an answer; any other exception leaves the function. An empty
  // optional means that `table` is set and exists, and the caller may go on.
  try {
    table = std::get<2>(_powerbi_table_from_values(values, context));
  } catch (const common::InvalidValue&) {
    return suspicious();
  }
  if (!db::table_exists(table)) return no_active_report();
  return std::nullopt;
}

}  // namespace

// Each stage needs the result of the one before: access token, workspace listing, dataset of the
// report, embed token. The first failure ends the test, and its message names the stage that
// failed.
json _powerbi_test_config_remote(const std::string& locatario_id, const std::string& client_id,
                                 const std::string& client_secret, const std::string& group_id,
                                 const std::string& report_id) {
  std::string access_token;
  try {
    http_client::Response answer = powerbi_token_request(locatario_id, client_id, client_secret, true);
    if (answer.status < 200 || answer.status >= 300) {
      return test_answer(false, "As credenciais Azure foram recusadas. Confira locatário, Client ID e Client Secret.",
                         NAO_TESTADO);
    }
    auto parsed = quorvel::json::parse_bounded(answer.body);
    if (!parsed || !parsed->is_object()) {
      return test_answer(false, "Não foi possível validar as credenciais Azure no momento.", NAO_TESTADO);
    }
    // Null is excluded before the conversion to text, so it counts as no token. Stripping makes a
    // token of blanks empty too, and both cases reach the emptiness test after the try block.
    if (parsed->contains("access_token") && !(*parsed)["access_token"].is_null()) {
      access_token = common::strip(common::to_text((*parsed)["access_token"]));
    }
  } catch (const http_client::Error&) {
    // A failed connection gets the same answer as an unreadable body, distinct from refused
    // credentials, so the user is not told to correct values that may be right.
    return test_answer(false, "Não foi possível validar as credenciais Azure no momento.", NAO_TESTADO);
  }
  if (access_token.empty()) return test_answer(false, "A autenticação Azure não retornou um token de acesso.", NAO_TESTADO);

  const http_client::HeaderList headers = {{"Authorization", "Bearer " + access_token},
                                           {"Content-Type", "application/json"}};
  auto [status, listing] = _powerbi_http_json(
      powerbi_api_url() + "/v1.0/myorg/groups/" + path_segment(group_id, true) + "/reports", "GET", headers);
  // From here on the credentials have produced a token, so failures report the Azure half as
  // validated and put the problem in the embed half.
  if (status != 200 || !listing.is_object()) {
    return test_answer(false, VALIDADAS, "Não foi possível consultar os relatórios do workspace no Power BI.");
  }
  std::string dataset;
  if (listing.contains("value") && listing["value"].is_array()) {
    for (const auto& item : listing["value"]) {
      if (!item.is_object()) continue;
      const std::string id = item.contains("id") && !item["id"].is_null() ? common::strip(common::to_text(item["id"])) : "";
      // The match is exact, case included, after blanks are stripped from the listed id. The
      // search ends at the first match even if it has no datasetId, which then gives the same
      // answer as a report that was not found.
      if (id != report_id) continue;
      if (item.contains("datasetId") && !item["datasetId"].is_null()) dataset = common::strip(common::to_text(item["datasetId"]));
      break;
    }
  }
  if (dataset.empty()) return test_answer(false, VALIDADAS, "Relatório ou dataset não encontrado no workspace informado.");
  // The request names one dataset and one report, as in
  // {"datasets":[{"id":"d1"}],"reports":[{"id":"r1"}]}.
  const json payload = {{"datasets", json::array({{{"id", dataset}}})}, {"reports", json::array({{{"id", report_id}}})}};
  auto [token_status, generated] =
      _powerbi_http_json(powerbi_api_url() + "/v1.0/myorg/GenerateToken", "POST", headers, payload);
  if (token_status != 200 || !generated.is_object() || quorvel::json::is_missing(generated, "token")) {
    return test_answer(false, VALIDADAS, "O relatório foi encontrado, mas o Power BI não gerou o Embed Token.");
  }
  return test_answer(true, VALIDADAS,
                     "Relatório, dataset e geração do Embed Token validados. A configuração ainda não foi salva.");
}

http::Response api_powerbi_test_config(http::Request& request) {
  const json context = _api_context(request);
  // The access level is checked before the submitted values are read, so other users get the 403
  // whatever they send.
  if (auth::access_level(context) != 1) throw common::HttpError(403, TESTE_RESTRITO);
  const json values = _request_values(request);
  const std::string base = value_text(values, "base");
  if (base.empty()) return _json(test_answer(false, "Selecione o cliente.", NAO_TESTADO));
  const std::string suffix = _require_context_base(context, base);
  detail::_assert_not_admin_client_config(suffix);
  std::string fields[5];
  const char* names[5] = {"locatario_id", "client_id", "client_secret", "group_id", "report_id"};
  for (int i = 0; i < 5; ++i) {
    // The loop stops at the first blank field, so nothing is sent to Azure until all five are
    // filled in. The order of `names` must match the arguments of the remote call below, which are
    // passed by index.
    fields[i] = value_text(values, names[i]);
    if (fields[i].empty()) {
      return _json(test_answer(false, "Preencha as credenciais Azure.",
                               "Informe o workspace e o ID de um relatório para testar."));
    }
  }
  // A named object, so that it lives until the function returns and spans the remote calls; an
  // unnamed temporary would be destroyed at the end of this statement.
  const db::OutsideWaitBound calls(POWERBI_ROUTE_CALLS_MOST);
  return _json(_powerbi_test_config_remote(fields[0], fields[1], fields[2], fields[3], fields[4]));
}

http::Response api_check_token(http::Request& request) {
  const json context = _api_context(request);
  const json values = _request_values(request);
  // Only the exact text "reset_token" asks for a forced renewal; any other origin, or none, takes
  // the path that may reuse a cached token.
  const bool reset = value_text(values, "origem") == "reset_token";
  std::string table;
  if (auto refused = select_table(values, context, table)) return std::move(*refused);
  const json row = _powerbi_report_row(context, table, values.value("id_embed", json()));
  const std::string report_id = common::strip(common::to_text(row.value("report_id", json(""))));
  if (reset) {
    if (auth::access_level(context) != 1) throw common::HttpError(403, RENOVACAO_MANUAL_RESTRITA);
    // The ? operator tests whether the jsonb value holds this report id, so cached tokens that
    // cover the report together with others are removed too, whatever scope they were stored
    // under. The table name has to be concatenated because SQL parameters cannot stand for
    // identifiers.
    db::execute("DELETE FROM public." + db::client_table(powerbi_cache_table(table), "") + " WHERE report_ids ? $1",
                {report_id});
  }
  std::string scope_hash;
  try {
    // This runs for a reset too, although the hash serves only the cache lookup: an InvalidValue
    // raised here ends the request before a new token is made.
    scope_hash = _powerbi_authorized_token_scope(context, table, row).first;
  } catch (const common::InvalidValue& e) {
    return _json(powerbi_answer(false, "data", std::string(FAIL_MARK) + e.what()));
  }
  if (!reset) {
    const json cached = _powerbi_cached_token(table, scope_hash);
    // A token found under the scope hash is reused only if it also covers the requested report;
    // otherwise control falls through to the OAuth2 request.
    if (!cached.empty() && _powerbi_token_covers(cached, row.value("report_id", json()))) {
      json answer = powerbi_answer(true, "expiration",
                                   std::string(OK_MARK) + "O Embed Token dos relatórios foi reaproveitado; válido até: " +
                                       _powerbi_expiration_br(settings::Value(cached["expiration"])) +
                                       " (horário local do servidor)");
      answer["renewed"] = false;
      return _json(answer);
    }
  }

  // Keeps a short message for the user apart from the technical cause, which goes into `detalhe`.
  auto oauth_failure = [](const std::string& message, const std::string& detalhe) {
    json answer = powerbi_answer(false, "access_token", std::string(FAIL_MARK) + message);
    answer["detalhe"] = detalhe;
    return _json(answer);
  };
  const db::OutsideWaitBound calls(POWERBI_ROUTE_CALLS_MOST);
  std::string access_token;
  try {
    http_client::Response answer =
        powerbi_token_request(common::strip(common::to_text(row.value("locatario_id", json("")))),
                              common::strip(common::to_text(row.value("client_id", json("")))),
                              common::strip(common::to_text(row.value("client_secret", json("")))), false);
    if (answer.status < 200 || answer.status >= 300) {
      return oauth_failure("Credenciais OAuth2 inválidas!", std::to_string(answer.status) + " " + utf8_text(answer.body));
    }
    // An empty body leaves an empty object, so it is reported as a response without access_token
    // and not as invalid JSON.
    json parsed = json::object();
    if (!answer.body.empty()) {
      auto p = quorvel::json::parse_bounded(answer.body);
      if (!p || !p->is_object()) return oauth_failure("Falha ao conectar no OAuth2!", "Resposta OAuth2 não é um objeto JSON.");
      parsed = *p;
    }
    if (quorvel::json::is_missing(parsed, "access_token")) {
      return oauth_failure("Falha ao conectar no OAuth2!", "Resposta OAuth2 sem access_token.");
    }
    access_token = common::to_text(parsed["access_token"]);
  } catch (const http_client::Error& e) {
    return oauth_failure("Falha ao conectar no OAuth2!", e.what());
  }
  return _generate_powerbi_embed_token(context, table, row, access_token, "expiration", true);
}

http::Response api_new_token(http::Request& request) {
  const json context = _api_context(request);
  // The privilege check comes first, and a blank access token is refused before any table is
  // looked up.
  if (auth::access_level(context) != 1) throw common::HttpError(403, RENOVACAO_DIRETA_RESTRITA);
  const json values = _request_values(request);
  const std::string access_token = value_text(values, "access_token");
  if (access_token.empty()) return suspicious();
  std::string table;
  if (auto refused = select_table(values, context, table)) return std::move(*refused);
  const json row = _powerbi_report_row(context, table, values.value("id_embed", json()));
  const db::OutsideWaitBound calls(POWERBI_ROUTE_CALLS_MOST);
  return _generate_powerbi_embed_token(context, table, row, access_token);
}

}  // namespace quorvel::routing
