// Team roll read from the synthetic PEC and the profile questionnaire.
#include "teams/questionnaire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/db.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "pec/settings.hpp"
#include "teams/team_types.hpp"
#include "support/child_process.hpp"
#include "support/teams_fixture.hpp"

namespace svc = quorvel::teams;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Plain json sorts its keys, while ordered_json also compares their order. This copy is for
// comparisons where the order does not matter.
nlohmann::json N(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Sets up a client whose PEC has ten teams, seven of which reach the questionnaire, and whose
// choices come from three places: stored answers, kept framings and the older 20 h list.
class EquipesPerfilService : public quorvel::testing::EquipesDb {
protected:
  void SetUp() override {
    EquipesDb::SetUp();
    cliente("eq");
    unidade(1, "1234567", "UBS CENTRO");
    equipe(1, "0000000001", "ESF CENTRO", 1);
    equipe(2, "0000000001", "AAA DUPLICADA", 1);  // same INE, first in roll order
    equipe(3, "0000000002", "EAP SUL", 2);
    equipe(4, "0000000003", "ECR RUA", 5);
    equipe(5, "0000000004", "ESB NORTE", 3);
    pec->exec("INSERT INTO public.tb_unidade_saude (co_seq_unidade_saude) VALUES (99)");  // no CNES, no name
    equipe(6, " 0000000005 ", "SEM TIPO", 0, 1, 99);  // no type, a unit without CNES
    // This team and the next must not reach the roll: one is inactive, the other has an INE of
    // blanks.
    equipe(7, "0000000006", "INATIVA", 1, 0);
    equipe(8, "   ", "BRANCO", 1);
    equipe(9, "0000000007", "TIPO ANTIGO", 7);
    equipe(10, "0000000008", "ESF RIBEIRINHA", 1);
    // Team 0000000008 has the answer esf_40 here and the framing eap_20 below, which shows which
    // of the two wins in each function.
    own->exec(R"(UPDATE public.cd_clientes SET equipes_perfil = '{"0000000003": "ecr_ii", "0000000008": "esf_40"}',)"
              R"( eap_equipes_20h = '["0000000002"]' WHERE base = 'eq')");
    own->exec("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES"
              " ('eq', '0000000001', 'eap_30'), ('eq', '0000000008', 'eap_20'), ('eq', '0000000004', 'esb_ii_comum')");
  }
  // Stores the profiles applied by a load for Q1.2026. The argument is pasted into the JSON as it
  // is, so it must be a valid JSON object.
  static void snapshot(const std::string& aplicados) {
    own->exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, state) VALUES "
              "('_eq', 'orvalis_360', 'equipes_perfil', 'Q1.2026', '{\"aplicados\": " + aplicados + "}')");
  }
  static std::vector<std::string> ines(const Json& linhas) {
    std::vector<std::string> out;
    for (const auto& l : linhas) out.push_back(l["nu_ine"].get<std::string>());
    return out;
  }
  // Returns a reference into the payload, so the payload must outlive it; a temporary one lasts to
  // the end of the full expression. An INE that is not listed gives a null, and indexing a const
  // null by key throws, so a lost row cannot pass unnoticed.
  static const Json& linha(const Json& payload, const std::string& ine) {
    for (const auto& l : payload["equipes"]) {
      if (l["nu_ine"] == ine) return l;
    }
    static const Json nada;
    return nada;
  }
  // Turns the outcome of a call into one text: "403 " or "400 " before the message, or "sem
  // recusa" if nothing was thrown. Other exceptions pass through and fail the test.
  static std::string recusa(const std::function<void()>& f) {
    try {
      f();
    } catch (const svc::PermissaoNegada& e) {
      return std::string("403 ") + e.what();
    } catch (const std::invalid_argument& e) {
      return std::string("400 ") + e.what();
    }
    return "sem recusa";
  }
};

TEST_F(EquipesPerfilService, RollKeepsOneActiveRowPerIneInRollOrder) {
  const auto rol = svc::rol_do_esus("eq");
  std::vector<std::string> nomes;
  for (const auto& r : rol) nomes.push_back(r["no_equipe"].get<std::string>());
  // The order is by type and then name: the old type first, AAA before ESF within eSF, and the
  // team without a type last. That is why "AAA DUPLICADA" is kept for INE 0000000001 and "ESF
  // CENTRO" is dropped.
  EXPECT_EQ(nomes, (std::vector<std::string>{"TIPO ANTIGO", "AAA DUPLICADA", "ESF RIBEIRINHA", "ESB NORTE", "ECR RUA",
                                             "EAP SUL", "SEM TIPO"}));
  // The roll keeps nulls for absent values; the questionnaire turns them into empty texts.
  EXPECT_TRUE(rol.back()["nu_ms"].is_null());
  EXPECT_TRUE(rol.back()["nu_cnes"].is_null());
  // One INE comes from the older list and one from the framing eap_20. The answer esf_40 for
  // 0000000008 does not remove it here.
  EXPECT_EQ(svc::lista_eap_20h("eq"), (std::vector<std::string>{"0000000002", "0000000008"}));
}

TEST_F(EquipesPerfilService, QuestionnaireWithFrozenProfiles) {
  snapshot(R"({"0000000001": "esf_40", "0000000003": "ecr_ii"})");
  // The period is given in lower case and still finds the snapshot stored under Q1.2026. A nullopt
  // for the allowed teams means no restriction.
  const Json p = svc::listar("eq", std::nullopt, "q1.2026");
  std::vector<std::string> chaves;
  for (auto it = p.begin(); it != p.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"disponivel", "equipes", "respostas", "nao_previstas"}));
  EXPECT_EQ(p["disponivel"], true);
  EXPECT_EQ(ines(p["equipes"]), (std::vector<std::string>{"0000000007", "0000000001", "0000000008", "0000000004",
                                                          "0000000003", "0000000002", "0000000005"}));
  // Inherited funding choices of the eSF options, overlaid by the stored answers.
  EXPECT_EQ(N(p["respostas"]), N(Json{{"0000000001", "eap_30"}, {"0000000008", "esf_40"}, {"0000000002", "eap_20"},
                                      {"0000000003", "ecr_ii"}}));
  EXPECT_EQ(ines(p["nao_previstas"]), (std::vector<std::string>{"0000000007", "0000000005"}));

  const Json& dup = linha(p, "0000000001");
  std::vector<std::string> campos;
  for (auto it = dup.begin(); it != dup.end(); ++it) campos.push_back(it.key());
  EXPECT_EQ(campos, (std::vector<std::string>{"nu_ine", "no_equipe", "nu_cnes", "no_unidade_saude", "nu_ms",
                                              "sigla_tipo", "perfil", "perfil_aplicado", "profile_pending_load"}));
  EXPECT_EQ(dup["no_equipe"], "AAA DUPLICADA");
  EXPECT_EQ(dup["nu_cnes"], "1234567");
  EXPECT_EQ(dup["sigla_tipo"], "ESF");
  EXPECT_EQ(dup["perfil"]["chave"], "eap_30");
  EXPECT_EQ(dup["perfil"]["familia"], "eap");
  EXPECT_EQ(dup["perfil_aplicado"], (Json{{"chave", "esf_40"}, {"familia", "esf"}, {"rotulo", "ESF 40h"}}));
  // A profile is pending when the current key differs from the applied one: here eap_30 against
  // esf_40. For 0000000003 both are ecr_ii, so nothing is pending.
  EXPECT_EQ(dup["profile_pending_load"], true);

  EXPECT_EQ(linha(p, "0000000008")["perfil"]["chave"], "esf_40");  // the answer beats the riverside name
  EXPECT_EQ(linha(p, "0000000002")["perfil"]["chave"], "eap_20");
  EXPECT_EQ(linha(p, "0000000003")["profile_pending_load"], false);
  // An eSB has no key to confirm, so both keys are null and nothing is pending. With no entry in
  // the snapshot, the applied family comes from the team's type.
  const Json& esb = linha(p, "0000000004");
  EXPECT_TRUE(esb["perfil"]["chave"].is_null());
  EXPECT_EQ(esb["perfil_aplicado"], (Json{{"chave", nullptr}, {"familia", "esb"}, {"rotulo", "eSB"}}));
  EXPECT_EQ(esb["profile_pending_load"], false);
  const Json& sem_tipo = linha(p, "0000000005");
  EXPECT_EQ(sem_tipo["nu_ms"], "");
  EXPECT_EQ(sem_tipo["sigla_tipo"], "");
  EXPECT_EQ(sem_tipo["nu_cnes"], "");
  EXPECT_EQ(sem_tipo["perfil"]["familia"], "nao_prevista");
  EXPECT_EQ(linha(p, "0000000007")["perfil"]["rotulo"], "Tipo não previsto (12 · ESFR)");

  // Allowed teams narrow the rows, never the answers.
  const Json filtrado = svc::listar("eq", std::vector<std::string>{" 0000000005 ", "0000000003"}, "Q1.2026");
  // Blanks around an allowed INE are ignored, and the rows keep the roll's order rather than that
  // of the list passed in.
  EXPECT_EQ(ines(filtrado["equipes"]), (std::vector<std::string>{"0000000003", "0000000005"}));
  EXPECT_EQ(ines(filtrado["nao_previstas"]), (std::vector<std::string>{"0000000005"}));
  // An empty list allows no team at all, the opposite of nullopt.
  const Json nenhum = svc::listar("eq", std::vector<std::string>{}, "Q1.2026");
  EXPECT_TRUE(nenhum["equipes"].empty());
  EXPECT_TRUE(nenhum["nao_previstas"].empty());
  EXPECT_EQ(N(nenhum["respostas"]), N(p["respostas"]));
}

TEST_F(EquipesPerfilService, AppliedProfilesFallBackToTheNewestOverallPayload) {
  // There is no snapshot, so the newest payload under either spelling of the base is read. It
  // tries the ways a profile can be found: perfil_aplicado before perfil, then the text of the
  // type, then perfil alone. The 7 is no team and must be skipped.
  own->exec(R"(INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, updated_at) VALUES)"
            R"( ('eq', 'Q1.2026', '{"equipes": [{"nu_ine": "0000000002", "perfil_aplicado": "eap_30", "perfil": "x"},)"
            R"( {"nu_ine": " 0000000004 ", "tipo_equipe": "EAP 20h"}, {"nu_ine": "0000000003", "perfil": "ecr_i"}, 7]}',)"
            R"( NOW()), ('_eq', 'Q1.2026', '{"equipes": [{"nu_ine": "0000000001", "perfil": "esf_40"}]}',)"
            R"( NOW() - INTERVAL '1 day'))");
  const Json p = svc::listar("_eq", std::nullopt, "Q1.2026");
  EXPECT_EQ(linha(p, "0000000002")["perfil_aplicado"]["chave"], "eap_30");
  // The current profile is eap_20 from the older list, while the payload applied eap_30.
  EXPECT_EQ(linha(p, "0000000002")["profile_pending_load"], true);
  // The applied profile is taken from the payload's own text, "EAP 20h", although the roll has
  // this team as eSB.
  EXPECT_EQ(linha(p, "0000000004")["perfil_aplicado"], (Json{{"chave", "eap_20"}, {"familia", "eap"}, {"rotulo", "EAP 20h"}}));
  EXPECT_EQ(linha(p, "0000000003")["perfil_aplicado"]["chave"], "ecr_i");
  EXPECT_TRUE(linha(p, "0000000001")["perfil_aplicado"]["chave"].is_null());  // the older row is not read

  // No snapshot and no cache row: nothing applied, every keyed profile pending.
  const Json vazio = svc::listar("eq", std::nullopt, "Q2.2026");
  for (const auto& l : vazio["equipes"]) {
    EXPECT_TRUE(l["perfil_aplicado"]["chave"].is_null());
    EXPECT_EQ(l["perfil_aplicado"]["familia"], quorvel::teams::classificar_tipo(l["nu_ms"]).familia);
    // With nothing applied, a team is pending exactly when it has a profile key.
    EXPECT_EQ(l["profile_pending_load"], !l["perfil"]["chave"].is_null()) << l["nu_ine"];
  }
}

TEST_F(EquipesPerfilService, UnreadableRollStillAnswersWithTheAnswers) {
  own->exec("UPDATE public." + db::client_table("rl_integrador", "_eq") + " SET active = FALSE");
  // The answers live in the client's own database, so the call returns them with disponivel false
  // instead of throwing. There is no nao_previstas key in this form.
  const Json p = svc::listar("eq", std::nullopt, "Q1.2026");
  EXPECT_EQ(p, (Json{{"disponivel", false},
                     {"equipes", Json::array()},
                     {"respostas", p["respostas"]},
                     {"mensagem", "Não foi possível ler as equipes no e-SUS agora. Conexão e-SUS APS está inativa "
                                  "para este cliente."}}));
  EXPECT_EQ(p["respostas"]["0000000003"], "ecr_ii");
  // Saving cannot do without the roll, because the options depend on the type of the team. It is
  // refused where the listing still answers.
  EXPECT_EQ(recusa([] { svc::responder("eq", "0000000003", "ecr_i"); }),
            "400 Não foi possível conferir o tipo da equipe no e-SUS agora. Tente de novo em instantes.");
  // The allowed teams are checked before the PEC is read.
  EXPECT_EQ(recusa([] { svc::responder("eq", "0000000003", "ecr_i", std::vector<std::string>{}); }),
            "403 Esta equipe está fora do seu recorte.");
  EXPECT_THROW(svc::listar("", std::nullopt, "Q1.2026"), std::invalid_argument);
}

// The roll that cannot be read says why after the words that say so: the
// client's PEC known not to answer is told at once in the e-SUS's words, a
// port where nothing listens as the PEC out of reach.
TEST_F(EquipesPerfilService, AnUnreadableRollSaysWhy) {
  const std::string indisponivel = "Não foi possível ler as equipes no e-SUS agora. ";
  // The destructor runs however the test ends, so the silent mark and the wrong port do not leak
  // into later tests. The client is registered again before the cached settings are forgotten, so
  // that the next read finds the restored ones.
  struct Restore {
    ~Restore() {
      quorvel::pec::detail::_esquecer_pecs_calados();
      cliente("eq");
      quorvel::pec::fechar_tudo();
      quorvel::pec::detail::_esquecer_config();
    }
  } restore;
  quorvel::pec::fechar_tudo();
  // Marks the PEC as silent without a real failure; 08006 is the SQLSTATE of a connection failure.
  // The sessions were closed first, so an open one cannot answer in its place.
  quorvel::pec::pec_calou("_eq", db::DbError("sem resposta do servidor", "08006", db::Origin::pec, false, true));
  // Told without a session of its own: one opened would read the roll of the PEC, which answers.
  const Json silent = svc::listar("eq", std::nullopt, "Q1.2026");
  EXPECT_EQ(silent["disponivel"], false);
  EXPECT_EQ(silent["mensagem"], indisponivel + db::PEC_SEM_RESPOSTA);
  // Without this the mark would answer again, and the second half would never try the dead port.
  quorvel::pec::detail::_esquecer_pecs_calados();

  own->exec("UPDATE public." + db::client_table("rl_integrador", "_eq") + " SET port = " +
            std::to_string(quorvel::testing::free_port()));
  // Both steps are needed for the new port to count: an open session would go on answering, and
  // the cached settings still hold the old port.
  quorvel::pec::fechar_tudo();
  quorvel::pec::detail::_esquecer_config();
  EXPECT_EQ(svc::listar("eq", std::nullopt, "Q1.2026")["mensagem"], indisponivel + db::PEC_INACESSIVEL);
}

TEST_F(EquipesPerfilService, SavingAnAnswerChecksTheTeamFirst) {
  // The rows follow the order of the checks: the INE is given, it is among the allowed teams, it
  // is in the active roll, its type takes a profile, and the option fits the type. The eSB and the
  // old type are refused as having nothing to confirm, even with a key that exists, while ecr_i
  // for an eSF fails on the option alone.
  const std::pair<std::function<void()>, const char*> casos[] = {
      {[] { svc::responder("eq", "  ", "esf_40"); }, "400 Equipe não informada."},
      {[] { svc::responder("eq", "0000000003", "ecr_i", std::vector<std::string>{"0000000002"}); },
       "403 Esta equipe está fora do seu recorte."},
      {[] { svc::responder("eq", "0000000006", "esf_40"); }, "400 Equipe não encontrada entre as equipes ativas do e-SUS."},
      {[] { svc::responder("eq", "0000000005", "esf_40"); }, "400 Este tipo de equipe não tem perfil a confirmar."},
      {[] { svc::responder("eq", "0000000004", "esf_40"); }, "400 Este tipo de equipe não tem perfil a confirmar."},
      {[] { svc::responder("eq", "0000000007", "esfr_40"); }, "400 Este tipo de equipe não tem perfil a confirmar."},
      {[] { svc::responder("eq", "0000000008", "ecr_i"); }, "400 Opção inválida para o tipo desta equipe."},
  };
  for (const auto& [f, esperado] : casos) EXPECT_EQ(recusa(f), esperado);
  // The text must be exactly the one SetUp wrote, so no refused call has rewritten the column.
  EXPECT_EQ(scalar("SELECT equipes_perfil FROM public.cd_clientes WHERE base = 'eq'"),
            R"({"0000000003": "ecr_ii", "0000000008": "esf_40"})");

  // INE, option and allowed teams are trimmed before they are compared and stored.
  const Json r = svc::responder("eq", " 0000000003 ", " ecr_iii ", std::vector<std::string>{"0000000003 "});
  // The new answer replaces ecr_ii and leaves the other team's answer in place. It is pending
  // because no load has applied it yet.
  EXPECT_EQ(r, (Json{{"respostas", {{"0000000003", "ecr_iii"}, {"0000000008", "esf_40"}}},
                     {"familia", "ecr"},
                     {"profile_key", "ecr_iii"},
                     {"profile_label", "eCR · Modalidade III"},
                     {"profile_pending_load", true},
                     {"message", "Modalidade salva. Será aplicada na próxima carga completa do Orvalis 360 (todos os indicadores)."}}));
  // A null option removes the stored answer instead of saving an empty one, and the team goes back
  // to the automatic profile.
  const Json limpo = svc::responder("eq", "0000000003", nullptr);
  EXPECT_EQ(limpo["respostas"], (Json{{"0000000008", "esf_40"}}));
  EXPECT_EQ(limpo["profile_key"], "");
  EXPECT_EQ(limpo["profile_label"], "Automática");
  // The next questionnaire shows the answer at once, the applied profile only after a load.
  svc::responder("eq", "0000000002", "eap_30");
  // The answer eap_30 now beats the eap_20 that this team inherited from the older list.
  EXPECT_EQ(linha(svc::listar("eq", std::nullopt, "Q1.2026"), "0000000002")["perfil"]["chave"], "eap_30");

  own->exec("DELETE FROM public.cd_clientes WHERE base = 'eq'");
  // The team is still found in the PEC, so the refusal comes from the client row that is gone and
  // not from the roll.
  EXPECT_EQ(recusa([] { svc::responder("eq", "0000000003", "ecr_i"); }), "400 Cliente não encontrado.");
}

}  // namespace
