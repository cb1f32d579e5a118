/*
 * Turns a BPA-I request into a JSON answer along two paths: a fresh generation built from form
 * filters, and a regeneration from rows the editor posts back. Both check year and month first,
 * run the generator under a Snapshot, write an audit entry and finish in _sia_result, which signs
 * the rows they return. Those signatures come back with the edited rows, and
 * _validate_sia_rows_scope compares them with the request before a team-restricted user may
 * regenerate. Decoding posted rows is counted against a memory budget, and a process-wide
 * semaphore bounds how many regenerations build at once.
 */
#include "sia/bpai/production_routes.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>

#include "auth/audit.hpp"
#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/session_secret.hpp"
#include "db/error_text.hpp"
#include "platform/body_memory.hpp"
#include "platform/json.hpp"
#include "platform/json_memory.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/log.hpp"
#include "sia/bpai/payload.hpp"
#include "sia/bpai/routes.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/scope/row_scope.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PAGINA_BPAI = "BPA-I";

// Null and the empty string both become "", so callers test a single empty case; other values go
// through to_text.
std::string valor_texto(const Json& form, const char* k) {
  const Json& v = campo_de(form, k);
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return "";
  return common::to_text(v);
}

// Pads to the fixed YYYYMM width that the row scopes are compared in: year 2024 and month 3 give
// "202403". Missing form values arrive as 0 and give "000000".
std::string competencia_de(long long ano, long long mes) {
  std::string a = std::to_string(ano), m = std::to_string(mes);
  while (a.size() < 4) a.insert(a.begin(), '0');
  while (m.size() < 2) m.insert(m.begin(), '0');
  return a + m;
}

// Failed generations are recorded too, since the answer's own `status` goes into the detail. Keys
// the answer lacks fall back to empty text or 0, and an answer that is no object leaves the detail
// unset.
void auditar(const char* acao, const Json& context, const std::string& cliente, const Json& resposta) {
  auth::Fields f;
  // Only the address is kept here, so `context` has to stay alive until record returns.
  f.context = &context;
  f.pagina = PAGINA_BPAI;
  f.config = cliente;
  if (resposta.is_object()) {
    f.detalhe = "competencia=" + common::to_text(resposta.value("competencia", Json(""))) +
                " | unidade_id=" + common::to_text(resposta.value("unidade_id", Json(""))) +
                " | linhas=" + common::to_text(resposta.value("total_linhas", Json(0))) +
                " | ignorados=" + common::to_text(resposta.value("total_ignorados", Json(0))) +
                " | status=" + common::to_text(resposta.value("status", Json(false)));
  }
  auth::record(acao, f);
}

// An empty optional means the user has no team restriction, which is different from a list without
// entries: that one permits no team.
std::optional<std::vector<std::string>> equipes_do(const Json& context) {
  return auth::allowed_team_ines(context.is_object() ? context : Json::object());
}

// Regenerations build whole files in memory: two at a time per process.
std::counting_semaphore<2>& vagas_regeneracao() {
  // A function-local static gives every caller the same semaphore and is initialised once, even
  // when two requests arrive first together.
  static std::counting_semaphore<2> s(2);
  return s;
}

// Whether a text starts and ends with a visible ASCII character: nothing
// that trimming would take away.
bool sem_nada_em_volta(std::string_view texto) {
  // Bytes of non-ASCII characters fail this test whether char is signed (negative) or unsigned
  // (above 0x7F), so a text with one at either end takes the trimming path.
  const auto visivel = [](char c) { return c > ' ' && c < 0x7F; };
  return !texto.empty() && visivel(texto.front()) && visivel(texto.back());
}

}  // namespace

long long _form_int(const Json& form, const std::string& key, long long padrao) {
  const Json& v = campo_de(form, key.c_str());
  if (falso(v) || (v.is_array() && v.empty())) return padrao;
  const std::string s = common::strip(common::to_text(v));
  // Skips one leading sign so that the digit test sees only digits: "+12" gives 12, while "-"
  // alone, "1.5" and "1 2" give `padrao`.
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return padrao;
  }
  // The digits were checked above, so what can still fail is the range: a number of twenty nines
  // does not fit a long long and gives `padrao`.
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return padrao;
  }
}

// Takes the result by value because the tokens are written into its own rows before the body is
// serialised.
http::Response _sia_result(RespostaGeracao result, const std::string& cliente, const std::string& module) {
  Json& payload = result.body;
  // Requires a list with entries, so an error answer without rows goes out without the signing
  // secret being read.
  const auto tem = [&](const char* k) { return payload.is_object() && payload.contains(k) && payload[k].is_array() && !payload[k].empty(); };
  if (tem("rows") || tem("ignored_rows")) {
    const std::string secret = config::session_secret();
    const Json competencia = payload.value("competencia", Json(""));
    const Json unit_id = payload.value("unidade_id", Json(""));
    const Json unit_cnes = payload.value("unidade_cnes", Json(""));
    for (const char* lista : {"rows", "ignored_rows"}) {
      if (!tem(lista)) continue;
      for (Json& row : payload[lista]) {
        const RowScope novo = row_scope(row, cliente, module, competencia, unit_id, unit_cnes);
        // A BPA-I token remembers the team and CNES the row was first signed with, and
        // _validate_sia_rows_scope relies on them. Signing an edited row afresh would replace that
        // origin with the values typed in the editor.
        if (module == "bpai" && row.is_object() && row.contains("_sia_scope")) {
          if (auto atual = read_verified_scope(row["_sia_scope"], secret)) {
            const auto igual = [&](const char* k, const std::string& v) {
              return atual->contains(k) && (*atual)[k].is_string() && (*atual)[k].get<std::string>() == v;
            };
            // The row's own CNES and team are left out of the comparison on purpose: they may
            // differ after an edit, and the token is kept all the same. A different base, module,
            // competence or unit leads to a new token.
            if (igual("base", novo.base) && igual("module", novo.module) && igual("competence", novo.competence) &&
                igual("unit_id", novo.unit_id) && igual("unit_cnes", novo.unit_cnes)) {
              continue;
            }
          }
        }
        // Reached by rows of other modules, whose token is replaced on each pass, and by BPA-I
        // rows whose token is absent, unverified or signed for another scope.
        row["_sia_scope"] = sign_scope(novo, secret);
      }
    }
  }
  http::Response r;
  r.status = result.status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.body = quorvel::json::dumps(payload);
  return r;
}

void _validate_sia_rows_scope(const Json& rows, const std::string& cliente, const std::string& module, const Json& form,
                              const Json& context) {
  // The permitted teams come from the session context and not from the form, so posted values
  // cannot widen them.
  const auto allowed = equipes_do(context);
  if (!allowed) return;
  const auto permitido = [&](const std::string& ine) {
    return std::find(allowed->begin(), allowed->end(), ine) != allowed->end();
  };
  const std::string secret = config::session_secret();
  // The expected scope is built from the form sent with the rows. Rows signed for 202403 and
  // posted with `mes` 4 are compared with 202404 and refused.
  const std::string c = competencia_de(_form_int(form, "ano"), _form_int(form, "mes"));
  const std::string u = valor_texto(form, "unidade_id"), n = valor_texto(form, "unidade_cnes");
  // A value that is not a list is walked as an empty one and raises nothing here; one bad row
  // refuses the whole batch.
  for (const Json& row : rows.is_array() ? rows : Json::array()) {
    if (!row.is_object()) throw common::HttpError(422, "Linha da remessa invalida.");
    Json fonte = row;
    const Json token = row.contains("_sia_scope") ? row["_sia_scope"] : Json();
    if (module == "bpai") {
      const auto lido = read_verified_scope(token, secret);
      const Json& ine = campo_de(row, "ine");
      // This checks the destination: the INE the row carries now, possibly changed in the editor.
      // A null INE is looked up as empty text.
      if (!lido || !permitido(ine.is_null() ? std::string() : common::to_text(ine))) {
        throw common::HttpError(403, "Linha fora do recorte autorizado ou INE de destino nao permitido.");
      }
      // The origin is taken from the verified token, not from the editable row. With the check
      // below, moving a row from team A to team B needs both teams in the permitted list.
      fonte = {{"cnes", lido->value("row_cnes", Json(""))}, {"ine", lido->value("team", Json(""))}};
    }
    const RowScope esperado = row_scope(fonte, cliente, module, c, u, n);
    // `esperado` joins the origin with this request's client, module, competence and unit, so the
    // token has to agree with all of them.
    if (!permitido(esperado.team) || !verify_scope(token, esperado, secret)) {
      throw common::HttpError(403,
                              "Linha fora do recorte autorizado. Gere novamente para a unidade, competencia e equipes atuais.");
    }
  }
}

http::Response _run_bpai_generation(const std::string& cliente, const Json& form, const Json& context) {
  // Missing or unreadable numbers come back as 0, which lies outside the three ranges tested
  // below, so absence needs no test of its own.
  const long long ano = _form_int(form, "ano"), mes = _form_int(form, "mes"), unidade = _form_int(form, "unidade_id");
  if (ano < 2000 || ano > 2100) return _bpai_json(false, "Informe um ano valido para gerar o BPA-I.", Json::object(), 422);
  if (mes < 1 || mes > 12) return _bpai_json(false, "Informe um mes valido para gerar o BPA-I.", Json::object(), 422);
  if (unidade <= 0) return _bpai_json(false, "Selecione uma unidade de saude para gerar o BPA-I.", Json::object(), 422);
  const auto lista = [&](const char* k) {
    Json a = Json::array();
    for (const auto& c : _form_list(form, k)) a.push_back(c);
    return a;
  };
  std::string trocas = valor_texto(form, "procedimentos_trocas_json");
  if (trocas.empty()) trocas = "[]";
  Json registro = Json::object();
  registro["cliente"] = cliente;
  registro["ano"] = ano;
  registro["mes"] = mes;
  registro["unidade_id"] = unidade;
  registro["procedimentos"] = lista("procedimentos");
  registro["procedimentos_considerar"] = lista("procedimentos_considerar");
  registro["procedimentos_ignorar"] = lista("procedimentos_ignorar");
  registro["procedimentos_trocas_json"] = trocas;
  registro["srv"] = common::strip(valor_texto(form, "srv"));
  registro["clf"] = common::strip(valor_texto(form, "clf"));
  const auto equipes = equipes_do(context);
  // Null stands for an unrestricted user; an empty list would instead mean a restriction to no
  // team.
  registro["allowed_team_ines"] = equipes ? Json(*equipes) : Json();
  const GerarBpaRequest pedido = GerarBpaRequest::from_json(registro);
  // The lambda limits the Snapshot to the generator's run: it is gone before the audit entry is
  // written and the rows are signed.
  RespostaGeracao resposta = [&] {
    Snapshot pin(cliente);
    return gerar_bpa(pedido);
  }();
  // Has to come before the next line, which moves the body away.
  auditar("bpai_gerar", context, cliente, resposta.body);
  return _sia_result(std::move(resposta), cliente, "bpai");
}

LinhasEditadas _ler_linhas_editadas(const Json& form, const Formulario* origem, const std::string& arquivo) {
  LinhasEditadas lidas;
  // Moves `lidas` out with the refusal in it, so a caller has to return at once and not touch
  // `lidas` again.
  const auto recusar = [&](std::string texto, int status) {
    lidas.recusa = std::move(texto);
    lidas.status = status;
    return std::move(lidas);
  };
  // The rows are decoded from the form's own text. Only a text with
  // something around it is trimmed into a copy, counted before it is made;
  // a copy lives while the rows are decoded.
  const Json& campo = campo_de(form, "rows_json");
  // The pointer leads into `form`, which must outlive the returned value. An empty list is not
  // taken here and goes on through the text path.
  if (campo.is_array() && !campo.empty()) {
    lidas.lista = &campo;
    return lidas;
  }
  // A string field is only viewed, not copied, because the posted rows can be very large; a field
  // of another type is turned into text that `copia` keeps alive behind the view.
  std::string copia = campo.is_string() ? std::string() : valor_texto(form, "rows_json");
  std::string_view texto = campo.is_string() ? std::string_view(campo.get_ref<const std::string&>()) : copia;
  auto* conta = http::RequestMemory::current();
  const auto contar = [&](std::uint64_t bytes) -> std::optional<LinhasEditadas> {
    // The two refusals differ for the user: a size that could never fit gets 413, so the batch
    // must be divided, while a failed reservation gets 503 and may pass later. The first test must
    // precede the second to tell them apart.
    if (conta && !conta->fits(bytes)) return recusar(LOTE_GRANDE_DEMAIS, 413);
    const bool contado = origem ? reservar_memoria(*origem, bytes) : !conta || conta->reserve(bytes);
    if (!contado) return recusar(SERVIDOR_OCUPADO, 503);
    return std::nullopt;
  };
  // The extra byte counted is the string's terminator.
  if (!sem_nada_em_volta(texto)) {
    if (auto recusa = contar(http::heap_block_bytes(texto.size() + 1))) return std::move(*recusa);
    copia = common::strip(texto);
    // The view has to be set again, since it may have pointed into the buffer that the assignment
    // to `copia` just replaced.
    texto = copia;
  }
  if (texto.empty()) return recusar("Nenhuma linha " + arquivo + " informada para regenerar.", 422);
  // Text that does not parse is refused below in the decoder's words.
  if (const auto memoria = quorvel::json::parsed_memory_bytes(texto)) {
    // The reservation comes before the parse, so a text that would expand past the budget is
    // refused before its values are built.
    if (auto recusa = contar(*memoria)) return std::move(*recusa);
  }
  try {
    lidas.rows = quorvel::json::parse_counted_or_throw(texto);
  } catch (const nlohmann::json::parse_error& e) {
    return recusar("JSON de linhas " + arquivo + " invalido: " + e.what(), 422);
  }
  if (!lidas.rows.is_array()) return recusar("As linhas " + arquivo + " devem ser enviadas como lista.", 422);
  return lidas;
}

// Blocks the calling thread until a place is free. The destructor gives it back on exceptions too,
// and the deleted copies keep one acquire from being released twice.
VagaDeRegeneracao::VagaDeRegeneracao() { vagas_regeneracao().acquire(); }
VagaDeRegeneracao::~VagaDeRegeneracao() { vagas_regeneracao().release(); }

http::Response _run_bpai_rows_regeneration(const std::string& cliente, const Json& form, const Json& context,
                                           const Formulario* origem) {
  const long long ano = _form_int(form, "ano"), mes = _form_int(form, "mes");
  if (ano < 2000 || ano > 2100) return _bpai_json(false, "Informe um ano valido para gerar o BPA-I.", Json::object(), 422);
  if (mes < 1 || mes > 12) return _bpai_json(false, "Informe um mes valido para gerar o BPA-I.", Json::object(), 422);
  LinhasEditadas lidas = _ler_linhas_editadas(form, origem, "BPA-I");
  if (!lidas.recusa.empty()) return _bpai_json(false, lidas.recusa, Json::object(), lidas.status);
  // A reference into `form` or into `lidas`; in the second case its contents are moved away below,
  // so it is not to be read after the generator call.
  const Json& rows = lidas.linhas();
  Json resultado;
  try {
    // Checked before a place is taken, so refused rows neither wait for nor occupy one of the two
    // places.
    _validate_sia_rows_scope(rows, cliente, "bpai", form, context);
    const Json unidade = {{"id", valor_texto(form, "unidade_id")},
                          {"cnes", valor_texto(form, "unidade_cnes")},
                          {"nome", valor_texto(form, "unidade_nome")}};
    // Taken before the Snapshot so that a request waiting for its turn holds no pin; destruction
    // runs in reverse, and the pin goes first.
    const VagaDeRegeneracao vaga;
    Snapshot pin(cliente);
    // Rows decoded here are handed over; the form's own list is copied.
    resultado = gerar_bpa_from_rows(cliente, ano, mes, lidas.lista ? *lidas.lista : std::move(lidas.rows), unidade,
                                    equipes_do(context));
  } catch (const http::Refusal& e) {
    // A refusal keeps its own status. The two handlers after it answer 500: UserError with its own
    // text, anything else with the text user_error_text returns.
    return _bpai_refusal(e);
  } catch (const common::UserError& e) {
    return _bpai_json(false, e.what(), Json::object(), 500);
  } catch (const std::exception& e) {
    return _bpai_json(false, "Erro inesperado ao gerar BPA-I: " +
                                 db::user_error_text(e, *bpai_log(), "Erro inesperado ao regenerar BPA-I"),
                      Json::object(), 500);
  }
  // Reached only when the generator returned, so refused or failed regenerations leave no entry
  // from here.
  auditar("bpai_regenerar", context, cliente, resultado);
  return _sia_result({200, std::move(resultado)}, cliente, "bpai");
}

http::Response gerar_bpa_compat(http::Request& request) {
  const Json context = routing::_api_context(request);
  // The page right depends on the session alone: checked before the body is
  // built into a value.
  routing::detail::_require_commercial_page_right(context, PAGINA_BPAI);
  const auto parsed = quorvel::json::parse_bounded(request.body);
  if (!parsed) return _bpai_json(false, "JSON inválido.", Json::object(), 422);
  if (!parsed->is_object()) return _bpai_json(false, "Payload inválido.", Json::object(), 422);
  const Json& pedido = *parsed;
  // An absent or empty `cliente` falls back to the session's own base; either way
  // _require_context_base settles which client is used.
  const Json bruto = pedido.contains("cliente") && !falso(pedido["cliente"]) ? pedido["cliente"]
                                                                             : context.value("base_suffix", Json(""));
  const std::string cliente = routing::_require_context_base(context, bruto);
  // The earlier check covered the session alone; this one needs the client and so has to wait
  // until the body has named it.
  routing::detail::_require_commercial_page_access(context, cliente, PAGINA_BPAI);
  return _run_bpai_generation(cliente, pedido, context);
}

}  // namespace quorvel::sia
