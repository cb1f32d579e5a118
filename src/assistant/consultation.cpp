/*
 * Builds the indicator context of one patient for an identified professional and validates the
 * question asked about it. _contexto first settles who is asking and how often, then checks the
 * patient data sent by the page, audits the access, compares that data with the loaded records and
 * builds the context. Special-team cards are appended before the scope filter runs, so the filter
 * sees the whole result. A question uses the same path as a plain context request and differs in
 * its audit action.
 */
#include "assistant/consultation.hpp"

#include <regex>

#include "assistant/answer_engine.hpp"
#include "assistant/assistant_session.hpp"
#include "assistant/professional_scope.hpp"
#include "assistant/settings.hpp"
#include "assistant/special_context.hpp"
#include "auth/person_keys.hpp"
#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/patient_context.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/identity.hpp"

namespace quorvel::assistant {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PACIENTE_INVALIDO = "Não foi possível confirmar o paciente deste atendimento.";
constexpr const char* IDENTITY_TABLE = "tb_dados_vinculo_acomp_talvane";

std::string text_of(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  return common::to_text(record[key]);
}

// Counts runs between plain spaces, which is why the caller passes a normalized name: "ANA MARIA"
// gives 2.
std::size_t words(const std::string& text) {
  std::size_t n = 0;
  bool in = false;
  for (char c : text) {
    if (c == ' ') {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

bool has_groups(const Json& escopo) {
  return escopo.is_object() && escopo.contains("grupos") && escopo["grupos"].is_array() && !escopo["grupos"].empty();
}

// The special-team and eMulti cards and their warnings, appended to the
// context; a failure leaves one fixed warning in their place and never fails
// the request.
void add_special_teams(Json& context, const std::string& base, const Json& identity, const std::string& documento,
                       const Json& escopo) {
  Json cards = Json::array();
  Json warnings = Json::array();
  try {
    // Hands the context's own quadrimestre to the special indicators so that both speak of the
    // same period; it stays empty when the context has none.
    std::optional<std::string> quad;
    if (context.contains("quadrimestre") && context["quadrimestre"].is_string()) {
      quad = context["quadrimestre"].get<std::string>();
    }
    std::tie(cards, warnings) = indicadores_especiais(base, identity, documento, escopo, quad);
  } catch (const std::exception& e) {
    log::channel(LOG_CHANNEL)->warn("Assistente SOAP: indicadores especiais indisponíveis ({})", nome_do_tipo(e));
    // Cards are reset as well, so the answer holds either the special indicators or the fixed
    // warning.
    cards = Json::array();
    warnings = Json::array({"Indicadores de equipes especiais indisponíveis nesta consulta; confirme no painel do "
                            "Quorvel."});
  }
  // The context may lack these lists or hold another type there, and push_back needs an array.
  for (const char* key : {"indicadores", "warnings"}) {
    if (!context.contains(key) || !context[key].is_array()) context[key] = Json::array();
  }
  for (auto& c : cards) context["indicadores"].push_back(std::move(c));
  for (auto& w : warnings) context["warnings"].push_back(std::move(w));
}

bool codes_include(const Json& escopo, const char* code) {
  if (!escopo.is_object() || !escopo.contains("codigos") || !escopo["codigos"].is_array()) return false;
  for (const auto& c : escopo["codigos"]) {
    // Exact comparison, so a code in another letter case does not count.
    if (c == code) return true;
  }
  return false;
}

}  // namespace

// Only text is a question: a flag, a number, a list or null sent in its place
// is a question left unwritten, never the text of that value.
std::string _validar_pergunta(const Json& pergunta) {
  const std::string text = pergunta.is_string() ? pergunta.get<std::string>() : "";
  std::size_t chars = 0;
  // Counts code points rather than bytes, so accented letters do not shorten the 500 allowed.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars > 500) throw AssistenteErro("A pergunta deve ter até 500 caracteres.", 422, "pergunta_invalida");
  // The upper limit applies to the text as sent and the lower one to its normalized form, so
  // padding cannot make up the three bytes required.
  const std::string normal = public_portal::normalizar_nome(Json(text));
  if (normal.size() < 3) {
    throw AssistenteErro("Escreva uma pergunta sobre os indicadores deste paciente.", 422, "pergunta_invalida");
  }
  return normal;
}

Json _contexto(const http::Request& request, const Json& cliente, const Json& dados, bool pergunta) {
  // Comes first: without a live session nothing about the patient is read, and the limits below
  // need the session's token hash.
  const Json sessao = _sessao(request, cliente);
  const std::string base = db::safe_base_suffix(text_of(cliente, "base"));
  const std::string ip = public_portal::ip_do_cliente(request);
  // Two separate limits, one per session and one per address, so opening several sessions does not
  // escape the second.
  public_portal::recusar_se_excedeu("pec_assistente_consulta_sessao",
                                    public_portal::chave_hash("sessao-pec", text_of(sessao, "token_hash")), base);
  public_portal::recusar_se_excedeu("pec_assistente_consulta_ip", public_portal::chave_de_endereco(ip), base);

  const std::string atendimento = common::strip(text_of(dados, "atendimento_id"));
  const Json paciente = dados.is_object() && dados.contains("paciente") && dados["paciente"].is_object()
                            ? dados["paciente"]
                            : Json::object();
  const std::string nome = common::strip(text_of(paciente, "nome"));
  const std::string cpf = auth::digitos(paciente.value("cpf", Json()));
  const std::string cns = auth::digitos(paciente.value("cns", Json()));
  std::string documento;
  // A valid CPF wins over the CNS as the document searched for; with neither, documento stays
  // empty and the request is refused below.
  if (cpf.size() == 11 && auth::cpf_valido(cpf)) {
    documento = cpf;
  } else if (cns.size() == 15) {
    documento = cns;
  }
  // One to 18 digits without a leading zero, which fits a 64-bit integer; "0" and "007" are
  // refused.
  static const std::regex atendimento_re("^[1-9][0-9]{0,17}$");
  std::size_t name_chars = 0;
  for (unsigned char c : nome) name_chars += (c & 0xC0) != 0x80;
  // A number that was sent must be well formed even when the other one is used: an invalid CPF
  // beside a 15-digit CNS is still refused. The name needs two words because it is compared with
  // the loaded one further on.
  if (!std::regex_match(atendimento, atendimento_re) || name_chars > 160 ||
      words(public_portal::normalizar_nome(Json(nome))) < 2 || documento.empty() ||
      (!cpf.empty() && !auth::cpf_valido(cpf)) || (!cns.empty() && cns.size() != 15)) {
    throw AssistenteErro(PACIENTE_INVALIDO, 422, "paciente_invalido");
  }
  // Written before the records are read, so an attempt that ends in a mismatch is audited too. The
  // document goes in masked.
  _auditar(pergunta ? "pec_assistente_pergunta" : "pec_assistente_contexto", cliente, request,
           text_of(sessao, "nome"), "atendimento=" + atendimento + ";doc=" + patient::mask_document(Json(documento)));

  const std::string table = db::client_table_name(IDENTITY_TABLE, base);
  std::optional<Json> identity;
  // A client base without this table leaves identity empty, and the steps that depend on it, the
  // CPF and CNS comparison and the special-team cards, are skipped.
  if (db::table_exists(table)) identity = patient::fetch_identity(table, documento);
  // The loaded record has two CNS fields and a match with either is enough. With one number sent
  // there is nothing to cross-check.
  if (!cpf.empty() && !cns.empty() && identity) {
    if (cns != auth::digitos(identity->value("nu_cns", Json())) &&
        cns != auth::digitos(identity->value("nu_cns_cidadao", Json()))) {
      throw AssistenteErro("CPF e CNS não pertencem ao mesmo paciente na carga.", 409, "paciente_divergente");
    }
  }
  const Json escopo = sessao.contains("escopo") ? sessao["escopo"] : Json::object();
  patient::ContextOptions options;
  options.professional_document = text_of(sessao, "cns_profissional");
  // PBF data is requested from the builder when the professional's scope lists that code.
  options.include_pbf = codes_include(escopo, "PBF");
  Json context = patient::build_patient_indicator_context(base, documento, options);
  const Json cidadao = context.is_object() && context.contains("cidadao") ? context["cidadao"] : Json();
  // The name is compared when the context brings a citizen record, which catches a document that
  // belongs to someone other than the patient on screen.
  if (cidadao.is_object() && !cidadao.empty() &&
      !public_portal::nomes_conferem(Json(nome), {cidadao.value("nome", Json(""))})) {
    throw AssistenteErro("Os dados do paciente não conferem com a carga. Confirme o atendimento.", 409,
                         "paciente_divergente");
  }
  if (identity && has_groups(escopo)) add_special_teams(context, base, *identity, documento, escopo);
  // Must stay the last step: whatever is appended to the context after it would reach the answer
  // without passing the professional's scope.
  return filtrar_contexto(context, escopo);
}

}  // namespace quorvel::assistant
