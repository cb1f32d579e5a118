// Memory of the SIA production forms and of the DATASUS catalogue fetch, with
// the process's resident memory read before, during (the highest of samples
// every 20 ms) and after each step:
//
//   1. through the web program's real server on loopback, `concurrent` (40)
//      simultaneous posts to the BPA-I dispatcher of a catalogue upload whose
//      package is 64 MiB: each is refused (413) once the package passes the
//      catalogue's 40 MiB, the package having gone to a temporary file;
//   2. the same number of simultaneous 64 MiB regeneration forms (text kept
//      in memory, the largest a form takes), each with the session's form
//      token so that the admitted ones are decoded: rows of a client with a
//      saved BPA configuration and a published catalogue, each with a long
//      address. The form's text is counted as it grows, so the budget lets
//      one or two in, and the others are answered 503; a batch that size can
//      never be built within the budget, so the admitted ones are refused
//      413 "Lote grande demais..." once their rows are counted;
//   2a. the same number of simultaneous regenerations of a unit's month as
//      the page sends it back (`month_rows`, 3,000 editor rows of about 30
//      fields, some 2 MiB): the ones the budget has room for build their
//      files (200 with the file's text), the others are answered 503;
//   2b. `regenerations` (8) simultaneous regenerations of 6 MiB of editor
//      rows (about 10,000): the rows' decoded memory, and what the file is
//      built from, are counted against the same budget before they are
//      built, so the forms it has no room for are answered 503 and the
//      others build their files (200);
//   2c. the same number as in 1 of simultaneous JSON bodies of 64 MiB to the
//      RAAS dispatcher, a regeneration of `[{},{},...]` with the form token:
//      the server takes in those bodies its budget has room for (503 for the
//      others), and the parsed rows, counted before they are built, would
//      pass the whole budget: 413, nothing built;
//   k. bodies of one record of ~100,000 distinct names `{"k0":0,"k1":0,...}`
//      (1 MiB): to an ordinary JSON route (/api/get_data_report), to
//      /orvalis360 and, unsigned and with no session, to /whatsapp/webhook;
//      one alone, then `shapes` (8) at once;
//   o. bodies of many small records, `[{},{},...]` and `[{"a":0},...]`: of
//      1 MiB to the same routes, and of 64 MiB (the largest body a route
//      admits) as the rows of a RAAS regeneration; one alone, then `shapes`
//      at once;
//   f. form pairs: URL-encoded bodies of many fields, 64 MiB of
//      `action=get_config&a&a&...` to the BPA-I dispatcher from a session
//      that sends no form token (once alone, then two at once), answered 403
//      before any pair is built; `concurrent` (40) bodies of 1 MiB of `a&...`
//      to an ordinary route, refused (413) at its 1,000-field bound before any
//      is built, and to the sign-in form, which has the same bound (413);
//      1 MiB of distinct keys to the BPA-I dispatcher without the
//      token (403), then with it (400 at the field bound);
//   3. DATASUS fetches (listing and FTP fakes on 127.0.0.1) of a package of
//      a few hundred kilobytes whose three tables declare 400 MiB each: once
//      alone, then three at once (one runs, the others are refused).
//
// Aims: after each step, resident memory within 100 MB of the figure before
// it; during every step, at most 300 MB above it.
//
//   bench_sia_upload_memory [concurrent] [regenerations] [shapes] [month_rows]
//
// Each step also shows the most the allocator had handed out meanwhile (heap
// peak), which tells memory in use from pages merely kept. BENCH_STEPS, when
// set, names the steps to run (any of "12abcfko3"; all by default).
//
// The administrator signs in through the sign-in form first. A regeneration
// answered 200 without a file's text, any answer other than those named for
// its step, an answer that failed (none, a server error not in the busy
// words, a signed-in request answered as a stranger's) makes the exit status
// non-zero; a missed memory aim is only printed.
//
// Needs the test server (QUORVEL_TEST_PG_URI): a database is created,
// installed and dropped again; the expanded tables (about 1 GiB) are written
// under the system's temporary folder and removed.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/migrations/runner.hpp"
#include "entry/roles.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "platform/http_server.hpp"
#include "settings/store.hpp"
#include "setup/install.hpp"
#include "db/query.hpp"
#include "sia/catalogue/routes.hpp"
#include "sia/catalogue/store.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/datasus_fakes.hpp"
#include "support/loopback_request.hpp"
#include "support/own_db.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"

namespace http = quorvel::http;
namespace s = quorvel::sia;
namespace fs = std::filesystem;
using bench_support::current_rss_kb;
using quorvel::testing::loopback_request;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

std::string post(const std::string& path, const std::string& type, const std::string& body, const std::string& cookie) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + (cookie.empty() ? "" : "\r\nCookie: " + cookie) +
         "\r\n\r\n" + body;
}

std::string field(const std::string& name, const std::string& value) {
  return "--XYZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// What the allocator has handed out and not had back.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

long settled_rss_kb() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return current_rss_kb();
}

// Runs `count` copies of `job` at once; the highest resident memory sampled
// meanwhile, and each job's result.
struct Step {
  std::vector<std::string> results;
  long peak_kb = 0;
  std::size_t heap_peak = 0;
  double seconds = 0;
};

Step run_together(int count, const std::function<std::string()>& job) {
  Step step;
  step.results.assign(static_cast<std::size_t>(count), "");
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      step.peak_kb = std::max(step.peak_kb, current_rss_kb());
      step.heap_peak = std::max(step.heap_peak, heap_in_use());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = bench_support::Clock::now();
  std::vector<std::thread> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back([&, i] { step.results[static_cast<std::size_t>(i)] = job(); });
  for (auto& t : jobs) t.join();
  step.seconds = bench_support::seconds_since(t0);
  done = true;
  sampler.join();
  return step;
}

// "413 x 40" for the results of a step.
std::string tally(const std::vector<std::string>& results) {
  std::map<std::string, int> n;
  for (const auto& r : results) ++n[r];
  std::string out;
  for (const auto& [k, v] : n) out += (out.empty() ? "" : ", ") + k + " x " + std::to_string(v);
  return out;
}

// How a step's result tells an answer that failed (followed by why).
constexpr const char* kFailed = "FAILED: ";

// Each answer of a step that failed is a failure of the benchmark.
void fail_answers(const std::string& label, const Step& step) {
  std::vector<std::string> reasons;
  for (const auto& r : step.results) reasons.push_back(r.rfind(kFailed, 0) == 0 ? r.substr(std::strlen(kFailed)) : "");
  bench_support::fail_answers(label, reasons);
}

bool report(const char* label, long before, const Step& step, bool check_peak) {
  const long after = settled_rss_kb();
  const bool met = after - before <= 100 * 1024 && (!check_peak || step.peak_kb - before <= 300 * 1024);
  std::printf("  %s\n    before RSS %7.1f MB, highest during %7.1f MB (%+7.1f MB), after %7.1f MB (%+7.1f MB) in %.2f s: "
              "%s\n    answers: %s\n",
              label, mb(before), mb(step.peak_kb), mb(step.peak_kb - before), mb(after), mb(after - before),
              step.seconds, met ? "aim met" : "aim missed", tally(step.results).c_str());
  std::printf("    heap peak %.1f MB (now %.1f MB)\n", static_cast<double>(step.heap_peak) / MiB,
              static_cast<double>(heap_in_use()) / MiB);
  return met;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 40;
  const int regenerations = argc > 2 ? std::atoi(argv[2]) : 8;
  const int shapes = argc > 3 ? std::atoi(argv[3]) : 8;
  const int month_rows = argc > 4 ? std::atoi(argv[4]) : 3000;
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_sia_upload_memory: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  quorvel::testing::WebInstall install;
  quorvel::testing::OwnDatabase own("qbenchsiamem");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                    quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  // A client of its own, whose tables the migration provisions (the global
  // administrator's own base has none of the SIA settings).
  quorvel::db::execute(
      "INSERT INTO public.cd_clientes (id_cliente, nome, ativo, co_ibge, populacao_ibge, tipo_cliente, alias, base,"
      " data, info) VALUES (2, 'Cidade', TRUE, '2611606', 1000, 'municipio', 'cidade', 'cidade', CURRENT_DATE, '')");
  quorvel::entry::use_schema_plan();
  quorvel::db::run_schema_migrations();
  const quorvel::testing::TempDir folder;
  const fs::path& store = folder.path();
  ::setenv("RAAS_CATALOG_DIR", store.c_str(), 1);
  ::setenv("BPA_OUTPUT_DIR", (store / "saida").c_str(), 1);
  {
    // The client's catalogue of January 2024.
    s::Tabelas tabelas;
    for (auto& [k, v] : quorvel::test::bdsia_tables({"202401"})) tabelas.emplace_back(k, v);
    s::salvar_membros("_cidade", tabelas);
  }

  quorvel::entry::register_subsystems();
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = false;
  quorvel::entry::apply_http_limits(options);
  quorvel::web::BuildOptions build;
  build.setup_required = [] { return false; };
  http::Server server(quorvel::web::build_app(build), options);
  server.start();
  const std::uint16_t port = server.port();
  // The administrator's session and its form token: without the token every
  // regeneration is refused before its rows are read.
  const auto signed_in = bench_support::sign_in(port, "admin", "admin", "segredo1");
  if (!signed_in) return bench_support::finish();
  const std::string cookie = signed_in->cookie();
  const std::string token = signed_in->token;
  if (token.empty()) {
    bench_support::fail("the session carries no form token");
    return bench_support::finish();
  }
  const std::string type = "multipart/form-data; boundary=XYZ";
  bool met = true;
  {
    const auto saved = loopback_request(
        port, post("/painel/bpai/save_config", type,
                   field("action", "save_config") + field("csrf_token", token) + field("cliente", "cidade") +
                       field("nome_orgao_origem", "SECRETARIA DE SAUDE") + field("sigla_orgao_origem", "SMS") +
                       field("cgccpf", "12345678000195") + field("nome_orgao_destino", "SECRETARIA ESTADUAL") +
                       "--XYZ--\r\n",
                   cookie));
    if (saved.status != 200) {
      bench_support::fail("the BPA configuration was not saved (%d): %s", saved.status,
                          saved.body.substr(0, 300).c_str());
      return bench_support::finish();
    }
  }
  // Rows as the editor posts them back, of one eligible procedure, the
  // address `address` characters long; as many as fit in `bytes`, `count`
  // at most.
  const auto editor_rows = [](std::size_t bytes, std::size_t address, int count = std::numeric_limits<int>::max()) {
    std::string rows = "[";
    for (int n = 1; n <= count; ++n) {
      json row = json::object();
      row["cnes"] = "2345678";
      row["cmp"] = "202401";
      row["cnsmed"] = "";
      row["no_profissional"] = "DRA. ANA SOUZA";
      row["cbo"] = "225125";
      row["dtaten"] = "2024-01-10";
      row["pa"] = "0301010072";
      row["qt"] = 1;
      row["ibge"] = "2611606";
      row["cid"] = "F200";
      row["caten"] = "01";
      row["naut"] = "";
      row["org"] = "BPA";
      row["srv"] = "";
      row["clf"] = "";
      row["equipe_seq"] = "";
      row["equipe_area"] = "";
      row["cep_pcnte"] = "50000000";
      row["lograd_pcnte"] = "081";
      row["end_pcnte"] = "RUA " + std::string(address, 'A');
      row["compl_pcnte"] = "";
      row["num_pcnte"] = std::to_string(n % 1000);
      row["bairro_pcnte"] = "CENTRO";
      row["ddtel_pcnte"] = "";
      row["email_pcnte"] = "";
      row["ine"] = "";
      row["cns_pac"] = "";
      row["nome_pac"] = "PACIENTE " + std::to_string(n);
      row["dtnasc"] = "1980-01-01";
      row["sexo"] = "F";
      row["_row_id"] = "bpai:" + std::to_string(n);
      const std::string one = row.dump();
      if (rows.size() + one.size() + 2 > bytes) break;
      rows += (rows.size() > 1 ? "," : "") + one;
    }
    return rows + "]";
  };
  const auto regeneration = [&](const std::string& rows) {
    return post("/painel/bpai/save_config", type,
                field("action", "regenerate_bpa_rows") + field("csrf_token", token) + field("cliente", "cidade") +
                    field("ano", "2024") + field("mes", "1") + field("unidade_id", "1") +
                    field("unidade_cnes", "2345678") + field("rows_json", rows) + "--XYZ--\r\n",
                cookie);
  };

  std::printf("aim: resident memory after each step within 100 MB of the figure before it; during each step at "
              "most 300 MB above it\n");
  const char* only = std::getenv("BENCH_STEPS");
  const auto want = [&](char c) { return !only || std::strchr(only, c); };
  // `together` copies of `request` at once, each answer told by its status;
  // an answer that failed (bench_support::failed_answer; `signed_in`: the
  // request carries the session) is a failure of the benchmark.
  const auto status_step = [&](int together, const std::string& label, const std::string& request, bool signed_in) {
    const long before = settled_rss_kb();
    const Step step = run_together(together, [&] {
      const auto reply = loopback_request(port, request);
      const std::string why = bench_support::refuses_unnamed_report(reply.status, reply.body)
                                  ? ""
                                  : bench_support::failed_answer(reply.status, reply.head, reply.body, signed_in);
      return why.empty() ? std::to_string(reply.status) : std::string(kFailed) + why;
    });
    met = report(label.c_str(), before, step, true) && met;
    fail_answers(label, step);
  };
  // A JSON POST; with `session`, the administrator's cookie and form token.
  const auto json_post = [&](const std::string& path, const std::string& body, bool session) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           (session ? "X-CSRF-Token: " + token + "\r\nCookie: " + cookie + "\r\n" : std::string()) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  if (want('1')) {
    const std::string upload =
        post("/painel/bpai/save_config", type,
             field("action", "upload_catalogo_sia") +
                 "--XYZ\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"BDSIA202401a.exe\"\r\n\r\nMZ" +
                 std::string(64 * MiB, 'M') + "\r\n--XYZ--\r\n",
             cookie);
    status_step(clients, std::to_string(clients) + " concurrent catalogue uploads of a 64 MiB package", upload, true);
  }
  // A regeneration's answer: its status, and for a 200 whether it carries
  // the file's text.
  const auto regenerate = [&](const std::string& request) {
    const auto reply = loopback_request(port, request);
    if (const std::string why = bench_support::failed_answer(reply.status, reply.head, reply.body, true); !why.empty())
      return std::string(kFailed) + why;
    if (reply.status != 200) return std::to_string(reply.status);
    const json answer = json::parse(reply.body, nullptr, false);
    const bool file = answer.is_object() && answer.value("status", false) &&
                      !answer.value("content_base64", std::string()).empty();
    return file ? std::string("200 with the file")
                : "200 without a file: " + (answer.is_object() ? answer.value("message", std::string()) : reply.body);
  };
  // Whether every answer is one of `expected`, and some is `needed` (when set).
  const auto answered = [](const Step& step, std::initializer_list<std::string> expected, const std::string& needed) {
    bool seen = needed.empty();
    for (const auto& r : step.results) {
      if (std::find(expected.begin(), expected.end(), r) == expected.end()) return false;
      seen = seen || r == needed;
    }
    return seen;
  };
  // `together` copies of the regeneration `request` at once: the aim is met
  // only if `answered` holds for their answers too.
  const auto regeneration_step = [&](int together, const std::string& label, const std::string& request,
                                     std::initializer_list<std::string> expected, const std::string& needed) {
    const long before = settled_rss_kb();
    const Step step = run_together(together, [&] { return regenerate(request); });
    met = report(label.c_str(), before, step, true) && met;
    fail_answers(label, step);
    if (!answered(step, expected, needed))
      bench_support::fail("%s: answers other than those of the step: %s", label.c_str(), tally(step.results).c_str());
  };
  if (want('2')) {
    regeneration_step(clients, std::to_string(clients) + " concurrent 64 MiB regeneration forms",
                      regeneration(editor_rows(64 * MiB - 64 * 1024, 16 * 1024)), {"413", "503"}, "");
  }
  if (want('a')) {
    const std::string month = regeneration(editor_rows(64 * MiB, 20, month_rows));
    std::printf("  a unit's month: %d rows, %.1f MiB of form\n", month_rows, static_cast<double>(month.size()) / MiB);
    regeneration_step(clients, std::to_string(clients) + " concurrent regenerations of a unit's month", month,
                      {"200 with the file", "503"}, "200 with the file");
  }
  if (want('b')) {
    // Rows as the editor posts them back, up to 6 MiB.
    regeneration_step(regenerations, std::to_string(regenerations) + " concurrent regenerations of 6 MiB of rows",
                      regeneration(editor_rows(6 * MiB, 20)), {"200 with the file", "503"}, "200 with the file");
  }
  if (want('c')) {
    std::string rows = "[";
    const std::string head = R"({"action":"regenerate_raas_rows","cliente":"cidade","ano":2024,"mes":1,"rows_json":)";
    rows.reserve(64 * MiB);
    while (head.size() + rows.size() + 5 < 64 * MiB) rows += rows.size() > 1 ? ",{}" : "{}";
    status_step(clients, std::to_string(clients) + " concurrent 64 MiB JSON regeneration bodies to the RAAS dispatcher",
                json_post("/gerar-raas", head + rows + "]}", true), true);
  }
  // One body of a given shape, alone and then `shapes` at once.
  const auto shape_steps = [&](const std::string& label, const std::string& request, bool signed_in) {
    for (int together : {1, shapes})
      status_step(together, std::to_string(together) + " x " + label, request, signed_in);
  };
  // `item` repeated (numbered where it holds "#") inside `open` ... `close`
  // as long as the whole stays within `bytes`.
  const auto repeated = [](const std::string& open, const std::string& item, const std::string& close,
                           std::size_t bytes) {
    std::string body = open;
    body.reserve(bytes);
    const std::size_t mark = item.find('#');
    for (std::size_t n = 0;; ++n) {
      const std::string one =
          mark == std::string::npos ? item : item.substr(0, mark) + std::to_string(n) + item.substr(mark + 1);
      if (body.size() + one.size() + 1 + close.size() > bytes) break;
      body += (n ? "," : "") + one;
    }
    return body + close;
  };
  const std::pair<const char*, const char*> small_routes[] = {
      {"/api/get_data_report", "an ordinary JSON route"}, {"/orvalis360", "/orvalis360"},
      {"/whatsapp/webhook", "/whatsapp/webhook, unsigned"}};
  if (want('k')) {
    const std::string keys = repeated("{", "\"k#\":0", "}", MiB);
    for (const auto& [path, name] : small_routes) {
      const bool session = std::string_view(path) != "/whatsapp/webhook";
      shape_steps(std::string("1 MiB of distinct names to ") + name, json_post(path, keys, session), session);
    }
  }
  if (want('o')) {
    for (const char* item : {"{}", "{\"a\":0}"}) {
      const std::string list = repeated("[", item, "]", MiB);
      for (const auto& [path, name] : small_routes) {
        const bool session = std::string_view(path) != "/whatsapp/webhook";
        shape_steps(std::string("1 MiB of ") + item + " to " + name, json_post(path, list, session), session);
      }
      const std::string head = R"({"action":"regenerate_raas_rows","cliente":"cidade","ano":2024,"mes":1,"rows_json":)";
      const std::string rows = repeated(head + "[", item, "]}", 64 * MiB);
      shape_steps(std::string("64 MiB of ") + item + " as RAAS regeneration rows", json_post("/gerar-raas", rows, true),
                  true);
    }
  }
  if (want('f')) {
    // Form pairs: URL-encoded bodies of many fields.
    const std::string form_type = "application/x-www-form-urlencoded";
    std::string pairs = "action=get_config";
    pairs.reserve(64 * MiB);
    while (pairs.size() + 2 <= 64 * MiB) pairs += "&a";
    const std::string without_token = post("/painel/bpai/save_config", form_type, pairs, cookie);
    for (int together : {1, 2}) {
      status_step(together, std::to_string(together) + " x 64 MiB of form pairs to the BPA-I dispatcher without the token",
                  without_token, false);
    }
    std::string small(MiB, 'a');
    for (std::size_t i = 1; i < small.size(); i += 2) small[i] = '&';
    status_step(clients, std::to_string(clients) + " x 1 MiB of form pairs to an ordinary route",
                post("/api/get_data_report", form_type, small, cookie), true);
    // The sign-in form shares the ordinary routes' 1,000-field bound.
    status_step(clients, std::to_string(clients) + " x 1 MiB of form pairs to the sign-in form, without a session",
                post("/login/new_login", form_type, small, ""), false);
    std::string distinct = "action=get_config";
    for (int k = 0; distinct.size() + 16 < MiB; ++k) distinct += "&k" + std::to_string(k) + "=0";
    status_step(1, "1 MiB form of distinct keys to the BPA-I dispatcher without the token",
                post("/painel/bpai/save_config", form_type, distinct, cookie), false);
    status_step(1, "the same with the token",
                post("/painel/bpai/save_config", form_type, distinct + "&csrf_token=" + token, cookie), true);
  }
  server.stop();

  if (want('3')) {
    quorvel::test::HttpsFake https;
    quorvel::test::FtpFake ftp;
    const auto t0 = bench_support::Clock::now();
    const std::string bomb =
        quorvel::test::make_exe(quorvel::test::make_7z_of_zeros({"S_PROCED.DBF", "S_PACBO.DBF", "S_PASRV.DBF"}, 400 * MiB));
    std::printf("  the package: %.1f KB, three tables of 400 MiB declared (made in %.1f s)\n",
                static_cast<double>(bomb.size()) / 1000.0, bench_support::seconds_since(t0));
    ftp.put("pub/BDSIA202401a.exe", bomb);
    https.answer(200, "<a href=\"ftp://127.0.0.1/pub/BDSIA202401a.exe\">");
    quorvel::settings::set_config_value("datasus_sia_base_url", https.base_url());
    quorvel::settings::set_config_value("datasus_ftp_port", std::to_string(ftp.port()));
    quorvel::settings::set_config_value("datasus_ftp_hosts", "127.0.0.1");
    const auto fetch = [] {
      const auto r = s::run_catalogue_action("buscar_catalogo_sia_datasus", "_bench", {{"ignorar_certificado", "1"}},
                                             nullptr, "02");
      const std::string answer = std::to_string(r.status) + " " + json::parse(r.body).value("message", "");
      return r.status >= 500 && r.status != 503 ? std::string(kFailed) + "answered " + answer : answer;
    };
    for (int together : {1, 3}) {
      const long before = settled_rss_kb();
      const Step step = run_together(together, fetch);
      const std::string label = std::to_string(together) + " DATASUS fetch(es) at once";
      met = report(label.c_str(), before, step, true) && met;
      fail_answers(label, step);
    }
  }
  std::printf("memory aims: %s\n", met ? "all met" : "aim missed");
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
