// Load and lookups of the active professionals cache.
#include "teams/active_professionals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "auth/person_keys.hpp"
#include "db/db.hpp"
#include "support/teams_fixture.hpp"
#include "support/pg_test.hpp"

namespace pa = quorvel::teams;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;
using quorvel::testing::ScopedEnv;

namespace {

// Loads the cache from a small synthetic PEC. Seven professionals are set up so that four of them
// (1, 4, 6 and 7) qualify, and the count 4 in the tests rests on that.
class ProfissionaisAtivos : public quorvel::testing::EquipesDb {
protected:
  // The hashes written by a load and those computed by a lookup depend on this secret, so it is
  // held for the whole test.
  ScopedEnv segredo_{"QUORVEL_V2_SECRET_KEY", "segredo-profissionais"};

  // The base SetUp comes first, because the statements after it use the own and pec databases.
  void SetUp() override {
    EquipesDb::SetUp();
    own->exec("DELETE FROM public.profissionais_ativos_cache");
    cliente("cli");
    // This answer makes team 1 esfr_40 although its type is plain eSF, so the load has to take the
    // client's answer over the type.
    own->exec(R"(UPDATE public.cd_clientes SET equipes_perfil = '{"0000000001": "esfr_40"}' WHERE base = 'cli')");
    // The punctuated CNES and the long name test the clean-up: 12.345.678 loses its dots and is
    // cut to 1234567. The name is trimmed before it is cut to 160, since cutting first would count
    // the two leading blanks and leave 158 letters.
    unidade(1, "12.345.678", "  UBS " + std::string(200, 'U') + "  ");
    equipe(1, "0000000001", "ESF CENTRO", 1);
    equipe(2, " 0000000002 ", "ESB CENTRO", 3);
    equipe(3, "0000000003", "ESF INATIVA", 1, 0);
    equipe(4, "0000000004", "EAP SUL", 2);
    const std::string longo = "  " + std::string(170, 'N') + "  ";
    // Professional 2 has a CPF of ten digits and 3 has none, so neither is loaded. 1 and 4 share
    // one CPF, which must give two rows and not one.
    pec->exec(
        "INSERT INTO public.tb_prof (co_seq_prof, no_civil_profissional, no_social_profissional, nu_cns, nu_cpf) VALUES"
        " (1, " + q(longo) + ", NULL, '700000000000000 ', '12345678909'),"
        " (2, 'DEZ DIGITOS', NULL, NULL, '1234567890'),"
        " (3, 'SEM CPF', NULL, '898000000000001', NULL),"
        " (4, 'MESMO CPF', 'SOCIAL', '700000000000002', '12345678909'),"
        " (5, 'SO DESATIVADA', NULL, NULL, '98765432100'),"
        " (6, 'EQUIPE INATIVA', NULL, NULL, '11122233396'),"
        " (7, 'EAP', NULL, NULL, '22233344405')");
    // Allocation 20 is inserted before 10 for professional 1, so the order seen later has to come
    // from the load. 14 is deactivated and is the sole allocation of professional 5. Professional
    // 6 has one allocation on the inactive team 3 and one without a team.
    pec->exec(
        "INSERT INTO public.tb_lotacao (co_ator_papel, co_cbo, co_equipe, co_prof, co_unidade_saude,"
        " dt_desativacao_lotacao) VALUES"
        " (20, 5, 2, 1, 1, NULL), (10, 1, 1, 1, 1, NULL), (11, 2, 1, 2, 1, NULL), (12, 2, 1, 3, 1, NULL),"
        " (13, 7, 4, 4, 1, NULL), (14, 7, 4, 5, 1, '2024-01-01'), (15, 8, 3, 6, 1, NULL),"
        " (16, 8, NULL, 6, 1, NULL), (17, 7, 4, 7, 1, NULL)");
    // Rows of this client from an earlier load, and of another client.
    own->exec("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash) VALUES"
              " ('_cli', 99, 'antigo'), ('_outro', 1, 'outro')");
  }
  // Takes the base as the cache stores it, with the leading underscore; the functions under test
  // accept "cli" and "_cli" alike.
  static long long contar(const std::string& base) {
    return std::stoll(scalar("SELECT COUNT(*) FROM public.profissionais_ativos_cache WHERE base = $1", {base}));
  }
};

TEST_F(ProfissionaisAtivos, LoadReplacesTheClientRowsWithTheActiveAllocations) {
  EXPECT_EQ(pa::atualizar("cli"), 4);
  EXPECT_EQ(contar("_cli"), 4);
  EXPECT_EQ(contar("_outro"), 1);
  // Row 99 came from an earlier load, so its absence shows that a load replaces the client's rows
  // instead of merging into them.
  EXPECT_FALSE(pa::consultar_por_id("cli", 99).has_value());

  // The id may come as text and is matched as the number 1.
  const auto um = pa::consultar_por_id("_cli", "1");
  ASSERT_TRUE(um.has_value());
  std::vector<std::string> chaves;
  for (auto it = um->begin(); it != um->end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"prof_id", "nome_civil", "nome_social", "cns", "cpf_hash", "cpf_mascara",
                                              "lotacoes"}));
  EXPECT_EQ((*um)["prof_id"], 1);
  EXPECT_EQ((*um)["nome_civil"], std::string(160, 'N'));
  EXPECT_EQ((*um)["nome_social"], "");
  EXPECT_EQ((*um)["cns"], "700000000000000");
  EXPECT_EQ((*um)["cpf_mascara"], "***.456.789-**");
  EXPECT_EQ((*um)["cpf_hash"], quorvel::auth::cpf_hash("cli", "12345678909"));
  const Json& lot = (*um)["lotacoes"];
  ASSERT_EQ(lot.size(), 2u);
  // Allocations are listed by id, 10 before 20, against the order of insertion.
  EXPECT_EQ(lot[0]["id"], 10);
  EXPECT_EQ(lot[0]["cbo"], "225142");
  EXPECT_EQ(lot[0]["equipe_ine"], "0000000001");
  EXPECT_EQ(lot[0]["tipo_equipe"], "70");
  EXPECT_EQ(lot[0]["familia_equipe"], "esf");
  EXPECT_EQ(lot[0]["perfil_equipe"], "esfr_40");  // the client's answer
  EXPECT_EQ(lot[0]["cnes"], "1234567");
  EXPECT_EQ(lot[0]["unidade_nome"].get<std::string>().size(), 160u);
  EXPECT_EQ(lot[1]["id"], 20);
  EXPECT_EQ(lot[1]["equipe_ine"], "0000000002");
  EXPECT_EQ(lot[1]["familia_equipe"], "esb");
  EXPECT_EQ(lot[1]["perfil_equipe"], "");

  // An allocation on an inactive team is kept like one without a team: the team fields are blank
  // and the family is nao_prevista. The professional therefore stays in the cache.
  const auto inativa = pa::consultar_por_id("cli", 6);
  ASSERT_TRUE(inativa.has_value());
  for (const auto& l : (*inativa)["lotacoes"]) {
    EXPECT_EQ(l["equipe_ine"], "");
    EXPECT_EQ(l["equipe_nome"], "");
    EXPECT_EQ(l["tipo_equipe"], "");
    EXPECT_EQ(l["familia_equipe"], "nao_prevista");
    EXPECT_EQ(l["perfil_equipe"], "");
  }
  // Team 4 has no stored answer, so the profile comes from its type.
  EXPECT_EQ(pa::consultar_por_id("cli", 7)->at("lotacoes")[0]["perfil_equipe"], "eap_30");
  EXPECT_FALSE(pa::consultar_por_id("cli", 5).has_value());
  EXPECT_FALSE(pa::consultar_por_id("cli", 2).has_value());
  EXPECT_FALSE(pa::consultar_por_id("cli", 3).has_value());
  // The mask pattern is asked of the _cli rows alone, because the _outro row was inserted without
  // a mask and would fail it.
  EXPECT_EQ(std::stoll(scalar("SELECT COUNT(*) FROM public.profissionais_ativos_cache WHERE lotacoes::text LIKE "
                              "'%12345678909%' OR (base = '_cli' AND cpf_mascara !~ '^[*]{3}[.][0-9]{3}[.][0-9]{3}-[*]{2}$')")),
            0);  // the CPF itself is stored nowhere, only in the one mask

  // Two professionals with one CPF: both found, the higher id first.
  const auto por_cpf = pa::consultar_por_cpf("cli", " 123.456.789-09 ");
  ASSERT_EQ(por_cpf.size(), 2u);
  EXPECT_EQ(por_cpf[0]["prof_id"], 4);
  EXPECT_EQ(por_cpf[1]["prof_id"], 1);
  EXPECT_EQ(pa::consultar_por_hash("_cli", por_cpf[0]["cpf_hash"]).size(), 2u);
  // Nine digits are not a CPF, so the lookup answers with nothing and does not throw.
  EXPECT_TRUE(pa::consultar_por_cpf("cli", "123.456.789").empty());
  EXPECT_TRUE(pa::consultar_por_cpf("outro", "12345678909").empty());  // hashes are per client
  EXPECT_TRUE(pa::consultar_por_hash("cli", "").empty());
  EXPECT_FALSE(pa::consultar_por_id("cli", "abc").has_value());
  // Id and hash must belong to the same row; an empty or foreign hash finds nothing even though id
  // 4 exists.
  EXPECT_TRUE(pa::consultar_por_id_hash("cli", 4, por_cpf[0]["cpf_hash"]).has_value());
  EXPECT_FALSE(pa::consultar_por_id_hash("cli", 4, "").has_value());
  EXPECT_FALSE(pa::consultar_por_id_hash("cli", 4, "outro").has_value());
  EXPECT_FALSE(pa::consultar_por_id_hash("...", "x", "h").has_value());  // argument checks come first
  // With a valid id the base is reached and refused, while the id "x" above returned before the
  // base was looked at. The lookup by CPF works the other way round: the base is refused even
  // though "1" is too short to be a CPF.
  EXPECT_THROW(pa::consultar_por_id_hash("...", 1, "h"), std::invalid_argument);
  EXPECT_THROW(pa::consultar_por_cpf("...", "1"), std::invalid_argument);

  // A new secret makes the stored hashes stop matching.
  {
    // The secret is read at the time of the call, so the change takes effect without a reload.
    ScopedEnv outro("QUORVEL_V2_SECRET_KEY", "outro");
    EXPECT_TRUE(pa::consultar_por_cpf("cli", "12345678909").empty());
  }

  // An empty PEC leaves the client without rows.
  pec->exec("DELETE FROM public.tb_lotacao");
  // No active allocation is a valid result and not a failed load, so the old rows are removed and
  // 0 is returned.
  EXPECT_EQ(pa::atualizar("_cli"), 0);
  EXPECT_EQ(contar("_cli"), 0);
  EXPECT_EQ(contar("_outro"), 1);
}

TEST_F(ProfissionaisAtivos, FailedLoadsKeepThePreviousRows) {
  ASSERT_EQ(pa::atualizar("cli"), 4);
  // With the integration switched off the load throws and the four rows stay.
  own->exec("UPDATE public." + db::client_table("rl_integrador", "_cli") + " SET active = FALSE");
  EXPECT_THROW(pa::atualizar("cli"), std::runtime_error);
  EXPECT_EQ(contar("_cli"), 4);
  own->exec("UPDATE public." + db::client_table("rl_integrador", "_cli") + " SET active = TRUE");
  EXPECT_THROW(pa::atualizar("!!"), std::invalid_argument);

  // The inserts fail (a trigger refuses them): the delete is rolled back too.
  own->exec("CREATE FUNCTION public.qpa_recusa() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'insercao recusada'; END$$;"
            "CREATE TRIGGER qpa_recusa BEFORE INSERT ON public.profissionais_ativos_cache "
            "FOR EACH ROW EXECUTE FUNCTION public.qpa_recusa();");
  // The trigger fires on inserts alone, so the delete goes through before the first insert fails.
  // Finding four rows afterwards shows that both belong to one transaction.
  EXPECT_THROW(pa::atualizar("cli"), db::DbError);
  own->exec("DROP TRIGGER qpa_recusa ON public.profissionais_ativos_cache; DROP FUNCTION public.qpa_recusa();");
  EXPECT_EQ(contar("_cli"), 4);
}

TEST_F(ProfissionaisAtivos, AdvisoryLockHeldByAnotherSessionMakesTheLoadWait) {
  auto outra = db::connect();
  // The lock lasts until this session commits or rolls back. Both keys must equal those the load
  // takes, with the base in its underscore form, or the load would not wait.
  outra->exec("SELECT pg_advisory_xact_lock(45192, hashtext('_cli'))");
  // Another session's load of the same client committed in the meantime.
  outra->exec("DELETE FROM public.profissionais_ativos_cache WHERE base = '_cli'");
  outra->exec("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash) VALUES ('_cli', 50, 'x')");

  // The flag is atomic because it is read while the thread runs. The plain counter is read after
  // join, which makes the thread's write visible.
  std::atomic<bool> pronto{false};
  long long escritos = -1;
  std::thread carga([&] {
    escritos = pa::atualizar("cli");
    pronto = true;
  });
  // Half a second is ample for a load that does not wait to finish, so the flag still being false
  // means it is blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(pronto.load());
  EXPECT_EQ(contar("_cli"), 1);  // the earlier set is still what readers see
  EXPECT_TRUE(pa::consultar_por_id("cli", 99).has_value());
  // Commit publishes row 50 and frees the lock together. The load's delete must then see row 50,
  // so it has to run after the lock is obtained; otherwise five rows would remain.
  outra->commit();
  carga.join();
  EXPECT_EQ(escritos, 4);
  EXPECT_EQ(contar("_cli"), 4);  // the later commit stands
  EXPECT_FALSE(pa::consultar_por_id("cli", 50).has_value());

  // A load that cannot get the lock within the lock timeout fails and changes nothing.
  outra->exec("SELECT pg_advisory_xact_lock(45192, hashtext('_cli'))");
  {
    ScopedEnv curto("QUORVEL_V2_DB_LOCK_TIMEOUT_MS", "200");
    // The pool is closed so that the next connection opens under the short timeout, and closed
    // again afterwards so that none with 200 ms is left for the later loads.
    db::fechar_pool();
    EXPECT_THROW(pa::atualizar("cli"), db::DbError);
    db::fechar_pool();
  }
  outra->rollback();
  EXPECT_EQ(contar("_cli"), 4);
  // Other clients take other keys and do not wait.
  cliente("cli2");
  outra->exec("SELECT pg_advisory_xact_lock(45192, hashtext('_cli'))");
  // Both clients read the same synthetic PEC, hence the same count of 4, while the key of _cli is
  // still held.
  EXPECT_EQ(pa::atualizar("cli2"), 4);
  outra->rollback();
}

TEST(ProfissionaisAtivosFormas, MaskAndStoredAllocations) {
  EXPECT_EQ(pa::detail::_lotacoes_json(Json::object()), Json::array());
  EXPECT_EQ(pa::detail::_lotacoes_json("[{}]"), Json::array());
  // Entries that are not objects are dropped: [1, {"id": 2}, "x"] becomes [{"id": 2}]. A text is
  // not parsed, even if it holds a JSON list.
  EXPECT_EQ(pa::detail::_lotacoes_json(Json::array({1, {{"id", 2}}, "x"})), Json::array({{{"id", 2}}}));
}

}  // namespace
