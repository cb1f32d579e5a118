/*
 * Turns BPA-I rows into the answer the editor works with: the generated file in base64, counts,
 * warnings, and the rows to show again. gerar_bpa_from_rows checks posted rows and hands them to
 * build_bpa_result_payload, which holds a Snapshot for the client while construir runs. construir
 * prepares and sorts the rows, splits them into eligible and ignored, writes the file and
 * serialises both groups, using a single catalogue for all of it. Row ids are given before
 * sorting, so they follow the order received.
 */
#include "sia/bpai/payload.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/signature.hpp"
#include "sia/bpai/checks.hpp"
#include "sia/bpai/form_reader.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/generator_settings.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/bpai/warnings.hpp"
#include "sia/catalogue/store.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// Copied to an editor row only when the source row has them, whereas the editable and read-only
// fields are sent as "" when absent.
const std::vector<std::string> CARREGADAS = {"pa_substituido_bpai", "profissional_substituido_bpai",
                                             "cnsmed_original",     "cbo_original",
                                             "cid_vinculado_bpai",  "_sia_scope",
                                             "_source_key",         "_unidade_registro_valido"};

// The first of the two keys with a usable value wins; text of blanks only counts as unusable. ""
// when neither has one.
Json primeiro_de(const Json& unidade, const char* a, const char* b) {
  for (const char* k : {a, b}) {
    const Json& v = campo_de(unidade, k);
    if (!falso(v) && !(v.is_string() && common::strip(v.get<std::string>()).empty())) return v;
  }
  return "";
}

// Empty values become "", but a numeric 0 is kept: an id of 0 stays 0, while null and false become
// "".
Json ou_vazio(const Json& v) { return falso(v) && !(v.is_number() && v == 0 && !v.is_boolean()) ? Json("") : v; }

// The first n items of a list. Anything that is not an array becomes an empty one, so the payload
// field is a list in either case.
Json cortado(const Json& lista, std::size_t n) {
  if (!lista.is_array() || lista.size() <= n) return lista.is_array() ? lista : Json::array();
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(lista[i]);
  return out;
}

// "" means that the row has no id and the caller must make one. Only null and empty text count as
// absent, so an id of 0 is still an id.
std::string row_id_de(const Json& row) {
  const Json& v = campo_de(row, "_row_id");
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return "";
  return common::to_text(v);
}

}  // namespace

// The order matters: the keys of each editor row are created in it, and the payload sends this
// same list as editable_fields.
const std::vector<std::string>& bpai_editable_fields() {
  static const std::vector<std::string> v = {
      "cnes",        "cmp",          "cnsmed",       "no_profissional", "cbo",         "dtaten",      "pa",
      "ibge",        "cid",          "qt",           "caten",           "naut",        "org",         "srv",
      "clf",         "equipe_seq",   "equipe_area",  "cep_pcnte",       "lograd_pcnte", "end_pcnte",  "compl_pcnte",
      "num_pcnte",   "bairro_pcnte", "ddtel_pcnte",  "email_pcnte",     "ine",         "situacao_rua", "sem_cpf"};
  return v;
}

const std::vector<std::string>& bpai_readonly_fields() {
  static const std::vector<std::string> v = {"documento_paciente", "cnspac", "cpf_pcnte", "cnpj", "nmpac", "dtnasc",
                                             "sexo",               "idade",  "raca",      "etnia", "nac",  "pa_original"};
  return v;
}

// A float with a whole value becomes an integer, so 2.0 is sent as 2 and 2.5 stays. The limit of
// 9.0e15 lies below 2^53, where doubles still hold each integer exactly and the cast cannot
// overflow. NaN and infinities are returned unchanged.
Json _jsonable_bpai_value(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  }
  return value;
}

namespace {

// The order of sort_bpai_rows, as the rows' positions.
std::vector<std::size_t> ordem_bpai(const std::vector<Json>& rows) {
  using Chave = std::tuple<std::string, std::string, std::string, std::string>;
  // Keys are built once per row and paired with its position, rather than rebuilt at each
  // comparison.
  std::vector<std::pair<Chave, std::size_t>> chaves;
  chaves.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = rows[i];
    // The CPF digits identify the patient, or the CNS digits when there is no CPF.
    std::string doc = only_digits(campo_de(r, "cpf_pcnte"));
    if (doc.empty()) doc = only_digits(campo_de(r, "cnspac"));
    // Parts are compared as text in this order: procedure, date, name, document. Dates as yyyymmdd
    // sort correctly as text.
    chaves.emplace_back(Chave{only_digits(campo_de(r, "pa")), date_yyyymmdd(campo_de(r, "dtaten")),
                              clean_text(campo_de(r, "nmpac")), doc},
                        i);
  }
  // Only the key is compared, so rows with equal keys keep the order they came in and the same
  // input gives the same sequence.
  std::stable_sort(chaves.begin(), chaves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> ordem;
  ordem.reserve(rows.size());
  for (const auto& c : chaves) ordem.push_back(c.second);
  return ordem;
}

// The rows in that order, moved rather than copied.
std::vector<Json> ordenar_movendo(std::vector<Json> rows) {
  // The order must be complete before the first move, because the keys are read from the rows.
  // Each position occurs once in it, so no row is read after being moved from.
  const std::vector<std::size_t> ordem = ordem_bpai(rows);
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const std::size_t i : ordem) out.push_back(std::move(rows[i]));
  return out;
}

// Declared ahead because serialize_bpai_rows calls it before its definition.
Json serializar_ordenadas(const std::vector<Json>& ordenadas, const std::string& cmp_value,
                          const CatalogoDasLinhas* catalogo, bool incluir_ignorados);

}  // namespace

// The argument is copied into the by-value parameter, so the caller's rows stay intact.
std::vector<Json> sort_bpai_rows(const std::vector<Json>& rows) { return ordenar_movendo(rows); }

Json serialize_bpai_rows(const std::vector<Json>& rows, const std::string& cmp_value, const CatalogoDasLinhas* catalogo,
                         bool incluir_ignorados) {
  return serializar_ordenadas(sort_bpai_rows(rows), cmp_value, catalogo, incluir_ignorados);
}

namespace {

// serialize_bpai_rows of rows already in their order.
Json serializar_ordenadas(const std::vector<Json>& ordenadas, const std::string& cmp_value,
                          const CatalogoDasLinhas* catalogo, bool incluir_ignorados) {
  // Without a catalogue an empty one stands in. It is static, so the reference to it remains
  // valid.
  static const CatalogoDasLinhas vazio;
  const CatalogoDasLinhas& cat = catalogo ? *catalogo : vazio;
  // Keyed by position in `ordenadas`. The lookup below therefore uses i and not the size of `out`,
  // which falls behind once rows are skipped.
  const auto quantidades = avisos_de_quantidade(ordenadas, cat);
  Json out = Json::array();
  for (std::size_t i = 0; i < ordenadas.size(); ++i) {
    const Json row = normalizar_endereco_bpa(ordenadas[i]);
    Json editor = Json::object();
    for (const auto* lista : {&bpai_editable_fields(), &bpai_readonly_fields()}) {
      for (const auto& k : *lista) editor[k] = row.contains(k) ? _jsonable_bpai_value(row[k]) : Json("");
    }
    // Replaces whatever the loop above copied for this read-only field with the document derived
    // from the row.
    editor["documento_paciente"] = documento_paciente(row);
    for (const auto& k : CARREGADAS) {
      if (row.contains(k)) editor[k] = _jsonable_bpai_value(row[k]);
    }
    const std::string id = row_id_de(row);
    // Rows without an id are numbered by their sorted position, so the third becomes "3".
    editor["_row_id"] = id.empty() ? std::to_string(i + 1) : id;
    // Eligibility is judged on the editor's form of the row, after the conversions above. Rows
    // that fail are skipped unless incluir_ignorados asks for them.
    const auto motivos = motivos_de_elegibilidade(editor, cmp_value, cat);
    if (!motivos.empty() && !incluir_ignorados) continue;
    editor["_validation_error"] = "";
    Json avisos = Json::array();
    // Only eligible rows carry warnings. An ignored row has an empty list and gets its reasons,
    // joined by spaces, in _eligibility_reason.
    if (motivos.empty()) {
      for (const auto& a : avisos_da_linha(editor, cat, cmp_value)) avisos.push_back(a);
      if (auto it = quantidades.find(i); it != quantidades.end()) avisos.push_back(it->second);
    }
    editor["_validation_warnings"] = std::move(avisos);
    if (!motivos.empty()) {
      std::string razao;
      for (const auto& m : motivos) razao += (razao.empty() ? "" : " ") + m;
      editor["_eligibility_reason"] = razao;
    }
    out.push_back(std::move(editor));
  }
  return out;
}

// The rows are taken over: each form of them is built from the one before,
// which goes at once (the posted rows, their prepared form, the file's rows,
// the rows sent back), so that no two whole forms are held together.
Json construir(const std::string& cliente, const Json& config, std::vector<Json> rows, const std::string& cmp_value,
               const Json& unidade, const std::string& suffix, const Json& extra) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json p = preparar_linha_bpa(rows[i], cmp_value);
    // Read from the received row, which is overwritten two lines below. A row without an id
    // becomes "bpai:3" if it came third, whatever place sorting gives it.
    const std::string id = row_id_de(rows[i]);
    p["_row_id"] = id.empty() ? "bpai:" + std::to_string(i + 1) : id;
    rows[i] = std::move(p);
  }
  std::vector<Json> ordenadas = ordenar_movendo(std::move(rows));
  // Taken now because the split below empties `ordenadas`.
  const std::size_t total_consultado = ordenadas.size();
  const CatalogoDasLinhas catalogo = catalogos_das_linhas(cliente, ordenadas, cmp_value);
  // The split keeps the sorted order within both groups, so serializar_ordenadas can take them
  // later without sorting again.
  std::vector<Json> validas, ignoradas;
  for (Json& r : ordenadas) {
    (motivos_de_elegibilidade(r, cmp_value, catalogo).empty() ? validas : ignoradas).push_back(std::move(r));
  }
  // Swapping with an empty vector releases the memory at once; clear() would keep the capacity.
  std::vector<Json>().swap(ordenadas);
  ConteudoBpa conteudo = gerar_conteudo_bpa(config, validas, cmp_value, catalogo);
  ArquivoBpa arquivo;
  std::string caminho;
  if (!conteudo.content.empty()) {
    std::string cnes = common::to_text(ou_vazio(campo_de(unidade, "cnes")));
    // Without a CNES in the unit record, the first eligible row that has one supplies it for the
    // output.
    if (cnes.empty()) {
      for (const Json& r : validas) {
        cnes = common::to_text(ou_vazio(campo_de(r, "cnes")));
        if (!cnes.empty()) break;
      }
    }
    arquivo = _write_bpa_output(cliente, cmp_value, conteudo.content, suffix, cnes);
    caminho = arquivo.caminho.string();
  }
  // Noted before the content is released on the next line, since the message and the file fields
  // below depend on it.
  const bool pronto = !conteudo.content.empty();
  std::string().swap(conteudo.content);
  // Refers into `conteudo`, which lives to the end of the function; only its content string has
  // been freed.
  const Json& d = conteudo.diagnostico;
  Json p = Json::object();
  p["status"] = true;
  p["message"] = pronto ? "Arquivo BPA-I gerado. Revise os avisos antes da importacao no programa oficial."
                        : "Nenhum procedimento elegivel para BPA-I nesta selecao.";
  p["arquivo_pronto"] = pronto;
  p["filename"] = arquivo.nome;
  // Encodes the bytes that _write_bpa_output returned, not the content string, which is already
  // gone. They are freed straight after.
  p["content_base64"] = pronto ? signature::base64_encode(arquivo.bytes) : std::string();
  decltype(arquivo.bytes)().swap(arquivo.bytes);
  p["total_consultado"] = total_consultado;
  p["total_linhas"] = conteudo.total_linhas;
  p["total_ignorados"] = ignoradas.size();
  p["ignored_loaded"] = true;
  p["total_pacientes"] = d.value("total_pacientes", Json(0));
  p["total_procedimentos"] = conteudo.total_linhas;
  p["alertas"] = cortado(conteudo.alertas, 100);
  p["glosas_por_motivo"] = d.value("glosas_por_motivo", Json::array());
  p["avisos_por_motivo"] = d.value("avisos_por_motivo", Json::array());
  // Detail lists stop at 500 entries and alerts at 100, to bound the size of the answer. Totals
  // such as sem_cpf_total are separate values and are not affected by the cut.
  p["alertas_detalhe"] = cortado(d.value("alertas_detalhe", Json::array()), 500);
  p["sem_cpf_total"] = d.value("sem_cpf_total", Json(0));
  p["sem_cpf"] = cortado(d.value("sem_cpf", Json::array()), 500);
  p["sem_cpf_marcado_no_arquivo"] = d.value("sem_cpf_marcado_no_arquivo", Json(false));
  p["competencia_minima_sem_cpf"] = CMP_MINIMA_SEM_CPF;
  p["arquivo_servidor"] = caminho;
  p["competencia"] = cmp_value;
  p["unidade_id"] = ou_vazio(campo_de(unidade, "id"));
  p["unidade_cnes"] = ou_vazio(campo_de(unidade, "cnes"));
  p["unidade_nome"] = ou_vazio(campo_de(unidade, "nome"));
  p["rows"] = serializar_ordenadas(validas, cmp_value, &catalogo, false);
  std::vector<Json>().swap(validas);
  // Needs true for incluir_ignorados, because these rows would otherwise be skipped for the very
  // reasons that put them here.
  p["ignored_rows"] = serializar_ordenadas(ignoradas, cmp_value, &catalogo, true);
  std::vector<Json>().swap(ignoradas);
  p["editable_fields"] = bpai_editable_fields();
  p["readonly_fields"] = bpai_readonly_fields();
  p["layout"] = layout_summary();
  // Merged last, so an extra key with the name of a standard one replaces it.
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) p[k] = v;
  }
  return p;
}

}  // namespace

// For callers that keep their rows: they are copied into construir. The pin is a named object so
// that it lasts until construir has returned.
Json build_bpa_result_payload(const std::string& cliente, const Json& config, const std::vector<Json>& rows,
                              const std::string& cmp_value, const Json& unidade, const std::string& suffix,
                              const Json& extra) {
  Snapshot pin(cliente);
  return construir(cliente, config, rows, cmp_value, unidade, suffix, extra);
}

// For callers that give their rows up: they are moved, so no second copy is held while the file is
// built.
Json build_bpa_result_payload(const std::string& cliente, const Json& config, std::vector<Json>&& rows,
                              const std::string& cmp_value, const Json& unidade, const std::string& suffix,
                              const Json& extra) {
  Snapshot pin(cliente);
  return construir(cliente, config, std::move(rows), cmp_value, unidade, suffix, extra);
}

// The checks on the period, the rows and the teams come before the regeneration is counted and
// before the configuration is read, so a refused request does neither. Bad data gives 422, a row
// outside the permitted teams 403.
Json gerar_bpa_from_rows(const Json& cliente_raw, long long ano, long long mes, Json rows, const Json& unidade,
                         const std::optional<std::vector<std::string>>& allowed_team_ines) {
  const std::string cliente = safe_cliente_suffix(cliente_raw);
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12) throw common::HttpError(422, "Competencia BPA-I invalida.");
  if (!rows.is_array() || rows.empty()) throw common::HttpError(422, "Nenhuma linha BPA-I informada para regenerar.");
  std::size_t n = 0;
  for (const Json& r : rows) {
    ++n;
    if (!r.is_object()) throw common::HttpError(422, "Linha BPA-I invalida: esperado um objeto por linha.");
    const Json& pa = campo_de(r, "pa");
    // A pa of blanks only counts as empty. n starts at 1, so the message names the row as the user
    // counts it.
    if (common::strip(pa.is_null() ? std::string() : common::to_text(pa)).empty()) {
      throw common::HttpError(422, "SIGTAP vazio na linha " + std::to_string(n) +
                                       ". Informe o procedimento antes de regenerar.");
    }
  }
  // No list means no restriction, but an empty list refuses each row. Teams are compared by digits
  // only, and since blank entries are not added to the set, a row without an INE is refused too.
  if (allowed_team_ines) {
    std::set<std::string> permitidas;
    for (const auto& ine : *allowed_team_ines) {
      const std::string d = only_digits(ine);
      if (!d.empty()) permitidas.insert(d);
    }
    for (const Json& r : rows) {
      if (!permitidas.count(only_digits(campo_de(r, "ine")))) {
        throw common::HttpError(403, "A remessa contem linhas fora das equipes permitidas.");
      }
    }
  }
  // The rows are sound: what is built from them is counted before it is.
  contar_regeneracao(rows);
  // The range check above ensures that both numbers fit an int and that the month is valid for
  // competencia_bounds.
  const CompetenciaBounds b = competencia_bounds(static_cast<int>(ano), static_cast<int>(mes));
  const Json config = get_bpa_config(cliente);
  const Json u = unidade.is_object() ? unidade : Json::object();
  // Accepts either the plain names or the unidade_ names that the payload itself uses, so a unit
  // taken from an earlier answer works as well.
  const Json registro = {{"id", primeiro_de(u, "id", "unidade_id")},
                         {"cnes", primeiro_de(u, "cnes", "unidade_cnes")},
                         {"nome", primeiro_de(u, "nome", "unidade_nome")}};
  std::vector<Json> linhas;
  linhas.reserve(rows.size());
  for (Json& r : rows) linhas.push_back(std::move(r));
  // Drops the array of moved-from rows before the payload is built.
  rows = Json();
  return build_bpa_result_payload(cliente, config, std::move(linhas), b.cmp_value, registro, "editado");
}

}  // namespace quorvel::sia
