// The reminder panel's send lists and unit locations over HTTP: the unit and
// professional lists grouped by source, the form token on changes, the
// runtime's refusals as 422, a location save that puts the unit on the list of
// both sources, the unit picker reading the client's PEC, and every route
// held to the session's client.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "pec/pool.hpp"
#include "support/client_tables.hpp"
#include "support/pec_schema.hpp"
#include "support/synthetic_reminders.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Drives the reminder panel's routes through a signed-in administrator: lists of units and
// professionals, unit locations, and the unit picker. The administrator signs in on the
// administrative client, and post() names cidadea in its requests, so these tests act on a chosen
// client; the last test uses a manager bound to the session's client instead. The lists share
// state: saving a location also writes a send rule, so tests read one route to see the effect of
// another. SetUp empties the three tables first, which is what makes the exact counts hold.
class ReminderLists : public WebDatabase {
protected:
  // The application must exist before the client is rebuilt around it, and the token comes from
  // that client's sign-in, so the steps cannot be swapped.
  void SetUp() override {
    app_ = installed_app();
    admin_ = WebClient(app_);
    db::execute("DELETE FROM public.wpp_agenda_unit_rules");
    db::execute("DELETE FROM public.wpp_agenda_professional_rules");
    db::execute("DELETE FROM public.wpp_unit_settings");
    token_ = sign_in(admin_, "admin", "segredo1", "admin");
  }
  // The form text is joined as it stands, so callers write it already encoded, with + for a blank.
  // Leaving the token out omits the whole field rather than sending an empty one.
  Answer post(const std::string& path, const std::string& form, bool with_token = true) {
    return admin_.post_form("/painel/esus_sisreg/" + path,
                            "cliente=cidadea" + (with_token ? "&csrf_token=" + token_ : std::string()) + "&" + form);
  }
  // Gives one user the panel for one client, the access the manager needs before a refusal can be
  // blamed on the client.
  static void grant_reminder_panel(long long user, long long client) {
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
                "$3, TRUE) ON CONFLICT DO NOTHING",
                {user, client, common::page_key(std::string_view("Agenda e-SUS SISREG"))});
  }
  static std::string message(const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); }
  // Keeps the order of the answer, so comparing the result also checks sorting.
  static std::vector<std::string> cnes_of(const json& list) {
    std::vector<std::string> out;
    for (const json& r : list) out.push_back(r["nu_cnes"].get<std::string>());
    return out;
  }
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  WebClient admin_{nullptr};  // given the app in SetUp
  std::string token_;
};

TEST_F(ReminderLists, UnitListGroupedBySourceWithTheRuntimesRefusals) {
  const Answer empty = post("agenda_units", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(message(empty), "Unidades carregadas.");
  EXPECT_EQ(empty.json_body()["rules"], json::array());
  // The three groups are present even when empty, so a reader of the answer need not test for a
  // missing key.
  EXPECT_EQ(empty.json_body()["grouped"],
            (json{{"sisreg", json::array()}, {"esus", json::array()}, {"ambos", json::array()}}));
  EXPECT_EQ(message(post("agenda_units", "action=LOAD")), "Unidades carregadas.");

  EXPECT_EQ(message(post("agenda_units", "action=save&source_type=esus&nu_cnes=2345678&unit_name=UBS", false)),
            "Sessão inválida. Atualize a página e tente novamente.");
  // Three values are tidied on save: the dotted CNES becomes 2345678, the link is cut down to its
  // file name without extension, "ubs", and the message of 200 letters is cut to 120.
  const Answer saved = post("agenda_units", "action=save&source_type=esus&nu_cnes=234.5678&unit_name=UBS+Centro"
                                            "&site_link_token=https://x.org/info/ubs.html&custom_message=" +
                                                std::string(200, 'a'));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(message(saved), "Unidade habilitada para envio.");
  // The source is accepted in capitals and filed under "ambos".
  post("agenda_units", "action=save&source_type=AMBOS&nu_cnes=1111111&unit_name=Z");
  const Answer two = post("agenda_units", "action=save&source_type=sisreg&nu_cnes=7654321&unit_name=A");
  const json g = two.json_body()["grouped"];
  // The order fits the sources ambos, esus, sisreg. It is not by name, which would put A before Z.
  EXPECT_EQ(cnes_of(two.json_body()["rules"]), (std::vector<std::string>{"1111111", "2345678", "7654321"}));
  EXPECT_EQ(cnes_of(g["esus"]), std::vector<std::string>{"2345678"});
  EXPECT_EQ(cnes_of(g["sisreg"]), std::vector<std::string>{"7654321"});
  EXPECT_EQ(cnes_of(g["ambos"]), std::vector<std::string>{"1111111"});
  // The esus rule, second in the list. Its id is used at the end to delete it.
  const json first = two.json_body()["rules"][1];
  EXPECT_EQ(first["site_link_token"], "ubs");
  EXPECT_EQ(first["custom_message"], std::string(120, 'a'));

  // A save without the token field keeps the stored token; an empty message clears it.
  const json again =
      post("agenda_units", "action=save&source_type=esus&nu_cnes=2345678&unit_name=UBS+Nova&custom_message=")
          .json_body()["rules"][1];
  // The same source and CNES without an id updated the rule instead of adding one: the list still
  // has 3 entries further down.
  EXPECT_EQ(again["unit_name"], "UBS Nova");
  EXPECT_EQ(again["site_link_token"], "ubs");
  EXPECT_EQ(again["custom_message"], "");

  const struct {
    std::string form;
    int status;
    const char* message;
  } refusals[] = {
      {"action=save&source_type=pec&nu_cnes=1&unit_name=x", 422, "Fonte invalida para a unidade."},
      {"action=save&source_type=esus&nu_cnes=abc&unit_name=x", 422, "Informe o numero CNES da unidade."},
      {"action=save&source_type=esus&nu_cnes=1&unit_name=x&id=999999", 422, "Unidade invalida para edicao."},
      {"action=delete&id=", 422, "Unidade invalida."},
      {"action=+++", 400, "Acao invalida."},
  };
  // Bad values answer 422 and an unknown action 400. "+++" decodes to blanks and is refused,
  // unlike a missing action, which lists.
  for (const auto& r : refusals) {
    const Answer a = post("agenda_units", r.form);
    EXPECT_EQ(a.status, r.status) << r.form << " " << a.body;
    // The status alone would not tell the 422 cases apart; the message shows which check refused.
    EXPECT_EQ(message(a), r.message) << r.form;
  }
  // Deleting an id of no rule of the client answers the unchanged list.
  const Answer none = post("agenda_units", "action=delete&id=987654");
  EXPECT_EQ(message(none), "Unidade removida da regra de envio.");
  EXPECT_EQ(none.json_body()["rules"].size(), 3u);
  const Answer removed = post("agenda_units", "action=delete&id=" + std::to_string(first["id"].get<long long>()));
  // The request succeeds for both deletes, so the remaining CNES numbers are what shows that the
  // right rule went.
  EXPECT_EQ(cnes_of(removed.json_body()["rules"]), (std::vector<std::string>{"1111111", "7654321"}));
  // The other client's list is untouched and its own.
  EXPECT_EQ(admin_.post_form("/painel/esus_sisreg/agenda_units", "cliente=cidadeb").json_body()["rules"],
            json::array());
}

TEST_F(ReminderLists, ProfessionalListReadsDocumentsAndNames) {
  // The document is punctuated and the name has a double blank; both are tidied before saving,
  // which the checks below read back.
  const Answer cpf = post("agenda_professionals",
                          "action=save&source_type=esus&documento=123.456.789-09&professional_name=Ana++Maria+Souza");
  ASSERT_EQ(cpf.status, 200) << cpf.body;
  EXPECT_EQ(message(cpf), "Profissional habilitado para envio.");
  const json rule = cpf.json_body()["rules"][0];
  EXPECT_EQ(rule["documento"], "12345678909");
  // The type follows from the number of digits: 11 make a cpf, and the 15 of the next save a cns.
  // The form does not send it.
  EXPECT_EQ(rule["tipo_documento"], "cpf");
  EXPECT_EQ(rule["professional_name"], "Ana Maria Souza");
  EXPECT_EQ(cpf.json_body()["grouped"]["esus"].size(), 1u);
  const Answer cns =
      post("agenda_professionals", "action=save&source_type=ambos&documento=700000000000002&professional_name=Jose+Silva");
  EXPECT_EQ(cns.json_body()["rules"][0]["tipo_documento"], "cns");  // "ambos" sorts first
  EXPECT_EQ(cns.json_body()["grouped"]["ambos"].size(), 1u);

  // 12 digits fit neither document type.
  EXPECT_EQ(message(post("agenda_professionals",
                         "action=save&source_type=esus&documento=123456789012&professional_name=Ana+Souza")),
            "Informe um CNS (15 digitos) ou CPF (11 digitos) valido.");
  // The document is valid here, so the refusal is about the name, which has a single word.
  EXPECT_EQ(message(post("agenda_professionals", "action=save&source_type=esus&documento=12345678909&professional_name=Ana")),
            "Informe o nome completo do profissional.");
  EXPECT_EQ(message(post("agenda_professionals", "")), "Profissionais carregados.");
  const Answer removed = post("agenda_professionals", "action=delete&id=" + std::to_string(rule["id"].get<long long>()));
  EXPECT_EQ(message(removed), "Profissional removido da regra de envio.");
  // The professional left is the one saved under "ambos"; the failed saves added nothing.
  EXPECT_EQ(removed.json_body()["rules"].size(), 1u);
}

TEST_F(ReminderLists, UnitLocationsPutTheUnitOnBothSourcesList) {
  // Two ways to lack a required value: a CNES without digits, and a link that is blank once
  // decoded. Both get the same message.
  EXPECT_EQ(message(post("unit_maps", "action=save&nu_cnes=abc&maps_token=https://maps.example/x")),
            "Informe o numero do CNES e link do Google Maps.");
  EXPECT_EQ(message(post("unit_maps", "action=save&nu_cnes=1234567&maps_token=++")),
            "Informe o numero do CNES e link do Google Maps.");
  // The values arrive untidy on purpose: a dotted CNES, blanks around the name and link, a service
  // type of blanks that becomes "Agenda", and a state in lower case that becomes SP.
  const Answer created = post("unit_maps", "action=save&nu_cnes=123.4567&unit_name=+UBS+Sul+&maps_token=+https://maps."
                                           "example/sul+&service_type=+++&city_name=Sao+Paulo&uf_name=+sp");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(message(created), "Unidade cadastrada e habilitada para envio.");
  const json list = post("unit_maps", "").json_body();
  EXPECT_EQ(list["message"], "Unidades carregadas.");
  ASSERT_EQ(list["data"].size(), 1u);
  const json row = list["data"][0];
  EXPECT_EQ(row["nu_cnes"], "1234567");
  EXPECT_EQ(row["unit_name"], "UBS Sul");
  EXPECT_EQ(row["maps_token"], "https://maps.example/sul");
  EXPECT_EQ(row["service_type"], "Agenda");
  EXPECT_EQ(row["uf_name"], "SP");
  EXPECT_EQ(row["integration_name"], "Cidade A");
  // No rule was posted to agenda_units; this one comes from saving the location.
  const json units = post("agenda_units", "").json_body()["grouped"]["ambos"];
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["nu_cnes"], "1234567");
  EXPECT_EQ(units[0]["unit_name"], "UBS Sul");

  // The same unit twice is refused by the unique index, and no rule changes.
  const Answer twice = post("unit_maps", "action=save&nu_cnes=1234567&unit_name=UBS+Sul&maps_token=https://m/2");
  EXPECT_EQ(twice.status, 422) << twice.body;
  // An id of no row of the client changes nothing but still enables the rule.
  const Answer other = post("unit_maps", "action=save&id=987654&nu_cnes=7777777&unit_name=UBS+X&maps_token=https://m/x");
  EXPECT_EQ(message(other), "Unidade atualizada e habilitada para envio.");
  // The location count stays at 1 while the rules go to 2, for 1234567 and 7777777.
  EXPECT_EQ(post("unit_maps", "").json_body()["data"].size(), 1u);
  EXPECT_EQ(post("agenda_units", "").json_body()["grouped"]["ambos"].size(), 2u);
  // An id that is not a whole number is the database's refusal, and no rule is saved.
  EXPECT_EQ(post("unit_maps", "action=save&id=abc&nu_cnes=8888888&maps_token=https://m/y").status, 422);
  // Still 2, so 8888888 got no rule although its CNES and link were acceptable.
  EXPECT_EQ(post("agenda_units", "").json_body()["rules"].size(), 2u);

  const std::string id = std::to_string(row["id"].get<long long>());
  // Carries the row's own id, so keeping CNES 1234567 is an edit and does not meet the refusal
  // that the second insert met.
  const Answer updated = post("unit_maps", "action=save&id=" + id + "&nu_cnes=1234567&unit_name=UBS+Sul+II&maps_token="
                                           "https://m/sul2&uf_name=rj");
  EXPECT_EQ(message(updated), "Unidade atualizada e habilitada para envio.");
  EXPECT_EQ(post("unit_maps", "").json_body()["data"][0]["uf_name"], "RJ");
  EXPECT_EQ(message(post("unit_maps", "action=delete")), "Unidade invalida.");
  // The same delete succeeds right after with the token, which shows that this refusal removed
  // nothing.
  EXPECT_EQ(message(post("unit_maps", "action=delete&id=" + id, false)),
            "Sessão inválida. Atualize a página e tente novamente.");
  EXPECT_EQ(message(post("unit_maps", "action=delete&id=" + id)), "Unidade excluida com sucesso.");
  EXPECT_EQ(post("unit_maps", "").json_body()["data"], json::array());
  EXPECT_EQ(post("agenda_units", "").json_body()["rules"].size(), 2u);  // the send rule stays
  EXPECT_EQ(post("unit_maps", "action=purge").status, 400);
}

TEST_F(ReminderLists, UnitPickerSearchesTheClientsPec) {
  // A separate database plays the client's PEC, so the search has to go through the client's
  // connection settings rather than the application's own database.
  TempDatabase pec("qpecunits");
  create_hand_reminder_pec(pec.name());
  pec.exec(pec_reference_ddl({"tb_dim_unidade_saude"}, false));
  // Rows 1, 2 and 4 share one CNES and the word searched for. Row 2 is a repeat and row 4 is
  // marked invalid, so a search for "centro" must give row 1 alone.
  pec.exec("INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, "
           "st_registro_valido, ds_filtro) VALUES (1, '2345678', 'UBS Centro', 1, 'ubs centro'), "
           "(2, '2345678', 'UBS Centro antiga', 1, NULL), (3, '7654321', 'UBS Longe', 1, NULL), "
           "(4, '2345678', 'UBS Invalida', 0, NULL)");
  {
    // The inner braces end the scope object right after the client's tables are created, before
    // the test goes on to plain updates.
    db::SchemaMigrationScope scope;
    create_client_core_tables("cidadea");
  }
  auto p = pg_params();
  // Points the client's e-SUS APS connection at the temporary database. This needs the table
  // created just above; the password falls back to empty when the test settings have none.
  db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = 'disable', dbname = $3, "
              "username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
              {p["host"], std::stoi(p["port"]), pec.name(), p["user"], p.count("password") ? p["password"] : ""});
  // The picker refuses to search without this code, as the end of the test shows by clearing it.
  db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308' WHERE alias = 'cidadea'");

  const Answer found = admin_.get("/painel/esus_sisreg/unit_options?cliente=cidadea&term=centro");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json_body()["results"],
            json::parse(R"([{"id":"1","text":"2345678 - UBS Centro","cnes":"2345678","nome":"UBS Centro",)"
                        R"("co_seq_dim_unidade_saude":"1"}])"));
  // Unit 2 repeats a CNES already given; the unit of the other municipality is never offered.
  EXPECT_EQ(admin_.get("/painel/esus_sisreg/unit_options?cliente=cidadea&q=76").json_body()["results"], json::array());
  // The connection still works, so the 422 that follows comes from the missing code alone.
  db::execute("UPDATE public.cd_clientes SET co_ibge = '' WHERE alias = 'cidadea'");
  const Answer no_ibge = admin_.get("/painel/esus_sisreg/unit_options?cliente=cidadea");
  EXPECT_EQ(no_ibge.status, 422);
  EXPECT_EQ(no_ibge.json_body()["message"], "IBGE do cliente nao definido para pesquisar unidades.");
  EXPECT_EQ(no_ibge.json_body()["results"], json::array());
  // Runs while the temporary database object is still alive, since that is destroyed when the test
  // body ends. The local variable pec does not hide the namespace here, because a name before ::
  // is looked up among namespaces and types, not variables.
  pec::fechar_tudo();
}

TEST_F(ReminderLists, EveryRouteHoldsToTheSessionsClient) {
  // With the panel granted, a 403 in the loop cannot come from missing page access.
  grant_reminder_panel(gestor_, cidade_a_);
  WebClient gestor(app_);
  const std::string token = sign_in(gestor, "gestor", "gestor1", "cidadea");
  // The token is the manager's own and valid, which rules it out as the cause of the refusals too.
  const std::string other = "cliente=cidadeb&csrf_token=" + token;
  for (const char* path : {"agenda_units", "agenda_professionals", "unit_maps"}) {
    const Answer a = gestor.post_form(std::string("/painel/esus_sisreg/") + path, other + "&action=list");
    EXPECT_EQ(a.status, 403) << path << " " << a.body;
    EXPECT_EQ(a.json_body()["detail"], "Base divergente da sessao.") << path;
    EXPECT_EQ(gestor.post_form(std::string("/painel/esus_sisreg/") + path, other + "&action=save&nu_cnes=1").status,
              403);
    // An unknown action for a client that cannot be resolved gets the client refusal first.
    EXPECT_EQ(gestor.post_form(std::string("/painel/esus_sisreg/") + path, other + "&action=purge").status, 403);
    // Without a named client the session's own is used, so the same user and token now get the
    // list.
    EXPECT_EQ(gestor.post_form(std::string("/painel/esus_sisreg/") + path, "csrf_token=" + token).status, 200) << path;
  }
  EXPECT_EQ(gestor.get("/painel/esus_sisreg/unit_options?cliente=cidadeb").status, 403);
  // The refused saves are checked in the tables themselves, since a 403 does not prove that
  // nothing was written.
  EXPECT_EQ(db::fetch_all("SELECT 1 FROM public.wpp_unit_settings").size(), 0u);
  EXPECT_EQ(db::fetch_all("SELECT 1 FROM public.wpp_agenda_unit_rules").size(), 0u);

  WebClient usuario(app_);
  sign_in(usuario, "usuario", "usuario1", "cidadea");
  // Names the user's own client, so the refusal is for the missing panel access and carries a
  // different text from the one for a foreign client.
  const Answer refused = usuario.post_form("/painel/esus_sisreg/agenda_units", "cliente=cidadea");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["message"], "Acesso nao autorizado.");
  const Answer picker = usuario.get("/painel/esus_sisreg/unit_options");
  EXPECT_EQ(picker.status, 403);
  // Even when refused, the picker answers with an empty results list, as it did for the missing
  // code.
  EXPECT_EQ(picker.json_body()["results"], json::array());
}

}  // namespace
}  // namespace quorvel::testing
