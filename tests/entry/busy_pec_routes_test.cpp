// The PEC routes of the web program while the server's share of PEC places
// is full, every place held by other clients: through the real HTTP server
// (whose request workers take a place for any PEC session they open), each
// route answers at once in its own busy shape and words, none with a 5xx
// of an unexpected failure, and nothing is logged as an error; a citizen's
// identification refused so still leaves its row in the access log, and a
// PBF stage refused so leaves its control record as it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/routes.hpp"
#include "auth/refusal_tally.hpp"
#include "common/text.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pbf/control.hpp"
#include "pbf/schema.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "routing/team_lists.hpp"
#include "settings/store.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/schema.hpp"
#include "teams/questionnaire.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/client_tables.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_request.hpp"
#include "support/served_web_app.hpp"

namespace quorvel::testing {
namespace {

constexpr const char* TOKEN = "ocupado2345";

class BusyPecRoutes : public ServedWebApp {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    files_ = std::make_unique<TempDir>();
    catalogue_dir_ = std::make_unique<ScopedEnv>("RAAS_CATALOG_DIR", (files_->path() / "catalogo").c_str());
    output_dir_ = std::make_unique<ScopedEnv>("BPA_OUTPUT_DIR", (files_->path() / "saida").c_str());
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
      sia::_ensure_bpa_table("_cidadea");
      sia::_ensure_bpai_proceds_table("_cidadea");
      sia::_ensure_raas_config_table("_cidadea");
    }
    // A PEC that no route may reach: a session opened without a place fails.
    point_integrador_at_database("cidadea", "qbusy_sem_pec");
    auto p = pg_params();
    db::execute("INSERT INTO public.wpp_integrations (name, esus_active, whatsapp_active, esus_url, esus_user)"
                " VALUES ('Cidade A', TRUE, TRUE, $1, $2)",
                {"jdbc:postgresql://" + p["host"] + ":" + p["port"] + "/qbusy_sem_pec?sslmode=disable", p["user"]});
    // The entity settings of both production files, for the generations.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '2611606' WHERE id_cliente = $1", {cidade_a_});
    db::execute("INSERT INTO public.bpa_entidade_config_cidadea (id, nome_orgao_origem, sigla_orgao_origem, cgccpf,"
                " nome_orgao_destino, indicador_destino, versao_sistema, active) VALUES (1, 'SECRETARIA DE SAUDE',"
                " 'SMS', '12345678000195', 'SECRETARIA ESTADUAL', 'M', 'TALVANE', TRUE)");
    db::execute("INSERT INTO public.raas_entidade_config_cidadea (id, nome_orgao_origem, sigla_orgao_origem, cgccpf,"
                " nome_orgao_destino, uf_codigo) VALUES (1, 'SECRETARIA DE SAUDE', 'SMS', '12345678000195',"
                " 'SECRETARIA ESTADUAL', 'PE')");
    sia::Tabelas catalogue;
    for (auto& [k, v] : test::bdsia_tables({"202403"})) catalogue.emplace_back(k, v);
    sia::salvar_membros("_cidadea", catalogue);
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES"
                " ($1, $2, $3, TRUE), ($1, $2, $4, TRUE)",
                {gestor_, cidade_a_, common::page_key(std::string(analytics::PAGINA)),
                 common::page_key(std::string_view("Agenda e-SUS SISREG"))});
    db::execute("INSERT INTO public.agenda_link (base, token) VALUES ('_cidadea', $1)", {TOKEN});
    // A PBF stage that ran before: seven rows read, done.
    {
      db::SchemaMigrationScope scope;
      db::cursor(true, [](db::Cursor& cur) {
        pbf::_pbf_control_ensure(cur);
        pbf::_pbf_ensure_local_schema(cur, "_cidadea");
      });
    }
    pbf::_pbf_control_get("_cidadea", PBF_PERIOD, "CIDADAO_PEC");
    pbf::_pbf_control_finish("_cidadea", PBF_PERIOD, "CIDADAO_PEC", 7, 7, false, PBF_STAGE_DONE);
  }
  static db::Row pbf_control() {
    const auto row = db::fetch_one("SELECT status, last_id, rows_processed, message FROM public.pbf_saude_controle"
                                   " WHERE base = '_cidadea' AND vigencia = $1 AND etapa = 'CIDADAO_PEC'",
                                   {PBF_PERIOD});
    return row ? *row : db::Row();
  }
  static constexpr const char* PBF_PERIOD = "202501";
  static constexpr const char* PBF_STAGE_DONE = "CIDADAO_PEC processados com sucesso";
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    output_dir_.reset();
    catalogue_dir_.reset();
    files_.reset();
    WebDatabase::TearDownTestSuite();
  }
  void SetUp() override {
    ServedWebApp::SetUp();
    // Sealed with this installation's key.
    db::execute("UPDATE public.wpp_integrations SET esus_password = $1, whatsapp_token = $2 WHERE name = 'Cidade A'",
                {messaging::seal_credential("nao-usada"), messaging::seal_credential("nao-usado")});
    settings::set_config_value("captcha_publico_ativo", "0");
    settings::detail::_clear_config_cache();
    WebClient gestor(app_);
    gestor_token_ = sign_in(gestor, "gestor", "gestor1", "cidadea");
    gestor_cookie_ = gestor.session.value_or("");
  }
  void TearDown() override {
    settings::set_config_value("captcha_publico_ativo", "1");
    settings::detail::_clear_config_cache();
    ServedWebApp::TearDown();
  }

  enum class Who { admin, gestor, citizen };
  // One request on a fresh connection, signed in as `who`.
  LoopbackReply call(Who who, const std::string& method, const std::string& target, const std::string& type = "",
                     const std::string& body = "") const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (who != Who::citizen) {
      const bool admin = who == Who::admin;
      request += std::string("Cookie: ") + web::SESSION_COOKIE_NAME + "=" + (admin ? cookie_ : gestor_cookie_) +
                 "\r\nX-CSRF-Token: " + (admin ? token_ : gestor_token_) + "\r\n";
    }
    if (method == "POST") {
      request += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return loopback_request(server_->port(), request + "\r\n" + body);
  }

  std::string gestor_cookie_, gestor_token_;
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<ScopedEnv> catalogue_dir_, output_dir_;
};

std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += "--XYZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  return b + "--XYZ--\r\n";
}

// Every place of the process, the staff's and the anonymous callers', taken
// by other clients: each new client (each by a user of its own) takes one
// until the process refuses.
std::vector<std::unique_ptr<pec::LugarNaFila>> fill_the_share() {
  std::vector<std::unique_ptr<pec::LugarNaFila>> held;
  for (int i = 0; i < 64; ++i) {
    try {
      held.push_back(std::make_unique<pec::LugarNaFila>("outra" + std::to_string(i), "busca_ativa",
                                                        "pessoa" + std::to_string(i)));
    } catch (const pec::EsusOcupado&) {
      break;
    }
  }
  for (int i = 0; i < 64; ++i) {
    try {
      held.push_back(std::make_unique<pec::LugarNaFila>("anonima" + std::to_string(i), "agenda",
                                                        pec::Anonimo{"10.9.0." + std::to_string(i)}));
    } catch (const pec::EsusOcupado&) {
      break;
    }
  }
  return held;
}

TEST_F(BusyPecRoutes, EachRouteAnswersItsOwnBusyShapeAtOnce) {
  const std::string busy(pec::MENSAGEM_SERVIDOR_OCUPADO);
  const json refused = {{"status", false}, {"message", busy}};
  // The analytics pages mark a refusal that passes, so that they read again.
  const json passing = {{"status", false}, {"message", busy}, {"transient", true}};
  const std::string json_type = "application/json", form_type = "application/x-www-form-urlencoded",
                    multipart_type = "multipart/form-data; boundary=XYZ";
  const json march = {{"start", "2024-03-01"}, {"end", "2024-03-31"}, {"catalog", false}, {"view", "atendimento"}};
  const auto with = [&](json extra) {
    json b = march;
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return b.dump();
  };
  const auto bpai = [&](std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("cliente", "cidadea");
    return multipart(fields);
  };
  struct Case {
    const char* name;
    Who who;
    std::string method, target, type, body;
    int status;
    std::function<void(const json&)> check;
  };
  const auto is = [](json expected) { return [expected](const json& b) { EXPECT_EQ(b, expected); }; };
  const std::vector<Case> cases = {
      // The agenda reads its PEC answering the connection's state with 200;
      // its request panel still shows the stored requests, with the note.
      {"agenda sync", Who::admin, "POST", "/painel/agenda/sincronizar", form_type, "base=cidadea", 200,
       is(refused)},
      {"agenda SIGTAP", Who::admin, "GET", "/painel/agenda/sigtap?base=cidadea&q=consulta", "", "", 200,
       is(refused)},
      {"agenda requests", Who::admin, "GET", "/painel/agenda/solicitacoes?base=cidadea", "", "", 200,
       [](const json& b) {
         EXPECT_EQ(b["status"], true) << b.dump();
         EXPECT_EQ(b["pec_erro"],
                   "Não foi possível consultar a agenda do PEC agora. Quem já foi agendado lá aparece como confirmado"
                   " assim que o PEC responder.");
       }},
      // The analytics pages answer the state of the client's e-SUS APS with 200.
      {"analytics report", Who::gestor, "POST", "/painel/inteligencia/relatorio", json_type, with({}), 200,
       is(passing)},
      {"analytics options", Who::gestor, "POST", "/painel/inteligencia/opcoes", json_type,
       with({{"dimension", "turno"}}), 200, is(passing)},
      {"analytics export", Who::gestor, "POST", "/painel/inteligencia/exportar", json_type,
       with({{"format", "csv"}}), 200, is(refused)},
      {"active search", Who::gestor, "POST", "/painel/inteligencia/busca_ativa", json_type,
       json{{"imunobiologico", "BCG"}}.dump(), 200, is(refused)},
      {"active search record", Who::gestor, "POST", "/painel/inteligencia/busca_ativa/detalhe", json_type,
       json{{"imunobiologico", "BCG"}, {"id", 1}}.dump(), 200, is(refused)},
      // Real Time reads its own settings before it takes a place of the PEC:
      // the administrator's client has no active e-SUS APS, which it says first.
      {"real time", Who::admin, "POST", "/painel/real_time/realtime_data", json_type, "{}", 200,
       is(json{{"status", false}, {"message", "Conexao e-SUS inativa para este cliente."}})},
      // The reminders' agenda report answers a busy e-SUS APS as a full pool.
      {"reminder agenda report", Who::gestor, "GET",
       "/painel/esus_sisreg/esus_aps_agenda_report?data_inicio=2024-03-01", "", "", 503, is(refused)},
      // A reminder's resend reads the appointment on the PEC first: refused
      // in its words and status.
      {"reminder resend", Who::gestor, "POST", "/painel/esus_sisreg/reenviar", json_type,
       json{{"csrf_token", gestor_token_}, {"cliente", "cidadea"}, {"source_type", "esus"}, {"agenda_id", "123"},
            {"request_id", "0b7c6f2e-4d1a-4c3b-9e8f-1a2b3c4d5e6f"}}
           .dump(),
       503, is(refused)},
      // The BPA-I and RAAS searches answer the connection's states with 422;
      // a generation is refused with the refusal's own status.
      {"BPA-I unit search", Who::admin, "POST", "/painel/bpai/save_config", multipart_type,
       bpai({{"action", "search_unidades"}}), 422, is(refused)},
      {"BPA-I procedure search", Who::admin, "POST", "/painel/bpai/save_config", multipart_type,
       bpai({{"action", "search_procedimentos"}}), 422, is(refused)},
      {"BPA-I generation", Who::admin, "POST", "/painel/bpai/save_config", multipart_type,
       bpai({{"action", "gerar_bpa"}, {"ano", "2024"}, {"mes", "3"}, {"unidade_id", "1"}}), 503, is(refused)},
      {"BPA-I generation (compat)", Who::admin, "POST", "/gerar-bpa", json_type,
       json{{"cliente", "cidadea"}, {"ano", 2024}, {"mes", 3}, {"unidade_id", 1}}.dump(), 503, is(refused)},
      {"RAAS unit search", Who::admin, "POST", "/gerar-raas", multipart_type, bpai({{"action", "search_unidades"}}),
       422, is(refused)},
      {"RAAS generation", Who::admin, "POST", "/gerar-raas", multipart_type,
       bpai({{"action", "gerar_raas"}, {"ano", "2024"}, {"mes", "3"}, {"unidade_id", "1"}}), 503, is(refused)},
      {"RAAS ignored rows", Who::admin, "POST", "/gerar-raas", multipart_type,
       bpai({{"action", "list_ignored_rows"}, {"ano", "2024"}, {"mes", "3"}, {"unidade_id", "1"},
             {"ignored_query_procedures", R"(["0301080014"])"}}),
       503, is(refused)},
      // The user editor's team list is told that the PEC's teams were not read.
      {"team list", Who::admin, "GET", "/api/get_teams?id_cliente=" + std::to_string(cidade_a_), "", "", 503,
       is(json{{"status", false}, {"message", std::string(routing::EQUIPES_DO_PEC_NAO_LIDAS) + " " + busy}})},
      // The time sheet, an analytics view of its own, answers as the analytics pages.
      {"time sheet", Who::gestor, "POST", "/painel/inteligencia/relatorio", json_type, with({{"view", "ponto"}}), 200,
       is(passing)},
      // The PBF load's period check answers the refusal's status; a stage
      // step answers in its own shape and leaves the stage's control (and,
      // asked to start over, its progress) as it was.
      {"PBF period check", Who::admin, "POST", "/painel/pbf_saude/carga_pbf_esus", form_type,
       std::string("base=cidadea&vigencia=") + PBF_PERIOD, 503, is(refused)},
      {"PBF stage step", Who::admin, "POST", "/painel/pbf_saude/carga_pbf_esus_processamento", form_type,
       std::string("base=cidadea&script=CIDADAO_PEC&reset=1&limit=100&vigencia=") + PBF_PERIOD, 200,
       [&](const json& b) {
         EXPECT_EQ(b, refused);
         EXPECT_EQ(pbf_control(), (db::Row{{"status", "success"},
                                           {"last_id", 7},
                                           {"rows_processed", 7},
                                           {"message", PBF_STAGE_DONE}}));
       }},
      // The team profiles of the indicator panel are listed without the PEC's
      // teams, saying why.
      {"team profiles", Who::admin, "POST", "/painel/orvalis_360/equipes_perfil", form_type, "base=cidadea", 200,
       [&](const json& b) {
         EXPECT_EQ(b["disponivel"], false) << b.dump();
         EXPECT_EQ(b["equipes"], json::array());
         EXPECT_EQ(b["mensagem"], std::string(teams::MENSAGEM_ROL_INDISPONIVEL) + " " + busy);
       }},
      // Saving a team's profile checks its type on the PEC: refused in the
      // route's shape, with the refusal's words and status.
      {"team profile save", Who::admin, "POST", "/painel/orvalis_360/equipe_perfil", form_type,
       "base=cidadea&equipe=0000123456&opcao=esf&csrf_token=" + token_, 503, is(json{{"error", busy}})},
      // A citizen hears the portal's busy answer.
      {"citizen identification", Who::citizen, "POST", std::string("/a/") + TOKEN + "/identificar", json_type,
       json{{"cpf", "529.982.247-25"}, {"nome", "Joana Pereira"}, {"nascimento", "1990-05-20"},
            {"telefone", "11987654321"}, {"consentimento", "sim"}}
           .dump(),
       503, is(json{{"status", false}, {"codigo", "ocupado"}, {"message", busy}})},
  };
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{4, 2, 1, 2, 1, 1});
  const auto held = fill_the_share();
  const int taken = pec::detail::_lugares_do_processo();
  ASSERT_GT(taken, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EveryLogCapture logs;
    const LoopbackReply r = call(c.who, c.method, c.target, c.type, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
    c.check(json::parse(r.body, nullptr, false));
    for (const auto& line : logs.at_level("error")) ADD_FAILURE() << line;
    for (const auto& line : logs.at_level("critical")) ADD_FAILURE() << line;
    EXPECT_EQ(pec::detail::_lugares_do_processo(), taken) << "a place left behind";
  }
  // The refused identification reached the guard: refused before any check,
  // it is counted in the tally's row of its minute.
  auth::detail::_descarregar_recusas();
  const auto row = db::fetch_one("SELECT resultado, detalhe FROM public.agenda_acesso_log ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["resultado"], "ocupado");
  EXPECT_EQ((*row)["detalhe"].get<std::string>().rfind(busy + " · ", 0), 0u) << (*row)["detalhe"];
}

}  // namespace
}  // namespace quorvel::testing
