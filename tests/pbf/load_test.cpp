// A full PBF load of the hand-made municipality through the staff routes,
// with the stored values computed by hand, and the step's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "db/held_lock.hpp"
#include "db/pool.hpp"
#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/stages.hpp"
#include "pbf/step.hpp"
#include "platform/log.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/log_capture.hpp"
#include "support/named_threads.hpp"
#include "support/own_cluster.hpp"
#include "support/pbf_world.hpp"
#include "support/pg_test.hpp"
#include "support/soon.hpp"

namespace quorvel::testing {
namespace {

using nlohmann::ordered_json;

class PbfLoad : public PbfWebWorld {
protected:
  void SetUp() override {
    clear_pbf();
    app_ = installed_app();
  }

  WebClient signed_in() {
    WebClient c(app_);
    c.csrf = sign_in(c, "usuario", "usuario1", "cidadea");
    return c;
  }

  static ordered_json step(WebClient& c, const std::string& stage, const std::string& extra = "") {
    return c.post_form("/painel/pbf_saude/carga_pbf_esus_processamento",
                       "script=" + stage + "&vigencia=2025-01&base=cidadea&limit=2" + extra)
        .json_body();
  }

  // Every stage in run order, each repeated while it has more rows; the
  // first answer of each stage is kept.
  static std::map<std::string, ordered_json> full_load(WebClient& c) {
    std::map<std::string, ordered_json> first;
    for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
      for (int i = 0; i < 20; ++i) {
        const ordered_json a = step(c, stage, stage == "BENEFICIARIO" && i == 0 ? "&reset=1&full_refresh=1" : "");
        EXPECT_EQ(a.value("status", ordered_json(false)), true) << stage << ": " << a.dump();
        if (i == 0) first[stage] = a;
        if (!a.value("hasMore", false)) break;
      }
    }
    return first;
  }

  static db::Row beneficiary(const std::string& nome) {
    auto row = db::fetch_one("SELECT * FROM public.cd_beneficiario_pec_cidadea WHERE cd_nome = $1", {nome});
    EXPECT_TRUE(row.has_value()) << nome;
    return row.value_or(db::Row::object());
  }

  std::shared_ptr<http::Application> app_;
};

// A reload cut off after its first stage (the period reset, then the tab
// closed; a stage that failed) is told by the staff list in place of the
// period's figures, and the next whole load clears the notice.
TEST_F(PbfLoad, TheListTellsALoadThatDidNotEnd) {
  WebClient c = signed_in();
  auto carga = [&] {
    return c.get("/painel/pbf_saude/search?vigencia=2025-01&draw=1&start=0&length=25").json_body()["carga"];
  };
  EXPECT_TRUE(carga().is_null());  // never loaded
  full_load(c);
  EXPECT_EQ(carga()["status"], "success");
  EXPECT_EQ(carga()["aviso"], "");

  ASSERT_EQ(step(c, "BENEFICIARIO", "&reset=1&full_refresh=1")["status"], true);
  const ordered_json cut = carga();
  EXPECT_EQ(cut["status"], "running");  // the first stage has more rows
  EXPECT_EQ(cut["aviso"], "Carga em andamento (etapa BENEFICIARIO): os números desta vigência aparecem quando ela "
                          "terminar.");
  // the load service's restart closes the stage that was running
  db::execute("UPDATE public.pbf_saude_controle SET status = 'error', message = 'Execucao interrompida pelo "
              "reinicio do servico de cargas.' WHERE status = 'running'");
  EXPECT_EQ(carga()["aviso"], "Erro na última carga: Execucao interrompida pelo reinicio do servico de cargas.");
  db::execute("UPDATE public.pbf_saude_controle SET status = 'pending', message = NULL");
  fall_silent();
  EXPECT_EQ(carga()["status"], "interrompida");
  EXPECT_EQ(carga()["aviso"], "A última carga desta vigência não terminou (etapa BENEFICIARIO pendente): execute a "
                              "carga novamente.");

  full_load(c);
  EXPECT_EQ(carga()["status"], "success");
}

// A load driven by the page holds nothing between its batches: it is told
// running while its stages are written (between two batches, between two
// stages, right after the period reset) or while a batch holds the client's
// lock, and as a load that did not end once it fell silent (its tab closed);
// the next load runs at once.
TEST_F(PbfLoad, APageDrivenLoadIsToldRunningWhileLiveAndInterruptedOnceSilent) {
  WebClient c = signed_in();
  const std::string query = "/painel/pbf_saude/search?vigencia=2025-01&draw=1&start=0&length=25";
  auto carga = [&] { return c.get(query).json_body()["carga"]; };
  auto told = [&](const std::string& status, const std::string& aviso) {
    const ordered_json state = carga();
    EXPECT_EQ(state["status"], status) << state.dump();
    EXPECT_EQ(state["aviso"], aviso) << state.dump();
  };
  const std::string running = "): os números desta vigência aparecem quando ela terminar.";
  const std::string again = "): execute a carga novamente.";

  // right after the period reset, then silent (the own database stopped)
  pbf::_pbf_reset_vigencia_data(PBF_BASE, PBF_VIGENCIA);
  told("running", "Carga em andamento (etapa BENEFICIARIO" + running);
  fall_silent();
  told("interrompida", "A última carga desta vigência não terminou (etapa BENEFICIARIO pendente" + again);

  // a full reload whose tab closes after its first batch
  ASSERT_EQ(step(c, "BENEFICIARIO", "&reset=1&full_refresh=1")["hasMore"], true);
  told("running", "Carga em andamento (etapa BENEFICIARIO" + running);
  fall_silent();
  const std::string cut = "A última carga desta vigência não terminou (etapa BENEFICIARIO interrompida" + again;
  told("interrompida", cut);
  const auto csv = c.get("/painel/pbf_saude/search?vigencia=2025-01&export_csv=1");
  EXPECT_EQ(csv.status, 409);
  EXPECT_EQ(csv.json_body(), (ordered_json{{"status", false}, {"message", cut}}));

  // the next load runs at once and goes on where the batches stopped
  for (int i = 0; i < 20; ++i) {
    const ordered_json a = step(c, "BENEFICIARIO");
    ASSERT_EQ(a["status"], true) << a.dump();
    if (i == 0) {
      EXPECT_GT(a["last_id"].get<long long>(), 0);
    }
    if (!a["hasMore"].get<bool>()) break;
  }
  // between two stages: the next one is under way
  told("running", "Carga em andamento (etapa CIDADAO_PEC" + running);
  fall_silent();
  told("interrompida", "A última carga desta vigência não terminou (etapa CIDADAO_PEC pendente" + again);

  {
    // a batch that runs long holds the client's lock: its load is live
    auto batch = pbf::PbfClientLock::try_take(PBF_BASE);
    ASSERT_TRUE(batch.has_value());
    told("running", "Carga em andamento (etapa CIDADAO_PEC" + running);
    // unless the lock's load is another period's, written after this one
    pbf::_pbf_control_get(PBF_BASE, "202502", "BENEFICIARIO");
    told("interrompida", "A última carga desta vigência não terminou (etapa CIDADAO_PEC pendente" + again);
  }
  full_load(c);
  told("success", "");
}

// A load service's load of the period (its run's client row open) is told
// running while it writes its stages; once that load ended (its client row
// closed: the run's end, a kept end, the recovery) nothing loads the period
// any more, and the period cut between two stages is told as a load that did
// not end at once, not as its next stage under way for the silence limit.
// A load driven by the page after that run is told running again.
TEST_F(PbfLoad, APeriodWhoseRunEndedIsNoLongerToldRunning) {
  WebClient c = signed_in();
  auto carga = [&] {
    return c.get("/painel/pbf_saude/search?vigencia=2025-01&draw=1&start=0&length=25").json_body()["carga"];
  };
  db::execute("WITH r AS (INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, pid, started_at) "
              "VALUES ('pbf_saude', '202501', 'running', 1, now() - interval '1 minute') RETURNING id_execucao) "
              "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, started_at) "
              "SELECT id_execucao, 'pbf_saude', 'cidadea', 'Cidade A', 'running', now() - interval '1 minute' FROM r");
  // the run's load: the period reset, BENEFICIARIO and CIDADAO_PEC ended, FAI not begun
  pbf::_pbf_reset_vigencia_data(PBF_BASE, PBF_VIGENCIA);
  for (const char* stage : {"BENEFICIARIO", "CIDADAO_PEC"}) {
    pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, stage);
    pbf::_pbf_control_finish(PBF_BASE, PBF_VIGENCIA, stage, 1, 1, false, "");
  }
  EXPECT_EQ(carga()["status"], "running");
  EXPECT_EQ(carga()["aviso"], "Carga em andamento (etapa FAI): os números desta vigência aparecem quando ela terminar.");
  db::execute("UPDATE public.carga_quorvel_clientes SET status = 'error', finished_at = now(), message = 'FAI: "
              "Não foi possível conectar ao banco de dados do Quorvel APS.' WHERE tarefa = 'pbf_saude'");
  const std::string cut = "A última carga desta vigência não terminou (etapa FAI pendente): execute a carga novamente.";
  EXPECT_EQ(carga()["status"], "interrompida");
  EXPECT_EQ(carga()["aviso"], cut);
  const auto csv = c.get("/painel/pbf_saude/search?vigencia=2025-01&export_csv=1");
  EXPECT_EQ(csv.status, 409);
  EXPECT_EQ(csv.json_body(), (ordered_json{{"status", false}, {"message", cut}}));

  // the page drives the next load
  ASSERT_EQ(step(c, "BENEFICIARIO", "&reset=1&full_refresh=1")["hasMore"], true);
  EXPECT_EQ(carga()["status"], "running");
  db::execute("DELETE FROM public.carga_quorvel_execucoes WHERE tarefa = 'pbf_saude'");
}

TEST_F(PbfLoad, FullLoadOverHttpStoresWhatTheRulesGive) {
  WebClient c = signed_in();
  const ordered_json check = c.post_form("/painel/pbf_saude/carga_pbf_esus", "vigencia=202501").json_body();
  EXPECT_EQ(check["status"], true) << check.dump();
  EXPECT_EQ(check["message"], "Vigência 202501 é a atual");

  const auto first = full_load(c);
  // One file position is never split: position 1 holds Ana (imported twice)
  // and Carla (another locality), position 2 Bruno.
  EXPECT_EQ(first.at("BENEFICIARIO")["total"], 3);
  EXPECT_EQ(first.at("BENEFICIARIO")["hasMore"], true);

  auto controls = db::fetch_all("SELECT etapa, status FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = "
                                "'202501' ORDER BY etapa",
                                {PBF_BASE});
  ASSERT_EQ(controls.size(), 8u);
  for (const auto& r : controls) EXPECT_EQ(r["status"], "success") << r.dump();

  // Fabio and Gil have no NIS: one page meets them on the same key and keeps the later one.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*)::int AS n FROM public.cd_beneficiario_pec_cidadea")->at("n"), 6);
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.cd_beneficiario_pec_cidadea WHERE cd_nome = 'FABIO NUNES'"));

  const auto ana = beneficiary("ANA SOUZA");
  EXPECT_EQ(ana["cd_nis"], "{11111111111}");
  EXPECT_EQ(ana["cd_cpf"], "{11144477735}");
  EXPECT_EQ(ana["co_cidadao_master"], "101");
  EXPECT_EQ(ana["nu_micro_area"], "02");  // the latest registration valid in the semester
  EXPECT_EQ(ana["st_obrigatorio"], true);  // seventh birthday 10 March 2027, after 1 January 2025
  EXPECT_EQ(ana["st_acomp"], "SIM");
  EXPECT_EQ(ana["qtd_acomp"], 1);
  EXPECT_EQ(ana["dt_acomp"], "2025-03-15");
  EXPECT_EQ(ana["idade"], 5);  // 10 March 2020 to 15 March 2025
  EXPECT_EQ(ana["st_vacina"], "SIM");
  EXPECT_EQ(ana["dt_reg_vacina"], "2025-03-15");
  EXPECT_EQ(ana["peso"], 20.0);
  EXPECT_EQ(ana["altura"], 1.1);
  EXPECT_EQ(ana["st_gestante"], "NAO");

  const auto carla = beneficiary("CARLA DIAS");
  EXPECT_EQ(carla["st_gestante"], "SIM");
  EXPECT_EQ(carla["st_prenatal"], "SIM");
  EXPECT_EQ(carla["dt_dum"], "2025-01-01");
  EXPECT_EQ(carla["idade_gestacional"], 14);
  EXPECT_EQ(carla["dt_reg_prenatal_dum"], "2025-04-10");
  EXPECT_EQ(carla["idade"], 30);
  EXPECT_EQ(carla["st_obrigatorio"], true);

  // Two masters: linked to the first citizen row; the FAI fact read twice is stored once; the
  // earliest weight is the procedure's.
  const auto bruno = beneficiary("BRUNO LIMA");
  EXPECT_EQ(bruno["cd_cns"], "{898001160660011,898001160660029}");
  EXPECT_EQ(bruno["co_cidadao_master"], "102");
  EXPECT_EQ(bruno["qtd_acomp"], 2);
  EXPECT_EQ(bruno["dt_acomp"], "2025-01-15");
  EXPECT_EQ(bruno["peso"], 81.0);
  EXPECT_EQ(bruno["dt_reg_peso_altura"], "2025-01-15");
  EXPECT_EQ(bruno["idade"], 34);
  EXPECT_EQ(bruno["st_obrigatorio"], false);
  EXPECT_TRUE(bruno["st_vacina"].is_null());

  // Linked by CPF only, and by CNS only.
  const auto davi = beneficiary("DAVI ROCHA");
  EXPECT_EQ(davi["co_cidadao_master"], "104");
  EXPECT_EQ(davi["qtd_acomp"], 1);
  EXPECT_EQ(davi["dt_acomp"], "2025-01-20");
  const auto elza = beneficiary("ELZA MOURA");
  EXPECT_EQ(elza["co_cidadao_master"], "105");
  EXPECT_EQ(elza["qtd_acomp"], 2);  // the home visit of type 1 and the collective activity
  EXPECT_EQ(elza["dt_acomp"], "2025-02-20");
  EXPECT_EQ(elza["peso"], 55.0);
  EXPECT_EQ(elza["idade"], 24);  // 29 February 2000 to 20 February 2025
  EXPECT_EQ(elza["st_obrigatorio"], true);
  EXPECT_EQ(elza["st_gestante"], "NAO");

  const auto gil = beneficiary("GIL PRADO");
  EXPECT_EQ(gil["st_acomp"], "NAO");
  EXPECT_EQ(gil["qtd_acomp"], 0);
  EXPECT_TRUE(gil["co_cidadao_master"].is_null());

  // Davi's PEC NIS has 18 digits: stored null, the row kept. The procedure on an attendance's
  // form and the visit of type 2 are not read; the attendance of the former semester neither.
  EXPECT_TRUE(db::fetch_one("SELECT nis FROM public.cd_acomp_cidadao_esus_pbf_cidadea WHERE co_seq_fat_atd_ind = 1005")
                  ->at("nis")
                  .is_null());
  EXPECT_EQ(db::fetch_one("SELECT string_agg(co_seq_fat_atd_ind::text, ',' ORDER BY co_seq_fat_atd_ind) AS ids FROM "
                          "public.cd_acomp_cidadao_esus_pbf_cidadea")
                ->at("ids"),
            "1001,1002,1003,1005,2001,3001,4001");

  // The saved period.
  EXPECT_EQ(db::fetch_one("SELECT dbname FROM public.rl_integrador_cidadea WHERE descricao = 'VIGENCIA_PBF'")
                ->at("dbname"),
            "202501");
}

// A page holds at most `limit` rows in fact order. Bruno has two masters, so
// each of his facts comes back as two rows: with a limit of 2, his
// attendance 1003 fills a page alone, Davi's 1005 comes in the next one, and
// his procedure 4001 fills a page that the next, empty, step closes.
TEST_F(PbfLoad, APageIsCutAtLimitRowsAndTheNextStepGoesOnAfterTheLastFactRead) {
  WebClient c = signed_in();
  full_load(c);
  struct Step {
    const char* stage;
    const char* extra;
    long long total, next;
    bool more;
  } steps[] = {
      {"FAI", "&reset=1", 2, 1002, true},  // Ana's 1001 and Carla's 1002
      {"FAI", "", 2, 1003, true},          // Bruno's 1003 twice; Davi's 1005 is cut off
      {"FAI", "", 1, 1005, false},         // Davi's 1005, the semester's last attendance
      {"FP", "&reset=1", 2, 4001, true},   // Bruno's 4001 twice
      {"FP", "", 0, 4002, false},          // 4002 shares an attendance's form: nothing left
  };
  for (const auto& s : steps) {
    const ordered_json a = step(c, s.stage, s.extra);
    EXPECT_EQ(a["total"], s.total) << s.stage << s.extra << " " << a.dump();
    EXPECT_EQ(a["next_last_id"], s.next) << s.stage << s.extra << " " << a.dump();
    EXPECT_EQ(a["hasMore"], s.more) << s.stage << s.extra << " " << a.dump();
  }
  EXPECT_EQ(db::fetch_one("SELECT string_agg(co_seq_fat_atd_ind::text, ',' ORDER BY co_seq_fat_atd_ind) AS ids FROM "
                          "public.cd_acomp_cidadao_esus_pbf_cidadea")
                ->at("ids"),
            "1001,1002,1003,1005,2001,3001,4001");
}

TEST_F(PbfLoad, FollowUpViewAndSexCorrectionOverTheLoadedRows) {
  WebClient c = signed_in();
  full_load(c);
  const long long bruno = beneficiary("BRUNO LIMA")["id_cd_beneficiario"].get<long long>();
  auto view = [&](const std::string& query) {
    return c.get("/painel/pbf_saude/acompanhamento_visualizacao?vigencia=2025/01&" + query);
  };
  // The beneficiary's own documents and citizen code find the attendance and the procedure.
  const ordered_json records = view("id_beneficiario=" + std::to_string(bruno)).json_body();
  ASSERT_TRUE(records.is_array()) << records.dump();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["co_seq_fat_atd_ind"], 1003);
  EXPECT_EQ(records[1]["co_seq_fat_atd_ind"], 4001);
  EXPECT_EQ(records[0].size(), 27u);
  EXPECT_EQ(view("cpf=529.982.247-25").json_body()[0]["co_seq_fat_atd_ind"], 1005);
  EXPECT_EQ(view("nis=00000000000").json_body()["error"], "Nenhum registro encontrado para os parametros fornecidos.");
  EXPECT_EQ(view("co_cidadao=abc").json_body()["error"], "Parâmetros inválidos.");
  EXPECT_EQ(c.get("/painel/pbf_saude/acompanhamento_visualizacao?vigencia=202503&nis=1").json_body()["error"],
            "Semestre invalido na vigencia.");

  // A user restricted to another team is refused the beneficiary.
  db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES ($1, $2, "
              "'0000000099', 'Outra')",
              {usuario_, cidade_a_});
  WebClient restricted = signed_in();
  const Answer refused = restricted.get("/painel/pbf_saude/acompanhamento_visualizacao?vigencia=202501&id_beneficiario=" +
                                        std::to_string(bruno));
  db::execute("DELETE FROM public.cd_usuario_equipes");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["error"], "Acesso não autorizado para a equipe do beneficiario.");

  // The key is a whole number or nothing: digits are never picked out of
  // other text, and a key that names no row changes nothing and says so.
  const std::string own = std::to_string(bruno);
  const std::string saved = "As configuracoes foram guardadas com sucesso!";
  const struct {
    std::string id, form;
    bool status;
    std::string message, stored;
  } sexes[] = {
      {own, " feminino ", true, saved, "FEMININO"},
      {"x" + own, "MASCULINO", false, "Parâmetros inválidos.", "FEMININO"},
      {own + "%20OR%201%3D1", "MASCULINO", false, "Parâmetros inválidos.", "FEMININO"},
      {"999999999", "MASCULINO", false, "Nenhum beneficiário PBF com este id; nada foi alterado.", "FEMININO"},
      {"%20" + own + "%20", "", true, saved, ""},
      {own, "M", false, "Parâmetros inválidos.", ""},
  };
  for (const auto& k : sexes) {
    const ordered_json a = c.post_form("/painel/pbf_saude/mudar_sexo", "id=" + k.id + "&sexo=" + k.form).json_body();
    EXPECT_EQ(a["status"], k.status) << k.id << " " << k.form;
    EXPECT_EQ(a["message"], k.message) << k.id << " " << k.form;
    EXPECT_EQ(beneficiary("BRUNO LIMA")["sexo"], k.stored) << k.id << " " << k.form;
  }
}

// The global administrator names the client whose beneficiary he corrects,
// with its base bare or with its underscore; a base that names no client is
// refused alike in both forms, and nothing changes.
TEST_F(PbfLoad, TheAdministratorCorrectsASexUnderEitherFormOfTheBase) {
  WebClient c = signed_in();
  full_load(c);
  const std::string bruno = std::to_string(beneficiary("BRUNO LIMA")["id_cd_beneficiario"].get<long long>());
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  const struct {
    const char* base;
    const char* sexo;
    int status;
    ordered_json answer;
    const char* stored;
  } cases[] = {
      {"cidadea", "FEMININO", 200, {{"status", true}, {"message", "As configuracoes foram guardadas com sucesso!"}},
       "FEMININO"},
      {"_cidadea", "MASCULINO", 200, {{"status", true}, {"message", "As configuracoes foram guardadas com sucesso!"}},
       "MASCULINO"},
      {"nenhuma", "FEMININO", 403, {{"detail", "Base nao encontrada para cliente."}}, "MASCULINO"},
      {"_nenhuma", "FEMININO", 403, {{"detail", "Base nao encontrada para cliente."}}, "MASCULINO"},
  };
  for (const auto& k : cases) {
    const Answer a = admin.post_form("/painel/pbf_saude/mudar_sexo",
                                     "id=" + bruno + "&sexo=" + k.sexo + "&base=" + k.base);
    EXPECT_EQ(a.status, k.status) << k.base << ": " << a.body;
    EXPECT_EQ(a.json_body(), k.answer) << k.base;
    EXPECT_EQ(beneficiary("BRUNO LIMA")["sexo"], k.stored) << k.base;
  }
}

// A batch whose PEC session the PEC ends under its statement (its backend
// terminated while it waits on a table the PEC holds) is told as the PEC's
// failure, on the answer and in the stage's control, not as an internal
// error; the next batch runs.
TEST_F(PbfLoad, ABatchWhosePecSessionThePecEndsIsToldAsThePecsFailure) {
  WebClient c = signed_in();
  auto holder = db::Connection::open(pec_->keywords());
  holder->exec("LOCK TABLE public.tb_cidadao_bolsa_familia IN ACCESS EXCLUSIVE MODE");
  const std::string holder_pid = holder->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
  ordered_json answer;
  std::thread batch([&] { answer = step(c, "BENEFICIARIO", "&reset=1&full_refresh=1"); });
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    const auto ended = db::fetch_one(
        "SELECT count(pg_terminate_backend(pid))::int AS n FROM pg_stat_activity WHERE datname = $1 "
        "AND pid <> $2::int AND wait_event_type = 'Lock'",
        {pec_->name(), holder_pid});
    waiting = ended && (*ended)["n"].get<int>() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  batch.join();
  holder->rollback();
  ASSERT_TRUE(waiting) << "the batch never waited on the PEC's table";
  EXPECT_EQ(answer, (ordered_json{{"status", false}, {"message", db::PEC_SESSAO_ENCERRADA}}));
  const auto control = db::fetch_one("SELECT status, message FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ((*control)["status"], "error");
  EXPECT_EQ((*control)["message"], db::PEC_SESSAO_ENCERRADA);
  EXPECT_EQ(step(c, "BENEFICIARIO")["status"], true);
}

// A stage batch's PEC reads have the stage's statement timeout (30 min): a
// PEC slow past the request's bound (its table held by another session for
// twice that bound) is waited for, and the batch completes once it answers.
TEST_F(PbfLoad, ABatchWaitsForAPecSlowPastTheRequestsBoundAndCompletes) {
  std::shared_ptr<http::Application> bounded;
  {
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    bounded = installed_app();
  }
  WebClient c(bounded);
  c.csrf = sign_in(c, "usuario", "usuario1", "cidadea");
  auto holder = db::Connection::open(pec_->keywords());
  holder->exec("LOCK TABLE public.tb_cidadao_bolsa_familia IN ACCESS EXCLUSIVE MODE");
  const auto asked = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] { return step(c, "BENEFICIARIO", "&reset=1&full_refresh=1"); });
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    waiting = db::fetch_one("SELECT 1 FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'",
                            {pec_->name()})
                  .has_value();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting) << "the batch never waited on the PEC's table";
  EXPECT_EQ(answer.wait_until(asked + std::chrono::seconds(4)), std::future_status::timeout) << answer.get().dump();
  holder->rollback();
  const ordered_json a = answer.get();
  EXPECT_EQ(a["status"], true) << a.dump();
  const auto control = db::fetch_one("SELECT status FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ((*control)["status"], "running");  // a full page: more positions follow
}

TEST_F(PbfLoad, AStepWhileAnotherHoldsTheClientLockTouchesNothing) {
  WebClient c = signed_in();
  {
    auto held = pbf::PbfClientLock::try_take(PBF_BASE);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(pbf::PbfClientLock::try_take(PBF_BASE).has_value());
    const ordered_json a = step(c, "BENEFICIARIO");
    EXPECT_EQ(a, (ordered_json{{"status", false}, {"message", "Outra carga PBF deste cliente está em andamento."}}));
    EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.pbf_saude_controle"));
  }
  EXPECT_EQ(step(c, "BENEFICIARIO")["status"], true);
}

TEST_F(PbfLoad, TwoStepsAtOnceForOneClientRunOneAndRefuseTheOther) {
  // The first step waits on a PEC table locked here while it holds the client's PBF lock.
  auto pec_lock = db::Connection::open(pec_->keywords());
  pec_lock->exec("LOCK TABLE public.tb_cidadao_bolsa_familia IN ACCESS EXCLUSIVE MODE");
  ordered_json first;
  std::thread slow([&] {
    WebClient a = signed_in();
    first = step(a, "BENEFICIARIO");
  });
  bool held = false;
  // A loaded machine may take a while to sign in and reach the lock: wait
  // for it (up to a minute) before the second step starts.
  for (int i = 0; i < 1200 && !held; ++i) {
    // pg_locks lists every database of the server; tests running beside
    // this one take PBF locks of their own.
    held = db::fetch_one("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND classid = 47431 AND granted "
                         "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
               .has_value();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  WebClient b = signed_in();
  const ordered_json second = step(b, "BENEFICIARIO");
  pec_lock->rollback();
  slow.join();
  EXPECT_TRUE(held);
  EXPECT_EQ(second, (ordered_json{{"status", false}, {"message", "Outra carga PBF deste cliente está em andamento."}}));
  EXPECT_EQ(first["status"], true) << first.dump();
  EXPECT_EQ(db::fetch_one("SELECT status FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'")->at("status"),
            "running");  // a full page: more positions follow
}

// Every batch runs its own-database work under the stage time limits, the
// stages that read no PEC and the load service's batches included; a
// trigger on the beneficiaries notes what the writing session has in force.
// A batch of VINCULO or ACOMP writes its beneficiaries' rows in one UPDATE
// (the trigger notes one line per statement), under the stage time limits.
TEST_F(PbfLoad, EveryBatchWritesItsRowsInOneStatementUnderTheStageTimeLimits) {
  WebClient c = signed_in();
  full_load(c);
  struct Noted {
    Noted() {
      db::execute("CREATE TABLE public.limites_notados (limites text);"
                  "CREATE FUNCTION public.notar_limites() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                  " INSERT INTO public.limites_notados VALUES (current_setting('statement_timeout') || ' ' ||"
                  " current_setting('lock_timeout')); RETURN NULL; END $$;"
                  "CREATE TRIGGER notar_limites AFTER UPDATE ON public.cd_beneficiario_pec_cidadea"
                  " FOR EACH STATEMENT EXECUTE FUNCTION public.notar_limites()");
    }
    ~Noted() {
      db::execute("DROP TRIGGER notar_limites ON public.cd_beneficiario_pec_cidadea;"
                  "DROP FUNCTION public.notar_limites(); DROP TABLE public.limites_notados");
    }
    static std::map<std::string, long long> seen() {
      std::map<std::string, long long> out;
      for (const auto& r : db::fetch_all("SELECT limites, COUNT(*) AS n FROM public.limites_notados GROUP BY 1"))
        out[r["limites"].get<std::string>()] = r["n"].get<long long>();
      db::execute("DELETE FROM public.limites_notados");
      return out;
    }
  } noted;
  // A page of 2 over the route (Ana and Bruno, both linked), then the whole
  // period in one batch of 100 (6 beneficiaries, 5 of them linked). Over the
  // route each own-database wait is within the request's bound (20 s), which
  // its server is told: the statement runs under what is left of it less the
  // connection's margin of 2 s, shorter than the stage's 30 min.
  const auto milliseconds = [](const std::string& setting) {
    const std::size_t unit = setting.find_first_not_of("0123456789");
    const long long n = std::stoll(setting.substr(0, unit));
    const std::string u = setting.substr(unit);
    return u == "ms" ? n : u == "s" ? n * 1000 : u == "min" ? n * 60000 : -1;
  };
  for (const char* stage : {"VINCULO", "ACOMP"}) {
    const ordered_json a = step(c, stage, "&reset=1");
    EXPECT_EQ(a["status"], true) << stage << ": " << a.dump();
    EXPECT_EQ(a["total"], 2) << stage << ": " << a.dump();
    const auto seen = Noted::seen();
    ASSERT_EQ(seen.size(), 1u) << stage;
    const std::string limits = seen.begin()->first;
    const std::size_t space = limits.find(' ');
    ASSERT_NE(space, std::string::npos) << limits;
    const long long statement_ms = milliseconds(limits.substr(0, space));
    EXPECT_GT(statement_ms, 9000) << stage << ": " << limits;
    EXPECT_LE(statement_ms, 18000) << stage << ": " << limits;
    EXPECT_EQ(limits.substr(space + 1), "1min") << stage;  // the stage's 60,000 ms
    EXPECT_EQ(seen.begin()->second, 1) << stage;
  }
  for (const char* stage : {"VINCULO", "ACOMP"}) {
    const auto r = pbf::run_stage_batch(db::Row::object(), PBF_BASE, PBF_VIGENCIA, stage, 0, 100, PBF_IBGE);
    EXPECT_EQ(r.total, 6) << stage;
    EXPECT_TRUE(r.erros.empty()) << stage;
    const auto seen = Noted::seen();
    ASSERT_EQ(seen.size(), 1u) << stage;
    EXPECT_EQ(seen.begin()->first, "30min 1min") << stage;
    EXPECT_EQ(seen.begin()->second, 1) << stage;
  }
}

// The strict filters are a setting of the environment: set before the
// application and its threads exist, restored once the application is gone.
class PbfStrictLoad : public PbfLoad {
protected:
  void TearDown() override {
    app_.reset();
    PbfLoad::TearDown();
  }
  ScopedEnv strict_{"QUORVEL_PBF_STRICT_IBGE_FILTERS", "1"};  // made before SetUp builds the application
};

TEST_F(PbfStrictLoad, StrictModeKeepsTheOtherLocalitysImportOut) {
  WebClient c = signed_in();
  const ordered_json a = step(c, "BENEFICIARIO", "&limit=100");
  EXPECT_EQ(a["status"], true) << a.dump();
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.cd_beneficiario_pec_cidadea WHERE cd_nome = 'CARLA DIAS'"));
  EXPECT_TRUE(db::fetch_one("SELECT 1 FROM public.cd_beneficiario_pec_cidadea WHERE cd_nome = 'ANA SOUZA'"));
}

TEST_F(PbfLoad, RefusalsOfTheRoutes) {
  WebClient c = signed_in();
  const struct {
    std::string path, form;
    int status;
    std::string message;
  } cases[] = {
      {"/painel/pbf_saude/vigencia", "vigencia=000000", 400, "Vigência inválida."},
      {"/painel/pbf_saude/carga_pbf_esus", "vigencia=2025", 200, "Informações insuficientes"},
      {"/painel/pbf_saude/carga_pbf_esus_processamento", "script=FAI&vigencia=202501", 200,
       "Parametros obrigatorios ausentes"},
      {"/painel/pbf_saude/carga_pbf_esus_processamento", "script=XYZ&vigencia=202501&base=cidadea", 200,
       "Script invalido."},
      {"/painel/pbf_saude/carga_pbf_esus_processamento", "script=FAI&vigencia=000000&base=cidadea", 200,
       "Semestre invalido na vigencia."},
  };
  for (const auto& k : cases) {
    const Answer a = c.post_form(k.path, k.form);
    EXPECT_EQ(a.status, k.status) << k.path << " " << k.form;
    EXPECT_EQ(a.json_body()["message"], k.message) << k.path << " " << k.form;
  }
  // The failed batch of period 000000 leaves its control record in error.
  EXPECT_EQ(db::fetch_one("SELECT status FROM public.pbf_saude_controle WHERE vigencia = '000000'")->at("status"),
            "error");
  // A cross-site GET of the processing route is refused before anything runs.
  const Answer cross = c.send("GET", "/painel/pbf_saude/carga_pbf_esus_processamento?script=FAI&vigencia=202501&base=cidadea",
                              {{"sec-fetch-site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
  const Answer saved = c.post_form("/painel/pbf_saude/vigencia", "vigencia=2025-02");
  EXPECT_EQ(saved.json_body()["vigencia"], "202502");
}

// The key cache's statistics are part of its rebuild: when they cannot be
// refreshed the link step fails and its rebuild is rolled back.
TEST_F(PbfLoad, AFailedRefreshOfTheKeyCacheStatisticsFailsTheLinkStep) {
  WebClient c = signed_in();
  full_load(c);
  const auto keys = [] {
    return db::fetch_one("SELECT COUNT(*)::int AS n, MIN(updated_at)::text AS at FROM public.pbf_cidadao_chave_cidadea")
        .value_or(db::Row::object());
  };
  const db::Row before = keys();
  ASSERT_GT(before["n"].get<int>(), 0);
  // Statistics over an expression are computed only by ANALYZE, which then divides by zero.
  db::execute("CREATE STATISTICS pbf_chave_falha ON (1 / (prioridade - prioridade)) FROM public.pbf_cidadao_chave_cidadea");
  const ordered_json failed = step(c, "VINCULO", "&reset=1");
  db::execute("DROP STATISTICS public.pbf_chave_falha");
  EXPECT_EQ(failed.value("status", ordered_json(true)), false) << failed.dump();
  EXPECT_EQ(db::fetch_one("SELECT status FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = '202501' "
                          "AND etapa = 'VINCULO'",
                          {PBF_BASE})
                ->at("status"),
            "error");
  EXPECT_EQ(keys(), before);  // the emptied and refilled cache is rolled back
  const ordered_json again = step(c, "VINCULO", "&reset=1");
  EXPECT_EQ(again.value("status", ordered_json(false)), true) << again.dump();
}

TEST_F(PbfLoad, AFailingStatementUnderItsSavepointLeavesTheStepUsable) {
  auto conn = db::connect();
  db::Cursor cur(*conn);
  cur.execute("SELECT 1");
  pbf::run_guarded(cur, "ANALYZE public.no_such_table_here");
  cur.execute("SELECT 2 AS n");
  EXPECT_EQ(cur.fetchone()->at("n"), 2);
  conn->rollback();
}

// The end of a step kept while the own database was away closes the stage
// only while the stage is as that step left it (running since its start);
// whatever was written since, by a newer step, a reset or the stage's end,
// stays.
TEST_F(PbfLoad, AKeptStepEndClosesOnlyTheStageItsStepLeft) {
  const struct {
    const char* name;
    std::function<void()> since;
    const char* status;
    const char* message;
  } cases[] = {
      {"as the step left it", [] {}, "error", "corte da etapa"},
      {"a newer step under way", [] { pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FAI"); }, "running", ""},
      {"the period reset", [] { pbf::_pbf_reset_vigencia_data(PBF_BASE, PBF_VIGENCIA); }, "pending", ""},
      {"the stage ended", [] { pbf::_pbf_control_finish(PBF_BASE, PBF_VIGENCIA, "FAI", 9, 9, false, "FAI ok"); },
       "success", "FAI ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pbf();
    pbf::_pbf_control_get(PBF_BASE, PBF_VIGENCIA, "FAI");
    const auto started = pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FAI");
    ASSERT_TRUE(started.has_value());
    c.since();
    pbf::keep_stage_end(PBF_BASE, PBF_VIGENCIA, "FAI", *started, "corte da etapa");
    EXPECT_TRUE(pbf::settle_stage_ends());
    const auto row = db::fetch_one("SELECT status, COALESCE(message, '') AS message FROM public.pbf_saude_controle "
                                   "WHERE base = $1 AND vigencia = $2 AND etapa = 'FAI'",
                                   {PBF_BASE, PBF_VIGENCIA});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["status"], c.status);
    EXPECT_EQ((*row)["message"], c.message);
  }
}

// The end of a step kept while the own database was away is written by the
// process's own thread a few seconds later, while nobody reads the period's
// state (which would write it first).
TEST_F(PbfLoad, AKeptStepEndIsWrittenByItsThreadWhileNobodyReadsThePeriod) {
  clear_pbf();
  pbf::_pbf_control_get(PBF_BASE, PBF_VIGENCIA, "FVDT");
  const auto started = pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FVDT");
  ASSERT_TRUE(started.has_value());
  const auto stage = [] {
    return db::fetch_one("SELECT status || ' ' || COALESCE(message, '') AS s FROM public.pbf_saude_controle "
                         "WHERE base = $1 AND vigencia = $2 AND etapa = 'FVDT'",
                         {PBF_BASE, PBF_VIGENCIA})
        ->at("s")
        .get<std::string>();
  };
  pbf::keep_stage_end(PBF_BASE, PBF_VIGENCIA, "FVDT", *started, "corte da etapa");
  EXPECT_EQ(stage(), "running ");
  EXPECT_TRUE(comes_true([&] { return stage() == "error corte da etapa"; }, std::chrono::minutes(1),
                         std::chrono::milliseconds(50)))
      << stage();
}

// The program's stop ends the retry thread of the kept ends at once (its
// pause included) and waits for it: no thread of it is left. An end kept
// after that (a program started again) is retried again.
TEST_F(PbfLoad, TheStopEndsTheRetryOfKeptStepEndsAndLeavesNoThread) {
  clear_pbf();
  pbf::_pbf_control_get(PBF_BASE, PBF_VIGENCIA, "FVDT");
  auto started = pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FVDT");
  ASSERT_TRUE(started.has_value());
  pbf::keep_stage_end(PBF_BASE, PBF_VIGENCIA, "FVDT", *started, "corte da etapa");
  ASSERT_TRUE(comes_true([] { return threads_named("quorvel-pbf-end") == 1; }));
  pbf::stop_retrying_stage_ends();
  EXPECT_EQ(threads_named("quorvel-pbf-end"), 0);

  started = pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FVDT");
  ASSERT_TRUE(started.has_value());
  pbf::keep_stage_end(PBF_BASE, PBF_VIGENCIA, "FVDT", *started, "corte da etapa");
  const auto status = [] {
    return db::fetch_one("SELECT status FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 AND etapa = 'FVDT'",
                         {PBF_BASE, PBF_VIGENCIA})
        ->at("status")
        .get<std::string>();
  };
  EXPECT_TRUE(comes_true([&] { return status() == "error"; }, std::chrono::minutes(1), std::chrono::milliseconds(50)))
      << status();
  EXPECT_TRUE(comes_true([] { return threads_named("quorvel-pbf-end") == 0; }));
  pbf::stop_retrying_stage_ends();
}

// A kept end whose write waits on the own database (its row held by another
// session) holds neither the retry thread nor the stop that joins it past
// the write's bound: the stop ends, and the end it leaves unwritten is told.
TEST_F(PbfLoad, TheStopOfTheRetryEndsWithinTheWritesBoundAndTellsTheEndItLeft) {
  clear_pbf();
  pbf::_pbf_control_get(PBF_BASE, PBF_VIGENCIA, "FVDT");
  const auto started = pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FVDT");
  ASSERT_TRUE(started.has_value());
  auto holder = db::connect();
  holder->exec("SELECT 1 FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 AND etapa = 'FVDT' FOR UPDATE",
               {PBF_BASE, PBF_VIGENCIA});
  LogCapture capture(quorvel::log::channel("pbf"));
  pbf::keep_stage_end(PBF_BASE, PBF_VIGENCIA, "FVDT", *started, "corte da etapa");
  const auto write_waits = [] {
    const auto row = db::fetch_one_alone(
        "SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"
        " AND query LIKE '%UPDATE public.pbf_saude_controle SET status = ''error''%'");
    return row && (*row)["n"].get<int>() > 0;
  };
  const bool waited = comes_true(write_waits, std::chrono::minutes(1), std::chrono::milliseconds(20));
  auto stop = std::async(std::launch::async, [] { pbf::stop_retrying_stage_ends(); });
  const bool ended = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  holder->rollback();  // a stop still waiting ends before the test does
  stop.wait();
  ASSERT_TRUE(waited) << "the retry never waited on the held row";
  EXPECT_TRUE(ended) << "the stop waited for a write held by the own database";
  EXPECT_EQ(threads_named("quorvel-pbf-end"), 0);
  EXPECT_NE(capture.entry_starting("warning|Parada: o fim da etapa FVDT de " + quorvel::log::safe(PBF_BASE)), "");
  EXPECT_TRUE(pbf::settle_stage_ends());
}

// A batch of a load service's run commits only while that run is still
// running: the batch of a run closed meanwhile (a job past the service's
// stop) is rolled back, refused in one line, and the load stops there.
TEST_F(PbfLoad, ABatchOfAClosedRunIsRolledBackAndRefused) {
  const db::Row config = pbf::_pbf_esus_config(PBF_BASE);
  for (const char* status : {"running", "error"}) {
    SCOPED_TRACE(status);
    clear_pbf();
    const long long run = db::fetch_one_alone("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status) "
                                              "VALUES ('pbf_saude', $1, $2) RETURNING id_execucao",
                                              {PBF_VIGENCIA, status})
                              ->at("id_execucao")
                              .get<long long>();
    LogCapture lines(log::channel("pbf"));
    const auto batch = [&] {
      return pbf::run_stage_batch(config, PBF_BASE, PBF_VIGENCIA, "BENEFICIARIO", 0, 2, PBF_IBGE, run);
    };
    const auto rows = [] {
      return db::fetch_one("SELECT count(*)::int AS n FROM public.cd_beneficiario_pec_cidadea")->at("n").get<int>();
    };
    if (std::string(status) == "running") {
      batch();
      EXPECT_GT(rows(), 0);
      EXPECT_TRUE(lines.entries().empty());
      continue;
    }
    try {
      batch();
      ADD_FAILURE() << "the closed run's batch committed";
    } catch (const common::UserError& e) {
      EXPECT_STREQ(e.what(), pbf::PBF_LOAD_CLOSED_TEXT);
    }
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(lines.entries(), std::vector<std::string>{"warning|PBF: o lote da etapa BENEFICIARIO de _cidadea (202501) "
                                                        "recusada: a execução " + std::to_string(run) +
                                                        " da carga já foi encerrada."});
  }
}

// Under the client's PBF lock in force: a batch begun after its lock was lost
// (its session ended by the server) commits nothing and says why; and a
// stage's failure closes the stage even when the run was closed meanwhile,
// so that a stage of a load that ended is never told running.
TEST_F(PbfLoad, UnderALostLockABatchCommitsNothingAndAFailedStageOfAClosedRunIsClosed) {
  const db::Row config = pbf::_pbf_esus_config(PBF_BASE);
  const auto rows = [] {
    return db::fetch_one("SELECT count(*)::int AS n FROM public.cd_beneficiario_pec_cidadea")->at("n").get<int>();
  };
  clear_pbf();
  const auto last_id = [] {
    return db::fetch_one("SELECT last_id FROM public.pbf_saude_controle WHERE etapa = 'CIDADAO_PEC'")->at("last_id");
  };
  {
    pbf::_pbf_control_reset(PBF_BASE, PBF_VIGENCIA, "CIDADAO_PEC");
    db::execute("UPDATE public.pbf_saude_controle SET last_id = 7 WHERE etapa = 'CIDADAO_PEC'");
    auto lock = pbf::PbfClientLock::try_take(PBF_BASE);
    ASSERT_TRUE(lock);
    const auto fenced = lock->in_force();
    db::fetch_all_alone("SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                        "AND classid = $1::integer::oid AND objid = $2::integer::oid AND objsubid = 2"
                        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                        {pbf::PBF_LOCK_NAMESPACE, pbf::pbf_client_lock_key(PBF_BASE)});
    try {
      pbf::run_stage_batch(config, PBF_BASE, PBF_VIGENCIA, "BENEFICIARIO", 0, 2, PBF_IBGE);
      ADD_FAILURE() << "a batch committed under a lost lock";
    } catch (const db::LockLost& e) {
      EXPECT_NE(std::string(e.what()).find("o bloqueio da carga PBF deste cliente"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rows(), 0);
    // nor does a stage's reset: its position stays where the last holder left it
    EXPECT_THROW(pbf::_pbf_control_reset(PBF_BASE, PBF_VIGENCIA, "CIDADAO_PEC"), db::LockLost);
    EXPECT_EQ(last_id(), 7);
  }
  const long long run = db::fetch_one_alone("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status) "
                                            "VALUES ('pbf_saude', $1, 'running') RETURNING id_execucao",
                                            {PBF_VIGENCIA})
                            ->at("id_execucao")
                            .get<long long>();
  auto lock = pbf::PbfClientLock::try_take(PBF_BASE);
  ASSERT_TRUE(lock);
  const auto fenced = lock->in_force();
  pbf::_pbf_control_reset(PBF_BASE, PBF_VIGENCIA, "FAI");
  pbf::_pbf_control_start(PBF_BASE, PBF_VIGENCIA, "FAI", run);
  db::execute("UPDATE public.carga_quorvel_execucoes SET status = 'error' WHERE id_execucao = $1", {run});
  pbf::_pbf_control_error(PBF_BASE, PBF_VIGENCIA, "FAI", "FAI: a conexão caiu.", run);
  const auto fai = db::fetch_one("SELECT status, message FROM public.pbf_saude_controle WHERE base = $1 "
                                 "AND vigencia = $2 AND etapa = 'FAI'",
                                 {PBF_BASE, PBF_VIGENCIA});
  ASSERT_TRUE(fai);
  EXPECT_EQ((*fai)["status"], "error");
  EXPECT_EQ((*fai)["message"], "FAI: a conexão caiu.");
}

// A load service's batch waiting on the PEC, its process frozen past the
// bound of its sign of life while the server ends its key's session: the
// batch's own session carries its run's mark, so the one judgement tells the
// run live while the batch is under way, and ended once it is over.
TEST_F(PbfLoad, ABatchOfARunWaitingOnThePecKeepsItsFrozenProcessLive) {
  ASSERT_TRUE(own_database_up_past(settings::PROCESS_SILENT_SECONDS));
  RunOfAProcess run("pbf_saude", PBF_VIGENCIA, PBF_BASE, "pbf_saude");
  // Its client row is closed at the end, as the load service's restart
  // closes a run its killed process left open: a later load of the period is
  // then no write of this run.
  struct ClosedAtTheEnd {
    long long id;
    ~ClosedAtTheEnd() {
      db::execute("UPDATE public.carga_quorvel_clientes SET status = 'error', finished_at = now() "
                  "WHERE id_execucao = $1",
                  {id});
      db::execute("UPDATE public.carga_quorvel_execucoes SET status = 'error', finished_at = now() "
                  "WHERE id_execucao = $1",
                  {id});
    }
  } closed{run.id};
  const db::Row config = pbf::_pbf_esus_config(PBF_BASE);
  auto holder = db::Connection::open(pec_->keywords());
  holder->exec("LOCK TABLE public.tb_cidadao_bolsa_familia IN ACCESS EXCLUSIVE MODE");
  std::thread batch([&] {
    try {
      pbf::run_stage_batch(config, PBF_BASE, PBF_VIGENCIA, "BENEFICIARIO", 0, 2, PBF_IBGE, run.id);
    } catch (...) {
      // how the batch ends is not this test's
    }
  });
  const bool waiting = comes_true(
      [] {
        const auto row = db::fetch_one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 "
                                       "AND wait_event_type = 'Lock'",
                                       {pec_->name()});
        return row && (*row)["n"].get<int>() > 0;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(20));
  run.signed_seconds_ago(20);
  const bool key_ended = run.key_session_ended();
  const bool live = !run_judged_ended(run.id);
  holder->rollback();
  batch.join();
  holder.reset();
  ASSERT_TRUE(waiting) << "the batch never waited on the PEC's table";
  ASSERT_TRUE(key_ended);
  EXPECT_TRUE(live);
  EXPECT_TRUE(comes_true([&] { return run_judged_ended(run.id); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(20)));
}

// The world on a server of the suite's own, which its tests stop: the own
// database and the PEC on one server, as a small installation has them.
class PbfLoadOnItsOwnServer : public PbfLoad {
protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<OwnCluster>();
    uri_ = std::make_unique<ScopedEnv>("QUORVEL_TEST_PG_URI", cluster_->uri().c_str());
    PbfWebWorld::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    PbfWebWorld::TearDownTestSuite();
    uri_.reset();
    cluster_.reset();
  }
  static inline std::unique_ptr<OwnCluster> cluster_;
  static inline std::unique_ptr<ScopedEnv> uri_;
};

// A step under way when the server stops (its PEC read waits on a table the
// PEC holds) fails while the own database is away, so its end cannot be
// written then: it is written once the server is back, and the period is
// told as a load that failed on that stage in the words of its cause, not as
// the stage under way; the next load runs.
TEST_F(PbfLoadOnItsOwnServer, AStepCutByTheServersStopIsToldEndedOnceTheServerIsBack) {
  WebClient c = signed_in();
  auto holder = db::Connection::open(pec_->keywords());
  holder->exec("LOCK TABLE public.tb_cidadao_bolsa_familia IN ACCESS EXCLUSIVE MODE");
  ordered_json answer;
  std::thread batch([&] { answer = step(c, "BENEFICIARIO", "&reset=1&full_refresh=1"); });
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    const auto row = db::fetch_one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 "
                                   "AND wait_event_type = 'Lock'",
                                   {pec_->name()});
    waiting = row && (*row)["n"].get<int>() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waiting) cluster_->stop();
  else holder->rollback();
  batch.join();
  holder.reset();
  ASSERT_TRUE(waiting) << "the step never waited on the PEC's table";
  cluster_->start();
  EXPECT_EQ(answer, (ordered_json{{"status", false}, {"message", db::PEC_SESSAO_ENCERRADA}}));

  // the sessions kept from before the stop died with the server
  db::fechar_pool();
  const ordered_json state =
      c.get("/painel/pbf_saude/search?vigencia=2025-01&draw=1&start=0&length=25").json_body()["carga"];
  EXPECT_EQ(state["status"], "error") << state.dump();
  EXPECT_EQ(state["etapa"], "BENEFICIARIO");
  EXPECT_EQ(state["aviso"], std::string("Erro na última carga: ") + db::PEC_SESSAO_ENCERRADA);
  const auto control = db::fetch_one("SELECT status, message FROM public.pbf_saude_controle WHERE etapa = 'BENEFICIARIO'");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ((*control)["status"], "error");
  EXPECT_EQ((*control)["message"], db::PEC_SESSAO_ENCERRADA);
  EXPECT_TRUE(pbf::settle_stage_ends());
  EXPECT_EQ(step(c, "BENEFICIARIO", "&reset=1&full_refresh=1")["status"], true);
}

}  // namespace
}  // namespace quorvel::testing
