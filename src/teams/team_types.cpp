/*
 * Turns a team's raw type code, name and saved answer into a profile, and stores and reads those
 * answers. classificar_tipo maps the code to a family through the documented tables, and
 * resolver_perfil then picks a profile from the family, the answer, the 20-hour list and hints in
 * the name. Inputs pass through _texto first, so that codes, INEs and keys compare equal whatever
 * blanks surround them. Answers live as one JSON object per client; gravar_resposta replaces it
 * under a row lock, after the published results have been frozen. The applied profiles come from a
 * separate snapshot per period and do not influence the resolution.
 */
#include "teams/team_types.hpp"

// Must come before the include: pcre2.h uses it to map the generic names, such as pcre2_compile,
// to the 8-bit library that works on UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "db/db.hpp"
#include "teams/profile_snapshot.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"

namespace quorvel::teams {

namespace {

// Pattern of the weekly hours written in a normalised team name.
constexpr std::string_view RX_CARGA_NO_NOME = R"((?<![0-9])(20|30|40)\s*h(?![a-z]))";

// Text form of a text, trimmed (Unicode white space).
std::string _texto(std::string_view valor) {
  // front() and back() below are undefined on an empty view, so this test has to come first.
  if (valor.empty()) return "";
  // Fast path for plain ASCII blanks; Unicode white space goes through strip.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Plain char may be signed, which would make bytes of 0x80 and above negative and let them pass
  // the ASCII comparison.
  const unsigned char first = static_cast<unsigned char>(valor.front());
  const unsigned char last = static_cast<unsigned char>(valor.back());
  if (first < 0x80 && last < 0x80 && !ascii_space(valor.front()) && !ascii_space(valor.back()) && first > 0x1F &&
      last > 0x1F)
    return std::string(valor);
  return common::strip(valor);
}

// Text form of any value, trimmed; null, false, 0 and "" give "".
std::string _texto(const Json& valor) {
  // Strings skip the truthiness test: the text "0" stays "0", whereas the number 0 becomes "".
  if (valor.is_string()) return _texto(std::string_view(valor.get_ref<const std::string&>()));
  if (!json::truthy(valor)) return "";
  return common::strip(common::to_text(valor));
}

// The client's suffix without leading underscores ("Base vazia." when nothing is left).
std::string _base_sem_sublinhado(const Json& base) {
  std::string s = db::safe_base_suffix(common::to_text(base));
  const auto primeiro = s.find_first_not_of('_');
  return primeiro == std::string::npos ? std::string() : s.substr(primeiro);
}

const icu::Normalizer2& nfkd() {
  // ICU owns this shared instance, so it is never deleted here. If the initialiser throws, the
  // static stays unset and the next call tries again.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU: normalizador NFKD indisponivel");
    return n;
  }();
  return *instance;
}

// The hours pattern, compiled once for the life of the process.
class Padrao {
public:
  explicit Padrao(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (!code_) throw std::runtime_error("equipe_tipos: expressao invalida");
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional speed-up; the interpreter serves without it
  }
  ~Padrao() { pcre2_code_free(code_); }
  // The object owns the compiled pattern, and a copy would free the same pointer twice.
  Padrao(const Padrao&) = delete;
  Padrao& operator=(const Padrao&) = delete;

  // The first group of the leftmost match, or none.
  std::optional<std::string> primeiro_grupo(const std::string& subject) const {
    struct Liberar {
      void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
    };
    // One Padrao serves all threads. Matching leaves the compiled code untouched but writes to the
    // match data, so each thread keeps its own block.
    thread_local std::unique_ptr<pcre2_match_data, Liberar> dados;
    thread_local const pcre2_code* dono = nullptr;
    // The block is sized for one pattern, so it is rebuilt when this thread last used it with a
    // different one.
    if (!dados || dono != code_) {
      dados.reset(pcre2_match_data_create_from_pattern(code_, nullptr));
      dono = code_;
    }
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               dados.get(), nullptr);
    // pcre2_match returns the highest matched group plus one, or a negative number for no match or
    // an error. Anything under 2 therefore means that group 1 holds nothing.
    if (rc < 2) return std::nullopt;
    // The vector holds start and end offsets in pairs: entries 0 and 1 are the whole match, 2 and
    // 3 the first group.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(dados.get());
    return subject.substr(ov[2], ov[3] - ov[2]);
  }

private:
  pcre2_code* code_ = nullptr;
};

const Padrao& rx_carga_no_nome() {
  static const Padrao padrao(RX_CARGA_NO_NOME);
  return padrao;
}

// Works on any table whose rows have `chave` and `rotulo`. The first equal key wins, and the
// result is a view of the table's text, not a copy.
template <class Tabela>
std::optional<std::string_view> rotulo_em(const Tabela& tabela, std::string_view chave) {
  for (const auto& linha : tabela) {
    if (linha.chave == chave) return linha.rotulo;
  }
  return std::nullopt;
}

bool contem(std::span<const std::string_view> lista, std::string_view chave) {
  for (auto item : lista) {
    if (item == chave) return true;
  }
  return false;
}

// Keeps the order of the option table; a key without a short label is still offered, with an empty
// one.
std::vector<std::pair<std::string, std::string>> opcoes_rotuladas(std::span<const std::string_view> lista) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(lista.size());
  for (auto chave : lista) out.emplace_back(std::string(chave), std::string(rotulo_curto(chave).value_or("")));
  return out;
}

std::string rotulo_curto_texto(std::string_view chave) { return std::string(rotulo_curto(chave).value_or("")); }

// A missing list, a value that is not an array or an empty INE counts as not listed, so the caller
// falls back to its default.
bool na_lista_20h(const std::string& ine, const Json* lista) {
  if (ine.empty() || !lista || !lista->is_array()) return false;
  for (const auto& item : *lista) {
    if (_texto(item) == ine) return true;
  }
  return false;
}

}  // namespace

// ----------------------------------------------------------------- look-ups

const TipoDocumentado* tipo_documentado(std::string_view codigo) {
  for (const auto& t : TIPOS_DOCUMENTADOS) {
    if (t.codigo == codigo) return &t;
  }
  return nullptr;
}

std::optional<std::string_view> dica_legada(std::string_view codigo) {
  for (const auto& d : TIPOS_LEGADOS_DICA) {
    if (d.codigo == codigo) return d.dica;
  }
  return std::nullopt;
}

// None means that the family has no entry in the table, which callers read as having nothing to
// confirm.
std::optional<std::span<const std::string_view>> opcoes_da_familia(std::string_view familia) {
  for (const auto& f : OPCOES_POR_FAMILIA) {
    if (f.familia == familia) return f.opcoes;
  }
  return std::nullopt;
}

std::optional<std::string_view> rotulo_perfil(std::string_view chave) { return rotulo_em(ROTULOS_PERFIL, chave); }
std::optional<std::string_view> rotulo_curto(std::string_view chave) { return rotulo_em(ROTULOS_CURTOS, chave); }

// Accepts a key offered by any family, without tying it to a team's type; resposta_valida makes
// that narrower check.
bool chave_conhecida(std::string_view chave) {
  for (const auto& f : OPCOES_POR_FAMILIA) {
    if (contem(f.opcoes, chave)) return true;
  }
  return false;
}

// ----------------------------------------------------------------- classification

std::string normalizar(const Json& texto) { return normalizar_texto(_texto(texto)); }

// Reduces a text to lower-case ASCII letters and digits with single blanks between words, so that
// labels and names compare regardless of accents, case and punctuation. " Saúde - 01 " becomes
// "saude 01".
std::string normalizar_texto(std::string_view entrada) {
  const std::string base = _texto(entrada);
  bool ascii = true;
  for (unsigned char c : base) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string kept;
  if (ascii) {
    kept = base;
  } else {
    UErrorCode status = U_ZERO_ERROR;
    // NFKD splits an accented letter into its base letter and a combining mark, and turns
    // compatibility forms into plain ones: "ú" becomes "u" plus a mark, "º" becomes "o".
    const icu::UnicodeString decomposed = nfkd().normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(base.data(), static_cast<int32_t>(base.size()))), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU: falha ao decompor o texto");
    kept.reserve(base.size());
    for (int32_t i = 0; i < decomposed.length(); ++i) {
      const char16_t u = decomposed.charAt(i);
      // Keeps the base letters and drops the marks along with everything else outside ASCII.
      // Surrogate halves are above this limit too, so they are never cut into stray bytes.
      if (u < 0x80) kept.push_back(static_cast<char>(u));
    }
  }
  std::string out;
  out.reserve(kept.size());
  bool blank = false;
  for (char ch : kept) {
    char c = ch;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The blank is written only when another letter or digit follows, which avoids leading,
      // trailing and doubled blanks.
      if (blank && !out.empty()) out.push_back(' ');
      blank = false;
      out.push_back(c);
    } else {
      blank = true;
    }
  }
  return out;
}

TipoEquipe classificar_tipo(const Json& nu_ms, const Json& sigla, const Json& /*nome_tipo*/) {
  TipoEquipe tipo;
  tipo.nu_ms = _texto(nu_ms);
  // A documented code settles the family alone; the acronym is not consulted for it.
  if (const TipoDocumentado* doc = tipo_documentado(tipo.nu_ms)) {
    tipo.familia = std::string(doc->familia);
    tipo.rotulo = std::string(doc->rotulo);
    tipo.documentado = true;
    return tipo;
  }
  const std::string acronimo = _texto(sigla);
  // The legacy hint adds an explanation to the notice but does not change the family, which stays
  // unforeseen.
  const std::string dica = std::string(dica_legada(tipo.nu_ms).value_or(""));
  tipo.familia = std::string(FAMILIA_NAO_PREVISTA);
  tipo.documentado = false;
  if (!tipo.nu_ms.empty()) {
    // For an unlisted code 99 with acronym ABC the label reads "Tipo não previsto (99 · ABC)";
    // without an acronym the separator is left out as well.
    tipo.rotulo = "Tipo não previsto (" + tipo.nu_ms + (acronimo.empty() ? "" : " · " + acronimo) + ")";
    tipo.aviso = "Tipo " + tipo.nu_ms + (acronimo.empty() ? "" : " (" + acronimo + ")") + " não consta das normas lidas" +
                 (dica.empty() ? "" : ": " + dica) + ". O Quorvel não avalia esta equipe.";
  } else {
    tipo.rotulo = "Tipo não informado";
    tipo.aviso = "A equipe não tem tipo no cadastro do e-SUS; o Quorvel não a avalia.";
  }
  return tipo;
}

bool nome_sugere_esfr(const Json& nome_equipe, const Json& sigla_tipo) {
  // Name and acronym are joined with a blank so that the end of one and the start of the other
  // cannot form a stem. The search is for substrings, so a stem also matches inside a longer word.
  const std::string alvo = normalizar_texto(_texto(nome_equipe) + " " + _texto(sigla_tipo));
  for (auto radical : PALAVRAS_ESFR) {
    if (alvo.find(radical) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> carga_sugerida_pelo_nome(const Json& nome_equipe) {
  // Runs on the normalised name, which is why the pattern needs lower case only. "Equipe 30H"
  // gives "30"; "130h" fails on the digit before and "30 horas" on the letter after the h.
  return rx_carga_no_nome().primeiro_grupo(normalizar(nome_equipe));
}

// Returns the weekly hours and whether they rest on a chosen modality (true) or on the name or the
// default (false).
std::pair<std::string, bool> carga_horaria_esb(const Json& nome_equipe, const Json& modalidade) {
  const std::string escolhida = _texto(modalidade);
  if (auto horas = rotulo_em(CARGA_POR_MODALIDADE_ESB, escolhida)) return {std::string(*horas), true};
  // Reached by esb_ keys that the hours table does not list: the modality is still a choice, so 40
  // counts as confirmed.
  if (escolhida.rfind("esb_", 0) == 0) return {"40", true};
  const auto sugerida = carga_sugerida_pelo_nome(nome_equipe);
  // Only 20 and 30 are taken from the name. A name with 40h ends in the default below, with the
  // same result.
  if (sugerida && (*sugerida == "20" || *sugerida == "30")) return {*sugerida, false};
  return {"40", false};
}

bool resposta_valida(std::string_view familia, const Json& chave) {
  // An empty key or a family without options is not valid unless the table itself lists it;
  // gravar_resposta handles removal before calling this.
  const auto opcoes = opcoes_da_familia(familia);
  return opcoes && contem(*opcoes, _texto(chave));
}

// Derives the family from the key alone. The esb_ and emulti_ groups are recognised by prefix, so
// keys missing from the option tables still get their family.
std::string familia_do_perfil(const Json& chave) {
  const std::string k = _texto(chave);
  if (k == PERFIL_ESF_40 || k == PERFIL_ESFR_40) return std::string(FAMILIA_ESF);
  if (k == PERFIL_EAP_20 || k == PERFIL_EAP_30) return std::string(FAMILIA_EAP);
  if (k.rfind("esb_", 0) == 0) return std::string(FAMILIA_ESB);
  if (k.rfind("emulti_", 0) == 0) return std::string(FAMILIA_EMULTI);
  if (contem(OPCOES_ECR, k)) return std::string(FAMILIA_ECR);
  if (contem(OPCOES_EAPP, k)) return std::string(FAMILIA_EAPP);
  return std::string(FAMILIA_NAO_PREVISTA);
}

// The code follows the profile, not the registered type: a team registered as 70 whose profile is
// of the EAP family yields "76". Other families keep `padrao`.
std::string tipo_ms_do_perfil(const Json& chave, const Json& padrao) {
  const std::string familia = familia_do_perfil(chave);
  if (familia == FAMILIA_ESF) return "70";
  if (familia == FAMILIA_EAP) return "76";
  return _texto(padrao);
}

// ----------------------------------------------------------------- answers

Respostas ler_respostas(const Json& valor) {
  Json parsed;
  // Points at the argument or, when that is text, at the parsed copy, which is declared outside
  // the block so that it outlives the pointer's use.
  const Json* alvo = &valor;
  if (valor.is_string()) {
    const std::string bruto = common::strip(valor.get_ref<const std::string&>());
    if (bruto.empty()) return Json::object();
    parsed = quorvel::json::parse_or_discarded(bruto);
    // Unreadable text counts as no answers instead of raising an error.
    if (parsed.is_discarded()) return Json::object();
    alvo = &parsed;
  }
  Respostas out = Json::object();
  if (!alvo->is_object()) return out;
  for (auto it = alvo->begin(); it != alvo->end(); ++it) {
    const std::string ine = _texto(std::string_view(it.key()));
    const std::string chave = _texto(it.value());
    // Entries with an unknown key or a blank INE are dropped. If two stored keys trim to the same
    // INE, the later one wins.
    if (!ine.empty() && chave_conhecida(chave)) out[ine] = chave;
  }
  return out;
}

Respostas carregar_respostas(const Json& base) {
  std::optional<db::Row> row;
  try {
    row = db::fetch_one("SELECT equipes_perfil FROM public.cd_clientes WHERE base = $1 LIMIT 1", {_base_sem_sublinhado(base)});
  } catch (...) {
    // A failed read looks the same to the caller as a client without answers, so a listing can
    // still be built. gravar_resposta does its own read, where errors do propagate.
    return Json::object();
  }
  if (!row) return Json::object();
  return ler_respostas((*row)["equipes_perfil"]);
}

// Adds, replaces or, for an empty key, removes one team's answer and returns the full set as
// stored. The caller supplies the family, having worked it out from the team's type.
Respostas gravar_resposta(const Json& base, const Json& nu_ine, const Json& chave, std::string_view familia) {
  const std::string ine = _texto(nu_ine);
  if (ine.empty()) throw common::InvalidValue("Equipe não informada.");
  const std::string resposta = _texto(chave);
  // An empty answer means removal, so it skips the check against the family's options.
  if (!resposta.empty() && !resposta_valida(familia, resposta))
    throw common::InvalidValue("Opção inválida para o tipo desta equipe.");
  const std::string sufixo = _base_sem_sublinhado(base);

  Respostas gravadas = Json::object();
  db::cursor(true, [&](db::Cursor& cur) {
    // The whole object is rewritten below, so two concurrent saves without this lock could each
    // lose the other's answer. It is also the lock that preservar_publicados expects its caller to
    // hold.
    cur.execute("SELECT equipes_perfil FROM public.cd_clientes WHERE base = $1 LIMIT 1 FOR UPDATE", {sufixo});
    auto row = cur.fetchone();
    if (!row) throw common::InvalidValue("Cliente não encontrado.");
    // Freeze the published results with the profiles in force before this change.
    teams::preservar_publicados(cur, sufixo);
    // Only entries that pass ler_respostas are carried over, so unknown keys disappear from the
    // column at the next save.
    const Respostas atuais = ler_respostas((*row)["equipes_perfil"]);
    // Json here keeps insertion order; going through a map makes the stored text sorted by INE,
    // whatever the order of the saves.
    std::map<std::string, std::string> ordenadas;
    for (auto it = atuais.begin(); it != atuais.end(); ++it) ordenadas[it.key()] = it.value().get<std::string>();
    if (!resposta.empty()) {
      ordenadas[ine] = resposta;
    } else {
      ordenadas.erase(ine);
    }
    for (const auto& [k, v] : ordenadas) gravadas[k] = v;
    cur.execute("UPDATE public.cd_clientes SET equipes_perfil = $1 WHERE base = $2", {json::dumps(gravadas), sufixo});
  });
  return gravadas;
}

// ----------------------------------------------------------------- resolution

PerfilEquipe resolver_perfil(const Json& nu_ms, const Json& nu_ine, const Json& nome_equipe,
                             const ResolverOpcoes& opcoes) {
  const TipoEquipe tipo = classificar_tipo(nu_ms, opcoes.sigla_tipo, opcoes.nome_tipo);
  const std::string ine = _texto(nu_ine);
  std::optional<std::string> resposta;
  if (!ine.empty() && opcoes.respostas && opcoes.respostas->is_object()) {
    auto it = opcoes.respostas->find(ine);
    if (it != opcoes.respostas->end() && it->is_string()) resposta = it->get<std::string>();
  }
  const auto lista = opcoes_da_familia(tipo.familia);
  // An answer that the type's family does not offer is ignored, for instance one saved before the
  // team changed type, and the team falls back to its default.
  const bool valida = lista && resposta && !resposta->empty() && contem(*lista, *resposta);

  PerfilEquipe p;
  p.tipo = tipo;
  if (lista) p.opcoes = opcoes_rotuladas(*lista);
  p.alteravel = true;
  const std::string& fam = tipo.familia;

  if (fam == FAMILIA_ESF || fam == FAMILIA_EAP) {
    if (valida) {
      // The family comes from the answer and may differ from that of the type, which stays
      // available in p.tipo.
      p.familia = familia_do_perfil(*resposta);
      p.chave = *resposta;
      p.rotulo = rotulo_curto_texto(*resposta);
      p.confirmado = true;
    } else if (fam == FAMILIA_EAP) {
      // Without a valid answer the 20-hour list decides; a team that is not on it gets the 30-hour
      // profile. Either way it counts as confirmed.
      const std::string_view chave = na_lista_20h(ine, opcoes.eap20_ines) ? PERFIL_EAP_20 : PERFIL_EAP_30;
      p.familia = std::string(FAMILIA_EAP);
      p.chave = std::string(chave);
      p.rotulo = rotulo_curto_texto(chave);
      p.confirmado = true;
    } else if (nome_sugere_esfr(nome_equipe, opcoes.sigla_tipo)) {
      // The name is just a hint, so the profile is proposed but left unconfirmed, and `pergunta`
      // asks for an answer. A valid answer takes the first branch and ends the question.
      p.familia = std::string(FAMILIA_ESF);
      p.chave = std::string(PERFIL_ESFR_40);
      p.rotulo = rotulo_curto_texto(PERFIL_ESFR_40);
      p.confirmado = false;
      p.pergunta = true;
    } else {
      p.familia = std::string(FAMILIA_ESF);
      p.chave = std::string(PERFIL_ESF_40);
      p.rotulo = rotulo_curto_texto(PERFIL_ESF_40);
      p.confirmado = true;
    }
    return p;
  }
  if (fam == FAMILIA_ECR || fam == FAMILIA_EAPP) {
    p.familia = fam;
    if (valida) {
      p.chave = *resposta;
      p.rotulo = rotulo_curto_texto(*resposta);
      p.confirmado = true;
    } else {
      // No default exists for these families: `chave` stays unset until a modality is confirmed,
      // and the notice says that no value is calculated meanwhile.
      p.rotulo = tipo.rotulo + " — modalidade não confirmada";
      p.pergunta = true;
      p.aviso = "Confirme a modalidade da " + tipo.rotulo + ": sem ela o Quorvel não calcula valor para a equipe.";
    }
    return p;
  }
  // From here on the family is fixed by the type and an answer has no effect, so the row is marked
  // as not changeable.
  p.alteravel = false;
  p.rotulo = tipo.rotulo;
  if (fam == FAMILIA_ESB || fam == FAMILIA_EMULTI) {
    p.familia = fam;
    p.confirmado = true;
    return p;
  }
  p.familia = std::string(FAMILIA_NAO_PREVISTA);
  p.aviso = tipo.aviso;
  return p;
}

Json como_dict(const PerfilEquipe& perfil) {
  Json opcoes = Json::array();
  for (const auto& [chave, rotulo] : perfil.opcoes) opcoes.push_back(Json{{"chave", chave}, {"rotulo", rotulo}});
  return Json{{"familia", perfil.familia},
              {"chave", perfil.chave ? Json(*perfil.chave) : Json(nullptr)},
              {"rotulo", perfil.rotulo},
              {"confirmado", perfil.confirmado},
              {"pergunta", perfil.pergunta},
              {"alteravel", perfil.alteravel},
              {"aviso", perfil.aviso},
              {"opcoes", std::move(opcoes)}};
}

std::optional<std::string> perfil_do_tipo_carregado(const Json& tipo_equipe) {
  // The short labels are normalised once, on the first call, so that each look-up normalises only
  // its own input.
  static const std::vector<std::pair<std::string, std::string>> normalizados = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : ROTULOS_CURTOS) out.emplace_back(normalizar_texto(r.rotulo), std::string(r.chave));
    return out;
  }();
  const std::string alvo = normalizar(tipo_equipe);
  // A blank type must not be compared, or it could match a label that normalises to nothing.
  if (alvo.empty()) return std::nullopt;
  for (const auto& [rotulo, chave] : normalizados) {
    // The whole normalised label has to match; a partial match gives none. If two labels normalise
    // alike, the first in the table wins.
    if (rotulo == alvo) return chave;
  }
  return std::nullopt;
}

// ----------------------------------------------------------------- applied-profile snapshot

namespace detail {

std::optional<Json> _carregar_snapshot(const Json& base, const Json& quad) {
  // Keeps any leading underscores, unlike the look-ups in cd_clientes, which remove them.
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  auto row = db::fetch_one(
      "SELECT state FROM public.orvalis_360_controle"
      " WHERE base = $1 AND painel = 'orvalis_360' AND report = 'equipes_perfil' AND quadrimestre = $2 LIMIT 1",
      {sufixo, _texto(quad)});
  if (!row) return std::nullopt;
  const Json& state = (*row)["state"];
  // The column may come back as parsed JSON or as text. Text that does not parse to an object
  // counts as no snapshot.
  if (state.is_object()) return state;
  if (!state.is_string()) return std::nullopt;
  Json parsed = quorvel::json::parse_or_discarded(state.get_ref<const std::string&>());
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace detail

std::optional<Json> carregar_perfis_aplicados(const Json& base, const Json& quad) {
  const auto state = detail::_carregar_snapshot(base, quad);
  if (!state) return std::nullopt;
  auto it = state->find("aplicados");
  // None tells listar to fall back to the results cache, whereas an empty object means that a
  // snapshot exists.
  if (it == state->end() || !it->is_object()) return std::nullopt;
  Json out = Json::object();
  for (auto m = it->begin(); m != it->end(); ++m) {
    const std::string ine = _texto(std::string_view(m.key()));
    const std::string chave = _texto(m.value());
    // Null or blank profiles are left out, so a key present in the result always has a non-empty
    // value.
    if (!ine.empty() && !chave.empty()) out[ine] = chave;
  }
  return out;
}

}  // namespace quorvel::teams
