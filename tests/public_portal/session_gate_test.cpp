// The polled session's gate: one statement that answers and counts as the
// session check followed by each counter in its own transaction, its
// refusals, and the separate steps when the statement fails.
#include "public_portal/session_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "public_portal/attempts.hpp"
#include "public_portal/sessions.hpp"
#include "portal_fixture.hpp"

namespace pp = quorvel::public_portal;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* TIPO = "real_time_tv_profissional";
constexpr const char* FIM = "|vinculo";

class PortaoDaSessao : public quorvel::testing::PortalDb {
protected:
  void SetUp() override {
    PortalDb::SetUp();
    // Limit 3 a minute, locked for two minutes, on both counters of the poll.
    setting("limite_publico_tv_consulta", "3,60,120");
    setting("limite_publico_tv_consulta_ip", "4,60,120");
  }
  static std::string abrir(const std::string& ref = std::string("42") + FIM, long long ociosa = 0) {
    pp::OpcoesSessao o;
    o.rotulo = "Maria da Silva";
    o.validade_s = 3600;
    o.inatividade_s = ociosa;
    return pp::criar_sessao(TIPO, "cidadea", ref, o);
  }
  static std::vector<pp::Contador> contadores(const std::string& token, const std::string& ip) {
    return {{"tv_consulta", pp::hash_do_token(token)}, {"tv_consulta_ip", pp::chave_hash("ip", ip)}};
  }
  // "sem sessao", "aceito" or "limite_excedido/429/<wait>" of one poll.
  static std::string junto(const std::string& token, const std::string& ip, double t) {
    return resultado([&] { return pp::sessao_contada(TIPO, "cidadea", token, FIM, contadores(token, ip), t); });
  }
  // The same poll by the separate steps.
  static std::string em_passos(const std::string& token, const std::string& ip, double t) {
    return resultado([&] {
      auto s = pp::sessao_valida(TIPO, "cidadea", token, t);
      if (!s || !(*s)["pessoa_ref"].get<std::string>().ends_with(FIM)) return std::optional<Json>();
      for (const auto& c : contadores(token, ip)) pp::recusar_se_excedeu(c.tipo, c.chave, "cidadea", t);
      return s;
    });
  }
  static std::string resultado(const std::function<std::optional<Json>()>& f) {
    try {
      return f() ? "aceito" : "sem sessao";
    } catch (const pp::Recusa& r) {
      return r.codigo() + "/" + std::to_string(r.status()) + "/" + std::to_string(r.espera()) + "/" + r.mensagem();
    }
  }
  static Json contador(const std::string& tipo, const std::string& chave) {
    auto row = quorvel::db::fetch_one(
        "SELECT contagem, EXTRACT(EPOCH FROM janela_inicio)::float8 AS j, EXTRACT(EPOCH FROM bloqueado_ate)::float8 "
        "AS b FROM public.publico_tentativa WHERE tipo = $1 AND chave = $2 AND base = '_cidadea'",
        {tipo, chave});
    return row ? Json(*row) : Json();
  }
  // The counters and the recorded last use (as an offset from `t0`, or
  // "criada" while never renewed) of the sessions of one address.
  static Json estado(const std::vector<std::string>& tokens, const std::string& ip, double t0) {
    Json out = Json::array();
    for (const auto& token : tokens) {
      auto uso = quorvel::db::fetch_one(
          "SELECT EXTRACT(EPOCH FROM ultimo_uso_em)::float8 AS uso FROM public.publico_sessao WHERE id_hash = $1",
          {pp::hash_do_token(token)});
      const double u = (*uso)["uso"].get<double>();
      out.push_back({{"uso", u >= t0 ? Json(u - t0) : Json("criada")},
                     {"contador", relativo(contador("tv_consulta", pp::hash_do_token(token)), t0)}});
    }
    out.push_back(relativo(contador("tv_consulta_ip", pp::chave_hash("ip", ip)), t0));
    return out;
  }
  static Json relativo(Json c, double t0) {
    if (c.is_null()) return c;
    c["j"] = c["j"].get<double>() - t0;
    if (!c["b"].is_null()) c["b"] = c["b"].get<double>() - t0;
    return c;
  }
  static double agora() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(PortaoDaSessao, AnswersAndCountsExactlyAsTheSeparateSteps) {
  // Two sessions behind one address on each side.
  const std::vector<std::string> a = {abrir(), abrir()}, b = {abrir(), abrir()};
  const double t0 = agora() + 1.000123;
  // (session, offset): the session's limit reached exactly then passed, its
  // lockout in force and over, the address's limit reached by the two
  // sessions while each session's still allows, the window past, renewals.
  const std::pair<int, double> polls[] = {{0, 0},     {0, 1},     {0, 2},     {0, 3},     {0, 3.5},  {1, 4},
                                          {1, 5},     {1, 5.5},   {0, 61.2},  {0, 70},    {1, 70.4}, {0, 123.7},
                                          {0, 124},   {1, 124.2}, {1, 185},   {0, 185.5}, {0, 186},  {1, 186.2},
                                          {1, 186.4}, {0, 186.6}, {1, 186.8}, {0, 310},   {1, 310.5}};
  std::map<std::string, int> answers;
  for (const auto& [i, d] : polls) {
    const std::string answer = junto(a[i], "203.0.113.7", t0 + d);
    ++answers[answer.substr(0, answer.find('/', answer.find('/') + 1))];
    EXPECT_EQ(answer, em_passos(b[i], "203.0.113.8", t0 + d)) << i << " " << d;
    EXPECT_EQ(estado(a, "203.0.113.7", t0), estado(b, "203.0.113.8", t0)) << i << " " << d;
  }
  EXPECT_EQ(contador("tv_consulta_ip", pp::chave_hash("ip", "203.0.113.7"))["contagem"], 2);
  EXPECT_EQ(answers, (std::map<std::string, int>{{"aceito", 10}, {"limite_excedido/429", 13}}));
}

TEST_F(PortaoDaSessao, EndedSessionsAreRefusedAtOnceAndCountNothing) {
  const double t = agora() + 1;
  const std::string s = abrir(), ociosa = abrir(std::string("7") + FIM, 300), outra = abrir("42|outro");
  EXPECT_EQ(junto(s, "203.0.113.7", t), "aceito");
  EXPECT_EQ(junto(ociosa, "203.0.113.7", t + 200), "aceito");
  const auto contadores_antes = quorvel::db::fetch_all("SELECT * FROM public.publico_tentativa ORDER BY tipo, chave");
  // Idle past its limit, revoked mid-way, of another link, unknown, blank.
  EXPECT_EQ(junto(ociosa, "203.0.113.7", t + 200 + 301), "sem sessao");
  ASSERT_TRUE(pp::revogar_sessao(TIPO, "cidadea", s));
  EXPECT_EQ(junto(s, "203.0.113.7", t + 1), "sem sessao");
  EXPECT_EQ(junto(outra, "203.0.113.7", t + 120), "sem sessao");
  EXPECT_EQ(junto("desconhecida", "203.0.113.7", t + 2), "sem sessao");
  EXPECT_EQ(junto("   ", "203.0.113.7", t + 2), "sem sessao");
  EXPECT_EQ(junto(std::string(201, 'a'), "203.0.113.7", t + 2), "sem sessao");
  EXPECT_EQ(quorvel::db::fetch_all("SELECT * FROM public.publico_tentativa ORDER BY tipo, chave"), contadores_antes);
  EXPECT_EQ(contadores_antes.size(), 3u);
  // A live session of another link is still renewed, like sessao_valida does.
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_sessao WHERE pessoa_ref = '42|outro' "
                  "AND ultimo_uso_em > criada_em + interval '100 seconds'"),
            1);
  // The session's own counter refusing leaves the address's uncounted.
  const std::string c = abrir();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(junto(c, "198.51.100.1", t + i), "aceito");
  EXPECT_EQ(junto(c, "198.51.100.1", t + 3).substr(0, 20), "limite_excedido/429/");
  EXPECT_EQ(contador("tv_consulta_ip", pp::chave_hash("ip", "198.51.100.1"))["contagem"], 3);
}

TEST_F(PortaoDaSessao, AFailingStatementFallsBackToTheSeparateSteps) {
  const double t = agora() + 120;
  const std::string s = abrir();
  // The renewal fails: the one statement with it, then the separate steps
  // answer the session (a failing renewal is only logged) and count.
  own_->exec("CREATE FUNCTION recusa_uso() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'fora'; END $$");
  own_->exec("CREATE TRIGGER recusa_uso BEFORE UPDATE ON public.publico_sessao FOR EACH ROW EXECUTE FUNCTION recusa_uso()");
  EXPECT_EQ(junto(s, "203.0.113.7", t), "aceito");
  own_->exec("DROP TRIGGER recusa_uso ON public.publico_sessao; DROP FUNCTION recusa_uso()");
  EXPECT_EQ(contador("tv_consulta", pp::hash_do_token(s))["contagem"], 1);
  EXPECT_EQ(contador("tv_consulta_ip", pp::chave_hash("ip", "203.0.113.7"))["contagem"], 1);
  // Counters out of reach fail open, as they do one by one.
  own_->exec("ALTER TABLE public.publico_tentativa RENAME TO publico_tentativa_fora");
  EXPECT_EQ(junto(s, "203.0.113.7", t + 1), "aceito");
  own_->exec("ALTER TABLE public.publico_tentativa_fora RENAME TO publico_tentativa");
}

}  // namespace
