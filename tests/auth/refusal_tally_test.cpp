// The refusal tally's rows in the audit trail: which address a row names
// and what a search by address finds; and its stop: what it counted and had
// not written is written (a caller's rewrite under way waited for), before
// a test's own database is dropped too, and counting goes on after it.
#include "auth/refusal_tally.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/audit.hpp"
#include "db/db.hpp"
#include "support/held_refusal_writer.hpp"
#include "support/own_db.hpp"
#include "support/soon.hpp"

namespace auth = quorvel::auth;
namespace db = quorvel::db;

namespace {

using Writer = quorvel::testing::HeldRefusalWriter;
using Writes = Writer::Writes;

TEST(RefusalTally, StopWritesWhatCameDuringARewriteAndCountingGoesOnAfterIt) {
  auth::detail::_limpar_registro_de_bloqueios();
  Writer writer;
  // Every try from one address: one row, rewritten.
  const auto count = [&] {
    auth::contar_recusa("pagina", "10.1.0.1", "limite_excedido", writer.gravar(), 100.0);
  };
  // The first refusal writes its row and is held there; the second, meanwhile,
  // only counts.
  writer.hold();
  std::thread first([&] { count(); });
  writer.held();
  count();
  EXPECT_TRUE(writer.writes().empty());
  // The stop waits for the rewrite under way, then writes the second try.
  std::thread stop([] { auth::descarregar_e_parar_recusas(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  writer.release();
  first.join();
  stop.join();
  EXPECT_EQ(writer.writes(), (Writes{{1, 0}, {2, 41}}));

  // After the stop a refusal is counted in the same row, written by its
  // caller; one that comes during that rewrite is written by the flusher
  // the rewrite started again, within its two seconds.
  writer.hold();
  std::thread third([&] { count(); });
  writer.held();
  count();
  writer.release();
  third.join();
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return writer.writes().size() >= 4; }, std::chrono::minutes(1),
                                           std::chrono::milliseconds(20)));
  EXPECT_EQ(writer.writes(), (Writes{{1, 0}, {2, 41}, {3, 41}, {4, 41}}));
  auth::descarregar_e_parar_recusas();
  EXPECT_EQ(writer.writes().size(), 4u);  // nothing was left to write
}

// A test's own database gets what the tally counted and had not written
// before it is dropped: the write that waited for a rewrite under way is in
// the database when the fixture is gone.
TEST(RefusalTally, AnOwnDatabaseGetsTheCountsNotYetWrittenBeforeItIsDropped) {
  auth::detail::_limpar_registro_de_bloqueios();
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qtally");
  auth::reset_audit_schema_ready();
  Writer writer([](const auth::RecusasDoMinuto& r, std::optional<long long> id) {
    return auth::gravar_recusas_auditadas("login_falha", {}, "Informe login e senha.", r, id);
  });
  writer.leave_one_unwritten();
  ASSERT_EQ(writer.writes().size(), 1u);  // the second try waits for the flusher
  own.reset();
  const Writes writes = writer.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].first, 2);
  EXPECT_GT(writes[1].second, 0);  // its row rewritten, in the database still there
  auth::detail::_limpar_registro_de_bloqueios();
  auth::reset_audit_schema_ready();
}

// The rows a minute's refusals of one kind leave in the audit trail.
class RefusalRows : public ::testing::Test {
protected:
  void SetUp() override {
    auth::detail::_limpar_registro_de_bloqueios();
    own_ = std::make_unique<quorvel::testing::OwnDatabase>("qtally");
    auth::reset_audit_schema_ready();
  }
  void TearDown() override {
    own_.reset();
    auth::detail::_limpar_registro_de_bloqueios();
    auth::reset_audit_schema_ready();
  }
  // `vezes` refused sign-ins from `ip`, all within the minute that began at 100 s.
  static void recusar(const std::string& ip, int vezes) {
    for (int i = 0; i < vezes; ++i) {
      auth::contar_recusa("login", ip, "bloqueado",
                          [](const auth::RecusasDoMinuto& r, std::optional<long long> id) {
                            return auth::gravar_recusas_auditadas("login_falha", {}, "Muitas tentativas.", r, id);
                          },
                          100.0 + i * 0.01);
    }
  }
  // ip -> (quantidade, detail) of every row.
  static std::map<std::string, std::pair<long long, std::string>> linhas() {
    std::map<std::string, std::pair<long long, std::string>> out;
    for (const auto& row : db::fetch_all("SELECT ip, quantidade, detalhe FROM public.quorvel_usuario_log")) {
      EXPECT_FALSE(out.count(row["ip"])) << row["ip"];
      out[row["ip"]] = {row["quantidade"].get<long long>(), row["detalhe"]};
    }
    return out;
  }
  // The rows a search for `ip` lists, as (ip, detail).
  static std::vector<std::pair<std::string, std::string>> busca(const std::string& ip) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto found = auth::search({.termo = ip});
    for (const auto& row : found["rows"]) out.push_back({row["ip"], row["detalhe"]});
    return out;
  }

  std::unique_ptr<quorvel::testing::OwnDatabase> own_;
};

using Linhas = std::map<std::string, std::pair<long long, std::string>>;
using Busca = std::vector<std::pair<std::string, std::string>>;

// A unit's 10 refused sign-ins, then 235 tries of a flood from another
// address in the same minute: each address has its row and its count, a
// search for the flood's address finds all of its tries, the cards count
// all 245. One IPv6 /64 is one address, named as its /64.
TEST_F(RefusalRows, EachAddressOfTheMinuteHasItsOwnRow) {
  recusar("10.77.5.20", 10);
  recusar("10.66.6.6", 235);
  recusar("2001:db8:1:2::1", 2);
  recusar("2001:db8:1:2::ffff", 1);
  auth::detail::_descarregar_recusas();
  EXPECT_EQ(linhas(), (Linhas{{"10.77.5.20", {10, "Muitas tentativas. · 10 tentativas de 1 endereço"}},
                              {"10.66.6.6", {235, "Muitas tentativas. · 235 tentativas de 1 endereço"}},
                              {"2001:db8:1:2::/64", {3, "Muitas tentativas. · 3 tentativas de 1 endereço"}}}));
  EXPECT_EQ(busca("10.66.6.6"), (Busca{{"10.66.6.6", "Muitas tentativas. · 235 tentativas de 1 endereço"}}));
  EXPECT_EQ(busca("10.77.5.20"), (Busca{{"10.77.5.20", "Muitas tentativas. · 10 tentativas de 1 endereço"}}));
  EXPECT_EQ(auth::summary()["login_falha"], 248);
}

// A search for an IP address also finds the row that counts its refusals
// under its /64 (IPv6) or its IPv4 form (IPv4-mapped); the /64's text and
// the start of an address find it as any text does, and a text that is no
// address finds only what contains it.
TEST_F(RefusalRows, ASearchForAnAddressFindsTheRowThatCountsItsRefusals) {
  recusar("2001:db8:1:2::1", 2);
  recusar("10.66.6.6", 3);
  auth::detail::_descarregar_recusas();
  const Busca seis{{"2001:db8:1:2::/64", "Muitas tentativas. · 2 tentativas de 1 endereço"}};
  const Busca quatro{{"10.66.6.6", "Muitas tentativas. · 3 tentativas de 1 endereço"}};
  const Busca nada;
  const std::vector<std::pair<std::string, Busca>> casos = {
      {"2001:db8:1:2::1", seis},           {" 2001:db8:1:2:ab:cd:ef:1 ", seis}, {"2001:DB8:1:2::FFFF", seis},
      {"2001:db8:1:2::/64", seis},         {"2001:db8:1", seis},                {"2001:db8:1:3::1", nada},
      {"::ffff:10.66.6.6", quatro},        {"10.66.6.6", quatro},               {"10.66", quatro},
      {"2001:db8:1:2::1/64", nada},        {"2001:db8::zz", nada},              {"1:2:3", nada},
      {"Muitas tentativas. · 3", quatro},
  };
  for (const auto& [termo, esperada] : casos) {
    EXPECT_EQ(busca(termo), esperada) << termo;
    EXPECT_EQ(auth::search({.termo = termo})["error"], "") << termo;
  }
}

// A search for an address written in another form (zero groups written
// out, upper case, an IPv4-mapped address in hex) finds the rows the address
// left itself, recorded as the client address is given, besides the row
// that counts its refusals; a neighbour in the same /64 finds its own rows
// and the /64's, and an IPv4-mapped address finds its IPv4 form's rows too.
TEST_F(RefusalRows, ASearchForAnAddressInAnotherFormFindsItsOwnRows) {
  recusar("2001:db8:1:2::1", 2);
  recusar("10.66.6.6", 3);
  auth::detail::_descarregar_recusas();
  for (const auto& [ip, detalhe] : Busca{{"2001:db8:1:2::1", "senha 1"}, {"2001:db8:1:2::1", "senha 2"},
                                         {"2001:db8:1:2::2", "senha do vizinho"}, {"::ffff:10.66.6.6", "senha mapeada"},
                                         {"10.66.6.6", "senha ipv4"}, {"2001:db8:9::1", "senha de outra rede"}}) {
    auth::Fields f;
    f.ip = ip;
    f.detalhe = detalhe;
    auth::record_row("login_falha", f);
  }
  const std::pair<std::string, std::string> rede{"2001:db8:1:2::/64", "Muitas tentativas. · 2 tentativas de 1 endereço"};
  const Busca seis{rede, {"2001:db8:1:2::1", "senha 1"}, {"2001:db8:1:2::1", "senha 2"}};
  const Busca vizinho{rede, {"2001:db8:1:2::2", "senha do vizinho"}};
  const Busca quatro{{"10.66.6.6", "Muitas tentativas. · 3 tentativas de 1 endereço"},
                     {"10.66.6.6", "senha ipv4"},
                     {"::ffff:10.66.6.6", "senha mapeada"}};
  const std::vector<std::pair<std::string, Busca>> casos = {
      {"2001:0DB8:0001:0002:0000:0000:0000:0001", seis}, {"2001:db8:1:2:0:0:0:1", seis},
      {" 2001:DB8:1:2::1 ", seis},                      {"2001:db8:1:2:0::2", vizinho},
      {"::FFFF:0A42:0606", quatro},                     {"0:0:0:0:0:ffff:10.66.6.6", quatro},
      {"10.66.6.6", quatro},
  };
  for (const auto& [termo, esperada] : casos) {
    Busca achada = busca(termo);
    std::sort(achada.begin(), achada.end());
    EXPECT_EQ(achada, esperada) << termo;
  }
}

// Each row is written with its own address's texts: the second address's
// refusal, counted while the first's write is held, is written later with
// its own reason, though the latest refusal of the minute is the first's.
TEST_F(RefusalRows, EachRowIsWrittenWithItsOwnAddressesReason) {
  const auto com_motivo = [](const std::string& motivo) {
    return [motivo](const auth::RecusasDoMinuto& r, std::optional<long long> id) {
      return auth::gravar_recusas_auditadas("login_falha", {}, motivo, r, id);
    };
  };
  Writer primeiro(com_motivo("Aguarde 5 minutos.")), segundo(com_motivo("Aguarde 1 minuto."));
  const auto recusa = [](const std::string& ip, Writer& w, double agora) {
    auth::contar_recusa("login", ip, "bloqueado", w.gravar(), agora);
  };
  primeiro.hold();
  std::thread escrita([&] { recusa("10.1.0.1", primeiro, 100.0); });
  primeiro.held();
  recusa("10.2.0.2", segundo, 100.1);
  recusa("10.1.0.1", primeiro, 100.2);
  primeiro.release();
  escrita.join();
  auth::detail::_descarregar_recusas();
  EXPECT_EQ(linhas(), (Linhas{{"10.1.0.1", {2, "Aguarde 5 minutos. · 2 tentativas de 1 endereço"}},
                              {"10.2.0.2", {1, "Aguarde 1 minuto. · 1 tentativa de 1 endereço"}}}));
}

// Past ENDERECOS_NOMEADOS addresses a minute the others share one row that
// names none, and an address busier than a named one takes its row: 20
// addresses with 1 to 20 tries (10.1.0.k, k tries), then 50 tries of
// 10.9.9.9 (the second of them takes the row of 10.1.0.1, of 1 try) and 3 of
// 10.1.0.21 (the third takes the row of 10.1.0.2, of 2): the shared row
// counts the 3 tries of 10.1.0.1 and 10.1.0.2; the rows stay 21.
TEST_F(RefusalRows, PastTheBoundTheQuieterAddressesShareARowThatNamesNone) {
  ASSERT_EQ(auth::ENDERECOS_NOMEADOS, 20u);
  for (int k = 1; k <= 20; ++k) recusar("10.1.0." + std::to_string(k), k);
  recusar("10.9.9.9", 50);
  recusar("10.1.0.21", 3);
  auth::detail::_descarregar_recusas();
  Linhas esperadas{{"10.9.9.9", {50, "Muitas tentativas. · 50 tentativas de 1 endereço"}},
                   {"10.1.0.21", {3, "Muitas tentativas. · 3 tentativas de 1 endereço"}},
                   {"", {3, "Muitas tentativas. · 3 tentativas de 2 endereços"}}};
  for (int k = 3; k <= 20; ++k)
    esperadas["10.1.0." + std::to_string(k)] = {k, "Muitas tentativas. · " + std::to_string(k) + " tentativas de 1 endereço"};
  EXPECT_EQ(linhas(), esperadas);
  EXPECT_EQ(busca("10.9.9.9"), (Busca{{"10.9.9.9", "Muitas tentativas. · 50 tentativas de 1 endereço"}}));
  EXPECT_EQ(auth::summary()["login_falha"], 263);  // 210 + 50 + 3
  // The shared row takes in any number of addresses: 100 more are still 21 rows.
  for (int i = 1; i <= 100; ++i) recusar("10.5.0." + std::to_string(i), 1);
  auth::detail::_descarregar_recusas();
  const Linhas depois = linhas();
  EXPECT_EQ(depois.size(), 21u);
  EXPECT_EQ(depois.at(""), (std::pair<long long, std::string>{103, "Muitas tentativas. · 103 tentativas de 102 endereços"}));
}

}  // namespace
