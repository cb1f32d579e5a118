/*
 * Joins two sources: the team rows of the PEC and the choices and applied profiles kept in the
 * application's own database. For a listing, listar first merges the answers and the 20-hour list,
 * then reads the roll, finds the applied profiles of the period and passes it all to montar_rol,
 * which resolves each team and compares the result with what was applied. For a save, responder
 * reads the roll again to learn the team's type, and gravar_resposta checks the option against
 * that type and writes it. The functions share no state of their own, so each call works out the
 * client's suffix again from `base`. A roll that cannot be read becomes a payload marked
 * unavailable in listar, but an error in responder, because a save cannot go on without the type.
 */
#include "teams/questionnaire.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <set>

#include "auth/person_keys.hpp"
#include "pec/client_settings.hpp"
#include "pec/municipal_teams.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "teams/team_types.hpp"
#include "pec/retries.hpp"
#include "teams/funding_profiles.hpp"
#include "settings/store.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::teams {

namespace {

// Roll query: active teams with an INE (of the client's municipality when it
// has an IBGE code), typed ones first by type code, then name and INE.
constexpr const char* SQL_EQUIPES =
    "SELECT e.nu_ine, e.no_equipe, u.nu_cnes, u.no_unidade_saude, t.nu_ms, t.sg_tipo_equipe, t.no_tipo_equipe"
    " FROM public.tb_equipe e"
    " LEFT JOIN public.tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe"
    " LEFT JOIN public.tb_unidade_saude u ON u.co_seq_unidade_saude = e.co_unidade_saude"
    " WHERE e.st_ativo = 1 AND COALESCE(TRIM(e.nu_ine), '') <> ''";
// Kept apart from SQL_EQUIPES because the municipality condition has to be appended to the WHERE
// clause before the ordering.
constexpr const char* SQL_EQUIPES_ORDEM = " ORDER BY t.nu_ms ASC NULLS LAST, e.no_equipe ASC, e.nu_ine ASC";

std::shared_ptr<spdlog::logger> log() { return log::channel(std::string(LOG_CANAL)); }

// A member as text, trimmed ("" when missing or null).
std::string aparado(const Json& row, const char* chave) {
  auto it = row.find(chave);
  return it == row.end() ? std::string() : common::strip(common::to_text(*it));
}

// A member as text, "" when missing, null or empty (kept as read otherwise).
std::string ou_vazio(const Json& row, const char* chave) {
  auto it = row.find(chave);
  if (it == row.end() || !json::truthy(*it)) return "";
  return common::to_text(*it);
}

// A missing member and a stored null both come back as null, so callers need no separate test for
// absence.
Json membro(const Json& row, const char* chave) {
  auto it = row.find(chave);
  return it == row.end() ? Json(nullptr) : *it;
}

// cd_clientes is looked up by the suffix without its leading underscores: "__abc" becomes "abc",
// and a text made up of underscores alone becomes "".
std::string sem_sublinhados(const std::string& s) {
  const auto p = s.find_first_not_of('_');
  return p == std::string::npos ? std::string() : s.substr(p);
}

// Trims the entries of the list but not `ine`, which the caller must pass already trimmed. An
// empty list permits no team, unlike an absent list, which the callers treat as no restriction.
bool permitido(const std::vector<std::string>& allowed, const std::string& ine) {
  for (const auto& a : allowed) {
    if (common::strip(a) == ine) return true;
  }
  return false;
}

// Applied profiles from the newest overall payload of the client and period.
Json aplicados_do_cache(const std::string& sufixo, const std::string& periodo) {
  // Cache rows may be stored under either form of the base, so both are tried and the most
  // recently updated row wins.
  auto row = db::fetch_one(
      "SELECT payload FROM public.orvalis_360_geral_cache"
      " WHERE (base = $1 OR base = $2) AND quadrimestre = $3 ORDER BY updated_at DESC LIMIT 1",
      {sufixo, sem_sublinhados(sufixo), periodo});
  Json aplicados = Json::object();
  // Every early exit returns an empty object rather than none, so listar still hands montar_rol a
  // map and teams without an entry compare as having no applied profile.
  if (!row) return aplicados;
  const Json payload = json::truthy((*row)["payload"]) ? (*row)["payload"] : Json::object();
  if (!payload.is_object()) return aplicados;
  auto equipes = payload.find("equipes");
  if (equipes == payload.end() || !equipes->is_array()) return aplicados;
  for (const auto& equipe : *equipes) {
    if (!equipe.is_object()) continue;
    const std::string ine = aparado(equipe, "nu_ine");
    const Json aplicado = membro(equipe, "perfil_aplicado");
    const Json perfil = membro(equipe, "perfil");
    // Order of trust: the profile recorded as applied, then the payload's own profile, and last a
    // key deduced from the label in tipo_equipe. Null is stored when none of the three gives a
    // key.
    if (json::truthy(aplicado)) {
      aplicados[ine] = aplicado;
    } else if (json::truthy(perfil)) {
      aplicados[ine] = perfil;
    } else {
      const auto chave = perfil_do_tipo_carregado(membro(equipe, "tipo_equipe"));
      aplicados[ine] = chave ? Json(*chave) : Json(nullptr);
    }
  }
  return aplicados;
}

// The client's table suffix (safe_base_suffix; "Base vazia." when nothing is left).
std::string _sufixo(const Json& base) { return db::safe_base_suffix(common::to_text(base)); }

}  // namespace

std::vector<std::string> lista_eap_20h(const Json& base) {
  try {
    const std::string sufixo = _sufixo(base);
    // These choices take precedence over the stored list below. With a stored list of 1 and 2, and
    // choices of eap_30 for 1 and eap_20 for 3, the result is 2 and 3.
    const Json escolhas = teams::finance_enquadramentos(sufixo);
    auto row = db::fetch_one("SELECT eap_equipes_20h FROM public.cd_clientes WHERE base = $1 LIMIT 1",
                             {sem_sublinhados(sufixo)});
    Json valor = row ? (*row)["eap_equipes_20h"] : Json(nullptr);
    // The column may arrive as JSON already parsed or as its text; blank text is left as it is and
    // then skipped, since it is not an array.
    if (valor.is_string() && !common::strip(valor.get_ref<const std::string&>()).empty())
      valor = quorvel::json::parse_or_throw(valor.get<std::string>());
    // The set gives the sorted order and removes INEs that appear in both sources.
    std::set<std::string> out;
    if (valor.is_array()) {
      for (const auto& item : valor) {
        const std::string ine = common::strip(common::to_text(item));
        if (ine.empty()) continue;
        auto it = escolhas.find(ine);
        if (it == escolhas.end() || *it != "eap_30") out.insert(ine);
      }
    }
    for (auto it = escolhas.begin(); it != escolhas.end(); ++it) {
      if (it.value() == "eap_20") out.insert(it.key());
    }
    return {out.begin(), out.end()};
  } catch (const std::exception&) {
    // Any failure, malformed JSON in the column included, discards what was gathered so far; the
    // caller gets an empty list, not a partial one.
    return {};
  }
}

std::vector<Json> rol_do_esus(const Json& base) {
  const std::string sufixo = _sufixo(base);
  const db::Row config = pec::esus_config(sufixo);
  const std::string municipio = pec::client_municipal_code(sufixo);
  std::string sql = SQL_EQUIPES;
  db::Params params;
  // Without a municipality code the query runs unfiltered and takes no parameters. With one, the
  // code must be the first parameter, because the condition is built for position 1.
  if (!municipio.empty()) {
    sql += pec::municipal_team_condition("e", 1);
    params.emplace_back(municipio);
  }
  sql += SQL_EQUIPES_ORDEM;
  pec::OpcoesLer opcoes;
  opcoes.motivo = std::string(MOTIVO_ROL);
  opcoes.statement_timeout_ms = STATEMENT_TIMEOUT_ROL_MS;
  const db::Rows rows = pec::ler(
      sufixo, MODULO_CONEXAO, config,
      [&](pec::Emprestada& conexao) {
        auto cur = conexao.cursor();
        cur.execute(sql, params);
        return cur.fetchall();
      },
      opcoes);
  std::vector<Json> out;
  std::set<std::string> vistos;
  for (const auto& row : rows) {
    const std::string ine = aparado(row, "nu_ine");
    // The joins or the register can yield an INE more than once. The first row in query order is
    // kept, so a row with a type code wins over one without.
    if (ine.empty() || !vistos.insert(ine).second) continue;
    out.push_back(row);
  }
  return out;
}

namespace {

// Why the roll could not be read, after the words that say it could not: a
// refusal of ours (the connection missing, switched off or busy, the PEC
// known silent) in its words, a PEC failure named by its cause (not
// answering in time, out of reach, a statement it ended), the own database
// out of reach; nothing more for any other failure, which only the log names.
std::string rol_indisponivel(const std::exception& e) {
  std::string said(MENSAGEM_ROL_INDISPONIVEL);
  const auto cause = db::own_refusal(e) ? std::optional<std::string>(e.what()) : db::named_cause_text(e);
  if (cause && !cause->empty()) said += " " + *cause;
  return said;
}

}  // namespace

std::vector<Json> montar_rol(const std::vector<Json>& equipes, const Json& respostas,
                             const std::vector<std::string>& eap20, const std::optional<Json>& aplicados) {
  // ResolverOpcoes holds pointers, so this array is built once here and must outlive the loop that
  // uses it.
  Json eap20_json = Json::array();
  for (const auto& ine : eap20) eap20_json.push_back(ine);
  std::vector<Json> out;
  out.reserve(equipes.size());
  for (const auto& row : equipes) {
    ResolverOpcoes opcoes;
    opcoes.sigla_tipo = membro(row, "sg_tipo_equipe");
    opcoes.nome_tipo = membro(row, "no_tipo_equipe");
    opcoes.respostas = &respostas;
    opcoes.eap20_ines = &eap20_json;
    const PerfilEquipe perfil =
        resolver_perfil(membro(row, "nu_ms"), membro(row, "nu_ine"), membro(row, "no_equipe"), opcoes);
    const std::string ine = aparado(row, "nu_ine");
    std::optional<std::string> chave_aplicada;
    if (aplicados && aplicados->is_object()) {
      // A null entry is treated like a missing one: both leave the applied key unset.
      auto it = aplicados->find(ine);
      if (it != aplicados->end() && !it->is_null()) chave_aplicada = common::to_text(*it);
    }
    const Json dict = como_dict(perfil);
    Json linha = Json::object();
    linha["nu_ine"] = ine;
    linha["no_equipe"] = ou_vazio(row, "no_equipe");
    linha["nu_cnes"] = ou_vazio(row, "nu_cnes");
    linha["no_unidade_saude"] = ou_vazio(row, "no_unidade_saude");
    linha["nu_ms"] = aparado(row, "nu_ms");
    linha["sigla_tipo"] = ou_vazio(row, "sg_tipo_equipe");
    linha["perfil"] = dict;
    // With no map to compare against, the resolved profile stands in as the applied one and
    // nothing is pending.
    if (!aplicados) {
      linha["perfil_aplicado"] = dict;
      linha["profile_pending_load"] = false;
    } else {
      // Family and label of the team's type, used when the applied key is missing or has no short
      // label; the resolved profile's own values serve if it carries no type.
      const std::string familia_tipo = perfil.tipo ? perfil.tipo->familia : perfil.familia;
      const std::string rotulo_tipo = perfil.tipo ? perfil.tipo->rotulo : perfil.rotulo;
      const bool tem_chave = chave_aplicada && !chave_aplicada->empty();
      Json aplicado = Json::object();
      aplicado["chave"] = chave_aplicada ? Json(*chave_aplicada) : Json(nullptr);
      aplicado["familia"] = tem_chave ? familia_do_perfil(*chave_aplicada) : familia_tipo;
      const auto curto = chave_aplicada ? rotulo_curto(*chave_aplicada) : std::nullopt;
      aplicado["rotulo"] = curto ? std::string(*curto) : rotulo_tipo;
      linha["perfil_aplicado"] = std::move(aplicado);
      // Compares two optionals: applied eap_30 against resolved eap_20 is pending, no key on
      // either side is not, and a key on one side alone is.
      linha["profile_pending_load"] = chave_aplicada != perfil.chave;
    }
    out.push_back(std::move(linha));
  }
  return out;
}

Json listar(const Json& base, const std::optional<std::vector<std::string>>& allowed_ines, const Json& quad) {
  const std::string sufixo = _sufixo(base);
  const Json escolhas = teams::finance_enquadramentos(sufixo);
  // Dereferenced below without a test, so the option table must keep an entry for the ESF family.
  const auto opcoes_esf = opcoes_da_familia(FAMILIA_ESF);
  Json respostas = Json::object();
  for (auto it = escolhas.begin(); it != escolhas.end(); ++it) {
    // Funding choices count as answers here when they are options of the ESF family; the 20-hour
    // list handles eap_20 and eap_30 separately.
    if (it->is_string() && std::find(opcoes_esf->begin(), opcoes_esf->end(), it->get<std::string>()) != opcoes_esf->end())
      respostas[it.key()] = *it;
  }
  const Json guardadas = carregar_respostas(base);
  // Written after the funding choices so that a questionnaire answer replaces the choice for the
  // same INE.
  for (auto it = guardadas.begin(); it != guardadas.end(); ++it) respostas[it.key()] = *it;
  const std::vector<std::string> eap20 = lista_eap_20h(base);

  std::vector<Json> rol;
  try {
    rol = rol_do_esus(base);
  } catch (const std::exception& e) {
    log()->warn("Rol de equipes do e-SUS indisponível ({}): {}", sufixo, log::safe(e.what()));
    // The answers are still returned, since they come from the application's own database and do
    // not depend on the PEC.
    return Json{{"disponivel", false},
                {"equipes", Json::array()},
                {"respostas", respostas},
                {"mensagem", rol_indisponivel(e)}};
  }

  // A missing or invalid period falls back to the current one, so the look-ups below always get a
  // usable value.
  std::string periodo = settings::valid_quad(settings::AnyValue(quad));
  if (periodo.empty()) periodo = settings::current_quad();
  std::optional<Json> aplicados = carregar_perfis_aplicados(base, periodo);
  // The cache is read just when the snapshot gives none. A snapshot with an empty map counts as
  // found and is not supplemented from the cache.
  if (!aplicados) aplicados = aplicados_do_cache(sufixo, periodo);

  std::vector<Json> linhas = montar_rol(rol, respostas, eap20, aplicados);
  Json equipes = Json::array();
  Json nao_previstas = Json::array();
  for (auto& linha : linhas) {
    // The restriction is applied before either list is filled, so nao_previstas follows it too.
    if (allowed_ines && !permitido(*allowed_ines, linha["nu_ine"].get<std::string>())) continue;
    // This copy must come before the move on the next line, which empties `linha`.
    if (linha["perfil"]["familia"] == FAMILIA_NAO_PREVISTA) nao_previstas.push_back(linha);
    equipes.push_back(std::move(linha));
  }
  return Json{{"disponivel", true},
              {"equipes", std::move(equipes)},
              {"respostas", respostas},
              {"nao_previstas", std::move(nao_previstas)}};
}

Json responder(const Json& base, const Json& nu_ine, const Json& opcao,
               const std::optional<std::vector<std::string>>& allowed_ines) {
  const std::string ine = common::strip(common::to_text(nu_ine));
  if (ine.empty()) throw common::InvalidValue("Equipe não informada.");
  // Checked before the roll is read, so a refused team costs no PEC query.
  if (allowed_ines && !permitido(*allowed_ines, ine)) throw PermissaoNegada("Esta equipe está fora do seu recorte.");

  std::vector<Json> rol;
  try {
    rol = rol_do_esus(base);
  } catch (const std::exception& e) {
    http::pass_refusal(e);  // a busy e-SUS APS answers as itself
    log()->warn("Não deu para conferir o tipo da equipe {}: {}", ine, e.what());
    throw common::InvalidValue("Não foi possível conferir o tipo da equipe no e-SUS agora. Tente de novo em instantes.");
  }
  const Json* equipe = nullptr;
  for (const auto& row : rol) {
    if (aparado(row, "nu_ine") == ine) {
      equipe = &row;
      break;
    }
  }
  if (!equipe) throw common::InvalidValue("Equipe não encontrada entre as equipes ativas do e-SUS.");
  // The type is taken from the PEC row rather than from the caller, and it decides which options
  // gravar_resposta will accept.
  const TipoEquipe tipo = classificar_tipo(membro(*equipe, "nu_ms"), membro(*equipe, "sg_tipo_equipe"));
  if (!opcoes_da_familia(tipo.familia)) throw common::InvalidValue("Este tipo de equipe não tem perfil a confirmar.");

  const Json respostas = gravar_resposta(base, ine, opcao, tipo.familia);
  const std::string chave = common::strip(common::to_text(opcao));
  // Falls back to "Automática" when the key has no long label. gravar_resposta has already
  // rejected any non-empty key that the family does not offer.
  const auto rotulo = rotulo_perfil(chave);
  return Json{{"respostas", respostas},
              {"familia", tipo.familia},
              {"profile_key", chave},
              {"profile_label", rotulo ? std::string(*rotulo) : std::string("Automática")},
              {"profile_pending_load", true},
              {"message", std::string(MENSAGEM_SALVA)}};
}

}  // namespace quorvel::teams
