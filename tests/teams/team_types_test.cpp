/*
 * Checks how a health team's registered type code, acronym, name and stored answer become one
 * profile, and how those answers are kept per client. The first half is pure: tables of literal
 * inputs go through the classifier, the name heuristics, the lenient answer reader and
 * resolver_perfil, which also takes an answer map and a 20-hour list. The second half runs on a
 * database through the EquipeTiposDb fixture, which empties the client's answers before each test.
 * There gravar_resposta writes answers that are read back by carregar_respostas or as raw column
 * text, and lock order, rollback and the snapshot readers are checked.
 */
#include "teams/team_types.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/db.hpp"
#include "support/teams_fixture.hpp"
#include "support/own_db.hpp"

namespace et = quorvel::teams;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// JSON read back from jsonb has the server's key order: compare without order.
nlohmann::json N(const std::optional<Json>& j) { return j ? nlohmann::json::parse(j->dump()) : nlohmann::json("absent"); }

// ----------------------------------------------------------------- catalogue and heuristics

TEST(EquipeTiposCatalogo, ClassifiesByCodeOnly) {
  struct Caso {
    // Json rather than a string because the code may arrive as text, as a number or as null, and
    // the table covers all three.
    Json codigo;
    Json sigla;
    const char* nu_ms;
    const char* familia;
    const char* rotulo;
    bool documentado;
    const char* aviso;
  };
  // Shared by the rows whose code is null, empty, blank or the number 0: these count as no type at
  // all, so the notice names no code.
  const char* sem_tipo = "A equipe não tem tipo no cadastro do e-SUS; o Quorvel não a avalia.";
  // Codes are trimmed and numbers turned into text, so " 70 " and 70 both equal "70", but leading
  // zeros are kept: "070" stays an unknown code. The acronym never replaces the code. With code 12
  // it only joins the label, "(12 · ESFR)", and with a null code even "ESF" leaves the type
  // uninformed.
  const Caso casos[] = {
      {"70", "XYZ", "70", "esf", "eSF", true, ""},
      {" 70 ", nullptr, "70", "esf", "eSF", true, ""},
      {70, "ESF", "70", "esf", "eSF", true, ""},
      {"76", "EAP", "76", "eap", "eAP", true, ""},
      {"73", "", "73", "ecr", "eCR", true, ""},
      {"070", nullptr, "070", "nao_prevista", "Tipo não previsto (070)", false,
       "Tipo 070 não consta das normas lidas. O Quorvel não avalia esta equipe."},
      {"12", "ESFR", "12", "nao_prevista", "Tipo não previsto (12 · ESFR)", false,
       "Tipo 12 (ESFR) não consta das normas lidas: modelo antigo da eSFR (a norma atual usa o tipo 70). O Quorvel "
       "não avalia esta equipe."},
      {"52", nullptr, "52", "nao_prevista", "Tipo não previsto (52)", false,
       "Tipo 52 não consta das normas lidas: modelo antigo de equipe prisional (a eAPP da norma atual é o tipo 74). "
       "O Quorvel não avalia esta equipe."},
      {"99", nullptr, "99", "nao_prevista", "Tipo não previsto (99)", false,
       "Tipo 99 não consta das normas lidas. O Quorvel não avalia esta equipe."},
      {nullptr, "ESF", "", "nao_prevista", "Tipo não informado", false, sem_tipo},
      {"", nullptr, "", "nao_prevista", "Tipo não informado", false, sem_tipo},
      {"   ", nullptr, "", "nao_prevista", "Tipo não informado", false, sem_tipo},
      {0, nullptr, "", "nao_prevista", "Tipo não informado", false, sem_tipo},
  };
  for (const auto& c : casos) {
    // Each row runs with an empty name and with one that spells out family health; the expected
    // values are the same, so a name that influenced the classification would fail here.
    for (const Json& nome : {Json(""), Json("EQUIPE DE SAUDE DA FAMILIA")}) {
      const et::TipoEquipe t = et::classificar_tipo(c.codigo, c.sigla, nome);
      EXPECT_EQ(t.nu_ms, c.nu_ms) << c.codigo;
      EXPECT_EQ(t.familia, c.familia) << c.codigo;
      EXPECT_EQ(t.rotulo, c.rotulo) << c.codigo;
      EXPECT_EQ(t.documentado, c.documentado) << c.codigo;
      EXPECT_EQ(t.aviso, c.aviso) << c.codigo;
    }
  }
}

TEST(EquipeTiposCatalogo, NormalisesNamesToAsciiWords) {
  // Runs of spaces and punctuation, the en dash and underscores included, become one space, and
  // the ends are trimmed. Accented letters and the ordinal sign decompose to ASCII, while "ß" has
  // no such decomposition and simply disappears, giving "strae". The number 0 gives an empty
  // string, not "0".
  const std::pair<Json, const char*> casos[] = {
      {"Equipe São João – ESF 40H", "equipe sao joao esf 40h"},
      {"Nº 1", "no 1"},
      {"straße", "strae"},
      {"  --ESF__Centro!! ", "esf centro"},
      {"ＥＳＦ　４０", "esf 40"},  // full-width forms decompose to ASCII
      {nullptr, ""},
      {0, ""},
  };
  for (const auto& [entrada, esperado] : casos) EXPECT_EQ(et::normalizar(entrada), esperado) << entrada;
}

TEST(EquipeTiposCatalogo, NameHintsRiversideAndHours) {
  // Either the name or the acronym is enough on its own. The match is on a substring, not a whole
  // word: "Desfrute" counts because it contains "esfr".
  const std::tuple<const char*, const char*, bool> esfr[] = {
      {"ESF RIBEIRINHA I", "", true}, {"Equipe Fluvial", "", true},  {"USF Costeira", "", true},
      {"Equipe Marítima", "", true},  {"UBS Centro", "ESFR", true},  {"Desfrute", "", true},
      {"ESF Centro", "ESF", false},   {"", "eSFF", true},
  };
  for (const auto& [nome, sigla, esperado] : esfr) EXPECT_EQ(et::nome_sugere_esfr(nome, sigla), esperado) << nome;

  // A digit just before the hours blocks the match, so "130H" and "030H" give nothing, while a
  // letter does not ("EAP30H"). After the H a letter blocks it ("40hs", "30 HORAS") but a digit
  // does not ("30h2"). "20H/30H" yields 20.
  const std::pair<const char*, std::optional<std::string>> horas[] = {
      {"EAP 30H", "30"},       {"EAP 30 H", "30"},         {"EAP30H", "30"},  {"EAP 30h2", "30"},
      {"EAP 20H/30H", "20"},   {"ESF 40H", "40"},          {"EAP 30 HORAS", std::nullopt},
      {"ESF 40hs", std::nullopt}, {"EAP 130H", std::nullopt}, {"EAP 030H", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [nome, esperado] : horas) EXPECT_EQ(et::carga_sugerida_pelo_nome(nome), esperado) << nome;

  using P = std::pair<std::string, bool>;
  // The flag tells where the hours came from: true for the profile key, false for the name or the
  // default. Here the key says 20 and the name 30, and the key wins.
  EXPECT_EQ(et::carga_horaria_esb("ESB 30H", "esb_i_20h"), P("20", true));
  EXPECT_EQ(et::carga_horaria_esb("", " esb_i_30h "), P("30", true));
  // The "quil" key carries no hours in its text, yet it fixes 40 and overrides the 20H in the
  // name.
  EXPECT_EQ(et::carga_horaria_esb("ESB 20H", "esb_ii_quil"), P("40", true));
  EXPECT_EQ(et::carga_horaria_esb("ESB 20H"), P("20", false));
  EXPECT_EQ(et::carga_horaria_esb("ESB 40H"), P("40", false));
  // With neither a key nor hours in the name the result falls back to 40, flagged false because
  // nothing confirmed it.
  EXPECT_EQ(et::carga_horaria_esb("ESB CENTRO"), P("40", false));
  // Keys are case-sensitive: the upper-case one is not recognised, so the name's 30H is used as if
  // no key had been given.
  EXPECT_EQ(et::carga_horaria_esb("ESB 30H", "ESB_I_20H"), P("30", false));
}

TEST(EquipeTiposCatalogo, OptionsFamiliesAndCodesOfProfiles) {
  // The esf and eap families accept each other's keys, so an answer can move a team from one to
  // the other.
  EXPECT_TRUE(et::resposta_valida("esf", "eap_20"));
  EXPECT_TRUE(et::resposta_valida("eap", "esfr_40"));
  EXPECT_TRUE(et::resposta_valida("ecr", " ecr_ii "));
  // Only the key is trimmed, as " ecr_ii " shows above; a family with a leading space matches
  // nothing.
  EXPECT_FALSE(et::resposta_valida(" esf", "esf_40"));
  // Families without options refuse every key tried here, and so does a family name that does not
  // exist.
  for (const char* f : {"esb", "emulti", "nao_prevista", "qualquer"}) EXPECT_FALSE(et::resposta_valida(f, "esf_40")) << f;
  EXPECT_FALSE(et::resposta_valida("esf", "ecr_i"));

  // The family comes from the key's prefix, not from a lookup of whole keys: "esb_" alone is
  // enough. "esfr_40" belongs to esf, and an upper-case key falls to nao_prevista.
  const std::pair<Json, const char*> familias[] = {
      {"esfr_40", "esf"}, {"eap_30", "eap"},    {"esb_", "esb"},          {"esb_ii_quil", "esb"},
      {"emulti_ampliada", "emulti"}, {"ecr_iii", "ecr"}, {"eapp_ampliada_20", "eapp"}, {"ESF_40", "nao_prevista"},
      {"", "nao_prevista"},
  };
  for (const auto& [k, f] : familias) EXPECT_EQ(et::familia_do_perfil(k), f) << k;

  EXPECT_EQ(et::tipo_ms_do_perfil("esfr_40"), "70");
  // For esf and eap keys the code follows from the key, so an eap_20 answer gives 76 even when the
  // registered type is 70.
  EXPECT_EQ(et::tipo_ms_do_perfil("eap_20", "70"), "76");
  EXPECT_EQ(et::tipo_ms_do_perfil("ecr_i", "73"), "73");
  // For the other families the registered code is passed through as text, and without one the
  // result is empty rather than a guess.
  EXPECT_EQ(et::tipo_ms_do_perfil("ecr_i"), "");
  EXPECT_EQ(et::tipo_ms_do_perfil("esb_i_comum", 71), "71");
}

// ----------------------------------------------------------------- answers read back

TEST(EquipeTiposRespostas, ReadsStoredAnswersLeniently) {
  // Whatever is not an object, or text holding one, reads as no answers. Broken JSON such as "{x"
  // must not throw, since a damaged column would otherwise stop the reader.
  for (const Json& valor : {Json(nullptr), Json(""), Json("   "), Json("null"), Json("[1, 2]"), Json(12), Json("{x"),
                           Json::array({1})}) {
    EXPECT_EQ(et::ler_respostas(valor), Json::object()) << valor.dump();
  }
  // Keys and values are trimmed, then each member is judged alone: an empty key, a wrong-case or
  // unknown profile, and a value that is a number, array or object are dropped without losing the
  // good ones. Of the nine members three remain.
  const std::string texto =
      R"({" 0001 ": " esf_40 ", "": "eap_20", "0002": "ESF_40", "0003": 40, "0004": ["esf_40"], "0005": {"a": 1},)"
      R"( "0006": "desconhecido", "0007": "ecr_i", "0008": "eap_30"})";
  // Equality of ordered_json depends on key order, so this also checks that the surviving members
  // keep their order in the input.
  const Json esperado = {{"0001", "esf_40"}, {"0007", "ecr_i"}, {"0008", "eap_30"}};
  EXPECT_EQ(et::ler_respostas(texto), esperado);
  EXPECT_EQ(et::ler_respostas(Json::parse(texto)), esperado);
}

// ----------------------------------------------------------------- resolution

TEST(EquipeTiposResolucao, TableOfProfiles) {
  // Answers keyed by INE. Number 5 holds an eAPP key that the table gives to an eCR team, and 7 an
  // eSF key given to families that take no answer.
  const Json respostas = {{"1", "esf_40"},         {"2", "eap_30"}, {"3", "eap_30"}, {"4", "ecr_ii"},
                          {"5", "eapp_ampliada_30"}, {"6", "eapp_essencial_20"}, {"7", "esf_40"}, {"8", "esfr_40"}};
  // The 11 is a number on purpose: it must still match the INE "11". INE 3 is on this list and
  // also has an answer, which shows which of the two wins.
  const Json eap20 = Json::array({"10", 11, "3"});
  struct Caso {
    const char* nome_caso;
    Json nu_ms;
    Json ine;
    const char* nome;
    const char* sigla;
    const char* familia;
    // No value means the profile is still open or the family has no profiles to choose from.
    std::optional<std::string> chave;
    const char* rotulo;
    bool confirmado;
    // True where the family has options but nothing settles the choice. An eSFR suggested by the
    // name already carries a key and label, yet it stays unconfirmed and is still asked about.
    bool pergunta;
    bool alteravel;
    size_t opcoes;
  };
  // An answer valid for the family comes first, then the 20-hour list, then the default. INE 3 is
  // listed for 20 hours but answered eap_30, so it gets 30. The list counts only for type 76, and
  // the riverside hint only for type 70. An answer may change the family: type 70 with INE 2
  // becomes eap. An answer of a foreign family is ignored, so INE 5 stays an open eCR.
  const Caso casos[] = {
      {"esf default", "70", "99", "ESF CENTRO", "ESF", "esf", "esf_40", "ESF 40h", true, false, true, 4},
      {"esf riverside name", "70", "99", "ESF RIBEIRINHA I", "ESF", "esf", "esfr_40", "eSFR 40h", false, true, true, 4},
      {"esf riverside acronym", "70", "99", "UBS CENTRO", "eSFR", "esf", "esfr_40", "eSFR 40h", false, true, true, 4},
      {"answer beats name", "70", "1", "ESF RIBEIRINHA", "", "esf", "esf_40", "ESF 40h", true, false, true, 4},
      {"esf answered eap", "70", "2", "ESF", "", "eap", "eap_30", "EAP 30h", true, false, true, 4},
      {"eap on 20h list", "76", "10", "EAP", "", "eap", "eap_20", "EAP 20h", true, false, true, 4},
      {"eap on list as number", "76", "11", "EAP", "", "eap", "eap_20", "EAP 20h", true, false, true, 4},
      {"eap answer beats list", "76", "3", "EAP", "", "eap", "eap_30", "EAP 30h", true, false, true, 4},
      {"eap empty ine", "76", "", "EAP", "", "eap", "eap_30", "EAP 30h", true, false, true, 4},
      {"eap riverside name", "76", "98", "EAP RIBEIRINHA", "", "eap", "eap_30", "EAP 30h", true, false, true, 4},
      {"eap answered esfr", "76", "8", "EAP", "", "esf", "esfr_40", "eSFR 40h", true, false, true, 4},
      {"esf on 20h list", "70", "10", "ESF", "", "esf", "esf_40", "ESF 40h", true, false, true, 4},
      {"ecr no answer", "73", "97", "ECR", "", "ecr", std::nullopt, "eCR — modalidade não confirmada", false, true,
       true, 3},
      {"ecr answered", "73", "4", "ECR", "", "ecr", "ecr_ii", "eCR II", true, false, true, 3},
      {"ecr answered eapp key", "73", "5", "ECR", "", "ecr", std::nullopt, "eCR — modalidade não confirmada", false,
       true, true, 3},
      {"eapp answered", "74", "6", "EAPP", "", "eapp", "eapp_essencial_20", "eAPP essencial 20h", true, false, true, 4},
      {"esb ignores answer", "71", "7", "ESB", "", "esb", std::nullopt, "eSB", true, false, false, 0},
      {"emulti", "72", "7", "EMULTI", "", "emulti", std::nullopt, "eMulti", true, false, false, 0},
      {"undocumented", "99", "1", "X", "", "nao_prevista", std::nullopt, "Tipo não previsto (99)", false, false,
       false, 0},
      {"no type", nullptr, "1", "X", "", "nao_prevista", std::nullopt, "Tipo não informado", false, false, false, 0},
  };
  for (const auto& c : casos) {
    et::ResolverOpcoes op;
    op.sigla_tipo = c.sigla;
    // The options hold pointers to the two maps, which are declared outside the loop and so
    // outlive every call.
    op.respostas = &respostas;
    op.eap20_ines = &eap20;
    const et::PerfilEquipe p = et::resolver_perfil(c.nu_ms, c.ine, c.nome, op);
    EXPECT_EQ(p.familia, c.familia) << c.nome_caso;
    EXPECT_EQ(p.chave, c.chave) << c.nome_caso;
    EXPECT_EQ(p.rotulo, c.rotulo) << c.nome_caso;
    EXPECT_EQ(p.confirmado, c.confirmado) << c.nome_caso;
    EXPECT_EQ(p.pergunta, c.pergunta) << c.nome_caso;
    EXPECT_EQ(p.alteravel, c.alteravel) << c.nome_caso;
    EXPECT_EQ(p.opcoes.size(), c.opcoes) << c.nome_caso;
    ASSERT_TRUE(p.tipo.has_value());
    EXPECT_TRUE(p.extra.empty());
  }
  // Option order and labels.
  et::ResolverOpcoes op;
  // No answers or list are set from here on, so these calls show the plain defaults.
  const auto esf = et::resolver_perfil("70", "1", "ESF", op);
  // The list starts with eSFR although ESF 40h is the default; the order of options does not
  // follow the preselected profile.
  EXPECT_EQ(esf.opcoes.front(), std::make_pair(std::string("esfr_40"), std::string("eSFR 40h")));
  const auto eapp = et::resolver_perfil("74", "1", "EAPP", op);
  std::vector<std::string> ordem;
  for (const auto& o : eapp.opcoes) ordem.push_back(o.first);
  EXPECT_EQ(ordem, (std::vector<std::string>{"eapp_essencial_20", "eapp_essencial_30", "eapp_ampliada_20",
                                             "eapp_ampliada_30"}));
  // Notices.
  const auto ecr = et::resolver_perfil("73", "", "ECR", op);
  EXPECT_EQ(ecr.aviso, "Confirme a modalidade da eCR: sem ela o Quorvel não calcula valor para a equipe.");
  EXPECT_EQ(et::resolver_perfil("99", "", "X", op).aviso,
            "Tipo 99 não consta das normas lidas. O Quorvel não avalia esta equipe.");

  // Browser form.
  const Json d = et::como_dict(ecr);
  // Keys are compared as a sequence, so a renamed, added or reordered member of the browser form
  // fails the test.
  std::vector<std::string> chaves;
  for (auto it = d.begin(); it != d.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"familia", "chave", "rotulo", "confirmado", "pergunta", "alteravel",
                                              "aviso", "opcoes"}));
  // An open profile is sent as an explicit null, not left out.
  EXPECT_TRUE(d["chave"].is_null());
  ASSERT_EQ(d["opcoes"].size(), 3u);
  EXPECT_EQ(d["opcoes"][2], (Json{{"chave", "ecr_iii"}, {"rotulo", "eCR III"}}));
}

TEST(EquipeTiposResolucao, LoadedShortLabelsMapBackToKeys) {
  // Case and punctuation are ignored, so "esf-40H" finds esf_40, but the words must match:
  // "ESF40h" lacks the break, "eSF" lacks the hours and "eCR · Modalidade II" has a word too many.
  const std::pair<Json, std::optional<std::string>> casos[] = {
      {"ESF 40h", "esf_40"},   {"esf-40H", "esf_40"},      {"ESF 40H", "esf_40"},    {"eSFR 40h", "esfr_40"},
      {"eCR II", "ecr_ii"},    {"eAP · 20h", "eap_20"},    {"eAPP · Ampliada 30h", "eapp_ampliada_30"},
      {"eCR · Modalidade II", std::nullopt}, {"ESF40h", std::nullopt}, {"eSF", std::nullopt}, {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [rotulo, chave] : casos) EXPECT_EQ(et::perfil_do_tipo_carregado(rotulo), chave) << rotulo;
}

// ----------------------------------------------------------------- stored answers and snapshot rows

class EquipeTiposDb : public quorvel::testing::EquipesDb {
protected:
  void SetUp() override {
    EquipesDb::SetUp();
    cliente("cli");
    // Starts from NULL, which coluna() reads as an empty string; the tests of refusal and rollback
    // rely on that to show that nothing was written.
    own->exec("UPDATE public.cd_clientes SET equipes_perfil = NULL WHERE base = 'cli'");
  }
  static std::string coluna() { return scalar("SELECT equipes_perfil FROM public.cd_clientes WHERE base = 'cli'"); }
};

TEST_F(EquipeTiposDb, SavesAnswersSortedAndRefusesBadOnes) {
  const struct {
    Json ine;
    Json chave;
    const char* familia;
    const char* mensagem;
  } recusas[] = {
      {"  ", "esf_40", "esf", "Equipe não informada."},
      {"1", "esf_40", "esb", "Opção inválida para o tipo desta equipe."},
      {"1", "esf_40", "emulti", "Opção inválida para o tipo desta equipe."},
      {"1", "esf_40", "nao_prevista", "Opção inválida para o tipo desta equipe."},
      {"1", "ESF_40", "esf", "Opção inválida para o tipo desta equipe."},
      {"1", "ecr_i", "esf", "Opção inválida para o tipo desta equipe."},
  };
  for (const auto& r : recusas) {
    // A try block instead of EXPECT_THROW because the exact message is checked, as well as the
    // exception type.
    try {
      et::gravar_resposta("cli", r.ine, r.chave, r.familia);
      ADD_FAILURE() << "accepted " << r.chave;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.mensagem);
    }
  }
  EXPECT_EQ(coluna(), "");  // nothing written
  EXPECT_THROW(et::gravar_resposta("!!!", "1", "esf_40", "esf"), std::invalid_argument);
  try {
    et::gravar_resposta("outro", "1", "esf_40", "esf");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cliente não encontrado.");
  }

  // Stale members vanish at the first rewrite, even a removal of a missing answer.
  own->exec(R"(UPDATE public.cd_clientes SET equipes_perfil = '{"0009": "xx", "": "esf_40", "0005": "ecr_i"}')"
            " WHERE base = 'cli'");
  // An empty key removes the answer, and removal is allowed even for esb, a family that accepts no
  // answer. "_cli" and "cli" lead to the same client row. Of the three stored members only "0005"
  // is valid, so it alone survives.
  EXPECT_EQ(et::gravar_resposta("_cli", "7", "", "esb"), (Json{{"0005", "ecr_i"}}));
  EXPECT_EQ(coluna(), R"({"0005": "ecr_i"})");

  EXPECT_EQ(et::gravar_resposta("cli", " 0200 ", " eap_20 ", "esf"), (Json{{"0005", "ecr_i"}, {"0200", "eap_20"}}));
  // Saved after 0200 but returned before it: the map is sorted by INE, not by time of writing.
  const Json agora = et::gravar_resposta("cli", "0100", "esfr_40", "eap");
  EXPECT_EQ(agora, (Json{{"0005", "ecr_i"}, {"0100", "esfr_40"}, {"0200", "eap_20"}}));
  EXPECT_EQ(coluna(), R"({"0005": "ecr_i", "0100": "esfr_40", "0200": "eap_20"})");
  EXPECT_EQ(et::carregar_respostas("cli"), agora);
  EXPECT_EQ(et::carregar_respostas("_cli"), agora);
  EXPECT_EQ(et::gravar_resposta("cli", "0005", nullptr, "esb"), (Json{{"0100", "esfr_40"}, {"0200", "eap_20"}}));
  // Failures of the reader give the empty map.
  EXPECT_EQ(et::carregar_respostas("!!!"), Json::object());
  // An unknown client is an error for the writer above, but the reader answers it with an empty
  // map.
  EXPECT_EQ(et::carregar_respostas("ninguem"), Json::object());
}

TEST_F(EquipeTiposDb, LocksTheClientRowBeforeTheCacheRowsAndSerialisesWriters) {
  // Gives the writer a cache row to lock and rewrite; without one the statements counted below
  // would be fewer.
  own->exec("INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload) VALUES "
            "('_cli', 'Q1.2026', '{\"equipes\": []}')");
  {
    // The log lives only in this block, so it sees the first save and nothing of the two-session
    // part.
    quorvel::testing::StatementLog log;
    et::gravar_resposta("cli", "1", "esf_40", "esf");
    std::vector<std::string> locks;
    for (const auto& s : log.take()) {
      // Keeps row locks and updates only; rfind with position 0 is a test for a prefix.
      if (s.find("FOR UPDATE") != std::string::npos || s.rfind("UPDATE", 0) == 0) locks.push_back(s);
    }
    // An ASSERT because the lines below index the four entries.
    ASSERT_EQ(locks.size(), 4u);
    // Client lock, cache lock, cache update, client update. Taking the client row first makes
    // writers of one client queue there before they touch the cache.
    EXPECT_NE(locks[0].find("cd_clientes"), std::string::npos);
    EXPECT_NE(locks[1].find("orvalis_360_geral_cache"), std::string::npos);
    EXPECT_NE(locks[2].find("UPDATE public.orvalis_360_geral_cache"), std::string::npos);
    EXPECT_NE(locks[3].find("UPDATE public.cd_clientes"), std::string::npos);
  }

  // Another session holds the client row: the writer waits, then keeps both answers.
  auto outra = db::connect();
  // The lock lasts until outra commits, as its transaction stays open.
  outra->exec("SELECT 1 FROM public.cd_clientes WHERE base = 'cli' FOR UPDATE");
  std::atomic<bool> pronto{false};
  std::thread escritor([&] {
    et::gravar_resposta("cli", "2", "eap_30", "eap");
    pronto = true;
  });
  // Leaves the writer time to finish if it did not wait for the lock, in which case pronto would
  // already be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pronto.load());
  outra->exec("UPDATE public.cd_clientes SET equipes_perfil = '{\"1\": \"esf_40\", \"3\": \"ecr_i\"}' WHERE base = 'cli'");
  // The commit must come before the join: the writer is waiting for this lock, and joining first
  // would block both for good.
  outra->commit();
  escritor.join();
  EXPECT_TRUE(pronto.load());
  // The writer has to read the answers after it gets the lock. Had it kept the earlier map, which
  // held only "1", its save would have erased the "3" committed meanwhile.
  EXPECT_EQ(coluna(), R"({"1": "esf_40", "2": "eap_30", "3": "ecr_i"})");
}

TEST_F(EquipeTiposDb, FailureOfTheFreezeRollsTheAnswerBack) {
  // The cache refuses the rewrite of the payload that needs freezing: the answer is not stored either.
  own->exec("INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload) VALUES "
            "('cli', 'Q1.2026', '{\"equipes\": [{\"nu_ine\": \"1\"}]}')");
  own->exec("CREATE FUNCTION public.qeq_recusa() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'congelamento recusado'; END$$;"
            "CREATE TRIGGER qeq_recusa BEFORE UPDATE ON public.orvalis_360_geral_cache "
            "FOR EACH ROW EXECUTE FUNCTION public.qeq_recusa();");
  // An EXPECT, so the trigger below is dropped even when this check fails.
  EXPECT_THROW(et::gravar_resposta("cli", "1", "esf_40", "esf"), db::DbError);
  // The trigger goes first because it depends on the function.
  own->exec("DROP TRIGGER qeq_recusa ON public.orvalis_360_geral_cache; DROP FUNCTION public.qeq_recusa();");
  EXPECT_EQ(coluna(), "");
  EXPECT_EQ(scalar("SELECT payload::text FROM public.orvalis_360_geral_cache"), R"({"equipes": [{"nu_ine": "1"}]})");
}

TEST_F(EquipeTiposDb, SnapshotReadersOfTheControlRow) {
  // Stores the row under "_cli" while most reads ask for "cli". The state is pasted into the SQL
  // text, so it must contain no single quote.
  auto controle = [&](const std::string& quad, const std::string& state) {
    own->exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, state) VALUES "
              "('_cli', 'orvalis_360', 'equipes_perfil', '" + quad + "', '" + state + "')");
  };
  EXPECT_EQ(et::carregar_perfis_aplicados("cli", "Q1.2026"), std::nullopt);
  controle("Q1.2026", R"({"em_carga": {}, "aplicados": {" 1 ": " esf_40 ", "2": "", "3": "fora_do_catalogo"}})");
  controle("Q2.2026", R"({"outro": 1})");
  controle("Q3.2026", R"({"aplicados": {}})");
  controle("Q1.2027", R"("{\"aplicados\": {\"9\": \"eap_20\"}}")");
  controle("Q2.2027", R"("nao e json")");
  // Keys and values are trimmed and the blank value of "2" is dropped, but "fora_do_catalogo"
  // stays: unlike the stored answers, a snapshot is not filtered by the catalogue.
  const Json q1 = {{"1", "esf_40"}, {"3", "fora_do_catalogo"}};
  EXPECT_EQ(N(et::carregar_perfis_aplicados("cli", "Q1.2026")), N(q1));
  EXPECT_EQ(N(et::carregar_perfis_aplicados("_cli", " Q1.2026 ")), N(q1));
  // A row without "aplicados" reads like no row at all, whereas the empty object of the next
  // quarter is a real snapshot with no teams.
  EXPECT_EQ(et::carregar_perfis_aplicados("cli", "Q2.2026"), std::nullopt);
  EXPECT_EQ(et::carregar_perfis_aplicados("cli", "Q3.2026"), Json::object());
  // This state is a JSON string that itself contains JSON, so it takes a second parse to reach the
  // object.
  EXPECT_EQ(et::carregar_perfis_aplicados("cli", "Q1.2027"), (Json{{"9", "eap_20"}}));
  // The same wrapping around text that is not JSON gives no snapshot instead of an error.
  EXPECT_EQ(et::detail::_carregar_snapshot("cli", "Q2.2027"), std::nullopt);
  EXPECT_THROW(et::detail::_carregar_snapshot("", "Q1.2026"), std::invalid_argument);
}

}  // namespace
