/*
 * Reads and writes a client's bookable services in public.agenda_servico and turns official CBO
 * titles into the short names citizens read. Saving normalises loosely typed JSON, writes the row
 * and, inside the same cursor block, a history entry when the snapshot differs. Seeding groups CBO
 * titles by friendly label and goes through that same save, so seeded services meet the same
 * checks. The label is also what ties a CBO to its service: lookups compare it with the service
 * name, so a renamed service is no longer found for its CBO.
 */
#include "booking/catalogue.hpp"

#include <algorithm>

#include <unicode/unistr.h>

#include "booking/history.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

// These texts are stored in agenda_servico.tipo, and the queries below also spell 'consulta'
// literally, so a change here must reach them too.
const std::vector<std::string>& TIPOS_DE_SERVICO() {
  static const std::vector<std::string> t = {"consulta", "procedimento"};
  return t;
}

namespace {

// The match is exact and case-sensitive. salvar_servico lowers the text first; listar_servicos
// does not, so "Consulta" there counts as no filter.
bool is_tipo(const std::string& t) {
  const auto& all = TIPOS_DE_SERVICO();
  return std::find(all.begin(), all.end(), t) != all.end();
}

// ICU lowers accented letters too, so "NÃO" becomes "não"; a byte-wise tolower would leave the
// accented letter alone.
std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. `from` must
  // not be empty, since an empty text is found at every position.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Only capitals are folded, so the text must be upper-cased before it comes here.
std::string fold_capitals(std::string s) {
  static const std::vector<std::pair<std::string, std::string>> folds = {
      {"Á", "A"}, {"Â", "A"}, {"Ã", "A"}, {"À", "A"}, {"É", "E"}, {"Ê", "E"}, {"Í", "I"},
      {"Ó", "O"}, {"Ô", "O"}, {"Õ", "O"}, {"Ú", "U"}, {"Ü", "U"}, {"Ç", "C"}};
  for (const auto& [from, to] : folds) replace_all(s, from, to);
  return s;
}

// The first matching prefix wins, so the order matters: plain "MEDICO" has to stay below the
// longer MEDICO entries, or "MEDICO PEDIATRA" would become just "Médico". Prefixes are written in
// capitals without accents because they are compared with a folded key.
const std::vector<std::pair<std::string, std::string>>& APELIDOS_DE_CBO() {
  static const std::vector<std::pair<std::string, std::string>> a = {
      {"MEDICO DA ESTRATEGIA", "Médico de família"},
      {"MEDICO CLINICO", "Médico clínico geral"},
      {"MEDICO GINECOLOGISTA", "Médico ginecologista"},
      {"MEDICO PSIQUIATRA", "Médico psiquiatra"},
      {"MEDICO PEDIATRA", "Médico pediatra"},
      {"MEDICO", "Médico"},
      {"ENFERMEIRO DA ESTRATEGIA", "Enfermeiro"},
      {"ENFERMEIRO", "Enfermeiro"},
      {"TECNICO DE ENFERMAGEM", "Técnico de enfermagem"},
      {"AUXILIAR DE ENFERMAGEM", "Auxiliar de enfermagem"},
      {"CIRURGIAO-DENTISTA", "Dentista"},
      {"CIRURGIAO DENTISTA", "Dentista"},
      {"PSICOLOGO", "Psicólogo"},
      {"FISIOTERAPEUTA", "Fisioterapeuta"},
      {"FONOAUDIOLOGO", "Fonoaudiólogo"},
      {"NUTRICIONISTA", "Nutricionista"},
      {"ASSISTENTE SOCIAL", "Assistente social"},
      {"FARMACEUTICO", "Farmacêutico"},
      {"TERAPEUTA OCUPACIONAL", "Terapeuta ocupacional"},
  };
  return a;
}

// Runs of Unicode white space collapsed to one blank, ends trimmed.
std::string collapse_blanks(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s), out;
  bool blank = false;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    // A character outside the basic plane takes two UTF-16 units; stepping by its real length
    // keeps the pair whole.
    i += U16_LENGTH(c);
    if (common::is_space(static_cast<char32_t>(c))) {
      blank = true;
      continue;
    }
    // The pending blank is written only when another visible character follows, which drops a
    // trailing run; the length test drops a leading one.
    if (blank && out.length() > 0) out.append(static_cast<UChar>(' '));
    blank = false;
    out.append(c);
  }
  std::string text;
  out.toUTF8String(text);
  return text;
}

// A missing key, or a `dados` that is not an object, reads as null, so the checks in
// salvar_servico treat absent and null alike.
json field(const json& dados, const char* key) { return dados.is_object() && dados.contains(key) ? dados[key] : json(); }

json idade(const json& v) { return quorvel::json::truthy(v) ? v : json(); }

// An age limit as submitted, for the small-integer column; null for no limit.
db::Param age_text(const json& v) { return db::Param::from_json(v.is_null() ? json() : json(common::to_text(v))); }

// Absent or null means active, but an empty text means inactive. The test runs on lowered text, so
// "NÃO" and "nao" both switch the service off, and a text outside the list leaves it on.
bool ativo_de(const json& dados) {
  if (!dados.is_object() || !dados.contains("ativo")) return true;
  const json& v = dados["ativo"];
  if (v.is_null()) return true;
  const std::string t = lower(common::to_text(v));
  return !(t == "0" || t == "false" || t == "nao" || t == "não" || t.empty());
}

// Shared by the SELECT and both RETURNING clauses, so the rows before and after a save carry the
// same fields and their snapshots can be compared.
const char* SERVICE_COLUMNS =
    "id, base, tipo, nome, descricao, cbo_codigo, cbo_nome, sigtap_codigo, sigtap_nome, idade_minima, idade_maxima,"
    " sexo, ordem, ativo, definido_por, created_at, updated_at";

}  // namespace

// Matches the title in folded capitals against the alias prefixes, then falls back to a capital
// first letter with the rest lowered. "Médico Pediatra" becomes "MEDICO PEDIATRA" and gives
// "Médico pediatra"; "BIÓLOGO" has no alias and gives "Biólogo".
std::string rotulo_amigavel_do_cbo(const json& nome_cbo) {
  const std::string text = _texto(nome_cbo);
  const std::string key = fold_capitals(common::upper(text));
  for (const auto& [prefix, label] : APELIDOS_DE_CBO())
    if (key.rfind(prefix, 0) == 0) return label;
  // Has to come before the split below, as an empty text has no first character to capitalise.
  if (text.empty()) return "";
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  const int32_t first = U16_LENGTH(u.char32At(0));
  icu::UnicodeString head = u.tempSubString(0, first), tail = u.tempSubString(first);
  std::string a, b;
  head.toUpper().toUTF8String(a);
  tail.toLower().toUTF8String(b);
  return a + b;
}

// Only the first letter after trimming decides: " F" and "Fem." both give "feminino".
std::string _normalizar_sexo(const json& valor) {
  const std::string t = lower(common::strip(valor.is_null() ? "" : common::to_text(valor)));
  if (t.rfind("f", 0) == 0) return "feminino";
  if (t.rfind("m", 0) == 0) return "masculino";
  return "não informado";
}

db::Rows listar_servicos(const std::string& base, const std::string& tipo, bool somente_ativos) {
  const std::string key = db::safe_base_suffix(base);
  // The conditions on p and v sit in the LEFT JOINs, not in WHERE, so a service without active
  // periods is still listed, with zero counts. An unknown `tipo` is passed as '' and turns that
  // filter off.
  return db::fetch_all(
      "SELECT s.id, s.base, s.tipo, s.nome, s.descricao, s.cbo_codigo, s.cbo_nome, s.sigtap_codigo, s.sigtap_nome,"
      " s.idade_minima, s.idade_maxima, s.sexo, s.ordem, s.ativo, s.definido_por, s.created_at, s.updated_at,"
      " COUNT(DISTINCT p.id_vaga)::int AS faixas, COUNT(DISTINCT v.pec_unidade_id)::int AS unidades,"
      " COALESCE(SUM(p.vagas), 0)::int AS vagas_semana"
      " FROM public.agenda_servico s"
      " LEFT JOIN public.agenda_periodo_servico ps ON ps.id_servico = s.id"
      " LEFT JOIN public.agenda_vaga_periodo p ON p.id = ps.id_periodo AND p.ativo"
      " LEFT JOIN public.agenda_vaga v ON v.id = p.id_vaga AND v.no_pec"
      " WHERE s.base = $1 AND ($2 = '' OR s.tipo = $2) AND (NOT $3 OR s.ativo)"
      " GROUP BY s.id ORDER BY s.tipo, s.ordem, s.nome",
      {key, is_tipo(tipo) ? tipo : std::string(), somente_ativos});
}

// Checks and converts the input before the cursor opens. An update replaces the whole service: a
// field absent from `dados` is written as empty, null or its default, not kept, so callers must
// send the complete service.
db::Row salvar_servico(const std::string& base, const json& dados, const std::string& definido_por) {
  const std::string key = db::safe_base_suffix(base);
  const std::string tipo = lower(_texto(field(dados, "tipo")));
  if (!is_tipo(tipo)) throw common::InvalidValue("Tipo de serviço inválido.");
  const std::string nome = collapse_blanks(_texto(field(dados, "nome")));
  // Counts characters, not bytes: "Pé" takes three bytes but has two characters and is refused.
  if (icu::UnicodeString::fromUTF8(nome).countChar32() < 3)
    throw common::InvalidValue("Dê um nome ao serviço — é o que o cidadão vai ler.");
  const std::string sexo_texto = _texto(field(dados, "sexo"));
  std::string sexo = sexo_texto.empty() ? "" : _normalizar_sexo(field(dados, "sexo"));
  // An unrecognised text is stored as empty, like no text at all; the column gets "feminino",
  // "masculino" or "".
  if (sexo == "não informado") sexo = "";
  const long long ordem = inteiro_ou_zero(field(dados, "ordem"), "Ordem inválida: informe um número inteiro.");
  const long long id = inteiro_ou_zero(field(dados, "id"), "Identificador de serviço inválido.");
  const json idade_minima = idade(field(dados, "idade_minima"));
  const json idade_maxima = idade(field(dados, "idade_maxima"));
  // The order is the numbering $1 to $14 of both statements below; the update appends the id as
  // $15. A new column must be placed consistently in all three.
  const db::Params values = {key,
                             tipo,
                             common::cut(nome, 160),
                             common::cut(_texto(field(dados, "descricao")), 400),
                             common::cut(_texto(field(dados, "cbo_codigo")), 20),
                             common::cut(_texto(field(dados, "cbo_nome")), 160),
                             common::cut(_texto(field(dados, "sigtap_codigo")), 20),
                             common::cut(_texto(field(dados, "sigtap_nome")), 250),
                             age_text(idade_minima),
                             age_text(idade_maxima),
                             sexo,
                             ordem,
                             ativo_de(dados),
                             common::cut(_texto(json(definido_por)), 80)};
  std::optional<db::Row> saved;
  db::cursor(true, [&](db::Cursor& cur) {
    std::optional<db::Row> previous;
    if (id != 0) {
      // Read before the update, since this is the "antes" of the history entry. The base condition
      // keeps another client's id from matching here or in the update.
      previous = cur.execute(std::string("SELECT ") + SERVICE_COLUMNS +
                                 " FROM public.agenda_servico WHERE id = $1 AND base = $2",
                             {id, key})
                     .fetchone();
      db::Params update = values;
      update.emplace_back(id);
      saved = cur.execute(std::string("UPDATE public.agenda_servico SET tipo = $2, nome = $3, descricao = $4,"
                                      " cbo_codigo = $5, cbo_nome = $6, sigtap_codigo = $7, sigtap_nome = $8,"
                                      " idade_minima = $9::smallint, idade_maxima = $10::smallint, sexo = $11,"
                                      " ordem = $12, ativo = $13, definido_por = $14, updated_at = NOW()"
                                      " WHERE id = $15 AND base = $1 RETURNING ") +
                                  SERVICE_COLUMNS,
                              update)
                  .fetchone();
    } else {
      saved = cur.execute(std::string("INSERT INTO public.agenda_servico (base, tipo, nome, descricao, cbo_codigo,"
                                      " cbo_nome, sigtap_codigo, sigtap_nome, idade_minima, idade_maxima, sexo, ordem,"
                                      " ativo, definido_por) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::smallint,"
                                      " $10::smallint, $11, $12, $13, $14) RETURNING ") +
                                  SERVICE_COLUMNS,
                              values)
                  .fetchone();
    }
    // No row matched the id and base, so nothing goes to the history; the exception is thrown once
    // the cursor block has ended.
    if (!saved) return;
    const json before = previous ? foto_do_servico(*previous) : json();
    const json after = foto_do_servico(*saved);
    // Saving a service whose snapshot stays equal leaves no history entry. After an insert
    // `before` is null, so the entry is "criou" without an earlier document.
    if (before != after) {
      Documentos docs;
      docs.antes = before.is_null() ? std::optional<json>() : before;
      docs.depois = after;
      registrar(cur, key, "servico", (*saved)["id"], previous ? "alterou" : "criou",
                (*saved)["nome"].get<std::string>(), docs, definido_por);
    }
  });
  if (!saved) throw common::InvalidValue("Serviço não encontrado.");
  return *saved;
}

db::Rows cbos_com_agenda(const std::string& base) {
  // A range with several active periods appears once per period in the join, hence the DISTINCT
  // counts. ja_no_catalogo is true as soon as one range of the CBO has an active period.
  return db::fetch_all(
      "SELECT v.cbo, COUNT(DISTINCT v.id)::int AS faixas, COUNT(DISTINCT v.pec_profissional_id)::int AS profissionais,"
      " COUNT(DISTINCT v.pec_unidade_id)::int AS unidades, BOOL_OR(p.id IS NOT NULL) AS ja_no_catalogo"
      " FROM public.agenda_vaga v LEFT JOIN public.agenda_vaga_periodo p ON p.id_vaga = v.id AND p.ativo"
      " WHERE v.base = $1 AND v.cbo <> '' GROUP BY v.cbo ORDER BY COUNT(DISTINCT v.id) DESC, v.cbo",
      {db::safe_base_suffix(base)});
}

// The counts returned are per label, not per name: "ENFERMEIRO" and "ENFERMEIRO DA ESTRATEGIA"
// share "Enfermeiro" and make one service, whose cbo_nome is the first of the two given.
json semear_consultas_do_cbo(const std::string& base, const std::vector<std::string>& cbos,
                             const std::string& definido_por) {
  const std::string key = db::safe_base_suffix(base);
  // A vector, not a map, keeps the labels in the order they first appear.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& raw : cbos) {
    const std::string name = _texto(json(raw));
    if (name.empty()) continue;
    const std::string label = rotulo_amigavel_do_cbo(json(name));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
    if (it == groups.end()) {
      groups.push_back({label, {}});
      // push_back may move the elements and invalidate `it`, so it is taken again.
      it = groups.end() - 1;
    }
    it->second.push_back(name);
  }
  long long criados = 0, ja_existiam = 0;
  for (const auto& [label, names] : groups) {
    // The lookup does not ask for `ativo`: a service that was switched off counts as existing and
    // is not created a second time.
    const auto found = db::fetch_one(
        "SELECT id FROM public.agenda_servico WHERE base = $1 AND tipo = 'consulta' AND nome = $2 LIMIT 1", {key, label});
    if (found) {
      ++ja_existiam;
      continue;
    }
    // Each label is saved in a cursor block of its own; an exception here ends the loop and leaves
    // the later labels unseeded.
    salvar_servico(key,
                   {{"tipo", "consulta"},
                    {"nome", label},
                    {"cbo_nome", names.front()},
                    {"descricao", "Atendimento com " + lower(label) + "."}},
                   definido_por);
    ++criados;
  }
  // Seeding only creates services and attaches no slot range to them, so faixas_ligadas is a
  // constant 0.
  return {{"criados", criados}, {"ja_existiam", ja_existiam}, {"faixas_ligadas", 0}};
}

// Unlike the seeding lookup this one wants an active service, so a CBO whose service is switched
// off gets no suggestion.
std::optional<long long> servico_sugerido_para_cbo(const std::string& base, const std::string& cbo) {
  const auto row = db::fetch_one(
      "SELECT id FROM public.agenda_servico WHERE base = $1 AND tipo = 'consulta' AND nome = $2 AND ativo LIMIT 1",
      {db::safe_base_suffix(base), rotulo_amigavel_do_cbo(json(cbo))});
  if (!row) return std::nullopt;
  return (*row)["id"].get<long long>();
}

}  // namespace quorvel::booking
