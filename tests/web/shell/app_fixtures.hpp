// Fixtures shared by the web shell's test files: the application built over
// an installation folder of its own (WebLifecycle, WebStaticAssets) and over
// an own database installed and migrated as in an installation (WebPages).
// Each fixture is one class for all the files whose tests use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "setup/status.hpp"
#include "support/config_at.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"
#include "web/shell/services.hpp"

namespace quorvel::testing {

inline void set_mtime(const std::filesystem::path& file, long long seconds, long usec = 0) {
  struct timeval tv[2] = {{seconds, usec}, {seconds, usec}};
  ASSERT_EQ(::utimes(file.c_str(), tv), 0);
}

// The application with short background pauses and the setup test given.
class WebLifecycle : public ::testing::Test {
protected:
  void TearDown() override {
    web::services() = {};
    web::clear_route_groups();
  }
  std::shared_ptr<http::Application> build(std::function<bool()> setup_required) {
    web::BuildOptions o;
    o.setup_required = std::move(setup_required);
    o.sia_catalog_pause = std::chrono::milliseconds(20);
    o.update_check_pause = std::chrono::milliseconds(20);
    return web::build_app(o);
  }
  WebInstall install_;
};

// An installed application over a public folder with a few files.
class WebStaticAssets : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(install_.public_dir() / "css" / "app.css", "body{color:red}");
    set_mtime(install_.public_dir() / "css" / "app.css", 1767225600, 500000);
    write_file(install_.public_dir() / "data" / "x.json", "{\"a\":1}");
    write_file(install_.public_dir() / "img" / "logo.png", "PNG");
    write_file(install_.public_dir() / "js" / "app.js.map", "{}");
    write_file(install_.public_dir() / "page.html", "<html>");
    write_file(install_.root() / "segredo.json", "{\"senha\":1}");
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  void TearDown() override { web::services() = {}; }

  WebInstall install_;
  std::shared_ptr<quorvel::http::Application> app_;
};

// The application of the web program over the own database.
class WebPages : public WebDatabase {
protected:
  void SetUp() override {
    quorvel::testing::register_subsystems();
    web::BuildOptions options;
    options.setup_required = [this] { return setup_required_.load(); };
    app_ = web::build_app(options);
  }
  void TearDown() override { web::services() = {}; }

  WebInstall install_;
  std::atomic<bool> setup_required_{false};
  std::shared_ptr<quorvel::http::Application> app_;
};

// The application of the web program over the own database with the
// process's real installation state (remembered once complete), and a way to
// take the database server away: the configuration then names a closed
// loopback port and the idle pool is emptied, as after a server restart.
class WebInstalled : public WebDatabase {
protected:
  void SetUp() override {
    quorvel::testing::register_subsystems();
    setup::forget_installation();
    app_ = web::build_app();
  }
  void TearDown() override {
    server_up();
    web::services() = {};
    setup::forget_installation();
  }
  void server_down() {
    const std::filesystem::path file = down_dir_.path() / "variaveis.json";
    json cfg = json::parse(read_config());
    cfg["dbport"] = "1";  // nothing listens there
    write_file(file, cfg.dump());
    down_.emplace(file);
    db::fechar_pool();
  }
  void server_up() {
    down_.reset();
    db::fechar_pool();
  }

  WebInstall install_;
  std::shared_ptr<quorvel::http::Application> app_;

private:
  static std::string read_config() {
    std::ifstream in(OwnDatabase::config_path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TempDir down_dir_;
  std::optional<ConfigAt> down_;
};

}  // namespace quorvel::testing
