// The panel's cache, team-profile and analysis routes through the whole web
// application, on an installed own database.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "db/db.hpp"
#include "indicators/engine/schema.hpp"
#include "support/loopback_fake.hpp"
#include "support/model_fake.hpp"
#include "support/soon.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Drives the routes as a browser would, through sign-in, session and CSRF token. The database is
// shared by the whole suite, so each test first deletes the rows it depends on, while every test
// gets an application of its own.
class PanelRoutes : public WebDatabase {
protected:
  // Both cache tables are made for _cidadea only; requests for cidadeb use this to reach the
  // answers about a missing table. The grant lets usuario open the Tarnel_360 page. gestor gets
  // none here, and the tests expect that user to be refused.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    db::SchemaMigrationScope migration;
    db::cursor(true, [](db::Cursor& cur) {
      indicators::ensure_tarnel_360_source_table(cur, "_cidadea");
      indicators::ensure_cad_acomp_cache_table(cur, "_cidadea");
    });
    db::execute(
        "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
        "'Tarnel_360', TRUE)",
        {usuario_, cidade_a_});
  }
  // A user without rows in cd_usuario_equipes sees all teams, so clearing the table starts each
  // test without restrictions.
  void SetUp() override {
    app_ = installed_app();
    db::execute("DELETE FROM public.cd_usuario_equipes");
  }
  // Adds one team to the user's scope; calling it again would widen the scope, not replace it. The
  // tests sign the user in after this call, so the new session starts with the restriction in
  // place.
  void restrict_usuario_to(const std::string& ine) {
    db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES ($1, $2, $3, $4)",
                {usuario_, cidade_a_, ine, "Equipe " + ine});
  }
  // Keeps the CSRF token in the client, so that later posts carry it. It needs app_, and so can be
  // used only after SetUp has run.
  WebClient signed_in(const std::string& user, const std::string& senha, const std::string& alias) {
    WebClient c(app_);
    c.csrf = sign_in(c, user, senha, alias);
    return c;
  }

  // Declared before app_ and therefore destroyed after it: the installation outlives the
  // application that runs on it.
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(PanelRoutes, ProductionRowsArePagedByIdWithinTheUsersTeams) {
  // Leftover rows would shift the pages and the counts checked below.
  db::execute("DELETE FROM public.tarnel_360_cidadea");
  // Inserted out of id order; the third row belongs to another quadrimestre.
  db::execute(
      "INSERT INTO public.tarnel_360_cidadea (id, quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, "
      "no_equipe, ds_local_atendimento, nu_cns, no_profissional, ds_sexo, ds_tipo_atendimento, nu_cnes, "
      "no_unidade_saude, data, responsavel, origem, dt_atend, nu_cns_cidadao, nu_cpf_cidadao, dt_nascimento, no_cidadao)"
      " VALUES "
      "(20, 'Q1.2026', '02', '2026', '{c1,c2}', 3, '225142', 'Médico', 'A', 'Equipe A', 'UBS', '700', 'Dra. Ana', 'F', "
      "'Consulta', '123', 'UBS Centro', '2026-03-15', 'carga', 'esus', NULL, NULL, NULL, NULL, NULL),"
      "(10, 'Q1.2026', '01', '2026', '{c1}', 1, '225142', 'Médico', 'B ', 'Equipe B', 'UBS', '701', 'Dr. Beto', 'M', "
      "'Consulta', '123', 'UBS Centro', '2026-03-14', 'carga', 'esus', '2026-01-05', '898', '12345678909', "
      "'1990-07-01', 'Maria'),"
      "(15, 'Q2.2026', '05', '2026', '{}', 9, '225142', 'Médico', 'A', 'Equipe A', 'UBS', '700', 'Dra. Ana', 'F', "
      "'Consulta', '123', 'UBS Centro', '2026-06-01', 'carga', 'esus', NULL, NULL, NULL, NULL, NULL),"
      "(30, 'Q1.2026', '03', '2026', '{c3}', 2, '225142', 'Médico', 'A', 'Equipe A', 'UBS', '700', 'Dra. Ana', 'F', "
      "'Consulta', '123', 'UBS Centro', '2026-04-01', 'carga', 'esus', NULL, NULL, NULL, NULL, NULL)");
  const std::string path = "/painel/tarnel_360/tarnel_360_get_cache";
  WebClient admin = signed_in("admin", "segredo1", "admin");

  // Three rows match the period: 10, 20 and 30. A limit of 2 gives the two lowest ids although 20
  // was inserted first, and row 15 is left out because it belongs to Q2.2026.
  Answer first = admin.post_json(path, {{"base", "cidadea"}, {"quad", "Q1.2026"}, {"limit", 2}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json rows = first.json_body();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], 10);
  EXPECT_EQ(rows[1]["id"], 20);
  // Gathers the keys in the order the answer has them and compares them as a list, so a column
  // that is moved, added or dropped fails the test.
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "quadrimestre", "mes", "ano", "categoria", "total", "nu_cbo", "no_cbo",
                                            "nu_ine", "no_equipe", "ds_local_atendimento", "nu_cns", "no_profissional",
                                            "ds_sexo", "ds_tipo_atendimento", "nu_cnes", "no_unidade_saude", "data",
                                            "responsavel", "origem", "dt_atend", "nu_cns_cidadao", "nu_cpf_cidadao",
                                            "dt_nascimento", "no_cidadao"}));
  // A database array arrives as a JSON list, a date as text in year-month-day form, and a NULL as
  // null, with its key still present.
  EXPECT_EQ(rows[0]["categoria"], json::array({"c1"}));
  EXPECT_EQ(rows[0]["dt_atend"], "2026-01-05");
  EXPECT_EQ(rows[0]["nu_cpf_cidadao"], "12345678909");
  EXPECT_EQ(rows[1]["data"], "2026-03-15");
  EXPECT_TRUE(rows[1]["dt_atend"].is_null());
  EXPECT_EQ(rows[1]["categoria"], json::array({"c1", "c2"}));

  // The offset counts rows, not pages: skipping 2 leaves only id 30.
  Answer second = admin.post_json(path, {{"base", "cidadea"}, {"quad", "Q1.2026"}, {"limit", 2}, {"offset", 2}});
  ASSERT_EQ(second.json_body().size(), 1u);
  EXPECT_EQ(second.json_body()[0]["id"], 30);

  // A missing field is a bad request, while a quad sent as null passes that check and simply finds
  // nothing. An offset at the end of the rows also answers 200, with an error text in the body. An
  // unknown base gives 403, and a known one without the table gives 404. A limit or offset has to
  // be a number in full, so "1.5x" is refused.
  struct {
    json body;
    int status;
    json answer;
  } cases[] = {
      {{{"base", "cidadea"}}, 400, {{"error", "Parâmetros inválidos"}}},
      {{{"quad", "Q1.2026"}}, 400, {{"error", "Parâmetros inválidos"}}},
      {{{"base", "cidadea"}, {"quad", "Q1.2026"}, {"offset", 3}}, 200, {{"error", "Nenhum dado encontrado"}}},
      {{{"base", "cidadea"}, {"quad", nullptr}}, 200, {{"error", "Nenhum dado encontrado"}}},
      {{{"base", "cidadeb"}, {"quad", "Q1.2026"}}, 404, {{"error", "Tabela de cache não encontrada"}}},
      {{{"base", "nenhuma"}, {"quad", "Q1.2026"}}, 403, {{"detail", "Base nao encontrada para cliente."}}},
      {{{"base", "cidadea"}, {"quad", "Q1.2026"}, {"limit", "abc"}}, 400, {{"error", "Parâmetros inválidos"}}},
      {{{"base", "cidadea"}, {"quad", "Q1.2026"}, {"offset", "1.5x"}}, 400, {{"error", "Parâmetros inválidos"}}},
  };
  for (const auto& c : cases) {
    Answer a = admin.post_json(path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.json_body(), c.answer) << c.body.dump();
  }
  // A body that is not JSON, or a page size that is not a number, is refused with 400 (no longer a bare 500).
  for (const std::string body : {"{quad: ", "[[[[", R"({"base": "cidadea", "quad": "Q1.2026", "limit": "muitos"})"}) {
    // Sent as raw text, since post_json takes a JSON value and could not produce the malformed
    // bodies.
    const Answer bad = admin.send("POST", path, {{"content-type", "application/json"}}, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.json_body(), json({{"error", "Parâmetros inválidos"}})) << body;
  }
  // limit -3 gives pages of one row.
  EXPECT_EQ(admin.post_json(path, {{"base", "cidadea"}, {"quad", "Q1.2026"}, {"limit", -3}}).json_body().size(), 1u);

  // A restricted user reads only the rows of its teams (blanks around a stored INE do not matter).
  restrict_usuario_to("B");
  WebClient usuario = signed_in("usuario", "usuario1", "cidadea");
  // An empty base stands for the client the session was signed in to. Only row 10 belongs to team
  // B; its INE is stored as "B " with a trailing blank and still matches.
  Answer scoped = usuario.post_json(path, {{"base", ""}, {"quad", "Q1.2026"}});
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  ASSERT_EQ(scoped.json_body().size(), 1u);
  EXPECT_EQ(scoped.json_body()[0]["id"], 10);
  // A session bound to one client cannot name another, even one that exists. The answer differs
  // from the one the administrator gets for a missing table.
  EXPECT_EQ(usuario.post_json(path, {{"base", "cidadeb"}, {"quad", "Q1.2026"}}).json_body(),
            json({{"detail", "Base divergente da sessao."}}));
  // The municipal manager holds no page permission.
  WebClient gestor = signed_in("gestor", "gestor1", "cidadea");
  Answer refused = gestor.post_json(path, {{"base", ""}, {"quad", "Q1.2026"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body(), json({{"detail", "Usuário sem permissão para esta página."}}));
  // Has no session at all, so it is stopped with 401, not with the 403 of a signed-in user who
  // lacks the permission.
  WebClient anonymous(app_);
  EXPECT_EQ(anonymous.post_json(path, {{"base", ""}, {"quad", "Q1.2026"}}).status, 401);
}

// Builds one team's record as the browser sends it. The four counters vary because the totals are
// worked out from them; the other figures are fixed. "mensal" carries a value that must never
// reach the table.
json team(const std::string& ine, const std::string& name, int fci_ok, int fci_late, int fcdt_ok, int fcdt_late) {
  return {{"no_equipe", name},
          {"nu_ine", ine},
          {"qt_fci_atualizado", fci_ok},
          {"qt_fci_atrasado", fci_late},
          {"qt_fcdt_atualizado", fcdt_ok},
          {"qt_fcdt_atrasado", fcdt_late},
          {"tipo_equipe", "eSF"},
          {"parametro", 3000},
          {"sem_criterio", 1},
          {"somente_idosos_ou_criancas", 2},
          {"somente_beneficiarios", 3},
          {"idosos_ou_criancas_beneficiarios", 4},
          {"insuficientes", 5},
          {"nao_acompanhado", 6},
          {"mensal", json::array({"ignorado"})}};
}

TEST_F(PanelRoutes, FollowUpCacheIsStoredWholeAndReadWithinTheUsersScope) {
  // Both the cache and its control row are removed, so the figures read below can only come from
  // this test's own stores.
  db::execute("DELETE FROM public.cache_cadastro_acompanhamento_cidadea");
  db::execute("DELETE FROM public.orvalis_360_controle WHERE report = 'cad_acomp'");
  const std::string read = "/painel/orvalis_360/vinculo_acompanhamento_get_cache";
  const std::string store = "/painel/orvalis_360/vinculo_acompanhamento_set_cache";
  WebClient admin = signed_in("admin", "segredo1", "admin");
  // The area code "0,2" contains the separator of a database array. It shows whether the codes are
  // stored as separate elements or joined into one text and split again.
  const json searchable = {{"nu_micro_area", json::array({"01", "0,2"})},
                           {"nu_ine_no_equipe", {{"A", "Equipe A"}, {"B", "Equipe B"}}},
                           {"nu_cnes_no_unidade_saude", {{"123", "UBS Centro"}}}};
  // Keyed by INE: the record's values are stored.
  Answer stored = admin.post_json(store, {{"aggregatedData", {{"A", team("A", "Equipe A", 10, 2, 7, 1)},
                                                              {"B", team(" B ", "Equipe B", 5, 5, 3, 4)}}},
                                          {"searchable", searchable},
                                          {"selectedQuad", "Q1.2026"},
                                          {"base", "cidadea"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json_body(), json({{"status", "sucesso"}, {"mensagem", "Dados armazenados com sucesso"}}));
  // The store also records its outcome for this base, panel, report and period: two teams were
  // sent and two are counted. It has no start time and no last id.
  auto control = db::fetch_one(
      "SELECT status, rows_processed, message, last_id, started_at FROM public.orvalis_360_controle WHERE base = "
      "'_cidadea' AND painel = 'orvalis_360' AND report = 'cad_acomp' AND quadrimestre = 'Q1.2026'");
  ASSERT_TRUE(control);
  EXPECT_EQ((*control)["status"], "success");
  EXPECT_EQ((*control)["rows_processed"], 2);
  EXPECT_EQ((*control)["message"], "Cache atualizado");
  EXPECT_TRUE((*control)["last_id"].is_null());
  EXPECT_TRUE((*control)["started_at"].is_null());
  // The code with a comma stays one element; mensal is never written from the request.
  auto a_row = db::fetch_one(
      "SELECT array_length(nu_micro_area, 1) AS n, nu_micro_area[2] AS second, mensal FROM "
      "public.cache_cadastro_acompanhamento_cidadea WHERE nu_ine = 'A'");
  // Two elements and not three, with the comma kept inside the second.
  EXPECT_EQ((*a_row)["n"], 2);
  EXPECT_EQ((*a_row)["second"], "0,2");
  EXPECT_EQ((*a_row)["mensal"], json::array());

  // The whole quadrimestre is one group: integer totals by hand
  // (FCI 10+2+5+5 = 22, FCDT 7+1+3+4 = 15, sum 37).
  Answer whole = admin.post_json(read, {{"base", "cidadea"}, {"quad", "Q1.2026"}});
  // The two counters of each kind are added up, current and late alike, over both teams.
  // soma_valida confirms that the parts agree with the whole: 22 + 15 = 37.
  ASSERT_EQ(whole.status, 200) << whole.body;
  json payload = whole.json_body();
  EXPECT_EQ(payload["total_fci"], 22);
  EXPECT_EQ(payload["total_fcdt"], 15);
  EXPECT_EQ(payload["total_calculado"], 37);
  EXPECT_EQ(payload["soma_valida"], true);
  EXPECT_EQ(payload["data"].size(), 2u);
  EXPECT_EQ(payload["searchable"]["nu_micro_area"], json::array({"01", "0,2"}));
  EXPECT_EQ(payload["searchable"]["nu_cnes_no_unidade_saude"], json({{"123", "UBS Centro"}}));
  // Paging counts whole groups, not teams. The period is a single group, so an offset of 1 already
  // passes everything, although two teams are stored.
  EXPECT_EQ(admin.post_json(read, {{"base", "cidadea"}, {"quad", "Q1.2026"}, {"offset", 1}}).json_body(),
            json({{"error", "Nenhum dado encontrado"}}));

  // A restricted user: only team B (stored with blanks around its INE), decimal totals, no municipal lists.
  restrict_usuario_to("B");
  WebClient usuario = signed_in("usuario", "usuario1", "cidadea");
  // Team B alone gives FCI 5 + 5 = 10, FCDT 3 + 4 = 7 and 17 in all. The totals are recomputed for
  // the scope and come as decimals, unlike the integers of the whole municipality.
  json scoped = usuario.post_json(read, {{"base", ""}, {"quad", "Q1.2026"}}).json_body();
  ASSERT_EQ(scoped["data"].size(), 1u) << scoped.dump();
  EXPECT_TRUE(scoped["total_fci"].is_number_float());
  EXPECT_DOUBLE_EQ(scoped["total_fci"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(scoped["total_fcdt"].get<double>(), 7.0);
  EXPECT_DOUBLE_EQ(scoped["total_calculado"].get<double>(), 17.0);
  // The list of teams is narrowed to the user's own, under the INE without its blanks. The area
  // and unit lists are emptied, because they describe the whole municipality.
  EXPECT_EQ(scoped["searchable"], json({{"nu_micro_area", json::array()},
                                        {"nu_cnes_no_unidade_saude", json::object()},
                                        {"nu_ine_no_equipe", {{"B", "Equipe B"}}}}));
  // Reading is allowed within a scope, but storing replaces data for everyone and needs access to
  // all teams. The refusal comes even though this request carries no team at all.
  Answer not_all = usuario.post_json(store, {{"aggregatedData", json::array()}, {"searchable", json::object()},
                                             {"selectedQuad", "Q1.2026"}, {"base", ""}});
  EXPECT_EQ(not_all.status, 403);
  EXPECT_EQ(not_all.json_body()["detail"],
            "A atualização deste cache municipal exige acesso a todas as equipes. A consulta continua disponível no "
            "seu escopo.");
  // Removing the rows lifts the restriction, and a new sign-in follows so that the check does not
  // depend on the earlier, restricted session.
  db::execute("DELETE FROM public.cd_usuario_equipes");
  WebClient unrestricted = signed_in("usuario", "usuario1", "cidadea");
  const Answer bad_limit = unrestricted.post_json(read, {{"base", ""}, {"quad", "Q1.2026"}, {"limit", "x"}});
  EXPECT_EQ(bad_limit.status, 400);  // a page size that is not a number is the caller's mistake, not a bare 500
  EXPECT_EQ(bad_limit.json_body(), json({{"error", "Parâmetros inválidos"}}));

  // A later store overwrites A's figures and keeps its mensal; a failing team leaves everything as it was.
  db::execute("UPDATE public.cache_cadastro_acompanhamento_cidadea SET mensal = '[{\"mes\": 1}]' WHERE nu_ine = 'A'");
  // Lacks one required counter. It comes second in the list, after a valid team A, so the failure
  // happens once A has been handled.
  json broken = team("C", "Equipe C", 1, 1, 1, 1);
  broken.erase("qt_fci_atrasado");
  Answer failed = admin.post_json(store, {{"aggregatedData", json::array({team("A", "Nova A", 1, 1, 1, 1), broken})},
                                          {"searchable", searchable},
                                          {"selectedQuad", "Q1.2026"},
                                          {"base", "cidadea"}});
  EXPECT_EQ(failed.status, 500);
  // The old name proves that the store is all or nothing: "Nova A" was in the same request and
  // must not survive its failure.
  EXPECT_EQ(db::fetch_one("SELECT no_equipe FROM public.cache_cadastro_acompanhamento_cidadea WHERE nu_ine = 'A'")
                ->at("no_equipe"),
            "Equipe A");
  // The same team is sent twice and the later record wins, so the row ends up as "Equipe A2" with
  // 4.
  Answer again = admin.post_json(store, {{"aggregatedData", json::array({team("A", "Equipe A1", 1, 1, 1, 1),
                                                                         team("A", "Equipe A2", 4, 0, 0, 0)})},
                                         {"searchable", {{"nu_micro_area", nullptr}}},
                                         {"selectedQuad", "Q1.2026"},
                                         {"base", "cidadea"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The monthly figures put in by the UPDATE above are still there, as a store leaves that column
  // alone. The null area list was stored as an empty array, not as NULL.
  auto a_after = db::fetch_one(
      "SELECT no_equipe, qt_fci_atualizado, mensal, nu_micro_area::TEXT AS areas FROM "
      "public.cache_cadastro_acompanhamento_cidadea WHERE nu_ine = 'A'");
  EXPECT_EQ((*a_after)["no_equipe"], "Equipe A2");
  EXPECT_EQ((*a_after)["qt_fci_atualizado"], 4);
  EXPECT_EQ((*a_after)["mensal"], json::array({{{"mes", 1}}}));
  EXPECT_EQ((*a_after)["areas"], "{}");
  EXPECT_EQ(db::fetch_one("SELECT rows_processed FROM public.orvalis_360_controle WHERE base = '_cidadea' AND report = "
                          "'cad_acomp'")
                ->at("rows_processed"),
            2);

  // Takes away one field at a time from a request that is otherwise complete. Empty records are
  // enough, because the check is about presence and not content.
  for (const char* missing : {"aggregatedData", "searchable", "selectedQuad", "base"}) {
    json body = {{"aggregatedData", json::array()}, {"searchable", json::object()}, {"selectedQuad", "Q1.2026"},
                 {"base", "cidadea"}};
    body.erase(missing);
    Answer a = admin.post_json(store, body);
    EXPECT_EQ(a.status, 400) << missing;
    EXPECT_EQ(a.json_body(), json({{"status", "erro"}, {"mensagem", "Parâmetros inválidos"}})) << missing;
  }
  EXPECT_EQ(admin.post_json(store, {{"aggregatedData", json::array()}, {"searchable", json::object()},
                                    {"selectedQuad", "Q1.2026"}, {"base", "cidadeb"}})
                .json_body(),
            json({{"status", "erro"}, {"mensagem", "Tabela de cache não encontrada"}}));

  // A body that is not a JSON record, or records of another shape, are the
  // caller's mistake: each route's invalid-parameters answer, nothing stored.
  const json store_invalid = {{"status", "erro"}, {"mensagem", "Parâmetros inválidos"}};
  const json read_invalid = {{"error", "Parâmetros inválidos"}};
  // Carries every field name that either route asks for, so the refusal is due to the body not
  // being JSON and not to a missing field.
  const std::string form = "base=cidadea&quad=Q1.2026&selectedQuad=Q1.2026&aggregatedData=x&searchable=y";
  // A full copy of the table, compared again after the loop to show that none of the refused
  // requests wrote anything.
  const json before = db::fetch_all("SELECT * FROM public.cache_cadastro_acompanhamento_cidadea ORDER BY nu_ine");
  // With form set, body holds the raw form text as a JSON string and goes out through post_form;
  // otherwise it is posted as JSON. The rows cover a list in place of a record, a number in place
  // of the teams, a team that is a bare text and a searchable of the wrong type.
  const struct {
    std::string path;
    bool form;
    json body;
    json expected;
  } refused[] = {
      {store, true, form, store_invalid},
      {store, false, json::array({1}), store_invalid},
      {store, false, {{"aggregatedData", 5}, {"searchable", json::object()}, {"selectedQuad", "Q1.2026"},
                      {"base", "cidadea"}}, store_invalid},
      {store, false, {{"aggregatedData", json::array({team("A", "X", 1, 1, 1, 1), "A"})},
                      {"searchable", json::object()}, {"selectedQuad", "Q1.2026"}, {"base", "cidadea"}}, store_invalid},
      {store, false, {{"aggregatedData", json::array()}, {"searchable", json::array()}, {"selectedQuad", "Q1.2026"},
                      {"base", "cidadea"}}, store_invalid},
      {read, true, form, read_invalid},
      {"/painel/tarnel_360/tarnel_360_get_cache", true, form, read_invalid},
  };
  for (const auto& r : refused) {
    const Answer a = r.form ? admin.post_form(r.path, r.body.get<std::string>()) : admin.post_json(r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.path << " " << r.body.dump() << " " << a.body;
    EXPECT_EQ(a.json_body(), r.expected) << r.path << " " << r.body.dump();
  }
  // One of the refused requests had a valid team A named "X" ahead of the bad entry, so this would
  // catch a store that writes before it has checked the whole list.
  EXPECT_EQ(db::fetch_all("SELECT * FROM public.cache_cadastro_acompanhamento_cidadea ORDER BY nu_ine"), before);
}

TEST_F(PanelRoutes, TeamProfileRoutesCheckTheirFieldsBeforeTheService) {
  WebClient usuario = signed_in("usuario", "usuario1", "cidadea");
  // The team is two encoded blanks, which count as no team. The field is present, so a mere check
  // for its presence would let it through.
  Answer empty = usuario.post_form("/painel/orvalis_360/equipe_perfil", "equipe=%20%20&opcao=esf");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json_body(), json({{"error", "Dados invalidos"}}));
  restrict_usuario_to("A");
  WebClient restricted = signed_in("usuario", "usuario1", "cidadea");
  // Team Z is outside the scope of A. The answer is a refusal, so that the caller can tell it from
  // a team without data.
  Answer outside = restricted.post_form("/painel/orvalis_360/equipe_perfil", "equipe=Z&opcao=");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.json_body(), json({{"error", "Esta equipe está fora do seu recorte."}}));
  // Without a PEC connection the list answers that the roll is unavailable.
  Answer list = usuario.post_form("/painel/orvalis_360/equipes_perfil", "quad=Q1.2026");
  // A roll that cannot be read is not an error for the caller: the status stays 200 and true, and
  // "disponivel" alone says that there is no list.
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json_body()["status"], true);
  EXPECT_EQ(list.json_body()["disponivel"], false);
  WebClient gestor = signed_in("gestor", "gestor1", "cidadea");
  EXPECT_EQ(gestor.post_form("/painel/orvalis_360/equipes_perfil", "").json_body(),
            json({{"detail", "Usuário sem permissão para esta página."}}));
}

// The shortest reply the route can read: the text sits directly in output_text, with no output
// list.
json model_reply(const std::string& text) { return {{"output_text", text}}; }

// Only the first entry is usable. The second has neither key nor label and the third is not a
// record; both have to be dropped before the data is sent to the model.
const json indicators_list = json::array({{{"key", "c1"}, {"label", "Mais acesso"}, {"nota", 7.5}, {"equipes", 3}},
                                          {{"key", ""}, {"label", ""}},
                                          "solto"});

// Walks through the life of a client's key and then the analysis that uses it. The steps build on
// each other: the stored key is read, masked, used and finally replaced, so their order matters.
TEST_F(PanelRoutes, TheAnalysisRunsUnderTheClientsSealedKey) {
  FakeModel model;
  // The test starts with no stored key, which the first two answers about the key depend on.
  db::execute("DELETE FROM public.orvalis_360_groq_config");
  const std::string path = "/painel/orvalis_360/groq_analysis";
  WebClient c = signed_in("usuario", "usuario1", "cidadea");
  const auto post = [&](const json& body) { return c.post_json(path, body).json_body(); };
  const auto message = [&](const json& body) { return post(body)["message"].get<std::string>(); };

  // The text is valid JSON but a list, so it gets past the parser and is refused for its shape.
  EXPECT_EQ(c.send("POST", path, {{"content-type", "application/json"}}, "[1]").json_body(),
            json({{"status", false}, {"message", "Payload invalido."}}));
  // Having no key yet is a normal state: the status is true and the key is empty.
  EXPECT_EQ(post({{"action", "get_key"}}),
            json({{"status", true}, {"message", "Chave GROQ carregada."}, {"groq_api_key", ""}}));
  EXPECT_EQ(message({{"action", "save_key"}, {"groq_api_key", "   "}}), "Informe a GROQ_API_KEY deste cliente.");
  EXPECT_EQ(message({{"indicadores", indicators_list}}),
            "Informe a GROQ_API_KEY deste cliente antes de gerar a analise.");
  // The blanks around the key are trimmed before it is stored; the Authorization header checked
  // below shows the key without them.
  EXPECT_EQ(message({{"action", "save_key"}, {"groq_api_key", " gsk_12345678 "}}), "Chave GROQ salva para este cliente.");
  // Stored sealed, never in the clear; the browser sees the masked form only.
  const std::string at_rest = db::fetch_one("SELECT groq_api_key FROM public.orvalis_360_groq_config WHERE base = '_cidadea'")
                                  ->at("groq_api_key");
  // rfind with position 0 tests the prefix, and the next check makes sure that the key does not
  // appear anywhere in the stored text.
  EXPECT_EQ(at_rest.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(at_rest.find("gsk_12345678"), std::string::npos);
  EXPECT_EQ(post({{"action", "get_key"}})["groq_api_key"], "********5678");
  // The masked text sent back stands for the stored key.
  EXPECT_EQ(message({{"action", "save_key"}, {"groq_api_key", "********5678"}}), "Chave GROQ salva para este cliente.");

  const std::string report = R"({"resumo_executivo":" Bom quadrimestre ","pontos_atencao":["C1"],"extra":1})";
  // The report comes inside a code fence, as a model may write it, so this also takes the
  // extraction of the JSON through the route.
  model.reply(200, model_reply("```json\n" + report + "\n```").dump());
  // With SAVE_KEY in capitals and indicators in the body, the request is answered with an analysis
  // and not with the message of a saved key.
  json ok = post({{"action", "SAVE_KEY"}, {"indicadores", indicators_list}, {"quadrimestre", "Q1.2026"},
                  {"escopo", "Município"}, {"totals", {{"equipes", 3}}}});
  ASSERT_EQ(ok["status"], true) << ok.dump();
  EXPECT_EQ(ok["message"], "Analise gerada com sucesso.");
  EXPECT_EQ(ok["model"], "openai/gpt-oss-20b");
  // The report is normalised on its way to the browser: blanks at the ends are trimmed and the
  // unknown key "extra" is gone.
  EXPECT_EQ(ok["analysis_report"]["resumo_executivo"], "Bom quadrimestre");
  EXPECT_EQ(ok["analysis_report"]["pontos_atencao"], json::array({"C1"}));
  EXPECT_FALSE(ok["analysis_report"].contains("extra"));
  const FakeCall call = model.last();
  EXPECT_EQ(call.path, "/openai/v1/responses");
  // The model receives the real key. This also proves that saving the masked text a moment ago did
  // not overwrite the stored key with stars.
  EXPECT_EQ(call.authorization, "Bearer gsk_12345678");
  const json sent = json::parse(call.body);
  EXPECT_EQ(sent["model"], "openai/gpt-oss-20b");
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_EQ(sent["max_output_tokens"], 2800);
  const std::string prompt = sent["input"];
  // The 12 is the length of the marker "Dados JSON:" with its line break, so parsing starts at the
  // first character of the data.
  const json data = json::parse(prompt.substr(prompt.find("Dados JSON:\n") + 12));
  // The whole record is compared, so a field that leaks into the prompt would fail here. The
  // request's totals travel under "totais", the base comes from the session, since the request
  // names none, and the single usable indicator has its missing figures filled with 0.0.
  EXPECT_EQ(data, json({{"painel", "Orvalis 360"},
                        {"base", "_cidadea"},
                        {"quadrimestre", "Q1.2026"},
                        {"escopo", "Município"},
                        {"totais", {{"equipes", 3}}},
                        {"indicadores", json::array({{{"key", "c1"},
                                                      {"label", "Mais acesso"},
                                                      {"nota", 7.5},
                                                      {"nota_max", 0.0},
                                                      {"percentual", 0.0},
                                                      {"classificacao", ""},
                                                      {"equipes_avaliadas", 3}}})}}));

  // The service's own failures, as the browser gets them.
  struct {
    // The service's own message is passed on only when "error" is an object that holds one; an
    // empty body or a plain text error gives a general message with the HTTP status. A status of
    // 200 is not enough either: the reply must be a record, contain text, and that text must
    // contain the report.
    int status;
    std::string body;
    std::string message;
  } failures[] = {
      {401, R"({"error":{"message":"Invalid API Key"}})", "Invalid API Key"},
      {401, "", "Falha no GROQ. HTTP: 401"},
      {500, R"({"error":"texto"})", "Falha no GROQ. HTTP: 500"},
      {200, "[1,2]", "Resposta invalida do GROQ. HTTP: 200"},
      {200, model_reply("   ").dump(), "GROQ nao retornou texto de analise."},
      {200, model_reply("sem json aqui").dump(),
       "GROQ retornou uma analise fora do JSON estruturado esperado. Gere novamente."},
  };
  // Each answer is compared whole, so a failure carries just the status and the message, with no
  // partial report.
  for (const auto& f : failures) {
    model.reply(f.status, f.body);
    EXPECT_EQ(post({{"indicadores", indicators_list}}), json({{"status", false}, {"message", f.message}})) << f.body;
  }
  // The list is not empty, but nothing in it survives cleaning, and that has a message of its own.
  EXPECT_EQ(message({{"indicadores", json::array({"solto"})}}), "Nenhum indicador valido recebido.");

  // A new key sent without indicators is stored first, then refused.
  EXPECT_EQ(message({{"groq_api_key", "gsk_outra_chave"}}), "Carregue o Dashboard Geral antes de gerar a analise.");
  // Fifteen characters give eleven stars and the last four letters, which proves that the new key
  // was stored although the analysis itself was refused.
  EXPECT_EQ(post({{"action", "get_key"}})["groq_api_key"], "***********have");

  // The data's byte limit: 14,000 bytes pass, one more is refused (an accented letter counts two).
  model.reply(200, model_reply(report).dump());
  // Pads the totals and returns the size in bytes of the data the model received, or npos when the
  // request was refused. The call's body is parsed first, so the escaping added for transport is
  // not counted.
  const auto data_bytes = [&](const std::string& pad) {
    json r = post({{"indicadores", indicators_list}, {"totals", {{"p", pad}}}});
    if (r["status"] != true) return std::string::npos;
    const std::string p = json::parse(model.last().body)["input"];
    return p.size() - (p.find("Dados JSON:\n") + 12);
  };
  // Measures the data with an empty pad. The room left up to 14,000 is worked out from it, so the
  // test still holds if the fixed part of the data changes length.
  const std::size_t base_size = data_bytes("");
  ASSERT_NE(base_size, std::string::npos);
  const std::size_t room = 14000 - base_size;
  EXPECT_EQ(data_bytes(std::string(room, 'a')), 14000u);
  EXPECT_EQ(data_bytes(std::string(room - 2, 'a') + "é"), 14000u);
  // The pad is room - 1 letters plus a two-byte "é", which makes 14,001 bytes. In characters it
  // would fit exactly, so only a limit counted in bytes refuses it.
  EXPECT_EQ(message({{"indicadores", indicators_list}, {"totals", {{"p", std::string(room - 1, 'a') + "é"}}}}),
            "Dados da analise ficaram acima do limite compacto para o GROQ. Recarregue o Dashboard Geral e tente "
            "novamente.");
}

// The model's answer, sent steadily over about twice the request's bound
// (2 s here), is read whole: the call keeps its own 90 s to each wait, not
// the request's bound.
TEST_F(PanelRoutes, AnAnalysisSentPastTheRequestsBoundIsReadWhole) {
  // This test builds its own application, because the one from SetUp was created without the
  // shortened wait.
  std::shared_ptr<http::Application> app;
  {
    // The variable is set only while the application is built; the inner block ends before any
    // request is made.
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    app = installed_app();
  }
  FakeModel model;
  model.reply(200, model_reply(R"({"resumo_executivo":"Sem pressa"})").dump());
  // Nine steps of 500 ms make about 4.5 seconds, well past the 2-second bound, while each single
  // wait stays short.
  model.trickle(9, std::chrono::milliseconds(500));
  WebClient c(app);
  c.csrf = sign_in(c, "usuario", "usuario1", "cidadea");
  // The key and the indicators come in one request: the key is stored and used at once, so no
  // separate save is needed first.
  json answer = c.post_json("/painel/orvalis_360/groq_analysis",
                            {{"groq_api_key", "gsk_paciente"}, {"indicadores", indicators_list}})
                    .json_body();
  EXPECT_EQ(answer["status"], true) << answer.dump();
  EXPECT_EQ(answer["analysis_report"]["resumo_executivo"], "Sem pressa") << answer.dump();
}

TEST_F(PanelRoutes, AtMostFourAnalysesRunAtOnce) {
  FakeModel model;
  model.reply(200, model_reply(R"({"resumo_executivo":"ok"})").dump());
  // The model keeps its callers waiting until it is released, so the four analyses stay in
  // progress while the fifth is tried.
  model.hold(true);
  WebClient c = signed_in("usuario", "usuario1", "cidadea");
  const json body = {{"groq_api_key", "gsk_concorrente"}, {"indicadores", indicators_list}};
  std::vector<std::future<json>> running;
  for (int i = 0; i < 4; ++i) {
    // Each thread has a client of its own but shares the signed-in session, so all the requests
    // come from one user. The lambda refers to c and body; both are declared before the futures
    // and outlive them, and a future from std::async waits for its thread when destroyed.
    running.push_back(std::async(std::launch::async, [&] {
      WebClient mine(app_);
      mine.session = c.session;
      mine.csrf = c.csrf;
      return mine.post_json("/painel/orvalis_360/groq_analysis", body).json_body();
    }));
  }
  // The threads reach the model at their own pace, so this polls every 25 ms for up to a minute.
  // Trying the fifth call before all four are waiting could find a free place.
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return model.waiting() >= 4; }, std::chrono::minutes(1),
                                           std::chrono::milliseconds(25)));
  ASSERT_EQ(model.waiting(), 4);
  // The fifth request is answered straight away and does not queue: the model is still on hold, so
  // a queued call could not return here.
  EXPECT_EQ(c.post_json("/painel/orvalis_360/groq_analysis", body).json_body(),
            json({{"status", false}, {"message", "Há análises demais em andamento. Tente novamente em instantes."}}));
  model.hold(false);
  for (auto& f : running) EXPECT_EQ(f.get()["status"], true);
  // Four calls and not five: the refused request never reached the model.
  EXPECT_EQ(model.calls(), 4);
  // A finished analysis gives its place back; if it did not, this call would be refused like the
  // fifth.
  EXPECT_EQ(c.post_json("/painel/orvalis_360/groq_analysis", body).json_body()["status"], true);
}

}  // namespace
}  // namespace quorvel::testing
