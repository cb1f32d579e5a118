// The citizen side of the booking agenda against a real own database and a
// hand-made PEC: identification against the PEC registration, the guardian
// check with its attempt counters (per minor and per guardian's CPF), badges
// of both forms, the calendar, the registration's brakes, its locking under
// 32 concurrent citizens and a protocol drawn twice.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <barrier>
#include <thread>
#include <vector>

#include "auth/person_keys.hpp"
#include "booking/calendar.hpp"
#include "booking/citizen.hpp"
#include "support/at_once.hpp"
#include "booking/offer.hpp"
#include "booking/pec_agenda.hpp"
#include "booking/registration.hpp"
#include "booking/rules_links.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/sessions.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/clocks_apart.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_booking.hpp"

namespace quorvel::booking {
namespace {

// Runs the booking functions against two PostgreSQL databases made once for the suite: own holds
// the agenda and its e-SUS connection row points at pec, where registrations are looked up. SetUp
// empties the tables before each test; the test then writes its citizens and offers through the
// fixture's helpers, calls a booking function, and checks the returned JSON, the stored rows or
// both. Refusals are mostly compared by their code, through codigo_de. The protocol generator, the
// settings cache and the PEC pools outlive a single test, so SetUp and TearDown reset them.
constexpr const char* BASE = "cidade";
// The form of the client's name stored in the base columns. Rows inserted by SQL here must carry
// it, while the booking functions are given BASE and find the same rows; a row written with BASE
// itself would not match them.
constexpr const char* KEY = "_cidade";
// 529.982.247-25 and 111.444.777-35 are valid CPFs.
constexpr const char* CPF_ADULTO = "529.982.247-25";
// Bare digits, because this constant is also written into the PEC registration as it stands. Some
// cases type the same CPF with its punctuation, which must lead to the same person and the same
// hash.
constexpr const char* CPF_RESPONSAVEL = "11144477735";
// The minor's own CPF. Tests that give a minor the hash of it can then check that a minor is not
// accepted as their own guardian.
constexpr const char* CPF_ADULTO_PROPRIO = "390.533.447-05";

// An INSERT ... RETURNING id, committed.
long long inserted(const std::string& sql, const db::Params& params) {
  long long id = 0;
  // The statement has to return a row with an id column, since the fetched row is dereferenced
  // directly. The id is copied out inside the callback, while the cursor is still open.
  db::cursor(true, [&](db::Cursor& cur) { id = (*cur.execute(sql, params).fetchone())["id"].get<long long>(); });
  return id;
}

// Turns a call into one comparable word: the refusal's code, or "ok" when it returns. Only
// SolicitacaoRecusada is caught; another exception, such as a database error, passes through and
// fails the test instead of being taken for a refusal.
std::string codigo_de(const std::function<void()>& f) {
  try {
    f();
  } catch (const SolicitacaoRecusada& e) {
    return e.codigo;
  }
  return "ok";
}

class CitizenDb : public ::testing::Test {
protected:
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and only borrowed
  // by the tests. As they are shared, a change of schema or data made by one test stays unless
  // SetUp undoes it.
  static inline testing::OwnDatabase* own = nullptr;
  static inline testing::PecDatabase* pec = nullptr;
  static inline testing::ScopedEnv* secret = nullptr;

  static void SetUpTestSuite() {
    // Set before the databases and the schema are made and removed after both are gone, so the
    // variable holds for the whole life of the suite.
    secret = new testing::ScopedEnv("QUORVEL_V2_SECRET_KEY", "segredo-da-agenda");
    own = new testing::OwnDatabase("qcit");
    pec = new testing::PecDatabase("qcitpec");
    testing::add_booking_citizen_tables(pec->name());
    own->set_schema_version();
    {
      db::SchemaMigrationScope scope;
      settings::ensure_config_table();
      db::detail::_prepare_esus_conexao_schema();
      db::detail::_prepare_agenda_schema();
      db::detail::_prepare_publico_schema();
      db::detail::_prepare_publico_sessao_schema();
      testing::create_client_core_tables(BASE);
    }
    const json s = pec->settings(true);
    // Points the own database's e-SUS connection at the PEC fixture and makes it active. This is
    // an UPDATE, so it relies on the 'e-SUS APS' row being there already; with no such row it
    // would change nothing and raise no error.
    db::execute("UPDATE public.rl_integrador_cidade SET host = $1, port = $2, sslmode = $3, dbname = $4,"
                " username = $5, password = $6, active = TRUE WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>()});
  }
  static void TearDownTestSuite() {
    // The pools are closed before the databases go, because PostgreSQL does not drop a database
    // while a session is still connected to it.
    pec::fechar_tudo();
    delete pec;
    delete own;
    delete secret;
  }
  void SetUp() override {
    // Takes out a generator left by an earlier test. One of them captures a local counter by
    // reference, so it must not be called after that test has returned.
    detail::_definir_protocolo(nullptr);
    // Removes the limits a test may have set, such as the one of only_the_minors_limit. The cache
    // is cleared after the delete; in the other order a read in between could bring the old limit
    // back.
    db::execute("DELETE FROM public.quorvel_cargas_config WHERE config_key LIKE 'limite_publico_%'");
    settings::detail::_clear_config_cache();
    // Rows that refer to others go first: requests and period links before periods, services,
    // slots and citizens. The history table is guarded by a trigger, which is switched off just
    // for its delete and on again at once, so the tests themselves run with the guard in force.
    own->exec(
        "DELETE FROM public.agenda_acesso_log; DELETE FROM public.agenda_solicitacao;"
        " DELETE FROM public.agenda_periodo_servico; DELETE FROM public.agenda_vaga_periodo;"
        " DELETE FROM public.agenda_servico; DELETE FROM public.agenda_vaga; DELETE FROM public.agenda_regra;"
        " DELETE FROM public.agenda_cidadao; DELETE FROM public.publico_tentativa; DELETE FROM public.publico_sessao;"
        " ALTER TABLE public.agenda_historico DISABLE TRIGGER agenda_historico_protegido;"
        " DELETE FROM public.agenda_historico;"
        " ALTER TABLE public.agenda_historico ENABLE TRIGGER agenda_historico_protegido;");
    pec->exec("DELETE FROM tb_prontuario; DELETE FROM tb_cidadao;");
  }
  void TearDown() override {
    detail::_definir_protocolo(nullptr);
    pec::fechar_tudo();
  }

  // The query must name its result n and return a single row; an aggregate does so even when
  // nothing matches. The callers cast to int so that the value reads back as a plain number.
  static long long count(const std::string& sql) { return (*db::fetch_one(sql))["n"].get<long long>(); }
  // The guardian's CPF held to a limit no test of one minor reaches, so that
  // the minor's own count of failures alone decides.
  static void only_the_minors_limit() {
    // The first number is the limit: 1000 tries on one guardian's CPF, far more than the 64 the
    // largest of these tests makes. Clearing the cache afterwards makes the next call read the new
    // value instead of one already loaded.
    settings::set_config_value("limite_publico_agenda_cpf", "1000,3600,900");
    settings::detail::_clear_config_cache();
  }

  // One slot range on today's weekday with `vagas` places from today on,
  // serving one new service; {slot, period, service}.
  struct Offer {
    long long vaga, periodo, servico;
  };
  static Offer offer(int vagas, long long lotacao = 1, const char* inicio = "08:00", const char* servico = "Enfermeiro",
                     long long unidade = 10) {
    // Today's weekday is used so that a date exactly 7 days on always falls on the slot's day and
    // is also the first date the lead allows. pedido_para counts on this.
    const int dia = weekday_of(hoje());
    Offer o{};
    o.vaga = inserted("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, pec_unidade_id,"
                             " profissional, unidade, cbo, dia_semana, hora_inicio, hora_fim) VALUES ($1, $2, 7, $3,"
                             " 'Ana Lima', 'UBS Centro', 'ENFERMEIRO', $4, $5, '12:00') RETURNING id",
                             {KEY, lotacao, unidade, dia, inicio});
    // The period starts on the database's own date and has no end, so it stays open for the whole
    // booking window. Its vagas is the number of places on each date, not a total for the period.
    o.periodo = inserted("INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas) VALUES ($1, $2,"
                                " CURRENT_DATE, $3) RETURNING id",
                                {KEY, o.vaga, vagas});
    // A service is looked up by name before it is created, so two offers with the same name share
    // one service. The calendar test needs this to merge the slots of two professionals, and the
    // interval test to move a request from one slot to the other.
    auto existing = db::fetch_one("SELECT id FROM public.agenda_servico WHERE base = $1 AND nome = $2", {KEY, servico});
    o.servico = existing ? (*existing)["id"].get<long long>()
                         : inserted("INSERT INTO public.agenda_servico (base, tipo, nome) VALUES ($1, 'consulta', $2) RETURNING id",
                                    {KEY, servico});
    db::execute("INSERT INTO public.agenda_periodo_servico (base, id_periodo, id_servico) VALUES ($1, $2, $3)",
                {KEY, o.periodo, o.servico});
    return o;
  }
  // The hash may be any text where the test never compares it with a CPF; only a test that offers
  // the minor's own CPF as the guardian's needs a real one. The default birth date makes an adult,
  // who needs no guardian.
  static long long citizen(const std::string& cpf_hash, const std::string& nascimento = "1990-05-20") {
    return inserted("INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo,"
                           " telefone) VALUES ($1, $2, '***.982.247-**', 'JOANA PEREIRA', $3::date, 'feminino',"
                           " '11987654321') RETURNING id",
                           {KEY, cpf_hash, nascimento});
  }
  static Pedido pedido_para(const Offer& o, const std::string& dispositivo = "") {
    Pedido p;
    p.data_atendimento = iso(hoje() + std::chrono::days(7));
    p.id_servico = o.servico;
    p.dispositivo = dispositivo;
    return p;
  }
  // A request made an hour ago, so the pace brake lets the next one through.
  static void earlier_request(long long id_cidadao, const Offer& o, const std::string& dia, const char* situacao,
                              const std::string& dispositivo = "", const char* quando = "1 hour") {
    // The counter is static so that each protocol stays different through the whole run, also when
    // one case adds a dozen requests. The insert goes straight to the table, past every brake, and
    // the date of care (dia) is independent of how long ago the request was made (quando).
    static int n = 0;
    db::execute("INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, id_servico,"
                " data_atendimento, situacao, dispositivo, created_at) VALUES ($1, $2, $3, $4, $5, $6::date, $7, $8,"
                " NOW() - $9::interval)",
                {KEY, "AG-OLD-" + std::to_string(++n), o.vaga, id_cidadao, o.servico, dia, situacao, dispositivo,
                 quando});
  }
};

// ------------------------------------------------------------------ identification

TEST_F(CitizenDb, IdentificationChecksWhoTheCitizenIsAgainstThePecRegistration) {
  // One citizen with a birth date on record and one without. The first must match in both name and
  // date; for the second there is nothing to compare, so another name is accepted and
  // idade_conferida_pec comes back false.
  testing::write_pec_citizen(pec->name(), {"52998224725", std::string("1990-05-20"), 1, "JOANA PEREIRA", "F"});
  testing::write_pec_citizen(pec->name(), {"11144477735", std::nullopt, 1, "PAULO SEM DATA", "M"});
  struct Case {
    const char* nome;
    const char* cpf;
    const char* nascimento;
    const char* esperado;
    bool conferida;
  } cases[] = {
      {"Joana  Pereira", CPF_ADULTO, "1990-05-20", "ok", true},
      {"Joana Pereira", "529.982.247-25", "1990-05-21", "dados_nao_conferem", false},
      {"Maria Pereira", CPF_ADULTO, "1990-05-20", "dados_nao_conferem", false},
      {"Joana Pereira", CPF_ADULTO, "", "dados_nao_conferem", false},
      // Without a birth date on record the typed one is used, and the typed name is not compared.
      {"Outro Nome", "111.444.777-35", "1980-01-02", "ok", false},
      {"Outro Nome", "111.444.777-35", "", "nascimento_ausente", false},
      {"Sem Cadastro", "123.456.789-09", "1990-01-01", "sem_cadastro_pec", false},
      {"Joana Pereira", "529.982.247-26", "1990-05-20", "cpf_invalido", false},
      {"Joana", CPF_ADULTO, "1990-05-20", "nome_incompleto", false},
      // characters are counted, not bytes: four characters with a space are refused however they are written
      {"Jo A", CPF_ADULTO, "1990-05-20", "nome_incompleto", false},
      {"Jó A", CPF_ADULTO, "1990-05-20", "nome_incompleto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nome) + " " + c.cpf + " " + c.nascimento);
    // Counted again for each case, because accepted cases add rows as the loop goes on and a
    // refusal is measured against the count just before it.
    const long long before = count("SELECT COUNT(*)::int AS n FROM public.agenda_cidadao");
    Identificacao d;
    d.cpf = c.cpf;
    d.nome = c.nome;
    d.dt_nascimento = c.nascimento;
    d.telefone = "(11) 98765-4321";
    d.consentimento = true;
    d.consentimento_versao = "2026-09-26";
    json result;
    const std::string got = codigo_de([&] { result = identificar_paciente(BASE, d); });
    EXPECT_EQ(got, c.esperado);
    if (got != "ok") {
      EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_cidadao"), before) << "a refusal writes nothing";
      continue;
    }
    EXPECT_EQ(result["cracha"].get<std::string>().size(), 43u);
    EXPECT_EQ(result["paciente"]["idade_conferida_pec"], c.conferida);
    EXPECT_EQ(result["paciente"]["telefone"], "11987654321");
    // The badge just issued is resolved again, which ties identificar_paciente to
    // paciente_do_cracha: both must lead to the same stored citizen.
    const auto back = paciente_do_cracha(BASE, result["cracha"]);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["id"], result["paciente"]["id"]);
  }
  // The PEC name and sex win; a second identification keeps the same row.
  const auto row = db::fetch_one("SELECT nome, sexo, cpf_mascara, consentimento_versao FROM public.agenda_cidadao"
                                 " WHERE cpf_hash = $1",
                                 {auth::cpf_hash(json(BASE), json(CPF_ADULTO))});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["nome"], "JOANA PEREIRA");
  EXPECT_EQ((*row)["sexo"], "feminino");
  EXPECT_EQ((*row)["cpf_mascara"], "***.982.247-**");
  // Of the eleven cases two are accepted, one for each registered CPF, which gives two rows.
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_cidadao"), 2);
}

// The PEC reads of an anonymous caller take a place of its client's
// anonymous callers: with that share taken the identification is refused at
// once as busy (nothing written), and the units of a service come at once
// without their addresses; the place given back, both are served again.
TEST_F(CitizenDb, AnonymousReadsPastTheirShareAreRefusedAtOnce) {
  testing::write_pec_citizen(pec->name(), {"52998224725", std::string("1990-05-20"), 1, "JOANA PEREIRA", "F"});
  // Replaces unit 20 with one that has a full address, so that the blank address below can only
  // mean that the PEC was not read, and the same unit shows it once the place is free.
  pec->exec("DELETE FROM tb_unidade_saude WHERE co_seq_unidade_saude = 20;"
            " INSERT INTO tb_unidade_saude (co_seq_unidade_saude, no_unidade_saude, nu_cnes, st_ativo, ds_logradouro,"
            " nu_numero, no_bairro) VALUES (20, 'UBS Centro', '1234567', 1, 'Rua A', '10', 'Centro')");
  const Offer o = offer(3, 1, "08:00", "Enfermeiro", 20);
  Identificacao d;
  d.cpf = CPF_ADULTO;
  d.nome = "Joana Pereira";
  d.dt_nascimento = "1990-05-20";
  d.telefone = "(11) 98765-4321";
  d.consentimento = true;
  d.consentimento_versao = "2026-09-26";
  // One anonymous caller per client, held by another request.
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{16, 6, 4, 8, 1, 2});
  // While this object lives, the calls of this test count as those of an anonymous caller and
  // compete for the client's anonymous share. The place held below belongs to a different caller
  // of the same client.
  const pec::ChamadaAnonima citizen("10.2.2.2");
  {
    // The place is taken on a helper thread that is joined at once, but the unique_ptr outside
    // keeps it until the block closes. So what refuses the identification is a held place and not
    // a race with a running request, and the result is the same on every run.
    std::unique_ptr<pec::LugarNaFila> other;
    std::thread([&] { other = std::make_unique<pec::LugarNaFila>(BASE, MODULO_PEC, pec::Anonimo{"10.3.3.3"}); })
        .join();
    try {
      identificar_paciente(BASE, d);
      ADD_FAILURE() << "identified past the anonymous share";
    } catch (const pec::EsusOcupado& e) {
      EXPECT_EQ(e.what(), std::string(pec::MENSAGEM_SERVIDOR_OCUPADO));
    }
    EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_cidadao"), 0);
    // Here a busy PEC is not a refusal: the unit comes from the agenda's own rows and is still
    // listed, with only the address left empty.
    const json unidades = unidades_do_servico(BASE, json(o.servico));
    ASSERT_EQ(unidades.size(), 1u);
    EXPECT_EQ(unidades[0]["endereco"], "");
  }
  // Zero shows both that the other caller's place came back at the end of the block and that the
  // refused calls kept none. A place kept by a refusal would shut out later citizens, as there is
  // just one.
  EXPECT_EQ(pec::detail::_lugares_anonimos_do_cliente(BASE), 0);
  EXPECT_EQ(codigo_de([&] { identificar_paciente(BASE, d); }), "ok");
  EXPECT_EQ(unidades_do_servico(BASE, json(o.servico))[0]["endereco"], "Rua A, 10, Centro");
}

TEST_F(CitizenDb, GuardianMustBeAnAdultOfTheMunicipalityAndGuessingIsLimited) {
  only_the_minors_limit();
  testing::write_pec_citizen(pec->name(), {CPF_RESPONSAVEL, std::string("1970-03-04"), 1, "CARLOS RESPONSAVEL", "M"});
  const long long menor =
      citizen(auth::cpf_hash(json(BASE), json(CPF_ADULTO_PROPRIO)), iso(hoje() - std::chrono::days(365 * 10)));
  const long long adulto = citizen("hash-adulto");
  // An adult answers for themself whatever guardian fields come.
  const json own_contact = validar_contato(BASE, json(adulto), Responsavel{"x", "1", "2", "3"});
  EXPECT_EQ(own_contact["responsavel_proprio"], true);
  EXPECT_EQ(own_contact["responsavel_nome"], "JOANA PEREIRA");

  struct Case {
    // The fields are name, CPF, phone and birth date, in that order. Each refused row has one
    // thing wrong that its code names. Only the wrong birth date, 5 March for 4 March, gets as far
    // as a mismatch with the PEC; the refusals on form are not counted, which the tally after the
    // loop depends on.
    Responsavel r;
    const char* esperado;
  } cases[] = {
      {{"Carlos", CPF_RESPONSAVEL, "11988887777", "1970-03-04"}, "responsavel_nome"},
      {{"Zé A", CPF_RESPONSAVEL, "11988887777", "1970-03-04"}, "responsavel_nome"},
      {{"Carlos Responsavel", "111.444.777-36", "", ""}, "responsavel_cpf"},
      {{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", ""}, "responsavel_nascimento"},
      {{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", "2999-01-01"}, "responsavel_nascimento"},
      {{"Carlos Responsavel", CPF_RESPONSAVEL, "0119888", "1970-03-04"}, "responsavel_telefone"},
      {{"Carlos Responsavel", CPF_ADULTO_PROPRIO, "11988887777", "1970-03-04"}, "responsavel_cpf"},
      {{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", "1970-03-05"}, "responsavel_nao_confere"},
      {{"Carlos  Responsável", "111.444.777-35", "(11) 98888-7777", "1970-03-04"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.esperado);
    json contato;
    EXPECT_EQ(codigo_de([&] { contato = validar_contato(BASE, json(menor), c.r); }), c.esperado);
    // A refused call never assigns contato, so its fields can be read only after an "ok".
    if (std::string(c.esperado) != "ok") continue;
    EXPECT_EQ(contato["responsavel_nome"], "CARLOS RESPONSAVEL");
    EXPECT_EQ(contato["responsavel_cpf_hash"], auth::cpf_hash(json(BASE), json(CPF_RESPONSAVEL)));
    EXPECT_EQ(contato["responsavel_cpf_mascara"], "***.444.777-**");
    EXPECT_EQ(contato["responsavel_conferido_pec"], true);
    EXPECT_EQ(contato["responsavel_proprio"], false);
  }
  // The match left the mismatch before it counted: five more make six in the hour, which block the
  // citizen, even with the right data.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(codigo_de([&] { validar_contato(BASE, json(menor), {"Outro Nome", CPF_RESPONSAVEL, "11988887777", "1970-03-04"}); }),
              "responsavel_nao_confere");
  // The data is right this time, so the code can only come from the count: one mismatch in the
  // table and five in the loop make the six that start the lockout.
  EXPECT_EQ(codigo_de([&] { validar_contato(BASE, json(menor), {"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", "1970-03-04"}); }),
            "limite_do_responsavel");
}

// 64 wrong guardians for one minor released at once: 6 are checked against
// the PEC (5 mismatches allowed, the sixth starts the lockout), as 6 in a
// row are; the other 58 are refused unchecked.
TEST_F(CitizenDb, GuardianGuessesReleasedAtOnceMeetTheBoundOfGuessesInARow) {
  only_the_minors_limit();
  testing::write_pec_citizen(pec->name(), {CPF_RESPONSAVEL, std::string("1970-03-04"), 1, "CARLOS RESPONSAVEL", "M"});
  const long long menor =
      citizen(auth::cpf_hash(json(BASE), json(CPF_ADULTO_PROPRIO)), iso(hoje() - std::chrono::days(365 * 10)));
  // A try is counted as it enters, before the PEC has answered, so overlapping tries see one
  // another. If it were counted only after the answer, many of the 64 could pass while the count
  // was still low. The answers must add up: 6 checked and 58 refused.
  const auto answers = testing::at_once(64, [&](int) {
    return codigo_de([&] { validar_contato(BASE, json(menor), {"Outro Nome", CPF_RESPONSAVEL, "11988887777", "1970-03-04"}); });
  });
  EXPECT_EQ(testing::answered(answers, "responsavel_nao_confere"), 6);
  EXPECT_EQ(testing::answered(answers, "limite_do_responsavel"), 58);
}

// A minor's guardian guesses with matching guardians between them (any adult
// matches with their own data): a match never clears the mismatches before
// it, so 6 mismatches are checked in the window whatever comes between; the
// real guardian gets the guardian's record while under the limit and the
// wait once the lockout is in force. W: a wrong guardian, M: the real one.
TEST_F(CitizenDb, MatchesBetweenGuardianGuessesNeverClearTheirCount) {
  only_the_minors_limit();
  testing::write_pec_citizen(pec->name(), {CPF_RESPONSAVEL, std::string("1970-03-04"), 1, "CARLOS RESPONSAVEL", "M"});
  const Responsavel errado{"Outro Nome", CPF_RESPONSAVEL, "11988887777", "1970-03-04"};
  const Responsavel certo{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", "1970-03-04"};
  // The whole contact a match must return. telefone is the phone stored for the minor, not the
  // guardian's, and the guardian's CPF appears only as a hash and a mask.
  const json registro = {{"telefone", "11987654321"},
                         {"responsavel_nome", "CARLOS RESPONSAVEL"},
                         {"responsavel_cpf_hash", auth::cpf_hash(json(BASE), json(CPF_RESPONSAVEL))},
                         {"responsavel_cpf_mascara", "***.444.777-**"},
                         {"responsavel_telefone", "11988887777"},
                         {"responsavel_dt_nascimento", "1970-03-04"},
                         {"responsavel_conferido_pec", true},
                         {"responsavel_proprio", false}};
  std::string rodadas;  // 10 rounds of 5 wrong guardians, then the real one
  for (int i = 0; i < 10; ++i) rodadas += "WWWWWM";
  const struct {
    std::string tentativas;
    long long conferidas;  // mismatches checked against the PEC
    long long aceitas;     // the real guardian let through
  } casos[] = {
      {rodadas, 6, 1},         // 5 W, M (entering sixth, given back), W (the sixth): 53 refused after
      {"MWMWMWWWMWM", 6, 4},    // the M after the fifth W enters sixth and is still checked
      {"WWWWWWM", 6, 0},
      {"MMMMMMMMMM", 0, 10},   // the real guardian alone is never refused
  };
  const long long menor =
      citizen(auth::cpf_hash(json(BASE), json(CPF_ADULTO_PROPRIO)), iso(hoje() - std::chrono::days(365 * 10)));
  // For MWMWMWWWMWM: the first three real guardians pass between three mismatches, two more make
  // five, the fourth real one enters sixth, matches and gives its try back, the next wrong one is
  // the sixth mismatch, and the last real one has to wait. That gives 6 checked and 4 accepted.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.tentativas);
    // The sequences share one minor, so the counters are emptied before each; otherwise the
    // lockout left by the first would refuse all of the next.
    own->exec("DELETE FROM public.publico_tentativa");
    long long conferidas = 0, aceitas = 0;
    for (char t : c.tentativas) {
      json contato;
      const std::string r = codigo_de([&] { contato = validar_contato(BASE, json(menor), t == 'W' ? errado : certo); });
      conferidas += r == "responsavel_nao_confere";
      if (r == "ok") {
        ++aceitas;
        // The whole record is compared on each match, so a guardian let through late in the
        // sequence must get the same contact as the first.
        EXPECT_EQ(contato, registro);
      } else {
        EXPECT_TRUE(r == "responsavel_nao_confere" || r == "limite_do_responsavel") << r;
      }
    }
    EXPECT_EQ(conferidas, c.conferidas);
    EXPECT_EQ(aceitas, c.aceitas);
  }
}

// Wrong and real guardians of one minor released at once: no more than 6
// mismatches reach the PEC, each of them stays counted, and every real
// guardian let through gave its try back.
TEST_F(CitizenDb, GuardianGuessesAndMatchesAtOnceCheckAtMostSixMismatches) {
  only_the_minors_limit();
  testing::write_pec_citizen(pec->name(), {CPF_RESPONSAVEL, std::string("1970-03-04"), 1, "CARLOS RESPONSAVEL", "M"});
  const long long menor =
      citizen(auth::cpf_hash(json(BASE), json(CPF_ADULTO_PROPRIO)), iso(hoje() - std::chrono::days(365 * 10)));
  // Even numbers are wrong guardians and odd ones real, 32 of each, so both kinds meet in the same
  // counter.
  const auto answers = testing::at_once(64, [&](int i) {
    const char* nome = i % 2 == 0 ? "Outro Nome" : "Carlos Responsavel";
    return codigo_de([&] { validar_contato(BASE, json(menor), {nome, CPF_RESPONSAVEL, "11988887777", "1970-03-04"}); });
  });
  const long long conferidas = testing::answered(answers, "responsavel_nao_confere");
  // A bound and not an exact number: a real guardian whose match is still being checked holds one
  // of the six places for a moment, and a wrong one arriving then is refused. How often that
  // happens depends on how the threads interleave.
  EXPECT_LE(conferidas, 6);
  EXPECT_GE(conferidas + testing::answered(answers, "ok"), 6);  // the first six in are all checked
  EXPECT_EQ(conferidas + testing::answered(answers, "ok") + testing::answered(answers, "limite_do_responsavel"), 64);
  // The stored count must equal the mismatches answered. It would be higher if a match had kept
  // its try or a refused try had been added, and lower if one of two simultaneous updates had been
  // lost.
  EXPECT_EQ(count("SELECT COALESCE(SUM(contagem), 0)::int AS n FROM public.publico_tentativa"
                  " WHERE tipo = 'agenda_responsavel_falha'"),
            conferidas);
}

// Nine minors' badges guessing one adult's birth date at once (6 guesses
// each, within each minor's own limit): her data is checked 5 times in all,
// the identification's limit for her CPF, whatever badges carry the guesses;
// the other 49 get the guardian's wait, and so does she and her own
// identification from then on. Her matches before gave their tries back.
TEST_F(CitizenDb, OneAdultsDataIsCheckedAtMostItsCpfLimitWhateverBadgesCarryIt) {
  // only_the_minors_limit is left out on purpose: the limit on the guardian's CPF is the one under
  // test, so the default has to apply.
  testing::write_pec_citizen(pec->name(), {CPF_RESPONSAVEL, std::string("1970-03-04"), 1, "CARLOS RESPONSAVEL", "M"});
  const Responsavel certo{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", "1970-03-04"};
  std::vector<long long> menores;
  for (int i = 0; i < 9; ++i)
    menores.push_back(citizen("hash-menor-" + std::to_string(i), iso(hoje() - std::chrono::days(365 * 10))));
  // Nine matches on one CPF are more than its limit of 5. They all pass only because each gives
  // its try back, and the 5 checks expected below show that none of them was still counted.
  for (long long menor : menores) EXPECT_EQ(codigo_de([&] { validar_contato(BASE, json(menor), certo); }), "ok");
  // i % 9 spreads the 54 guesses evenly, 6 for each minor, so no minor's own limit refuses one. i
  // % 5 gives the days 05 to 09, never the true 04, so each guess is wrong. The 5 checked and 49
  // refused make up the 54.
  const auto answers = testing::at_once(54, [&](int i) {
    const Responsavel palpite{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777",
                              "1970-03-0" + std::to_string(5 + i % 5)};
    return codigo_de([&] { validar_contato(BASE, json(menores[i % 9]), palpite); });
  });
  EXPECT_EQ(testing::answered(answers, "responsavel_nao_confere"), 5);
  EXPECT_EQ(testing::answered(answers, "limite_do_responsavel"), 49);
  try {
    validar_contato(BASE, json(menores[0]), certo);
    ADD_FAILURE() << "the real guardian checked past her CPF's limit";
  } catch (const SolicitacaoRecusada& e) {
    EXPECT_EQ(e.codigo, "limite_do_responsavel");
    EXPECT_EQ(e.motivo, "Muitas tentativas em pouco tempo. Aguarde cerca de 15 minutos e tente de novo.");
  }
  // The wait is read under the identification's own counter, agenda_cpf, with the same hash: the
  // guardian check and the identification spend one shared allowance for a CPF.
  EXPECT_GT(public_portal::espera_de("agenda_cpf", auth::cpf_hash(json(BASE), json(CPF_RESPONSAVEL)), BASE), 0);
}

// Six wrong guardians lock a minor's guardian check until the window of the
// first one ends (3600 s), not only for the lockout's own 900 s: 1000 s on
// the real guardian still waits; 3601 s on she is let through.
TEST_F(CitizenDb, AGuardianLockoutLastsUntilItsWindowEnds) {
  only_the_minors_limit();
  testing::write_pec_citizen(pec->name(), {CPF_RESPONSAVEL, std::string("1970-03-04"), 1, "CARLOS RESPONSAVEL", "M"});
  const long long menor = citizen("hash-menor", iso(hoje() - std::chrono::days(365 * 10)));
  const Responsavel errado{"Outro Nome", CPF_RESPONSAVEL, "11988887777", "1970-03-04"};
  const Responsavel certo{"Carlos Responsavel", CPF_RESPONSAVEL, "11988887777", "1970-03-04"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(codigo_de([&] { validar_contato(BASE, json(menor), errado); }), "responsavel_nao_confere") << i;
  // Stands in for waiting by moving the counter's times into the past. The window's start and the
  // end of the lockout move together, as they would with real time; moving just one would test a
  // state that cannot arise.
  auto passam = [](int segundos) {
    db::execute("UPDATE public.publico_tentativa SET janela_inicio = janela_inicio - make_interval(secs => $1),"
                " bloqueado_ate = bloqueado_ate - make_interval(secs => $1) WHERE tipo = 'agenda_responsavel_falha'",
                {segundos});
  };
  // After 1000 s the 900 s of the lockout are over, but 2600 s of the window remain, so the right
  // guardian is still refused. The next step adds 2601 s, 3601 in all, one second past the window.
  passam(1000);
  EXPECT_EQ(codigo_de([&] { validar_contato(BASE, json(menor), certo); }), "limite_do_responsavel");
  passam(2601);
  EXPECT_EQ(codigo_de([&] { validar_contato(BASE, json(menor), certo); }), "ok");
}

TEST_F(CitizenDb, BadgesResolveOnlyForTheirClientUntilEndedOrExpired) {
  // An issued badge is looked up in the database: spaces around it are ignored, another client's
  // name or a missing character finds nothing, and once ended it is gone, so ending it a second
  // time returns false.
  const long long id = citizen("hash-cracha");
  const std::string cracha = emitir_cracha(BASE, id);
  EXPECT_TRUE(paciente_do_cracha(BASE, "  " + cracha + " "));
  EXPECT_FALSE(paciente_do_cracha("outra", cracha));
  EXPECT_FALSE(paciente_do_cracha(BASE, cracha.substr(1)));
  EXPECT_TRUE(encerrar_cracha(BASE, cracha));
  EXPECT_FALSE(encerrar_cracha(BASE, cracha));
  EXPECT_FALSE(paciente_do_cracha(BASE, cracha));

  // The issue time and the time of checking are both passed in, so the expiry is tested to the
  // second without waiting: the badge is good at exactly CRACHA_VALIDADE_DIAS days and refused one
  // second later.
  const double agora = 1.8e9;
  const std::string legado = _emitir_cracha_legado(BASE, id, agora);
  EXPECT_TRUE(cracha_e_legado(legado));
  const double expira = agora + CRACHA_VALIDADE_DIAS * 86400.0;
  EXPECT_TRUE(_paciente_do_cracha_legado(BASE, legado, expira));
  EXPECT_FALSE(_paciente_do_cracha_legado(BASE, legado, expira + 1));
  std::string alterado = legado;
  // Swaps the last character for one that is sure to differ, whatever it was, so the badge is
  // always really altered.
  alterado.back() = alterado.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(paciente_do_cracha(BASE, alterado));
  EXPECT_FALSE(encerrar_cracha(BASE, legado)) << "a legacy badge cannot be ended";
  EXPECT_TRUE(paciente_do_cracha(BASE, legado));
}

// ------------------------------------------------------------------ calendar

TEST_F(CitizenDb, CalendarCountsOccupyingRequestsAndMergesRangesOfOneUnit) {
  // The two offers differ only in lotacao and in their places, 2 and 3; the service is the same
  // row because offer finds it by name. That is what lets the calendar show them as one range.
  const Offer a = offer(2, 1);
  const Offer b = offer(3, 2);  // another professional, same unit and range, same service
  const long long c1 = citizen("c1"), c2 = citizen("c2");
  const std::string dia = iso(hoje() + std::chrono::days(7));
  earlier_request(c1, a, dia, "solicitada");
  earlier_request(c2, a, dia, "recusada");
  earlier_request(c2, b, dia, "confirmada");
  const json cal = calendario_publico(BASE, json(a.servico));
  ASSERT_EQ(cal["dias"].size(), 8u) << "the reference day's weekday gives 8 dates, 7 to 56 days on";
  const json& first = cal["dias"][0];
  EXPECT_EQ(first["data"], dia);
  ASSERT_EQ(first["horarios"].size(), 1u);
  const json& g = first["horarios"][0];
  EXPECT_EQ(g["vagas"], 5);
  EXPECT_EQ(g["restantes"], 3);  // 2 - 1 and 3 - 1; the refused request frees its place
  // Slot b comes first although its id is higher: it has 2 places left and slot a has 1. The lower
  // id decides only between equals.
  EXPECT_EQ(g["id_vagas"], json::array({b.vaga, a.vaga}));
  EXPECT_EQ(g["periodo"], "08:00 às 12:00");
  // A week later nothing has been requested, so all 2 + 3 places are left. Requests count for
  // their own date and not for the whole period.
  EXPECT_EQ(cal["dias"][1]["restantes"], 5);
  EXPECT_EQ(cal["servico"]["nome"], "Enfermeiro");
  // An unknown service gives an empty list of days, and a unit that does not offer the service
  // gives a null servico; neither is an error.
  EXPECT_EQ(calendario_publico(BASE, json(a.servico + 1000))["dias"].size(), 0u);
  EXPECT_EQ(calendario_publico(BASE, json(a.servico), json("999"))["servico"], nullptr);
}

// Whether a period has ended is decided by the database's date in every
// offer query: a period that ended yesterday by the database's date (still
// running by the host's) is no service, no unit, no calendar offer and not
// published in the staff summary; one ending on the database's today is in
// all of them.
TEST_F(CitizenDb, EveryOfferQueryEndsAPeriodByTheDatabasesDate) {
  testing::ClocksApart clocks(*own);
  const Date database_today = *_data((*db::fetch_one("SELECT CURRENT_DATE::text AS d"))["d"]);
  // Stops the test if the two dates agree, because the checks below would then pass whichever
  // clock the queries used.
  ASSERT_GT(database_today, hoje()) << "the fixture must set the two dates apart";
  const Offer ended = offer(2, 1, "08:00", "Enfermeiro", 10);
  const Offer open = offer(3, 2, "14:00", "Dentista", 20);
  // With the database's date ahead of the host's, a period that ended yesterday for the database
  // has not ended yet for the host. A query using the host's date would still list this service,
  // and the counts below would be 2 instead of 1.
  db::execute("UPDATE public.agenda_vaga_periodo SET inicio = CURRENT_DATE - 10, fim = CURRENT_DATE - 1 WHERE id = $1",
              {ended.periodo});
  db::execute("UPDATE public.agenda_vaga_periodo SET fim = CURRENT_DATE WHERE id = $1", {open.periodo});

  const db::Rows servicos = servicos_publicos(BASE);
  ASSERT_EQ(servicos.size(), 1u);
  EXPECT_EQ(servicos[0]["nome"], "Dentista");
  EXPECT_EQ(servicos[0]["unidades"], 1);
  EXPECT_EQ(servicos[0]["vagas_semana"], 3);

  EXPECT_EQ(unidades_do_servico(BASE, json(ended.servico)), json::array());
  const json unidades = unidades_do_servico(BASE, json(open.servico));
  ASSERT_EQ(unidades.size(), 1u);
  EXPECT_EQ(unidades[0]["id"], 20);
  EXPECT_EQ(unidades[0]["vagas_semana"], 3);

  // The open period ends before the window's first date: offered, with no date to book.
  EXPECT_EQ(calendario_publico(BASE, json(ended.servico))["servico"], nullptr);
  const json calendario = calendario_publico(BASE, json(open.servico));
  EXPECT_EQ(calendario["servico"]["nome"], "Dentista");
  EXPECT_EQ(calendario["dias"], json::array());

  // The slot and service of the ended period are still stored, so the summary has to leave them
  // out by the date; the 3 places are those of the open offer alone. A period that ends today
  // counts among those ending within 30 days.
  const json resumo = resumo_das_vagas(BASE);
  EXPECT_EQ(resumo["periodos"], 1);
  EXPECT_EQ(resumo["ativas"], 1);
  EXPECT_EQ(resumo["vagas"], 3);
  EXPECT_EQ(resumo["unidades"], 1);
  EXPECT_EQ(resumo["servicos"], 1);
  EXPECT_EQ(resumo["consultas"], 1);
  EXPECT_EQ(resumo["encerram_30d"], 1);
}

// ------------------------------------------------------------------ registration

TEST_F(CitizenDb, RegistrationWritesTheRequestItsHistoryAndThePhone) {
  const Offer o = offer(4);
  const long long id = citizen("hash-r");
  Pedido p = pedido_para(o, "aparelho-1");
  // The contact is handed in ready-made, in the shape validar_contato returns. Its phone differs
  // from the one citizen stores, so the check of the stored phone below proves an update.
  p.contato = {{"telefone", "11999998888"}, {"responsavel_nome", "JOANA PEREIRA"}, {"responsavel_cpf_hash", "hash-r"}};
  const json recibo = registrar_pedido(BASE, id, o.vaga, p);
  const std::string protocolo = recibo["protocolo"];
  // 14 characters in the form AG-0000-XXXXXX: 2 letters, a hyphen, 4 digits, a hyphen and 6 more
  // characters.
  EXPECT_EQ(protocolo.size(), 14u);
  EXPECT_EQ(protocolo.substr(0, 3), "AG-");
  EXPECT_EQ(recibo["servico"], "Enfermeiro");
  EXPECT_EQ(recibo["periodo"], "08:00 às 12:00");
  EXPECT_EQ(recibo["dia_nome"], dia_nome(weekday_of(hoje())));
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE situacao = 'solicitada'"
                  " AND dispositivo = 'aparelho-1'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_historico WHERE entidade = 'solicitacao'"
                  " AND acao = 'pediu' AND feito_por = 'Paciente, pelo link' AND titulo = '" + protocolo + "'"),
            1);
  EXPECT_EQ((*db::fetch_one("SELECT telefone FROM public.agenda_cidadao WHERE id = $1", {id}))["telefone"],
            "11999998888");
  // the history's professional name is upper-cased as text
  EXPECT_EQ((*db::fetch_one("SELECT detalhe ->> 'profissional' AS p FROM public.agenda_historico WHERE titulo = $1",
                            {protocolo}))["p"],
            "ANA LIMA");
  // The name has accents and spaces around it, so trimming and the upper case of letters outside
  // ASCII are both checked. The second request comes from another citizen and device, and the
  // brakes of the first do not touch it.
  db::execute("UPDATE public.agenda_vaga SET profissional = ' José Conceição ' WHERE id = $1", {o.vaga});
  Pedido outro = pedido_para(o, "aparelho-2");
  outro.data_atendimento = iso(hoje() + std::chrono::days(14));
  const std::string segundo = registrar_pedido(BASE, citizen("hash-s"), o.vaga, outro)["protocolo"];
  EXPECT_EQ((*db::fetch_one("SELECT detalhe ->> 'profissional' AS p FROM public.agenda_historico WHERE titulo = $1",
                            {segundo}))["p"],
            "JOSÉ CONCEIÇÃO");
  const json lista = pedidos_do_paciente(BASE, json(id));
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["situacao_nome"], "Solicitada");
  EXPECT_EQ(lista[0]["unidade"], "UBS Centro");
  EXPECT_EQ(lista[0]["confirmado_para"], "");
}

TEST_F(CitizenDb, TheCitizensListShowsWhatBecameOfEachRequest) {
  const Offer o = offer(3);
  const long long id = citizen("hash-lista");
  // Twelve requests, one for each date from today back to 11 days ago, inserted straight into the
  // table because registrar_pedido would refuse past dates. Two are then changed by their date.
  for (int i = 0; i < 12; ++i) earlier_request(id, o, iso(hoje() - std::chrono::days(i)), "solicitada");
  db::execute("UPDATE public.agenda_solicitacao SET situacao = 'confirmada', pec_agendado_em = '2025-03-10 08:30:00',"
              " hora_inicio = '08:00:00', hora_fim = '08:15:00' WHERE data_atendimento = CURRENT_DATE");
  db::execute("UPDATE public.agenda_solicitacao SET situacao = 'recusada', justificativa = 'Sem médico neste dia.'"
              " WHERE data_atendimento = CURRENT_DATE - 1");
  // The default limit is 10, a limit of 0 is raised to 1, and 100 returns the 12 that exist.
  EXPECT_EQ(pedidos_do_paciente(BASE, json(id)).size(), 10u);
  EXPECT_EQ(pedidos_do_paciente(BASE, json(id), json(0)).size(), 1u);
  EXPECT_EQ(pedidos_do_paciente(BASE, json(id), json(100)).size(), 12u);
  const json lista = pedidos_do_paciente(BASE, json(id), json(2));
  // Today's request comes first and yesterday's second, although yesterday's was inserted later,
  // so the list follows the date of care. The confirmed request shows its own times, 08:00 to
  // 08:15, in place of the slot's range up to 12:00.
  EXPECT_EQ(lista[0]["situacao_nome"], "Confirmada");
  EXPECT_EQ(lista[0]["confirmado_para"], "2025-03-10T08:30");
  EXPECT_EQ(lista[0]["periodo"], "08:00 às 08:15");
  EXPECT_EQ(lista[1]["situacao_nome"], "Recusada");
  EXPECT_EQ(lista[1]["justificativa"], "Sem médico neste dia.");
  // The refusal was written by a plain UPDATE that set no time of answer, and the list shows that
  // as an empty text.
  EXPECT_EQ(lista[1]["respondido_em"], "");
  EXPECT_EQ(pedidos_do_paciente("outra", json(id)).size(), 0u) << "another client's list is empty";
}

TEST_F(CitizenDb, BrakesRefuseInTheirOrderAndLeaveNothingWritten) {
  const std::string semana = iso(hoje() + std::chrono::days(7));
  const std::string ontem = iso(hoje() - std::chrono::days(1));
  struct Case {
    const char* nome;
    int limite;
    // Prepares the state a case needs, after the tables are emptied and the citizen and offer
    // exist, and just before the one request under test.
    std::function<void(long long, const Offer&)> antes;
    const char* dispositivo;
    const char* esperado;
  } cases[] = {
      {"a request 10 seconds old", 3,
       [&](long long c, const Offer& o) { earlier_request(c, o, ontem, "recusada", "", "10 seconds"); }, "",
       "muito_rapido"},
      {"an open request for the same service", 3, [&](long long c, const Offer& o) { earlier_request(c, o, semana, "solicitada"); },
       "", "ja_tem_pedido_do_servico"},
      {"a past request does not block the service", 3,
       [&](long long c, const Offer& o) { earlier_request(c, o, ontem, "solicitada"); }, "", "ok"},
      {"one open request under a limit of 1", 1,
       [&](long long c, const Offer&) { earlier_request(c, offer(2, 9, "13:00", "Dentista"), semana, "confirmada"); }, "",
       "muitos_abertos"},
      {"five requests of the day, whatever became of them", 3,
       [&](long long c, const Offer& o) {
         // Five requests an hour old that were all refused: none is open and none is recent enough
         // for the pace brake, so only the brake of the day can answer. A refused request still
         // counts there.
         for (int i = 0; i < 5; ++i) earlier_request(c, o, ontem, "recusada");
       },
       "", "limite_do_dia"},
      {"twelve requests from one device", 3,
       [&](long long, const Offer& o) {
         // Each of the twelve comes from a different citizen, so the brakes on the person asking
         // stay clear and only the device they share can stop the request.
         for (int i = 0; i < 12; ++i) earlier_request(citizen("outro-" + std::to_string(i)), o, ontem, "recusada", "tel-1");
       },
       "tel-1", "limite_do_aparelho"},
      {"the device brake counts only its own device", 3,
       [&](long long, const Offer& o) {
         for (int i = 0; i < 12; ++i) earlier_request(citizen("outro-" + std::to_string(i)), o, ontem, "recusada", "tel-1");
       },
       "tel-2", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nome);
    // Run by hand because gtest calls it once for the whole test, while each case needs empty
    // tables and the default rules again.
    SetUp();
    // 3 is the limit in force when no rule is saved, so only a case with another limit writes one.
    // The offer has 10 places, which keeps a full period from being the reason for a refusal.
    if (c.limite != 3) salvar_regras(BASE, json(c.limite), "ana");
    const Offer o = offer(10);
    const long long id = citizen("hash-freio");
    c.antes(id, o);
    const long long before = count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao");
    const std::string got = codigo_de([&] { registrar_pedido(BASE, id, o.vaga, pedido_para(o, c.dispositivo)); });
    EXPECT_EQ(got, c.esperado);
    EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"), before + (got == "ok" ? 1 : 0));
  }
  // The singular sentence for a limit of 1.
  try {
    SetUp();
    salvar_regras(BASE, json(1), "ana");
    const Offer o = offer(10);
    const long long id = citizen("hash-um");
    // The open request is for another service; one for the same service would be refused earlier,
    // with ja_tem_pedido_do_servico, and never reach this sentence.
    earlier_request(id, offer(2, 9, "13:00", "Dentista"), semana, "solicitada");
    registrar_pedido(BASE, id, o.vaga, pedido_para(o));
    ADD_FAILURE() << "no refusal";
  } catch (const SolicitacaoRecusada& e) {
    EXPECT_EQ(e.motivo, "Você já tem um pedido em aberto. Espere a equipe responder a ele antes de pedir outro.");
  }
}

TEST_F(CitizenDb, WindowAndSlotChecksComeBeforeTheTransaction) {
  const Offer o = offer(1);
  const long long id = citizen("hash-j");
  const long long menor = citizen("hash-menor", iso(hoje() - std::chrono::days(365 * 10)));
  auto com_dia = [&](int dias) {
    Pedido p = pedido_para(o);
    p.data_atendimento = iso(hoje() + std::chrono::days(dias));
    return p;
  };
  // 0 and 63 days on both fall on the slot's weekday, so only the window can refuse them: the
  // first is short of the 7 days of lead and the second is a week past the last date, 56 days on.
  EXPECT_EQ(codigo_de([&] { registrar_pedido(BASE, id, o.vaga, com_dia(0)); }), "data_fora_da_janela");
  EXPECT_EQ(codigo_de([&] { registrar_pedido(BASE, id, o.vaga, com_dia(63)); }), "data_fora_da_janela");
  EXPECT_EQ(codigo_de([&] { registrar_pedido(BASE, id, o.vaga + 999, com_dia(7)); }), "vaga_inexistente");
  // The order carries no contact, so a minor is asked for a guardian and stopped at the first
  // missing item, the name. The adult above needs none.
  EXPECT_EQ(codigo_de([&] { registrar_pedido(BASE, menor, o.vaga, com_dia(7)); }), "responsavel_nome");
  EXPECT_EQ(codigo_de([&] { registrar_pedido(BASE, id + 999, o.vaga, com_dia(7)); }), "sem_identificacao");
  // Closing the slot comes last, as the calls before it need an open one. The code then differs
  // from that of an unknown slot, and after six refusals there is still no request stored.
  db::execute("UPDATE public.agenda_vaga SET no_pec = FALSE WHERE id = $1", {o.vaga});
  EXPECT_EQ(codigo_de([&] { registrar_pedido(BASE, id, o.vaga, com_dia(7)); }), "vaga_fechada");
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"), 0);
}

TEST_F(CitizenDb, IntervalTriesTheNextRangeWhenOneIsFull) {
  const Offer cheia = offer(1, 1);
  const Offer livre = offer(1, 2);
  earlier_request(citizen("outro"), cheia, iso(hoje() + std::chrono::days(7)), "solicitada");
  const long long id = citizen("hash-i");
  // The list is untidy on purpose: a leading space, an entry that is no number and the full slot
  // twice. The unusable entries are passed over and the request still lands in the second slot,
  // while a list with no number at all ends as vaga_inexistente.
  const std::string ids = " " + std::to_string(cheia.vaga) + ",x," + std::to_string(cheia.vaga) + "," +
                          std::to_string(livre.vaga);
  EXPECT_EQ(registrar_pedido_no_intervalo(BASE, id, json(ids), pedido_para(cheia))["unidade"], "UBS Centro");
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE id_vaga = " + std::to_string(livre.vaga)),
            1);
  EXPECT_EQ(codigo_de([&] { registrar_pedido_no_intervalo(BASE, id, json("abc"), pedido_para(cheia)); }),
            "vaga_inexistente");
  const long long outro = citizen("hash-i2");
  // By now both slots of one place are taken, one by the prepared request and one by the call
  // above, so a new citizen finds the whole list full and gets vaga_lotada.
  EXPECT_EQ(codigo_de([&] { registrar_pedido_no_intervalo(BASE, outro, json(ids), pedido_para(cheia)); }), "vaga_lotada");
}

// 32 citizens asking at once for a period of 5 places: exactly 5 requests.
TEST_F(CitizenDb, ConcurrentCitizensNeverOverbookAPeriod) {
  constexpr int K = 5, N = 32;
  const Offer o = offer(K);
  std::vector<long long> ids;
  // One citizen per thread: with a shared one the pace brake and the open request for the service
  // would refuse most calls, and the places would never be contested.
  for (int i = 0; i < N; ++i) ids.push_back(citizen("hash-" + std::to_string(i)));
  std::atomic<int> ok{0}, full{0}, other{0};
  // Holds the threads until all 32 have arrived, so the requests really overlap. Without a lock on
  // the period, two transactions could both count 4 places taken and both insert, leaving 6
  // requests for 5 places.
  std::barrier start(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::string got = codigo_de([&] { registrar_pedido(BASE, ids[i], o.vaga, pedido_para(o)); });
      (got == "ok" ? ok : got == "vaga_lotada" ? full : other)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), K);
  EXPECT_EQ(full.load(), N - K);
  // An error or another refusal would land in this counter, so zero means that each citizen
  // without a place was told that the period is full.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"), K);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_historico WHERE acao = 'pediu'"), K);
}

TEST_F(CitizenDb, ATakenProtocolIsDrawnAgainInsideTheTransaction) {
  const Offer o = offer(5);
  const long long first = citizen("hash-p1"), second = citizen("hash-p2"), third = citizen("hash-p3");
  detail::_definir_protocolo([] { return std::string("AG-2612-AAAAAA"); });
  EXPECT_EQ(registrar_pedido(BASE, first, o.vaga, pedido_para(o))["protocolo"], "AG-2612-AAAAAA");
  int draws = 0;
  // The first two draws repeat the stored protocol and the third is new, so three draws are
  // expected. PostgreSQL lets no further statement run in a transaction after a unique violation
  // unless it returns to a savepoint, so the redraw has to leave the transaction usable.
  detail::_definir_protocolo([&draws] { return ++draws < 3 ? std::string("AG-2612-AAAAAA") : std::string("AG-2612-BBBBBB"); });
  EXPECT_EQ(registrar_pedido(BASE, second, o.vaga, pedido_para(o))["protocolo"], "AG-2612-BBBBBB");
  EXPECT_EQ(draws, 3);
  // Five collisions in a row fail the registration and leave nothing behind.
  detail::_definir_protocolo([] { return std::string("AG-2612-AAAAAA"); });
  // A generator that never changes uses up the five attempts, and the error is a runtime_error,
  // not a refusal with a code. The counts below stay at the two registrations that succeeded, in
  // the requests and in the history alike, which shows that the third was rolled back whole.
  EXPECT_THROW(registrar_pedido(BASE, third, o.vaga, pedido_para(o)), std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"), 2);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_historico WHERE acao = 'pediu'"), 2);
}

}  // namespace
}  // namespace quorvel::booking
