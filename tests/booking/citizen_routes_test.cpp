// The citizens' request route through the web application: the service a
// request names, read from a JSON or a form body, refused with its own text
// when it is not a whole number, and a request naming none or naming it by
// its id registered; refusals made before any check (the busy ones and the
// identification's fields among them) counted in a few rows, those of a
// check written one by one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "booking/basics.hpp"
#include "booking/citizen.hpp"
#include "booking/pec_agenda.hpp"
#include "db/schema_gate.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "settings/store.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/guard.hpp"
#include "support/at_once.hpp"
#include "support/client_tables.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

constexpr const char* TOKEN = "portal6789";
constexpr const char* KEY = "_cidadea";
// The rows a minute's refusals of one kind leave at most.
constexpr long long kLinhasPorMinuto = public_portal::ENDERECOS_NOMEADOS + 1;

class CitizenRequestRoute : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    settings::set_config_value("captcha_publico_ativo", "0");
    settings::detail::_clear_config_cache();
    db::execute(
        "DELETE FROM public.agenda_acesso_log; DELETE FROM public.agenda_solicitacao;"
        " DELETE FROM public.agenda_periodo_servico; DELETE FROM public.agenda_vaga_periodo;"
        " DELETE FROM public.agenda_servico; DELETE FROM public.agenda_vaga; DELETE FROM public.agenda_cidadao;"
        " DELETE FROM public.agenda_link; DELETE FROM public.publico_tentativa; DELETE FROM public.publico_sessao");
    db::execute("INSERT INTO public.agenda_link (base, token) VALUES ($1, $2)", {KEY, TOKEN});
    servico_ = inserted("INSERT INTO public.agenda_servico (base, tipo, nome) VALUES ($1, 'consulta', 'Enfermagem')"
                        " RETURNING id");
    vaga_ = inserted("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_unidade_id, profissional, unidade,"
                     " dia_semana, hora_inicio, hora_fim) VALUES ($1, 1, 10, 'ANA', 'UBS', $2, '08:00', '12:00')"
                     " RETURNING id",
                     {booking::weekday_of(booking::hoje())});
    const long long periodo = inserted("INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas)"
                                       " VALUES ($1, $2, CURRENT_DATE, 2) RETURNING id",
                                       {vaga_});
    db::execute("INSERT INTO public.agenda_periodo_servico (base, id_periodo, id_servico) VALUES ($1, $2, $3)",
                {KEY, periodo, servico_});
    const long long cidadao = inserted("INSERT INTO public.agenda_cidadao (base, cpf_hash, nome, dt_nascimento,"
                                       " telefone) VALUES ($1, 'h-adulto', 'ANA ADULTA', '1990-01-01',"
                                       " '11987654321') RETURNING id");
    cracha_ = booking::emitir_cracha("cidadea", cidadao, "127.0.0.1", "teste");
    data_ = booking::iso(booking::hoje() + std::chrono::days(7));
  }
  void TearDown() override {
    settings::set_config_value("captcha_publico_ativo", "1");
    settings::detail::_clear_config_cache();
  }
  static long long inserted(const std::string& sql, db::Params rest = {}) {
    db::Params params{KEY};
    for (auto& p : rest) params.push_back(std::move(p));
    return (*db::fetch_one_alone(sql, params))["id"].get<long long>();
  }
  static long long count(const std::string& sql) { return (*db::fetch_one(sql))["n"].get<long long>(); }
  // The tries the counted rows of a result stand for.
  static long long tentativas_contadas(const std::string& resultado) {
    return (*db::fetch_one("SELECT COALESCE(SUM(substring(detalhe FROM ' · ([0-9]+) tentativas? de ')::int), 0)::int"
                           " AS n FROM public.agenda_acesso_log WHERE resultado = $1 AND id_cidadao IS NULL",
                           {resultado}))["n"]
        .get<long long>();
  }

  Answer post(WebClient& c, const json& body) {
    return c.send("POST", std::string("/agenda/") + TOKEN + "/solicitar",
                  {{"content-type", "application/json"}, {"x-agenda-cracha", cracha_}}, body.dump());
  }
  Answer post_form(WebClient& c, const std::string& form) {
    return c.send("POST", std::string("/a/") + TOKEN + "/solicitar",
                  {{"content-type", "application/x-www-form-urlencoded"}, {"x-agenda-cracha", cracha_}}, form);
  }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  long long servico_ = 0, vaga_ = 0;
  std::string cracha_, data_;
};


// A service that is not a whole number is the citizen's refusal with its own
// text, through either form of the slot and in a JSON or a form body; the
// access log counts the refusals, made before any check, in a row a minute,
// and no request, history entry or error is left.
TEST_F(CitizenRequestRoute, AServiceThatIsNotAWholeNumberIsRefusedAndNothingIsStored) {
  public_portal::detail::_limpar_registro_de_bloqueios();
  WebClient c(app_);
  const json bad[] = {"abc",
                      json::array({10}),
                      json::object(),
                      json::object({{"id", 10}}),
                      true,
                      false,
                      json::parse("1180591620717411303424"),  // 2^70
                      "1180591620717411303424",
                      "1e3",
                      1e300,
                      "12abc",
                      "10.5"};
  const std::string vaga = std::to_string(vaga_);
  const json slots[] = {json{{"id_vaga", vaga_}}, json{{"id_vagas", vaga}}, json{{"id_vagas", json::array({vaga_})}}};
  int sent = 0;
  for (const auto& slot : slots) {
    for (const auto& servico : bad) {
      SCOPED_TRACE(slot.dump() + " servico=" + servico.dump());
      json body = slot;
      body["data"] = data_;
      body["servico"] = servico;
      const Answer a = post(c, body);
      ++sent;
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_EQ(a.json_body(), (json{{"status", false}, {"codigo", "servico_invalido"}, {"message", "Serviço inválido."}}));
    }
  }
  for (const std::string& slot : {"id_vaga=" + vaga, "id_vagas=" + vaga}) {
    for (const std::string servico : {"abc", "1e3", "%5B10%5D", "true", "1180591620717411303424"}) {
      SCOPED_TRACE(slot + "&servico=" + servico);
      const Answer a = post_form(c, slot + "&data=" + data_ + "&servico=" + servico);
      ++sent;
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_EQ(a.json_body()["codigo"], "servico_invalido");
      EXPECT_EQ(a.json_body()["message"], "Serviço inválido.");
    }
  }
  EXPECT_EQ(sent, 46);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao"), 0);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_historico"), 0);
  public_portal::detail::_descarregar_recusas();
  EXPECT_LE(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log"), 2);  // a minute may turn
  EXPECT_EQ(tentativas_contadas("servico_invalido"), 46);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado <> 'servico_invalido'"
                  " OR detalhe NOT LIKE 'Serviço inválido. · % de 1 endereço'"),
            0);
}

// Missing, null, blank or 0 names no service; the service's id as a number or
// as text (blanks around it, or a form field) names it.
TEST_F(CitizenRequestRoute, AServiceNamedAsNoneOrByItsIdRegisters) {
  // Each request registered writes its history entry, which the table keeps
  // for good: the entries this test adds go at its end, however it ends.
  struct HistoryAddedGoes {
    long long last = (*db::fetch_one("SELECT COALESCE(MAX(id), 0)::bigint AS n FROM public.agenda_historico"))["n"]
                         .get<long long>();
    ~HistoryAddedGoes() {
      try {
        db::execute("ALTER TABLE public.agenda_historico DISABLE TRIGGER agenda_historico_protegido;"
                    " DELETE FROM public.agenda_historico WHERE id > " + std::to_string(last) + ";"
                    " ALTER TABLE public.agenda_historico ENABLE TRIGGER agenda_historico_protegido");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the history entries added stayed: " << e.what();
      }
    }
  } history;
  WebClient c(app_);
  const std::string id = std::to_string(servico_);
  struct Case {
    json servico;
    const char* nome;  // the receipt's service name
  } cases[] = {{nullptr, ""}, {"", ""}, {"  ", ""}, {0, ""}, {"0", ""}, {servico_, "Enfermagem"},
               {" " + id + " ", "Enfermagem"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.servico.dump());
    db::execute("DELETE FROM public.agenda_solicitacao");
    const Answer a = post(c, {{"id_vaga", vaga_}, {"data", data_}, {"servico", k.servico}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body()["servico"], k.nome);
  }
  db::execute("DELETE FROM public.agenda_solicitacao");
  const Answer form = post_form(c, "id_vagas=" + std::to_string(vaga_) + "&data=" + data_ + "&servico=" + id);
  EXPECT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(form.json_body()["servico"], "Enfermagem");
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE id_servico = " + id), 1);
}

// Requests refused before any check (no valid badge, a guardian field, the
// guardian check's lockout in force), from several addresses: each result
// is a few counted rows a minute (one per address up to the bound, one for
// the rest) whose counts add up to every refusal; a refusal of a check (the
// slot looked up) still writes its own row.
TEST_F(CitizenRequestRoute, RefusalsBeforeAnyCheckAreCountedAndCheckedOnesKeepTheirRow) {
  public_portal::detail::_limpar_registro_de_bloqueios();
  const long long menor = inserted("INSERT INTO public.agenda_cidadao (base, cpf_hash, nome, dt_nascimento, telefone)"
                                   " VALUES ($1, 'h-menor', 'LIA MENOR', CURRENT_DATE - 3650, '11987654321')"
                                   " RETURNING id");
  const std::string cracha_menor = booking::emitir_cracha("cidadea", menor, "127.0.0.1", "teste");
  db::execute("INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio, bloqueado_ate)"
              " VALUES ('agenda_responsavel_falha', $1, $2, 6, NOW(), NOW() + interval '900 seconds')",
              {public_portal::chave_hash("agenda_responsavel", std::string(KEY) + ":" + std::to_string(menor)), KEY});
  const json responsavel = {{"responsavel_nome", "Carlos Responsavel"}, {"responsavel_cpf", "111.444.777-35"},
                            {"responsavel_telefone", "11988887777"}, {"responsavel_nascimento", "1970-03-04"}};
  json sem_ddd = responsavel;
  sem_ddd["responsavel_telefone"] = "8888";
  const struct {
    const char* codigo;
    std::string cracha;
    json corpo;
    int vezes, enderecos;
  } casos[] = {
      {"sem_identificacao", "nao-e-um-cracha", json::object(), 30, 30},
      {"sem_identificacao", "", json::object(), 10, 2},
      {"responsavel_telefone", cracha_menor, sem_ddd, 12, 3},
      {"limite_do_responsavel", cracha_menor, responsavel, 20, 1},
  };
  std::map<std::string, long long> esperadas;
  for (std::size_t caso = 0; caso < std::size(casos); ++caso) {
    const auto& k = casos[caso];
    SCOPED_TRACE(std::string(k.codigo) + " " + k.cracha);
    for (int i = 0; i < k.vezes; ++i) {
      WebClient c(app_);
      c.peer = "10.40." + std::to_string(caso) + "." + std::to_string(i % k.enderecos + 1);
      json corpo = k.corpo;
      corpo["id_vaga"] = vaga_;
      corpo["data"] = data_;
      const Answer a = c.send("POST", std::string("/a/") + TOKEN + "/solicitar",
                              {{"content-type", "application/json"}, {"x-agenda-cracha", k.cracha}}, corpo.dump());
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.json_body().value("codigo", ""), k.codigo);
    }
    esperadas[k.codigo] += k.vezes;
  }
  WebClient c(app_);
  for (int i = 0; i < 3; ++i) {
    const Answer a = post(c, {{"id_vaga", -1}, {"data", data_}});
    EXPECT_EQ(a.json_body().value("codigo", ""), "vaga_inexistente");
  }
  public_portal::detail::_descarregar_recusas();
  for (const auto& [codigo, n] : esperadas) {
    SCOPED_TRACE(codigo);
    EXPECT_LE(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado = '" + codigo + "'"),
              2 * kLinhasPorMinuto);  // a minute may turn
    EXPECT_EQ(tentativas_contadas(codigo), n);
  }
  EXPECT_EQ(esperadas["sem_identificacao"], 40);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE resultado = 'vaga_inexistente'"
                  " AND detalhe = 'Este horário não existe mais.' AND id_cidadao IS NOT NULL"),
            3);
}

// A counted row carries the agent of the requests of the address it names:
// 20 addresses one request each, then an address of two that takes the
// place of the first (its row's address and agent change together); then
// 20 addresses with three requests each at once, each its own agent.
TEST_F(CitizenRequestRoute, EachCountedRowCarriesItsOwnAddressesAgent) {
  const auto pedir = [&](const std::string& ip) {
    WebClient c(app_);
    c.peer = ip;
    const Answer a = c.send("POST", std::string("/agenda/") + TOKEN + "/solicitar",
                            {{"content-type", "application/json"}, {"x-agenda-cracha", "x"}, {"user-agent", "agente " + ip}},
                            "{}");
    EXPECT_EQ(a.json_body().value("codigo", ""), "sem_identificacao");
  };
  // (ip, agent) of the rows that name an address whose agent is not the address's own.
  const auto alheias = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : db::fetch_all("SELECT ip, user_agent FROM public.agenda_acesso_log WHERE ip <> ''"
                                         " AND user_agent <> 'agente ' || ip ORDER BY ip"))
      out.push_back({row["ip"], row["user_agent"]});
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> nenhuma;
  public_portal::detail::_limpar_registro_de_bloqueios();
  for (int k = 1; k <= 20; ++k) pedir("10.30.0." + std::to_string(k));
  pedir("10.31.0.1");
  pedir("10.31.0.1");
  public_portal::detail::_descarregar_recusas();
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE ip = '10.31.0.1'"
                  " AND user_agent = 'agente 10.31.0.1'"),
            1);
  EXPECT_EQ(alheias(), nenhuma);
  // The row that names no address (10.30.0.1's try, once 10.31.0.1 took its
  // row) carries no agent either, whichever address's try it holds.
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE ip = ''"
                  " AND detalhe LIKE '% · 1 tentativa de 1 endereço' AND user_agent = ''"),
            1);

  db::execute("DELETE FROM public.agenda_acesso_log");
  public_portal::detail::_limpar_registro_de_bloqueios();
  at_once(20, [&](int i) {
    for (int j = 0; j < 3; ++j) pedir("10.32.0." + std::to_string(i + 1));
    return std::string();
  });
  public_portal::detail::_descarregar_recusas();
  EXPECT_EQ(alheias(), nenhuma);
  EXPECT_EQ(tentativas_contadas("sem_identificacao"), 60);
}

// Addresses refused by their own limit ("Aguarde cerca de 15 minutos"), more
// of them in a minute than the rows that name an address: each named row
// tells its address's wait; the row the others share names no address, and
// tells no one address's wait as theirs all.
TEST_F(CitizenRequestRoute, TheRowOfManyAddressesTellsNoOneAddresssWait) {
  public_portal::detail::_limpar_registro_de_bloqueios();
  constexpr int ENDERECOS = 45;  // with a minute turned in between, one minute still has more than 20
  const auto endereco = [](int i) { return "10.60.0." + std::to_string(i + 1); };
  for (int i = 0; i < ENDERECOS; ++i) {
    db::execute("INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio, bloqueado_ate)"
                " VALUES ('agenda_ip', $1, $2, 11, NOW(), NOW() + interval '900 seconds')",
                {public_portal::chave_de_endereco(endereco(i)), KEY});
  }
  const std::string espera = "Muitas tentativas em pouco tempo. Aguarde cerca de 15 minutos e tente de novo.";
  for (int i = 0; i < ENDERECOS; ++i) {
    WebClient c(app_);
    c.peer = endereco(i);
    const Answer a = c.send("POST", std::string("/a/") + TOKEN + "/identificar",
                            {{"content-type", "application/json"}}, json{{"nome", "Joana Pereira"}}.dump());
    EXPECT_EQ(a.status, 429) << a.body;
    EXPECT_EQ(a.json_body().value("codigo", ""), "limite_excedido");
    EXPECT_EQ(a.json_body().value("message", ""), espera);
  }
  public_portal::detail::_descarregar_recusas();
  EXPECT_EQ(tentativas_contadas("limite_excedido"), ENDERECOS);
  EXPECT_GE(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE ip = ''"), 1);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE ip = '' AND detalhe NOT LIKE"
                  " 'Muitas tentativas em pouco tempo. · % tentativas de % endereços'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE ip <> '' AND detalhe <> '" + espera +
                  " · 1 tentativa de 1 endereço'"),
            0);
}

// With the PEC's anonymous share of the client full, an identification and a
// minor's request (whose guardian is looked up in the PEC) are refused busy
// before any check: from several addresses, each route's refusals are
// counted in the tally, in a row a minute whose count is every one of them.
TEST_F(CitizenRequestRoute, RefusalsBusyAreCountedInTheTally) {
  public_portal::detail::_limpar_registro_de_bloqueios();
  {
    db::SchemaMigrationScope scope;
    create_client_core_tables("cidadea");
  }
  point_integrador_at_database("cidadea", "qpec_nunca_aberta");
  pec::detail::_esquecer_config();
  const long long menor = inserted("INSERT INTO public.agenda_cidadao (base, cpf_hash, nome, dt_nascimento, telefone)"
                                   " VALUES ($1, 'h-menor', 'LIA MENOR', CURRENT_DATE - 3650, '11987654321')"
                                   " RETURNING id");
  const std::string cracha_menor = booking::emitir_cracha("cidadea", menor, "127.0.0.1", "teste");
  const std::string busy(pec::MENSAGEM_SERVIDOR_OCUPADO);
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{16, 6, 4, 8, 1, 2});
  std::unique_ptr<pec::LugarNaFila> outra;  // the client's one anonymous place, held by another request
  std::thread([&] {
    outra = std::make_unique<pec::LugarNaFila>("cidadea", booking::MODULO_PEC, pec::Anonimo{"10.3.3.3"});
  }).join();
  const struct {
    const char* rota;
    std::string cracha;
    std::function<json(int)> corpo;
  } casos[] = {
      {"/identificar", "",
       [](int i) {
         return json{{"cpf", cpf_from(300000000 + i)}, {"nome", "Joana Pereira"}, {"nascimento", "1990-05-20"},
                     {"telefone", "11987654321"}, {"consentimento", "sim"}};
       }},
      {"/solicitar", cracha_menor,
       [&](int) {
         return json{{"id_vaga", vaga_}, {"data", data_}, {"responsavel_nome", "Carlos Responsavel"},
                     {"responsavel_cpf", "111.444.777-35"}, {"responsavel_telefone", "11988887777"},
                     {"responsavel_nascimento", "1970-03-04"}};
       }},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.rota);
    for (int i = 0; i < 6; ++i) {
      WebClient c(app_);
      c.peer = "10.50.0." + std::to_string(i % 3 + 1);
      const Answer a = c.send("POST", std::string("/a/") + TOKEN + k.rota,
                              {{"content-type", "application/json"}, {"x-agenda-cracha", k.cracha}}, k.corpo(i).dump());
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_EQ(a.json_body(), (json{{"status", false}, {"codigo", "ocupado"}, {"message", busy}}));
    }
  }
  public_portal::detail::_descarregar_recusas();
  // A row for each of the three addresses and route (twice that if a minute turns), each counting its own.
  EXPECT_LE(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log"), 12);
  EXPECT_EQ(tentativas_contadas("ocupado"), 12);
  EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE detalhe NOT LIKE '" + busy +
                  " · % de 1 endereço'"),
            0);
}

// 1,000 refusals made before any check from 1,000 addresses at once (an
// identification with the trap field, an invalid CPF or a one-word name; a
// request with no valid badge): the access log gains at most 21 rows a
// minute (20 addresses of their own, one row for the rest) whose details
// count them all, however many addresses sent them.
TEST_F(CitizenRequestRoute, AFloodOfRefusalsFromManyAddressesIsCountedInAFewRows) {
  const struct {
    const char* rota;
    std::vector<std::pair<std::string, std::string>> cabecalhos;
    std::function<std::string(int)> corpo;  // of the request's number
    const char* codigo;
    const char* detalhe;  // LIKE
  } casos[] = {
      {"/identificar", {{"content-type", "application/json"}}, [](int) {
         return json{{"website", "x"}, {"cpf", "x"}}.dump();
       },
       "captcha_invalido", "Não foi possível confirmar que você não é um robô. Tente de novo. · % de % endereço%"},
      {"/solicitar", {{"content-type", "application/json"}, {"x-agenda-cracha", "x"}}, [](int) { return "{}"; },
       "sem_identificacao", "pedido sem crachá válido · % de % endereço%"},
      // The identification's fields, refused before the PEC is asked (each
      // valid CPF its own, so that no CPF's limit refuses first).
      {"/identificar", {{"content-type", "application/json"}}, [](int) {
         return json{{"cpf", "123"}, {"nome", "Joana Pereira"}}.dump();
       },
       "cpf_invalido", "Confira o CPF: o número informado não é válido. · % de % endereço%"},
      {"/identificar", {{"content-type", "application/json"}}, [](int i) {
         return json{{"cpf", cpf_from(200000000 + i)}, {"nome", "Joana"}, {"telefone", "11987654321"}}.dump();
       },
       "nome_incompleto", "Informe o nome completo. · % de % endereço%"},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.rota);
    db::execute("DELETE FROM public.agenda_acesso_log");
    public_portal::detail::_limpar_registro_de_bloqueios();
    at_once(50, [&](int i) {
      for (int j = 0; j < 20; ++j) {
        WebClient c(app_);
        c.peer = "10.20." + std::to_string(i) + "." + std::to_string(j + 1);
        const Answer a = c.send("POST", std::string("/agenda/") + TOKEN + k.rota, k.cabecalhos, k.corpo(i * 20 + j));
        EXPECT_EQ(a.json_body().value("codigo", ""), k.codigo);
      }
      return std::string();
    });
    public_portal::detail::_descarregar_recusas();  // what came during the last rewrite
    const long long rows = count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log");
    EXPECT_GE(rows, 1);
    EXPECT_LE(rows, 2 * kLinhasPorMinuto);  // a minute may turn during the flood
    EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE ip <> ''"
                    " AND detalhe NOT LIKE '% de 1 endereço'"),
              0);  // a row that names an address counts its tries alone
    EXPECT_EQ(tentativas_contadas(k.codigo), 1000);
    EXPECT_EQ(count("SELECT COUNT(*)::int AS n FROM public.agenda_acesso_log WHERE detalhe NOT LIKE '" +
                    std::string(k.detalhe) + "'"),
              0);
  }
}

}  // namespace
}  // namespace quorvel::testing
