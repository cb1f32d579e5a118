/*
 * Turns RAAS rows into the answer of a generation: the file, its totals, the warnings and the rows
 * for the editor. build_raas_result_payload splits the rows into eligible and ignored ones, builds
 * the content from the eligible, serializes both groups and writes the file only when there is
 * content. gerar_raas_from_rows is the way in for posted rows: it checks them, prepares the
 * settings and hands them to that same build. Row order matters throughout, because quantity
 * warnings are tied to positions in the sorted list.
 */
#include "sia/raas/payload.hpp"

#include <algorithm>
#include "platform/json_reserve.hpp"
#include <set>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/signature.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/bpai/form_reader.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/raas/catalogue.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/content.hpp"
#include "sia/raas/keys.hpp"
#include "sia/raas/output.hpp"
#include "sia/raas/pec_rows.hpp"
#include "sia/raas/values.hpp"
#include "sia/raas/warnings.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

std::string procedimento(const Json& row) { return common::strip(texto_ou_vazio(campo(row, "procedimento_codigo"))); }

long long origens(const std::vector<Json>& rows) {
  long long n = 0;
  // Each row stands for at least one source: counts of 3, 0 and a missing one add up to 5.
  for (const Json& r : rows) n += std::max<long long>(1, int_value(campo(r, "_source_count"), 1));
  return n;
}

std::string juntar(const std::vector<std::string>& textos) {
  std::string out;
  for (const auto& t : textos) out += (out.empty() ? "" : "; ") + t;
  return out;
}

}  // namespace

std::vector<Json> serialize_raas_rows(const std::vector<Json>& linhas, const OpcoesSerializacao& o) {
  const AvisosDoCatalogoNaResposta avisos_do_catalogo;
  const std::vector<Json> ordenadas = sort_raas_rows(linhas);
  const std::optional<Regras> regras = regras_do_catalogo(o.cliente, o.cmp_value);
  // Null when there are no rules for the competence. The pointer refers into the optional above,
  // which must stay alive through the loop.
  const Regras* r = regras ? &*regras : nullptr;
  // Keyed by position in the sorted rows, so the loop must look up i and not the size of out,
  // which falls behind once ignored rows are skipped.
  const auto quantidade = avisos_de_quantidade(ordenadas, r);
  // Left unset without a competence, and then no row counts as ignored.
  std::optional<std::set<std::string>> permitidos;
  if (!o.cmp_value.empty()) permitidos = procedimentos_raas_permitidos(o.cmp_value, o.cliente);

  std::vector<Json> out;
  for (std::size_t i = 0; i < ordenadas.size(); ++i) {
    const Json& row = ordenadas[i];
    const bool ignorada = permitidos && permitidos->count(procedimento(row)) == 0;
    if (ignorada && !o.incluir_ignorados) continue;
    Json e = Json::object();
    json::reserve_members(e, RAAS_EDITABLE_FIELDS().size() + RAAS_REFERENCE_FIELDS().size() + 8);
    for (const auto* lista : {&RAAS_EDITABLE_FIELDS(), &RAAS_REFERENCE_FIELDS()}) {
      // An absent key becomes empty text, so the rows share one set of fields; a key that is
      // present with null keeps its null.
      for (const auto& k : *lista) e[k] = row.contains(k) ? row[k] : Json("");
    }
    const std::string row_id = texto_ou_vazio(campo(row, "_row_id"));
    // The position counts skipped rows as well: a row without an id that is third after sorting
    // gets 3 even if the first was left out.
    e["_row_id"] = row_id.empty() ? std::to_string(i + 1) : row_id;
    const std::string folha = texto_ou_vazio(campo(row, "_folha"));
    e["_folha"] = folha.empty() ? patient_key(row) : folha;
    e["_generation_warnings"] = campo(row, "_generation_warnings").is_array() ? row["_generation_warnings"] : Json::array();
    // Reads the new object and not the source row, which works because the team's key is among the
    // reference fields copied above.
    e["_validation_error"] = equipe_permitida(e, o.allowed_team_ines) ? "" : "Equipe fora do acesso permitido";
    std::vector<std::string> avisos;
    // An ignored row gets only the reason; row and quantity warnings are not worked out for it, so
    // its warning list stays empty.
    if (ignorada) {
      const std::string pa = procedimento(e);
      e["_eligibility_reason"] = "SIGTAP " + (pa.empty() ? std::string("(vazio)") : pa) +
                                 " nao e do instrumento 09 na competencia " + o.cmp_value +
                                 "; a linha esta em Ignorados.";
    } else {
      avisos = avisos_da_linha(e, o.cmp_value, o.cliente, r);
      if (auto it = quantidade.find(i); it != quantidade.end()) avisos.push_back(it->second);
    }
    e["_validation_warning"] = juntar(avisos);
    e["_validation_warnings"] = avisos;
    out.push_back(std::move(e));
  }
  return out;
}

Json build_raas_result_payload(const std::string& cliente, const Json& config, const std::vector<Json>& linhas,
                               const std::string& cmp_value, const UnidadeSelecionada& unidade, const std::string& srv,
                               const std::string& clf, const OpcoesPayload& o) {
  // The first local is destroyed last, so the snapshot is held through the whole build, and the
  // allowed procedures, rules and warnings read below rest on the same catalogue.
  Snapshot pin(cliente);
  const AvisosDoCatalogoNaResposta avisos_do_catalogo;
  exigir_catalogo_raas(cliente, cmp_value);
  const Json cfg = preparar_config_raas(config);
  // Looks at the rows before the split, ineligible ones included, and before a file is written:
  // one row of another team refuses the whole set.
  for (const Json& row : linhas) {
    if (!equipe_permitida(row, o.allowed_team_ines)) {
      throw common::HttpError(403, "A remessa contem acoes fora das equipes permitidas.");
    }
  }
  const std::set<std::string> permitidos = procedimentos_raas_permitidos(cmp_value, cliente);

  std::vector<Json> elegiveis, ignoradas;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    Json copia = linhas[i].is_object() ? linhas[i] : Json::object();
    json::reserve_members(copia, 3);
    // The row's own id comes first, then its source key, then its position. It is settled before
    // the split and the sort, so the third incoming row is raas:3 wherever it lands.
    std::string id = texto_ou_vazio(campo(copia, "_row_id"));
    if (id.empty()) id = texto_ou_vazio(campo(copia, "_source_key"));
    copia["_row_id"] = id.empty() ? "raas:" + std::to_string(i + 1) : id;
    (permitidos.count(procedimento(copia)) != 0 ? elegiveis : ignoradas).push_back(std::move(copia));
  }
  // Sorted before the content is built. The serializer sorts again, but a stable sort leaves
  // sorted rows as they are, so the content, the editor rows and the quantity positions follow one
  // order.
  elegiveis = sort_raas_rows(std::move(elegiveis));
  // The selection's service and classification fill only rows without their own, and must do so
  // before the content and the warnings are built from them.
  for (Json& row : elegiveis) {
    if (falso(campo(row, "servico"))) row["servico"] = srv;
    if (falso(campo(row, "classificacao"))) row["classificacao"] = clf;
  }
  const ConteudoRaas conteudo =
      gerar_conteudo_raas_com(cfg, elegiveis, cmp_value, srv, clf, o.allowed_team_ines, permitidos);

  // The last member leaves ignored rows out. The copy made below turns it on, since otherwise the
  // serializer would drop the whole ignored group.
  const OpcoesSerializacao serial{cmp_value, o.allowed_team_ines, cliente, false};
  std::vector<Json> rows = serialize_raas_rows(elegiveis, serial);
  OpcoesSerializacao serial_ignoradas = serial;
  serial_ignoradas.incluir_ignorados = true;
  std::vector<Json> ignored_rows = serialize_raas_rows(ignoradas, serial_ignoradas);

  // Quantity warnings come after the row warnings, each text once.
  std::set<std::string> de_quantidade;
  {
    // Worked out again only to learn which texts are about quantity, so the positions are not
    // needed here.
    const std::optional<Regras> regras = regras_do_catalogo(cliente, cmp_value);
    for (const auto& [pos, texto] : avisos_de_quantidade(elegiveis, regras ? &*regras : nullptr)) {
      de_quantidade.insert(texto);
    }
  }
  std::vector<std::string> avisos;
  // The first pass takes the other warnings, the second those about quantity. With A and the
  // quantity text Q on the first row and A and B on the second, the result is A, B, Q.
  for (bool quantidade : {false, true}) {
    for (const Json& e : rows) {
      for (const auto& a : e["_validation_warnings"]) {
        const std::string t = a.get<std::string>();
        if ((de_quantidade.count(t) != 0) == quantidade && std::find(avisos.begin(), avisos.end(), t) == avisos.end()) {
          avisos.push_back(t);
        }
      }
    }
  }

  // Empty content is not a failure: the answer still has a true status, but no file is written and
  // the file name, path and encoded content stay empty.
  const bool pronto = !conteudo.content.empty();
  ArquivoRaas arquivo;
  if (pronto) {
    arquivo = o.pasta_saida.empty() ? _write_raas_output(unidade.cnes, cmp_value, conteudo.content)
                                    : write_raas_output_in(o.pasta_saida, unidade.cnes, cmp_value, conteudo.content);
  }

  Json p = Json::object();
  json::reserve_members(p, 40);
  p["status"] = true;
  p["message"] = pronto ? std::string("Arquivo RAAS gerado.") +
                              (avisos.empty() ? "" : " Revise os avisos antes da importacao no programa oficial.")
                        : std::string("Nenhum procedimento elegivel para RAAS nesta selecao.");
  p["arquivo_pronto"] = pronto;
  p["filename"] = arquivo.filename;
  p["content_base64"] = pronto ? signature::base64_encode(arquivo.content_bytes) : std::string();
  // A total given by the caller wins. Otherwise the source counts are summed, so the figure can be
  // higher than the number of rows.
  p["total_consultado"] = o.total_consultado ? *o.total_consultado : origens(linhas);
  p["total_ignorados"] = o.total_ignorados ? *o.total_ignorados : origens(ignoradas);
  p["ignored_loaded"] = o.ignored_loaded;
  // Counts the eligible rows one by one, unlike the two totals above, which weigh a row by its
  // sources.
  p["total_linhas"] = elegiveis.size();
  p["total_pacientes"] = conteudo.total_folhas;
  p["total_procedimentos"] = conteudo.total_acoes;
  p["total_alertas"] = conteudo.alertas.size();
  p["total_avisos"] = avisos.size();
  p["avisos"] = avisos;
  p["alertas"] = Json::array();
  p["alertas_detalhe"] = Json::array();
  p["arquivo_servidor"] = pronto ? arquivo.output_path.string() : std::string();
  p["competencia"] = cmp_value;
  // A regeneration posted without its unit has none: the empty text, as in
  // the rows' scope tokens.
  const bool sem_unidade = unidade.id.is_null() || unidade.id == Json(0) || unidade.id == Json("");
  p["unidade_id"] = sem_unidade ? Json("") : unidade.id;
  p["unidade_cnes"] = unidade.cnes;
  p["unidade_nome"] = unidade.nome;
  p["srv"] = srv;
  p["clf"] = clf;
  p["raas_table"] = raas_table_name(cliente);
  p["integrador_table"] = integrador_table_name(cliente);
  // The editor rows are not read past this point: they move into the answer.
  p["rows"] = Json(std::move(rows));
  p["ignored_rows"] = Json(std::move(ignored_rows));
  p["editable_fields"] = RAAS_EDITABLE_FIELDS();
  p["folha_fields"] = RAAS_FOLHA_FIELDS();
  p["layout"] = {{"header_sem_crlf", 157},
                 {"paciente_sem_crlf", 406},
                 {"procedimento_sem_crlf", 110},
                 {"encoding", "iso-8859-1"},
                 {"linebreak", "CRLF"}};
  // Merged last, so a key given by the caller replaces one of the same name set above.
  if (o.extra.is_object()) {
    for (const auto& [k, v] : o.extra.items()) p[k] = v;
  }
  return p;
}

Json gerar_raas_from_rows(const std::string& cliente_bruto, int ano, int mes, Json linhas,
                          const UnidadeSelecionada& unidade, const std::string& srv, const std::string& clf,
                          const Json& allowed_team_ines, const std::string& pasta_saida) {
  const std::string cliente = safe_cliente_suffix(Json(cliente_bruto));
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12) throw common::HttpError(422, "Competencia RAAS invalida.");
  if (!linhas.is_array() || linhas.empty()) {
    throw common::HttpError(422, "Nenhuma linha RAAS informada para regenerar.");
  }
  // The first bad row stops the run, before the settings are read or a row is moved. The message
  // about an empty procedure counts rows from one, so index 0 is reported as linha 1.
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    if (!linhas[i].is_object()) throw common::HttpError(422, "Linha RAAS invalida: esperado um objeto por linha.");
    if (procedimento(linhas[i]).empty()) {
      throw common::HttpError(422, "SIGTAP vazio na linha " + std::to_string(i + 1) +
                                       ". Informe o procedimento antes de regenerar.");
    }
  }
  // The rows are sound: what is built from them is counted before it is.
  contar_regeneracao(linhas);
  Json config = get_raas_config(cliente);
  // Settings without this key count as active; only a value that reads as false refuses the run.
  if (config.contains("active") && !bool_value(config["active"])) {
    throw common::HttpError(422, "Configuracao RAAS esta desativada.");
  }
  // The header's state code as a fresh generation resolves it: the settings'
  // own, else the municipality's (an empty IBGE code is no refusal here).
  config = preparar_config_raas(config, get_cliente_co_ibge(cliente));
  // The rows are taken over: moved, not copied.
  std::vector<Json> copias;
  copias.reserve(linhas.size());
  for (Json& r : linhas) copias.push_back(std::move(r));
  // Drops the emptied entries; the rows live in copias from here on, and nothing below may read
  // them from linhas.
  linhas = Json();
  OpcoesPayload o;
  o.allowed_team_ines = allowed_team_ines;
  o.pasta_saida = pasta_saida;
  // The posted unit and codes as a fresh generation would have them: the
  // CNES as its digits, service and classification as three digits.
  UnidadeSelecionada posta = unidade;
  posta.cnes = only_digits(unidade.cnes);
  // No totals are set in the options, so the build counts them from the posted rows.
  return build_raas_result_payload(cliente, config, copias, competencia_bounds(ano, mes).cmp_value, posta,
                                   normalize_3_digits(srv), normalize_3_digits(clf), o);
}

}  // namespace quorvel::sia::raas
