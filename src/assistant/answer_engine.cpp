/*
 * Answers a question about a patient's indicators with fixed texts and, in some cases, a language
 * model. responder drives the path: preparar_fatos reduces the raw context to known codes and
 * counts, intencao and foco_pratica find what is asked, and fallback writes the deterministic
 * text. That text is ready before the model is called and stands whenever the key is missing, the
 * call fails or validar_resposta rejects the reply. The key reader and the timeouts are
 * process-wide slots, each behind its own mutex; the tables are built once on first use.
 */
#include "assistant/answer_engine.hpp"

#include <cxxabi.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "common/text.hpp"
#include "db/db.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "patient/practice_catalogues.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pattern.hpp"
#include "platform/utf8.hpp"
#include "routing/digits.hpp"
#include "routing/model_service.hpp"

namespace quorvel::assistant {

namespace {

constexpr const char* LOGGER = "app.pec_assistente_groq";

// The text of a field: "" for a value that counts as empty, else its text form.
std::string text_of(const Json& value) { return json::truthy(value) ? common::to_text(value) : std::string(); }
// A value that is not an object, a missing key and an empty value all read as "", so callers need
// no separate checks.
std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(*it);
}

// The root locale keeps the result independent of the machine's language; under Turkish rules, for
// instance, "i" would not become "I" and code lookups would miss.
std::string upper(std::string_view value) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Counts the bytes that are not UTF-8 continuation bytes: "não" has four bytes and counts as three
// characters.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Catalogue practices of an upstream configuration.
Json practices_of(const Json& praticas) {
  Json out = Json::object();
  for (auto it = praticas.begin(); it != praticas.end(); ++it) {
    out[upper(it.key())] = Json{{"descricao", common::to_text(it.value().at("descricao"))},
                                {"registro", common::to_text(it.value().at("registro"))}};
  }
  return out;
}

void add_configs(Json& cat, const Json& configs) {
  for (const auto& config : configs) {
    // A config without a filled `praticas` must have a single `pratica`, which becomes practice
    // "A". When both are missing, at() throws while the catalogue is being built.
    Json praticas = config.contains("praticas") && json::truthy(config["praticas"])
                        ? config["praticas"]
                        : Json{{"a", config.at("pratica")}};
    cat[upper(common::to_text(config.at("codigo")))] =
        Json{{"nome", common::to_text(config.at("nome"))}, {"praticas", practices_of(praticas)}};
  }
}

// Keys are upper-cased throughout because the lookups use upper-cased codes. A later entry with
// the same code replaces an earlier one.
Json build_catalogue() {
  Json cat = Json::object();
  add_configs(cat, patient::bucal_config());
  add_configs(cat, patient::integral_config());
  add_configs(cat, patient::line_config());
  cat["PBF"] = Json{{"nome", "VUR id Ovave"}, {"praticas", practices_of(patient::pbf_practices())}};
  for (const auto& rel : indicators::RELATORIOS()) {
    Json praticas = Json::object();
    // These reports have one text per practice, so it serves as both the description and the
    // registration hint.
    for (const auto& p : rel.praticas) praticas[upper(p.key)] = Json{{"descricao", p.texto}, {"registro", p.texto}};
    cat[upper(rel.sigla)] = Json{{"nome", rel.titulo}, {"praticas", praticas}};
  }
  // M1 and M2 have no practices here, so preparar_fatos drops any practice that a card sends for
  // them.
  cat["M1"] = Json{{"nome", "Média de atendimentos por pessoa pela eMulti"}, {"praticas", Json::object()}};
  cat["M2"] = Json{{"nome", "Ações interprofissionais realizadas pela eMulti"}, {"praticas", Json::object()}};
  return cat;
}

const std::vector<std::string>& CARGAS() {
  static const std::vector<std::string> v{"success", "empty", "unavailable"};
  return v;
}

bool is_status(const std::string& s) { return contains(status_conhecidos(), s); }

// Rebuilds the progress of a C2 practice from its counts alone. Targets and missing amounts are
// worked out here and not taken from the source, so they agree with each other; every other
// indicator gets no progress.
std::optional<Json> progresso_seguro(const std::string& codigo, const std::string& chave, const Json& pratica) {
  if (codigo != "C2" || !pratica.contains("progresso") || !pratica["progresso"].is_object()) return std::nullopt;
  const Json& fonte = pratica["progresso"];
  if (chave == "B" || chave == "C") {
    auto count = contagem_segura(fonte.value("realizado", Json()));
    if (!count) return std::nullopt;
    // The target is 9: 7 recorded leaves 2 missing, while 11 recorded gives 0 and not a negative
    // number.
    return Json{{"realizado", *count}, {"necessario", 9}, {"faltam", std::max(0LL, 9 - *count)}};
  }
  if (chave != "D" && chave != "E") return std::nullopt;
  // The table supplies the target for each label. Pentavalente with 1 recorded gives 3 needed and
  // 2 missing.
  const auto& table = chave == "D" ? visitas_c2() : vacinas_c2();
  auto itens = fonte.find("itens");
  if (itens == fonte.end() || !itens->is_array()) return std::nullopt;
  Json taken = Json::array();
  std::set<std::string> seen;
  for (const auto& item : *itens) {
    if (!item.is_object()) continue;
    const std::string label = text_at(item, "label");
    auto count = contagem_segura(item.value("realizado", Json()));
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == label; });
    // Unknown labels, repeats and unusable counts are dropped, so the list can end up shorter than
    // the table. The answers for practice E read a short list as incomplete data.
    if (row == table.end() || seen.count(label) || !count) continue;
    const long long necessario = row->second;
    taken.push_back(Json{{"nome", label},
                         {"realizado", *count},
                         {"necessario", necessario},
                         {"faltam", std::max(0LL, necessario - *count)}});
    seen.insert(label);
  }
  if (taken.empty()) return std::nullopt;
  return Json{{"itens", taken}};
}

// Takes a JSON number or a string that is a number from start to end; an empty string, a boolean
// or null gives no value.
std::optional<double> team_value(const Json& valor) {
  double number = 0;
  if (valor.is_number()) {
    number = valor.get<double>();
  } else if (valor.is_string()) {
    const std::string text = common::strip(valor.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so text left after the number, as in "12
    // %", refuses the whole value.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts words such as "nan" and "inf", which must not reach an answer as a result.
  if (!std::isfinite(number)) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", number);
  return std::strtod(buffer, nullptr);
}

bool pattern_near(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Meant for normalized lower-case text. The look-arounds refuse a code inside a longer word: "c2,"
// matches, but "abc2" and "c25" do not.
const pattern::Pattern& code_pattern() {
  static const pattern::Pattern p("(?<![a-z0-9])(pbf|cr[1-4]|r[1-6]|p[1-6]|m[1-2]|b[1-6]|c[2-7])(?![a-z0-9])");
  return p;
}

// The first code in the text wins, so "c3 ou c5" gives "C3".
std::string named_code(const std::string& text) {
  auto m = code_pattern().search(text);
  return m ? upper(m->group(1)) : std::string();
}

// intencao and foco_pratica both read the question through this, so they judge the same shortened,
// accent-free text.
std::string normalized_question(const Json& pergunta) { return common::cut(normalizar(pergunta), 500); }

// Gives "Pentavalente (1 dose)" or "Pentavalente (2 doses)", with the plural for every amount
// except one.
std::string doses_text(const Json& entry) {
  const long long faltam = entry.value("faltam", 0LL);
  return entry.value("nome", std::string()) + " (" + std::to_string(faltam) + " " + (faltam == 1 ? "dose" : "doses") +
         ")";
}

// Returns a reference into `pratica`, or to a shared empty array, so the result must not outlive
// the argument; do not pass a temporary and keep the result.
const Json& itens_of(const Json& pratica) {
  static const Json none = Json::array();
  if (!pratica.is_object() || !pratica.contains("progresso") || !pratica["progresso"].is_object()) return none;
  auto it = pratica["progresso"].find("itens");
  return it != pratica["progresso"].end() && it->is_array() ? *it : none;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

const std::string CLOSING = "Confira o registro e o prazo no PEC antes de decidir a conduta.";

// One line of the overview answer. C2 is handed to resumo_c2, and the team measures report a value
// instead of a patient status.
std::string indicator_line(const Json& item) {
  const std::string codigo = item.value("codigo", std::string());
  const std::string nome = item.value("nome", std::string());
  if (codigo == "M1" || codigo == "M2") {
    // Without a team value the sentence simply ends here with a full stop, and no number is shown.
    std::string value = ".";
    auto r = item.find("resultado_equipe");
    if (r != item.end() && json::truthy(*r)) {
      value = " " + json::float_text(r->value("valor", 0.0)) + " " + r->value("unidade", std::string()) + ".";
    }
    return codigo + " · " + nome + ": resultado da equipe" + value +
           " Esta medida não conclui a situação individual do paciente.";
  }
  if (codigo == "C2") return resumo_c2(item);
  // at() throws on an unknown status. The lookup holds because preparar_fatos has already turned
  // unknown statuses into "indisponivel".
  std::string line = codigo + " · " + nome + ": " + rotulos().at(item.value("status", std::string("indisponivel"))) +
                     " na carga.";
  static const std::vector<std::string> settled{"alcancado", "dispensado", "nao_aplicavel"};
  // Only the first practice that is still open is named, which keeps the answer to one short line
  // per indicator.
  for (const auto& p : item.value("praticas", Json::array())) {
    if (p.is_object() && !contains(settled, p.value("status", std::string()))) {
      line += " Prática a conferir: " + p.value("descricao", std::string()) + ".";
      break;
    }
  }
  return line;
}

std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
// Read and written only with reader_mutex held. As a local static it is built on first use, so a
// call during program start-up finds it ready.
ModelKeyReader& reader_slot() {
  static ModelKeyReader r;
  return r;
}

std::mutex& timeouts_mutex() {
  static std::mutex m;
  return m;
}
ModelTimeouts& timeouts_slot() {
  static ModelTimeouts t;
  return t;
}
// Returns a copy, so one call keeps the same set of limits even if they are replaced while it
// runs.
ModelTimeouts model_timeouts() {
  std::lock_guard lock(timeouts_mutex());
  return timeouts_slot();
}

// The service's gate: at most MODEL_CALLS_AT_ONCE calls in flight.
std::atomic<int>& calls_in_flight() {
  static std::atomic<int> n{0};
  return n;
}

// Thrown when no call slot is free. responder catches it like any other failure and gives the
// deterministic text.
class ModeloOcupado : public std::runtime_error {
public:
  ModeloOcupado() : std::runtime_error("ModeloOcupado") {}
};

// Marks a reply that arrived but cannot be used: too long, not UTF-8 or not JSON.
class ModelReplyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Holds one place among the calls in flight for as long as it lives, so the place is given back
// even when the call throws.
class CallSlot {
public:
  CallSlot() {
    // fetch_add returns the count before the addition, so a value equal to the limit means the
    // gate is full. The count is taken back by hand because the destructor does not run when a
    // constructor throws.
    if (calls_in_flight().fetch_add(1) >= MODEL_CALLS_AT_ONCE) {
      calls_in_flight().fetch_sub(1);
      throw ModeloOcupado();
    }
  }
  ~CallSlot() { calls_in_flight().fetch_sub(1); }
  // A copy would give the same place back twice and let too many calls through.
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
};

Json answer(const std::string& resposta, const std::string& origem, const std::string& codigo) {
  return Json{{"resposta", resposta}, {"origem", origem}, {"codigo", codigo}};
}

}  // namespace

// Built once, under the language's guarantee for local statics, and constant afterwards, so
// threads share it without a lock. An exception during the build leaves it unbuilt, and the next
// call tries again.
const Json& catalogo() {
  static const Json cat = build_catalogue();
  return cat;
}

// The fixed codes plus those of the reports. preparar_fatos also asks for an entry in catalogo(),
// so a new code needs both.
const CodeSet& codigos_conhecidos() {
  static const CodeSet codes = [] {
    CodeSet s{"C2", "C3", "C4", "C5", "C6", "C7", "B1", "B2", "B3", "B4", "B5", "B6", "PBF", "M1", "M2"};
    for (const auto& rel : indicators::RELATORIOS()) s.insert(upper(rel.sigla));
    return s;
  }();
  return codes;
}

const std::vector<std::string>& status_conhecidos() {
  static const std::vector<std::string> v{"alcancado",    "ainda_pode_alcancar", "prazo_perdido",
                                          "dispensado",   "nao_ha_tempo",        "ainda_nao_aplicavel",
                                          "nao_aplicavel", "sem_registro",       "indisponivel",
                                          "informativo"};
  return v;
}

// Has a label for each entry of status_conhecidos. The lookups use at(), so a status added there
// without a label here would throw when an answer is written.
const std::map<std::string, std::string>& rotulos() {
  static const std::map<std::string, std::string> m{{"alcancado", "alcançado"},
                                                    {"ainda_pode_alcancar", "ainda possível"},
                                                    {"prazo_perdido", "prazo perdido"},
                                                    {"dispensado", "dispensado"},
                                                    {"nao_ha_tempo", "sem tempo hábil"},
                                                    {"ainda_nao_aplicavel", "ainda não aplicável"},
                                                    {"nao_aplicavel", "não aplicável"},
                                                    {"sem_registro", "sem registro na carga"},
                                                    {"indisponivel", "indisponível"},
                                                    {"informativo", "resultado da equipe"}};
  return m;
}

// Doses needed per vaccine. The number of rows matters too: the answers treat a dose list as
// complete only when it has as many entries as this table.
const std::vector<std::pair<std::string, int>>& vacinas_c2() {
  static const std::vector<std::pair<std::string, int>> v{
      {"Pentavalente", 3}, {"Poliomielite", 3}, {"Tríplice ou tetraviral", 2}, {"Pneumocócica", 2}};
  return v;
}

// Labels are matched exactly against the source, and resumo_c2 repeats the second one in full, so
// a change of wording has to be made in both places.
const std::vector<std::pair<std::string, int>>& visitas_c2() {
  static const std::vector<std::pair<std::string, int>> v{{"Visita até 30 dias", 1},
                                                          {"Visita entre 31 dias e seis meses", 1}};
  return v;
}

// Takes whole numbers from 0 to 1000. The JSON values 3.0, "3" and true are refused instead of
// being converted.
std::optional<long long> contagem_segura(const Json& valor) {
  if (!valor.is_number_integer()) return std::nullopt;
  if (valor.is_number_unsigned()) {
    const auto v = valor.get<std::uint64_t>();
    if (v > 1000) return std::nullopt;
    return static_cast<long long>(v);
  }
  const auto v = valor.get<long long>();
  if (v < 0 || v > 1000) return std::nullopt;
  return v;
}

// Works as an allow-list: names, descriptions and registration hints come from catalogo(), while
// the context supplies only known statuses, checked counts, the team value and the period. Free
// text from the context therefore does not reach the answers or the model. A context that is not
// an object throws.
Json preparar_fatos(const Json& contexto, const std::optional<std::vector<std::string>>& permitidos) {
  if (!contexto.is_object()) throw std::invalid_argument("contexto não é um registro");
  CodeSet allowed;
  // No list means every known code, whereas an empty list means none. Unknown codes in the list
  // are ignored.
  if (!permitidos) {
    allowed = codigos_conhecidos();
  } else {
    for (const auto& c : *permitidos) {
      const std::string code = upper(c);
      if (codigos_conhecidos().count(code)) allowed.insert(code);
    }
  }
  const Json& cat = catalogo();
  Json facts = Json::array();
  auto cards = contexto.find("indicadores");
  if (cards != contexto.end() && cards->is_array()) {
    for (const auto& card : *cards) {
      if (!card.is_object()) continue;
      const std::string code = upper(text_at(card, "codigo"));
      auto aplicavel = card.find("aplicavel");
      // `aplicavel` must be the boolean true; a card where it is missing, null or the number 1 is
      // left out.
      if (!allowed.count(code) || !cat.contains(code) || aplicavel == card.end() || !aplicavel->is_boolean() ||
          !aplicavel->get<bool>()) {
        continue;
      }
      std::string status = text_at(card, "status");
      if (!is_status(status)) status = "indisponivel";
      const Json carga = card.contains("carga") && card["carga"].is_object() ? card["carga"] : Json::object();
      std::string load = text_at(carga, "status");
      // A load status that is not recognised counts as "unavailable", so resumo_c2 does not draw
      // conclusions from it.
      if (!contains(CARGAS(), load)) load = "unavailable";
      const Json& entry = cat[code];
      Json praticas = Json::array();
      auto practices = card.find("praticas");
      if (practices != card.end() && practices->is_array()) {
        for (const auto& p : *practices) {
          // Caps the practices at 12 per card; the check further down stops after 40 cards. Both
          // limits keep the facts bounded whatever the context holds.
          if (praticas.size() >= 12) break;
          if (!p.is_object()) continue;
          const std::string letter = upper(text_at(p, "codigo"));
          // Practices without a catalogue entry are skipped, which also guarantees that the
          // description lookups below find their key.
          if (!entry["praticas"].contains(letter)) continue;
          std::string pstatus = text_at(p, "status");
          if (!is_status(pstatus)) pstatus = "indisponivel";
          Json fact{{"codigo", letter},
                    {"descricao", entry["praticas"][letter]["descricao"]},
                    {"registro", entry["praticas"][letter]["registro"]},
                    {"status", pstatus}};
          if (auto prog = progresso_seguro(code, letter, p)) fact["progresso"] = *prog;
          praticas.push_back(std::move(fact));
        }
      }
      Json fact{{"codigo", code}, {"nome", entry["nome"]}, {"status", status}, {"carga", load}, {"praticas", praticas}};
      if (code == "M1" || code == "M2") {
        const Json result = card.contains("resultado_equipe") && card["resultado_equipe"].is_object()
                                ? card["resultado_equipe"]
                                : Json::object();
        // The unit follows from the code, not from the card. Without a usable value the field is
        // absent, and the answer shows no number.
        if (auto v = team_value(result.value("valor", Json()))) {
          fact["resultado_equipe"] =
              Json{{"valor", *v}, {"unidade", code == "M1" ? "atendimentos por pessoa" : "% de ações interprofissionais"}};
        }
        fact["escopo"] = "equipe; não representa avaliação individual do paciente";
      }
      facts.push_back(std::move(fact));
      if (facts.size() >= 40) break;
    }
  }
  static const pattern::Pattern period("^Q[1-3]\\.20\\d{2}$");
  std::string quadrimestre = contexto.contains("quadrimestre") ? text_of(contexto["quadrimestre"]) : std::string();
  // "Q2.2025" passes and "Q4.2025" gives "". The newline is looked for separately because `$` also
  // matches just before a final line break.
  const bool valid = period.found_in(quadrimestre) && quadrimestre.find('\n') == std::string::npos;
  return Json{{"quadrimestre", valid ? quadrimestre : std::string()}, {"indicadores", facts}};
}

// Lower-cases, decomposes and drops the accents, so "Vacinação" becomes "vacinacao". The
// compatibility decomposition also turns full-width letters and digits into plain ones, which lets
// the code pattern find them.
std::string normalizar(const Json& texto) {
  const std::string text = text_of(texto);
  if (text.empty()) return "";
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKD indisponível");
  const icu::UnicodeString decomposed = nfkd->normalize(s, status);
  if (U_FAILURE(status)) throw std::runtime_error("NFKD falhou");
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // After decomposition an accent is a character of its own with a non-zero combining class;
    // leaving those out keeps the base letters.
    if (u_getCombiningClass(c) == 0) kept.append(c);
    // Characters outside the basic plane take two UTF-16 units, so the step has to follow the
    // character's length.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// Returns the intent and a code. The second value can also be "" for no indicator, or one of the
// markers R1_SEM_NOMINAL and FORA_DO_ESCOPO, which callers must test before using it as a code.
std::pair<std::string, std::string> intencao(const Json& pergunta, const CodeSet& codigos, const std::string& ultimo) {
  const std::string text = normalized_question(pergunta);
  std::string code = named_code(text);
  // Comes before the scope test because R1 has its own answer; responder checks the scope for it.
  if (code == "R1") return {"resumo", R1_SEM_NOMINAL};
  if (code.empty() && pattern_near(text, "bolsa familia")) code = "PBF";
  // A code named in the question but absent from the facts is reported as out of scope, and does
  // not slip back to the previous indicator.
  if (!code.empty() && !codigos.count(code)) return {"resumo", FORA_DO_ESCOPO};
  // A follow-up question without a code stays on the last indicator, provided that it is still
  // among the current facts.
  if (code.empty() && codigos.count(ultimo)) code = ultimo;
  // The order ranks the intents. "Por que o C3 está pendente?" contains both "por que" and "pend",
  // and gives "explicar" because that group comes first.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> keywords{
      {"prazo", {"prazo", "quando", "vigencia", "ate que dia"}},
      {"orientar", {"o que fazer", "como registrar", "orient", "suger", "proxim"}},
      {"explicar", {"por que", "porque", "explica", "significa", "motivo"}},
      {"pendencias", {"pend", "falta", "nao ating", "prioridade"}},
  };
  for (const auto& [intent, words] : keywords) {
    for (const auto& w : words) {
      if (pattern_near(text, w)) return {intent, code};
    }
  }
  return {"resumo", code};
}

// Narrows the question to a practice. The result is a code and a letter, with "" as the letter for
// the whole indicator; when nothing matches, the given focus comes back unchanged.
std::pair<std::string, std::string> foco_pratica(const Json& pergunta, const CodeSet& codigos, const std::string& foco) {
  const std::string text = normalized_question(pergunta);
  const std::string named = named_code(text);
  static const pattern::Pattern explicit_practice("(?<![a-z0-9])(c2|pbf)[\\s:.-]+([a-e])(?![a-z0-9])",
                                                   pattern::UCP);
  // A practice named outright, as in "c2: b", comes before any keyword, but only if the indicator
  // is in the facts and the catalogue has the letter.
  if (auto m = explicit_practice.search(text)) {
    const std::string code = upper(m->group(1));
    const std::string letter = upper(m->group(2));
    if (codigos.count(code) && catalogo()[code]["praticas"].contains(letter)) return {code, letter};
  }
  // With another indicator named, words such as "consulta" must not move the focus to C2 or PBF.
  if (!named.empty() && named != "C2" && named != "PBF") return {foco, ""};
  static const pattern::Pattern vaccine(
      "\\b(?:vacin\\w*|imuniz\\w*|penta\\w*|polio\\w*|pneumo\\w*|tetraviral|triplice|scrv?)\\b", pattern::UCP);
  // Vaccines exist in two places. Without a named code C2 practice E is preferred, and PBF
  // practice C is used when C2 is not in the facts; naming PBF picks the latter directly.
  if (vaccine.found_in(text)) {
    if (named == "PBF" && codigos.count("PBF")) return {"PBF", "C"};
    if (codigos.count("C2") && named != "PBF") return {"C2", "E"};
    if (codigos.count("PBF")) return {"PBF", "C"};
  }
  static const pattern::Pattern consultation("\\b(?:consult\\w*|puericultur\\w*|abp004)\\b", pattern::UCP);
  static const pattern::Pattern first("\\bprimeira\\s+consulta\\b", pattern::UCP);
  if (consultation.found_in(text) && codigos.count("C2") && named != "PBF") {
    // "primeira consulta" means practice A; any other mention of consultations means the counted
    // practice B.
    return {"C2", first.found_in(text) ? "A" : "B"};
  }
  static const pattern::Pattern child("\\b(?:crianca|bebe)\\b", pattern::UCP);
  // Words about the child select C2 as a whole, with no letter, and only when the question names
  // no code.
  if (named.empty() && codigos.count("C2") && (child.found_in(text) || pattern_near(text, "desenvolvimento infantil"))) {
    return {"C2", ""};
  }
  return {foco, ""};
}

// Collects one sentence per practice that deserves attention and joins them. Practices without
// usable data add nothing, and a load that did not succeed ends early with a notice.
std::string resumo_c2(const Json& item) {
  if (item.value("carga", std::string()) != "success") {
    return "C2 · A carga do desenvolvimento infantil está indisponível; confira o Quorvel antes de orientar pelas "
           "práticas.";
  }
  std::map<std::string, Json> by_letter;
  for (const auto& p : item.value("praticas", Json::array())) {
    if (p.is_object()) by_letter[p.value("codigo", std::string())] = p;
  }
  static const std::vector<std::string> closed{"nao_ha_tempo", "prazo_perdido"};
  static const std::vector<std::string> settled{"alcancado", "dispensado", "nao_aplicavel"};
  static const std::vector<std::string> not_due{"dispensado", "nao_aplicavel"};
  std::vector<std::string> actions;
  // Practice A is mentioned only when its window has closed, since the text tells the reader that
  // it cannot be recovered.
  if (by_letter.count("A") && contains(closed, by_letter["A"].value("status", std::string()))) {
    actions.push_back(
        "A janela da primeira consulta até 30 dias consta perdida; não pode ser recuperada retroativamente. Mantenha o "
        "seguimento atual");
  }
  for (const auto& [letter, desc] : std::vector<std::pair<std::string, std::string>>{
           {"B", "consultas válidas de puericultura"}, {"C", "registros conjuntos de peso e altura"}}) {
    if (!by_letter.count(letter)) continue;
    const Json& p = by_letter[letter];
    const Json prog = p.contains("progresso") && p["progresso"].is_object() ? p["progresso"] : Json::object();
    // Without both counters no sentence is written, so a missing count is not presented as zero.
    if (!prog.contains("realizado") || !prog.contains("faltam")) continue;
    const long long faltam = prog["faltam"].get<long long>();
    const long long realizado = prog["realizado"].get<long long>();
    const std::string status = p.value("status", std::string());
    if (faltam <= 0 || contains(settled, status)) continue;
    // The same gap is worded by its status. With 7 recorded, an open window gives "Faltam 2 ... (7
    // de 9 na carga)", while a closed one says that 2 are not in the load and suggests no action.
    if (contains(closed, status)) {
      actions.push_back(std::to_string(faltam) + " " + desc + " não constam na carga (" + std::to_string(realizado) +
                        " de 9); a janela do indicador está encerrada");
    } else {
      actions.push_back("Faltam " + std::to_string(faltam) + " " + desc + " (" + std::to_string(realizado) +
                        " de 9 na carga)");
    }
  }
  // The later visit is raised only while the practice can still be met and its counter shows one
  // missing.
  if (by_letter.count("D") && by_letter["D"].value("status", std::string()) == "ainda_pode_alcancar") {
    for (const auto& e : itens_of(by_letter["D"])) {
      if (e.value("nome", std::string()) != "Visita entre 31 dias e seis meses") continue;
      if (e.value("faltam", 0LL) == 1) {
        actions.push_back(
            "A visita entre 31 dias e seis meses consta pendente e a prática ainda aparece como possível; confirme a "
            "janela no PEC");
      }
      break;
    }
  }
  if (by_letter.count("E")) {
    const Json& p = by_letter["E"];
    const Json& itens = itens_of(p);
    // A partial dose list is passed over here, because naming only some missing vaccines would
    // suggest that the others are up to date.
    if (itens.size() == vacinas_c2().size() && !contains(not_due, p.value("status", std::string()))) {
      std::vector<std::string> missing;
      for (const auto& e : itens) {
        if (e.value("faltam", 0LL) > 0) missing.push_back(doses_text(e));
      }
      if (!missing.empty()) actions.push_back("Doses previstas ainda não registradas: " + join(missing, ", "));
    }
  }
  if (actions.empty()) {
    return "C2 · Pela última carga, não há ação específica a destacar com os contadores disponíveis. Confira o "
           "detalhamento no Quorvel e os registros recentes no PEC.";
  }
  return "C2 · Pela última carga: " + join(actions, ". ") +
         ". Confira os cuidados recentes no PEC antes de registrar condutas.";
}

// Answers about one practice of one indicator. It finds the first matching card and practice, then
// picks a text by code; the counted practices B and E of C2 and the vaccination practice of PBF
// have their own wording.
std::string resposta_pratica(const Json& fatos, const std::string& foco, const std::string& pratica_foco,
                             const std::string& intencao_) {
  const Json* indicator = nullptr;
  static const Json none = Json::array();
  auto list = fatos.find("indicadores");
  for (const auto& item : list != fatos.end() && list->is_array() ? *list : none) {
    if (item.is_object() && item.value("codigo", std::string()) == foco) {
      indicator = &item;
      break;
    }
  }
  Json practice;
  if (indicator) {
    for (const auto& p : indicator->value("praticas", Json::array())) {
      if (p.is_object() && p.value("codigo", std::string()) == pratica_foco) {
        // Copied and not pointed to, because value() returns a temporary array that is gone after
        // the loop.
        practice = p;
        break;
      }
    }
  }
  // A default Json is null, so this is also the case where the indicator or the practice was not
  // found.
  if (!practice.is_object()) {
    return "Esta prática não está disponível na carga atual. Confira o detalhamento no Quorvel e o prontuário.";
  }
  // Answered without looking at the status, because this load cannot tell which vaccines or doses
  // are missing.
  if (foco == "PBF" && pratica_foco == "C") {
    return "VUR id Ovave · vacinação: a carga informa se a situação vacinal foi registrada na vigência, mas não "
           "discrimina quais vacinas ou doses faltam. Confira o cartão de vacinação e o PEC.";
  }
  const std::string status = practice.value("status", std::string("indisponivel"));
  const std::string registro = " Registro: " + practice.value("registro", std::string());
  if (foco == "C2" && pratica_foco == "E") {
    const Json& itens = itens_of(practice);
    // All rows of the table must be present. With three of four vaccines, an empty list of missing
    // doses would wrongly read as complete.
    if (itens.size() != vacinas_c2().size()) {
      return "C2 · vacinação: a carga não trouxe uma discriminação completa das doses. Confira o histórico de vacinação "
             "no PEC antes de concluir o que falta.";
    }
    std::vector<std::string> missing;
    for (const auto& e : itens) {
      if (e.value("faltam", 0LL) > 0) missing.push_back(doses_text(e));
    }
    if (missing.empty()) {
      return "C2 · Na última carga, as doses previstas para esta prática constam registradas. Confirme aplicações "
             "recentes e o calendário vigente no PEC.";
    }
    return "C2 · Na última carga, faltam estas doses previstas para o indicador: " + join(missing, "; ") +
           ". Confira aplicações recentes no PEC e o calendário vigente.";
  }
  if (foco == "C2" && pratica_foco == "B") {
    const Json prog =
        practice.contains("progresso") && practice["progresso"].is_object() ? practice["progresso"] : Json::object();
    // The count has to be there as a whole number; otherwise the text says so instead of assuming
    // none.
    if (!prog.contains("realizado") || !prog["realizado"].is_number_integer()) {
      return "C2 · A carga não trouxe a contagem das consultas válidas de puericultura. Confira o detalhamento no "
             "Quorvel e os registros no PEC.";
    }
    const long long realizado = prog["realizado"].get<long long>();
    // Recomputed from the count: 8 recorded gives "falta 1", and 9 or more takes the other
    // wording.
    const long long faltam = std::max(0LL, 9 - realizado);
    std::string text = faltam > 0 ? "C2 · Na última carga constam " + std::to_string(realizado) +
                                        " de 9 consultas válidas de puericultura; " + (faltam == 1 ? "falta" : "faltam") +
                                        " " + std::to_string(faltam) + "."
                                  : "C2 · Na última carga constam " + std::to_string(realizado) +
                                        " consultas válidas de puericultura; a meta é 9.";
    static const std::vector<std::string> closed{"nao_ha_tempo", "prazo_perdido"};
    // Only from 1 to 8 with an open window is the next step described: 6 recorded "poderá passar a
    // 7 de 9". Zero gets its own note, and from 9 on nothing is added.
    if (realizado > 0 && realizado < 9 && !contains(closed, status)) {
      text += " Se o atendimento atual estiver dentro do prazo e for finalizado com a marcação de puericultura (ABP004) "
              "por profissional habilitado, poderá passar a " +
              std::to_string(realizado + 1) + " de 9 após a próxima carga; confira o registro no PEC.";
    } else if (realizado == 0) {
      text += " A consulta atual ainda não consta na carga; confira seu registro no PEC.";
    }
    if (intencao_ == "orientar") text += registro;
    return text;
  }
  std::string text = foco + " · " + practice.value("descricao", std::string()) + ": " + rotulos().at(status) +
                     " na carga.";
  if (intencao_ == "orientar") text += registro;
  return text + " " + CLOSING;
}

// Writes the answer that needs no model. A focus with a practice goes to resposta_pratica;
// otherwise the matching indicators are listed, or all of them when the focus is "".
std::string fallback(const Json& fatos, const std::string& foco, const std::string& intencao_,
                     const std::string& pratica_foco) {
  if (!foco.empty() && !pratica_foco.empty()) return resposta_pratica(fatos, foco, pratica_foco, intencao_);
  std::vector<Json> items;
  auto list = fatos.find("indicadores");
  if (list != fatos.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      if (!foco.empty() && item.value("codigo", std::string()) != foco) continue;
      items.push_back(item);
    }
  }
  if (items.empty()) {
    return "Não há indicador aplicável disponível nesta carga para esta pergunta. Confira o prontuário e o detalhamento "
           "no Quorvel.";
  }
  if (intencao_ == "pendencias") {
    static const std::vector<std::string> settled{"alcancado", "dispensado", "informativo"};
    std::vector<Json> open;
    for (const auto& item : items) {
      if (!contains(settled, item.value("status", std::string()))) open.push_back(item);
    }
    // If nothing is open the full list stays, so a question about pending items still gets the
    // current statuses.
    if (!open.empty()) items = std::move(open);
  }
  if (items.size() > 5) items.resize(5);
  std::vector<std::string> lines;
  for (const auto& item : items) lines.push_back(indicator_line(item));
  // The C2 summary already tells the reader to check the PEC, so the closing sentence is not added
  // a second time.
  if (items.size() == 1 && items[0].value("codigo", std::string()) == "C2") return lines[0];
  return join(lines, "\n") + "\n" + CLOSING;
}

// Returns "" as soon as one test fails, which makes responder use its own text. A reply that
// passes gets a source line. `codigos` must be the codes actually sent to the model, not all that
// exist.
std::string validar_resposta(const std::string& texto, const CodeSet& codigos, const std::string& foco,
                             const std::string& pratica_foco) {
  if (!utf8::valid_text(texto)) return "";
  auto parsed = json::parse_bounded(texto);
  if (!parsed || !parsed->is_object()) return "";
  auto resposta_it = parsed->find("resposta");
  if (resposta_it == parsed->end() || !resposta_it->is_string()) return "";
  const std::string resposta = common::strip(resposta_it->get<std::string>());
  // Measured in characters, so accented letters do not use up the 900 limit twice.
  const std::size_t length = chars(resposta);
  if (length < 15 || length > 900) return "";
  auto refs = parsed->find("codigos");
  if (refs == parsed->end() || !refs->is_array() || refs->empty()) return "";
  std::vector<std::string> references;
  // Each code must be one that was sent and, with a focus, the focus itself; one stray reference
  // rejects the reply.
  for (const auto& r : *refs) {
    if (!r.is_string() || !codigos.count(r.get<std::string>())) return "";
    if (!foco.empty() && r.get<std::string>() != foco) return "";
    references.push_back(r.get<std::string>());
  }
  if (!pratica_foco.empty()) {
    auto p = parsed->find("pratica");
    // The model has to name the practice it was asked about; a missing or different letter counts
    // as an answer to another question.
    if (p == parsed->end() || !p->is_string() || p->get<std::string>() != pratica_foco) return "";
  }
  // Digits of any script count, written as ASCII first (a CPF in full-width
  // or Arabic-Indic digits is still a CPF).
  static const pattern::Pattern personal("(?<!\\d)\\d{11,15}(?!\\d)|[\\w.+-]+@[\\w.-]+\\.[A-Za-z]{2,}", pattern::UCP);
  // The same pattern also turns away a reply that contains text shaped like an e-mail address.
  if (personal.found_in(routing::_ascii_digits(resposta))) return "";
  static const pattern::Pattern mention(
      "(?<![A-Za-z0-9])(?:CR[1-4]|R[1-6]|P[1-6]|M[1-2]|B[1-6]|C[2-7]|PBF)(?![A-Za-z0-9])", pattern::ICASE);
  // Checks the prose as well as the `codigos` list: a reply that writes "c5" is refused when C5
  // was not sent, even if its list is correct.
  for (std::size_t from = 0; auto m = mention.search(resposta, from);) {
    if (!codigos.count(upper(m->group(0)))) return "";
    // Moves at least one position forward, so even an empty match could not keep the loop in
    // place.
    from = m->end() > m->begin() ? m->end() : m->end() + 1;
  }
  const bool team = contains(references, "M1") || contains(references, "M2");
  if (team) {
    const std::string normal = normalizar(resposta);
    static const pattern::Pattern claim("(?:paciente|cidadao|pessoa)\\s+(?:alcancou|atingiu|cumpriu|concluiu|pontuou)",
                                        pattern::UCP);
    // A reply on M1 or M2 must mention the team and must not credit a person, as "o paciente
    // atingiu" would. Both tests run on normalized text, so accents and case do not matter.
    if (!pattern_near(normal, "equipe") || claim.found_in(normal)) return "";
  }
  std::vector<std::string> unique;
  for (const auto& r : references) {
    // Drops repeats but keeps the order, so a list with "C2" twice is cited once.
    if (!contains(unique, r)) unique.push_back(r);
  }
  std::string out = resposta + "\nFonte: " + join(unique, ", ") + " · carga do eSUS Quorvel.";
  if (team) out += " M1/M2 são resultados de equipe, sem conclusão individual sobre este paciente.";
  return out;
}

// Reduces the exception's type to its last part, for example "ModeloOcupado". If demangling fails,
// the raw type name is used.
std::string nome_do_tipo(const std::exception& e) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the buffer has to be released with free and not with
  // delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  const auto pos = full.rfind("::");
  return pos == std::string::npos ? full : full.substr(pos + 2);
}

void set_model_key_reader(ModelKeyReader reader) {
  std::lock_guard lock(reader_mutex());
  reader_slot() = std::move(reader);
}

// An empty result, whether no reader is set or the reader gives blank text, means that no model
// call is made.
std::string chave_modelo(const std::string& base) {
  ModelKeyReader reader;
  {
    std::lock_guard lock(reader_mutex());
    // Copied under the lock and called after it is released, so a slow reader does not hold up
    // others, and a reader may itself set a new one without a deadlock.
    reader = reader_slot();
  }
  return reader ? common::strip(reader(base)) : std::string();
}

// The JSON shape requested here is what validar_resposta parses. If `resposta`, `codigos` or
// `pratica` is renamed in one of them, every reply that needs the field is rejected.
const std::string& instrucoes_modelo() {
  static const std::string text = join(
      {"Você é um assistente de apoio ao profissional no SOAP do PEC.",
       "Responda em português do Brasil usando somente os fatos fornecidos das cargas Orvalis 360 e PBF.",
       "Não invente registros, valores, prazos, diagnósticos, prescrições ou condutas clínicas.",
       "M1 e M2 são resultados da equipe, nunca uma conclusão individual sobre o paciente.",
       "R1 não possui resultado nominal.", "'Sem registro na carga' não prova que o cuidado não foi realizado.",
       "Diferencie dados indisponíveis de práticas pendentes.",
       "Não peça identificação nem faça referência a dados pessoais.",
       "Se faltar informação, diga o limite e oriente a conferir o prontuário.",
       "Se pratica_foco estiver presente, trate apenas dessa prática e identifique-a no campo pratica.",
       "Use as contagens de progresso apenas quando fornecidas.",
       "Uma consulta SOAP ainda não aparece na carga; não afirme que ela já pontuou.",
       "Para vacinas, enumere somente doses faltantes em progresso.itens; se não houver itens, diga que a carga não "
       "discrimina doses.",
       "Ao resumir C2, considere as práticas pendentes e os contadores B, C, D e E; uma janela perdida não pode ser "
       "recuperada retroativamente.",
       "Distinga o que ainda pode ser feito do que só deve ser conferido.",
       "Responda SOMENTE JSON: {\"resposta\":\"texto curto\",\"codigos\":[\"C2\"],\"pratica\":\"E\"}.",
       "Em codigos, inclua apenas os códigos de indicador usados na resposta.", "Não mencione indicador ausente."},
      " ");
  return text;
}

std::string corpo_modelo(const Json& entrada) {
  Json body{{"model", MODEL_NAME},
            {"instructions", instrucoes_modelo()},
            {"input", json::dumps(entrada, ",", ":")},
            {"temperature", 0.2},
            {"max_output_tokens", 500},
            {"store", false},
            {"tool_choice", "none"}};
  return json::dumps(body);
}

// Returns the text of the reply, or throws if the service reports an error or the reply cannot be
// read. responder turns each of these exceptions into the deterministic answer.
std::string chamar_modelo(const std::string& chave, const Json& entrada) {
  http_client::Request req;
  req.method = "POST";
  req.url = routing::model_service_base_url() + MODEL_PATH;
  req.headers = {{"Authorization", "Bearer " + chave},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = corpo_modelo(entrada);
  const ModelTimeouts bounds = model_timeouts();
  req.connect_timeout = bounds.connect;
  req.reply_wait = bounds.wait;
  req.timeout = bounds.whole;
  // Limits how much of a reply is kept in memory. A cut reply is refused below, since half a JSON
  // document has no use.
  req.keep_first_bytes = MODEL_REPLY_MAX_BYTES;
  // The call keeps its own limits, not the bound of the question's request.
  const db::OutsideWaitBound own_limits(bounds.whole);
  const http_client::Response res = http_client::send(req);
  // Only the status number goes into the error; the body of the failed reply is left out.
  if (res.status >= 400) throw http_client::StatusError("HTTP " + std::to_string(res.status), res.status, "");
  if (res.truncated) throw ModelReplyError("resposta acima do limite");
  if (!utf8::valid_text(res.body)) throw ModelReplyError("resposta fora de UTF-8");
  auto parsed = json::parse_bounded(res.body);
  if (!parsed) throw ModelReplyError("resposta fora de JSON");
  return texto_resposta(*parsed);
}

// Accepts two shapes: a ready `output_text` at the top, or the text parts of the message items,
// joined by line breaks. Anything else gives "", which later fails validation.
std::string texto_resposta(const Json& dados) {
  if (!dados.is_object()) return "";
  auto direct = dados.find("output_text");
  if (direct != dados.end() && direct->is_string()) return common::strip(direct->get<std::string>());
  std::vector<std::string> texts;
  auto output = dados.find("output");
  if (output != dados.end() && output->is_array()) {
    for (const auto& item : *output) {
      if (!item.is_object() || item.value("type", Json()) != "message") continue;
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (part.is_object() && part.value("type", Json()) == "output_text" && part.contains("text") &&
            part["text"].is_string()) {
          texts.push_back(part["text"].get<std::string>());
        }
      }
    }
  }
  return common::strip(join(texts, "\n"));
}

// Works out the deterministic answer first and lets the model only replace it. The result holds
// the text, its origin ("deterministico" or "groq") and the code, which the caller can pass back
// as `ultimo_codigo` for a follow-up.
Json responder(const std::string& base, const Json& contexto, const Json& pergunta,
               const std::optional<CodeSet>& codigos_permitidos, const std::string& ultimo_codigo) {
  std::optional<std::vector<std::string>> escopo;
  if (codigos_permitidos) {
    // An empty set becomes an empty list, which allows no code; only an absent set means no
    // restriction.
    escopo.emplace();
    for (const auto& c : *codigos_permitidos) escopo->push_back(upper(c));
  }
  const Json fatos = preparar_fatos(contexto, escopo);
  CodeSet codigos;
  std::map<std::string, int> per_code;
  for (const auto& item : fatos["indicadores"]) {
    codigos.insert(item["codigo"].get<std::string>());
    // The same code can occur on several cards, and the count shows which codes are ambiguous.
    ++per_code[item["codigo"].get<std::string>()];
  }
  auto [intent, foco] = intencao(pergunta, codigos, upper(ultimo_codigo));
  std::string pratica;
  // The two markers are not codes. They skip this step, because a keyword in the question could
  // otherwise replace them with a practice.
  if (foco != FORA_DO_ESCOPO && foco != R1_SEM_NOMINAL) std::tie(foco, pratica) = foco_pratica(pergunta, codigos, foco);
  CodeSet multiplas;
  for (const char* c : {"P2", "CR2"}) {
    // Two cards of P2 or CR2 belong to different pregnancies, so one summary would mix their
    // practices. With such a focus the answer explains this and stops.
    if (per_code[c] > 1) multiplas.insert(c);
  }
  const std::string fora = "Esse indicador não está disponível para este perfil e atendimento na carga atual.";
  if (foco == R1_SEM_NOMINAL) {
    // With a restriction that lacks R1, even the explanation is withheld and the out-of-scope text
    // is given.
    if (escopo && !contains(*escopo, "R1")) return answer(fora, "deterministico", "");
    return answer(
        "R1 mede o acesso da equipe e não possui resultado nominal para este paciente. Confira o painel da equipe no "
        "eSUS Quorvel.",
        "deterministico", "R1");
  }
  if (foco == FORA_DO_ESCOPO) return answer(fora, "deterministico", "");
  if (multiplas.count(foco)) {
    return answer("Há mais de uma gestação deste paciente no período carregado para " + foco +
                      ". Confira o período de cada card no Quorvel e o histórico no PEC antes de interpretar as "
                      "práticas.",
                  "deterministico", foco);
  }
  const std::string texto_fixo = fallback(fatos, foco, intent, pratica);
  const Json deterministico = answer(texto_fixo, "deterministico", foco);
  // Without facts the model would have nothing to base an answer on.
  if (codigos.empty()) return deterministico;
  // These questions have exact counts or a fixed text, so the model is used only when guidance is
  // requested.
  const bool counted = (foco == "C2" && (pratica == "B" || pratica == "E")) || (foco == "PBF" && pratica == "C");
  if (counted && intent != "orientar") return deterministico;
  try {
    // Inside the try block, so a refused base name or a failing key reader also ends in the
    // deterministic answer.
    const std::string chave = chave_modelo(db::safe_base_suffix(base));
    if (chave.empty()) return deterministico;
    std::vector<Json> selected;
    for (const auto& item : fatos["indicadores"]) {
      const std::string code = item["codigo"].get<std::string>();
      // Without a focus, codes with more than one card are still left out of what the model sees.
      if ((foco.empty() || code == foco) && !multiplas.count(code)) selected.push_back(item);
    }
    if (selected.empty()) return deterministico;
    if (foco.empty()) {
      static const std::vector<std::string> settled{"alcancado", "dispensado", "informativo"};
      // Puts open indicators first and keeps the original order within each group, so the cut to
      // 12 removes settled ones before open ones.
      std::stable_sort(selected.begin(), selected.end(), [](const Json& a, const Json& b) {
        return !contains(settled, a.value("status", std::string())) && contains(settled, b.value("status", std::string()));
      });
      if (selected.size() > 12) selected.resize(12);
    }
    // Records what the model really receives. validar_resposta checks against this set, so a code
    // that was filtered out above cannot be cited.
    CodeSet sent;
    Json indicadores = Json::array();
    for (auto& item : selected) {
      if (!pratica.empty()) {
        // With a practice in focus the others are removed, so the model cannot draw on them.
        Json kept = Json::array();
        for (const auto& p : item["praticas"]) {
          if (p.value("codigo", std::string()) == pratica) kept.push_back(p);
        }
        item["praticas"] = kept;
      }
      sent.insert(item["codigo"].get<std::string>());
      indicadores.push_back(item);
    }
    Json entrada{{"intencao", intent}, {"foco", foco}, {"quadrimestre", fatos["quadrimestre"]}, {"indicadores", indicadores}};
    if (!pratica.empty()) entrada["pratica_foco"] = pratica;
    // Checked before a slot is taken, so an oversized input neither uses a place nor sends a
    // request.
    if (json::dumps(entrada).size() > MODEL_INPUT_MAX_BYTES) return deterministico;
    std::string texto;
    {
      // Does not wait: with all places taken it throws, and the reader gets the prepared text at
      // once. The inner block frees the place before the reply is validated.
      CallSlot slot;
      texto = chamar_modelo(chave, entrada);
    }
    const std::string resposta = validar_resposta(texto, sent, foco, pratica);
    if (!resposta.empty()) return answer(resposta, "groq", foco);
  } catch (const std::exception& e) {
    // Logs only the type of the exception, not its message, so whatever text the error carries
    // stays out of the log.
    log::channel(LOGGER)->warn("Assistente SOAP: resposta Groq indisponível ({})", nome_do_tipo(e));
  }
  return deterministico;
}

namespace detail {
// Applies to calls that start afterwards; a call under way has already copied its limits.
void set_model_timeouts(const ModelTimeouts& timeouts) {
  std::lock_guard lock(timeouts_mutex());
  timeouts_slot() = timeouts;
}
}  // namespace detail

}  // namespace quorvel::assistant
