/*
 * Checks the rules that decide whether a message may be sent, against a real database: what a
 * status text means, which units and professionals are on the send lists, and which client an
 * integration belongs to. Tests save rules through the public functions and then ask the functions
 * that read them, so both sides are covered by the same rows. Tables of cases hold the expected
 * answers, and refusal() turns a refused call into its message. A few tests edit, fill or rename a
 * table directly to reach states that the save functions do not produce, such as a changed default
 * or a list that cannot be read.
 */
#include <gtest/gtest.h>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/messaging_world.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;
using quorvel::testing::MessagingWorld;

namespace {

// Returns the message of a refused call, or an empty string when the call went through. Only
// UserError is caught; an exception of another type passes on and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorvel::common::UserError& e) {
    return e.what();
  }
  return "";
}

TEST_F(MessagingWorld, StatusRulesResolveAsATable) {
  // A custom "ignore" for a default text, and two custom texts differing in case.
  wr::save_custom_agenda_status_rule("cidade", "SISREG", "SOLICITAO / AUTORIZADA / REGULADOR", "ignore");
  wr::save_custom_agenda_status_rule("cidade", "sisreg", "agendamento / falta / executante", "appointment", "FALTA");
  // Saved after its lower-case twin, and without a key. The later one wins when the status is
  // looked up, so the status counts as a cancellation and its key is the status text, not "FALTA".
  wr::save_custom_agenda_status_rule("cidade", "sisreg", "AGENDAMENTO / FALTA / EXECUTANTE", "cancellation");
  // One lookup: the source, status and integration asked for, then the expected type and key. An
  // expected "FB" means that no rule gave a key and the caller's fallback came back.
  struct Case {
    const char* source;
    json status;
    const char* integration;
    const char* type;
    const char* key;  // with the fallback "FB"
  };
  // Case is ignored but accents are not: "SOLICITAÇÃO" does not match the rule written
  // "SOLICITAO", and "Edição" is not taken as an edit while "EDICAO" is. Custom rules apply to
  // their own integration only, so "outra" still gets the default. Without a rule the text itself
  // can still decide the type, as in "AGE/CAN/XYZ", and what remains, blank text included, is an
  // appointment.
  const Case cases[] = {
      {"sisreg", "solicitao / autorizada / regulador", "", "appointment", "SOL/AUT/REG"},
      {"sisreg", "SOLICITAÇÃO / AUTORIZADA / REGULADOR", "", "appointment", "FB"},
      {"sisreg", "SOLICITAO / AUTORIZADA / REGULADOR", "cidade", "ignore", "SOLICITAO / AUTORIZADA / REGULADOR"},
      {"sisreg", "SOLICITAO / AUTORIZADA / REGULADOR", "outra", "appointment", "SOL/AUT/REG"},
      {"sisreg", "Agendamento / Falta / Executante", "cidade", "cancellation", "AGENDAMENTO / FALTA / EXECUTANTE"},
      {"esus", "CANCELAMENTO DE AGENDAMENTO", "", "cancellation", "CANCELAMENTO DE AGENDAMENTO"},
      {"esus", "EDICAO DO AGENDAMENTO", "", "edit", "FB"},
      {"esus", "Edição do agendamento", "", "appointment", "FB"},
      {"esus", "AGE/CAN/XYZ", "", "cancellation", "FB"},
      {"esus", "  ", "", "appointment", "FB"},
      {"esus", "Agendamento criado", "", "appointment", "FB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::_agenda_event_type(c.source, c.status, c.integration), c.type) << c.status.dump() << c.integration;
    EXPECT_EQ(wr::_agenda_event_key(c.source, c.status, "FB", c.integration), c.key) << c.status.dump();
  }
  // The send list of SISREG statuses: the "ignore" removes a default text,
  // the newer of the two case variants adds its own.
  EXPECT_EQ(wr::_active_sisreg_send_statuses(""),
            (std::vector<std::string>{"AGENDAMENTO / CANCELADO / COORDENADOR", "AGENDAMENTO / CANCELADO / REGULADOR",
                                      "AGENDAMENTO / CANCELADO / SOLICITANTE", "SOLICITAO / AUTORIZADA / REGULADOR"}));
  EXPECT_EQ(wr::_active_sisreg_send_statuses("cidade"),
            (std::vector<std::string>{"AGENDAMENTO / CANCELADO / COORDENADOR", "AGENDAMENTO / CANCELADO / REGULADOR",
                                      "AGENDAMENTO / CANCELADO / SOLICITANTE", "AGENDAMENTO / FALTA / EXECUTANTE"}));
  // Deactivating the custom rule brings the default back.
  auto rules = wr::agenda_status_rules("cidade");
  // Five defaults and three custom rules. The two texts that differ only in case stay two rows
  // here; just one of them takes effect. Custom rules are listed before the defaults.
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_FALSE(rules[0]["is_default"].get<bool>());
  json ignore_rule;
  for (const auto& r : rules)
    if (r["event_type"] == "ignore") ignore_rule = r;
  // Passing the id edits that row instead of adding one, and the false switches it off. An
  // inactive "ignore" no longer hides the default, so the status is an appointment again.
  wr::save_custom_agenda_status_rule("cidade", "sisreg", "SOLICITAO / AUTORIZADA / REGULADOR", "ignore", "", false,
                                     ignore_rule["id"]);
  EXPECT_EQ(wr::_agenda_event_type("sisreg", "SOLICITAO / AUTORIZADA / REGULADOR", "cidade"), "appointment");
  EXPECT_EQ(wr::agenda_status_rules("").size(), 5u);

  // A default edited in the table (switched off, made an "ignore") is back
  // for the next SISREG search, with its built-in meaning.
  db::execute("UPDATE public.wpp_agenda_status_rules SET active = FALSE, event_type = 'ignore', event_key = 'X', "
              "label = 'editada' WHERE is_default AND status_text = 'AGENDAMENTO / CANCELADO / REGULADOR'");
  // This call is what restores the edited default, so it has to come before the row is read again
  // below. Both the list and the stored row are checked: active is true and the type is a
  // cancellation again.
  EXPECT_EQ(wr::_active_sisreg_send_statuses(""),
            (std::vector<std::string>{"AGENDAMENTO / CANCELADO / COORDENADOR", "AGENDAMENTO / CANCELADO / REGULADOR",
                                      "AGENDAMENTO / CANCELADO / SOLICITANTE", "SOLICITAO / AUTORIZADA / REGULADOR"}));
  const auto restored = db::fetch_one(
      "SELECT active, event_type, event_key FROM public.wpp_agenda_status_rules "
      "WHERE is_default AND status_text = 'AGENDAMENTO / CANCELADO / REGULADOR'");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["active"], true);
  EXPECT_EQ((*restored)["event_type"], "cancellation");
  EXPECT_EQ(wr::_agenda_event_type("sisreg", "AGENDAMENTO / CANCELADO / REGULADOR", ""), "cancellation");
}

TEST_F(MessagingWorld, StatusRuleRefusals) {
  // The id of a built-in rule, used to show that it can be neither edited nor deleted through the
  // custom rule functions.
  const long long default_id = (*db::fetch_one("SELECT id FROM public.wpp_agenda_status_rules WHERE is_default "
                                               "LIMIT 1"))["id"].get<long long>();
  // Each case is wrong in one respect only, so its message shows which check refused it. "ambos"
  // is a valid source for a unit but not for a status rule, and "edit" is a type that a lookup can
  // return but a custom rule cannot ask for.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { wr::save_custom_agenda_status_rule(" ", "esus", "X", "appointment"); },
       "Cliente nao identificado para salvar a regra."},
      {[] { wr::save_custom_agenda_status_rule("c", "ambos", "X", "appointment"); }, "Fonte invalida para a regra."},
      {[] { wr::save_custom_agenda_status_rule("c", "esus", " ", "appointment"); },
       "Informe o status que deve disparar a mensagem."},
      {[] { wr::save_custom_agenda_status_rule("c", "esus", "X", "edit"); }, "Tipo de envio invalido para a regra."},
      {[&] { wr::save_custom_agenda_status_rule("c", "esus", "X", "ignore", "", true, default_id); },
       "Regra invalida para edicao."},
      {[] { wr::delete_custom_agenda_status_rule("c", "abc"); }, "Regra invalida."},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(refusal(f), message);
  // The delete does not complain, it simply leaves the row: the five defaults are still there.
  wr::delete_custom_agenda_status_rule("c", default_id);  // a default is never deleted
  EXPECT_EQ(wr::agenda_status_rules("").size(), 5u);
  // An empty key stores the status text; a non-numeric id inserts.
  auto saved = wr::save_custom_agenda_status_rule("c", "esus", " Agendamento criado ", "appointment", "", true, "x1");
  EXPECT_EQ(saved["event_key"], "Agendamento criado");
  EXPECT_EQ(saved["label"], "Regra personalizada");
}

TEST_F(MessagingWorld, UnitAndProfessionalListsAsATable) {
  // The setup gives "cidade" a unit for both sources, a unit for SISREG and a professional for
  // e-SUS, while "outra" has a SISREG unit only. The differences between the cases below come from
  // which of these lists applies to the source asked for.
  wr::UnitRuleSave u{"cidade", "AMBOS", "0012345", "UBS Centro"};
  const json unit = wr::save_agenda_unit_rule(u);
  wr::save_agenda_unit_rule({"cidade", "sisreg", "7654321", "Policlinica"});
  wr::save_agenda_professional_rule({"cidade", "esus", "123.456.789-09", "  Ana   Maria  Souza "});
  wr::save_agenda_unit_rule({"outra", "sisreg", "999", "Outra"});
  // One question to both lists. The unit and the professional are judged separately, so a case can
  // pass one and fail the other.
  struct Case {
    const char* what;
    const char* integration;
    const char* source;
    json cnes, cns, cpf, nome;
    bool unit, professional;
  };
  // A list limits only when it has an active rule for that integration and source; without one
  // everything passes. Once a list applies, a missing CNES is refused. CNES numbers are compared
  // as text, so 12345 is not 0012345. A professional can match by document or by name, where
  // accents and case are ignored, but a single word is not enough to match a name.
  const Case cases[] = {
      {"listed unit, listed CPF", "cidade", "esus", "0012345", nullptr, "12345678909", nullptr, true, true},
      {"leading zeros differ", "cidade", "esus", "12345", nullptr, nullptr, "Ana Maria Souza", false, true},
      {"no CNES, name by accents and case", "cidade", "esus", nullptr, nullptr, nullptr, "ANA MARIA SOUZÁ", false,
       true},
      {"sisreg: units of both and sisreg, no professional list", "cidade", "sisreg", "7654321", nullptr, nullptr,
       nullptr, true, true},
      {"one word is no name", "cidade", "esus", "0012345", nullptr, nullptr, "Ana", true, false},
      {"both-sources check limits nothing", "cidade", "ambos", "1", nullptr, nullptr, nullptr, true, true},
      {"an integration without lists", "nenhuma", "esus", nullptr, nullptr, nullptr, nullptr, true, true},
      {"empty integration name", "", "esus", nullptr, nullptr, nullptr, nullptr, true, true},
      {"sisreg rules alone do not limit e-SUS", "outra", "ESUS", nullptr, nullptr, nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::_agenda_unit_allowed(c.integration, c.source, c.cnes), c.unit) << c.what;
    EXPECT_EQ(wr::_agenda_professional_allowed(c.integration, c.source, c.cns, c.cpf, c.nome), c.professional)
        << c.what;
  }
  // An inactive rule neither allows nor blocks, and is not listed.
  wr::UnitRuleSave off{"cidade", "ambos", "0012345", "UBS Centro", false, unit["id"]};
  wr::save_agenda_unit_rule(off);
  EXPECT_TRUE(wr::_agenda_unit_allowed("cidade", "esus", "1"));
  EXPECT_EQ(wr::agenda_unit_rules("cidade").size(), 1u);
  auto pros = wr::agenda_professional_rules("cidade");
  ASSERT_EQ(pros.size(), 1u);
  // The document is stored as digits only and its type follows from the length: 11 digits make a
  // CPF. Repeated spaces in the name are reduced to one. The normalized name used for matching is
  // not handed out.
  EXPECT_EQ(pros[0]["documento"], "12345678909");
  EXPECT_EQ(pros[0]["tipo_documento"], "cpf");
  EXPECT_EQ(pros[0]["professional_name"], "Ana Maria Souza");
  EXPECT_FALSE(pros[0].contains("nome_normalizado"));
}

TEST_F(MessagingWorld, UnitSaveKeepsTokenAndMessageUnlessGiven) {
  wr::UnitRuleSave first{"cidade", "esus", "123", "UBS"};
  // A full address is reduced to its last path part, without the extension and the query:
  // "UBS-Centro". The message is cut to 120 characters, so 130 letters lose their last ten.
  first.site_link_token = "https://site.example/unidades/UBS-Centro.HTML?x=1";
  first.custom_message = std::string(130, 'a') + "  ";
  auto saved = wr::save_agenda_unit_rule(first);
  EXPECT_EQ(saved["site_link_token"], "UBS-Centro");
  EXPECT_EQ(saved["custom_message"], std::string(120, 'a'));
  // The same integration, source and CNES update the existing row, hence the same id. The name is
  // a plain value and is overwritten with the empty one, while the token was not given and is
  // kept.
  auto again = wr::save_agenda_unit_rule({"cidade", "esus", "123", ""});
  EXPECT_EQ(again["id"], saved["id"]);
  EXPECT_EQ(again["unit_name"], "");
  EXPECT_EQ(again["site_link_token"], "UBS-Centro");
  // Given but empty is different from not given. An empty token goes back to "more-info" and an
  // empty message clears the old one.
  wr::UnitRuleSave cleared{"cidade", "esus", "123", "UBS"};
  cleared.site_link_token = "";
  cleared.custom_message = "";
  again = wr::save_agenda_unit_rule(cleared);
  EXPECT_EQ(again["site_link_token"], "more-info");
  EXPECT_EQ(again["custom_message"], "");
  // Ids are refused when they are zero or negative, or when the row belongs to another
  // integration. A CNES without digits, a document of 12 digits and a name of one word are refused
  // as well; the last case with "Ana" has a document of the right length, so only the name is at
  // fault.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { wr::save_agenda_unit_rule({"", "esus", "1", ""}); }, "Cliente nao identificado para salvar a unidade."},
      {[] { wr::save_agenda_unit_rule({"c", "x", "1", ""}); }, "Fonte invalida para a unidade."},
      {[] { wr::save_agenda_unit_rule({"c", "esus", "abc", ""}); }, "Informe o numero CNES da unidade."},
      {[&] { wr::save_agenda_unit_rule({"outra", "esus", "1", "", true, saved["id"]}); },
       "Unidade invalida para edicao."},
      {[] { wr::delete_agenda_unit_rule("c", 0); }, "Unidade invalida."},
      {[] { wr::save_agenda_professional_rule({"c", "esus", "123456789012", "Ana Souza"}); },
       "Informe um CNS (15 digitos) ou CPF (11 digitos) valido."},
      {[] { wr::save_agenda_professional_rule({"c", "esus", "123456789012345", "Ana"}); },
       "Informe o nome completo do profissional."},
      {[] { wr::delete_agenda_professional_rule("c", "-3"); }, "Profissional invalido."},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(refusal(f), message);
  // Deleting under the wrong integration is silent and removes nothing, unlike an edit, which is
  // refused.
  wr::delete_agenda_unit_rule("outra", saved["id"]);  // another integration's id: nothing
  EXPECT_EQ(wr::agenda_unit_rules("cidade").size(), 1u);
}

TEST_F(MessagingWorld, SendTimeRecheckRefusesWhatLeftTheLists) {
  // The task carries the facts its rules were checked with when it was queued, under names
  // starting with "_rule_". The spaces around "agenda" are there on purpose: the kind is trimmed
  // before it is compared.
  auto task = wr::make_task(integration("cidade", "3550308"), "61999990000",
                            {{"_rule_kind", " agenda "}, {"_rule_source", "esus"}, {"_rule_nu_cnes", "123"},
                             {"_rule_cns", ""}, {"_rule_cpf", ""}, {"_rule_nome", "Ana Maria Souza"}});
  EXPECT_NO_THROW(wr::_assert_task_rules_still_allow(task));  // no lists yet
  wr::save_agenda_unit_rule({"cidade", "ambos", "999", "Outra"});
  wr::save_agenda_professional_rule({"cidade", "esus", "123456789012345", "Jose Silva"});
  // Returns why the send is blocked, or an empty string when it may go. The task is captured by
  // reference, so changes made to its parameters below take effect at the next call.
  auto message = [&] {
    try {
      wr::_assert_task_rules_still_allow(task);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Both left: the unit is reported.
  EXPECT_EQ(message(), "Envio bloqueado: a unidade saiu da lista de envio depois que a mensagem entrou na fila.");
  // With unit 123 on the list the unit check passes, and the refusal for the professional, hidden
  // until now behind the unit's, comes to light.
  wr::save_agenda_unit_rule({"cidade", "esus", "123", "UBS"});
  EXPECT_EQ(message(), "Envio bloqueado: o profissional saiu da lista de envio depois que a mensagem entrou na fila.");
  // Only the exact lower-case kind is known, so the capital letter turns the check off although
  // the professional is still not listed.
  task.template_params["_rule_kind"] = "Agenda";  // not a rule kind: no check
  EXPECT_EQ(message(), "");
  // A survey task against the survey lists.
  db::execute("INSERT INTO public.wpp_satisfaction_unit_rules (integration_name, nu_cnes, unit_name) "
              "VALUES ('cidade', '555', 'Outra')");
  task.template_params["_rule_kind"] = "satisfaction";
  EXPECT_EQ(message(), "Envio bloqueado: a unidade saiu da lista de envio depois que a mensagem entrou na fila.");
  task.template_params["_rule_nu_cnes"] = "555";
  EXPECT_EQ(message(), "");
  // A send list that cannot be read refuses the send.
  db::execute("ALTER TABLE public.wpp_agenda_unit_rules RENAME TO wpp_agenda_unit_rules_off");
  task.template_params["_rule_kind"] = "agenda";
  EXPECT_EQ(message(), "Envio bloqueado: a unidade saiu da lista de envio depois que a mensagem entrou na fila.");
}

TEST_F(MessagingWorld, IntegrationBelongsToOneClient) {
  // The clients are built to collide: "beta" is the name of one and the alias of another, and
  // "Delta" is the name of two with different bases.
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge) VALUES "
              "('Alfa', 'alfa', '_alfa', '1111111'), ('beta', 'alfa2', '_beta', '2222222'), "
              "('Gama', 'beta', '_gama', '3333333'), ('Delta', 'delta', '_d1', '4444444'), "
              "('Delta', 'delta2', '_d2', '5555555')");
  // An integration is tied to its client by base, alias or name: "_alfa" matches a base, "beta" an
  // alias and a name, "Delta" two names and "solta" nothing.
  for (const char* name : {"_alfa", "beta", "Delta", "solta"})
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active) VALUES ($1, TRUE)", {name});
  const auto list = wr::load_integrations();
  // Three of the four load. An ambiguous name is dropped so that it is not tied to the wrong
  // client, while a name with no client is kept, with client_id 0.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name, "_alfa");
  EXPECT_EQ(list[0]->co_ibge, "1111111");
  // "beta" is one client's alias and another's name: the alias wins.
  EXPECT_EQ(list[1]->name, "beta");
  EXPECT_EQ(list[1]->client_base, "_gama");
  // "Delta" names two clients: left out. "solta" matches none.
  EXPECT_EQ(list[2]->name, "solta");
  EXPECT_EQ(list[2]->client_id, 0);
}

TEST_F(MessagingWorld, SurveyListsHaveNoSource) {
  // The CNES keeps its leading zeros and the name loses its outer spaces. Survey rules apply
  // without a source, so the returned row has no source_type.
  const json unit = wr::save_satisfaction_unit_rule({"cidade", "00123", " UBS Centro "});
  EXPECT_EQ(unit["nu_cnes"], "00123");
  EXPECT_EQ(unit["unit_name"], "UBS Centro");
  EXPECT_FALSE(unit.contains("source_type"));
  // Saved again by CNES: one row; edited by id of another integration: refused.
  EXPECT_EQ(wr::save_satisfaction_unit_rule({"cidade", "123-", "Centro"})["unit_name"], "Centro");
  EXPECT_EQ(wr::satisfaction_unit_rules("cidade").size(), 2u);  // 00123 and 123 differ
  EXPECT_EQ(refusal([&] { wr::save_satisfaction_unit_rule({"outra", "1", "", true, unit["id"]}); }),
            "Unidade invalida para edicao.");
  const json pro = wr::save_satisfaction_professional_rule({"cidade", "700000000000001", "Ana  Maria"});
  EXPECT_EQ(pro["tipo_documento"], "cns");
  // The list now holds 00123 and 123. The professional is found by name in another case; another
  // CNS together with a name of one word matches nothing.
  EXPECT_TRUE(wr::_satisfaction_unit_check("cidade", "00123"));
  EXPECT_FALSE(wr::_satisfaction_unit_check("cidade", "999"));
  EXPECT_TRUE(wr::_satisfaction_professional_check("cidade", nullptr, nullptr, "ANA MARIA"));
  EXPECT_FALSE(wr::_satisfaction_professional_check("cidade", "700000000000002", nullptr, "Ana"));
  // Removing the only professional leaves no list to limit by, so a check with no data at all
  // passes.
  wr::delete_satisfaction_professional_rule("cidade", pro["id"]);
  EXPECT_TRUE(wr::_satisfaction_professional_check("cidade", nullptr, nullptr, nullptr));
  // The client is checked before the rest: the second professional case has an empty client and is
  // refused for it, although its document "x" is wrong too. Ids must be whole numbers, so "3.5" is
  // refused.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { wr::save_satisfaction_unit_rule({"", "1", ""}); }, "Cliente nao identificado para salvar a unidade."},
      {[] { wr::save_satisfaction_unit_rule({"c", "", ""}); }, "Informe o numero CNES da unidade."},
      {[] { wr::save_satisfaction_professional_rule({"", "x", ""}); },
       "Cliente nao identificado para salvar o profissional."},
      {[] { wr::save_satisfaction_professional_rule({"c", "1234", "Ana Souza"}); },
       "Informe um CNS (15 digitos) ou CPF (11 digitos) valido."},
      {[] { wr::delete_satisfaction_unit_rule("c", "3.5"); }, "Unidade invalida."},
      {[] { wr::delete_satisfaction_professional_rule("", 4); }, "Profissional invalido."},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(refusal(f), message);
  // The strict check lets a read failure through; the allowing one refuses.
  db::execute("ALTER TABLE public.wpp_satisfaction_unit_rules RENAME TO wpp_satisfaction_unit_rules_off");
  EXPECT_THROW(wr::_satisfaction_unit_check("cidade", "1"), std::exception);
  EXPECT_FALSE(wr::_satisfaction_unit_allowed("cidade", "1"));
}

}  // namespace
