/*
 * Assembles the web application and answers its own pages: login, the home panel, error pages,
 * health, session, API description and static files. build_app ties a Shell, shared by routes and
 * handlers, to the router, the session layer and the start and stop hooks. A request meets
 * runtime_integrity_guard first, then the session layer, then a handler; refusals and errors come
 * back as HTML, JSON or plain text. Route builders must be registered before build_app, which
 * reads the slots once. Status records and periodic task slots in AppState are guarded by one
 * mutex.
 */
#include "web/shell/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "auth/audit.hpp"
#include "auth/auth.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "web/pages/module_renderer.hpp"
#include "settings/store.hpp"
#include "routing/route_core.hpp"
#include "web/shell/runtime_assets.hpp"
#include "setup/status.hpp"
#include "common/text.hpp"
#include "config/bootstrap.hpp"
#include "config/version.hpp"
#include "platform/json.hpp"
#include "platform/session_cookie.hpp"
#include "platform/ascii.hpp"
#include "platform/http_router.hpp"

namespace quorvel::web {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

// ============================================================================
// Registries

Services& services() {
  // Built on first call and shared by the whole process. No lock guards the entries, so they have
  // to be filled before threads that read them start. Callers here test an entry before calling
  // it; an empty one means nothing to do or a fixed answer.
  static Services s;
  return s;
}

namespace {

using ascii::lower;

// The mutex and the map are function-local statics, so a subsystem may register its group from a
// static initialiser without depending on the order in which source files are initialised.
std::mutex& groups_mutex() {
  static std::mutex m;
  return m;
}
// std::less<> lets a look-up take a string_view without building a std::string first.
std::map<std::string, GroupBuilder, std::less<>>& groups() {
  static std::map<std::string, GroupBuilder, std::less<>> g;
  return g;
}

}  // namespace

// Unknown names are refused because build_app looks up the names in ROUTE_GROUP_SLOTS alone: a
// builder stored under "setups" instead of "setup" would silently go unused. Registering a slot
// twice keeps the later builder, and an empty builder leaves the slot out.
void set_route_group(std::string_view slot, GroupBuilder builder) {
  if (std::find(ROUTE_GROUP_SLOTS.begin(), ROUTE_GROUP_SLOTS.end(), slot) == ROUTE_GROUP_SLOTS.end()) {
    throw std::invalid_argument("grupo de rotas desconhecido: " + std::string(slot));
  }
  std::lock_guard lock(groups_mutex());
  groups()[std::string(slot)] = std::move(builder);
}

// Affects later build_app calls; an application already built keeps the routes it included.
void clear_route_groups() {
  std::lock_guard lock(groups_mutex());
  groups().clear();
}

// ============================================================================
// Periodic tasks

struct PeriodicTask::State {
  // Counted from the end of one run to the start of the next, so a slow run delays the following
  // one instead of overlapping it.
  std::chrono::milliseconds pause;
  std::function<void()> work;
  std::string failure_text;
  // Guards stopping and finished; the work itself runs without it.
  std::mutex mutex;
  // Serves both directions: stop() wakes the loop out of its pause, and the loop wakes stop() once
  // it has finished.
  std::condition_variable wake;
  bool stopping = false;
  // Set as the loop's last act, so stop() can tell a thread that may be joined at once from one
  // still inside work.
  bool finished = false;
  // Atomic so that runs() can read it without the mutex.
  std::atomic<std::uint64_t> runs{0};
};

namespace {

// Runs work at once and then after each pause, until stopping is set. The thread holds its own
// reference to the state, so the loop can go on after the PeriodicTask object was destroyed by a
// stop() that ran out of grace.
void periodic_loop(const std::shared_ptr<PeriodicTask::State>& s) {
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->stopping) break;
    }
    // An exception leaving a thread function would end the process through std::terminate, so a
    // failing run is logged and the loop goes on to its next pause.
    try {
      s->work();
    } catch (const std::exception& e) {
      spdlog::error("{}: {}", s->failure_text, e.what());
    } catch (...) {
      spdlog::error("{}", s->failure_text);
    }
    // Failed runs count too.
    s->runs.fetch_add(1);
    std::unique_lock lock(s->mutex);
    // The predicate is tested before waiting, so a stop that arrived while work was running ends
    // the loop here without sitting out the pause. It also absorbs spurious wake-ups. A plain
    // timeout gives false and leads to the next run.
    if (s->wake.wait_for(lock, s->pause, [&] { return s->stopping; })) break;
  }
  std::lock_guard lock(s->mutex);
  s->finished = true;
  s->wake.notify_all();
}

}  // namespace

PeriodicTask::PeriodicTask(std::string thread_name, std::chrono::milliseconds pause, std::function<void()> work,
                           std::string failure_text)
    : state_(std::make_shared<State>()) {
  state_->pause = pause;
  state_->work = std::move(work);
  state_->failure_text = std::move(failure_text);
  // The thread is created last: the loop reads pause, work and failure_text without the mutex, so
  // they must be complete by then and stay unchanged.
  thread_ = std::thread([s = state_, name = std::move(thread_name)] {
    // Linux takes thread names of at most 15 bytes plus the terminator and refuses longer ones,
    // leaving the name unset. "quorvel-sia-limp" has 16, so that thread shows as
    // "quorvel-sia-lim".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    periodic_loop(s);
  });
}

PeriodicTask::~PeriodicTask() { stop(); }

std::uint64_t PeriodicTask::runs() const { return state_->runs.load(); }

// Asks the loop to end and waits up to grace for it. A second call, or the destructor after an
// explicit stop, finds the thread no longer joinable and returns.
void PeriodicTask::stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;  // stopped before
  bool finished = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    // The wait releases the mutex, which the loop needs in order to see stopping and to set
    // finished.
    finished = state_->wake.wait_for(lock, grace, [&] { return state_->finished; });
  }
  // A thread cannot join itself, and joining one still busy after the grace would block the caller
  // for as long as work takes. In both cases it is detached and ends later on its own reference to
  // the state. Whatever work uses must therefore stay valid beyond this object.
  if (finished && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

// ============================================================================
// Small helpers

namespace {

// "/home//" gives "/home", and "/" gives the empty text.
std::string rstrip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string url_quote(std::string_view text) { return http::percent_encode(text); }

// 303 makes the browser follow with GET even after a POST, so a form is not sent again to the new
// address.
Response redirect(std::string location) { return Response::redirect(std::move(location), 303); }

// A copy of the request's session (the error pages and the health answer
// read it without changing the stored one).
json session_copy(const Request& request) {
  // No session, or one that is not an object, gives an empty object, so callers can look up keys
  // without testing first.
  const json* s = session_cookie::find_session(request);
  return s && s->is_object() ? *s : json::object();
}

// Anything thrown while the context is built counts as not logged in, whatever its type. Whatever
// require_context writes lands in the copy and is dropped with it.
std::optional<json> context_of_copy(const Request& request) {
  json session = session_copy(request);
  try {
    return auth::require_context(session);
  } catch (...) {
    return std::nullopt;
  }
}

// A key repeated in the query keeps its last value.
json query_map(const Request& request) {
  json out = json::object();
  for (const auto& [k, v] : request.query) out[k] = v;
  return out;
}

json request_record(const Request& request) {
  return json{{"path", request.path}, {"method", request.method}, {"root_path", ""}};
}

}  // namespace

// The levels told apart here are 1, which gets the administrator menu, the update notice and full
// health details, and 3, which gets the manager menu.
int access_level(const json& ctx) { return auth::access_level(ctx); }

// ============================================================================
// Menus and titles

const std::vector<MenuItem>& ADMIN_MENU() {
  // Built once, on first call. A page missing from auth's icon table gets an empty icon instead of
  // dropping out of the menu.
  static const std::vector<MenuItem> menu = [] {
    auto icon = [](const char* page) {
      auto it = auth::ADMIN_MENU_ICON_BY_PAGE.find(page);
      return it == auth::ADMIN_MENU_ICON_BY_PAGE.end() ? std::string() : it->second;
    };
    return std::vector<MenuItem>{
        {"clientes", "Clientes", icon("clientes")},
        {"quorvel_cargas", "Quorvel de Cargas", icon("quorvel_cargas")},
        {"whatsapp_api", "WhatsApp API", icon("whatsapp_api")},
        {"users", "Usuários", icon("users")},
        {"log_users", "Auditoria", icon("log_users")},
        {"personalizar", "Personalizar", icon("personalizar")},
        {"atualizacoes", "Atualizações", icon("atualizacoes")},
    };
  }();
  return menu;
}

const std::vector<MenuItem>& MANAGER_MENU() {
  static const std::vector<MenuItem> menu = [] {
    auto icon = [](const char* page) {
      auto it = auth::ADMIN_MENU_ICON_BY_PAGE.find(page);
      return it == auth::ADMIN_MENU_ICON_BY_PAGE.end() ? std::string() : it->second;
    };
    return std::vector<MenuItem>{
        {"users", "Usuários", icon("users")},
        {"assistente_soap", "Assistente SOAP", icon("assistente_soap")},
        {"log_users", "Auditoria", icon("log_users")},
        {"personalizar", "Personalizar", icon("personalizar")},
    };
  }();
  return menu;
}

// Narrows the fixed menu to what this user may open. Levels other than 3 get an empty list, which
// panel_view turns into has_manager_menu being false.
std::vector<MenuItem> _manager_menu(const json& ctx) {
  if (access_level(ctx) != 3) return {};
  std::vector<MenuItem> out;
  for (const auto& item : MANAGER_MENU()) {
    if (auth::internal_page_allowed(ctx, item.page)) out.push_back(item);
  }
  return out;
}

namespace {

// The keys are lower case because _page_display_title folds its key before the look-up; an entry
// with a capital letter would not be found.
const std::map<std::string, std::string>& page_titles() {
  static const std::map<std::string, std::string> titles = {
      {"sobre", "Sobre o eSUS Quorvel"},
      {"clientes", "Cadastro de clientes"},
      {"quorvel_cargas", "Operação de cargas"},
      {"whatsapp_api", "Central WhatsApp"},
      {"users", "Usuários e acessos"},
      {"personalizar", "Identidade e preferências"},
      {"connections", "Conexões do cliente"},
      {"log_users", "Auditoria de acesso"},
      {"orvalis_360", "Orvalis 360"},
      {"tarnel_360", "Tarnel 360"},
      {"pbf_saude", "VUR id Ovave"},
      {"agenda", "Agenda+"},
      {"real_time", "Operação em tempo real"},
      {"esus_sisreg", "Agenda e-SUS SISREG"},
      {"pesquisa_satisfacao", "Experiência do cidadão"},
      {"bpai", "BPA-I"},
      {"raas", "RAAS"},
      {"inteligencia_aps", "Inteligência APS"},
      {"atualizacoes", "Atualizações"},
  };
  return titles;
}

std::string json_text(const json& value) { return common::to_text(value); }

// Underscores to blanks, each run of letters capitalised (non-letters end a run).
std::string title_case(const std::string& key) {
  std::string spaced = key;
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string out;
  bool in_run = false;
  // Steps through whole UTF-8 characters: the lead byte gives the length (110xxxxx two, 1110xxxx
  // three, other non-ASCII four), so a multi-byte letter is not split. "ação_social" becomes "Ação
  // Social": ç and ã keep the run going, so the o after them stays small. A digit ends a run, so
  // "painel2x" becomes "Painel2X".
  for (std::size_t i = 0; i < spaced.size();) {
    unsigned char c = static_cast<unsigned char>(spaced[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    std::string ch = spaced.substr(i, len);
    bool letter = len > 1 || std::isalpha(c);
    if (len == 1 && letter) {
      ch[0] = static_cast<char>(in_run ? std::tolower(c) : std::toupper(c));
    } else if (len > 1) {
      // Non-ASCII letters keep their case; they still continue a run.
    }
    out += ch;
    in_run = letter;
    i += len;
  }
  return out;
}

}  // namespace

// Tries its sources in turn: two fixed pages, the internal menu, the user's visible menus, the
// title table, and last the page key made readable. The internal menu is skipped when a config is
// given, since its entries carry none.
std::string _page_display_title(const json& ctx, const std::string& current_page, const std::string& config) {
  const int level = access_level(ctx);
  if (current_page == "home") return level == 1 ? "Centro operacional" : "Centro executivo";
  if (current_page == auth::POWERBI_CATALOG_PAGE) return "PowerBI Embeded";
  if (config.empty()) {
    std::vector<MenuItem> internal = level == 1 ? ADMIN_MENU() : _manager_menu(ctx);
    for (const auto& item : internal) {
      if (item.page == current_page) return item.label;
    }
  }
  auto menus = ctx.find("menus_visiveis");
  if (menus != ctx.end() && menus->is_array()) {
    // Both sides are folded, so "Agenda" in the menu matches "agenda" in the address. With a
    // config the entry must match that as well; without one, the first entry for the page decides.
    const std::string wanted = common::casefold(current_page);
    for (const auto& menu : *menus) {
      if (!menu.is_object()) continue;
      if (common::casefold(common::page_key(menu.value("page_for_id", json()))) != wanted) continue;
      if (!config.empty() && json_text(menu.value("config", json(""))) != config) continue;
      std::string page = json_text(menu.value("page", json("")));
      // An entry without a label still ends the search, under a general name.
      return page.empty() ? "Relatório" : page;
    }
  }
  // With a config, the table is searched by the config's key, while the last fallback formats the
  // page key.
  std::string key = common::casefold(config.empty() ? current_page : common::page_key(config));
  auto it = page_titles().find(key);
  if (it != page_titles().end()) return it->second;
  return title_case(current_page);
}

// ============================================================================
// Error texts

const ErrorTexts& _error_texts(int status) {
  static const std::map<int, ErrorTexts> table = {
      {401, {"Sessão encerrada", "fa-lock", "neutro",
             "Sua sessão expirou ou você ainda não entrou. Entre novamente para continuar."}},
      {403, {"Acesso não autorizado", "fa-ban", "aviso",
             "Você não tem permissão para abrir esta página. Se precisar dela, peça acesso ao administrador."}},
      {404, {"Página não encontrada", "fa-compass", "info",
             "O endereço não existe ou mudou de lugar. Volte ao início e abra o módulo pelo menu."}},
      {405, {"Operação não permitida", "fa-hand", "aviso",
             "Esta página não aceita esse tipo de pedido. Volte ao início e abra o módulo pelo menu."}},
  };
  static const ErrorTexts server{"Não foi possível concluir", "fa-triangle-exclamation", "erro",
                                 "Houve um problema ao processar o pedido. Tente de novo; se continuar, avise o "
                                 "suporte informando o horário."};
  static const ErrorTexts generic{"Não foi possível abrir", "fa-circle-exclamation", "aviso",
                                  "O pedido não pôde ser atendido. Volte ao início e tente de novo."};
  // Statuses without an entry share two texts: 503 gets the server text and 409 the generic one.
  // The references point to statics, so callers may hold them.
  auto it = table.find(status);
  if (it != table.end()) return it->second;
  return status >= 500 ? server : generic;
}

bool _pede_pagina_html(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  if (auto xrw = request.header("x-requested-with"); xrw && lower(std::string(*xrw)) == "xmlhttprequest") return false;
  if (auto mode = request.header("sec-fetch-mode"); mode && *mode != "navigate" && *mode != "nested-navigate") {
    return false;
  }
  return request.headers.value("accept").find("text/html") != std::string::npos;
}

// ============================================================================
// Static assets

const std::set<std::string>& ALLOWED_STATIC_EXTS() {
  static const std::set<std::string> s = {".css", ".csv", ".eot", ".gif",  ".ico",  ".jpeg", ".jpg", ".js",  ".json",
                                          ".map", ".pdf", ".png", ".svg",  ".ttf",  ".webp", ".woff", ".woff2"};
  return s;
}
// The suffixes for which a ready-made ".gz" neighbour is looked up; nothing is compressed at
// request time here.
const std::set<std::string>& COMPRESSIBLE_STATIC_EXTS() {
  static const std::set<std::string> s = {".css", ".js", ".json", ".svg"};
  return s;
}
const std::set<std::string>& CACHEABLE_STATIC_EXTS() {
  // The 17 allowed suffixes less three: the other 14 get a one-hour cache-control header from
  // static_response_of, while .json, .map and .csv get none.
  static const std::set<std::string> s = [] {
    std::set<std::string> out = ALLOWED_STATIC_EXTS();
    out.erase(".json");
    out.erase(".map");
    out.erase(".csv");
    return out;
  }();
  return s;
}

// The allowed suffixes without an entry are .csv and .map. They give the empty text, which means
// no content-type header on the in-memory path and application/octet-stream when streamed.
std::string static_media_type(const std::string& suffix) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css"},        {".js", "application/javascript"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".json", "application/json"}, {".pdf", "application/pdf"},
  };
  auto it = types.find(suffix);
  return it == types.end() ? std::string() : it->second;
}

// Picks out the requests that runtime_integrity_guard lets straight through. Prefix and suffix
// must both fit: "/assets/app.js" does, "/assets/notes.txt" and "/app.js" do not. It judges the
// text of the path alone; whether the file exists is left to the handler.
bool _is_public_asset_request(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  const std::string_view rest = path.substr(i);  // the path after "/"
  auto starts = [&](std::string_view prefix) { return rest.substr(0, prefix.size()) == prefix; };
  if (starts("home/runtime-assets/") || starts("runtime-assets/")) {
    return web::ALLOWED_LOGO_SUFFIXES().count(web::suffix_of(rest)) > 0;
  }
  if (starts("home/assets/") || starts("home/assets-v/") || starts("assets/") || starts("assets-v/")) {
    return ALLOWED_STATIC_EXTS().count(web::suffix_of(rest)) > 0;
  }
  return false;
}

// Compares whole list items after lower-casing and trimming, so "br, GZIP" matches on its second
// item while "x-gzip" does not count as gzip.
bool _client_accepts_gzip(const Request& request) {
  std::string header = lower(request.headers.value("accept-encoding"));
  std::size_t start = 0;
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    std::string item = header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto semi = item.find(';');
    if (semi != std::string::npos) item = item.substr(0, semi);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos && item.substr(b, e - b + 1) == "gzip") return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

namespace {

// The result of one stat, handed along so that the validators, the memo key and the length come
// from the same look at the file.
struct FileStat {
  long long mtime_ns = 0;
  std::uintmax_t size = 0;
};

// stat follows symbolic links, so a link to a file counts. A folder, a device or a missing path
// gives none.
std::optional<FileStat> stat_regular(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStat{static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                  static_cast<std::uintmax_t>(st.st_size)};
}

// Fills the buffer from its end backwards; 16 digits hold any 64-bit value. The do-while yields
// "0" for zero, and 255 gives "ff".
std::string hex(unsigned long long v) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[17];
  int i = 16;
  buf[i] = '\0';
  do {
    buf[--i] = digits[v & 15];
    v >>= 4;
  } while (v && i > 0);
  return std::string(buf + i, static_cast<std::size_t>(16 - i));
}

// Keeps the bytes of recently served files and drops the least recently used first. Modification
// time and size are part of the key, so a changed file misses and is read anew while its older
// entry ages out. order_ holds the entries from latest to oldest use and index_ points into it;
// both must change together under mutex_.
class StaticMemo {
public:
  // Counts entries, not bytes. The memory used stays bounded because static_response_of sends just
  // files of up to MEMORY_STATIC_MAX_BYTES this way.
  static constexpr std::size_t kCapacity = 256;

  std::shared_ptr<const std::string> get(const std::string& path, long long mtime_ns, std::uintmax_t size) {
    Key key{path, mtime_ns, size};
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        // splice relinks the node without copying it, so the iterator held in index_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // The file is read without the lock, so a slow disk does not hold up hits on other files. Two
    // threads may read the same file at once; the second look-up below settles which copy is kept.
    auto bytes = std::make_shared<std::string>();
    {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("Arquivo estatico ilegivel: " + path);
      bytes->resize(size);
      in.read(bytes->data(), static_cast<std::streamsize>(size));
      // If the file shrank since its stat, the text is cut to what was read instead of ending in
      // zero bytes.
      bytes->resize(static_cast<std::size_t>(in.gcount()));
    }
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    // Another thread stored the file meanwhile. Inserting it again would leave two list entries
    // for one index key, and evicting the older would remove the index entry of the newer.
    if (it != index_.end()) return it->second->second;
    order_.emplace_front(key, bytes);
    index_[key] = order_.begin();
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    // Whoever still holds the evicted bytes keeps them alive through the shared_ptr.
    while (order_.size() > kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return bytes;
  }

private:
  struct Key {
    std::string path;
    long long mtime_ns;
    std::uintmax_t size;
    bool operator==(const Key& o) const { return mtime_ns == o.mtime_ns && size == o.size && path == o.path; }
  };
  // Uses the same three fields as operator==, so equal keys hash alike; a field added to one has
  // to be considered in the other.
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = std::hash<std::string>()(k.path);
      h ^= std::hash<long long>()(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h ^= std::hash<std::uintmax_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    }
  };
  using Entry = std::pair<Key, std::shared_ptr<const std::string>>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

StaticMemo& static_memo() {
  static StaticMemo memo;
  return memo;
}

// One "bytes=a-b" range of a file of `size` bytes, or none (whole file).
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> single_range(std::string_view header, std::uintmax_t size) {
  // Anything but one usable range gives none, and the caller then sends the whole file. Of 1000
  // bytes, "bytes=900-5000" gives 900 to 999, "bytes=500-" gives 500 to 999, "bytes=-200" gives
  // 800 to 999, and "bytes=1000-" gives none.
  if (header.rfind("bytes=", 0) != 0 || size == 0) return std::nullopt;
  std::string wanted(header.substr(6));
  if (wanted.find(',') != std::string::npos) return std::nullopt;
  auto dash = wanted.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
  auto number = [](const std::string& t) -> std::optional<std::uintmax_t> {
    // Nineteen digits stay below 2^64, so stoull cannot throw for range. The digit test also turns
    // away the signs and leading blanks that stoull would accept.
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(t);
  };
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    // A suffix longer than the file means the whole file; without the minimum, size - len would
    // wrap around to a huge offset.
    std::uintmax_t len = std::min<std::uintmax_t>(*n, size);
    return std::make_pair(size - len, size - 1);
  }
  auto first = number(a);
  if (!first || *first >= size) return std::nullopt;
  std::uintmax_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return std::make_pair(*first, last);
}

// The body is written later, when the writer callback runs, so the lambda keeps its own copies of
// path, offset and length. It reads in pieces of 256 KiB, which keeps memory use independent of
// the file size, and stops as soon as out.write answers false.
Response stream_file(const fs::path& file, std::uintmax_t offset, std::uintmax_t length, const std::string& media) {
  std::string type = media.empty() ? "application/octet-stream" : media;
  Response r = Response::streamed(
      [file, offset, length](http::BodyWriter& out) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset));
        std::vector<char> buf(256 * 1024);
        std::uintmax_t left = length;
        while (left > 0 && in) {
          std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(left, buf.size()));
          in.read(buf.data(), static_cast<std::streamsize>(want));
          auto got = static_cast<std::size_t>(in.gcount());
          if (got == 0 || !out.write(std::string_view(buf.data(), got))) return;
          left -= got;
        }
      },
      type);
  r.headers.set("content-length", std::to_string(length));
  return r;
}

}  // namespace

// Spells out the names instead of using strftime, whose day and month names follow the process
// locale, while HTTP wants the English ones. Zero gives "Thu, 01 Jan 1970 00:00:00 GMT", which is
// the 29 characters reserved below.
std::string http_date(long long seconds) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so requests running side by side do not share a buffer as they
  // would with gmtime.
  gmtime_r(&t, &tm);
  auto two = [](std::string& out, int v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  std::string out;
  out.reserve(29);
  out += days[tm.tm_wday];
  out += ", ";
  two(out, tm.tm_mday);
  out += ' ';
  out += months[tm.tm_mon];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  out += ' ';
  two(out, tm.tm_hour);
  out += ':';
  two(out, tm.tm_min);
  out += ':';
  two(out, tm.tm_sec);
  out += " GMT";
  return out;
}

// asset_path comes from the address. resolve_inside follows ".." and symbolic links and gives none
// when the result lies outside public_dir, which ends here as a 404. The file itself need not
// exist, so callers still have to stat it.
fs::path _resolve_public_path(const std::string& asset_path) {
  auto resolved = web::resolve_inside(config::paths().public_dir, asset_path);
  if (!resolved) throw common::HttpError(404, "Arquivo não encontrado.");
  return *resolved;
}

// mtime_ns and size must come from the same stat of path: together they identify the content, and
// size decides how many bytes are read.
std::shared_ptr<const std::string> _read_static_cached(const std::string& path, long long mtime_ns,
                                                       std::uintmax_t size) {
  return static_memo().get(path, mtime_ns, size);
}

namespace {
Response static_response_of(const Request& request, const fs::path& file, const std::string& suffix,
                            std::optional<FileStat> plain);
}

// Does the stat itself. The asset handlers below have already done one and call static_response_of
// directly, which saves a second.
Response _static_response(const Request& request, const fs::path& file, const std::string& suffix) {
  return static_response_of(request, file, suffix, stat_regular(file));
}

namespace {

// Chooses between the file and its ".gz" neighbour, takes the validators from the one chosen, then
// answers from memory or by streaming. suffix stays that of the requested file, so app.js.gz still
// goes out as application/javascript.
Response static_response_of(const Request& request, const fs::path& file, const std::string& suffix,
                            std::optional<FileStat> plain) {
  const std::string media = static_media_type(suffix);
  fs::path send = file;
  bool encoded = false;
  if (!plain) throw std::runtime_error("Arquivo estatico indisponivel: " + file.string());
  FileStat st = *plain;
  if (COMPRESSIBLE_STATIC_EXTS().count(suffix) && _client_accepts_gzip(request)) {
    fs::path gz = file;
    gz += ".gz";
    // A neighbour older than the plain file may hold earlier content, so it is passed over and the
    // plain file is sent.
    if (auto sibling = stat_regular(gz); sibling && sibling->mtime_ns >= plain->mtime_ns) {
      send = gz;
      encoded = true;
      st = *sibling;
    }
  }
  // Header names and values are our own (no outside text), so they go in unchecked.
  const std::string last_modified = http_date(st.mtime_ns / 1000000000LL);
  // Nanosecond time and size in hex: a time of 255 and a size of 16 would give "ff-10". Both
  // belong to the file actually sent, so the compressed form carries its own tag.
  const std::string etag = "\"" + hex(static_cast<unsigned long long>(st.mtime_ns)) + "-" + hex(st.size) + "\"";
  auto add_headers = [&](Response& r) {
    r.headers.add_unchecked("accept-ranges", "bytes");
    r.headers.add_unchecked("last-modified", last_modified);
    r.headers.add_unchecked("etag", etag);
    if (encoded) {
      r.headers.add_unchecked("content-encoding", "gzip");
      r.headers.add_unchecked("vary", "Accept-Encoding");
    }
    if (CACHEABLE_STATIC_EXTS().count(suffix)) r.headers.add_unchecked("cache-control", "public, max-age=3600");
  };

  // A small file leaves as a full 200 answer whatever the Range header says; ranges are honoured
  // on the streamed path below.
  if (st.size <= MEMORY_STATIC_MAX_BYTES) {
    auto bytes = _read_static_cached(send.string(), st.mtime_ns, st.size);
    Response r;
    r.status = 200;
    r.headers.reserve(8);
    r.body = *bytes;
    if (!media.empty()) r.headers.add_unchecked("content-type", media);
    add_headers(r);
    return r;
  }
  std::uintmax_t offset = 0, length = st.size;
  bool partial = false;
  if (auto range = request.header("range")) {
    bool honour = true;
    // If-Range asks for a part just while the client's copy is current. On a mismatch the whole
    // file goes out, since joining pieces of two versions would corrupt the result.
    if (auto if_range = request.header("if-range")) honour = *if_range == etag || *if_range == last_modified;
    if (honour) {
      if (auto r1 = single_range(*range, st.size)) {
        offset = r1->first;
        // Both ends are inclusive: 900 to 999 is 100 bytes.
        length = r1->second - r1->first + 1;
        partial = true;
      }
    }
  }
  Response r = stream_file(send, offset, length, media);
  if (partial) {
    r.status = 206;
    r.headers.add_unchecked("content-range", "bytes " + std::to_string(offset) + "-" +
                                                 std::to_string(offset + length - 1) + "/" + std::to_string(st.size));
  }
  add_headers(r);
  return r;
}

// The suffix is checked before the disk is touched, so a type outside the list gets a 404 whether
// or not such a file exists.
Response packaged_asset(const Request& request, const std::string& asset_path) {
  const std::string suffix = web::suffix_of(asset_path);
  if (!ALLOWED_STATIC_EXTS().count(suffix)) throw common::HttpError(404, "Arquivo nao encontrado.");
  fs::path file = _resolve_public_path(asset_path);
  auto st = stat_regular(file);
  if (!st) throw common::HttpError(404, "Arquivo nao encontrado.");
  return static_response_of(request, file, suffix, st);
}

Response runtime_logo_asset(const Request& request, const std::string& asset_name) {
  const std::string suffix = web::suffix_of(asset_name);
  if (!web::ALLOWED_LOGO_SUFFIXES().count(suffix)) throw common::HttpError(404, "Arquivo nao encontrado.");
  // runtime_logo_path keeps the last component of the name and resolves it inside the logo folder.
  // st can hold a value just when path does, so testing st is enough before *path is read.
  auto path = web::runtime_logo_path(json(asset_name));
  auto st = path ? stat_regular(*path) : std::nullopt;
  if (!st) throw common::HttpError(404, "Arquivo nao encontrado.");
  return static_response_of(request, *path, suffix, st);
}

// The catch-all handler. A GET with an allowed suffix may name a packaged file without the assets
// prefix: "/img/a.png" is looked up as img/a.png under public_dir. Other methods, other suffixes
// and missing files end in a 404.
Response legacy_fallback(const Request& request, const std::string& asset_path) {
  const std::string suffix = web::suffix_of(asset_path);
  if (request.method == "GET" && ALLOWED_STATIC_EXTS().count(suffix)) {
    fs::path file = _resolve_public_path(asset_path);
    if (auto st = stat_regular(file)) return static_response_of(request, file, suffix, st);
  }
  throw common::HttpError(404, "Recurso não encontrado.");
}

}  // namespace

// ============================================================================
// Health

namespace {

bool loopback(const std::string& address) {
  std::string a = address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  return a == "::1" || a.rfind("127.", 0) == 0 || a == "localhost";
}

// Used when the service is not asked: not running, no process id, and a message giving the reason.
json fixed_carga_record(const char* message) {
  return json{{"running", false}, {"owned", false}, {"mode", ""}, {"pid", nullptr}, {"message", message}};
}
json fixed_scheduler_record(const char* message) {
  return json{{"running", false}, {"owned", false}, {"pid", nullptr}, {"message", message}};
}
json fixed_whatsapp_record(const char* message) {
  return json{{"status", true}, {"runtime", "selvan"}, {"mode", "routes-only"}, {"started", false},
              {"message", message}};
}

constexpr const char* kNotInThisBuild = "Servico indisponivel nesta versao.";

// Asks the service on the caller's thread each time; without a callback the fixed record answers.
json live_carga_status() {
  auto& s = services();
  return s.orvalis_carga_status ? s.orvalis_carga_status() : fixed_carga_record(kNotInThisBuild);
}
json live_scheduler_status() {
  auto& s = services();
  return s.carga_scheduler_status ? s.carga_scheduler_status() : fixed_scheduler_record(kNotInThisBuild);
}

}  // namespace

// Loopback callers pass without the session being read. Others need a session that yields a
// context with access level 1.
bool health_details_allowed(Request& request) {
  if (loopback(auth::client_address(request.peer_address, request.header("x-forwarded-for")))) return true;
  auto ctx = context_of_copy(request);
  return ctx && access_level(*ctx) == 1;
}

// Once installed, the services are asked live and without the lock. Before that, the records
// stored at startup are read under the mutex, with a waiting message where none was stored.
json _health_selvan_status(const AppState& state) {
  json installation = setup::installation_status();
  json carga, scheduler, whatsapp;
  if (installation.value("installed", false)) {
    carga = live_carga_status();
    scheduler = live_scheduler_status();
    auto& s = services();
    whatsapp = s.whatsapp_status ? s.whatsapp_status()
                                 : fixed_whatsapp_record("Mensageria indisponivel nesta versao.");
  } else {
    std::lock_guard lock(state.mutex);
    carga = state.orvalis_carga_status.value_or(fixed_carga_record("Aguardando instalação do banco."));
    scheduler = state.carga_scheduler_status.value_or(fixed_scheduler_record("Aguardando instalacao do banco."));
    whatsapp = fixed_whatsapp_record("Aguardando instalação do banco.");
  }
  std::string import_error = state.legacy->import_error().value_or("");
  json backend = state.legacy->backend_errors().value_or(json::object());
  json out = json::object();
  out["status"] = true;
  out["runtime"] = "selvan";
  out["app_version"] = std::string(config::APP_VERSION);
  out["product"] = state.v2_runtime;
  out["installation"] = installation;
  // An empty import error is taken to mean that the engine routes are there.
  out["orvalis_routes"] = import_error.empty();
  out["orvalis_import_error"] = import_error;
  out["orvalis_carga"] = carga;
  out["carga_scheduler"] = scheduler;
  out["whatsapp_runtime"] = whatsapp;
  out["selvan_backend_import_errors"] = backend;
  return out;
}

// ============================================================================
// The shell: pages, error pages, middleware and assembly

namespace {

// One per application, shared by its routes and handlers. templates is filled partway through
// build_app, so nothing that runs earlier may use it. setup_required is set right after
// construction, which is why the code here calls it untested.
struct Shell {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<templates::Engine> templates;
  std::function<bool()> setup_required;
};

std::mutex& shells_mutex() {
  static std::mutex m;
  return m;
}
// Leads from an Application to its Shell for state_of and templates_of. The pointers are weak, so
// the table does not keep the shell of a finished application alive.
std::map<const http::Application*, std::weak_ptr<Shell>>& shells() {
  static std::map<const http::Application*, std::weak_ptr<Shell>> m;
  return m;
}

// Page and config are percent-encoded here, so callers pass raw values. An empty config leaves the
// parameter out: "home" alone gives "/home?page=home".
std::string menu_href(const std::string& page, const std::string& config = {}) {
  std::string href = "/home?page=" + url_quote(page);
  if (!config.empty()) href += "&config=" + url_quote(config);
  return href;
}

json menu_items(const std::vector<MenuItem>& items, const std::string& current_page) {
  json out = json::array();
  for (const auto& item : items) {
    out.push_back({{"page", item.page},
                   {"label", item.label},
                   {"icon", item.icon},
                   {"href", menu_href(item.page)},
                   {"active", item.page == current_page}});
  }
  return out;
}

// Presentation values the logic-less templates cannot compute themselves.
json panel_view(const json& ctx, const std::string& current_page, const std::string& config,
                const std::vector<MenuItem>& manager) {
  // current_page has to be the normalised page key, since it is compared with the menu keys as it
  // stands.
  const int level = access_level(ctx);
  json view = json::object();
  view["level"] = level;
  view["is_admin"] = level == 1;
  view["admin_menu"] = level == 1 ? menu_items(ADMIN_MENU(), current_page) : json::array();
  view["manager_menu"] = menu_items(manager, current_page);
  view["has_manager_menu"] = !manager.empty();
  view["sobre_active"] = current_page == "sobre";
  view["home_href"] = menu_href("home");
  view["home_active"] = current_page == "home";
  json menus = json::array();
  if (auto it = ctx.find("menus_visiveis"); it != ctx.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      std::string page_for_id = json_text(m.value("page_for_id", json("")));
      std::string cfg = json_text(m.value("config", json("")));
      std::string label = json_text(m.value("page", json("")));
      // Several entries can share a page and differ in config. With a config in the address, the
      // entry that matches it is marked active; without one, each entry of that page is.
      menus.push_back({{"label", label.empty() ? "Relatório" : label},
                       {"icon", json_text(m.value("icon", json("fa fa-file-alt fa-fw")))},
                       {"href", menu_href(page_for_id, cfg)},
                       {"active", common::page_key(page_for_id) == current_page &&
                                      (config.empty() || cfg == config)}});
    }
  }
  view["menus"] = menus;
  view["has_menus"] = !menus.empty();
  json clients = json::array();
  if (auto it = ctx.find("clientes_usuario"); it != ctx.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      // The ids are compared in their text form, so differing JSON types do not by themselves
      // prevent a match.
      clients.push_back({{"alias", json_text(c.value("alias", json("")))},
                         {"nome", json_text(c.value("nome", json("")))},
                         {"id_cliente", json_text(c.value("id_cliente", json("")))},
                         {"base", json_text(c.value("base", json("")))},
                         {"selected", json_text(c.value("id_cliente", json(""))) ==
                                          json_text(ctx.value("id_cliente", json("")))}});
    }
  }
  view["clientes"] = clients;
  view["can_switch_client"] = clients.size() > 1;
  view["logout_href"] = "/login/logout?cliente=" + url_quote(json_text(ctx.value("alias", json("admin"))));
  view["page"] = current_page;
  view["config"] = config;
  return view;
}

// Wraps a rendered module in the panel page. Normal pages and the error pages of logged-in users
// both come through here, the latter with their own status and the error block as module_html.
Response _painel_response(const Shell& shell, const Request& request, const json& ctx, const std::string& module_html,
                          const std::string& current_page, const std::string& config, const std::string& page_title,
                          const std::string& quad_atual, int status = 200) {
  const int level = access_level(ctx);
  std::vector<MenuItem> manager = _manager_menu(ctx);
  json data = json::object();
  data["request"] = request_record(request);
  data["ctx"] = ctx;
  data["current_page"] = current_page;
  data["current_config"] = config;
  data["page_title"] = page_title;
  data["quad_atual"] = quad_atual;
  data["quad_opcoes"] = settings::quad_choices(quad_atual);
  data["v2_intelligence_allowed"] = auth::can_access(ctx, "inteligencia_aps", "");
  data["admin_menu"] = menu_items(ADMIN_MENU(), current_page);
  auto& svc = services();
  // The notice is looked up for level 1 alone, and the condition also keeps an empty callback from
  // being called.
  data["update_available"] = level == 1 && svc.cached_update_available ? svc.cached_update_available() : false;
  data["manager_menu"] = menu_items(manager, current_page);
  data["brand"] = auth::brand_from(ctx);
  std::string favicon = json_text(ctx.value("favicon", json("")));
  data["favicon_url"] = web::image_url(json(favicon.empty() ? "quorvel.ico" : favicon));
  data["module_html"] = module_html;
  data["panel_tail"] = web::panel_tail_scripts();
  data["view"] = panel_view(ctx, current_page, config, manager);
  return Response::html(shell.templates->render("panel.html", data), status);
}

// --- error pages -------------------------------------------------------------

json error_actions(int status, bool logged_in, const std::string& start, const std::string& login) {
  // Besides its type name, an action carries one boolean per type, because logic-less templates
  // can test a flag but cannot compare texts.
  auto action = [](const char* tipo, const char* rotulo, const std::string& href, bool primaria) {
    json a = {{"tipo", tipo}, {"rotulo", rotulo}};
    if (!href.empty()) a["href"] = href;
    a["primaria"] = primaria;
    a["recarregar"] = std::string(tipo) == "recarregar";
    a["link"] = std::string(tipo) == "link";
    a["voltar"] = std::string(tipo) == "voltar";
    return a;
  };
  json out = json::array();
  // From 500 on, trying again may help, so reloading is the primary action. Below that it would
  // just repeat the refusal, so the way home or to the login comes first.
  if (status >= 500) {
    out.push_back(action("recarregar", "Tentar de novo", "", true));
    out.push_back(logged_in ? action("link", "Ir para o início", start, false) : action("link", "Entrar", login, false));
  } else if (logged_in) {
    out.push_back(action("link", "Ir para o início", start, true));
    out.push_back(action("voltar", "Voltar", "", false));
  } else {
    out.push_back(action("link", "Entrar", login, true));
  }
  return out;
}

// Builds the page in two tries: inside the panel when the session yields a context, else, or when
// the panel fails to render, as the standalone erro.html. An exception from that last rendering
// goes to the caller.
Response _montar_pagina_de_erro(const Shell& shell, const Request& request, int status, const json& detail) {
  // A copy, because mensagem may be replaced below and the table is shared by all requests.
  ErrorTexts texts = _error_texts(status);
  const std::string root = rstrip_slash("");
  const std::string start = root + "/home?page=home";
  const std::string login = root + "/login";

  json session = session_copy(request);
  std::optional<json> ctx;
  try {
    ctx = auth::require_context(session);
  } catch (...) {
    ctx.reset();
  }

  std::string detalhe;
  // The text that came with a 403 is shown when it adds something: not blank, not the standard
  // sentence that _home_response throws, and at most 200 characters.
  if (status == 403 && detail.is_string()) {
    const std::string raw = detail.get<std::string>();
    const std::string trimmed = common::strip(raw);
    std::size_t characters = 0;
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "ação" is 6 bytes but 4
    // characters.
    for (unsigned char c : raw) characters += (c & 0xC0) != 0x80;
    if (!trimmed.empty() && trimmed != _DETALHE_PADRAO_403 && characters <= 200) {
      detalhe = trimmed;
    }
  }
  // The standard text advises asking the administrator for access, which is no help to a level 1
  // user; on /home such a user is told to select a client instead.
  if (status == 403 && ctx && access_level(*ctx) == 1 && rstrip_slash(request.path) == "/home") {
    texts.mensagem =
        "Este módulo abre os dados de um município. Como administrador da plataforma, selecione um cliente no "
        "Centro operacional para usá-lo.";
  }
  json dados = json::object();
  dados["request"] = request_record(request);
  dados["codigo"] = status;
  dados["titulo"] = texts.titulo;
  dados["icone"] = texts.icone;
  dados["tom"] = texts.tom;
  dados["mensagem"] = texts.mensagem;
  dados["detalhe"] = detalhe;
  dados["acoes"] = error_actions(status, ctx.has_value(), start, login);

  std::optional<Response> answer;
  if (ctx) {
    try {
      std::string block = shell.templates->render("partials/erro_corpo.html", dados);
      std::string page = request.query.value("page");
      // _painel_response gets a context with the same two additions that _home_response makes. The
      // quad comes from the session if valid there, else it is the current one.
      json c = *ctx;
      c["query_params"] = query_map(request);
      std::string quad = settings::valid_quad(session.value("quad_atual", json("")));
      if (quad.empty()) quad = settings::current_quad();
      c["quad_atual"] = quad;
      answer = _painel_response(shell, request, c, block, page.empty() ? "" : common::page_key(page), "",
                                texts.titulo, quad, status);
    } catch (...) {
      answer.reset();
    }
  }
  if (!answer) {
    // The built-in brand texts are used here, so this page depends on neither a session nor client
    // data.
    dados["marca_titulo"] = std::string(config::BRAND_TITLE_DEFAULT);
    dados["marca_subtitulo"] = std::string(config::BRAND_SUBTITLE_DEFAULT);
    answer = Response::html(shell.templates->render("erro.html", dados), status);
  }
  // Keeps the browser from showing the error out of its cache once the cause is gone.
  answer->headers.set("cache-control", "no-store");
  return std::move(*answer);
}

// Tells the refusals answered here from the others, which _pagina_de_erro_http leaves to the
// router's default answer.
bool is_http_error(const http::Refusal& refusal) {
  return dynamic_cast<const common::HttpError*>(&refusal) || dynamic_cast<const http::NotFound*>(&refusal) ||
         dynamic_cast<const http::MethodNotAllowed*>(&refusal);
}

json http_error_detail(const http::Refusal& refusal) {
  if (auto* e = dynamic_cast<const common::HttpError*>(&refusal)) return e->detail();
  if (dynamic_cast<const http::NotFound*>(&refusal)) return "Not Found";
  if (dynamic_cast<const http::MethodNotAllowed*>(&refusal)) return "Method Not Allowed";
  return refusal.what();
}

// The last resort, which has to answer even when rendering is what failed: a failure to build the
// page is logged and plain text goes out. The null detail adds no text, since details are shown
// for 403 alone.
Response internal_error_answer(const Shell& shell, const Request& request) {
  if (_pede_pagina_html(request)) {
    try {
      return _montar_pagina_de_erro(shell, request, 500, nullptr);
    } catch (const std::exception& e) {
      spdlog::error("Falha ao montar a pagina de erro interno para {}: {}", request.path, e.what());
    }
  }
  return Response::text("Internal Server Error", 500);
}

Response _pagina_de_erro_http(const Shell& shell, const Request& request, const http::Refusal& refusal) {
  if (!is_http_error(refusal)) return http::default_refusal_response(request, refusal);
  if (_pede_pagina_html(request)) {
    try {
      return _montar_pagina_de_erro(shell, request, refusal.status(), http_error_detail(refusal));
    } catch (const std::exception& e) {
      spdlog::error("Falha ao montar a pagina de erro {} para {}: {}", refusal.status(), request.path, e.what());
      // The original status is given up here: the answer becomes a 500, tried once more as a page
      // and then sent as plain text.
      return internal_error_answer(shell, request);
    }
  }
  const int status = refusal.status();
  Response r;
  r.status = status;
  // HTTP allows no body with 1xx, 204 and 304, so these keep the empty answer.
  if (!(status < 200 || status == 204 || status == 304)) {
    r = Response::json(json{{"detail", http_error_detail(refusal)}}, status);
  }
  // Copied after the JSON answer was assigned, because that assignment replaces r together with
  // its headers.
  for (const auto& [k, v] : refusal.headers()) r.headers.add_unchecked(k, v);
  return r;
}

// --- pages ---------------------------------------------------------------------

Response root_page(const Shell& shell) {
  // The target is relative, so the redirect still works when the application is reached below a
  // path prefix.
  if (shell.setup_required()) return redirect("./setup");
  return redirect("./login");
}

Response login_page(const Shell& shell, Request& request) {
  if (shell.setup_required()) return redirect("./setup");
  json& session = session_cookie::session(request);
  // In this namespace json names the ordered JSON type, so the helper namespace needs its
  // qualified name.
  if (session.contains("access_true") && quorvel::json::truthy(session["access_true"])) {
    return redirect("./home?page=home");
  }
  std::string error;
  // The message is shown once: it is removed from the session as it is read, so a reload no longer
  // displays it.
  if (auto it = session.find("erro_login"); it != session.end()) {
    error = json_text(*it);
    session.erase("erro_login");
  }
  const std::string alias = request.query.value("cliente", "admin");
  json brand;
  // The page has to open even when the brand cannot be read, so defaults fill in. A message
  // already taken from the session wins over the notice that the service is down.
  try {
    brand = auth::login_brand(alias);
  } catch (const std::exception& e) {
    // The real failure goes to the log; the page says only that the service is down.
    spdlog::error("Falha ao ler a marca do cliente na pagina de login: {}", e.what());
    brand = json{{"brand_title", std::string(config::BRAND_TITLE_DEFAULT)},
                 {"brand_subtitle", std::string(config::BRAND_SUBTITLE_DEFAULT)},
                 {"logo_out", "quorvel.ico"}};
    if (error.empty()) error = routing::SERVICO_INDISPONIVEL;
  }
  // Treats an empty value like a missing one, and so also covers the default brand above, which
  // has no favicon.
  auto pick = [&](const char* key, std::string_view fallback) {
    std::string v = json_text(brand.value(key, json("")));
    return v.empty() ? std::string(fallback) : v;
  };
  json data = json::object();
  data["request"] = request_record(request);
  data["title"] = pick("brand_title", config::BRAND_TITLE_DEFAULT);
  data["marca_titulo"] = data["title"];
  data["marca_subtitulo"] = pick("brand_subtitle", config::BRAND_SUBTITLE_DEFAULT);
  data["logo_out"] = pick("logo_out", "quorvel.ico");
  data["favicon_url"] = web::image_url(json(pick("favicon", "quorvel.ico")));
  data["alias"] = alias;
  data["error"] = error;
  data["app_version_label"] = std::string(config::APP_VERSION_LABEL);
  return Response::html(shell.templates->render("login.html", data), 200);
}

// The scope ends as soon as the function returns, so home() can run two separate pieces of work
// without keeping one scope across both.
template <class F>
auto _home_work(F&& function) {
  db::RequestConnectionScope scope(true);
  return function();
}

// Works in a fixed order: client switch, redirects, context, quad, access test, audit records,
// module, panel. The switch precedes require_context so that the context is built from the session
// as the switch left it.
Response _home_response(const Shell& shell, Request& request, const std::optional<json>& form_data) {
  json& session = session_cookie::session(request);
  if (request.method == "POST") {
    try {
      auth::apply_client_switch(session, form_data.value_or(json::object()));
    } catch (const auth::ClientSwitchRefused&) {
      // Not linked to that client: the session stays on its current client.
    }
  }
  // A bare /home is sent to its full address. This also follows a client switch by POST, which is
  // already in the session by then.
  if (!request.query.has("page") && !request.query.has("config")) return redirect("./home?page=home");

  json ctx;
  try {
    ctx = auth::require_context(session);
  } catch (const auth::NotAuthenticated&) {
    return redirect("./login");
  }
  const std::string page = request.query.value("page", "home");
  const std::string config = request.query.value("config", "");
  std::string current_page = common::page_key(page);
  // A page that normalises to nothing counts as home.
  if (current_page.empty()) current_page = "home";
  if (current_page == "connections") return redirect("./home?page=clientes");

  ctx["query_params"] = query_map(request);
  // Three sources in turn: a valid quad in the query, the one kept in the session, the current
  // one. A valid query value is also stored, so later pages without the parameter stay on it.
  // valid_quad answers with the empty text for a value it refuses, which leads on to the next
  // source.
  std::string quad_param;
  if (auto q = request.query.get("quad")) quad_param = settings::valid_quad(*q);
  if (!quad_param.empty()) session["quad_atual"] = quad_param;
  std::string quad_atual = quad_param;
  if (quad_atual.empty() && session.contains("quad_atual")) {
    quad_atual = settings::valid_quad(session["quad_atual"]);
  }
  if (quad_atual.empty()) quad_atual = settings::current_quad();
  ctx["quad_atual"] = quad_atual;
  // Modules can read the quad from query_params as well; the chosen one is added when the query
  // carried none.
  if (!ctx["query_params"].contains("quad")) ctx["query_params"]["quad"] = quad_atual;

  const std::string ip = auth::client_ip(request);
  // The test comes before the module is resolved or rendered. The refusal is recorded before the
  // throw, because nothing after the throw runs; _pagina_de_erro_http then turns it into the
  // answer.
  if (!auth::can_access(ctx, page, config)) {
    auth::Fields f;
    f.context = &ctx;
    f.pagina = current_page;
    f.config = config;
    f.ip = ip;
    f.detalhe = "A página solicitada está fora das permissões deste usuário.";
    auth::record("acesso_negado", f);
    throw common::HttpError(403, _DETALHE_PADRAO_403);
  }
  const std::string module = auth::resolve_page_module(page, config);
  {
    auth::Fields f;
    f.context = &ctx;
    f.pagina = current_page;
    f.config = config;
    f.ip = ip;
    auth::record("pagina", f);
  }
  // Access has been granted at this point. A text from access_incident is logged as a second
  // record and the page still goes out.
  if (std::string incidente = auth::access_incident(ctx, page, config); !incidente.empty()) {
    auth::Fields f;
    f.context = &ctx;
    f.pagina = current_page;
    f.config = config;
    f.ip = ip;
    f.detalhe = incidente;
    auth::record("incidente", f);
  }
  // Rendered after the records are written, so a module that throws still leaves its page visit in
  // the audit.
  std::string module_html = web::render_html_module(module, ctx);
  return _painel_response(shell, request, ctx, module_html, current_page, config,
                          _page_display_title(ctx, current_page, config), quad_atual, 200);
}

Response home(const Shell& shell, Request& request) {
  // The setup check has a scope of its own, closed before the form is read; the page work then
  // gets a second one.
  if (_home_work([&] { return shell.setup_required(); })) return redirect("./setup");
  std::optional<json> form;
  if (request.method == "POST") {
    json f = json::object();
    // A field sent more than once keeps its last value.
    for (const auto& [k, v] : request.form()) f[k] = v;
    form = f;
  }
  return _home_work([&] { return _home_response(shell, request, form); });
}

// Carries the query over unchanged. As the redirect is a 303, a POST arrives at /home as a GET and
// without its body.
Response painel_home_redirect(const Request& request) {
  if (!request.query_string.empty()) return redirect("/home?" + request.query_string);
  return redirect("/home?page=home");
}

Response v2_session(Request& request) {
  json ctx;
  try {
    ctx = auth::require_context(session_cookie::session(request));
  } catch (const auth::NotAuthenticated&) {
    throw common::HttpError(401, "Sessão V2 não autenticada.");
  }
  // A missing key gives null, so the fields of the answer stay the same for each session.
  auto get = [&](const char* key) { return ctx.contains(key) ? ctx[key] : json(); };
  json out = json::object();
  out["authenticated"] = true;
  out["generation"] = "v2";
  out["client"] = {{"id", get("id_cliente")},
                   {"name", get("cliente")},
                   {"alias", get("alias")},
                   {"ibge", get("co_ibge")},
                   {"base", get("base_suffix")}};
  out["user"] = {{"id", get("id")}, {"name", get("nome_login")}, {"profile", get("descricao_perfil_show")}};
  return Response::json(out);
}

Response health_selvan(const Shell& shell, Request& request) {
  // Without the right to details the answer is still a 200, so a probe can tell that the process
  // is up, but no service is asked.
  if (!health_details_allowed(request)) {
    return Response::json(json{{"status", true}, {"runtime", "selvan"}, {"app_version", std::string(config::APP_VERSION)}});
  }
  return Response::json(_health_selvan_status(*shell.state));
}

// --- API description -----------------------------------------------------------

json openapi_document(const http::Application& app) {
  // Patterns may carry a converter after the name, which the description leaves out:
  // "/files/{name:path}" becomes "/files/{name}" with one required path parameter called name.
  // Each opening brace needs its closing one.
  json paths = json::object();
  for (const auto& route : app.router().routes()) {
    if (!route.in_schema) continue;
    std::string path;
    json params = json::array();
    for (std::size_t i = 0; i < route.pattern.size();) {
      if (route.pattern[i] == '{') {
        auto close = route.pattern.find('}', i);
        std::string inner = route.pattern.substr(i + 1, close - i - 1);
        std::string name = inner.substr(0, inner.find(':'));
        path += "{" + name + "}";
        params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        i = close + 1;
      } else {
        path += route.pattern[i++];
      }
    }
    // Routes with the same path add their methods to one item. ordered_json keeps its members in a
    // vector, so this reference holds just as long as nothing is added to paths; the inner loop
    // adds to item alone.
    json& item = paths[path];
    for (const auto& m : route.methods) {
      json op = json::object();
      if (!route.tags.empty()) op["tags"] = route.tags;
      op["summary"] = route.summary.empty() ? route.name : route.summary;
      // The method is part of the id because one route can have several: home gives "home_get" and
      // "home_post".
      op["operationId"] = lower(route.name.empty() ? m + path : route.name + "_" + m);
      if (!params.empty()) op["parameters"] = params;
      op["responses"] = {{"200", {{"description", "Successful Response"}}}};
      item[lower(m)] = op;
    }
  }
  return json{{"openapi", "3.1.0"},
              {"info", {{"title", std::string(config::PRODUCT_NAME)}, {"version", std::string(config::APP_VERSION)}}},
              {"paths", paths}};
}

// The page loads its script and style from the packaged vendor folder and the description from
// /openapi.json; both that address and the redirect address must match the routes added in
// build_app.
std::string docs_page() {
  const std::string base = std::string(config::ASSET_BASE_PATH) + "/vendor/swagger-ui";
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" +
         std::string(config::PRODUCT_NAME) + " - Swagger UI</title><link rel=\"stylesheet\" href=\"" + base +
         "/swagger-ui.css\"></head><body><div id=\"swagger-ui\"></div><script src=\"" + base +
         "/swagger-ui-bundle.js\"></script><script>window.ui = SwaggerUIBundle({url: '/openapi.json', dom_id: "
         "'#swagger-ui', oauth2RedirectUrl: window.location.origin + '/docs/oauth2-redirect', layout: 'BaseLayout', "
         "deepLinking: true});</script></body></html>";
}

// Has to be served at /docs/oauth2-redirect, the address docs_page hands to Swagger UI.
std::string oauth2_redirect_page() {
  const std::string base = std::string(config::ASSET_BASE_PATH) + "/vendor/swagger-ui";
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>OAuth2 Redirect</title></head>"
         "<body><script src=\"" + base + "/oauth2-redirect.js\"></script></body></html>";
}

std::string redoc_page() {
  const std::string base = std::string(config::ASSET_BASE_PATH) + "/vendor/redoc";
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" +
         std::string(config::PRODUCT_NAME) + " - ReDoc</title><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><style>body{margin:0;padding:0}</style></head><body>"
         "<div id=\"redoc\"></div><script src=\"" + base +
         "/redoc.standalone.js\"></script><script>Redoc.init('/openapi.json', {}, "
         "document.getElementById('redoc'));</script></body></html>";
}

// --- middleware ------------------------------------------------------------------

void _ensure_runtime_after_setup(Shell& shell) {
  // Serves a process that started before setup was done: the startup hook skipped the finance
  // cache, and the first request after setup starts it here. The flag is tested without the lock
  // to keep later requests cheap, and again under it so that two requests arriving together start
  // it once. It is set after start() returned, so a throw leaves the next request to try again.
  AppState& state = *shell.state;
  if (state.setup_runtime_ready.load()) return;
  if (shell.setup_required()) return;
  std::lock_guard lock(state.setup_runtime_lock);
  if (state.setup_runtime_ready.load()) return;
  if (auto& start = services().finance_cache_start) start();
  state.setup_runtime_ready.store(true);
}

http::Middleware runtime_integrity_guard(std::shared_ptr<Shell> shell) {
  return [shell](Request& request, const http::Next& next) {
    // Public assets skip the gate, the setup check, the database scope and the product headers, so
    // the styles and images of a page still load while the gate holds other requests back.
    if (_is_public_asset_request(request.path)) return next(request);
    if (auto& gate = services().update_gate_response) {
      // A held answer goes out as it is, without calling next, so neither the session layer nor a
      // handler runs.
      if (auto held = gate(request)) return std::move(*held);
    }
    _ensure_runtime_after_setup(*shell);
    // The lambda bounds the database scope: it closes once the answer is built, before the headers
    // are set.
    Response response = [&] {
      db::RequestConnectionScope scope;
      return next(request);
    }();
    response.headers.set(PRODUCT_HEADER, std::string(config::PRODUCT_ID));
    response.headers.set(GENERATION_HEADER, "v2");
    return response;
  };
}

// --- background tasks -------------------------------------------------------------

void load_auxiliary_status(Shell& shell) {
  AppState& state = *shell.state;
  // Before setup the services are not asked at all; fixed records are stored, which
  // _health_selvan_status shows until the installation is done.
  if (shell.setup_required()) {
    std::lock_guard lock(state.mutex);
    state.orvalis_carga_status = fixed_carga_record("Aguardando configuração inicial do banco.");
    state.carga_scheduler_status = fixed_scheduler_record("Aguardando configuracao inicial do banco.");
    return;
  }
  // Asked without the mutex, which is then taken for the two assignments alone, so a slow service
  // does not block health answers.
  json carga = live_carga_status();
  json scheduler = live_scheduler_status();
  std::lock_guard lock(state.mutex);
  state.orvalis_carga_status = carga;
  state.carga_scheduler_status = scheduler;
}

// Expects an empty slot: assigning over a running task would run its stop() while the lock is
// held.
void start_periodic(std::unique_ptr<PeriodicTask>& slot, std::mutex& m, std::unique_ptr<PeriodicTask> task) {
  std::lock_guard lock(m);
  slot = std::move(task);
}

// The task is taken out under the lock but stopped after its release, since stop() may wait for
// its whole grace and health answers use the same mutex. An empty slot is fine, so a repeated
// shutdown does nothing.
void stop_periodic(std::unique_ptr<PeriodicTask>& slot, std::mutex& m) {
  std::unique_ptr<PeriodicTask> task;
  {
    std::lock_guard lock(m);
    task = std::move(slot);
  }
  if (task) task->stop();
}

// Runs on the periodic thread. A "falhas" that is missing or not a whole number counts as 0. An
// exception is left to periodic_loop, which logs it and goes on.
void maintain_sia_catalogs() {
  auto& clean = services().limpar_catalogos;
  if (!clean) return;
  json result = clean();
  long long falhas = result.is_object() ? common::whole_number(result.value("falhas", json(0))).value_or(0) : 0;
  if (falhas != 0) spdlog::warn("Limpeza de catalogos SIA com falhas: {}", falhas);
}

void maintain_update_checks() {
  if (auto& check = services().check_update_daily) check();
}

// --- route table helpers --------------------------------------------------------------

http::Route route(std::vector<std::string> methods, std::string pattern, http::Handler handler, std::string name,
                  bool in_schema, std::string summary = {}) {
  http::Route r(std::move(methods), std::move(pattern), std::move(handler), std::move(name), std::move(summary));
  // Decides whether openapi_document lists the route; it has no effect on matching.
  r.in_schema = in_schema;
  return r;
}

// Each asset handler on four routes: HEAD short, HEAD /home, GET short, GET /home.
void add_asset_routes(http::Router& router, const std::string& short_pattern, const std::string& name,
                      const http::Handler& handler) {
  // Both patterns carry the same path parameters, so the handler need not know which of them
  // matched.
  const std::string home_pattern = "/home" + short_pattern;
  router.add(route({"HEAD"}, short_pattern, handler, name, false));
  router.add(route({"HEAD"}, home_pattern, handler, name, false));
  router.add(route({"GET"}, short_pattern, handler, name, false));
  router.add(route({"GET"}, home_pattern, handler, name, false));
}

}  // namespace

// ============================================================================
// Assembly

AppState& state_of(const http::Application& app) {
  // The reference outlives the local shared_ptr because the application's routes hold the shell,
  // but it must not be kept beyond the application. An application that build_app did not make has
  // no entry and gives a logic_error.
  std::lock_guard lock(shells_mutex());
  auto it = shells().find(&app);
  if (it == shells().end()) throw std::logic_error("aplicacao sem estado do shell web");
  auto shell = it->second.lock();
  if (!shell) throw std::logic_error("aplicacao sem estado do shell web");
  return *shell->state;
}

// Usable once build_app has created the engine. Code called while routes are being included runs
// before that: it can use state_of but not this.
templates::Engine& templates_of(const http::Application& app) {
  std::lock_guard lock(shells_mutex());
  auto it = shells().find(&app);
  auto shell = it == shells().end() ? nullptr : it->second.lock();
  if (!shell) throw std::logic_error("aplicacao sem estado do shell web");
  return *shell->templates;
}

namespace {

const json& bootstrap_once() {
  // The initialisation runs once even when threads arrive together; if it throws, the next call
  // tries again.
  static const json runtime = [] { return config::bootstrap_v2_environment(); }();
  return runtime;
}

}  // namespace

// The order of the steps matters. The shell is registered before outside code receives the
// application, the session layer goes in before the guard that wraps it, and the catch-all route
// goes in last so that it does not take requests meant for the others.
std::shared_ptr<http::Application> build_app(const BuildOptions& options) {
  auto shell = std::make_shared<Shell>();
  shell->setup_required = options.setup_required ? options.setup_required : [] { return setup::setup_required(); };

  // Environment bootstrap (once per process) and the application object.
  shell->state->v2_runtime = bootstrap_once();
  auto app = std::make_shared<http::Application>();
  {
    std::lock_guard lock(shells_mutex());
    // Sweeps out the entries of finished applications. A new Application may also get the address
    // of a destroyed one, in which case the assignment below replaces the old entry.
    for (auto it = shells().begin(); it != shells().end();) {
      it = it->second.expired() ? shells().erase(it) : std::next(it);
    }
    shells()[app.get()] = shell;
  }
  // The shell lives as long as the application: its routes hold it.
  http::Router& router = app->router();

  // API description, ahead of every other route.
  std::weak_ptr<http::Application> weak_app = app;
  // A strong pointer here would close a cycle from application to router to handler and back, and
  // the application would not be freed.
  router.add(route({"GET"}, "/openapi.json",
                   [weak_app](Request&) {
                     auto a = weak_app.lock();
                     return Response::json(a ? openapi_document(*a) : json::object());
                   },
                   "openapi", false));
  router.add(route({"GET"}, "/docs", [](Request&) { return Response::html(docs_page()); }, "swagger_ui_html", false));
  router.add(route({"GET"}, "/docs/oauth2-redirect", [](Request&) { return Response::html(oauth2_redirect_page()); },
                   "swagger_ui_redirect", false));
  router.add(route({"GET"}, "/redoc", [](Request&) { return Response::html(redoc_page()); }, "redoc_html", false));

  // Session layer.
  session_cookie::Options cookie;
  cookie.cookie_name = SESSION_COOKIE_NAME;
  cookie.secret = config::session_secret();
  cookie.max_age_seconds = SESSION_MAX_AGE_SECONDS;
  // Unset is read as "0". With the flag on, browsers send the cookie over HTTPS alone, so an
  // installation reached by plain HTTP could not keep a login.
  cookie.secure = session_cookie::flag_on(config::env_value("QUORVEL_V2_COOKIE_SECURE").value_or("0"));
  // The cookie goes along when a link from another site is followed, but not with a form posted
  // from one; this matters because a POST to /home can switch the client.
  cookie.same_site = "lax";
  cookie.http_only = true;
  cookie.path = "/";
  if (options.session_clock) cookie.clock = options.session_clock;
  app->use(session_cookie::middleware(cookie));

  // Route groups of the other subsystems, in their order.
  {
    // Held while the builders run, so a builder must not call set_route_group or
    // clear_route_groups: the mutex is not recursive.
    std::lock_guard lock(groups_mutex());
    for (std::string_view slot : ROUTE_GROUP_SLOTS) {
      auto it = groups().find(slot);
      if (it != groups().end() && it->second) router.include(it->second());
    }
  }
  // Engine and service routes, then the messaging routes.
  web::include_orvalis_routes(*app, shell->state->legacy);
  web::include_selvan_backend_routes(*app, shell->state->legacy);
  // Looked up once, here; a callback filled in later has no effect on this application.
  if (auto& include = services().include_whatsapp_runtime) include(*app);

  // Page templates and their globals.
  shell->templates = std::make_unique<templates::Engine>(config::paths().templates_dir);
  shell->templates->set_global("app_asset_version", std::string(config::ASSET_VERSION));
  shell->templates->set_global("app_assets_base", std::string(config::ASSET_BASE_PATH));
  // Lets a template name an image and get its address, whether it is an uploaded logo or a
  // packaged picture.
  shell->templates->set_function("app_image_url", [](const std::string& name) {
    return web::image_url(json(name));
  });

  // Outer middleware (wraps the session layer).
  app->use_outermost(runtime_integrity_guard(shell));

  // Module tables are built on first use; force them now.
  (void)ADMIN_MENU();
  (void)MANAGER_MENU();

  // Error handlers: HTTP errors inside the session layer, anything else outside.
  std::weak_ptr<Shell> weak_shell = shell;
  app->on_refusal([shell](const Request& request, const http::Refusal& refusal) {
    return _pagina_de_erro_http(*shell, request, refusal);
  });
  app->on_error([weak_shell](const Request& request, const std::exception*) {
    auto s = weak_shell.lock();
    // The shell may be gone while the application is being torn down; plain text needs nothing
    // from it.
    if (!s) return Response::text("Internal Server Error", 500);
    return internal_error_answer(*s, request);
  });

  // Page routes.
  router.add(route({"GET"}, "/", [shell](Request&) { return root_page(*shell); }, "root", false));
  router.add(route({"GET"}, "/index", [shell](Request&) { return root_page(*shell); }, "index", false));
  router.add(route({"GET"}, "/login", [shell](Request& r) { return login_page(*shell, r); }, "login_page", true,
                   "Página de login"));
  router.add(route({"GET", "POST"}, "/home", [shell](Request& r) { return home(*shell, r); }, "home", true,
                   "Painel"));
  router.add(route({"GET", "POST"}, "/painel/home", [](Request& r) { return painel_home_redirect(r); },
                   "painel_home_redirect", false));

  // Health and session.
  router.add(route({"GET"}, "/health-selvan", [shell](Request& r) { return health_selvan(*shell, r); },
                   "health_selvan", true, "Saúde da instalação"));
  router.add(route({"GET"}, "/health-v2", [shell](Request& r) { return health_selvan(*shell, r); }, "health_v2",
                   false));
  router.add(route({"GET"}, "/api/v2/session", [](Request& r) { return v2_session(r); }, "v2_session", true,
                   "Sessão V2"));

  // Start and stop handlers.
  std::chrono::milliseconds sia_pause = options.sia_catalog_pause;
  std::chrono::milliseconds update_pause = options.update_check_pause;
  app->on_startup([weak_shell] {
    if (auto s = weak_shell.lock()) load_auxiliary_status(*s);
  });
  app->on_startup([weak_shell] {
    auto s = weak_shell.lock();
    // Before setup, the start is left to _ensure_runtime_after_setup. After it, the first guarded
    // request calls the same start again, so the callback has to bear a second call while running.
    if (!s || s->setup_required()) return;
    if (auto& start = services().finance_cache_start) start();
  });
  // Unlike the finance cache, this starts whether or not setup is done. The first clean-up runs at
  // once on the new thread, and sia_pause comes after it.
  app->on_startup([weak_shell, sia_pause] {
    auto s = weak_shell.lock();
    if (!s) return;
    start_periodic(s->state->sia_catalog_maintenance, s->state->mutex,
                   std::make_unique<PeriodicTask>("quorvel-sia-limp", sia_pause, maintain_sia_catalogs,
                                                  "Falha na limpeza automatica dos catalogos SIA"));
  });
  app->on_startup([weak_shell, update_pause] {
    auto s = weak_shell.lock();
    if (!s) return;
    start_periodic(s->state->update_checks, s->state->mutex,
                   std::make_unique<PeriodicTask>("quorvel-update", update_pause, maintain_update_checks,
                                                  "Falha na verificação automática de atualizações"));
  });
  app->on_shutdown([] {
    if (auto& stop = services().finance_cache_stop) stop();
  });
  app->on_shutdown([weak_shell] {
    if (auto s = weak_shell.lock()) stop_periodic(s->state->sia_catalog_maintenance, s->state->mutex);
  });
  app->on_shutdown([weak_shell] {
    if (auto s = weak_shell.lock()) stop_periodic(s->state->update_checks, s->state->mutex);
  });

  // Asset routes, the catch-all last.
  add_asset_routes(router, "/assets-v/{asset_version}/{asset_path:path}", "packaged_versioned_asset",
                   [](Request& r) { return packaged_asset(r, r.path_param("asset_path")); });
  add_asset_routes(router, "/assets/{asset_path:path}", "packaged_asset",
                   [](Request& r) { return packaged_asset(r, r.path_param("asset_path")); });
  add_asset_routes(router, "/runtime-assets/logos/{asset_name:path}", "runtime_logo_asset",
                   [](Request& r) { return runtime_logo_asset(r, r.path_param("asset_name")); });
  router.add(route({"GET", "POST", "PUT", "DELETE"}, "/{asset_path:path}",
                   [](Request& r) { return legacy_fallback(r, r.path_param("asset_path")); }, "legacy_fallback", false));
  return app;
}

}  // namespace quorvel::web
