/*
 * Serves the two RAAS requests: generating the file for one client, unit and month, and listing
 * the rows that the procedure filter left out. Both hold a Snapshot for the client, check the
 * catalogue and go through ler_selecao, which resolves the unit, queries totals and rows and
 * assembles them. Generation hands the rows to build_raas_result_payload and turns failures into
 * an answer with a status, while the listing lets its exceptions reach the caller. The generation
 * answer carries the procedure list it queried with, and the listing needs that list back to
 * examine the same selection.
 */
#include "sia/raas/generation.hpp"

#include <chrono>
#include <exception>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/bpai/request_rules.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/catalogue.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/episodes.hpp"
#include "sia/raas/payload.hpp"
#include "sia/raas/pec_rows.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> raas_log() { return log::channel("gerar_raas_esus"); }

const RegrasPedido& regras() {
  static const RegrasPedido r{"RAAS"};
  return r;
}

// `detail` is added only when given, so its absence tells the caller that there is nothing further
// to show.
RespostaGeracao erro(int status, const std::string& message, const std::optional<std::string>& detail = std::nullopt) {
  Json b = {{"status", false}, {"message", message}};
  if (detail) b["detail"] = *detail;
  return {status, b};
}

// No list becomes null and an empty list stays [], which keeps "no restriction given" distinct
// from "no team given".
Json equipes_json(const std::optional<std::vector<std::string>>& equipes) { return equipes ? Json(*equipes) : Json(); }

// The reverse of equipes_json: anything but an array means that no list was given. Null entries
// become "" instead of being dropped.
std::optional<std::vector<std::string>> equipes_de(const Json& allowed) {
  if (!allowed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : allowed) out.push_back(e.is_null() ? std::string() : common::to_text(e));
  return out;
}

// What the PEC gives for one selection: the unit, the totals and the
// assembled rows.
struct Leitura {
  UnidadeSelecionada unidade;
  TotaisRaas totais;
  std::vector<Json> linhas;
};

// `q` is taken by value, so the window, unit and IBGE code set here do not reach the caller's
// copy. The unit comes first because its CNES is part of the query.
Leitura ler_selecao(const std::string& cliente, const Json& db_esus, const CompetenciaBounds& b, long long unidade_id,
                    const std::string& co_ibge, ConsultaRaas q, const std::string& srv, const std::string& clf) {
  Leitura l;
  l.unidade = get_unidade_selecionada(db_esus, unidade_id, co_ibge);
  q.start_raw = b.start_raw;
  q.end_raw = b.end_raw;
  q.cmp_value = b.cmp_value;
  q.unidade_cnes = l.unidade.cnes;
  q.co_ibge = co_ibge;
  l.totais = query_raas_totals(db_esus, q);
  std::vector<Json> rows = query_raas_rows(db_esus, q);
  // Works on the raw rows, before assembly, because the CID fields take part in both the merging
  // of actions and the choice of the principal CID.
  aplicar_cid10_vinculado(cliente, l.unidade.nome, rows, b.start_raw, b.end_raw);
  l.linhas = preparar_linhas_raas(rows, srv, clf);
  return l;
}

// Expects the caller to hold the client's Snapshot. Refusals keep their own status and message;
// database and unexpected errors become a 500 whose detail comes from failure_line_text, which
// also receives the log line.
RespostaGeracao _gerar_raas_snapshot(const GerarRaasRequest& payload, const Saida& saida) {
  const auto inicio = std::chrono::steady_clock::now();
  raas_log()->info("Iniciando geracao RAAS | cliente={} | ano={} | mes={} | unidade_id={}", log::safe(payload.cliente),
                   payload.ano, payload.mes, payload.unidade_id);
  try {
    const std::string cliente = safe_cliente_suffix(payload.cliente);
    Json config = get_raas_config(cliente);
    // A configuration without `active` counts as enabled; only a present value that reads as false
    // stops the run.
    if (config.contains("active") && !bool_value(config["active"])) {
      return erro(422, "Configuracao RAAS esta desativada.");
    }
    // Needed before preparar_config_raas, which receives it to resolve the state code.
    const std::string co_ibge = get_cliente_co_ibge(cliente);
    if (co_ibge.empty()) return erro(422, "IBGE do cliente nao configurado.");
    config = preparar_config_raas(config, co_ibge);
    const CompetenciaBounds b = competencia_bounds(static_cast<int>(payload.ano), static_cast<int>(payload.mes));
    exigir_catalogo_raas(cliente, b.cmp_value);
    const Json db_esus = get_esus_config(cliente);

    ConsultaRaas q;
    q.procedimentos_considerar = normalize_procedimentos(payload.procedimentos_considerar);
    q.procedimentos_ignorar = normalize_procedimentos(payload.procedimentos_ignorar);
    const std::string srv = normalize_3_digits(payload.srv), clf = normalize_3_digits(payload.clf);
    const std::set<std::string> permitidos = procedimentos_raas_permitidos(b.cmp_value, cliente);
    // The set yields the codes sorted and without repeats. This list limits the query and is also
    // returned as `ignored_query_procedures`.
    q.procedimentos_base.assign(permitidos.begin(), permitidos.end());
    q.allowed_team_ines = payload.allowed_team_ines;
    const Leitura l = ler_selecao(cliente, db_esus, b, payload.unidade_id, co_ibge, q, srv, clf);

    OpcoesPayload o;
    o.total_consultado = l.totais.total_consultado;
    o.total_ignorados = l.totais.total_ignorados;
    // Only the number of ignored rows is known at this point; the rows themselves are fetched by
    // listar_raas_ignorados when asked for.
    o.ignored_loaded = false;
    o.extra = {{"ignored_query_procedures", q.procedimentos_base}};
    o.allowed_team_ines = equipes_json(payload.allowed_team_ines);
    o.pasta_saida = saida.pasta;
    const UnidadeSelecionada unidade{payload.unidade_id, l.unidade.cnes, l.unidade.nome};
    Json result = build_raas_result_payload(cliente, config, l.linhas, b.cmp_value, unidade, srv, clf, o);
    // The steady clock keeps the measured time right even if the system clock is adjusted during
    // the run.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    const std::string arquivo = result.value("arquivo_servidor", std::string());
    raas_log()->info("RAAS gerado | arquivo={} | folhas={} | acoes={} | avisos={} | tempo={:.2f}s",
                     arquivo.empty() ? std::string("(nenhum)") : arquivo, result["total_pacientes"].dump(),
                     result["total_procedimentos"].dump(), result["total_avisos"].dump(), elapsed);
    return {200, std::move(result)};
  } catch (const http::Refusal& e) {
    // A refusal of our own (bad input, a busy e-SUS APS) is the answer in
    // its own words and status.
    const std::string message = common::refusal_text(e);
    raas_log()->warn("Falha controlada ao gerar RAAS: {}", log::safe(message));
    return erro(e.status(), message);
  } catch (const db::DbError& e) {
    return erro(500, "Erro PostgreSQL ao consultar dados para o RAAS.",
                db::failure_line_text(e, *raas_log(), "Erro PostgreSQL ao gerar RAAS: " + log::safe(e.what())));
  } catch (const std::exception& e) {
    // A refusal of our own below the checks keeps its text in `detail`; any
    // other text stays in the log, its answer naming the reference.
    return erro(500, "Erro inesperado ao gerar RAAS.",
                db::failure_line_text(e, *raas_log(), "Erro inesperado ao gerar RAAS: " + log::safe(e.what())));
  }
}

}  // namespace

// Checks the fields in a fixed order, so a request with several errors is refused for the first
// one. The code after each refusal relies on recusa not returning.
GerarRaasRequest GerarRaasRequest::from_json(const Json& values) {
  if (!values.is_object()) regras().recusa("payload");
  GerarRaasRequest r;
  const Json& cliente = values.contains("cliente") ? values["cliente"] : Json();
  // The type test must come first, because get<std::string>() throws on any other JSON type. A
  // name of 120 characters passes and one of 121 is refused.
  if (!cliente.is_string() || cliente.get<std::string>().empty() || caracteres(cliente.get<std::string>()) > 120) {
    regras().recusa("cliente");
  }
  r.cliente = cliente.get<std::string>();
  // A missing number arrives as null, so inteiro judges absence and a wrong type in one place.
  r.ano = regras().inteiro(values.value("ano", Json()), "ano");
  // Both ends are accepted. With this check and the one on the month, the later casts to int lose
  // nothing.
  if (r.ano < 2000 || r.ano > 2100) regras().recusa("ano");
  r.mes = regras().inteiro(values.value("mes", Json()), "mes");
  if (r.mes < 1 || r.mes > 12) regras().recusa("mes");
  r.unidade_id = regras().inteiro(values.value("unidade_id", Json()), "unidade_id");
  if (r.unidade_id <= 0) regras().recusa("unidade_id");
  r.procedimentos_considerar = regras().lista_opcional(values, "procedimentos_considerar");
  r.procedimentos_ignorar = regras().lista_opcional(values, "procedimentos_ignorar");
  // Absent and null both leave the optional unset, which later steps receive as no list.
  if (values.contains("allowed_team_ines") && !values["allowed_team_ines"].is_null()) {
    r.allowed_team_ines = regras().lista_opcional(values, "allowed_team_ines").get<std::vector<std::string>>();
  }
  for (const char* k : {"srv", "clf"}) {
    // A missing code becomes "", while an explicit null is accepted and kept as null;
    // normalize_3_digits receives either one later.
    const Json& v = values.contains(k) ? values[k] : Json("");
    if (!v.is_null() && !v.is_string()) regras().recusa(k);
    if (v.is_string() && caracteres(v.get<std::string>()) > 6) {
      throw common::HttpError(422, "Codigo de servico ou classificacao invalido (ate 6 caracteres).");
    }
    (std::string(k) == "srv" ? r.srv : r.clf) = v;
  }
  return r;
}

// The suffix is checked outside the try block of _gerar_raas_snapshot, so a bad client name leaves
// here as an exception and not as an answer.
RespostaGeracao gerar_raas(const GerarRaasRequest& payload, const Saida& saida) {
  const std::string cliente = safe_cliente_suffix(payload.cliente);
  // Must stay a named variable: a temporary would be destroyed at the end of this line, before the
  // generation runs.
  Snapshot pin(cliente);
  return _gerar_raas_snapshot(payload, saida);
}

Json listar_raas_ignorados(const std::string& cliente_bruto, long long ano, long long mes, long long unidade_id,
                           const Json& allowed_team_ines, const Json& ignored_query_procedures,
                           const Json& procedimentos_considerar, const Json& procedimentos_ignorar,
                           const std::string& srv_bruto, const std::string& clf_bruto) {
  const std::string cliente = safe_cliente_suffix(cliente_bruto);
  // These values come as plain arguments and have not passed through from_json, so the same limits
  // are applied again.
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12) throw common::HttpError(422, "Competencia RAAS invalida.");
  // Without the earlier list the listing could not tell which procedures that generation had asked
  // for, so it refuses instead of reading the current catalogue.
  if (!ignored_query_procedures.is_array()) {
    throw common::HttpError(422, "A consulta original dos ignorados nao foi informada. Gere a selecao novamente.");
  }
  Snapshot pin(cliente);
  const CompetenciaBounds b = competencia_bounds(static_cast<int>(ano), static_cast<int>(mes));
  exigir_catalogo_raas(cliente, b.cmp_value);
  const std::string co_ibge = get_cliente_co_ibge(cliente);
  if (co_ibge.empty()) throw common::HttpError(422, "IBGE do cliente nao configurado.");
  const Json db_esus = get_esus_config(cliente);

  ConsultaRaas q;
  q.procedimentos_base = normalize_procedimentos(ignored_query_procedures);
  q.procedimentos_considerar = normalize_procedimentos(procedimentos_considerar);
  q.procedimentos_ignorar = normalize_procedimentos(procedimentos_ignorar);
  q.allowed_team_ines = equipes_de(allowed_team_ines);
  // Switches the query to the rows left out; the rest of the selection is built as for a
  // generation.
  q.ignorados = true;
  const Leitura l = ler_selecao(cliente, db_esus, b, unidade_id, co_ibge, q, normalize_3_digits(Json(srv_bruto)),
                                normalize_3_digits(Json(clf_bruto)));

  std::vector<Json> linhas = l.linhas;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const std::string chave = texto_ou_vazio(campo_de(linhas[i], "_source_key"));
    // The editor needs an identifier on each row. Rows without a source key get one from their
    // position, counted from 1: the first is "raas-ignorado:1".
    linhas[i]["_row_id"] = chave.empty() ? "raas-ignorado:" + std::to_string(i + 1) : chave;
  }
  OpcoesSerializacao o{b.cmp_value, allowed_team_ines, cliente, true};
  std::vector<Json> editor = serialize_raas_rows(linhas, o);
  // These rows are not part of the file, so the findings of the serializer are cleared and the
  // editor does not show them as problems to solve.
  for (Json& e : editor) {
    e["_validation_warnings"] = Json::array();
    e["_validation_warning"] = "";
  }
  Json out = Json::object();
  out["status"] = true;
  out["message"] = "Linhas ignoradas carregadas.";
  out["ignored_rows"] = editor;
  out["ignored_loaded"] = true;
  // The normalized list is sent back, so the caller can repeat the request with the same
  // selection.
  out["ignored_query_procedures"] = q.procedimentos_base;
  out["total_consultado"] = l.totais.total_consultado;
  out["total_ignorados"] = l.totais.total_ignorados;
  out["competencia"] = b.cmp_value;
  out["unidade_id"] = unidade_id;
  out["unidade_cnes"] = l.unidade.cnes;
  out["unidade_nome"] = l.unidade.nome;
  return out;
}

}  // namespace quorvel::sia::raas
