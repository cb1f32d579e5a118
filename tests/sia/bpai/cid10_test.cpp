// The CID-10 link ingest: normalisers, the guard's refusals in order, the
// rate per client address (an IPv6 one by its /64) and the token (none configured: closed), and the
// batch saved whole or not at all against a real database.
#include "sia/bpai/cid10.hpp"

#include <gtest/gtest.h>

#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/bpai/schema.hpp"
#include "platform/log.hpp"
#include "support/ddl_probe.hpp"
#include "support/log_capture.hpp"
#include "support/own_db.hpp"

namespace s = quorvel::sia;
namespace http = quorvel::http;
using Json = nlohmann::ordered_json;

namespace {

// Both the configured token and the one pedido sends by default, so a request is authorised unless
// a test says otherwise.
constexpr const char* TOKEN = "segredo-do-feed";

// Sets only the token and leaves the other limits at their defaults. A default Cid10Limits has no
// token and refuses every post tried below with 401.
s::Cid10Limits com_token() {
  s::Cid10Limits l;
  l.token = TOKEN;
  return l;
}

// Builds the request by hand, with no server. An empty type or token leaves its header out
// altogether, which is how the tests post anonymously.
http::Request pedido(const std::string& body, const std::string& type = "application/json",
                     const std::string& peer = "127.0.0.1", const std::string& token = TOKEN) {
  http::Request r;
  r.method = "POST";
  r.target = "/bpai/bpai-cid10";
  r.peer_address = peer;
  r.body = body;
  if (!type.empty()) r.headers.add("content-type", type);
  // Taken from the real body, so the declared and actual sizes agree in the size cases.
  r.headers.add("content-length", std::to_string(body.size()));
  if (!token.empty()) r.headers.add("authorization", "Bearer " + token);
  // Goes last, once the target and the headers it parses are in place.
  r.parse_target_and_cookies();
  return r;
}

// Status and detail of a refusal, or 200 and "" when the call passes.
std::pair<int, Json> recusa(const std::function<void()>& f) {
  // Only HttpError counts as a refusal. Any other exception leaves this helper and fails the test
  // that called it.
  try {
    f();
    return {200, ""};
  } catch (const quorvel::common::HttpError& e) {
    return {e.status(), e.detail()};
  }
}

TEST(BpaiCid10, Normalisers) {
  // The first half of the pair is the code as shown, the second the form used for matching: upper
  // case without the dot.
  EXPECT_EQ(s::normalizar_cid10_recebido("a00.1"), (std::pair<std::string, std::string>{"A00.1", "A001"}));
  EXPECT_EQ(s::normalizar_cid10_recebido("J45").second, "J45");
  // The matching form holds at most four characters, so Z0000 is cut to Z000.
  EXPECT_EQ(s::normalizar_cid10_recebido("Z00.00").second, "Z000");
  // The code is found after a leading word, while text with no letter-led code, like 123 below,
  // gives an empty matching form.
  EXPECT_EQ(s::normalizar_cid10_recebido("CID J45.9").second, "J459");
  EXPECT_EQ(s::normalizar_cid10_recebido("123").second, "");
  // Text that is no code is still cut to 20 characters, the width of the cid10 column.
  EXPECT_EQ(s::normalizar_cid10_recebido(std::string(30, 'A')).first.size(), 20u);
  // Accents go, letters become upper case and each run of spaces or tabs becomes one space; the
  // full stop stays. The next line shows that a normalised name comes back unchanged.
  EXPECT_EQ(s::normalizar_profissional_lookup("José  da Silva\tJr."), "JOSE DA SILVA JR.");
  EXPECT_EQ(s::normalizar_profissional_lookup("JOSE DA SILVA JR."), "JOSE DA SILVA JR.");
  // 120 is the width of the cliente column, so a longer unit name is cut before it gets there.
  EXPECT_EQ(s::normalizar_cliente_vinculo(std::string(130, 'a')).size(), 120u);
  // Compact text, dashed text and a JSON number all give the same eight digits.
  EXPECT_EQ(s::raw_yyyymmdd_to_date("20260131"), "20260131");
  EXPECT_EQ(s::raw_yyyymmdd_to_date("2026-01-31"), "20260131");
  EXPECT_EQ(s::raw_yyyymmdd_to_date(20260131), "20260131");
  try {
    s::raw_yyyymmdd_to_date("2026013");
    FAIL();
  } catch (const quorvel::common::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Data inválida no formato YYYYMMDD: 2026013");
  }
  // Has the right shape but names 31 February, so counting digits is not enough: the day must
  // exist.
  EXPECT_THROW(s::raw_yyyymmdd_to_date("20260231"), quorvel::common::InvalidValue);
}

TEST(BpaiCid10, GuardRefusesInOrder) {
  // The rate is kept between tests in the same process, so calls made by an earlier test would
  // otherwise count here.
  s::detail::reset_cid10_rate();
  // Eleven requests go through this one limit from one address with no reset, so the default rate
  // must allow at least eleven a minute, or later cases would get 429.
  const s::Cid10Limits l = com_token();
  struct Caso {
    http::Request req;
    int status;
    std::string detail;
  };
  // 1 + 131070 + 2 = 131073 bytes, one above the limit. Dropping the bracket gives the limit
  // exactly but breaks the JSON, so a 422 there shows that the size was accepted.
  std::string grande = "[" + std::string(131070, ' ') + "1]";
  std::vector<Caso> casos;
  casos.push_back({pedido("{}", "text/plain"), 415, "Envie o CID-10 BPA-I como JSON."});
  casos.push_back({pedido("{}", "Application/JSON; charset=utf-8"), 200, ""});
  casos.push_back({pedido(grande), 413, "Payload BPA-I maior que o limite permitido."});
  casos.push_back({pedido(grande.substr(1)), 422, "JSON inválido."});  // exactly 131072 bytes pass the size
  // All four are valid JSON, so they are refused for their shape; an empty list counts as no
  // payload.
  for (const char* v : {"[]", "1", "\"x\"", "null"}) {
    casos.push_back({pedido(v), 422, "Payload inválido. Envie um objeto ou lista de objetos."});
  }
  // The length is given because the literal holds a zero byte, where a plain C string would end.
  // The bytes are not UTF-8 and must give a refusal, not another kind of exception.
  casos.push_back({pedido(std::string("\xFF\xFE[\0]", 5)), 422, "JSON inválido."});
  // One hundred items is the most a post may hold. Empty objects are enough, since the guard
  // counts items and leaves their fields to receber_bpai_cid10.
  Json cem = Json::array(), cento_e_um = Json::array();
  for (int i = 0; i < 100; ++i) cem.push_back(Json::object());
  cento_e_um = cem;
  cento_e_um.push_back(Json::object());
  casos.push_back({pedido(cem.dump()), 200, ""});
  casos.push_back({pedido(cento_e_um.dump()), 413, "Muitos itens no mesmo envio BPA-I."});
  for (auto& c : casos) {
    const auto [status, detail] = recusa([&] { s::_guard_bpai_cid10_ingest(c.req, l); });
    EXPECT_EQ(status, c.status) << c.req.body.substr(0, 40);
    if (c.status != 200) {
      EXPECT_EQ(detail, c.detail);
    }
  }
  // Holds the boundary case to the exact limit, should the way the body is built change.
  EXPECT_EQ(grande.substr(1).size(), 131072u);
}

TEST(BpaiCid10, RateIsPerClientAddressAndTokenClosesTheRoute) {
  s::detail::reset_cid10_rate();
  s::Cid10Limits l = com_token();
  l.rate_per_minute = 10;
  for (int i = 0; i < 10; ++i) {
    // The ten calls are refused with 415 and still use up the rate, so it must be counted before
    // the content type is looked at.
    auto r = pedido("{}", "text/plain");  // refused later, still counted
    EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(r, l); }).first, 415);
  }
  // Valid in every other respect, so the 429 can come only from the ten calls before it.
  auto onze = pedido("{}");
  EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(onze, l); }).first, 429);
  // A forwarded address from an untrusted peer is not believed: the peer is the key.
  auto outro = pedido("{}", "application/json", "127.0.0.2");
  outro.headers.add("x-forwarded-for", "127.0.0.1");
  EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(outro, l); }).first, 200);

  s::detail::reset_cid10_rate();
  auto sem = pedido("{}", "application/json", "127.0.0.1", "");
  EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(sem, l); }), (std::pair<int, Json>{401, "Token do CID-10 BPA-I inválido."}));
  auto errado = pedido("{}", "application/json", "127.0.0.1", "outro");
  EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(errado, l); }).first, 401);
  auto certo = pedido("{}");
  EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(certo, l); }).first, 200);
  // The token is also accepted in a header of its own, without Authorization.
  auto cabecalho = pedido("{}", "application/json", "127.0.0.1", "");
  cabecalho.headers.add("x-bpai-token", TOKEN);
  EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(cabecalho, l); }).first, 200);
}

// The rate counts a caller as every address limit does: two addresses of one
// IPv6 /64 share it, and so do an IPv4 address and its IPv4-mapped form;
// another /64, or another IPv4 address, has a rate of its own.
TEST(BpaiCid10, RateCountsAnIpv6CallerByItsSlash64) {
  s::Cid10Limits l = com_token();
  l.rate_per_minute = 10;
  // The second address makes the eleventh call: 429 means it shares the first one's rate, 200 that
  // it has its own. In the first pair the four leading groups, 2001:db8:1:2, are equal and they
  // are the 64 bits that count.
  const struct {
    const char* primeiro;
    const char* segundo;
    int status_do_segundo;
  } casos[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", 429},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 200},
      {"203.0.113.7", "::ffff:203.0.113.7", 429},
      {"203.0.113.7", "203.0.113.8", 200},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.primeiro) + " then " + c.segundo);
    // Each pair starts from zero, since the first address comes back in the next pair.
    s::detail::reset_cid10_rate();
    for (int i = 0; i < 10; ++i) {
      auto r = pedido("{}", "application/json", c.primeiro);
      // All ten must pass, or a 429 for the second address would prove nothing about sharing.
      EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(r, l); }).first, 200) << i;
    }
    auto segundo = pedido("{}", "application/json", c.segundo);
    EXPECT_EQ(recusa([&] { s::_guard_bpai_cid10_ingest(segundo, l); }).first, c.status_do_segundo);
  }
  // Leaves no spent rate behind for tests that run later in this process.
  s::detail::reset_cid10_rate();
}

// The administrative client (id 1, as an installation creates it) and two
// clients; cidadea's base is stored without its leading underscore.
class BpaiCid10Store : public ::testing::Test {
protected:
  void SetUp() override {
    // Every test gets a database of its own, so row counts start at zero and dropping a table
    // harms no other test.
    own_ = std::make_unique<quorvel::testing::OwnDatabase>("qbpaicid");
    own_->set_schema_version();
    quorvel::testing::ddl::create_registries();
    // One base is stored with its underscore and one without, so both spellings have to be matched
    // when a link names its client.
    quorvel::db::execute("INSERT INTO public.cd_clientes (nome, alias, base) VALUES ('Administrador', 'admin', 'admin'), "
                         "('Cidade A', 'cidadea', 'cidadea'), ('Cidade B', 'cidadeb', '_cidadeb')");
    // The table is created under this scope, which must stay alive until the call below returns.
    quorvel::db::SchemaMigrationScope scope;
    s::_ensure_bpai_cid10_table();
  }
  // Lets go of the database here and not in the fixture's destructor, so it ends before the next
  // test starts.
  void TearDown() override { own_.reset(); }
  static long linhas() { return static_cast<long>(quorvel::db::fetch_all("SELECT id FROM public.bpai_cid10_vinculos").size()); }
  std::unique_ptr<quorvel::testing::OwnDatabase> own_;
};

// Written the way a sender might: punctuation in the numbers, a double space, lower case. The
// tests compare against the cleaned values. The 2001 date is there to be ignored.
const Json ITEM = {{"cpf", "529.982.247-25"}, {"cns", ""},       {"profissional", "Dra. Ana  Souza"},
                   {"procedimento", "03.01.01.015-3"}, {"cid10", "j45.9"}, {"cliente", "UBS Centro"},
                   {"base", "cidadea"}, {"data_atendimento", "2001-01-01"}};

TEST_F(BpaiCid10Store, BatchIsSavedWholeOrNotAtAll) {
  Json ruim = ITEM;
  ruim["cpf"] = "123456789";  // ten digits would be 1234567890; nine digits here
  // One good item and four bad ones, each failing at a different stage: not an object, a short
  // CPF, missing fields, and fields present but without a document.
  Json lote = Json::array({ITEM, 7, ruim, Json::object(), {{"cpf", ""}, {"profissional", "!!!"}, {"procedimento", "1"}, {"cid10", "x"}}});
  auto r = pedido(lote.dump());
  // Calls the handler without the guard, so neither the token nor the rate plays a part in this
  // test.
  const auto [status, detail] = recusa([&] { s::receber_bpai_cid10(r); });
  EXPECT_EQ(status, 422);
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail["message"], "Existem itens inválidos.");
  // Items are numbered from 1 as the sender counts them, and an item with several faults, like the
  // fifth, reports just one.
  ASSERT_EQ(detail["erros"].size(), 4u);
  EXPECT_EQ(detail["erros"][0], "Item 2: deve ser um objeto JSON.");
  EXPECT_EQ(detail["erros"][1], "Item 3: CPF inválido.");
  // Only the start of the message is fixed; what follows the colon is left open.
  EXPECT_EQ(detail["erros"][2].get<std::string>().rfind("Item 4: payload inválido: ", 0), 0u);
  EXPECT_EQ(detail["erros"][3], "Item 5: informe CPF ou CNS válido.");
  // The first item was valid and still must not be stored when others in its batch fail.
  EXPECT_EQ(linhas(), 0);

  // Differs from ITEM in the code alone, which is not part of what identifies a link, so it lands
  // on the same row.
  Json segundo = ITEM;
  segundo["cid10"] = "A00.1";
  auto ok = pedido(Json::array({ITEM, segundo}).dump());
  // Must exist before the call, or the line would be logged with nobody capturing it.
  quorvel::testing::LogCapture capture(quorvel::log::channel("gerar_bpa_esus"));
  const http::Response a = s::receber_bpai_cid10(ok);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(capture.entry("info|CID-10 BPA-I recebido | total=2 | tabela=bpai_cid10_vinculos"),
            "info|CID-10 BPA-I recebido | total=2 | tabela=bpai_cid10_vinculos");
  const Json b = Json::parse(a.body);
  // Counts the items received, not the rows: two items here end up as one row.
  EXPECT_EQ(b["total"], 2);
  EXPECT_EQ(b["table"], "bpai_cid10_vinculos");
  EXPECT_EQ(b["dados"][0]["id"], b["dados"][1]["id"]);
  EXPECT_EQ(b["dados"][1]["cpf"], "52998224725");
  EXPECT_EQ(b["dados"][1]["procedimento"], "0301010153");
  EXPECT_EQ(b["dados"][1]["profissional"], "DRA. ANA SOUZA");
  EXPECT_EQ(b["dados"][1]["cliente"], "UBS CENTRO");
  EXPECT_EQ(b["dados"][1]["base"], "_cidadea");
  // The matching form of the name is an internal column and stays out of the answer.
  EXPECT_FALSE(b["dados"][1].contains("profissional_norm"));
  EXPECT_NE(b["dados"][1]["data_atendimento"], "2001-01-01") << "the attendance date is the day of the post";
  EXPECT_EQ(linhas(), 1);
  // The later item wins: its A00.1 has replaced the J45.9 of the first.
  const auto row = quorvel::db::fetch_one("SELECT cid10, cid10_normalizado FROM public.bpai_cid10_vinculos");
  EXPECT_EQ(row->dump(), R"({"cid10":"A00.1","cid10_normalizado":"A001"})");
}

// Nothing reaches the table without the configured token, a unit or a
// registered client: units are known by name only, so a link names its
// client as well.
TEST_F(BpaiCid10Store, RefusedPostsStoreNothing) {
  // The cases below go through the guard from one address, so calls counted by earlier tests must
  // not add to theirs.
  s::detail::reset_cid10_rate();
  Json sem_unidade = ITEM;
  // A single space must be treated like a missing unit, which the case built from nula covers.
  sem_unidade["cliente"] = " ";
  Json nula = ITEM;
  nula.erase("cliente");
  Json sem_base = ITEM;
  sem_base.erase("base");
  Json outra_base = ITEM;
  outra_base["base"] = "cidadez";
  Json base_ilegivel = ITEM;
  // Nothing usable is left once the signs are removed, so it is reported as not given and not as
  // unknown.
  base_ilegivel["base"] = "_!_";
  // Registered by SetUp, yet refused in the same words as an unknown base, with or without the
  // underscore.
  Json administrativa = ITEM;
  administrativa["base"] = "admin";
  Json administrativa_sufixo = ITEM;
  administrativa_sufixo["base"] = "_admin";
  // The wrong token is the configured one plus a character, so comparing only its beginning would
  // let it in. Several batches put a valid item first, to show that it is dropped along with the
  // bad one.
  const struct {
    const char* caso;
    s::Cid10Limits limites;
    std::string token;
    Json corpo;
    int status;
    Json detalhe;
  } casos[] = {
      {"no token configured, none sent", s::Cid10Limits{}, "", ITEM, 401, "Token do CID-10 BPA-I inválido."},
      {"no token configured, one sent", s::Cid10Limits{}, TOKEN, ITEM, 401, "Token do CID-10 BPA-I inválido."},
      {"anonymous", com_token(), "", ITEM, 401, "Token do CID-10 BPA-I inválido."},
      {"wrong token", com_token(), "segredo-do-feed2", ITEM, 401, "Token do CID-10 BPA-I inválido."},
      {"blank unit", com_token(), TOKEN, Json::array({ITEM, sem_unidade}), 422,
       {{"message", "Existem itens inválidos."}, {"erros", Json::array({"Item 2: cliente (unidade de saúde) não informado."})}}},
      {"no unit", com_token(), TOKEN, nula, 422,
       {{"message", "Existem itens inválidos."}, {"erros", Json::array({"Item 1: cliente (unidade de saúde) não informado."})}}},
      {"no client", com_token(), TOKEN, Json::array({sem_base, base_ilegivel}), 422,
       {{"message", "Existem itens inválidos."},
        {"erros", Json::array({"Item 1: base do cliente não informada.", "Item 2: base do cliente não informada."})}}},
      {"a client that is not registered", com_token(), TOKEN, Json::array({ITEM, outra_base}), 422,
       {{"message", "Existem itens inválidos."}, {"erros", Json::array({"Item 2: base do cliente não encontrada."})}}},
      {"the administrative client", com_token(), TOKEN, Json::array({ITEM, administrativa, administrativa_sufixo}), 422,
       {{"message", "Existem itens inválidos."},
        {"erros", Json::array({"Item 2: base do cliente não encontrada.", "Item 3: base do cliente não encontrada."})}}},
  };
  for (const auto& c : casos) {
    const long antes = linhas();
    auto r = pedido(c.corpo.dump(), "application/json", "127.0.0.1", c.token);
    // Guard first, handler second: a token refusal throws in the guard and the handler never runs,
    // while the 422 cases pass the guard and are refused by the handler.
    const auto [status, detail] = recusa([&] {
      s::_guard_bpai_cid10_ingest(r, c.limites);
      s::receber_bpai_cid10(r);
    });
    EXPECT_EQ(status, c.status) << c.caso;
    EXPECT_EQ(detail, c.detalhe) << c.caso;
    // Compared after each case, so a stored row is blamed on the post that stored it.
    EXPECT_EQ(linhas(), antes) << c.caso;
  }
  EXPECT_EQ(linhas(), 0);
}

// The same unit name, patient, professional, procedure and day posted for
// two clients are two links, each its client's.
TEST_F(BpaiCid10Store, EachLinkBelongsToTheClientItNames) {
  Json b = ITEM;
  b["base"] = "_cidadeb";
  b["cid10"] = "A00";
  Json a = ITEM;
  a["base"] = "_cidadea";  // the stored base lacks the underscore
  // One batch names client A twice, in both spellings, with B between them. Items 0 and 2 must
  // share a row, while B gets its own though unit, patient and procedure are equal.
  auto r = pedido(Json::array({ITEM, b, a}).dump());
  const http::Response answer = s::receber_bpai_cid10(r);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json dados = Json::parse(answer.body)["dados"];
  EXPECT_EQ(dados[0]["id"], dados[2]["id"]);
  EXPECT_NE(dados[0]["id"], dados[1]["id"]);
  // Ordered by base so that the text comparison below does not depend on the order rows come back
  // in.
  const auto rows = quorvel::db::fetch_all("SELECT base, cid10_normalizado FROM public.bpai_cid10_vinculos ORDER BY base");
  EXPECT_EQ(Json(rows).dump(), R"([{"base":"_cidadea","cid10_normalizado":"J459"},{"base":"_cidadeb","cid10_normalizado":"A00"}])");
}

// Links stored before links named their client, without a unit or with one,
// are moved aside whole by the migration, which can run again; the global
// administrator's listing shows them without patient documents.
TEST(BpaiCid10Migration, LinksWithoutAClientAreMovedAsideWhole) {
  // Does not use the fixture, whose SetUp would already have made the new table; this test has to
  // start from the old one.
  quorvel::testing::OwnDatabase own("qbpaicidm");
  own.set_schema_version();
  // The old table has no base column and its unique index does not know the client. Ids and times
  // are given explicitly so that a copy with fresh ones would be noticed.
  own.exec(
      "CREATE TABLE public.bpai_cid10_vinculos (id BIGSERIAL PRIMARY KEY, cliente VARCHAR(120) NOT NULL DEFAULT '', "
      "cpf VARCHAR(11) NOT NULL DEFAULT '', cns VARCHAR(15) NOT NULL DEFAULT '', profissional VARCHAR(180) NOT NULL "
      "DEFAULT '', profissional_norm VARCHAR(180) NOT NULL DEFAULT '', procedimento VARCHAR(10) NOT NULL, cid10 "
      "VARCHAR(20) NOT NULL, cid10_normalizado VARCHAR(4) NOT NULL, data_atendimento DATE NOT NULL DEFAULT "
      "CURRENT_DATE, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP);"
      "CREATE UNIQUE INDEX ux_bpai_cid10_lookup ON public.bpai_cid10_vinculos (cliente, cpf, cns, profissional_norm, "
      "procedimento, data_atendimento);"
      "INSERT INTO public.bpai_cid10_vinculos (id, cliente, cpf, cns, profissional, profissional_norm, procedimento, "
      "cid10, cid10_normalizado, data_atendimento, created_at, updated_at) VALUES "
      "(7, '', '52998224725', '', 'ANA', 'ANA', '0301010153', 'J45.9', 'J459', '2025-01-10', '2025-01-10 08:00', "
      "'2025-01-11 09:30'), "
      "(9, 'UBS CENTRO', '', '700000000000005', 'ANA', 'ANA', '0301010153', 'A00', 'A00', '2025-01-12', "
      "'2025-01-12 10:00', '2025-01-12 10:00')");
  // Dates and times are read as text, ordered by id, so the rows before and after can be compared
  // directly.
  const auto columns = [](const char* table) {
    return quorvel::db::fetch_all(std::string("SELECT id, cliente, cpf, cns, profissional, profissional_norm, "
                                              "procedimento, cid10, cid10_normalizado, data_atendimento::TEXT AS d, "
                                              "created_at::TEXT AS c, updated_at::TEXT AS u FROM public.") +
                                  table + " ORDER BY id");
  };
  const auto before = columns("bpai_cid10_vinculos");
  // The second run finds the work done and must neither move a row again nor disturb those set
  // aside. Each run opens its own migration scope.
  for (int run = 0; run < 2; ++run) {
    quorvel::db::SchemaMigrationScope scope;
    s::_ensure_bpai_cid10_table();
  }
  // Equal in ids and timestamps too, so the rows were carried over and not inserted anew.
  EXPECT_EQ(columns("bpai_cid10_vinculos_sem_cliente"), before);
  EXPECT_TRUE(columns("bpai_cid10_vinculos").empty());
  // The old index has to be gone: without the client in it, two clients could not hold the same
  // link.
  const auto indexes = quorvel::db::fetch_all(
      "SELECT indexname FROM pg_indexes WHERE tablename = 'bpai_cid10_vinculos' AND indexname LIKE 'ux_%'");
  EXPECT_EQ(Json(indexes).dump(), R"([{"indexname":"ux_bpai_cid10_base_lookup"}])");

  const Json aside = s::_list_bpai_cid10_sem_cliente();
  EXPECT_EQ(aside["total"], 2);
  ASSERT_EQ(aside["items"].size(), 2u);
  // Row 9 is listed before row 7, and its id is given as text.
  EXPECT_EQ(aside["items"][0]["id"], "9");
  EXPECT_EQ(aside["items"][0]["cliente"], "UBS CENTRO");
  EXPECT_EQ(aside["items"][1]["data_atendimento_br"], "10/01/2025");
  // Searches the whole item, so a document under any key would be found, not just under cpf or
  // cns.
  EXPECT_EQ(aside["items"][1].dump().find("52998224725"), std::string::npos);
  EXPECT_EQ(aside["items"][0].dump().find("700000000000005"), std::string::npos);
}

TEST_F(BpaiCid10Store, DatabaseFailureShowsOnlyTheSqlState) {
  // Makes the save fail inside PostgreSQL, which then reports 42P01, undefined table.
  own_->exec("DROP TABLE public.bpai_cid10_vinculos");
  auto r = pedido(ITEM.dump());
  quorvel::testing::LogCapture capture(quorvel::log::channel("gerar_bpa_esus"));
  // The failure comes back as a 500 answer and is not thrown, so recusa is not needed here.
  const http::Response a = s::receber_bpai_cid10(r);
  // Written on the service's own log, with the failure's trace.
  const std::string linha = capture.entry_starting("error|Erro PostgreSQL ao salvar CID-10 BPA-I: ");
  // The second argument is the entry's first line; the trace comes after the line break.
  EXPECT_TRUE(quorvel::testing::failure_line(linha, linha.substr(0, linha.find('\n')), "quorvel::db::"));
  EXPECT_EQ(a.status, 500);
  const Json b = Json::parse(a.body);
  EXPECT_EQ(b["message"], "Erro PostgreSQL ao salvar CID-10 BPA-I.");
  EXPECT_EQ(b["detail"], "42P01");
  // PostgreSQL's message names the missing table. The caller gets the state code and must not see
  // that name.
  EXPECT_EQ(a.body.find("bpai_cid10_vinculos"), std::string::npos);
}

}  // namespace
