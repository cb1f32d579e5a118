/*
 * Completes a published team payload against the team roster: teams the payload lacks are added,
 * indicators without data are marked, and the esfr, ecr and eapp sections are filled.
 * completar_geral drives the run on its own copy of the payload: it merges the roster rows by INE,
 * sorts the entries, calls completar_secoes and, when an indicator configuration is given, ends
 * with _aplicar_presenca_geral, which recomputes scores, summaries and totals. That last step
 * updates sections but creates none, so the order matters. Adding a member to a JSON record may
 * move its other members, so references are taken after additions. Fixed tables are built once;
 * derived families and band names are cached per thread.
 */
#include "indicators/team_catalogue/team_report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "common/text.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "platform/json_reserve.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

using Json = TeamJson;

namespace {

// Null, false, zero, empty text and empty containers all count as empty, so a missing member (null
// from campo) and a blank one take the same path. The text "0" or a single space is not empty.
bool vazio(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// A member by name; the first one of that name, as the record's own find gives.
const Json& campo(const Json& rec, std::string_view nome) {
  // Shared null returned for a missing member or a non-record, which lets calls be chained without
  // checks. The result refers either to this null or into rec, so rec must outlive it.
  static const Json nada;
  if (!rec.is_object()) return nada;
  for (const auto& [chave, valor] : rec.get_ref<const Json::object_t&>())
    if (chave == nome) return valor;
  return nada;
}

// Zero and false also give an empty text, so a numeric INE of 0 is treated as no INE.
std::string texto(const Json& v) { return vazio(v) ? std::string() : common::to_text(v); }
// The indexes by INE below are keyed with this stripped text, so lookups in them must use it too:
// " 123 " and "123" are the same team.
std::string ine_texto(const Json& rec) { return common::strip(texto(campo(rec, "nu_ine"))); }

// Null counts as 0 and booleans as 1 or 0. A text must be a number from end to end: "12.5" gives
// 12.5, while "12x" and a blank text throw, as do lists and records.
double num(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = common::strip(v.get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod leaves end at the first character it did not read, so anything but the terminator
    // means trailing text. The empty text needs its own test because end sits on the terminator
    // there as well.
    if (s.empty() || *end != '\0') throw std::invalid_argument("could not convert string to float: '" + s + "'");
    return d;
  }
  throw std::invalid_argument("valor não numérico");
}

// Rounding of the exact binary value, ties to the even digit.
double arred(double v, int casas) {
  // Going through decimal text rounds what the double really holds: 2.675 is stored slightly below
  // that value and gives 2.67 at two places, while 0.125 is an exact tie and gives 0.12. The
  // formatted number must fit the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", casas, v);
  return std::strtod(buf, nullptr);
}

// Roster rows of any other family are passed over by completar_geral. The list also feeds the key
// cache in chaves_da_familia.
const std::vector<std::string> FAMILIAS_CONHECIDAS = {"esf", "eap", "esb", "emulti", "esfr", "ecr", "eapp"};
bool conhecida(const std::string& f) {
  return std::find(FAMILIAS_CONHECIDAS.begin(), FAMILIAS_CONHECIDAS.end(), f) != FAMILIAS_CONHECIDAS.end();
}

// These components take their maxima from peso_de and are rounded to three places; the others use
// the indicator configuration and two places.
bool especial(const std::string& componente) {
  return componente == "esfr" || componente == "eapp" || componente == "ecr";
}

// Points into the static component table, so the result stays valid. The first component listing
// the key wins; null means that none does.
const std::string* componente_da_chave(std::string_view key) {
  for (const auto& [c, ks] : COMPONENTES_GERAL())
    if (std::find(ks.begin(), ks.end(), key) != ks.end()) return &c;
  return nullptr;
}

bool chave_especial(std::string_view key) {
  const auto* c = componente_da_chave(key);
  return c && especial(*c);
}

// Keys of a collection of report keys (a list or the keys of a record).
bool contem_chave(const Json& colecao, std::string_view key) {
  // Only text elements of a list are compared. In a record the name alone counts, so a member
  // holding null is still present. Any other type, null included, holds no key.
  if (colecao.is_array()) {
    for (const auto& v : colecao)
      if (v.is_string() && v.get<std::string>() == key) return true;
  } else if (colecao.is_object()) {
    // A member of that name (looked up without making a text of the key).
    for (const auto& membro : colecao.get_ref<const Json::object_t&>())
      if (membro.first == key) return true;
  }
  return false;
}

// Gives null when either level is missing, which is why callers test is_object before reading the
// result.
const Json& resultado(const Json& equipe, std::string_view key) {
  return campo(campo(equipe, "indicadores"), key);
}

// The set makes the list free of duplicates and ordered as text, so "10" comes before "9".
Json lista_ordenada(const std::set<std::string>& s) { return Json(std::vector<std::string>(s.begin(), s.end())); }

// A key listed as pending is reported as waiting for its load; any other key without a result is
// reported as having no data.
Json marcador_sem_dados(const Json& equipe, const std::string& key) {
  static const Json aguardando = {{"status", "aguardando_carga"}, {"mensagem", AGUARDANDO_CARGA}};
  static const Json sem_dados = {{"status", "sem_dados"}, {"mensagem", SEM_DADOS}};
  return contem_chave(campo(equipe, "indicadores_pendentes"), key) ? aguardando : sem_dados;
}

// Keys and definitions of a family come from the fixed catalogues: they are
// built once per family of the catalogue and shared (read-only) afterwards.
const std::vector<std::string>& chaves_da_familia(const std::string& fam) {
  static const std::map<std::string, std::vector<std::string>> por_familia = [] {
    std::map<std::string, std::vector<std::string>> m;
    for (const auto& f : FAMILIAS_CONHECIDAS) m.emplace(f, chaves(f));
    return m;
  }();
  const auto it = por_familia.find(fam);
  if (it != por_familia.end()) return it->second;
  // A family outside the table shares this one slot per thread: the returned reference holds its
  // keys only until the next such call on the same thread.
  thread_local std::vector<std::string> outra;
  outra = chaves(fam);
  return outra;
}

const std::vector<Json>& definicoes_da_familia(const std::string& fam) {
  // Only the three families with a section of their own are held; at() throws std::out_of_range
  // for any other name.
  static const std::map<std::string, std::vector<Json>> por_familia = [] {
    std::map<std::string, std::vector<Json>> m;
    for (const std::string f : {"esfr", "ecr", "eapp"}) m.emplace(f, _definicoes(f));
    return m;
  }();
  return por_familia.at(fam);
}

Json nova_secao(const std::string& fam) {
  const auto& ks = chaves_da_familia(fam);
  // One key with an adopted weight is enough to flag the whole section.
  bool adotado = false;
  for (const auto& k : ks) adotado = adotado || peso_adotado(k);
  Json secao = Json::object();
  json::reserve_members(secao, 5);
  secao["ines"] = Json::array();
  secao["indicadores"] = Json::array();
  secao["peso_publicado"] = pesos_publicados(ks);
  secao["peso_adotado"] = adotado;
  secao["aviso"] = aviso_pesos(ks);
  return secao;
}

// Adds zeroed counters to a copy of the catalogue definition. A key without a weight gets null,
// which keeps it apart from a weight of 0, and the mean percentage starts as null because no team
// has been read yet.
Json nova_definicao(const Json& def) {
  Json d = def;
  json::reserve_members(d, 8);
  const std::string key = def.at("key").get<std::string>();
  const auto peso = peso_de(key);
  d["peso"] = peso ? Json(*peso) : Json(nullptr);
  d["peso_adotado"] = peso_adotado(key);
  d["equipes"] = 0;
  d["percentual_medio"] = nullptr;
  // This reference stays good because no further member is added to d after it is taken.
  Json& faixas = d["faixas"] = Json::object();
  json::reserve_members(faixas, 4);
  for (const char* f : {"otimo", "bom", "suficiente", "regular"}) faixas[f] = 0;
  return d;
}

// The fresh definitions of a family's section by key: they rest on the fixed
// catalogues and weight tables alone, so they are built once per family and
// copied from there.
const std::vector<std::pair<std::string, Json>>& novas_definicoes_da_familia(const std::string& fam) {
  static const std::map<std::string, std::vector<std::pair<std::string, Json>>> por_familia = [] {
    std::map<std::string, std::vector<std::pair<std::string, Json>>> m;
    for (const std::string f : {"esfr", "ecr", "eapp"}) {
      auto& lista = m[f];
      for (const auto& def : definicoes_da_familia(f))
        lista.emplace_back(def.at("key").get<std::string>(), nova_definicao(def));
    }
    return m;
  }();
  return por_familia.at(fam);
}

// The esfr section sits directly in the payload, the other two under "especiais". A section
// already there is kept: its INE list is rebuilt, definitions it lacks are appended and the two
// team counts of each catalogue definition are refreshed. A family without teams gets no section
// here.
void completar_secoes(Json& saida) {
  // The sections change, the team entries do not: each entry's family is taken once.
  std::vector<std::string> familias;
  // familia reads the profile and stored family that completar_geral writes into the entries, so
  // the roster must be merged before this runs.
  for (const auto& e : saida["equipes"]) familias.push_back(familia(e));
  for (const std::string fam : {"esfr", "ecr", "eapp"}) {
    std::vector<std::size_t> grupo;
    for (std::size_t i = 0; i < familias.size(); ++i)
      if (familias[i] == fam) grupo.push_back(i);
    if (grupo.empty()) continue;
    if (fam != "esfr" && (!saida.contains("especiais") || saida["especiais"].is_null()))
      saida["especiais"] = Json::object();
    // Taken only after "especiais" exists, since adding that member could move the others of the
    // payload.
    Json* holder = fam == "esfr" ? &saida : &saida["especiais"];
    // Room for the sections still to come: adding one would copy those already in place.
    if (fam != "esfr" && holder->is_object()) json::reserve_members(*holder, 2);
    // The bracket access adds a null for a missing section, so this one test covers absent, null
    // and wrongly typed sections.
    if (!(*holder)[fam].is_object()) (*holder)[fam] = nova_secao(fam);
    // Taken after the payload's members are in place: adding a member (the
    // riverside section sits beside the team list) may move the others.
    const Json& equipes = saida["equipes"];
    Json& secao = (*holder)[fam];
    std::set<std::string> ines;
    for (auto i : grupo)
      if (!vazio(campo(equipes[i], "nu_ine"))) ines.insert(common::to_text(equipes[i]["nu_ine"]));
    secao["ines"] = lista_ordenada(ines);
    if (vazio(campo(secao, "indicadores"))) secao["indicadores"] = Json::array();
    Json& defs = secao["indicadores"];
    const auto& novas = novas_definicoes_da_familia(fam);
    for (std::size_t d = 0; d < novas.size(); ++d) {
      const std::string& key = novas[d].first;
      // A position equal to the size means not found. The push_back then places the new definition
      // at exactly that index, so defs[pos] is right in both cases.
      std::size_t pos = defs.size();
      for (std::size_t j = 0; j < defs.size(); ++j)
        if (campo(defs[j], "key") == key) pos = j;  // the last one of a key, as an index by key keeps
      if (pos == defs.size()) defs.push_back(novas[d].second);
      json::reserve_members(defs[pos], 2);
      // Teams of the family whose "indicadores" lack the key. With five teams of which two have
      // it, the total is 5 and this list has three entries. A team without an INE is absent from
      // "ines" but still counts in the total.
      Json sem = Json::array();
      for (auto i : grupo)
        if (!contem_chave(campo(equipes[i], "indicadores"), key))
          sem.push_back(common::to_text(campo(equipes[i], "nu_ine")));
      defs[pos]["equipes_total"] = grupo.size();
      defs[pos]["equipes_sem_dados"] = std::move(sem);
    }
  }
}

}  // namespace

// The order matters: componente_da_chave takes the first component holding a key, and the presence
// lists and totals follow this sequence. The last three lists come from chaves, so a report added
// to those families enters its component without a change here.
const std::vector<std::pair<std::string, std::vector<std::string>>>& COMPONENTES_GERAL() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> t = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> v = {
        {"cad_acomp", {"cad_acomp"}},
        {"esf_eap",
         {"c1_mais_acesso", "c2_cuidado_infantil", "c3_gestacao_puerperio", "c4_diabetes", "c5_hipertensao",
          "c6_pessoa_idosa", "c7_prevencao_cancer"}},
        {"esb",
         {"b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia", "b4_escovacao_supervisionada",
          "b5_procedimentos_preventivos", "b6_tratamento_restaurador"}},
        {"emulti", {"m1_media_atendimentos", "m2_acoes_interprofissionais"}},
    };
    v.emplace_back("esfr", chaves("esfr"));
    v.emplace_back("eapp", chaves("eapp"));
    v.emplace_back("ecr", chaves("ecr"));
    return v;
  }();
  return t;
}

// The applied profile is read first, then the profile, then the stored family. A profile may be a
// text or a record holding it under "chave"; a record without that member counts as no profile.
std::string familia(const Json& equipe) {
  // The profile is read in place.
  static const Json nenhum = "";
  const Json* perfil = &nenhum;
  if (const Json& p = campo(equipe, "perfil_aplicado"); !vazio(p)) perfil = &p;
  else if (const Json& q = campo(equipe, "perfil"); !vazio(q)) perfil = &q;
  if (perfil->is_object()) {
    const Json& chave = campo(*perfil, "chave");
    perfil = vazio(chave) ? &nenhum : &chave;
  }
  // Compared before the general mapping, so this profile yields "esfr" without asking
  // familia_do_perfil.
  if (perfil->is_string() && perfil->get_ref<const std::string&>() == teams::PERFIL_ESFR_40) return "esfr";
  // Once a profile is present its mapping is final: the stored family is not consulted, even if
  // the mapping gives an empty text.
  if (!vazio(*perfil)) return teams::familia_do_perfil(*perfil);
  return texto(campo(equipe, "familia"));
}

namespace {

// The family a published type text gives (steps after the stored family).
std::string familia_do_tipo(const Json& tipo) {
  // Three attempts in order: the profile of the loaded type, the documented type found by its
  // text, and the documented label compared after normalising both sides. An empty type gives an
  // empty family, an unmatched one FAMILIA_NAO_PREVISTA. The difference counts later: only an
  // empty family makes _aplicar_presenca_geral look at the indicators instead.
  if (const auto perfil = teams::perfil_do_tipo_carregado(tipo)) {
    const std::string f = *perfil == teams::PERFIL_ESFR_40 ? "esfr" : teams::familia_do_perfil(*perfil);
    if (!f.empty()) return f;
  }
  const std::string t = common::strip(texto(tipo));
  if (const auto* d = teams::tipo_documentado(t)) return std::string(d->familia);
  if (t.empty()) return "";
  static const std::vector<std::pair<std::string, std::string>> rotulos = [] {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& d : teams::TIPOS_DOCUMENTADOS) v.emplace_back(teams::normalizar_texto(d.rotulo), d.familia);
    return v;
  }();
  const auto alvo = teams::normalizar_texto(t);
  for (const auto& [rotulo, fam] : rotulos)
    if (rotulo == alvo) return fam;
  return std::string(teams::FAMILIA_NAO_PREVISTA);
}

}  // namespace

namespace {

// The family of a published team from its stored family and its type text
// (the two members the family is read from).
std::string familia_publicada_de(const Json& familia_guardada, const Json& tipo) {
  // A stored family wins outright; the type text is looked at only when there is none.
  if (const auto f = texto(familia_guardada); !f.empty()) return f;
  // A municipality has few distinct type texts: their families are kept per
  // thread (the answer depends on the value alone), at most a few hundred.
  // Texts are looked up as they are, other values by their JSON form.
  thread_local std::map<std::string, std::string, std::less<>> textos, outros;
  // The two maps keep the text "12" apart from the number 12, whose JSON form is also 12 and which
  // may lead to another family.
  auto& conhecidos = tipo.is_string() ? textos : outros;
  const std::string dump = tipo.is_string() ? std::string() : tipo.dump();
  const std::string& chave = tipo.is_string() ? tipo.get_ref<const std::string&>() : dump;
  if (const auto it = conhecidos.find(chave); it != conhecidos.end()) return it->second;
  std::string f = familia_do_tipo(tipo);
  // The map is emptied whole when full, so it holds at most 512 entries. The answer is returned by
  // value and does not depend on the cache surviving.
  if (conhecidos.size() >= 512) conhecidos.clear();
  conhecidos.emplace(chave, f);
  return f;
}

}  // namespace

// Unlike familia, this ignores the profile members and rests on the stored family and the type
// alone.
std::string _familia_publicada(const Json& equipe) {
  return familia_publicada_de(campo(equipe, "familia"), campo(equipe, "tipo_equipe"));
}

// The esfr keys come from their own list; the others are picked from CHAVES_ESUS in its order.
// Each key there must be in the registry, because the entry is dereferenced unchecked. A family
// that no report carries gives an empty list.
std::vector<std::string> chaves(std::string_view familia_equipe) {
  if (familia_equipe == "esfr") return {ESFR_KEYS.begin(), ESFR_KEYS.end()};
  std::vector<std::string> out;
  for (const auto& k : CHAVES_ESUS())
    if (relatorio_especial(k)->familia == familia_equipe) out.push_back(k);
  return out;
}

bool equipe_do_relatorio(const Json& equipe, std::string_view report) {
  const auto f = familia(equipe);
  // cad_acomp is handled apart because it is shared by three families, the same three that
  // _aplicar_presenca_geral puts in that component.
  if (report == "cad_acomp") return f == "esfr" || f == "esf" || f == "eap";
  const auto ks = chaves(f);
  return std::find(ks.begin(), ks.end(), report) != ks.end();
}

// Lists the roster teams the report applies to that have no row with a denominator above 0. A team
// whose only row has denominator 0 is therefore still listed; an empty denominator counts as 0
// instead of failing in num.
Json sem_dados_do_relatorio(const Json& rol, std::string_view report, const Json& dados) {
  std::set<std::string> avaliados;
  if (dados.is_array())
    for (const auto& d : dados)
      if (num(vazio(campo(d, "denominador")) ? Json(0) : campo(d, "denominador")) > 0) avaliados.insert(ine_texto(d));
  Json out = Json::array();
  if (!rol.is_array()) return out;
  for (const auto& row : rol) {
    if (!equipe_do_relatorio(row, report) || avaliados.count(ine_texto(row))) continue;
    Json e = row;
    e["mensagem"] = SEM_DADOS;
    out.push_back(std::move(e));
  }
  return out;
}

// The esfr entries come from their own catalogue and also carry the mirrored report. The other
// families are read from the registry, where the title serves as both labels. The "key" member is
// required by nova_definicao.
std::vector<Json> _definicoes(std::string_view familia_equipe) {
  std::vector<Json> out;
  if (familia_equipe == "esfr") {
    for (const auto& r : ESFR_INDICADORES) {
      const auto& def = esfr_definicao(r.key);
      Json praticas = Json::array();
      for (const auto& p : def.boas_praticas)
        praticas.push_back({{"letra", p.letra}, {"texto", p.texto}, {"pontos", p.pontos}});
      out.push_back({{"key", r.key},
                     {"nota", r.nota},
                     {"label", r.label},
                     {"full_label", r.full_label},
                     {"espelha", r.espelha},
                     {"descricao", def.descricao},
                     {"boas_praticas", std::move(praticas)}});
    }
    return out;
  }
  for (const auto& k : chaves(familia_equipe)) {
    const auto* e = relatorio_especial(k);
    Json praticas = Json::array();
    for (const auto& p : e->praticas) praticas.push_back({{"letra", p.letra}, {"texto", p.texto}, {"pontos", p.points}});
    out.push_back({{"key", k},
                   {"nota", e->sigla},
                   {"label", e->titulo},
                   {"full_label", e->titulo},
                   {"descricao", e->descricao},
                   {"boas_praticas", std::move(praticas)}});
  }
  return out;
}

// Without an indicator configuration the scores stay as the payload had them; only entries,
// markers, order, sections and the team count change. Roster rows without an INE or with an
// unknown family are skipped.
Json completar_geral(const Json& payload, const Json& rol, const std::optional<Json>& indicadores_config,
                     const ClassificarNota& classificar) {
  Json saida = payload;
  if (!saida.is_object()) saida = Json::object();
  json::reserve_members(saida, 8);
  if (!saida.contains("equipes") || !saida["equipes"].is_array()) saida["equipes"] = Json::array();
  // Stays valid until the sort is done because no member is added to saida in between.
  // completar_secoes, which may add some, takes its own reference.
  Json& equipes = saida["equipes"];
  // Positions are kept instead of pointers because appending teams may relocate the list. When two
  // entries share an INE the later one is indexed, and it alone receives the roster data.
  std::map<std::string, std::size_t> indice;
  for (std::size_t i = 0; i < equipes.size(); ++i)
    if (!vazio(campo(equipes[i], "nu_ine"))) indice[ine_texto(equipes[i])] = i;
  static const Json sem_rol = Json::array();
  const Json& lista = rol.is_array() ? rol : sem_rol;
  for (const auto& row : lista) {
    const auto ine = ine_texto(row);
    const auto fam = _familia_publicada(row);
    if (ine.empty() || !conhecida(fam)) continue;
    auto it = indice.find(ine);
    if (it == indice.end()) {
      // A team known only from the roster starts from its row with null scores and zero indicators
      // present, which keeps it out of the overall mean computed later.
      Json e = row.is_object() ? row : Json::object();
      json::reserve_members(e, 10);
      e["key"] = ine;
      e["indicadores"] = Json::object();
      e["nota_geral"] = nullptr;
      e["nota_max"] = nullptr;
      e["classificacao_geral"] = "";
      e["media_geral"] = nullptr;
      e["indicadores_presentes"] = 0;
      equipes.push_back(std::move(e));
      // Indexed at once, so a second roster row with the same INE updates this entry and adds no
      // duplicate.
      it = indice.emplace(ine, equipes.size() - 1).first;
    }
    Json& e = equipes[it->second];
    json::reserve_members(e, 3);
    // familia reads the profile before the stored family, so both are written to agree.
    if (fam == "esfr") e["perfil"] = teams::PERFIL_ESFR_40;
    e["familia"] = fam;
    // Being present is enough for a key to go unmarked, even when its value is null. The record is
    // rebuilt on each run, so old markers do not linger.
    Json marcas = Json::object();
    json::reserve_members(marcas, chaves_da_familia(fam).size());
    for (const auto& k : chaves_da_familia(fam))
      if (!campo(campo(e, "indicadores"), k.c_str()).is_object() && !contem_chave(campo(e, "indicadores"), k))
        marcas[k] = marcador_sem_dados(e, k);
    e["indicadores_sem_dados"] = std::move(marcas);
  }
  // Sorted by (name, INE) with the keys computed once; entries are moved, not copied.
  auto& lista_equipes = equipes.get_ref<Json::array_t&>();
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> ordem;
  ordem.reserve(lista_equipes.size());
  for (std::size_t i = 0; i < lista_equipes.size(); ++i)
    ordem.push_back({{texto(campo(lista_equipes[i], "no_equipe")), texto(campo(lista_equipes[i], "nu_ine"))}, i});
  // Names are compared as plain text, and entries with the same name and INE keep their earlier
  // order. The positions in indice no longer hold after this reordering.
  std::stable_sort(ordem.begin(), ordem.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json::array_t ordenadas;
  ordenadas.reserve(lista_equipes.size());
  for (const auto& [_, i] : ordem) ordenadas.push_back(std::move(lista_equipes[i]));
  lista_equipes = std::move(ordenadas);
  // Needs the families and the added teams in place, and must precede _aplicar_presenca_geral,
  // which skips a section that does not exist.
  completar_secoes(saida);
  if (saida.contains("totals") && saida["totals"].is_object()) saida["totals"]["equipes"] = saida["equipes"].size();
  if (indicadores_config) _aplicar_presenca_geral(saida, lista, *indicadores_config, classificar);
  return saida;
}

namespace {

// The band name of a classification text. The texts are a handful (the four
// bands in a few spellings): each one is normalised once per thread.
const std::string& faixa_normalizada(const Json& c) {
  // Values that are not text share one slot per thread, overwritten by the next such call; the
  // caller must use the name before asking for another.
  if (!c.is_string()) {
    thread_local std::string outra;
    outra = teams::normalizar(c);
    return outra;
  }
  thread_local std::map<std::string, std::string, std::less<>> conhecidas;
  const std::string& texto = c.get_ref<const std::string&>();
  if (const auto it = conhecidas.find(texto); it != conhecidas.end()) return it->second;
  // Emptying happens before the insertion, so the returned reference is good now but may be lost
  // in a later call that clears the map.
  if (conhecidas.size() >= 256) conhecidas.clear();
  return conhecidas.emplace(texto, teams::normalizar(c)).first->second;
}

}  // namespace

// Teams without a score are left out of the mean and the bands but still count in "equipes_total".
// With scores 8 and 6, a third team without one and a maximum of 10, the result is mean 7, 2 teams
// of 3 and 70 percent.
Json _resumo_indicador(const std::vector<const Json*>& teams, std::string_view key, const Json& nota_max,
                       const ClassificarNota& classificar) {
  double soma = 0;
  int avaliadas = 0;
  static const char* const nomes_faixas[] = {"otimo", "bom", "suficiente", "regular"};
  int contagem[4] = {0, 0, 0, 0};
  static const Json regular = "Regular";
  for (const Json* t : teams) {
    const Json& r = resultado(*t, key);
    if (!r.is_object() || campo(r, "nota").is_null()) continue;
    soma += num(campo(r, "nota"));
    ++avaliadas;
    const Json& c = campo(r, "classificacao");
    // A scored team without a classification is counted as regular, so the four bands add up to
    // the number of scored teams.
    const std::string& nome = faixa_normalizada(vazio(c) ? regular : c);
    int faixa = 3;  // any other band counts as regular
    for (int i = 0; i < 4; ++i)
      if (nome == nomes_faixas[i]) faixa = i;
    ++contagem[faixa];
  }
  Json faixas = Json::object();
  json::reserve_members(faixas, 4);
  for (int i = 0; i < 4; ++i) faixas[nomes_faixas[i]] = contagem[i];
  const double media = avaliadas ? arred(soma / avaliadas, chave_especial(key) ? 3 : 2) : 0.0;
  // Worked out from the rounded mean, so it matches the score shown beside it. An empty or zero
  // maximum gives 0 and avoids the division.
  const double percentual = vazio(nota_max) ? 0.0 : arred(media / num(nota_max) * 100, 2);
  // Filled member by member into its room (a record built from a list of
  // pairs grows one member at a time and copies what it holds at each step).
  Json out = Json::object();
  json::reserve_members(out, 7);
  out["nota_media"] = media;
  out["nota"] = media;
  out["equipes"] = avaliadas;
  out["equipes_total"] = teams.size();
  out["percentual"] = percentual;
  out["faixas"] = std::move(faixas);
  if (classificar) out["classificacao"] = classificar(media, nota_max);
  return out;
}

// Works in stages that feed each other: teams are assigned to components, components are scored,
// the indicator list is filtered and summarised, the special sections are refreshed, and the
// totals close the run.
void _aplicar_presenca_geral(Json& saida, const Json& rol, const Json& indicadores_config,
                             const ClassificarNota& classificar) {
  const auto& comps = COMPONENTES_GERAL();
  // Holds pointers into rol, which must stay unchanged during the call. For a repeated INE the
  // last row is used.
  std::map<std::string, const Json*> por_ine;
  if (rol.is_array())
    for (const auto& row : rol)
      if (!vazio(campo(row, "nu_ine"))) por_ine[ine_texto(row)] = &row;
  if (!saida.contains("equipes") || !saida["equipes"].is_array()) saida["equipes"] = Json::array();
  // The entries are held aside while members are added to the payload (an
  // added member may copy the others to a new place) and put back at the end.
  Json equipes = std::move(saida["equipes"]);
  std::map<std::string, std::set<std::string>> presenca;
  // Holds pointers into the list set aside above, so no entry may be added to or removed from it
  // while the scores are being computed.
  std::map<std::string, std::vector<const Json*>> times;
  for (const auto& e : equipes) {
    const auto ine = ine_texto(e);
    // An entry without an INE is identified by its key. With neither, it is missing from the
    // presence lists but still counts in the scores.
    const auto ident = !ine.empty() ? ine : common::strip(texto(campo(e, "key")));
    // The identity only decides the family, which is read from two of its
    // members: the stored family and the type text, the roster row's over the
    // entry's. They are read in place (the profile members and the applied
    // profiles, also part of the identity, do not enter the family).
    const Json* familia_guardada = &campo(e, "familia");
    const Json* tipo = &campo(e, "tipo_equipe");
    // A member present in the roster row replaces the entry's even when it is empty; an empty
    // family there leaves the decision to the type.
    if (const auto it = por_ine.find(ine); it != por_ine.end() && it->second->is_object()) {
      const Json& row = *it->second;
      if (row.contains("familia")) familia_guardada = &campo(row, "familia");
      if (row.contains("tipo_equipe")) tipo = &campo(row, "tipo_equipe");
    }
    const auto fam = familia_publicada_de(*familia_guardada, *tipo);
    std::vector<std::string> dele;
    if (fam == "esf" || fam == "eap") dele = {"cad_acomp", "esf_eap"};
    else if (fam == "esfr") dele = {"cad_acomp", "esfr"};
    else if (fam == "esb" || fam == "emulti" || fam == "eapp" || fam == "ecr") dele = {fam};
    else if (fam.empty()) {
      // With no family known, the components are inferred from the indicator keys present. An
      // entry holding only c4_diabetes gets esf_eap, and cad_acomp is put in front of it.
      const Json& inds = campo(e, "indicadores");
      bool cad = false;
      for (const auto& [c, ks] : comps) {
        bool tem = false;
        for (const auto& k : ks) tem = tem || (inds.is_object() && inds.contains(k));
        if (!tem) continue;
        dele.push_back(c);
        cad = cad || c == "esf_eap" || c == "esfr";
      }
      if (cad && std::find(dele.begin(), dele.end(), "cad_acomp") == dele.end()) dele.insert(dele.begin(), "cad_acomp");
    }
    for (const auto& c : dele) {
      if (!ident.empty()) presenca[c].insert(ident);
      times[c].push_back(&e);
    }
  }
  Json presenca_json = Json::object();
  Json presentes = Json::array();
  // Every component gets a presence list, if only an empty one. cad_acomp is not named among the
  // families because several share it. Presence rests on times, so a team without identity still
  // makes its family present.
  for (const auto& [c, ks] : comps) {
    presenca_json[c] = lista_ordenada(presenca[c]);
    if (c != "cad_acomp" && !times[c].empty()) presentes.push_back(c);
  }
  saida["presenca_equipes"] = std::move(presenca_json);
  saida["familias_presentes"] = std::move(presentes);

  // An item without "key" throws. An empty maximum counts as 0, and so does a key missing from the
  // configuration when the maxima are added up.
  std::map<std::string, double> maximos_config;
  if (indicadores_config.is_array())
    for (const auto& item : indicadores_config)
      maximos_config[item.at("key").get<std::string>()] = vazio(campo(item, "nota_max")) ? 0 : num(item["nota_max"]);
  Json nota_componentes = Json::object();
  Json nota_max_componentes = Json::object();
  std::set<std::string> aplicaveis;
  double soma_notas = 0, soma_max = 0;
  bool algum = false;
  // Components without teams are skipped entirely: they add nothing to the accumulated score or
  // maximum, and their keys do not become applicable.
  for (const auto& [c, ks] : comps) {
    if (times[c].empty()) continue;
    algum = true;
    double maximo = 0;
    for (const auto& k : ks)
      maximo += especial(c) ? peso_de(k).value_or(0.0) : (maximos_config.count(k) ? maximos_config[k] : 0.0);
    // Removes the residue of binary addition: 0.1 + 0.2 becomes 0.3 again.
    maximo = arred(maximo, 3);
    // Each team's scores are added first and then averaged over the teams that have any. Sums of
    // 15 and 9 plus a team without scores give (15 + 9) / 2 = 12.
    double soma = 0;
    int contribuintes = 0;
    for (const Json* t : times[c]) {
      // A ready component score replaces the sum of the team's indicators, and a 0 here still
      // counts in the mean. A null falls through to the sum below.
      if (especial(c) && t->is_object() && t->contains("nota_componente_iii") &&
          !(*t)["nota_componente_iii"].is_null()) {
        soma += num((*t)["nota_componente_iii"]);
        ++contribuintes;
        continue;
      }
      double v = 0;
      bool tem = false;
      for (const auto& k : ks) {
        const Json& r = resultado(*t, k);
        if (!r.is_object() || campo(r, "nota").is_null()) continue;
        v += num(campo(r, "nota"));
        tem = true;
      }
      if (tem) {
        soma += v;
        ++contribuintes;
      }
    }
    const double nota = contribuintes ? arred(soma / contribuintes, especial(c) ? 3 : 2) : 0.0;
    nota_componentes[c] = nota;
    nota_max_componentes[c] = maximo;
    // Adds the rounded component scores, so the total agrees with the values published for them.
    soma_notas += nota;
    soma_max += maximo;
    for (const auto& k : ks) aplicaveis.insert(k);
  }

  Json indicadores = Json::array();
  // The list is replaced below: its entries are taken, not copied.
  const Json antigos = vazio(campo(saida, "indicadores")) ? Json::array() : std::move(saida["indicadores"]);
  // Entries whose key belongs to no component with teams are dropped.
  for (const auto& item : antigos) {
    const std::string key = item.at("key").get<std::string>();
    if (!aplicaveis.count(key)) continue;
    Json novo = item;
    json::reserve_members(novo, 8);
    // The component pointer cannot be null here: applicable keys were taken from the same table.
    // Summary members then overwrite those of the same name, and the entry's other members are
    // kept.
    Json resumo = _resumo_indicador(times[*componente_da_chave(key)], key, campo(item, "nota_max"), classificar);
    for (auto& [k, v] : resumo.items()) novo[k] = std::move(v);
    indicadores.push_back(std::move(novo));
  }
  // Copied before the list is moved into the payload; the definitions of the special sections are
  // appended to this copy only.
  Json geral = indicadores;
  saida["indicadores"] = std::move(indicadores);

  for (const std::string fam : {"esfr", "eapp", "ecr"}) {
    const auto& grupo = times[fam];
    // For a family without teams, esfr stays in the payload as null, while the other two are
    // removed from "especiais".
    if (grupo.empty()) {
      if (fam == "esfr") saida["esfr"] = nullptr;
      else if (saida.contains("especiais") && saida["especiais"].is_object()) saida["especiais"].erase(fam);
      continue;
    }
    // Membership is tested before each bracket access, so looking for a section does not create
    // one. Missing or empty sections are passed over; a non-empty value that is not a record
    // throws.
    Json* secao = nullptr;
    if (fam == "esfr") secao = saida.contains("esfr") ? &saida["esfr"] : nullptr;
    else if (saida.contains("especiais") && saida["especiais"].is_object() && saida["especiais"].contains(fam))
      secao = &saida["especiais"][fam];
    if (!secao || vazio(*secao)) continue;
    if (!secao->is_object()) throw std::invalid_argument("seção de família inválida: " + fam);
    (*secao)["ines"] = lista_ordenada(presenca[fam]);
    if (vazio(campo(*secao, "indicadores"))) continue;
    for (auto& def : (*secao)["indicadores"]) {
      json::reserve_members(def, 4);
      const std::string key = def.at("key").get<std::string>();
      const auto peso = peso_de(key);
      const Json peso_json = peso ? Json(*peso) : Json(nullptr);
      // The weight serves as the maximum score, null when there is none. With no classifier
      // passed, these summaries carry no classification.
      Json resumo = _resumo_indicador(grupo, key, peso_json, nullptr);
      // Copied, not moved, because the whole summary is still needed for the general entry below.
      def["equipes"] = resumo["equipes"];
      def["faixas"] = resumo["faixas"];
      // This mean covers the teams with a percentage, whether or not they have a score, so its
      // divisor may differ from "equipes".
      double soma = 0;
      int n = 0;
      std::vector<std::string> pendentes;
      for (const Json* t : grupo) {
        const Json& r = resultado(*t, key);
        if (r.is_object() && !campo(r, "percentual").is_null()) {
          soma += num(campo(r, "percentual"));
          ++n;
        }
        if (contem_chave(campo(*t, "indicadores_pendentes"), key))
          pendentes.push_back(vazio(campo(*t, "nu_ine")) ? std::string() : common::to_text((*t)["nu_ine"]));
      }
      // Null tells that no team has a percentage, as opposed to a true mean of 0.
      def["percentual_medio"] = n ? Json(arred(soma / n, 2)) : Json(nullptr);
      std::sort(pendentes.begin(), pendentes.end());
      def["aguardando_carga"] = pendentes;
      // Copied once the section's own figures are set, so the general list gets them along with
      // the full summary.
      Json entrada = def;
      json::reserve_members(entrada, 8);
      for (auto& [k, v] : resumo.items()) entrada[k] = std::move(v);
      entrada["nota_max"] = peso_json;
      geral.push_back(std::move(entrada));
    }
  }
  saida["indicadores_geral"] = std::move(geral);

  if (!saida.contains("totals") || !saida["totals"].is_object()) saida["totals"] = Json::object();
  Json& totals = saida["totals"];
  totals["nota_componentes"] = std::move(nota_componentes);
  totals["nota_max_componentes"] = std::move(nota_max_componentes);
  // Special components carry three places, so the sum is rounded again: 12.25 + 1.125 = 13.375 is
  // an exact tie and becomes 13.38.
  totals["nota_geral_acumulada"] = arred(soma_notas, 2);
  totals["nota_max"] = arred(soma_max, 2);
  totals["indicadores"] = aplicaveis.size();
  double soma_geral = 0;
  int com_indicadores = 0;
  for (const auto& e : equipes) {
    // Teams without indicators do not lower the mean: overall scores of 8 and 6 plus a team known
    // only from the roster give 7. A team with indicators but an empty overall score does count,
    // as 0.
    if (vazio(campo(e, "indicadores_presentes"))) continue;
    soma_geral += vazio(campo(e, "nota_geral")) ? 0.0 : num(e["nota_geral"]);
    ++com_indicadores;
  }
  const double media = com_indicadores ? arred(soma_geral / com_indicadores, 2) : 0.0;
  totals["nota_geral_media"] = media;
  totals["media_geral"] = media;
  // The accumulated score is classified against the summed maximum. When no component has teams,
  // the classification is an empty text and the classifier is not called.
  if (classificar)
    totals["classificacao"] = algum ? classificar(totals["nota_geral_acumulada"], totals["nota_max"]) : std::string();
  saida["equipes"] = std::move(equipes);
}

}  // namespace quorvel::indicators
