// Memory of large request bodies, through the web program's real server on
// loopback: 6 rounds of 20 concurrent branding saves of 8 MiB each (three
// images of 2 MiB and an attachment the form ignores), the process's resident
// memory printed before and after each round; then 20 concurrent saves of
// 8 MiB refused (413) because one text field passes its 1 MiB bound.
//
// Then JSON bodies of just under 1 MiB that build many times their size
// once parsed, 40 at once: anonymous unsigned notifications on the WhatsApp
// webhook (lists nested 63 deep, then many small records) and the same
// nested lists inside a record on the indicator engine's route, with the
// process's resident memory sampled while they run.
//
// Then JSON bodies of 1 MiB of records nested 60 deep, as a list and as a
// list inside a record, 40 (json concurrent) and then four times as many at
// once, posted by the global administrator to the analytics report and the
// legacy Power BI report routes, with the process's resident memory sampled
// while they run.
//
// The administrator signs in through the sign-in form first; a request
// answered as a failure (no answer, a server error not in the busy words,
// a signed-in request answered as a stranger's, a save that does not go
// back to the branding page with success) makes the exit status non-zero.
// A missed memory aim is only printed.
//
// Aims: after the saves, resident memory within 100 MB of the figure before
// them; after the refused saves, within 30 MB of the figure before them;
// while the JSON bodies run, resident memory at most the body budget
// (256 MiB) above the figure before them, and within 100 MB of it after;
// while the nested records run, at most the body budget plus 50 MB above it.
//
//   bench_web_body_memory [rounds] [concurrent] [json concurrent] [--alocador-padrao]
//
// --alocador-padrao leaves the allocator as it is (no own mappings for large
// blocks, no trimming after large bodies), to see what the server's settings
// give back. Needs the test server (QUORVEL_TEST_PG_URI): a database is
// created, installed and dropped again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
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
#include "setup/install.hpp"
#include "support/loopback_request.hpp"
#include "support/own_db.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"
#include "web/shell/runtime_assets.hpp"

namespace http = quorvel::http;
namespace fs = std::filesystem;
using bench_support::current_rss_kb;
using quorvel::testing::loopback_request;
using quorvel::testing::LoopbackReply;

namespace {

constexpr std::size_t MiB = 1024 * 1024;
constexpr const char* BOUNDARY = "limite-do-formulario";

std::string post(const std::string& path, const std::string& type, const std::string& body, const std::string& cookie) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + (cookie.empty() ? "" : "\r\nCookie: " + cookie) +
         "\r\n\r\n" + body;
}

void part(std::string& form, const std::string& name, const std::string& file, const std::string& type,
          const std::string& data) {
  form += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
          (file.empty() ? "" : "; filename=\"" + file + "\"\r\nContent-Type: " + type) + "\r\n\r\n" + data + "\r\n";
}

// A save of `total` bytes: the two titles, three PNG images of 2 MiB and an
// attachment (a part the form does not read) to make up the rest.
std::string save_form(std::size_t total) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  std::string form;
  part(form, "titulo_site", "", "", "Site");
  part(form, "titulo_boas_vindas", "", "", "Bem-vindo");
  for (const char* field : {"logo_in", "logo_out", "favicon"}) {
    part(form, field, std::string(field) + ".png", "image/png", png + std::string(2 * MiB - png.size(), 'x'));
  }
  const std::string close = std::string("--") + BOUNDARY + "--\r\n";
  std::string tail;
  part(tail, "anexo", "anexo.bin", "application/octet-stream", "");
  const std::size_t room = total - form.size() - tail.size() - close.size();
  part(form, "anexo", "anexo.bin", "application/octet-stream", std::string(room, 'a'));
  return form + close;
}

// A save of `total` bytes whose welcome message is far beyond a field's 1 MiB.
std::string refused_form(std::size_t total) {
  std::string form;
  part(form, "titulo_site", "", "", "Site");
  const std::string close = std::string("--") + BOUNDARY + "--\r\n";
  std::string tail;
  part(tail, "mensagem_boas_vindas", "", "", "");
  part(form, "mensagem_boas_vindas", "", "", std::string(total - form.size() - tail.size() - close.size(), 'm'));
  return form + close;
}

struct Round {
  std::vector<int> statuses;
  std::vector<std::string> failures;  // why each failed answer failed
  double seconds = 0;
};

// `count` copies of `request` at once. An answer fails when
// bench_support::failed_answer says so (`signed_in`: the request carries the
// session); with `expected`, also when it is neither the step's (`expected`
// takes it) nor a busy refusal (503).
Round concurrent(std::uint16_t port, const std::string& request, int count, bool signed_in,
                 const std::function<bool(const LoopbackReply&)>& expected = {}) {
  Round r;
  r.statuses.assign(static_cast<std::size_t>(count), 0);
  r.failures.assign(static_cast<std::size_t>(count), "");
  const auto t0 = bench_support::Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      const LoopbackReply reply = loopback_request(port, request);
      const auto k = static_cast<std::size_t>(i);
      r.statuses[k] = reply.status;
      if (expected && expected(reply)) return;
      r.failures[k] = bench_support::failed_answer(reply.status, reply.head, reply.body, signed_in);
      if (r.failures[k].empty() && expected && reply.status != 503)
        r.failures[k] = "answered " + std::to_string(reply.status) + " " +
                        bench_support::header_value(reply.head, "Location") + " " +
                        bench_support::answer_message(reply.body);
    });
  }
  for (auto& t : clients) t.join();
  r.seconds = bench_support::seconds_since(t0);
  return r;
}

// Each failed answer of a step is a failure of the benchmark.
void fail_answers(const char* step, const Round& r) { bench_support::fail_answers(step, r.failures); }

// A save that went through: back to the branding page with success.
bool saved(const LoopbackReply& r) {
  return r.status == 303 &&
         bench_support::header_value(r.head, "Location").find("update=success") != std::string::npos;
}

int count_of(const Round& r, int status) {
  int n = 0;
  for (int s : r.statuses) n += s == status;
  return n;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// Resident memory once the server's threads have let go of the last round.
long settled_rss_kb() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return current_rss_kb();
}

// Resident memory once it has stopped falling (what a burst freed is back
// with the system), after 20 s at most.
long rested_rss_kb() {
  long last = settled_rss_kb();
  for (int i = 0; i < bench_support::sized(80, 8); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long now = current_rss_kb();
    if (now > last - 1024) return now;
    last = now;
  }
  return last;
}

// A JSON text of just under `total` bytes (below the size after which the
// server gives memory back for the body alone): many lists nested 63 deep,
// inside a list or, with a `record_name`, in a member of a record.
std::string nested_lists(std::size_t total, const std::string& record_name = "") {
  const std::string open = record_name.empty() ? "[" : "{\"" + record_name + "\":[";
  const std::string close = record_name.empty() ? "]" : "]}";
  const std::size_t inner = record_name.empty() ? 62 : 61;
  const std::string chain = std::string(inner, '[') + std::string(inner, ']');
  std::string text = open;
  while (text.size() + chain.size() + 1 + close.size() < total) {
    if (text.size() > open.size()) text += ',';
    text += chain;
  }
  return text + close;
}

// A JSON text of just under `total` bytes: a list of records nested
// `depth` deep, {"a":{"a":...0}}, alone or, with a `record_name`, in a
// member of a record.
std::string nested_records(std::size_t total, int depth, const std::string& record_name = "") {
  const std::string open = record_name.empty() ? "[" : "{\"" + record_name + "\":[";
  const std::string close = record_name.empty() ? "]" : "]}";
  std::string item;
  for (int i = 0; i < depth; ++i) item += "{\"a\":";
  item += "0" + std::string(static_cast<std::size_t>(depth), '}');
  std::string text = open;
  while (text.size() + item.size() + 1 + close.size() < total) {
    if (text.size() > open.size()) text += ',';
    text += item;
  }
  return text + close;
}

// The same size of small records: {"a":1}, ...
std::string small_records(std::size_t total) {
  std::string text = "[";
  while (text.size() + 9 < total) text += text.size() > 1 ? ",{\"a\":1}" : "{\"a\":1}";
  return text + "]";
}

// `count` copies of `request` at once, with the resident memory sampled every
// 5 ms while they run, and one health request sent among them.
struct Burst {
  Round round;
  long peak_kb = 0;
  std::uint64_t budget_peak = 0;  // the most of the body budget in use
  double health_seconds = 0;
};

Burst sampled_burst(const http::Server& server, const std::string& request, int count, bool signed_in,
                    const std::function<bool(const LoopbackReply&)>& expected = {}) {
  const std::uint16_t port = server.port();
  Burst b;
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running.load()) {
      b.peak_kb = std::max(b.peak_kb, current_rss_kb());
      b.budget_peak = std::max(b.budget_peak, server.body_bytes_in_memory());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread health([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = bench_support::Clock::now();
    const LoopbackReply h =
        loopback_request(port, "GET /health-v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    b.health_seconds = bench_support::seconds_since(t0);
    if (h.status != 200) bench_support::fail("the health check among the bodies answered %d", h.status);
  });
  b.round = concurrent(port, request, count, signed_in, expected);
  health.join();
  running = false;
  sampler.join();
  b.peak_kb = std::max(b.peak_kb, current_rss_kb());
  return b;
}

std::string statuses(const Round& r) {
  std::vector<std::pair<int, int>> seen;
  for (int s : r.statuses) {
    auto it = std::find_if(seen.begin(), seen.end(), [s](const auto& p) { return p.first == s; });
    if (it == seen.end()) seen.emplace_back(s, 1);
    else ++it->second;
  }
  std::sort(seen.begin(), seen.end());
  std::string out;
  for (const auto& [status, n] : seen) out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(status);
  return out;
}

void remove_logos() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(quorvel::web::runtime_logo_dir(), ec)) fs::remove(entry.path(), ec);
}

}  // namespace

int bench_main(int argc, char** argv) {
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).rfind("--", 0) != 0) numbers.emplace_back(argv[i]);
  }
  const int rounds = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 6;
  const int clients = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 20;
  const int json_clients = numbers.size() > 2 ? std::atoi(numbers[2].c_str()) : 40;
  const bool default_allocator = bench_support::has_flag(argc, argv, "--alocador-padrao");
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_web_body_memory: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }

  quorvel::testing::WebInstall install;  // paths under a temporary folder, the session secret
  quorvel::testing::OwnDatabase own("qbenchbodymem");
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                    quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  quorvel::db::run_schema_migrations();

  quorvel::entry::register_subsystems();
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = false;
  quorvel::entry::apply_http_limits(options);  // as the web program serves
  if (default_allocator) {
    options.own_mapping_bytes = 0;
    options.trim_after_body_bytes = UINT64_MAX;
  }
  quorvel::web::BuildOptions build;
  build.setup_required = [] { return false; };
  http::Server server(quorvel::web::build_app(build), options);
  server.start();
  const std::uint16_t port = server.port();

  const auto signed_in = bench_support::sign_in(port, "admin", "admin", "segredo1");
  if (!signed_in) return bench_support::finish();
  const std::string cookie = signed_in->cookie();

  const std::string type = std::string("multipart/form-data; boundary=") + BOUNDARY;
  const std::string save = post("/painel/personalizar/save", type, save_form(8 * MiB), cookie);
  const std::string refused = post("/painel/personalizar/save", type, refused_form(8 * MiB), cookie);
  // One small save first: the route's table and caches are made outside the figures.
  const LoopbackReply warm =
      loopback_request(port, post("/painel/personalizar/save", type, save_form(6 * MiB + 4096), cookie));
  if (!saved(warm)) {
    bench_support::fail("the warm-up save failed (%d)\n%s", warm.status, warm.head.c_str());
    return bench_support::finish();
  }
  remove_logos();

  std::printf("allocator: %s\n", default_allocator ? "left as it is" : "the server's settings");
  std::printf("aim: %d rounds of %d concurrent 8 MiB saves leave resident memory within 100 MB of the figure "
              "before them\n",
              rounds, clients);
  const long before = settled_rss_kb();
  std::printf("  before       RSS %7.1f MB\n", mb(before));
  bool all_saved = true;
  for (int i = 1; i <= rounds; ++i) {
    const Round r = concurrent(port, save, clients, true, saved);
    fail_answers("the saves", r);
    const long rss = settled_rss_kb();
    all_saved = all_saved && count_of(r, 303) == clients;
    std::printf("  round %d      RSS %7.1f MB (%+7.1f MB)  %d of %d answered 303 in %.2f s\n", i, mb(rss),
                mb(rss - before), count_of(r, 303), clients, r.seconds);
    remove_logos();
  }
  const long after = settled_rss_kb();
  const bool saves_met = after - before <= 100 * 1024 && all_saved;
  std::printf("  after        RSS %7.1f MB (%+7.1f MB): %s\n", mb(after), mb(after - before),
              saves_met ? "aim met" : (all_saved ? "aim missed" : "aim missed (saves failed)"));

  std::printf("aim: %d concurrent 8 MiB saves refused by a part's bound leave resident memory within 30 MB of the "
              "figure before them\n",
              clients);
  const long before_refused = settled_rss_kb();
  const Round r = concurrent(port, refused, clients, true,
                             [](const LoopbackReply& reply) { return reply.status == 413; });
  fail_answers("the refused saves", r);
  const long after_refused = settled_rss_kb();
  const bool refused_all = count_of(r, 413) == clients;
  const bool refused_met = after_refused - before_refused <= 30 * 1024 && refused_all;
  std::printf("  before       RSS %7.1f MB\n", mb(before_refused));
  std::printf("  after        RSS %7.1f MB (%+7.1f MB)  %d of %d answered 413 in %.2f s: %s\n", mb(after_refused),
              mb(after_refused - before_refused), count_of(r, 413), clients, r.seconds,
              refused_met ? "aim met" : "aim missed");

  const std::uint64_t budget = options.body_memory_budget;
  std::printf("aim: %d JSON bodies of 1 MiB at once stay within the body budget (%.0f MB) above the figure before "
              "them, and within 100 MB of it after\n",
              json_clients, mb(static_cast<long>(budget >> 10)));
  const std::string json_type = "application/json";
  const std::size_t json_size = MiB - 2048;
  const struct {
    const char* name;
    std::string request;
    bool signed_in;
  } bodies[] = {
      {"webhook, lists 63 deep     ", post("/whatsapp/webhook", json_type, nested_lists(json_size), ""), false},
      {"webhook, small records     ", post("/whatsapp/webhook", json_type, small_records(json_size), ""), false},
      {"/orvalis360, lists 63 deep ", post("/orvalis360", json_type, nested_lists(json_size, "dados"), cookie), true},
  };
  bool json_met = true;
  for (const auto& body : bodies) {
    const long before_json = settled_rss_kb();
    const Burst b = sampled_burst(server, body.request, json_clients, body.signed_in);
    fail_answers(body.name, b.round);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after_json = current_rss_kb();
    const bool met = b.peak_kb - before_json <= static_cast<long>(budget >> 10) && after_json - before_json <= 100 * 1024;
    json_met = json_met && met;
    std::printf("  %s before %7.1f MB, peak %+7.1f MB, 1 s after %+7.1f MB; health %.2f s; %s in %.2f s: %s\n",
                body.name, mb(before_json), mb(b.peak_kb - before_json), mb(after_json - before_json),
                b.health_seconds, statuses(b.round).c_str(), b.round.seconds, met ? "aim met" : "aim missed");
  }

  // Records nested 60 deep, posted by the global administrator to two routes
  // that read a JSON body as their values: the body alone and the same list
  // inside a record (a body the route keeps as its values).
  const long slack_kb = 50 * 1024;
  std::printf("aim: JSON bodies of 1 MiB of records nested 60 deep, %d and %d at once, stay within the body budget "
              "plus 50 MB (%.0f MB) above the figure before them\n",
              json_clients, 4 * json_clients, mb(static_cast<long>(budget >> 10) + slack_kb));
  const std::string deep_list = nested_records(json_size, 60);
  const std::string deep_record = nested_records(json_size, 60, "dados");
  bool deep_met = true;
  // The analytics report answers (its data, or that the PEC is not set up);
  // the Power BI report refuses a body that names none of its reports.
  const auto answered_as_values = [](const LoopbackReply& reply) {
    return reply.status == 200 || bench_support::refuses_unnamed_report(reply.status, reply.body);
  };
  for (const char* route : {"/painel/inteligencia/relatorio", "/api/get_data_report"}) {
    for (const auto& [shape, text] : {std::pair<const char*, const std::string*>{"list  ", &deep_list},
                                      std::pair<const char*, const std::string*>{"record", &deep_record}}) {
      const std::string request = post(route, json_type, *text, cookie);
      for (const int count : {json_clients, 4 * json_clients}) {
        const long before_deep = rested_rss_kb();
        const Burst b = sampled_burst(server, request, count, true, answered_as_values);
        fail_answers(route, b.round);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long after_deep = current_rss_kb();
        const bool met = b.peak_kb - before_deep <= static_cast<long>(budget >> 10) + slack_kb;
        deep_met = deep_met && met;
        std::printf("  %-30s %s x %3d: before %7.1f MB, peak %+7.1f MB (budget in use at most %5.1f MB), 1 s after "
                    "%+7.1f MB; %s in %.2f s: %s\n",
                    route, shape, count, mb(before_deep), mb(b.peak_kb - before_deep),
                    mb(static_cast<long>(b.budget_peak >> 10)), mb(after_deep - before_deep),
                    statuses(b.round).c_str(), b.round.seconds, met ? "aim met" : "aim missed");
      }
    }
  }
  server.stop();
  std::printf("memory aims: %s\n", saves_met && refused_met && json_met && deep_met ? "all met" : "aim missed");
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
