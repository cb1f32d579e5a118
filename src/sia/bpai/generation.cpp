/*
 * Turns a JSON request into a checked GerarBpaRequest, and that request into a BPA-I result or an
 * error answer. Control enters through from_json, which throws on the first rule broken, and then
 * through gerar_bpa, which pins a Snapshot for the client and runs _gerar_bpa_snapshot under it.
 * There the settings, the catalogue, the unit and the filters are resolved before the production
 * query; the rows it returns are changed in place by the swaps and the CID-10 step, then handed to
 * the payload builder. Failures inside that pipeline become RespostaGeracao values, while those
 * raised before it reach the caller as exceptions.
 */
#include "sia/bpai/generation.hpp"

#include <chrono>
#include <exception>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/json.hpp"
#include "sia/bpai/checks.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/generator_settings.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/bpai/log.hpp"
#include "sia/bpai/payload.hpp"
#include "sia/bpai/production_query.hpp"
#include "sia/bpai/request_rules.hpp"
#include "sia/bpai/swaps.hpp"
#include "sia/catalogue/store.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// One shared instance, built on the first call; the label given here goes with every check made
// through the helpers below.
const RegrasPedido& regras() {
  static const RegrasPedido r{"BPA-I"};
  return r;
}

// Being noreturn, it lets the checks below go on without an else: after a call to it the value is
// known to have passed.
[[noreturn]] void recusa(const std::string& campo) { regras().recusa(campo); }

// Null gives the empty text, and any other kind that is not a string is refused under the name
// `campo`. The length is measured by caracteres, not by s.size(), and exactly `max` still passes.
std::string texto_opcional(const Json& v, const std::string& campo, std::size_t max) {
  if (v.is_null()) return "";
  if (!v.is_string()) recusa(campo);
  const std::string s = v.get<std::string>();
  if (caracteres(s) > max) recusa(campo);
  return s;
}

long long inteiro(const Json& v, const std::string& campo) { return regras().inteiro(v, campo); }

Json lista_opcional(const Json& values, const char* k) { return regras().lista_opcional(values, k); }

// The "detail" key exists only when a text is given, so a refusal's body carries just status and
// message.
RespostaGeracao erro(int status, const std::string& message, const std::optional<std::string>& detail = std::nullopt) {
  Json b = {{"status", false}, {"message", message}};
  if (detail) b["detail"] = *detail;
  return {status, b};
}

std::string contagem(std::size_t n, const char* vazio) { return n ? std::to_string(n) : std::string(vazio); }

// Runs the whole generation and answers even when a step throws, as every step after the first log
// line is inside the try. It relies on gerar_bpa holding the Snapshot while it runs.
RespostaGeracao _gerar_bpa_snapshot(const GerarBpaRequest& payload) {
  const auto inicio = std::chrono::steady_clock::now();
  bpai_log()->info("Iniciando geração BPA-I | cliente={} | ano={} | mes={} | unidade_id={}",
                   log::safe(payload.cliente), payload.ano, payload.mes, payload.unidade_id);
  try {
    const std::string cliente = safe_cliente_suffix(payload.cliente);
    const Json config = get_bpa_config(cliente);
    // Settings without an "active" key count as active; only a key that is present and reads as
    // false stops the generation.
    if (config.contains("active") && !bool_value(config["active"])) {
      return erro(422, "Configuração BPA está desativada.");
    }
    // from_json keeps the year in 2000..2100 and the month in 1..12, so the narrowing to int loses
    // nothing.
    const CompetenciaBounds b = competencia_bounds(static_cast<int>(payload.ano), static_cast<int>(payload.mes));
    // Called with no rows and its result unused: what matters is that a throw from it ends the
    // generation before the e-SUS settings are read or the production is queried.
    catalogos_das_linhas(cliente, {}, b.cmp_value);
    const Json db_esus = get_esus_config(cliente);
    const std::string co_ibge = get_cliente_co_ibge(cliente);
    if (co_ibge.empty()) return erro(422, "IBGE do cliente nao configurado.");
    const UnidadeSelecionada unidade = get_unidade_selecionada(db_esus, payload.unidade_id, co_ibge);
    // Only null falls back to `procedimentos`; an empty array in `procedimentos_considerar` is
    // kept as it is.
    const Json considerar_raw =
        payload.procedimentos_considerar.is_null() ? payload.procedimentos : payload.procedimentos_considerar;
    const auto considerar = get_configured_procedimentos(cliente, considerar_raw);
    const auto ignorar = normalize_payload_procedimentos(payload.procedimentos_ignorar);
    const auto trocas = parse_procedimentos_trocas(payload.procedimentos_trocas, payload.procedimentos_trocas_json);
    const std::string srv = normalize_bpa_srv(payload.srv), clf = normalize_bpa_clf(payload.clf);

    ConsultaProducao q;
    q.start_raw = b.start_raw;
    q.end_raw = b.end_raw;
    q.cmp_value = b.cmp_value;
    q.unidade_id = payload.unidade_id;
    q.unidade_cnes = unidade.cnes;
    q.procedimentos_considerar = considerar;
    q.procedimentos_ignorar = ignorar;
    q.srv = srv;
    q.clf = clf;
    q.co_ibge = co_ibge;
    q.allowed_team_ines = payload.allowed_team_ines;
    std::vector<Json> rows = query_esus_rows(db_esus, q);
    // The swaps go first because the CID-10 step works on the rows they leave, with a lookup list
    // built from the same `trocas`.
    aplicar_trocas_procedimentos(rows, trocas);
    const auto cid10 = procedimentos_para_lookup_cid10(considerar, trocas);
    aplicar_cid10_vinculado(cliente, Json(unidade.nome), rows, b.start_raw, b.end_raw, cid10);
    const std::string modo = considerar.empty() && ignorar.empty() ? "todos" : "filtrado";
    bpai_log()->info(
        "Registros consultados no e-SUS: {} | unidade_id={} | cnes={} | considerar={} | ignorar={} | trocas={} | "
        "srv={} | clf={}",
        rows.size(), payload.unidade_id, unidade.cnes, contagem(considerar.size(), "TODOS"),
        contagem(ignorar.size(), "-"), contagem(trocas.size(), "-"), srv.empty() ? "-" : log::safe(srv),
        clf.empty() ? "-" : log::safe(clf));

    const Json trocas_json = serialize_procedimentos_trocas(trocas);
    Json extra = Json::object();
    extra["procedimentos_considerar_total"] = considerar.size();
    extra["procedimentos_ignorar_total"] = ignorar.size();
    extra["procedimentos_trocas_total"] = trocas.size();
    extra["procedimentos_considerar"] = considerar;
    extra["procedimentos_ignorar"] = ignorar;
    extra["procedimentos_trocas"] = trocas_json;
    extra["procedimentos_cid10_lookup"] = cid10;
    extra["procedimentos_modo"] = modo;
    extra["filtros_aplicados"] = {{"competencia", b.cmp_value},
                                  {"unidade_id", payload.unidade_id},
                                  {"unidade_cnes", unidade.cnes},
                                  {"unidade_nome", unidade.nome},
                                  {"procedimentos_considerar", considerar},
                                  {"procedimentos_ignorar", ignorar},
                                  {"procedimentos_trocas", serialize_procedimentos_trocas(trocas)},
                                  {"procedimentos_modo", modo},
                                  {"srv", srv},
                                  {"clf", clf}};
    extra["bpa_table"] = bpa_table_name(cliente);
    extra["integrador_table"] = integrador_table_name(cliente);
    extra["proceds_table"] = bpai_proceds_table_name(cliente);
    extra["srv"] = srv;
    extra["clf"] = clf;
    Json result = build_bpa_result_payload(cliente, config, rows, b.cmp_value, unidade.to_json(), "", extra);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    // The file name must be a string in the result: get throws on any other kind, and the catch
    // below would then answer 500 for a file already built. The totals go through dump, which
    // takes any kind.
    bpai_log()->info("BPA-I gerado | arquivo={} | linhas={} | ignorados={} | tempo={:.2f}s",
                     result["arquivo_servidor"].get<std::string>(), result["total_linhas"].dump(),
                     result["total_ignorados"].dump(), elapsed);
    return {200, std::move(result)};
  } catch (const http::Refusal& e) {
    // A refusal of our own (bad input, a busy e-SUS APS) is the answer in
    // its own words and status.
    const std::string message = common::refusal_text(e);
    // Refusals are caught ahead of the general handler, so they keep their own status, are logged
    // as a warning and carry no detail.
    bpai_log()->warn("Falha controlada ao gerar BPA-I: {}", log::safe(message));
    return erro(e.status(), message);
  } catch (const db::DbError& e) {
    return erro(500, "Erro PostgreSQL ao consultar dados para o BPA-I.",
                db::failure_line_text(e, *bpai_log(), "Erro PostgreSQL ao gerar BPA-I: " + log::safe(e.what())));
  } catch (const std::exception& e) {
    // A failure of our own below the refusals (a damaged catalogue table, an
    // outdated schema) is no answer to the request: it is logged as an error
    // with its trace and its text goes in `detail`; any other text stays in
    // the log.
    return erro(500, "Erro inesperado ao gerar BPA-I.",
                db::failure_line_text(e, *bpai_log(), "Erro inesperado ao gerar BPA-I: " + log::safe(e.what())));
  }
}

}  // namespace

// Fields are checked in a fixed order and the first bad one throws, so a request with both a bad
// year and a bad month is refused for "ano".
GerarBpaRequest GerarBpaRequest::from_json(const Json& values) {
  if (!values.is_object()) recusa("payload");
  GerarBpaRequest r;
  // The presence test is needed because operator[] on a const object must not be given a missing
  // key. The conditional yields a temporary, which the reference keeps alive.
  const Json& cliente = values.contains("cliente") ? values["cliente"] : Json();
  if (!cliente.is_string() || cliente.get<std::string>().empty() || caracteres(cliente.get<std::string>()) > 120) {
    recusa("cliente");
  }
  r.cliente = cliente.get<std::string>();
  r.ano = inteiro(values.value("ano", Json()), "ano");
  if (r.ano < 2000 || r.ano > 2100) recusa("ano");
  r.mes = inteiro(values.value("mes", Json()), "mes");
  if (r.mes < 1 || r.mes > 12) recusa("mes");
  r.unidade_id = inteiro(values.value("unidade_id", Json()), "unidade_id");
  if (r.unidade_id <= 0) recusa("unidade_id");
  // Absent and null both leave the optional unset, which keeps "no team list sent" distinct from a
  // list that was sent.
  if (values.contains("allowed_team_ines") && !values["allowed_team_ines"].is_null()) {
    const Json l = lista_opcional(values, "allowed_team_ines");
    r.allowed_team_ines = l.get<std::vector<std::string>>();
  }
  r.procedimentos = lista_opcional(values, "procedimentos");
  r.procedimentos_considerar = lista_opcional(values, "procedimentos_considerar");
  r.procedimentos_ignorar = lista_opcional(values, "procedimentos_ignorar");
  if (values.contains("procedimentos_trocas") && !values["procedimentos_trocas"].is_null()) {
    const Json& t = values["procedimentos_trocas"];
    if (!t.is_array()) recusa("procedimentos_trocas");
    r.procedimentos_trocas = Json::array();
    for (const Json& item : t) {
      if (!item.is_object()) recusa("procedimentos_trocas");
      Json m = Json::object();
      // Each swap is rebuilt with exactly these five keys: one that is missing or null becomes "",
      // and unknown keys are dropped. An 11-character cbo_destino is refused as
      // "procedimentos_trocas.cbo_destino".
      for (const auto& [k, max] : {std::pair{"origem", 30}, std::pair{"destino", 30}, std::pair{"cns_origem", 30},
                                   std::pair{"cns_destino", 30}, std::pair{"cbo_destino", 10}}) {
        m[k] = texto_opcional(item.value(k, Json("")), std::string("procedimentos_trocas.") + k,
                              static_cast<std::size_t>(max));
      }
      r.procedimentos_trocas.push_back(std::move(m));
    }
  }
  // The cast of -1 is the largest size_t, so this text has no length bound here, only the check
  // that it is a string or null.
  r.procedimentos_trocas_json = texto_opcional(values.value("procedimentos_trocas_json", Json("")),
                                               "procedimentos_trocas_json", static_cast<std::size_t>(-1));
  for (const char* k : {"srv", "clf"}) {
    const Json& v = values.contains(k) ? values[k] : Json("");
    if (!v.is_null() && !v.is_string()) recusa(k);
    const std::string s = v.is_null() ? std::string() : v.get<std::string>();
    if (caracteres(s) > 6) throw common::HttpError(422, "Codigo de servico ou classificacao invalido (ate 6 caracteres).");
    (std::string(k) == "srv" ? r.srv : r.clf) = s;
  }
  return r;
}

// The client suffix is worked out outside the pipeline's try, so a throw from it or from the
// Snapshot leaves this function as an exception.
RespostaGeracao gerar_bpa(const GerarBpaRequest& payload) {
  const std::string cliente = safe_cliente_suffix(payload.cliente);
  // It has to be a named object: it lives until the answer is built, whereas an unnamed temporary
  // would end at this statement.
  Snapshot pin(cliente);
  return _gerar_bpa_snapshot(payload);
}

}  // namespace quorvel::sia
