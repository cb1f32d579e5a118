// The update gate during an apply, and with every other state.
#include <gtest/gtest.h>

#include "support/update_world.hpp"
#include "update/gate.hpp"
#include "update/stage.hpp"

namespace quorvel::update {
namespace {

using testing::ujson;
using testing::UpdateWorld;

http::Request request(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.target = target;
  r.parse_target_and_cookies();
  return r;
}

// "pass", "303" or "503".
std::string outcome(const std::string& method, const std::string& target) {
  const auto answer = update_gate_response(request(method, target));
  if (!answer) return "pass";
  return std::to_string(answer->status);
}

TEST(UpdateGate, DuringAnApplyOnlyTheExemptRequestsAndTheUpdatesPagePass) {
  UpdateWorld world;
  const std::string fresh = format_timestamp(std::chrono::system_clock::now());
  struct Row {
    const char* method;
    const char* target;
    const char* closed;       // flag missing, null, true or the text "false"
    const char* preparation;  // flag false
  };
  const Row rows[] = {
      {"GET", "/health", "pass", "pass"},
      {"POST", "/health", "503", "pass"},
      {"HEAD", "/login", "pass", "pass"},
      {"GET", "/login/new_login", "503", "pass"},
      {"POST", "/login", "503", "pass"},
      {"POST", "/login/new_login", "pass", "pass"},
      {"GET", "/api/admin/updates/status", "pass", "pass"},
      {"GET", "/api/admin/updates/check", "503", "503"},
      {"POST", "/api/admin/updates/download", "503", "503"},
      {"POST", "/api/admin/updates/apply", "503", "503"},
      {"GET", "/home", "303", "pass"},
      {"GET", "/home?page=home", "303", "pass"},
      {"GET", "/home?page=atualizacoes", "pass", "pass"},
      {"GET", "/home?page=atualizacoes&x=1", "pass", "pass"},
      {"GET", "/home/", "503", "pass"},
      {"HEAD", "/", "303", "pass"},
      {"GET", "/index", "303", "pass"},
      {"GET", "/painel/home", "303", "pass"},
      {"POST", "/home", "503", "pass"},
      {"POST", "/api/rota", "503", "pass"},
  };
  // The flag missing (none), null, true and the text "false".
  const std::optional<ujson> flags[] = {std::nullopt, ujson(nullptr), ujson(true), ujson("false")};
  for (const auto& flag : flags) {
    ujson record = {{"status", "applying"}, {"phase", "install_files"}, {"started_at", fresh}};
    if (flag) record["maintenance_required"] = *flag;
    world.write_state(record);
    for (const Row& r : rows) EXPECT_EQ(outcome(r.method, r.target), r.closed) << r.method << " " << r.target << " " << (flag ? flag->dump() : "missing");
  }
  world.write_state({{"status", "applying"}, {"phase", "install_files"}, {"maintenance_required", false}, {"started_at", fresh}});
  for (const Row& r : rows) EXPECT_EQ(outcome(r.method, r.target), r.preparation) << r.method << " " << r.target;
  // A preparation phase reads as "services up" whatever the flag says.
  world.write_state({{"status", "applying"}, {"phase", "backup"}, {"maintenance_required", true}, {"started_at", fresh}});
  EXPECT_EQ(outcome("GET", "/home"), "pass");

  world.write_state({{"status", "applying"}, {"phase", "migrate"}, {"started_at", fresh}});
  const auto busy = update_gate_response(request("POST", "/api/x"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body,
            R"({"detail":"Atualização em andamento. Acompanhe o resultado na página Atualizações.","status":"applying"})");
  EXPECT_EQ(busy->headers.value("cache-control"), "no-store");
  EXPECT_EQ(busy->headers.value("retry-after"), "3");
  const auto moved = update_gate_response(request("GET", "/"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->headers.value("location"), "/home?page=atualizacoes");
  EXPECT_EQ(moved->headers.value("cache-control"), "no-store");
  EXPECT_FALSE(moved->headers.get("retry-after"));
}

TEST(UpdateGate, EveryOtherStateAndASourceRunLeaveItOpen) {
  {
    UpdateWorld world;
    for (const char* status : {"failed", "installed", "rolled_back", "ready", "downloading"}) {
      world.write_state({{"status", status}, {"version", "7.2.0"}});
      EXPECT_EQ(outcome("POST", "/api/x"), "pass") << status;
    }
    std::filesystem::remove(world.stage() / "state.json");
    EXPECT_EQ(outcome("GET", "/"), "pass");
  }
  UpdateWorld source(false);
  source.write_state({{"status", "applying"}, {"phase", "migrate"}});
  EXPECT_EQ(outcome("GET", "/"), "pass");
}

// On a server's I/O thread (a route that never blocks) the gate gives the
// request to a worker before it reads the update's state, and lets the
// requests it passes by their method and path alone through where they are.
TEST(UpdateGate, OnTheIoThreadItHandsOverBeforeReadingTheState) {
  UpdateWorld world;
  world.write_state({{"status", "installed"}, {"version", "7.2.0"}});
  http::Application app;
  for (const char* path : {"/login", "/home"}) {
    http::Route r({"GET"}, path, [](http::Request& req) {
      auto held = update_gate_response(req);
      return held ? std::move(*held) : http::Response::text("aberto");
    });
    r.never_blocks = true;
    app.router().add(std::move(r));
  }
  http::Request login = request("GET", "/login"), home = request("GET", "/home");
  const auto open = app.handle_on_io(login);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->body, "aberto");
  EXPECT_FALSE(app.handle_on_io(home));
  EXPECT_EQ(app.handle(home).body, "aberto");
}

}  // namespace
}  // namespace quorvel::update
