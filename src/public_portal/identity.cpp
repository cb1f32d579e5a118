/*
 * Matches a typed CPF and full name against the cached professionals and turns a match into a
 * public session. The sign-in makes its cheap refusals first, then takes a failure reservation on
 * the CPF, looks the person up, settles the reservation, and only then opens the session and
 * writes the audit row. Cache reads pass through do_cache, so a failed read surfaces as
 * IdentidadeIndisponivel and cannot be mistaken for a refusal. Session lengths come from text
 * settings that are parsed and clamped here.
 */
#include "public_portal/identity.hpp"

#include <algorithm>

#include "auth/audit.hpp"
#include "auth/person_keys.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/sessions.hpp"
#include "teams/active_professionals.hpp"
#include "teams/team_types.hpp"

namespace quorvel::public_portal {

namespace {

// A body that is not an object and a missing field both read as empty text, so the caller has one
// case to test.
std::string campo(const Json& dados, const char* nome) {
  if (!dados.is_object()) return "";
  auto it = dados.find(nome);
  return it == dados.end() ? std::string() : common::to_text(*it);
}

std::string texto(const Json& registro, const char* nome) {
  auto it = registro.find(nome);
  return it == registro.end() ? std::string() : common::to_text(*it);
}

// Runs of white space as one blank, ends trimmed.
std::string espacos_simples(const std::string& s) {
  // A blank is only remembered when seen and is written once another character follows, so leading
  // and trailing white space never reaches the result: "  Ana \t Lima " becomes "Ana Lima".
  std::string out;
  bool branco = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      branco = true;
      continue;
    }
    if (branco && !out.empty()) out.push_back(' ');
    branco = false;
    out.push_back(c);
  }
  return common::strip(out);
}

// Counts blanks plus one, which holds only for normalised text with single blanks and trimmed
// ends: "ana lima" has one blank, hence two words.
size_t palavras(const std::string& normalizado) {
  if (normalizado.empty()) return 0;
  return static_cast<size_t>(std::count(normalizado.begin(), normalizado.end(), ' ')) + 1;
}

// A read of the cache of professionals; a failure is logged and becomes
// IdentidadeIndisponivel (`verbo`: "ler" or "reler").
template <typename Leitura>
auto do_cache(const std::string& base, const char* verbo, Leitura leitura) -> decltype(leitura()) {
  try {
    return leitura();
  } catch (const std::exception& e) {
    // Working out the suffix can throw too; the raw base then goes to the log, so that a bad base
    // does not replace the IdentidadeIndisponivel callers expect.
    std::string sufixo;
    try {
      sufixo = db::safe_base_suffix(base);
    } catch (const std::exception&) {
      sufixo = base;
    }
    log::channel("app.identidade_publica")
        ->warn("Identidade pública: falha ao {} profissionais ativos em {}: {}", verbo, log::safe(sufixo),
               log::safe(e.what()));
    throw IdentidadeIndisponivel(e.what());
  }
}

}  // namespace

std::string normalizar_nome(const Json& texto_) { return teams::normalizar(texto_); }

bool nomes_conferem(const Json& digitado, const std::vector<Json>& cadastrados) {
  const std::string alvo = normalizar_nome(digitado);
  // A single word is refused before any comparison, so it cannot match even a registered name of
  // one word.
  if (palavras(alvo) < 2) return false;
  for (const auto& nome : cadastrados) {
    const std::string n = normalizar_nome(nome);
    if (!n.empty() && n == alvo) return true;
  }
  return false;
}

std::optional<Json> conferir_profissional(const std::string& base, const Json& nome, const Json& cpf) {
  const std::string d = auth::digitos(cpf);
  // Only the length is tested here, after punctuation is dropped; the sign-in has already run
  // cpf_valido.
  if (d.size() != 11) return std::nullopt;
  const auto registros = do_cache(base, "ler", [&] { return teams::consultar_por_cpf(Json(base), Json(d)); });
  for (const auto& r : registros) {
    const Json civil = r.contains("nome_civil") ? r["nome_civil"] : Json();
    const Json social = r.contains("nome_social") ? r["nome_social"] : Json();
    // Either name may match, and the first matching record ends the search, so the order of the
    // query decides between several records of one CPF.
    if (!nomes_conferem(nome, {civil, social})) continue;
    std::string exibido = espacos_simples(common::to_text(civil));
    // The civil name is shown even when the social name was the one that matched; the social name
    // stands in only when the civil one is blank.
    if (exibido.empty()) exibido = espacos_simples(common::to_text(social));
    return Json{{"prof_id", common::whole_number(r["prof_id"]).value_or(0)}, {"nome", exibido}, {"cpf", d}};
  }
  return std::nullopt;
}

Json profissional_com_lotacao_ativa(const std::string& base, const Json& prof_id, const Json& cpf_hash,
                                    bool retornar_detalhes) {
  if (!common::whole_number(prof_id) || prof_id.is_boolean() || !json::truthy(cpf_hash)) return false;
  const auto registro =
      do_cache(base, "reler", [&] { return teams::consultar_por_id_hash(Json(base), prof_id, cpf_hash); });
  const bool ativa = registro.has_value();
  if (!retornar_detalhes) return ativa;
  // The CNS is handed on only with exactly 15 digits; any other length is reported as empty text.
  const std::string cns = ativa ? auth::digitos((*registro)["cns"]) : std::string();
  return Json{{"ativa", ativa}, {"cns", cns.size() == 15 ? cns : std::string()}};
}

namespace detail {

// Reads a whole-number setting: text with anything but digits after an optional sign gives the
// default, and a readable number is clamped. With default 8 and range 1 to 24, "8h" gives 8, "-5"
// gives 1 and "90" gives 24.
long long _numero(const std::string& chave, long long padrao, long long minimo, long long maximo) {
  const std::string t = common::strip(_config(chave, std::to_string(padrao)));
  std::string d = t;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.erase(0, 1);
  if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) return padrao;
  // More than 12 digits go straight to the bound on the side of the sign, because std::stoll
  // throws on a number too large for its type.
  if (d.size() > 12) return t[0] == '-' ? minimo : maximo;
  return std::clamp(std::stoll(t), minimo, maximo);
}

Json _cliente_da_base(const std::string& base) {
  const std::string sufixo = db::safe_base_suffix(base);
  const auto primeiro = sufixo.find_first_not_of('_');
  // The client may be registered with or without the leading underscores, so both forms are
  // searched: "_abc" also looks for "abc".
  const std::string nua = primeiro == std::string::npos ? std::string() : sufixo.substr(primeiro);
  try {
    auto row = db::fetch_one("SELECT id_cliente, nome, alias FROM public.cd_clientes WHERE base IN ($1, $2) LIMIT 1",
                             {nua, sufixo});
    if (row) return Json(std::move(*row));
  } catch (const std::exception&) {
  }
  // A failed query and an absent client both end here, so an audit row is still written, with a
  // null client id and blank names.
  return Json::object();
}

}  // namespace detail

long long validade_da_sessao_pbf_s() {
  // The default of 8 hours gives 28800 seconds; the setting can move it between 3600 and 86400.
  return detail::_numero("pbf_sessao_horas", SESSAO_PBF_HORAS_PADRAO, 1, 24) * 3600;
}

long long inatividade_da_sessao_pbf_s() {
  return detail::_numero("pbf_sessao_inatividade_min", SESSAO_PBF_INATIVIDADE_MIN_PADRAO, 5, 240) * 60;
}

long long verificacao_da_tv_s() {
  return detail::_numero("tv_verificacao_horas", VERIFICACAO_TV_HORAS_PADRAO, 1, 72) * 3600;
}

std::string mascarar_nis(const Json& nis) {
  const std::string d = auth::digitos(nis);
  // This early return also keeps the unsigned d.size() - 4 below from wrapping. An 11-digit number
  // becomes seven asterisks and its last four digits.
  if (d.size() <= 4) return d;
  return std::string(d.size() - 4, '*') + d.substr(d.size() - 4);
}

auth::Fields campos_pbf(const std::string& base, const CamposAuditoria& c) {
  const Json cliente = detail::_cliente_da_base(base);
  auth::Fields f;
  f.login = c.cpf_mascara;
  f.nome = c.nome;
  f.id_cliente = cliente.contains("id_cliente") ? cliente["id_cliente"] : Json();
  f.cliente = cliente.contains("nome") ? cliente["nome"] : Json("");
  f.alias = cliente.contains("alias") ? cliente["alias"] : Json("");
  f.pagina = "VUR id Ovave (consulta pública)";
  f.config = "pbf_saude";
  f.ip = c.ip;
  f.detalhe = c.detalhe;
  f.estrito = c.estrito;
  return f;
}

void auditar_pbf(const std::string& acao, const std::string& base, const CamposAuditoria& c) {
  auth::record(acao, campos_pbf(base, c));
}

Json entrar_profissional(const std::string& base, const Json& dados, const std::string& ip, const std::string& agente) {
  const std::string sufixo = db::safe_base_suffix(base);
  // A filled "website" field is answered as a captcha refusal before any counter is touched.
  if (!common::strip(campo(dados, "website")).empty()) {
    throw Recusa("captcha_invalido", "Não foi possível confirmar que você não é um robô. Tente de novo.");
  }
  // Comes before the challenge, so attempts that fail the challenge count against the address too.
  recusar_se_excedeu("pbf_entrada_ip", chave_de_endereco(ip), sufixo);
  verificar_captcha("pbf", sufixo, dados);
  const std::string cpf = auth::digitos(dados.is_object() && dados.contains("cpf") ? dados["cpf"] : Json());
  if (!auth::cpf_valido(cpf)) throw Recusa("dados_invalidos", "Confira o CPF: o número informado não é válido.");
  const Json nome = dados.is_object() && dados.contains("nome") ? dados["nome"] : Json();
  // The same two-word rule as in nomes_conferem, applied early so that an incomplete name does not
  // count as a failure of that CPF.
  if (palavras(normalizar_nome(nome)) < 2) {
    throw Recusa("dados_invalidos", "Informe o nome completo, como está no seu cadastro.");
  }
  // The base is part of the key, so failures in one municipality do not lock the same CPF in
  // another.
  const std::string chave_cpf = chave_hash("cpf-pbf", sufixo + "|" + cpf);
  // Must exist before the lookup and be settled after it by falhou or conferiu. When the lookup
  // throws, neither is called.
  ReservaDeFalha tentativa("pbf_entrada_falha_cpf", chave_cpf, sufixo);
  if (const long long espera = tentativa.espera()) {
    throw Recusa("limite_excedido", mensagem_de_espera(espera), 429, static_cast<int>(espera));
  }
  const std::string mascara = auth::cpf_mascara(cpf);
  const auto profissional = conferir_profissional(sufixo, nome, cpf);
  if (!profissional) {
    tentativa.falhou();
    auditar_pbf("pbf_recusa", sufixo, {mascara, "", ip, "dados não conferem ou sem lotação ativa", false});
    // An unknown CPF and a wrong name get this same answer, so it does not tell whether the CPF is
    // registered.
    throw Recusa("nao_confere", MENSAGEM_RECUSA_PBF);
  }
  tentativa.conferiu();
  const long long validade = validade_da_sessao_pbf_s();
  OpcoesSessao o;
  o.rotulo = texto(*profissional, "nome");
  o.cpf_hash = auth::cpf_hash(Json(sufixo), Json(cpf));
  o.cpf_mascara = mascara;
  o.ip = ip;
  o.agente = agente;
  o.validade_s = validade;
  o.inatividade_s = inatividade_da_sessao_pbf_s();
  const std::string token = criar_sessao(TIPO_PBF, sufixo, texto(*profissional, "prof_id"), o);
  // Written after criar_sessao, so a session that could not be created leaves no entry row.
  auditar_pbf("pbf_entrada", sufixo, {mascara, o.rotulo, ip, "sessão aberta", false});
  return Json{{"token", token}, {"profissional", {{"nome", o.rotulo}, {"cpf_mascara", mascara}}}, {"validade_s", validade}};
}

}  // namespace quorvel::public_portal
