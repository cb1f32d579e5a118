// A PEC session that the PEC ends under a statement: its backend terminated
// by the server's administrator, or its connection closed under it. The
// failure is told as the PEC's, in the words every caller shows.
#include "pec/session.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "support/pec_connection_fixture.hpp"

namespace quorvel::testing {
namespace {

using EsusSessaoEncerrada = EsusConexaoDb;

// A relay on 127.0.0.1 between one client and the test server, whose
// cut() closes both sides at once, as a connection lost under a statement.
class Relay {
public:
  Relay(const std::string& host, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: listen");
    port_ = ntohs(a.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &server_.sin_addr);
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    cut();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void cut() {
    cut_ = true;
    for (int fd : {client_.load(), upstream_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

private:
  void serve() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    client_ = client;
    upstream_ = upstream;
    if (cut_ || ::connect(upstream, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) cut();
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!cut_ && ::poll(fds, 2, 200) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) cut();
      }
    }
    ::close(client);
    ::close(upstream);
  }
  int listener_ = -1, port_ = 0;
  sockaddr_in server_{};
  std::atomic<int> client_{-1}, upstream_{-1};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// What a statement that the PEC ended left: its SQLSTATE and the user's text.
struct Ended {
  std::string sqlstate;
  std::string shown;
};

// How a reader runs its statement: opening its transaction with a parameter
// (BEGIN and the statement in one pipeline), inside an open transaction
// with the simple protocol, or streamed row by row.
enum class Form { opening_with_parameter, inside_transaction, streamed };

void run_long_statement(quorvel::pec::Conexao& pec, Form form) {
  switch (form) {
    case Form::opening_with_parameter:
      pec.rollback();
      pec.cursor().execute("SELECT pg_sleep($1::int)", {60});
      break;
    case Form::inside_transaction:
      pec.cursor().execute("SELECT pg_sleep(60)");
      break;
    case Form::streamed:
      pec.rollback();
      pec.db().exec_each("SELECT pg_sleep($1::int)", {60}, [](const db::Row&) {});
      break;
  }
}

// Runs a long statement on `pec`, waits until the server runs it and has
// `end` end it.
Ended end_a_running_statement(quorvel::pec::Conexao& pec, Form form,
                              const std::function<void(const std::string& pid)>& end) {
  const std::string pid = pec.cursor().execute("SELECT pg_backend_pid()::text AS p").fetchone()->at("p");
  std::optional<Ended> out;
  std::thread runner([&] {
    try {
      run_long_statement(pec, form);
    } catch (const db::DbError& e) {
      spdlog::logger quiet("quieto", std::make_shared<spdlog::sinks::null_sink_mt>());
      out = Ended{e.sqlstate(), db::user_error_text(e, quiet, "Falha no teste")};
    }
  });
  bool running = false;
  for (int i = 0; i < 1200 && !running; ++i) {
    auto row = db::fetch_one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE pid = $1::int AND "
                             "query LIKE '%pg_sleep%' AND state = 'active'",
                             {pid});
    running = row && (*row)["n"].get<int>() == 1;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(running) << "the statement never ran";
  end(pid);
  runner.join();
  EXPECT_TRUE(out.has_value()) << "the statement was not ended";
  return out.value_or(Ended{});
}

TEST_F(EsusSessaoEncerrada, AStatementThePecEndsIsToldAsThePecsFailure) {
  Registro config = cliente("_encerra");
  for (const Form form : {Form::opening_with_parameter, Form::inside_transaction, Form::streamed}) {
    SCOPED_TRACE(static_cast<int>(form));
    // the PEC's administrator ends the session's backend (57P01)
    auto pec = quorvel::pec::abrir_dedicada("_encerra", config, "teste");
    const Ended terminated = end_a_running_statement(*pec, form, [](const std::string& pid) {
      db::execute("SELECT pg_terminate_backend($1::int)", {pid});
    });
    EXPECT_TRUE(terminated.sqlstate == "57P01" || terminated.sqlstate == "08006") << terminated.sqlstate;
    EXPECT_EQ(terminated.shown, db::PEC_SESSAO_ENCERRADA);
    pec->close();

    // the connection closes under the statement
    Relay relay(config["host"].get<std::string>(), config["port"].get<int>());
    Registro relayed = config;
    relayed["host"] = "127.0.0.1";
    relayed["port"] = relay.port();
    auto cut = quorvel::pec::abrir_dedicada("_encerra", relayed, "teste");
    const Ended closed = end_a_running_statement(*cut, form, [&](const std::string& pid) {
      relay.cut();
      db::execute("SELECT pg_terminate_backend($1::int)", {pid});
    });
    EXPECT_EQ(closed.sqlstate, "08006");
    EXPECT_EQ(closed.shown, db::PEC_SESSAO_ENCERRADA);
    cut->close();
  }
}

}  // namespace
}  // namespace quorvel::testing
