/*
 * Answers one read request and four that write, all as JSON. Each write handler keeps one order of
 * checks: edit right, CSRF token, base and page access, then team scope where a team is named, and
 * only after these does it store anything. Rejected values come back as a reply with status false,
 * while refusals of the shared checks leave as exceptions. The summary starts from one
 * finance_figures result and joins to it the load state, exceptions and reference values. The only
 * state kept between requests here is the replaceable exception lookup, held behind a mutex.
 */
#include "funding/routes.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "funding/exclusions.hpp"
#include "funding/figures.hpp"
#include "funding/freshness.hpp"
#include "funding/load_state.hpp"
#include "funding/periods.hpp"
#include "funding/projection.hpp"
#include "funding/read_memo.hpp"
#include "funding/reference_values.hpp"
#include "funding/snapshot.hpp"
#include "funding/stratum.hpp"
#include "funding/team_profiles.hpp"
#include "funding/value_tables.hpp"
#include "indicators/special_teams/eapp_exception.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/local_time.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "teams/questionnaire.hpp"

namespace quorvel::funding {

namespace {

auto logger() { return log::channel("app.routes"); }

// Returns a copy, and null for an absent key or a value that is not an object. Lookups can
// therefore be nested without a check at each step: a missing outer member gives null inside as
// well.
Json member(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key) ? obj[key] : Json(); }
std::string text(const Json& v) { return json::is_missing(v) ? std::string() : common::to_text(v); }
// The fallback stands in for an absent key only. A key stored as null comes back as null, so
// {"valor": null} with fallback 0 gives null, not 0.
Json or_default(const Json& row, const char* key, const Json& fallback) {
  return row.is_object() && row.contains(key) ? row[key] : fallback;
}

Json body_of(const http::Request& request) {
  const auto body = request.json_body();
  // An absent body or one that is an array or a scalar counts as an empty object, so the handlers
  // can read members without testing the body first.
  return body && body->is_object() ? *body : Json::object();
}

int access_level(const Json& context) {
  // A level that is missing or does not read as a whole number becomes 0, which may_edit turns
  // down.
  return static_cast<int>(common::whole_number(member(context, "nivel_de_acesso")).value_or(0));
}
bool may_edit(const Json& context) {
  const int level = access_level(context);
  // Exactly levels 1 and 3 may write. The levels are not a scale: 2 is refused although 3 is
  // accepted.
  return level == 1 || level == 3;
}

// The default HTTP status is 200, so a caller has to read the `status` field to see the failure.
// Handlers pass another code where the HTTP status itself must tell it.
http::Response refusal(const std::string& message, int status = 200) {
  return routing::_json(Json{{"status", false}, {"message", message}}, status);
}

// The bare base after the base and page checks; none (with `answer` set) for
// a failure other than the checks' own refusals.
std::optional<std::string> checked_base(const Json& context, const Json& body, http::Response& answer) {
  try {
    return routing::detail::_require_commercial_page_access(context, member(body, "base"), PAGINA_FINANCIAMENTO);
  } catch (const http::Refusal&) {
    // This handler has to stay ahead of the general one: a refusal keeps its own status and text
    // on the way up instead of becoming BASE_INVALIDA.
    throw;
  } catch (const std::exception&) {
    // `answer` is filled only on this path, so callers return it exactly when the result is empty.
    answer = refusal(BASE_INVALIDA);
    return std::nullopt;
  }
}

std::mutex& lookup_guard() {
  // A local static is built on first use, and C++ makes that step thread-safe, so the lookup can
  // be set or read during the start of the program too.
  static std::mutex m;
  return m;
}
ExceptionLookup& lookup_slot() {
  static ExceptionLookup slot;
  return slot;
}

// The stored NT 12 exceptions of the client and quadrimestre by INE.
Json stored_exceptions(const std::string& base, const std::string& quad) {
  ExceptionLookup lookup;
  {
    // The lookup is copied under the lock and called after its release. A slow lookup then holds
    // up no other request, and one that calls set_eapp_exception_lookup does not deadlock.
    std::lock_guard<std::mutex> g(lookup_guard());
    lookup = lookup_slot();
  }
  // A lookup that is set replaces the database read completely; the table is not consulted even
  // when the lookup returns nothing.
  if (lookup) return lookup(base, quad);
  if (!db::table_exists("orvalis_360_eapp_excecao_nt12")) return Json::object();
  Json out = Json::object();
  for (const auto& row : db::fetch_all(
           "SELECT nu_ine, condicao, cnes, fonte, definido_por, updated_at, quadrimestre"
           " FROM public.orvalis_360_eapp_excecao_nt12 WHERE base = $1 AND quadrimestre = $2",
           {base, quad}))
    out[text(row["nu_ine"])] = row;
  return out;
}

std::string concept_label(const Json& conceito) {
  return json::is_missing(conceito) ? std::string() : finance_concept_label(conceito);
}

Json team_record(const Json& row, const Json& exception, bool editor, bool ii_pending) {
  // Keys read with row[...] must exist in the projection row: on a const object that operator
  // neither inserts a null nor gives a fallback. Fields that a row may lack go through or_default
  // or member, and a new optional field must do the same.
  const Json profile_key = row["profile_key"];
  // Kept as text for the comparison in allow_nt12_exception, which is true only when the group is
  // "eapp" and the user may edit.
  const std::string group = text(row["group"]);
  return {{"team", row["team"]},
          {"ine", row["ine"]},
          {"unidade", row["unidade"]},
          {"profile", row["profile"]},
          {"profile_key", profile_key},
          {"profile_applied_key", or_default(row, "profile_applied_key", profile_key)},
          {"profile_configured_key", or_default(row, "profile_configured_key", profile_key)},
          {"profile_configured_label", or_default(row, "profile_configured_label", row["profile"])},
          {"profile_pending_load", or_default(row, "profile_pending_load", false)},
          {"financing_excluded", json::truthy(member(row, "financing_excluded"))},
          {"ordem", finance_modalidade_rank(profile_key)},
          {"profile_exact", row["profile_exact"]},
          {"profile_manual", row["profile_manual"]},
          {"profile_confirmation", or_default(row, "profile_confirmation", false)},
          {"profile_pending_modality", or_default(row, "profile_pending_modality", false)},
          {"profile_options", row["profile_options"]},
          {"group", row["group"]},
          {"group_label", row["group_label"]},
          {"allow_nt12_exception", group == "eapp" && editor},
          {"eapp_excecao_nota12", exception},
          {"component_ii", row["component_ii"]},
          {"component_ii_label", concept_label(row["component_ii"])},
          {"component_ii_pendente", ii_pending},
          {"component_ii_score", row["component_ii_score"]},
          {"component_ii_max", row["component_ii_max"]},
          {"component_iii", row["component_iii"]},
          {"component_iii_label", concept_label(row["component_iii"])},
          {"component_iii_score", row["component_iii_score"]},
          {"component_iii_max", row["component_iii_max"]},
          {"component_iii_status", or_default(row, "component_iii_status", "")},
          {"component_iii_motivo", or_default(row, "component_iii_motivo", "")},
          {"indicator_count", row["indicator_count"]},
          {"monthly_source", or_default(row, "monthly_source", "conceito")},
          {"months_count", or_default(row, "months_count", 0)},
          {"paid_month_rate", or_default(row, "paid_month_rate", 0)},
          {"paid_i", or_default(row, "paid_i", 0)},
          {"paid_ii", row["paid_ii"]},
          {"paid_iii", row["paid_iii"]},
          {"paid_total", row["paid_total"]},
          {"optimum_ii", row["optimum_ii"]},
          {"optimum_iii", row["optimum_iii"]},
          {"optimum_total", row["optimum_total"]},
          {"gap_total", row["gap_total"]},
          {"achieved_pct", row["achieved_pct"]}};
}

Json reference_records(const Json& table, const Json& componente_i) {
  Json out = Json::array();
  const Json valores = member(componente_i, "valores");
  for (const auto& [key, record] : table.items()) {
    const Json ci = valores.is_object() && valores.contains(key) && valores[key].is_object() ? valores[key]
                                                                                             : Json::object();
    const auto incentivo = incentivo_implantacao(key);
    Json ref = {{"key", key},
                {"label", member(record, "label")},
                {"ordem", finance_modalidade_rank(key)},
                {"components", json::truthy(member(record, "component_ii")) ? "I, II e III" : "I e III"},
                {"componente_i", or_default(ci, "valor", 0)},
                {"componente_i_aplicavel", or_default(ci, "aplicavel", false)},
                {"componente_i_oficial", or_default(ci, "oficial", 0)},
                {"componente_i_pendente", or_default(ci, "pendente", false)},
                {"componente_i_editado", or_default(ci, "editado", false)},
                {"fonte_qualidade", or_default(record, "fonte", "")},
                {"componente_i_fonte", or_default(ci, "fonte", "")},
                {"implantacao", incentivo ? Json(*incentivo) : Json(0)},
                {"implantacao_fonte", incentivo ? std::string(FONTE_IMPLANTACAO) : std::string()}};
    const Json values = member(record, "values");
    Json oficial = Json::object(), editado = Json::object();
    // Turns the values round, from concept first to field first. An entry c = {valor: 10, oficial:
    // 8, editado: true} gives ref.c = 10, ref.oficial.c = 8 and ref.editado.c = true. A concept
    // without an entry gives null in all three places.
    for (const auto conceito : CONCEITOS_REFERENCIA) {
      const std::string c(conceito);
      const Json v = member(values, c.c_str());
      ref[c] = member(v, "valor");
      oficial[c] = member(v, "oficial");
      editado[c] = member(v, "editado");
    }
    ref["oficial"] = std::move(oficial);
    ref["editado"] = std::move(editado);
    out.push_back(std::move(ref));
  }
  return out;
}

int count_rows(const Json& rows, const std::function<bool(const Json&)>& test) {
  int n = 0;
  if (rows.is_array())
    for (const auto& r : rows)
      if (test(r)) ++n;
  return n;
}

std::string author(const Json& context) { return text(member(context, "nome_login")); }

// Each trend point with whether its figures are partial and the reports its
// period lacks (the served period's state is the one already read).
Json trend_with_load_state(Json trend, const std::string& base, const std::string& period, const Json& carga) {
  // `trend` arrives by value, so the points are changed in place without touching the caller's
  // object. Anything but an array goes back as it came.
  if (!trend.is_array()) return trend;
  for (auto& point : trend) {
    const std::string quad = text(member(point, "quadrimestre"));
    // Only points of other quadrimestres cost a finance_load_state call. Reusing `carga` for the
    // served one also keeps that point in agreement with the load state shown at the top of the
    // reply.
    const Json state = quad == period ? carga : finance_load_state(base, quad);
    point["parcial"] = member(state, "parcial");
    point["relatorios_pendentes"] = member(state, "relatorios_pendentes");
  }
  return trend;
}

}  // namespace

Json _format_updated_at(const Json& value) {
  if (json::is_missing(value)) return nullptr;
  settings::FormatOptions options;
  options.empty = "";
  const std::string out = settings::format_local_datetime(settings::Value(value), "%d/%m/%Y %H:%M", options);
  // Empty text from the formatter becomes null, so the page receives either a date or null and
  // never an empty string.
  return out.empty() ? Json(nullptr) : Json(out);
}

void set_eapp_exception_lookup(ExceptionLookup lookup) {
  std::lock_guard<std::mutex> g(lookup_guard());
  // Setting an empty function brings back the table read, because stored_exceptions calls the
  // lookup only when it holds a target.
  lookup_slot() = std::move(lookup);
}

// Builds the whole page from the figures of a single finance_figures call. The quadrimestre served
// may differ from the one asked for, and everything dated below follows the served one.
http::Response financiamento_resumo(http::Request& request) {
  const Json context = routing::_api_context(request);
  const Json body = body_of(request);
  http::Response answer;
  const auto base = checked_base(context, body, answer);
  if (!base) return answer;

  // Every projection of this request reads each input once.
  FundingReadScope reads;
  const FundingFigures figures = finance_figures(context, *base);
  const Json& snapshot = figures.snapshot;
  const Json& monthly = figures.monthly;
  const Json& projection = figures.projection;
  const std::string period = text(member(snapshot, "period"));
  const Json trend = trend_with_load_state(finance_trend(snapshot), *base, period, figures.carga);
  // Read for the served period, not the requested one, so that the exceptions belong to the same
  // quadrimestre as the rows they are joined to.
  const Json stored = stored_exceptions(*base, period);
  Json applied = Json::object();
  const Json equipes = member(member(snapshot, "payload"), "equipes");
  if (equipes.is_array())
    for (const auto& team : equipes) {
      // This is the evidence carried in the loaded payload, as opposed to what is stored now. A
      // team without an evidence object gets an empty entry, which changes nothing in the merge
      // below.
      const Json evidence = member(team, "eapp_excecao_nota12");
      applied[text(member(team, "nu_ine"))] = evidence.is_object() ? evidence : Json::object();
    }
  const bool editor = may_edit(context);
  // A team paid Component II whose report is not loaded has none to show.
  bool cad_pending = false;
  // A null list is simply passed over, as iterating a null JSON value yields no element;
  // cad_pending then stays false.
  for (const auto& r : member(figures.carga, "relatorios_pendentes"))
    cad_pending = cad_pending || text(member(r, "report")) == "cad_acomp";
  Json teams = Json::array(), excluded_teams = Json::array();
  // Used for both row lists of the projection. The list a team ends in depends on its own
  // financing_excluded flag, not on the list it came from.
  const auto add = [&](const Json& rows) {
    if (!rows.is_array()) return;
    for (const auto& row : rows) {
      const std::string ine = text(member(row, "ine"));
      // The stored exception is the starting point and the payload's evidence is laid over it key
      // by key. Stored {condicao: A, cnes: 1} with evidence {condicao: B} gives {condicao: B,
      // cnes: 1}: keys absent from the evidence survive.
      Json exception = stored.contains(ine) && stored[ine].is_object() ? stored[ine] : Json::object();
      if (applied.contains(ine))
        for (const auto& [k, v] : applied[ine].items()) exception[k] = v;
      // All three conditions are needed: a concept already present is shown as it is, and a team
      // whose modality does not pay Component II must not look as if it were waiting for a report.
      const bool ii_pending = cad_pending && text(member(row, "component_ii")).empty() &&
                              finance_pays_component_ii(text(member(row, "profile_key")), text(member(row, "group")));
      // team_record writes financing_excluded as a boolean, which the get<bool>() below relies on;
      // it would throw on another type.
      Json record = team_record(row, exception, editor, ii_pending);
      (record["financing_excluded"].get<bool>() ? excluded_teams : teams).push_back(std::move(record));
    }
  };
  add(member(projection, "rows"));
  add(member(projection, "excluded_rows"));

  const Json componente_i = finance_componente_i(*base, member(context, "co_ibge"));
  const Json reference = reference_records(finance_reference_values(*base), componente_i);

  // The notices count only the projection's calculated rows; excluded_rows are left out.
  const Json rows = member(projection, "rows");
  const auto status_is = [](const char* s) {
    return [s](const Json& r) { return text(member(r, "component_iii_status")) == s; };
  };
  // A row has one status, so it raises at most one of the first three counts. The group count is
  // independent: an "eapp" row with status "pesos_adotados" adds 1 to both peso_adotado and
  // ecr_eapp.
  const Json avisos = {
      {"peso_adotado", count_rows(rows, status_is("pesos_adotados"))},
      {"sem_modalidade", count_rows(rows, status_is("modalidade_nao_confirmada"))},
      {"sem_peso", count_rows(rows, status_is("pesos_nao_publicados"))},
      {"ecr_eapp", count_rows(rows, [](const Json& r) {
         const std::string g = text(member(r, "group"));
         return g == "eapp" || g == "ecr";
       })}};
  Json totals = Json::object();
  for (const char* key : {"paid_total", "optimum_total", "gap_total", "paid_ii_total", "paid_iii_total",
                          "optimum_ii_total", "optimum_iii_total", "achieved_pct", "concept_counts"})
    totals[key] = member(projection, key);
  // The team counts come from the two lists just built, so they match the teams in the reply. The
  // amounts above are copied from the projection, null where it has none.
  totals["team_count"] = teams.size();
  totals["excluded_team_count"] = excluded_teams.size();

  // Empty when no valid quadrimestre was asked for. period_fallback then stays false: it needs
  // both periods to be known and to differ.
  const std::string requested = text(member(snapshot, "requested_period"));
  const Json updated_at = member(snapshot, "updated_at");
  return routing::_json(
      Json{{"status", true},
           {"period", period},
           {"avisos_especiais", avisos},
           {"geral_desatualizado", finance_geral_desatualizado(snapshot)},
           {"parcial", member(figures.carga, "parcial")},
           {"relatorios_pendentes", member(figures.carga, "relatorios_pendentes")},
           {"aviso_parcial", member(figures.carga, "aviso")},
           {"carga_erro", member(figures.carga, "erro")},
           {"relatorios_com_erro", member(figures.carga, "relatorios_com_erro")},
           {"aviso_erro_carga", member(figures.carga, "aviso_erro")},
           {"requested_period", requested},
           {"period_fallback", !requested.empty() && !period.empty() && requested != period},
           {"updated_at", updated_at},
           // After a load that failed the figures are those of the last complete one: its time is theirs.
           {"updated_at_br", json::is_missing(member(figures.carga, "ultima_carga_concluida"))
                                 ? _format_updated_at(updated_at)
                                 : member(figures.carga, "ultima_carga_concluida")},
           {"monthly", monthly},
           {"totals", totals},
           {"groups", member(projection, "groups").is_array() ? projection["groups"] : Json::array()},
           {"teams", teams},
           {"excluded_teams", excluded_teams},
           {"trend", trend},
           {"reference", reference},
           {"reference_editable", editor},
           {"reference_fonte", finance_qualidade_vigente(competencia_inicial_do_quad(period)).to_json()},
           {"component_i", componente_i}});
}

http::Response financiamento_estrato(http::Request& request) {
  const Json context = routing::_api_context(request);
  // Tested before the body is read, so a user without the right gets 403 whatever was sent.
  if (!may_edit(context)) return refusal("Somente o administrador pode alterar o estrato.", 403);
  const Json body = body_of(request);
  routing::require_csrf_token(request, body);
  http::Response answer;
  const auto base = checked_base(context, body, answer);
  if (!base) return answer;
  try {
    // The reply returns the number that the save function gives back, not the raw value of the
    // request.
    const int estrato = finance_save_estrato(*base, member(body, "estrato"), author(context));
    return routing::_json(Json{{"status", true}, {"estrato", estrato}});
  } catch (const common::InvalidValue& e) {
    // The text of an InvalidValue goes to the user as it is, so such messages must be fit to show.
    // Other failures are logged with the base and answered with a fixed sentence.
    return refusal(e.what());
  } catch (const std::exception& e) {
    logger()->warn("Falha ao gravar estrato (base {}): {}", log::safe(*base), e.what());
    return refusal("Não foi possível gravar o estrato.");
  }
}

http::Response financiamento_valor_referencia(http::Request& request) {
  const Json context = routing::_api_context(request);
  if (!may_edit(context)) return refusal("Somente o administrador pode alterar a tabela de referência.", 403);
  const Json body = body_of(request);
  routing::require_csrf_token(request, body);
  http::Response answer;
  const auto base = checked_base(context, body, answer);
  if (!base) return answer;
  try {
    // An absent profile_key or conceito is passed as empty text, whereas an absent valor is passed
    // as null, so the save function can tell a missing amount from an empty one.
    const Json saved = finance_save_reference_value(*base, or_default(body, "profile_key", ""),
                                                    or_default(body, "conceito", ""), member(body, "valor"),
                                                    author(context));
    return routing::_json(Json{{"status", true},
                               {"valor", member(saved, "valor")},
                               {"oficial", member(saved, "oficial")},
                               {"editado", member(saved, "editado")}});
  } catch (const common::InvalidValue& e) {
    return refusal(e.what());
  } catch (const std::exception& e) {
    logger()->warn("Falha ao gravar valor de referencia (base {}): {}", log::safe(*base), e.what());
    return refusal("Não foi possível gravar o valor.");
  }
}

// One request field, profile_key, selects among three operations: leaving the team out of the
// calculation, confirming its profile, or saving a modality. The scope check comes before all of
// them.
http::Response financiamento_enquadramento(http::Request& request) {
  const Json context = routing::_api_context(request);
  if (!may_edit(context)) return refusal("Somente o administrador pode alterar o enquadramento.", 403);
  const Json body = body_of(request);
  routing::require_csrf_token(request, body);
  http::Response answer;
  const auto base = checked_base(context, body, answer);
  if (!base) return answer;

  // No value means the user is not restricted, while an empty list refuses every team. The
  // HttpError is thrown outside the try below, so the general handler there cannot turn it into a
  // save failure.
  const auto allowed = auth::allowed_team_ines(context);
  const std::string ine = common::strip(text(member(body, "ine")));
  if (allowed && std::find(allowed->begin(), allowed->end(), ine) == allowed->end())
    throw common::HttpError(403, "Equipe fora do escopo permitido para este usuário.");
  // Keeps the same distinction for the functions called below: no value for no restriction, an
  // array, possibly empty, for a restricted user.
  std::optional<Json> allowed_json;
  if (allowed) allowed_json = Json(*allowed);

  // The trimmed key only chooses the operation; the functions below receive the values as they
  // were sent.
  const std::string key = common::strip(text(member(body, "profile_key")));
  const bool excluded = key == FINANCE_NAO_CALCULAR;
  const Json body_ine = or_default(body, "ine", "");
  const Json body_key = or_default(body, "profile_key", "");
  Json result;
  try {
    // Exclusion is tested first, so it wins even when confirmar_perfil is also sent.
    if (excluded) {
      result = finance_set_calculation_excluded(*base, body_ine, true, allowed_json);
    } else if ((member(body, "confirmar_perfil").is_boolean() && body["confirmar_perfil"].get<bool>()) ||
               teams::confirmado_pelo_operador(key)) {
      result = finance_confirm_profile(*base, body_ine, body_key, allowed_json);
    } else {
      // This call receives no team list, unlike the two above, so it depends on the scope check
      // made earlier in this handler.
      result = finance_save_enquadramento(*base, body_ine, body_key, or_default(body, "group", ""),
                                          or_default(body, "team", ""), author(context));
    }
  } catch (const http::Refusal& e) {
    // Unlike the base step, a refusal raised while saving is answered here as JSON, with its text
    // and its own HTTP status.
    return refusal(common::refusal_text(e), e.status());
  } catch (const common::InvalidValue& e) {
    return refusal(e.what());
  } catch (const std::exception& e) {
    logger()->warn("Falha ao gravar enquadramento da equipe (base {}): {}", log::safe(*base), e.what());
    return refusal("Não foi possível gravar o enquadramento.");
  }
  const bool refreshed = result.is_object() && json::truthy(member(result, "finance_refresh"));
  std::string message = excluded ? "Equipe fora dos cálculos do Financiamento APS e do Centro executivo, sem "
                                   "necessidade de carga."
                                 : std::string(teams::MENSAGEM_SALVA);
  // A refresh reported for anything but an exclusion means the team is back in the calculations,
  // so that sentence is put before the usual one.
  if (!excluded && refreshed) message = "Equipe reincluída imediatamente nos cálculos. " + message;
  const std::string sent_key = text(member(body, "profile_key"));
  const ProfileRecord* profile = finance_profile(sent_key);
  // An exclusion reports finance_refresh true and profile_pending_load false, since it takes
  // effect without a load. Any other save reports a pending load. A key without a profile is
  // labelled "Não calcular" when excluded and "Automática" otherwise.
  return routing::_json(Json{{"status", true},
                             {"profile_key", sent_key},
                             {"profile_label", profile ? profile->label : excluded ? "Não calcular" : "Automática"},
                             {"profile_pending_load", !excluded},
                             {"financing_excluded", excluded},
                             {"finance_refresh", refreshed || excluded},
                             {"message", message}});
}

http::Response financiamento_eapp_excecao_nota12(http::Request& request) {
  const Json context = routing::_api_context(request);
  if (!may_edit(context)) return refusal("Somente o administrador pode confirmar a condição da Nota 12.", 403);
  const Json body = body_of(request);
  routing::require_csrf_token(request, body);
  // Any failure of the base step other than its own refusals is not caught here.
  const std::string base =
      routing::detail::_require_commercial_page_access(context, member(body, "base"), PAGINA_FINANCIAMENTO);

  const std::string ine = common::strip(text(member(body, "ine")));
  const auto allowed = auth::allowed_team_ines(context);
  if (allowed && std::find(allowed->begin(), allowed->end(), ine) == allowed->end())
    throw common::HttpError(403, "Equipe fora do escopo permitido para este usuário.");
  try {
    // Runs before the snapshot is read because the quadrimestre it returns decides which load is
    // searched. An InvalidValue thrown anywhere in this block is answered with 400.
    const indicators::ExcecaoNt12 record = indicators::validar_excecao(
        Json(ine), member(body, "quad"), member(body, "condicao"), or_default(body, "cnes", ""),
        or_default(body, "fonte", ""));
    // The team must be an eAPP team of the load of that very quadrimestre.
    Json scoped = context;
    // finance_snapshot prefers base_suffix to base, so setting it makes the checked base the one
    // read. The changes go into a copy; `context` still serves for the author below.
    scoped["base_suffix"] = base;
    scoped["quad_atual"] = record.quadrimestre;
    const Json snapshot = finance_snapshot(scoped);
    // member returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the block. `team` points into teams_list, so both must stay in this scope.
    const Json& payload = member(snapshot, "payload");
    const Json& teams_list = member(payload, "equipes");
    const Json* team = nullptr;
    if (teams_list.is_array()) {
      for (const auto& t : teams_list) {
        if (common::strip(text(member(t, "nu_ine"))) == ine) {
          team = &t;
          break;
        }
      }
    }
    // The period has to be compared because finance_snapshot may fall back to another
    // quadrimestre's row when the asked one has none. Without the test, a team found in that other
    // load would be accepted.
    if (text(member(snapshot, "period")) != record.quadrimestre || !team || finance_team_group(*team) != "eapp")
      throw common::InvalidValue("Equipe eAPP não encontrada na carga deste quadrimestre.");
    // Confirming and revoking share this call: an empty condicao is the revocation, and the
    // message below is chosen by the same test.
    indicators::salvar_excecao(base, Json(ine), Json(record.quadrimestre), Json(record.condicao), Json(record.cnes),
                               Json(record.fonte), author(context));
    return routing::_json(Json{{"status", true},
                               {"message", record.condicao.empty()
                                               ? "Confirmação da Nota 12 revogada para este quadrimestre."
                                               : "Confirmação da Nota 12 salva para este quadrimestre."}});
  } catch (const common::InvalidValue& e) {
    return refusal(e.what(), 400);
  }
}

std::map<std::string, http::Handler, std::less<>> funding_route_handlers() {
  // These names are the keys by which the router finds the handlers. The map's std::less<> allows
  // a search by literal or string view without building a std::string.
  return {{"financiamento_resumo", financiamento_resumo},
          {"financiamento_estrato", financiamento_estrato},
          {"financiamento_valor_referencia", financiamento_valor_referencia},
          {"financiamento_enquadramento", financiamento_enquadramento},
          {"financiamento_eapp_excecao_nota12", financiamento_eapp_excecao_nota12}};
}

}  // namespace quorvel::funding
