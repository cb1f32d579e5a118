// The staff side of the booking agenda against a real own database and a
// hand-made PEC: the projection of the PEC agenda, a professional's saved
// offer (overlaps, concurrent saves, a foreign service), the service
// catalogue and its deletion, the rule and the public link, and the history
// entries each change leaves, compared as whole records.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "booking/catalogue.hpp"
#include "booking/configuration.hpp"
#include "booking/handling.hpp"
#include "booking/history_list.hpp"
#include "booking/history.hpp"
#include "booking/offer.hpp"
#include "booking/pec_agenda.hpp"
#include "booking/projection.hpp"
#include "booking/reconciliation.hpp"
#include "auth/person_keys.hpp"
#include "booking/request_panel.hpp"
#include "booking/sigtap.hpp"
#include "booking/rules_links.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "platform/digest.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/synthetic_booking.hpp"

namespace quorvel::booking {
namespace {

using testing::AgendaSlot;

AgendaSlot slot(long long lotacao, long long prof, const char* nome, long long unidade, const char* unidade_nome,
                long long cbo, const char* cbo_nome) {
  // Only the identity is filled in. Weekday, hours, team, configuration type and active flag keep
  // the defaults of AgendaSlot, and callers set just what they need; the tests rely on the default
  // hours being 08:00 to 12:00.
  AgendaSlot s;
  s.lotacao = lotacao;
  s.profissional = prof;
  s.profissional_nome = nome;
  s.unidade = unidade;
  s.unidade_nome = unidade_nome;
  s.cbo = cbo;
  s.cbo_nome = cbo_nome;
  return s;
}

// A stored JSON document keeps no key order: compare as unordered records.
nlohmann::json plain(const json& j) { return nlohmann::json::parse(j.dump()); }

// BASE is the client's name as callers pass it, KEY the form that rows store. The functions under
// test take either: service() writes under KEY, and offers saved under BASE find that service.
constexpr const char* BASE = "municipio";
constexpr const char* KEY = "_municipio";

class BookingDb : public ::testing::Test {
protected:
  // Both databases are made once and shared by the whole suite. Isolation between tests comes from
  // SetUp, which deletes rows, so a test that adds a table or changes a shared row has to be
  // covered there or put it back itself.
  static inline testing::OwnDatabase* own = nullptr;
  static inline testing::PecDatabase* pec = nullptr;

  static void SetUpTestSuite() {
    own = new testing::OwnDatabase("qbook");
    pec = new testing::PecDatabase("qbookpec");
    testing::add_booking_pec_tables(pec->name());
    testing::add_booking_citizen_tables(pec->name());
    own->set_schema_version();
    {
      // The inner block ends the migration scope as soon as the tables exist, so that the
      // statements after it, and the tests themselves, run outside it.
      db::SchemaMigrationScope scope;
      settings::ensure_config_table();
      db::detail::_prepare_esus_conexao_schema();
      db::detail::_prepare_agenda_schema();
      testing::create_client_core_tables(BASE);
    }
    // Two users share the login 'ana' on purpose. The history shows a person's name for a login,
    // and the one with the lower id, Ana Lima, has to be picked each time.
    own->exec("CREATE TABLE public.cd_usuarios (id_usuario SERIAL PRIMARY KEY, login TEXT, nome TEXT);"
              "INSERT INTO public.cd_usuarios (login, nome) VALUES ('ana', 'Ana Lima'), ('ana', 'Outra Ana');");
    // The client is pointed at the PEC database made above through its integration row, the same
    // way as at run time. The row must exist by now: an UPDATE that matches nothing raises no
    // error, and the failure would only surface at the first PEC read.
    const json s = pec->settings(true);
    db::execute("UPDATE public.rl_integrador_municipio SET host = $1, port = $2, sslmode = $3, dbname = $4,"
                " username = $5, password = $6, active = TRUE WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>()});
  }
  static void TearDownTestSuite() {
    // Pooled connections are closed first, because PostgreSQL normally refuses to drop a database
    // that still has sessions on it.
    pec::fechar_tudo();
    delete pec;
    delete own;
  }
  void SetUp() override {
    // The messaging tables and cd_clientes are dropped, not emptied, because one test first checks
    // what happens when they do not exist. The history table has a trigger that refuses deletes,
    // so it is switched off for this one statement and on again before the test runs; left off,
    // the test that expects a delete to fail would break.
    own->exec(
        "DROP TABLE IF EXISTS public.wpp_sent_messages, public.wpp_message_queue, public.wpp_webhook_events,"
        " public.cd_clientes;"
        " DELETE FROM public.agenda_solicitacao; DELETE FROM public.agenda_periodo_servico;"
        " DELETE FROM public.agenda_vaga_periodo;"
        " DELETE FROM public.agenda_servico; DELETE FROM public.agenda_vaga; DELETE FROM public.agenda_link;"
        " DELETE FROM public.agenda_regra; DELETE FROM public.agenda_solicitacao; DELETE FROM public.agenda_cidadao;"
        " ALTER TABLE public.agenda_historico DISABLE TRIGGER agenda_historico_protegido;"
        " DELETE FROM public.agenda_historico;"
        " ALTER TABLE public.agenda_historico ENABLE TRIGGER agenda_historico_protegido;");
    // The tests number their own professionals, teams, units and occupations from 100 up. Rows
    // below that are kept, so a new test must choose ids of 100 or more or its rows will leak into
    // the next one.
    pec->exec(
        "DELETE FROM tb_cfg_agenda_detalhe; DELETE FROM tb_cfg_agenda; DELETE FROM tb_cfg_agenda_municipal;"
        " DELETE FROM tb_agendado; DELETE FROM tb_lotacao; DELETE FROM tb_prof WHERE co_seq_prof >= 100;"
        " DELETE FROM tb_equipe WHERE co_seq_equipe >= 100; DELETE FROM tb_unidade_saude WHERE co_seq_unidade_saude >= 100;"
        " DELETE FROM tb_cbo WHERE co_cbo >= 100; DELETE FROM tb_proced_filtro; DELETE FROM tb_proced;"
        " DELETE FROM tb_prontuario; DELETE FROM tb_cidadao;");
  }
  void TearDown() override { pec::fechar_tudo(); }

  // Two professionals: a nurse with Monday and Wednesday mornings, a doctor
  // with Tuesday morning and afternoon at another unit.
  static std::vector<AgendaSlot> agenda() {
    // The records come out in a fixed order: nurse Monday, nurse Wednesday, doctor Tuesday
    // morning, doctor Tuesday afternoon. push_back copies the struct, so changing the day or the
    // hours afterwards affects only the next entry. The projection test picks the Wednesday range
    // by its index 1.
    AgendaSlot nurse = slot(501, 101, "ANA ENFERMEIRA", 201, "UBS Centro", 301, "ENFERMEIRO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA");
    nurse.equipe = 401;
    AgendaSlot doctor = slot(502, 102, "BRUNO MÉDICO", 202, "UBS Vila", 302, "MÉDICO CLÍNICO");
    std::vector<AgendaSlot> v;
    for (int dia : {1, 3}) {
      nurse.dia = dia;
      v.push_back(nurse);
    }
    doctor.dia = 2;
    v.push_back(doctor);
    doctor.inicio = "13:00";
    doctor.fim = "17:00";
    v.push_back(doctor);
    return v;
  }

  // The result is read without a check, so the statement must return a row with a column called n.
  // COUNT(*) without GROUP BY does so even on an empty table.
  static long long count(const std::string& sql) { return (*db::fetch_one(sql))["n"].get<long long>(); }
  static db::Rows history() {
    // Ordering by id gives the order of writing, which is what lets tests address entries by
    // index.
    return db::fetch_all(
        "SELECT entidade, entidade_id, acao, titulo, antes, depois, detalhe, feito_por FROM public.agenda_historico"
        " ORDER BY id");
  }
  static long long range_id(long long lotacao, int dia, const char* inicio) {
    // Row ids differ from test to test, so a range is found by allocation, weekday and start hour.
    // The row is dereferenced unchecked: call this only after projetar_vagas has written that
    // range.
    return (*db::fetch_one("SELECT id FROM public.agenda_vaga WHERE pec_lotacao = $1 AND dia_semana = $2"
                           " AND hora_inicio = $3",
                           {lotacao, dia, inicio}))["id"]
        .get<long long>();
  }
  static long long service(const char* nome, const char* base = KEY) {
    // Saving a service also writes a "criou" entry to the history. Tests that count entries from
    // zero therefore clear the history after calling this, not before.
    return salvar_servico(base, {{"tipo", "procedimento"}, {"nome", nome}}, "ana")["id"].get<long long>();
  }
};

TEST_F(BookingDb, ProjectionCreatesRefreshesAndFlagsRangesWithoutTouchingStaffColumns) {
  testing::write_booking_agenda(pec->name(), agenda());
  testing::write_municipal_duration(pec->name(), 20);

  const json first = projetar_vagas(BASE, "");
  EXPECT_EQ(first["inseridas"], 4);
  EXPECT_EQ(first["atualizadas"], 0);
  EXPECT_EQ(first["fora_do_pec"], 0);
  EXPECT_EQ(first["duracao_minutos"], 20);
  EXPECT_EQ(first["totais"]["posicoes"], 48);  // four ranges of 4 hours in 20-minute positions
  // One consultation per friendly label, authored by the synchronisation.
  EXPECT_EQ(first["consultas_criadas"], 2);
  // The four ranges hold two occupations, each twice, so two services result. The long occupation
  // name of the nurse is reduced to "Enfermeiro", which is also what the description is built
  // from.
  const auto servicos = listar_servicos(BASE, "consulta");
  ASSERT_EQ(servicos.size(), 2u);
  EXPECT_EQ(servicos[0]["nome"], "Enfermeiro");
  EXPECT_EQ(servicos[0]["descricao"], "Atendimento com enfermeiro.");
  EXPECT_EQ(servicos[0]["definido_por"], "sincronizacao");
  EXPECT_EQ(servicos[1]["nome"], "Médico clínico geral");
  // A projected range starts inactive with no positions: the PEC supplies the hours, but nothing
  // is offered until staff publish it.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga WHERE NOT ativo AND vagas = 0 AND no_pec"), 4);

  // Staff columns survive a second projection.
  own->exec("UPDATE public.agenda_vaga SET vagas = 7, tipo = 'consulta', observacao = 'nota', definido_por = 'ana'");
  // All four ranges are matched to existing rows and refreshed. Had they been deleted and inserted
  // again, the staff values set just above would be lost and the next count would be 0.
  const json second = projetar_vagas(BASE, "bruno");
  EXPECT_EQ(second["inseridas"], 0);
  EXPECT_EQ(second["atualizadas"], 4);
  EXPECT_EQ(second["consultas_criadas"], 0);
  EXPECT_EQ(second["consultas_no_catalogo"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga WHERE vagas = 7 AND tipo = 'consulta'"
                  " AND observacao = 'nota' AND definido_por = 'ana'"),
            4);

  // A range the PEC dropped is flagged once, kept, and comes back intact.
  testing::remove_booking_slot(pec->name(), 501, 3, "08:00");
  // The run reports only ranges it flags now, hence 1 and then 0 for the same missing range. The
  // summary reports how many are flagged at the moment, so it still says 1 after the second run.
  EXPECT_EQ(projetar_vagas(BASE)["fora_do_pec"], 1);
  EXPECT_EQ(projetar_vagas(BASE)["fora_do_pec"], 0);
  EXPECT_EQ(resumo_das_vagas(BASE)["fora_do_pec"], 1);
  // Only the Wednesday range is written back. The other three are still in the PEC, so the run
  // refreshes four, and the returning one still holds its 7 positions because its row was never
  // removed.
  testing::write_booking_agenda(pec->name(), {agenda()[1]});
  const json back = projetar_vagas(BASE);
  EXPECT_EQ(back["atualizadas"], 4);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga WHERE no_pec AND vagas = 7"), 4);

  // A changed hour range is a new range; the old one leaves the PEC.
  pec->exec("UPDATE tb_cfg_agenda_detalhe SET horario_final = '11:00' WHERE co_cfg_agenda = 502 AND co_dia_semana = 2"
            " AND horario_inicial = '08:00'");
  const json changed = projetar_vagas(BASE);
  EXPECT_EQ(changed["inseridas"], 1);
  EXPECT_EQ(changed["fora_do_pec"], 1);
}

TEST_F(BookingDb, ReadingSkipsOtherConfigurationTypesAndInactiveAllocationsAndGivesTheSessionBack) {
  auto slots = agenda();
  AgendaSlot team = slot(503, 103, "CARLA", 201, "UBS Centro", 301, "ENFERMEIRO");
  // Carla's allocation is active but has another configuration type, and Davi's has the usual type
  // but is inactive. Each fails one condition, so the 2 allocations counted below are the nurse's
  // and the doctor's alone.
  team.tipo_cfg = 2;
  AgendaSlot gone = slot(504, 104, "DAVI", 201, "UBS Centro", 301, "ENFERMEIRO");
  gone.ativa = false;
  slots.push_back(team);
  slots.push_back(gone);
  testing::write_booking_agenda(pec->name(), slots);
  const json r = ler_agenda(BASE);
  EXPECT_EQ(r["base"], KEY);
  EXPECT_EQ(r["duracao_minutos"], 15);  // no municipal row
  EXPECT_EQ(r["totais"]["lotacoes"], 2);
  EXPECT_EQ(r["lotacoes"][0]["unidade"], "UBS Centro");
  EXPECT_EQ(r["lotacoes"][0]["equipe_ine"], "1000000401");
  // The pool keeps a count of borrowed connections for each module. After a read they must all be
  // back at 0; one left out would be missing for later readers of the pool.
  for (const auto& p : pec::situacao())
    for (const auto& [modulo, n] : p["emprestadas"].items()) EXPECT_EQ(n, 0) << modulo;
}

TEST_F(BookingDb, SavedOfferResolvesOverlapsAndRecordsPublishChangeAndWithdrawal) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE, "ana");
  const long long seg = range_id(501, 1, "08:00");
  const long long qua = range_id(501, 3, "08:00");
  const long long curativo = service("Curativo");
  own->exec("ALTER TABLE public.agenda_historico DISABLE TRIGGER agenda_historico_protegido;"
            " DELETE FROM public.agenda_historico;"
            " ALTER TABLE public.agenda_historico ENABLE TRIGGER agenda_historico_protegido;");

  // The first block opens Monday and Wednesday from 1 March with no end, and the second claims
  // Monday from 10 to 20 March. The odd values are deliberate: an id as text, a blank id to be
  // skipped, 1500 positions to be capped at 999, a fractional number that is accepted, and a
  // service named twice.
  const json blocos = json::array(
      {{{"faixas", {seg, std::to_string(qua), " "}},
        {"inicio", "2030-03-01"},
        {"vagas", "1500"},
        {"servicos", {curativo, curativo}}},
       {{"faixas", {seg}}, {"inicio", "2030-03-10"}, {"fim", "2030-03-20"}, {"vagas", 2.9}, {"servicos", {curativo}}}});
  const json saved = salvar_configuracao(BASE, 101, blocos, "ana");
  EXPECT_EQ(saved["faixas"], 2);
  // Monday becomes 1 to 9 March, 10 to 20 March and 21 March onwards, which is three periods;
  // Wednesday adds the fourth.
  EXPECT_EQ(saved["periodos"], 4);  // Monday split in two around the later block, Wednesday whole
  EXPECT_EQ(saved["ajustes"], json::array({{{"faixa", "Segunda-feira 08:00 às 12:00"},
                                            {"antes", "a partir de 01/03/2030"},
                                            {"depois", "01/03/2030 a 09/03/2030 e a partir de 21/03/2030"},
                                            {"novo", "10/03/2030 a 20/03/2030"},
                                            {"efeito", "dividida"}}}));
  // The cap applies to what the first block left: the two outer Monday periods and Wednesday. The
  // middle Monday period takes its positions from the second block.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga_periodo WHERE vagas = 999"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_periodo_servico"), 4);  // the repeated id links once
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga WHERE ativo"), 2);

  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  // This is the record that the history keeps of one period: it names the range, not the period's
  // own id, and an open end is an empty string. It sits at index 3 because the three Monday
  // periods come before it.
  const json wednesday = {{"faixa", qua},         {"dia_semana", 3},        {"dia", "Quarta-feira"},
                          {"hora_inicio", "08:00"}, {"hora_fim", "12:00"}, {"unidade", "UBS Centro"},
                          {"inicio", "2030-03-01"}, {"fim", ""},           {"vagas", 999},
                          {"servicos", {"Curativo"}}};
  EXPECT_EQ(entries[0]["entidade"], "configuracao");
  EXPECT_EQ(entries[0]["entidade_id"], "101");
  EXPECT_EQ(entries[0]["acao"], "publicou");
  EXPECT_EQ(entries[0]["titulo"], "ANA ENFERMEIRA");
  // An empty list before and a filled one after is what makes the action "publicou"; the reverse
  // gives "retirou" further down.
  EXPECT_EQ(plain(entries[0]["antes"]["configuracoes"]), plain(json::array()));
  EXPECT_EQ(entries[0]["depois"]["configuracoes"].size(), 4u);
  EXPECT_EQ(plain(entries[0]["depois"]["configuracoes"][3]), plain(wednesday));
  EXPECT_EQ(plain(entries[0]["detalhe"]["ajustes"]), plain(saved["ajustes"]));
  EXPECT_EQ(entries[0]["feito_por"], "ana");

  // The same offer again: new period ids, no entry.
  salvar_configuracao(BASE, 101, blocos, "ana");
  // Each save replaces the periods, so their ids change even for an identical offer. Since the
  // compared records hold no period id, before and after are equal and no entry is written. Adding
  // that id to the record would log each repeated save.
  EXPECT_EQ(history().size(), 1u);
  // A view of the saved offer.
  const json view = configuracoes_do_profissional(BASE, "101");
  EXPECT_EQ(view["profissional"], "ANA ENFERMEIRA");
  EXPECT_EQ(view["faixas"].size(), 2u);
  EXPECT_EQ(view["configuracoes"][0]["servicos"], json::array({{{"id", curativo}, {"nome", "Curativo"}, {"tipo", "procedimento"}}}));

  // Everything withdrawn.
  const json none = salvar_configuracao(BASE, 101, "texto de formulario", "bia");
  EXPECT_EQ(none["periodos"], 0);
  entries = history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["acao"], "retirou");
  EXPECT_EQ(entries[1]["titulo"], "ANA ENFERMEIRA");
  EXPECT_EQ(plain(entries[1]["detalhe"]), plain(json()));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga WHERE ativo"), 0);
}

TEST_F(BookingDb, RefusedBlocksWriteNothing) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long seg = range_id(501, 1, "08:00");
  const long long s = service("Curativo");
  // A valid offer is stored first, so that there is something to lose: at the end its single
  // period and the unchanged entry count show that the refused saves neither removed nor added
  // anything.
  salvar_configuracao(BASE, 101, json::array({{{"faixas", {seg}}, {"vagas", 3}, {"servicos", {s}}}}), "ana");
  const long long before = count("SELECT COUNT(*) AS n FROM public.agenda_historico");
  const json good = {{"faixas", {seg}}, {"vagas", 3}, {"servicos", {s}}};
  struct Case {
    json bloco;
    const char* codigo;
  };
  // Text that is no whole number is "vagas_invalidas", whereas a missing or negative number is
  // "sem_vagas". "2.5" as text is refused although the number 2.9 is accepted in the test above.
  // Blank service ids are dropped before counting, so two blanks mean no service.
  const std::vector<Case> cases = {
      {{{"faixas", {seg}}, {"inicio", "2030-05-02"}, {"fim", "2030-05-01"}, {"vagas", 3}, {"servicos", {s}}},
       "periodo_invertido"},
      {{{"faixas", {seg}}, {"vagas", "abc"}, {"servicos", {s}}}, "vagas_invalidas"},
      {{{"faixas", {seg}}, {"vagas", "2.5"}, {"servicos", {s}}}, "vagas_invalidas"},
      {{{"faixas", {seg}}, {"vagas", -5}, {"servicos", {s}}}, "sem_vagas"},
      {{{"faixas", {seg}}, {"servicos", {s}}}, "sem_vagas"},
      {{{"faixas", {seg}}, {"vagas", 3}, {"servicos", {" ", ""}}}, "sem_servico"},
  };
  for (const auto& c : cases) {
    try {
      // The faulty block comes last, behind two valid ones. A save that wrote block by block would
      // have stored those by the time it met the fault.
      salvar_configuracao(BASE, 101, json::array({good, good, c.bloco}), "ana");
      ADD_FAILURE() << "accepted " << c.bloco.dump();
    } catch (const SolicitacaoRecusada& e) {
      EXPECT_EQ(e.codigo, c.codigo) << c.bloco.dump();
    }
  }
  // A list naming any range that is not hers (another professional's, or an
  // id gone with a re-sync) is a stale page, refused whole even beside her own.
  const long long hers = range_id(501, 3, "08:00");
  for (const json& stale : {json(range_id(502, 2, "08:00")), json(987654321LL)}) {
    const json mixed = {{"faixas", {hers, stale}}, {"vagas", 3}, {"servicos", {s}}};
    EXPECT_THROW(salvar_configuracao(BASE, 101, json::array({good, mixed}), "ana"), BlocosSemFaixa) << stale;
    // This block has neither positions nor services, and it is still refused for its range. Range
    // ownership is thus judged before the content, and a stale page gets the answer that fits it.
    EXPECT_THROW(salvar_configuracao(BASE, 101, json::array({good, {{"faixas", {stale}}}}), "ana"), BlocosSemFaixa)
        << stale;
  }
  // A range id that is not a number is a malformed call and raises invalid_argument, while an
  // unknown professional is a refusal, even with no blocks to save.
  EXPECT_THROW(salvar_configuracao(BASE, 101, json::array({{{"faixas", {"x"}}, {"vagas", 3}, {"servicos", {s}}}}), "ana"),
               std::invalid_argument);
  EXPECT_THROW(salvar_configuracao(BASE, 999, json::array(), "ana"), SolicitacaoRecusada);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_historico"), before);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga_periodo"), 1);
}

TEST_F(BookingDb, ServiceOfAnotherClientOrOfNoneFailsTheWholeSave) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long seg = range_id(501, 1, "08:00");
  const long long own_service = service("Curativo");
  const long long foreign = service("Vacina", "_outro");
  salvar_configuracao(BASE, 101, json::array({{{"faixas", {seg}}, {"vagas", 3}, {"servicos", {own_service}}}}), "ana");
  // The ids are the evidence here. A save deletes and rewrites the periods, so a rewritten offer
  // would look the same but carry new ids; equal ids show that the whole transaction was undone.
  const auto periods_before = db::fetch_all("SELECT id FROM public.agenda_vaga_periodo ORDER BY id");
  // One id exists under another client, the other exists nowhere. Both give the same code and
  // text, so the answer does not reveal which ids other clients use.
  for (long long wrong : {foreign, 987654321LL}) {
    try {
      salvar_configuracao(BASE, 101, json::array({{{"faixas", {seg}}, {"vagas", 3}, {"servicos", {own_service, wrong}}}}),
                          "ana");
      ADD_FAILURE() << "accepted service " << wrong;
    } catch (const SolicitacaoRecusada& e) {
      EXPECT_EQ(e.codigo, "servico_fora_catalogo");
      EXPECT_EQ(e.motivo, "Serviço fora do catálogo deste cliente.");
    }
    EXPECT_EQ(db::fetch_all("SELECT id FROM public.agenda_vaga_periodo ORDER BY id"), periods_before);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_periodo_servico WHERE id_servico = " +
                  std::to_string(foreign)),
            0);
  // The last entry is still the one from the first, accepted save: the two failed ones left no
  // trace in the history.
  EXPECT_EQ(history().back()["acao"], "publicou");
}

TEST_F(BookingDb, ConcurrentSavesOfOneProfessionalLeaveOneOfferAndAChainedHistory) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long seg = range_id(501, 1, "08:00");
  const long long qua = range_id(501, 3, "08:00");
  const long long s = service("Curativo");
  own->exec("ALTER TABLE public.agenda_historico DISABLE TRIGGER agenda_historico_protegido;"
            " DELETE FROM public.agenda_historico;"
            " ALTER TABLE public.agenda_historico ENABLE TRIGGER agenda_historico_protegido;");
  // Hold the professional's lock so both saves are inside their transactions at once.
  auto holder = db::connect();
  // The two lock numbers must be the ones salvar_configuracao uses for this professional: its lock
  // constant and the checksum of "_municipio:101". With another key the saves would not wait, and
  // the count of waiting locks below would not be 2.
  holder->exec("SELECT pg_advisory_lock($1, $2)",
               {LOCK_CONFIGURACAO, digest::crc32_signed(std::string(KEY) + ":101")});
  auto save = [&](long long faixa, int vagas) {
    salvar_configuracao(BASE, 101, json::array({{{"faixas", {faixa}}, {"vagas", vagas}, {"servicos", {s}}}}), "ana");
  };
  std::thread a(save, seg, 2), b(save, qua, 5);
  // The pause gives both threads time to reach the lock. The check after it looks only at waiting
  // advisory locks of this database, because pg_locks lists the whole server and other test runs
  // may hold locks of their own.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                  " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"), 2);
  // A session-level advisory lock belongs to the connection that took it, so the release has to go
  // through holder. It also has to come before the joins, or both threads would wait for ever.
  holder->exec("SELECT pg_advisory_unlock($1, $2)",
               {LOCK_CONFIGURACAO, digest::crc32_signed(std::string(KEY) + ":101")});
  a.join();
  b.join();
  // Either thread may go first, so the test does not ask which range remains. Each save replaces
  // the professional's entire offer, which leaves exactly the one period of whichever came second.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga_periodo"), 1);
  const auto entries = history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["acao"], "publicou");
  EXPECT_EQ(entries[1]["acao"], "alterou");
  // This holds only if the second save reads the old offer after getting the lock. Reading it
  // earlier would record an empty "antes" and the action "publicou" twice.
  EXPECT_EQ(plain(entries[1]["antes"]), plain(entries[0]["depois"]));
}

TEST_F(BookingDb, CatalogueSavesRecordOnlyChangesThatMatterAndDeletionReachesEveryOffer) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  own->exec("ALTER TABLE public.agenda_historico DISABLE TRIGGER agenda_historico_protegido;"
            " DELETE FROM public.agenda_historico;"
            " ALTER TABLE public.agenda_historico ENABLE TRIGGER agenda_historico_protegido;");
  // Input as a form might send it: type and yes/no values in any case, surrounding and repeated
  // whitespace including a tab, a one-letter sex, and an age as text. A minimum age of 0 is stored
  // as no minimum, so it comes back as null.
  const db::Row created = salvar_servico(
      BASE, {{"tipo", " Procedimento "}, {"nome", "  Coleta   de\tsangue "}, {"sexo", "F"}, {"idade_minima", 0},
             {"idade_maxima", "60"}, {"ativo", "SIM"}},
      "ana");
  EXPECT_EQ(created["nome"], "Coleta de sangue");
  EXPECT_EQ(created["sexo"], "feminino");
  EXPECT_EQ(created["idade_minima"], json());
  EXPECT_EQ(created["idade_maxima"], 60);
  const long long id = created["id"].get<long long>();
  salvar_servico(BASE, {{"id", id}, {"tipo", "procedimento"}, {"nome", "Coleta de sangue"}, {"descricao", "x"},
                        {"sexo", "F"}, {"idade_maxima", 60}},
                 "ana");  // only the description: no entry
  salvar_servico(BASE, {{"id", id}, {"tipo", "procedimento"}, {"nome", "Coleta de sangue"}, {"ativo", "Não"},
                        {"sexo", "F"}, {"idade_maxima", 60}},
                 "bia");
  // An unknown type, a name that is too short once trimmed, and an update under "_outro" of a
  // service that belongs to BASE. The third is otherwise valid, so what stops it is that the id is
  // looked up within the calling client.
  for (const json& bad : {json{{"tipo", "exame"}, {"nome", "Raio X"}}, json{{"tipo", "consulta"}, {"nome", " ab "}},
                          json{{"id", id}, {"tipo", "consulta"}, {"nome", "Outro"}, {"base", "_outro"}}})
    EXPECT_THROW(salvar_servico("_outro", bad, "x"), std::invalid_argument) << bad.dump();

  auto entries = history();
  ASSERT_EQ(entries.size(), 2u);
  // These are the fields whose change is worth an entry. The description is not among them, which
  // is why the save that altered only the description left no trace.
  const json snapshot = {{"nome", "Coleta de sangue"}, {"tipo", "procedimento"}, {"sigtap_codigo", ""},
                         {"idade_minima", nullptr},   {"idade_maxima", 60},     {"sexo", "feminino"},
                         {"ativo", true}};
  EXPECT_EQ(entries[0]["acao"], "criou");
  EXPECT_EQ(plain(entries[0]["antes"]), plain(json()));
  EXPECT_EQ(plain(entries[0]["depois"]), plain(snapshot));
  json inactive = snapshot;
  inactive["ativo"] = false;
  EXPECT_EQ(entries[1]["acao"], "alterou");
  EXPECT_EQ(plain(entries[1]["antes"]), plain(snapshot));
  EXPECT_EQ(plain(entries[1]["depois"]), plain(inactive));
  EXPECT_EQ(entries[1]["feito_por"], "bia");

  // Deleting a service offered by two professionals: one entry each, then the service's.
  salvar_configuracao(BASE, 101, json::array({{{"faixas", {range_id(501, 1, "08:00")}}, {"vagas", 3}, {"servicos", {id}}}}),
                      "ana");
  salvar_configuracao(BASE, 102, json::array({{{"faixas", {range_id(502, 2, "13:00")}}, {"vagas", 1}, {"servicos", {id}}}}),
                      "ana");
  // The number returned is how many services were removed. Deleting again is no error: it returns
  // 0 and adds nothing to the seven entries counted next.
  EXPECT_EQ(excluir_servico(BASE, id, "carla"), 1);
  EXPECT_EQ(excluir_servico(BASE, id, "carla"), 0);
  entries = history();
  // Two entries from the catalogue saves, two publications, one change for each of the two
  // professionals, and the deletion itself: 2 + 2 + 2 + 1 = 7.
  ASSERT_EQ(entries.size(), 7u);
  for (int i : {4, 5}) {
    EXPECT_EQ(entries[i]["entidade"], "configuracao");
    EXPECT_EQ(entries[i]["acao"], "alterou");
    EXPECT_EQ(plain(entries[i]["detalhe"]), plain(json({{"motivo", "\u201cColeta de sangue\u201d saiu do catálogo"}})));
    // The deletion takes the service out of the period but leaves the period, now with an empty
    // service list. Such a list can therefore exist in stored data although a save with no service
    // is refused.
    EXPECT_EQ(entries[i]["depois"]["configuracoes"][0]["servicos"], json::array());
  }
  EXPECT_EQ(entries[6]["acao"], "excluiu");
  EXPECT_EQ(plain(entries[6]["antes"]), plain(inactive));
  EXPECT_EQ(plain(entries[6]["detalhe"]), plain(json({{"afetou", {"ANA ENFERMEIRA", "BRUNO MÉDICO"}}})));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_vaga_periodo"), 2);  // periods stay
}

TEST_F(BookingDb, RuleLimitsAndTheirHistory) {
  // With no row stored the default limit of 3 is returned, with an empty author and no date. The
  // first history entry also uses this 3 as its value before the change.
  EXPECT_EQ(regras(BASE), json({{"limite_pedidos_abertos", 3}, {"atualizado_por", ""}, {"updated_at", nullptr}}));
  struct Case {
    json value;
    const char* codigo;  // "" when stored
    long long stored;
  };
  // A JSON number is cut to its whole part, so 7.9 is stored as 7, but the text "7.5" is refused.
  // Both ends of the range, 1 and 50, are tried along with their outer neighbours 0 and 51.
  const std::vector<Case> cases = {
      {" 7 ", "", 7},  {7.9, "", 7},  {"7.5", "limite_invalido", 0}, {"", "limite_invalido", 0},
      {nullptr, "limite_invalido", 0}, {json::array(), "limite_invalido", 0}, {0, "limite_fora_da_faixa", 0},
      {51, "limite_fora_da_faixa", 0}, {1, "", 1}, {50, "", 50}, {50, "", 50},
  };
  for (const auto& c : cases) {
    try {
      // The author is 90 characters long and must come back as 80: it is shortened, not refused.
      const json r = salvar_regras(BASE, c.value, std::string(90, 'x'));
      EXPECT_STREQ(c.codigo, "") << c.value;
      EXPECT_EQ(r["limite_pedidos_abertos"], c.stored);
      EXPECT_EQ(r["atualizado_por"], std::string(80, 'x'));
    } catch (const SolicitacaoRecusada& e) {
      EXPECT_EQ(e.codigo, c.codigo) << c.value;
      if (e.codigo == "limite_fora_da_faixa") {
        EXPECT_EQ(e.motivo, "O limite precisa ficar entre 1 e 50 pedidos.");
      }
    }
  }
  const auto entries = history();
  ASSERT_EQ(entries.size(), 3u);  // 3 -> 7, 7 -> 1, 1 -> 50; saving 7 and 50 again writes nothing
  EXPECT_EQ(entries[0]["titulo"], "Pedidos em aberto por paciente");
  EXPECT_EQ(entries[0]["entidade_id"], "limite_pedidos_abertos");
  EXPECT_EQ(plain(entries[0]["antes"]), plain(json({{"limite_pedidos_abertos", 3}})));
  EXPECT_EQ(plain(entries[2]["depois"]), plain(json({{"limite_pedidos_abertos", 50}})));
}

TEST_F(BookingDb, PublicLinkTokensAreIssuedRevokedAndResolved) {
  EXPECT_EQ(link_do_cliente(BASE), json());
  // Revoking when there is no link returns 0 and writes no entry, which is why only three entries
  // are found at the end.
  EXPECT_EQ(revogar_link(BASE, "ana"), 0);
  const json first = gerar_link(BASE, "ana");
  const std::string t1 = first["token"].get<std::string>();
  ASSERT_EQ(t1.size(), 10u);
  EXPECT_EQ(t1.find_first_not_of(ALFABETO_DO_TOKEN), std::string::npos);
  // Issuing a link withdraws the one before it, so a client has a single valid link at a time. The
  // old token stops resolving at once, and the entry for the new link names it under "revogados".
  const json second = gerar_link(BASE, "");
  const std::string t2 = second["token"].get<std::string>();
  EXPECT_EQ(link_do_cliente(BASE)["token"], t2);
  EXPECT_FALSE(cliente_por_token(json(t1)).has_value());
  EXPECT_EQ(cliente_por_token(json("  " + t2 + " ")), std::optional<std::string>(KEY));
  std::string upper = t2;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(cliente_por_token(json(upper)).has_value());
  // Null, blank, too long and merely unknown tokens all give an empty result instead of an
  // exception, so a public page can treat every bad token alike.
  for (const json& t : {json(), json(""), json("   "), json(std::string(65, 'a')), json(std::string(64, 'a'))})
    EXPECT_FALSE(cliente_por_token(t).has_value());
  EXPECT_EQ(revogar_link(BASE, "bia"), 1);
  EXPECT_EQ(link_do_cliente(BASE), json());

  const auto entries = history();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(plain(entries[0]["detalhe"]), plain(json({{"token", t1}, {"revogados", json::array()}})));
  EXPECT_EQ(plain(entries[1]["detalhe"]), plain(json({{"token", t2}, {"revogados", {t1}}})));
  EXPECT_EQ(entries[1]["feito_por"], "");
  EXPECT_EQ(entries[2]["acao"], "revogou");
  EXPECT_EQ(entries[2]["entidade_id"], second["id"].dump());
  EXPECT_EQ(plain(entries[2]["detalhe"]), plain(json({{"revogados", {t2}}})));
  // The trigger makes the history append-only even for direct SQL, which is why the tests have to
  // disable it whenever they clear the table.
  EXPECT_THROW(own->exec("DELETE FROM public.agenda_historico"), std::runtime_error);
}

TEST_F(BookingDb, PublishedOfferSummaryAndPositionsOffered) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long seg = range_id(501, 1, "08:00");
  const long long ter = range_id(502, 2, "08:00");
  const long long s = service("Curativo");
  const Date today = hoje();
  // Dates are set relative to today, because the situation of a period and the 30-day count both
  // depend on the current day.
  auto day = [&](int n) { return iso(today + std::chrono::days{n}); };
  salvar_configuracao(BASE, 101, json::array({{{"faixas", {seg}}, {"inicio", day(-10)}, {"fim", day(30)}, {"vagas", 5},
                                              {"servicos", {s}}}}),
                      "ana");
  salvar_configuracao(BASE, 102, json::array({{{"faixas", {ter}}, {"inicio", day(5)}, {"vagas", 2}, {"servicos", {s}}},
                                              {{"faixas", {ter}}, {"inicio", day(-20)}, {"fim", day(-1)}, {"vagas", 4},
                                               {"servicos", {s}}}}),
                      "ana");
  const json r = resumo_das_vagas(BASE);
  EXPECT_EQ(r["faixas"], 4);
  // The nurse's current period and the doctor's future one count, with 5 + 2 = 7 positions; the
  // ended one and its 4 are left out. The last day in the 30-day count is included, since the
  // nurse's period ends on exactly day 30. Only one service is counted although the projection
  // added two consultations to the catalogue, so the figure covers services actually offered.
  EXPECT_EQ(r["periodos"], 2);  // the ended one does not count
  EXPECT_EQ(r["ativas"], 2);
  EXPECT_EQ(r["vagas"], 7);
  EXPECT_EQ(r["servicos"], 1);
  EXPECT_EQ(r["exames"], 1);
  EXPECT_EQ(r["encerram_30d"], 1);
  std::map<std::string, int> situations;
  for (const auto& o : oferta_publicada(BASE)) situations[o["situacao"].get<std::string>()]++;
  EXPECT_EQ(situations, (std::map<std::string, int>{{"encerrada", 1}, {"programada", 1}, {"publicada", 1}}));
  // Mondays of a known fortnight: 2 Mondays x 5 positions; Tuesday periods count on their own days.
  const Date monday = today - std::chrono::days{weekday_of(today) == 0 ? 6 : weekday_of(today) - 1};
  // Both ends are included: a span of a single Monday gives that day's 5 positions. When the start
  // lies after the end the answer is 0, not an error.
  EXPECT_EQ(vagas_ofertadas(BASE, monday, monday), 5);
  EXPECT_EQ(vagas_ofertadas(BASE, monday + std::chrono::days{1}, monday), 0);
}

// A citizen born on 20 May 1990 and one request on a range, `days` from today.
long long add_request(long long id_vaga, int days, const char* situacao, const char* servico, const char* protocolo) {
  // The citizen is looked up by a fixed hash and inserted only when absent, so the requests a test
  // adds all belong to one person; the panel test counts on that when it expects one citizen.
  auto citizen = db::fetch_one("SELECT id FROM public.agenda_cidadao WHERE cpf_hash = 'h1'");
  db::Row row;
  db::cursor(true, [&](db::Cursor& cur) {
    if (!citizen)
      citizen = cur.execute(
                       "INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo)"
                       " VALUES ($1, 'h1', '***.456.789-**', 'JOANA', DATE '1990-05-20', 'feminino') RETURNING id",
                       {KEY})
                    .fetchone();
    // Only a "confirmada" request receives the PEC appointment: number 77, a fixed date and time,
    // and the PEC as its handler. The row is inserted directly, so no history entry exists for it,
    // and the timeline test uses exactly that.
    row = *cur.execute(
                  "INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento,"
                  " hora_inicio, hora_fim, tipo, servico_nome, situacao, tratado_por, pec_agendado_id, pec_agendado_em)"
                  " VALUES ($1, $2, $3, $4, CURRENT_DATE + $5::int, '08:00', '12:00', 'consulta', $6, $7,"
                  " CASE WHEN $7 = 'confirmada' THEN 'Agenda do PEC' ELSE '' END,"
                  " CASE WHEN $7 = 'confirmada' THEN 77 END, CASE WHEN $7 = 'confirmada' THEN TIMESTAMP '2030-01-02 14:30' END)"
                  " RETURNING id",
                  {KEY, protocolo, id_vaga, db::Param::from_json((*citizen)["id"]), days, servico, situacao})
               .fetchone();
  });
  return row["id"].get<long long>();
}

TEST_F(BookingDb, RequestPanelCountsTheRowsAndAnnotationHidesInternalIds) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long seg = range_id(501, 1, "08:00");
  const long long s = service("Curativo");
  salvar_configuracao(BASE, 101, json::array({{{"faixas", {seg}}, {"vagas", 3}, {"servicos", {s}}}}), "ana");
  const long long waiting = add_request(seg, 7, "solicitada", "Curativo", "P-1");
  add_request(seg, 14, "confirmada", "Curativo", "P-2");
  add_request(seg, 21, "recusada", "", "P-3");
  add_request(seg, 400, "solicitada", "Curativo", "P-4");  // outside the default window

  json painel = painel_de_solicitacoes(BASE);
  const json& t = painel["totais"];
  // The totals count all four requests, P-4 included, although it lies 400 days ahead. The window
  // of 56 days narrows only the positions offered and occupied.
  EXPECT_EQ(t["solicitacoes"], 4);
  EXPECT_EQ(t["aguardando"], 2);
  EXPECT_EQ(t["confirmadas"], 1);
  EXPECT_EQ(t["encerradas"], 1);
  EXPECT_EQ(t["cidadaos"], 1);
  EXPECT_EQ(t["vagas_ocupadas"], 2);  // the waiting and the confirmed request inside the 56 days
  // Each Monday offers 3 positions, so dividing gives the number of Mondays. Today to day 56 are
  // 57 days with both ends, that is 8 weeks and a day: at least 8 Mondays, and 9 when today is
  // one.
  const long long mondays = vagas_ofertadas(BASE, hoje(), hoje() + std::chrono::days{56}) / 3;
  EXPECT_GE(mondays, 8);
  EXPECT_EQ(t["vagas_ofertadas"], 3 * mondays);
  // The request stored without a service name is grouped as "Não informado"; the three others
  // share "Curativo".
  EXPECT_EQ(painel["quebras"][0]["linhas"], json::parse(R"([{"label":"Curativo","total":3},{"label":"Não informado","total":1}])"));
  EXPECT_EQ(painel["solicitacoes"][0]["protocolo"], "P-4");  // latest appointment date first
  const json& first = painel["solicitacoes"][3];
  // The expected age band follows from the returned age, as the citizen turns 40 in May 2030 and a
  // fixed band would then make the test fail.
  EXPECT_EQ(first["faixa_etaria"], first["idade"].get<long long>() < 40 ? "30 a 39" : "40 a 49");
  EXPECT_FALSE(first.contains("responsavel_dt_nascimento"));

  anotar_painel(BASE, painel);
  for (const auto& row : painel["solicitacoes"]) {
    for (const char* hidden : {"pec_lotacao", "pec_profissional_id", "pec_cidadao_id", "id_cidadao"})
      EXPECT_FALSE(row.contains(hidden)) << hidden;
    EXPECT_EQ(row["pode_recusar"], row["situacao"] == "solicitada");
  }
  const json& confirmed = painel["solicitacoes"][2];
  // No PEC run has taken place here, so the block is built from the request's stored columns
  // alone: the appointment number and time are known, while professional, unit and situation are
  // empty strings.
  EXPECT_EQ(confirmed["pec"], json({{"agendado_id", 77}, {"quando", "2030-01-02T14:30"}, {"profissional", ""},
                                    {"unidade", ""}, {"situacao", ""}, {"vale", true}}));
  EXPECT_EQ(confirmed["confirmado_pelo_pec"], true);
  EXPECT_EQ(confirmed["whatsapp"]["estado"], "sem_envio");
  EXPECT_EQ(painel["totais"]["recusadas"], 1);

  // Filters narrow the rows, not the offer.
  FiltrosDoPainel only_refused;
  only_refused.situacao = "recusada";
  const json refused = painel_de_solicitacoes(BASE, only_refused);
  EXPECT_EQ(refused["totais"]["solicitacoes"], 1);
  // A refused request gives its position back, so it occupies none. The offer must stay the same
  // under any request filter, since it is counted from the periods.
  EXPECT_EQ(refused["totais"]["vagas_ocupadas"], 0);
  EXPECT_EQ(refused["totais"]["vagas_ofertadas"], t["vagas_ofertadas"]);

  // Refusal: a short justification, then one refusal wins.
  EXPECT_THROW(recusar(BASE, waiting, "  abc\n def  g ", "ana"), SolicitacaoRecusada);
  // The id may arrive as text. Line breaks and repeated spaces become single ones before the text
  // is cut to 500, so the first 22 characters read "Sem vaga nesta data xx". The author's 100
  // characters are cut to 80, as the last count of this test confirms.
  const json done = recusar(BASE, std::to_string(waiting), std::string("Sem vaga\n  nesta   data ") + std::string(600, 'x'),
                            std::string(100, 'a'));
  EXPECT_EQ(done["situacao"], "recusada");
  EXPECT_EQ(done["justificativa"].get<std::string>().substr(0, 22), "Sem vaga nesta data xx");
  EXPECT_EQ(done["justificativa"].get<std::string>().size(), 500u);
  try {
    recusar(BASE, waiting, "Outra justificativa qualquer", "bia");
    ADD_FAILURE() << "refused twice";
  } catch (const SolicitacaoRecusada& e) {
    // Whoever comes second gets "ja_tratado" and leaves no history entry, so the first
    // justification stands.
    EXPECT_EQ(e.codigo, "ja_tratado");
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_historico WHERE acao = 'recusou'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_solicitacao WHERE length(tratado_por) = 80"), 1);
}

TEST_F(BookingDb, DeliveryStatesComeFromTheMessagingTablesUnderEveryNameOfTheClient) {
  // Null and empty ids are dropped before any lookup, which leaves an empty object instead of an
  // entry under an empty key.
  EXPECT_EQ(whatsapp_dos_agendamentos(BASE, {json(nullptr), json("")}), json::object());
  EXPECT_EQ(whatsapp_dos_agendamentos(BASE, {json(5)})["5"]["estado"], "sem_envio");  // no messaging tables
  // Messages are filed under whatever name was configured when they were sent: here the alias
  // "muni", the bare base "municipio" and the full name "Município" all mean one client. The event
  // whose changes are a number is there to show that a malformed report is passed over without
  // failing the others.
  own->exec(
      "CREATE TABLE public.cd_clientes (id_cliente SERIAL, nome TEXT, alias TEXT, base TEXT, ativo BOOLEAN);"
      "INSERT INTO public.cd_clientes (nome, alias, base, ativo) VALUES ('Município', 'muni', '_municipio', TRUE);"
      "CREATE TABLE public.wpp_sent_messages (id BIGSERIAL, integration_name TEXT, agenda_id TEXT,"
      " whatsapp_message_id TEXT, status_code INTEGER, created_at TIMESTAMP NOT NULL DEFAULT NOW(),"
      " phone_number_id TEXT);"
      "CREATE TABLE public.wpp_message_queue (id BIGSERIAL, integration_name TEXT, agenda_id TEXT,"
      " agenda_aliases TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[], status TEXT, updated_at TIMESTAMP NOT NULL DEFAULT NOW());"
      "CREATE TABLE public.wpp_webhook_events (id BIGSERIAL, integration_name TEXT, payload JSONB,"
      " created_at TIMESTAMP NOT NULL DEFAULT NOW());"
      "INSERT INTO public.wpp_sent_messages (integration_name, agenda_id, whatsapp_message_id, status_code, created_at,"
      " phone_number_id)"
      " VALUES ('muni', '10', 'wamid.1', 200, TIMESTAMP '2026-01-01 08:00', 'PB'),"
      " ('outro', '11', 'wamid.2', 200, TIMESTAMP '2026-01-01 08:00', 'PA'),"
      " ('municipio', '12', NULL, 500, TIMESTAMP '2026-01-01 08:00', 'PB'),"
      " ('muni', '14', 'wamid.4', 200, TIMESTAMP '2026-01-01 08:00', 'PB'),"
      " ('muni', '15', 'wamid.5', 200, TIMESTAMP '2026-01-01 08:00', NULL);"
      "INSERT INTO public.wpp_message_queue (integration_name, agenda_id, agenda_aliases, status, updated_at)"
      " VALUES ('Município', '99', ARRAY['12','13'], 'pending', TIMESTAMP '2026-01-02 09:30');"
      "INSERT INTO public.wpp_webhook_events (payload, created_at) VALUES"
      " ('{\"entry\": [{\"changes\": [{\"value\": {\"metadata\": {\"phone_number_id\": \"PB\"},"
      " \"statuses\": [{\"id\": \"wamid.1\", \"status\": \"read\", \"timestamp\": \"1767261600\"}]}}]}]}',"
      " TIMESTAMP '2026-01-01 09:00'),"
      " ('{\"entry\": {\"changes\": 3}}', TIMESTAMP '2026-01-01 09:00'),"
      // Another client's number, and a change addressed to none, telling of
      // this client's messages; only its own number's report counts.
      " ('{\"entry\": [{\"changes\": [{\"value\": {\"metadata\": {\"phone_number_id\": \"PA\"},"
      " \"statuses\": [{\"id\": \"wamid.4\", \"status\": \"read\", \"timestamp\": \"1767261600\"}]}},"
      " {\"value\": {\"statuses\": [{\"id\": \"wamid.4\", \"status\": \"read\", \"timestamp\": \"1767261600\"}]}},"
      " {\"value\": {\"metadata\": {\"phone_number_id\": \" PB \"}, \"statuses\": [{\"id\": \"wamid.4\","
      " \"status\": \"delivered\", \"timestamp\": \"1767265200\"}]}}]}]}', TIMESTAMP '2026-01-01 09:00'),"
      // A send whose phone number id is not known: no report counts.
      " ('{\"entry\": [{\"changes\": [{\"value\": {\"metadata\": {\"phone_number_id\": \"PB\"},"
      " \"statuses\": [{\"id\": \"wamid.5\", \"status\": \"read\", \"timestamp\": \"1767261600\"}]}}]}]}',"
      " TIMESTAMP '2026-01-01 09:00');");
  // The number 10 and the text "10" are one appointment, so seven ids give six states.
  const json states =
      whatsapp_dos_agendamentos(BASE, {json(10), json("10"), json(11), json(12), json(13), json(14), json(15)});
  EXPECT_EQ(states.size(), 6u);
  // Three reports speak of this message. The two "read" ones come from another number and from no
  // number, so only "delivered" counts, and its number matches once " PB " is trimmed. Its time is
  // in epoch seconds: 1767265200 is 11:00 UTC on 1 January 2026.
  EXPECT_EQ(states["14"], json({{"estado", "entregue"}, {"quando", "2026-01-01T11:00:00+00:00"},
                                {"rotulo", "Mensagem entregue no celular do paciente"}}));
  EXPECT_EQ(states["15"]["estado"], "enviada");
  // With no usable report the time is that of the send row, in the database's own form without a
  // zone. Times taken from a report carry an offset, so callers meet both forms.
  EXPECT_EQ(states["15"]["quando"], "2026-01-01 08:00:00");
  EXPECT_EQ(states["10"], json({{"estado", "lida"}, {"quando", "2026-01-01T10:00:00+00:00"}, {"rotulo", "Mensagem lida pelo paciente"}}));
  EXPECT_EQ(states["11"]["estado"], "sem_envio");  // filed under another client's name
  EXPECT_EQ(states["12"]["estado"], "na_fila");    // a failed send, then a pending resend naming it as alias
  EXPECT_EQ(states["12"]["quando"], "2026-01-02 09:30:00");
  // Appointment 13 was never sent and appears only among the aliases of the queued message; that
  // is enough to show it as waiting.
  EXPECT_EQ(states["13"]["estado"], "na_fila");
}

TEST_F(BookingDb, HistoryPagesNewestFirstAndTimelinesRebuildWhatTheRowProves) {
  db::cursor(true, [&](db::Cursor& cur) {
    // The entries have no documents at all, so registrar writes what it is given; deciding whether
    // a change deserves an entry is left to its callers.
    for (int i = 0; i < 41; ++i) registrar(cur, KEY, "regra", "limite_pedidos_abertos", "alterou", "Pedidos", {}, "ana");
    registrar(cur, KEY, "solicitacao", "999999", "pediu", "P-1", {}, PELO_PACIENTE);
    registrar(cur, "_outro", "regra", "x", "alterou");
  });
  // The newest entry of this client is the patient's request, yet the first item is a rule change:
  // without a filter, request entries are left out. That leaves 41, a full page of 40 and one
  // more.
  const json first = listar(BASE);
  EXPECT_EQ(first["itens"].size(), 40u);
  EXPECT_EQ(first["mais"], true);
  EXPECT_EQ(first["itens"][0]["rotulo"], "Regra alterada");
  EXPECT_EQ(first["itens"][0]["feito_por_nome"], "Ana Lima");  // the lowest user id holding the login
  // "proximo" is the id of the last entry on the page, and the next page starts below it. It is
  // also set on the final page, so "mais" is what tells the caller to stop; it is null only when
  // there are no entries.
  const json second = listar(BASE, "", "", false, first["proximo"]);
  EXPECT_EQ(second["itens"].size(), 1u);
  EXPECT_EQ(second["mais"], false);
  EXPECT_EQ(second["proximo"], second["itens"][0]["id"]);
  // Zero and null both mean the default of 40, a negative limit is raised to 1, and a number as
  // text is accepted. Text that is no number raises an error instead of falling back.
  for (const auto& [limite, size] : std::vector<std::pair<json, std::size_t>>{
           {json(0), 40}, {json(), 40}, {json(500), 41}, {json(-5), 1}, {json("2"), 2}})
    EXPECT_EQ(listar(BASE, "", "", false, nullptr, limite)["itens"].size(), size) << limite;
  EXPECT_THROW(listar(BASE, "", "", false, nullptr, "abc"), std::invalid_argument);
  EXPECT_EQ(listar(BASE, "solicitacao")["itens"].size(), 1u);
  // An unknown entity name is ignored as a filter. The flag brings the request entry in, so the
  // count is 41 + 1; the entry of "_outro" is never listed.
  EXPECT_EQ(listar(BASE, "qualquer", "", true, nullptr, 200)["itens"].size(), 42u);
  EXPECT_EQ(listar(BASE, "link")["proximo"], json());

  // A refused request whose events predate the history: both rebuilt, oldest first.
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long id = add_request(range_id(501, 1, "08:00"), 3, "solicitada", "Curativo", "P-9");
  // The refusal is written by SQL because recusar would add a history entry, and this test needs a
  // request whose row is the only evidence. The handling time is set an hour after creation, so
  // the two rebuilt events have a definite order.
  own->exec("UPDATE public.agenda_solicitacao SET situacao = 'recusada', justificativa = 'Sem vaga', tratado_por = 'ana',"
            " tratado_em = created_at + interval '1 hour' WHERE protocolo = 'P-9'");
  const json events = linha_do_tempo(BASE, std::to_string(id));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["acao"], "pediu");
  EXPECT_EQ(events[0]["feito_por"], PELO_PACIENTE);
  EXPECT_EQ(events[0]["reconstruido"], true);
  // Only the start of the text is compared, since the rest depends on the appointment date, which
  // moves with the current day.
  EXPECT_EQ(events[0]["mudancas"][0].get<std::string>().rfind("Curativo para ", 0), 0u);
  EXPECT_EQ(events[1]["acao"], "recusou");
  EXPECT_EQ(events[1]["feito_por_nome"], "Ana Lima");
  EXPECT_EQ(events[1]["mudancas"], json::array({"\u201cSem vaga\u201d"}));
  EXPECT_THROW(linha_do_tempo(BASE, "x"), std::invalid_argument);

  // A request entry written before its end hour was kept is listed with the
  // request's end hour; the stored entry stays as written.
  db::cursor(true, [&](db::Cursor& cur) {
    Documentos docs;
    docs.detalhe = json{{"protocolo", "P-9"}, {"hora", "08:00"}};
    registrar(cur, KEY, "solicitacao", std::to_string(id), "pediu", "P-9", docs, PELO_PACIENTE);
  });
  const json listed = listar(BASE, "solicitacao", std::to_string(id));
  ASSERT_EQ(listed["itens"].size(), 1u);
  EXPECT_EQ(listed["itens"][0]["detalhe"]["hora_fim"], "12:00");
  // The end hour shown above is added while listing: the count of stored entries that have the key
  // is still 0. An entry whose request does not exist has nothing to take it from and is listed
  // without it.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_historico WHERE detalhe ? 'hora_fim'"), 0);
  // The unknown request 999999 leaves its entry without an end hour.
  EXPECT_FALSE(listar(BASE, "solicitacao", "999999")["itens"][0]["detalhe"].contains("hora_fim"));
}

TEST_F(BookingDb, SigtapSearchReadsThePecProcedures) {
  testing::Procedure a;
  a.id = 1;
  a.codigo = "0214010015";
  a.nome = "GLICEMIA CAPILAR";
  a.st_exame = 1;
  a.st_proced = 0;
  testing::Procedure b;
  b.id = 2;
  b.codigo = "0201020033";
  b.nome = "COLETA DE CITOPATOLOGICO";
  // The PEC keeps ages in months and the search returns years: 300 / 12 = 25 and 768 / 12 = 64. A
  // procedure not meant for men is returned as "feminino".
  b.idade_minima_meses = 300;
  b.idade_maxima_meses = 768;
  b.masculino = 0;
  testing::Procedure c = b;
  c.id = 3;
  c.codigo = "1";
  c.nome = "INATIVO";
  c.ativo = false;
  // d copies b, ages included, and only marks them as not applicable. If the flag were ignored the
  // search would return 25 for it instead of null.
  testing::Procedure d = b;
  d.id = 4;
  d.codigo = "2";
  d.nome = "CURATIVO";
  d.idade_aplicavel = false;
  d.masculino = 1;
  for (const auto& p : {a, b, c, d}) testing::write_procedure(pec->name(), p);
  const json all = procurar_no_sigtap(BASE);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], json({{"codigo", "0201020033"}, {"nome", "COLETA DE CITOPATOLOGICO"}, {"grupo", "Procedimentos clínicos"},
                          {"subgrupo", ""}, {"e_exame", false}, {"e_bucal", false}, {"idade_minima", 25},
                          {"idade_maxima", 64}, {"sexo", "feminino"}}));
  EXPECT_EQ(all[1]["idade_minima"], json());  // ages that do not apply are ignored
  EXPECT_EQ(procurar_no_sigtap(BASE, "  GLICEMIA ").size(), 1u);
  EXPECT_EQ(procurar_no_sigtap(BASE, "", "exame").size(), 1u);
  EXPECT_EQ(procurar_no_sigtap(BASE, "", "procedimento").size(), 2u);
  // The type filter is matched exactly: "Exame" with a capital is not recognised, and an
  // unrecognised filter is dropped, so all three come back instead of one.
  EXPECT_EQ(procurar_no_sigtap(BASE, "", "Exame").size(), 3u);
  // A limit of 0 is raised to 1 here, unlike in the history list, where 0 means the default page
  // size.
  EXPECT_EQ(procurar_no_sigtap(BASE, "", "", 0).size(), 1u);
  // A client with no PEC connection raises an error, so it cannot be mistaken for a search without
  // matches.
  EXPECT_THROW(procurar_no_sigtap("sem_cliente"), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::booking

namespace quorvel::booking {
namespace {

std::string day_text(int days) {
  // The date comes from the database because the requests are inserted with CURRENT_DATE plus
  // days. Taking it from this process could give another day near midnight or in another time
  // zone.
  return (*db::fetch_one("SELECT (CURRENT_DATE + $1::int)::text AS d", {days}))["d"].get<std::string>();
}

// Runs an INSERT ... RETURNING id and commits it.
long long insert_id(const std::string& sql, const db::Params& params) {
  long long id = 0;
  db::cursor(true, [&](db::Cursor& cur) { id = (*cur.execute(sql, params).fetchone())["id"].get<long long>(); });
  return id;
}

// One request of the citizen on a range, `days` from today, registered `order` minutes after a fixed moment.
long long add_reconciled_request(long long id_vaga, long long id_servico, long long id_cidadao, int days, const char* situacao,
                                 std::optional<long long> agendado, const std::string& responsavel_hash = "",
                                 const std::string& responsavel_mascara = "") {
  // The number of days drives three columns: the appointment date, the protocol and the creation
  // time. With 14 days and "confirmada" the protocol is R-14confirmada, created at 00:14. Because
  // the situation is part of the protocol, two requests on the same day in different situations do
  // not collide.
  return insert_id(
              "INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_servico, id_cidadao, data_atendimento,"
              " hora_inicio, hora_fim, tipo, servico_nome, situacao, tratado_por, tratado_em, pec_agendado_id, pec_agendado_em,"
              " responsavel_cpf_hash, responsavel_cpf_mascara, created_at)"
              " VALUES ($1, 'R-' || $5::int || $6, $2, $3, $4, CURRENT_DATE + $5::int, '08:00', '12:00', 'consulta', 'Curativo', $6,"
              " CASE WHEN $6 = 'confirmada' THEN 'Agenda do PEC' ELSE '' END,"
              " CASE WHEN $6 = 'confirmada' THEN TIMESTAMPTZ '2020-01-01 10:00+00' END,"
              " $7::bigint, CASE WHEN $7::bigint IS NOT NULL THEN (CURRENT_DATE + $5::int) + TIME '08:00' END, $8, $9,"
              " TIMESTAMPTZ '2020-01-01 00:00+00' + $5::int * interval '1 minute') RETURNING id",
              {KEY, id_vaga, id_servico, id_cidadao, days, situacao, agendado, responsavel_hash, responsavel_mascara});
}

TEST_F(BookingDb, ReconciliationConfirmsRetimesAndReturnsRequestsFromAHandMadePec) {
  testing::write_booking_agenda(pec->name(), agenda());
  projetar_vagas(BASE);
  const long long seg = range_id(501, 1, "08:00");
  const long long s = service("Curativo");
  salvar_configuracao(BASE, 101, json::array({{{"faixas", {seg}}, {"vagas", 3}, {"servicos", {s}}}}), "ana");

  // The citizen is registered twice in the PEC: an old inactive record
  // (where one appointment was booked) and the active one with a birth date.
  const std::string cpf = "52998224725", guardian = "11144477735";
  // The old record has no birth date and is inactive, but it has its own chart. Searching only the
  // active record would miss the appointment booked on the old one.
  const auto old_record = testing::write_pec_citizen(pec->name(), {cpf, std::nullopt, 0, "", ""});
  const auto record = testing::write_pec_citizen(pec->name(), {cpf, std::string("1990-05-21"), 1, "", ""});
  testing::write_pec_citizen(pec->name(), {guardian, std::string("1960-01-02"), 1, "", ""});
  // The typed birth date is one day off the one in the PEC, so the correction can be seen. The CPF
  // itself is not stored, only a hash tied to the client and a mask, so the PEC record has to be
  // matched through the same hash.
  const long long citizen =
      insert_id("INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo)"
                      " VALUES ($1, $2, $3, 'JOANA', DATE '1990-05-20', 'feminino') RETURNING id",
                      {KEY, auth::cpf_hash(json(KEY), json(cpf)), auth::cpf_mascara(json(cpf))});

  auto appointment = [&](int days, const char* hora, int situacao, long long prontuario) {
    testing::Appointment a;
    a.lotacao = 501;
    a.dia = day_text(days);
    a.hora = hora;
    a.situacao = situacao;
    a.prontuario = prontuario;
    return testing::write_appointment(pec->name(), a);
  };
  // This appointment hangs on the old record's chart, and the waiting request can only be
  // confirmed by it if all registrations with the same CPF are searched.
  const long long a1 = appointment(7, "09:00", 0, old_record.prontuario);
  appointment(7, "10:00", 0, record.prontuario);  // free, but the refused request is never served
  const long long b1 = appointment(14, "08:00", 4, record.prontuario);   // cancelled in the PEC
  // c1 is still valid in the PEC, only on day 22 while the request is for day 21. c2 lies on the
  // wished day, so the run has to move the request from one appointment to the other without
  // setting it back to waiting.
  const long long c1 = appointment(22, "08:00", 0, record.prontuario);   // moved off the wished day
  const long long c2 = appointment(21, "10:00", 1, record.prontuario);

  const long long waiting = add_reconciled_request(seg, s, citizen, 7, "solicitada", std::nullopt,
                                                   auth::cpf_hash(json(KEY), json(guardian)), auth::cpf_mascara(json(guardian)));
  const long long cancelled = add_reconciled_request(seg, s, citizen, 14, "confirmada", b1);
  const long long moved = add_reconciled_request(seg, s, citizen, 21, "confirmada", c1);
  const long long refused = add_reconciled_request(seg, s, citizen, 7, "recusada", std::nullopt);
  const long long history_before = count("SELECT COUNT(*) AS n FROM public.agenda_historico");

  // An unreadable PEC fails the run before any status is written.
  db::execute("UPDATE public.rl_integrador_municipio SET active = FALSE WHERE descricao = 'e-SUS APS'");
  // The failure has to reach the caller. If an unreadable PEC were taken for one without
  // appointments, both confirmed requests would be returned to waiting although nothing was
  // cancelled.
  EXPECT_THROW(sincronizar_com_pec(BASE), std::exception);
  db::execute("UPDATE public.rl_integrador_municipio SET active = TRUE WHERE descricao = 'e-SUS APS'");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_solicitacao WHERE situacao = 'confirmada'"), 2);

  const auto result = sincronizar_com_pec(BASE);
  // "confirmadas" holds newly confirmed and re-timed requests together. They are compared as a set
  // because their order is not part of what the test fixes.
  EXPECT_EQ(std::set<long long>(result.confirmadas.begin(), result.confirmadas.end()),
            (std::set<long long>{waiting, moved}));
  EXPECT_EQ(result.revertidas, std::vector<long long>{cancelled});

  // The active registration is linked and its birth date replaces the typed one; the guardian is confirmed.
  const auto c = *db::fetch_one("SELECT pec_cidadao_id, dt_nascimento::text AS nasc, idade_conferida_pec"
                                " FROM public.agenda_cidadao WHERE id = $1", {citizen});
  EXPECT_EQ(c["pec_cidadao_id"], record.cidadao);
  EXPECT_EQ(c["nasc"], "1990-05-21");
  EXPECT_EQ(c["idade_conferida_pec"], true);
  const auto g = *db::fetch_one("SELECT responsavel_dt_nascimento::text AS nasc, responsavel_conferido_pec AS ok"
                                " FROM public.agenda_solicitacao WHERE id = $1", {waiting});
  EXPECT_EQ(g["nasc"], "1960-01-02");
  EXPECT_EQ(g["ok"], true);

  auto row = [](long long id) {
    return *db::fetch_one("SELECT situacao, pec_agendado_id, to_char(pec_agendado_em, 'YYYY-MM-DD HH24:MI') AS em,"
                          " tratado_por, tratado_em IS NOT NULL AS tratado FROM public.agenda_solicitacao WHERE id = $1",
                          {id});
  };
  EXPECT_EQ(plain(row(waiting)), plain(json({{"situacao", "confirmada"}, {"pec_agendado_id", a1},
                                             {"em", day_text(7) + " 09:00"}, {"tratado_por", "Agenda do PEC"},
                                             {"tratado", true}})));
  // Going back to waiting clears the appointment, its time, the handler and the handling date, so
  // the row looks as if it had never been confirmed. Only the history still names the cancelled
  // appointment.
  EXPECT_EQ(plain(row(cancelled)), plain(json({{"situacao", "solicitada"}, {"pec_agendado_id", nullptr}, {"em", nullptr},
                                               {"tratado_por", ""}, {"tratado", false}})));
  EXPECT_EQ(plain(row(moved)), plain(json({{"situacao", "confirmada"}, {"pec_agendado_id", c2},
                                           {"em", day_text(21) + " 10:00"}, {"tratado_por", "Agenda do PEC"},
                                           {"tratado", true}})));
  EXPECT_EQ(row(refused)["situacao"], "recusada");

  // One entry per change, by the PEC, each with its appointment trail.
  std::map<long long, db::Row> entries;
  // The map keeps one entry for each request, so a second entry for the same request would replace
  // the first unseen. The total checked after the second run, three more than before, closes that
  // gap.
  for (auto& e : db::fetch_all("SELECT entidade_id, acao, feito_por, detalhe FROM public.agenda_historico"
                               " WHERE entidade = 'solicitacao' ORDER BY id"))
    entries[std::stoll(e["entidade_id"].get<std::string>())] = e;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[waiting]["acao"], "confirmado_pec");
  EXPECT_EQ(entries[waiting]["detalhe"]["agendado_id"], a1);
  EXPECT_EQ(entries[waiting]["detalhe"]["agendado_anterior"], nullptr);
  EXPECT_EQ(entries[waiting]["detalhe"]["quando"].get<std::string>().substr(0, 16), day_text(7) + "T09:00");
  EXPECT_EQ(entries[moved]["acao"], "remarcado_pec");
  EXPECT_EQ(entries[moved]["detalhe"]["agendado_anterior"], c1);
  EXPECT_EQ(entries[moved]["detalhe"]["agendado_id"], c2);
  EXPECT_EQ(plain(entries[cancelled]["detalhe"]),
            plain(json({{"agendado_anterior", b1}, {"motivo", "o agendamento do PEC foi cancelado ou excluído"}})));
  for (auto& [id, e] : entries) EXPECT_EQ(e["feito_por"], "Agenda do PEC");

  // The panel shows the PEC appointments found.
  EXPECT_EQ(result.achados.size(), 2u);
  EXPECT_EQ(plain(result.achados.at(waiting)),
            plain(json({{"agendado_id", a1}, {"quando", day_text(7) + "T09:00"}, {"profissional", "ANA ENFERMEIRA"},
                        {"unidade", "UBS Centro"}, {"situacao", "Agendado"}, {"vale", true},
                        {"mesmo_profissional", true}, {"mesma_data", true}})));
  EXPECT_EQ(result.achados.at(moved)["situacao"], "Cidadão presente na unidade");

  // A second run changes nothing and records nothing.
  const auto again = sincronizar_com_pec(BASE);
  EXPECT_TRUE(again.confirmadas.empty());
  EXPECT_TRUE(again.revertidas.empty());
  EXPECT_EQ(again.achados.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM public.agenda_historico"), history_before + 3);
  // One citizen's run reads only that citizen's requests.
  EXPECT_TRUE(sincronizar_com_pec(BASE, citizen + 1000).achados.empty());
}

}  // namespace
}  // namespace quorvel::booking
