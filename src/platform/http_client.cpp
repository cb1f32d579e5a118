/*
 * Sends a request through libcurl on the calling thread and returns the answer or throws an Error.
 * send() keeps a Transfer on its stack and hands it to the curl callbacks, which collect headers
 * and body and may break the transfer off; the flags they leave there tell send() which error to
 * throw. A call can be bounded by the thread's deadline, its StopScope, the departure of its
 * caller, or a cut from another thread through a locked set of calls. The JSON and form helpers
 * fill a Request and go through send().
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "platform/caller_watch.hpp"
#include "platform/json.hpp"

namespace quorvel::http_client {
namespace {

// Every Handle passes here before it makes its easy handle; threads that arrive together wait
// until the first has finished curl's process-wide setup.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread, so connections to the same host are reused.
class Handle {
public:
  Handle() {
    global_init();
    curl_ = curl_easy_init();
  }
  ~Handle() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The reset drops the options of the previous call, among them pointers into that call's stack,
  // but keeps the open connections for reuse. If the handle could not be made, each call on this
  // thread throws here.
  CURL* get() {
    if (!curl_) throw Error("Cliente HTTP indisponivel.");
    curl_easy_reset(curl_);
    return curl_;
  }

private:
  CURL* curl_ = nullptr;
};

// Owns the header list. curl does not copy it, so the object must outlive curl_easy_perform().
class HeaderSlist {
public:
  ~HeaderSlist() {
    if (list_) curl_slist_free_all(list_);
  }
  void add(const std::string& line) {
    // A failed append returns null and leaves the old list as it was, so the result is checked
    // before list_ is replaced; otherwise the destructor could no longer free the old nodes.
    auto next = curl_slist_append(list_, line.c_str());
    if (!next) throw Error("Cliente HTTP sem memoria.");
    list_ = next;
  }
  curl_slist* get() const { return list_; }

private:
  curl_slist* list_ = nullptr;
};

// The state of one send(), shared with its callbacks by pointer. curl reports just that a callback
// broke the transfer off, so each callback sets the flag for its reason first. Other threads write
// cut_by_stop alone, hence the atomic.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
  bool cut = false;
  // Request::reply_wait and stall_timeout: when a byte last moved (unset
  // until connected), the bytes sent so far, and whether a wait ran out.
  std::optional<std::chrono::steady_clock::time_point> last_move;
  curl_off_t sent = 0;
  bool waited_out = false;
  // The calling thread's stop (StopScope), and whether it ended the call.
  const std::function<bool()>* stopping = nullptr;
  bool halted = false;
  // The caller the call is made for (a request's client), whether it left
  // meanwhile, and whether a stop cut the calls under way
  // (cut_calls_under_way).
  std::shared_ptr<platform::CallerWatch> caller;
  bool caller_left = false;
  std::atomic<bool> cut_by_stop{false};
};

// The calls under way made for a caller, for a stop to cut.
std::mutex g_under_way_lock;
std::set<Transfer*> g_under_way;

// Keeps a Transfer in the set while curl works on it. The destructor takes the same lock as
// cut_calls_under_way(), so a Transfer cannot leave the stack while that function is marking it.
class UnderWay {
public:
  // A call with neither a caller nor cut_at_stop stays out of the set: t_ is null and the
  // destructor does nothing.
  explicit UnderWay(Transfer& t) : t_(t.caller || t.request->cut_at_stop ? &t : nullptr) {
    if (!t_) return;
    std::lock_guard<std::mutex> g(g_under_way_lock);
    g_under_way.insert(t_);
  }
  ~UnderWay() {
    if (!t_) return;
    std::lock_guard<std::mutex> g(g_under_way_lock);
    g_under_way.erase(t_);
  }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;

private:
  Transfer* t_;
};

// The stop of the calls the current thread sends (StopScope).
thread_local std::function<bool()> tl_stopping;

// Restarts a clock that already runs but never starts one: bytes seen while last_move is unset do
// not begin the wait.
void moved(Transfer& t) {
  if (t.last_move) t.last_move = std::chrono::steady_clock::now();
}

// Whether a wait without a byte of `quiet` passed a limit of the request.
bool waited_too_long(const Request& r, std::chrono::steady_clock::duration quiet) {
  // A limit of zero is off, and with both set the shorter one decides: with reply_wait 5 s and
  // stall_timeout 30 s, 6 s of quiet is too long.
  if (r.reply_wait.count() > 0 && quiet > r.reply_wait) return true;
  return r.stall_timeout.count() > 0 && quiet > r.stall_timeout;
}

// curl calls this once the connection is ready and before the request goes out, so the time spent
// connecting does not count as waiting for the reply.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->last_move = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// curl calls this often while bytes move and about once a second when idle, so a stop or an
// expired wait may be noticed that much later. A nonzero return aborts the transfer. When several
// reasons hold at once, the stop wins over the departed caller, and that over the wait.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  // The call itself proves no movement, so the upload count is compared with the last one.
  // Downloaded bytes restart the clock in on_data() and on_header().
  if (sent != t->sent) {
    t->sent = sent;
    moved(*t);
  }
  if ((t->stopping && (*t->stopping)()) || t->cut_by_stop.load()) {
    t->halted = true;
    return 1;
  }
  if (t->caller && t->caller->gone()) {
    t->caller_left = true;
    return 1;
  }
  if (t->last_move && waited_too_long(*t->request, std::chrono::steady_clock::now() - *t->last_move)) {
    t->waited_out = true;
    return 1;
  }
  return 0;
}

// Returning anything but `n` makes curl fail with CURLE_WRITE_ERROR. With keep_first_bytes set,
// neither max_response_bytes nor on_body is consulted.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  moved(*t);
  t->received += n;
  if (const auto keep = t->request->keep_first_bytes) {
    const std::size_t have = t->response->body.size();
    // With a keep of 10, 8 bytes held and 5 arriving, 2 are taken and the transfer is cut. Had
    // just 2 arrived, the body would be full but not cut; a further byte would cut it, so an
    // answer of exactly 10 bytes is not marked truncated.
    const std::size_t take = have < *keep ? std::min(n, *keep - have) : 0;
    t->response->body.append(data, take);
    if (take < n || t->response->body.size() >= *keep) {
      t->cut = take < n;
      if (t->cut) return 0;
    }
    return n;
  }
  // Checked before the block is stored or passed on, so the body never grows past the limit; an
  // answer of exactly the limit is accepted. The count is of bytes after curl has decoded any
  // compression.
  if (t->received > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// curl passes one whole header line per call, line end included. A status line clears what was
// gathered, so the headers kept are those of the last answer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  moved(*t);
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->response->headers = http::Headers();  // a new answer (after 100 Continue)
    if (t->request->on_status) {
      // "HTTP/1.1 204 No Content" has its first blank at index 8, and the digits after it give
      // 204. A line with no blank or no digits reports 0. Interim answers such as 100 are reported
      // too.
      const auto blank = line.find(' ');
      long code = 0;
      if (blank != std::string_view::npos) {
        for (std::size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
      }
      t->request->on_status(code);
    }
    return n;
  }
  // The first colon splits the line, so "X-Time: 10:30" keeps "10:30" as its value. The blank line
  // that closes the headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (!name.empty()) t->response->headers.add_unchecked(std::string(name), std::string(value));
  return n;
}

// Zero or less means the fallback. Passing 0 on to curl would select curl's own meaning of zero
// instead, which for the total timeout is no limit.
long millis(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
  return static_cast<long>((value.count() > 0 ? value : fallback).count());
}

std::atomic<DeadlineSource> g_deadline_source{nullptr};

// What is left of the calling thread's deadline, none outside every bound.
std::optional<std::chrono::milliseconds> left_of_deadline() {
  const DeadlineSource source = g_deadline_source.load();
  if (!source) return std::nullopt;
  const auto until = source();
  if (!until) return std::nullopt;
  // Rounded up, so 0.4 ms left counts as 1 ms and the call may still begin; zero or less means the
  // deadline has come.
  return std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// curl_easy_setopt() is variadic and reads the argument as the type the option expects, with no
// conversion. `T` is passed on unchanged, so callers must give the exact type: 0L rather than 0,
// curl_off_t for the _LARGE options.
template <class T>
void set(CURL* c, CURLoption option, T value) {
  if (curl_easy_setopt(c, option, value) != CURLE_OK) throw Error("Opcao do cliente HTTP nao suportada.");
}

// Whether a failed transfer had sent its whole request (so the failure came
// while the answer was awaited or read).
bool request_delivered(CURL* c, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return false;
    default:
      break;
  }
  // For the other codes curl's count of request bytes decides: a timeout while connecting leaves
  // it 0 and gives false, one while the answer is awaited gives true.
  long sent = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
  return sent > 0;
}

}  // namespace

// Drops the user and password, the query and the fragment, so the result can go into error texts:
// "user:pw@host:80/a/b?k=1#x" becomes "host:80/a/b".
std::string redact_url(std::string_view url) {
  std::string out;
  auto scheme = url.find("://");
  std::string_view rest = url;
  if (scheme != std::string_view::npos && url.substr(0, scheme).find_first_of("/?#@") == std::string_view::npos) {
    out.append(url.substr(0, scheme + 3));
    rest = url.substr(scheme + 3);
  }
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' ends the user part, so a password that itself holds an '@' is dropped whole.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  out.append(authority);
  if (authority_end != std::string_view::npos) {
    std::string_view path = rest.substr(authority_end);
    out.append(path.substr(0, path.find_first_of("?#")));
  }
  return out;
}

// Parses the body whatever the status; json_answer() checks the status first.
nlohmann::ordered_json Response::json() const {
  auto parsed = quorvel::json::parse_or_discarded(body);
  if (parsed.is_discarded()) throw Error("Resposta JSON invalida de " + url + " (HTTP " + std::to_string(status) + ").");
  return parsed;
}

// Returns an answer of any status, error statuses included; it throws when the request is refused
// beforehand or the transfer fails. The handle belongs to the thread, so a callback of the request
// must not call send() itself: that would reset the handle in use.
Response send(const Request& request) {
  thread_local Handle handle;
  CURL* c = handle.get();
  std::string method = upper(request.method.empty() ? "GET" : request.method);
  Response response;
  response.url = redact_url(request.url);
  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  char error_text[CURL_ERROR_SIZE] = {0};

  HeaderSlist headers;
  for (const auto& [name, value] : request.headers) {
    // A line break would begin another header line and a colon would end the name early, so such a
    // header is refused before anything is sent. The error names the URL but not the header, whose
    // value may be private.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      throw Error("Cabecalho HTTP invalido na requisicao para " + response.url + ".");
    }
    headers.add(name + ": " + value);
  }
  // A name with nothing after its colon tells curl to leave out the header it would otherwise add
  // by itself.
  headers.add("Expect:");  // no 100-continue round trip

  set(c, CURLOPT_URL, request.url.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, request.allow_ftp ? "http,https,ftp" : "http,https");
  set(c, CURLOPT_FOLLOWLOCATION, 0L);
  set(c, CURLOPT_SSL_VERIFYPEER, request.insecure_tls ? 0L : 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, request.insecure_tls ? 0L : 2L);
  if (!request.ca_file.empty()) set(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // These settings follow the permission, not the URL's scheme, so an HTTP call made with
  // allow_ftp also gives up connection reuse.
  if (request.allow_ftp) {
    set(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    set(c, CURLOPT_FTP_USE_EPSV, 0L);
    set(c, CURLOPT_TRANSFERTEXT, 0L);
    set(c, CURLOPT_FORBID_REUSE, 1L);  // QUIT after every transfer
    if (request.reply_timeout.count() > 0)
      set(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(request.reply_timeout.count()));
  }
  set(c, CURLOPT_NOSIGNAL, 1L);
  long total_ms = millis(request.timeout, kDefaultTimeout);
  long connect_ms = millis(request.connect_timeout, kDefaultConnectTimeout);
  if (const auto left = left_of_deadline()) {
    // The caller's work ends by its deadline: so does the call, and one asked
    // for after it is not begun.
    if (left->count() <= 0)
      throw Error("Tempo esgotado antes da requisicao HTTP " + method + " " + response.url + ".", true, false);
    // The deadline can shorten the limits but not extend them: with 30 s in total, 10 s to connect
    // and 4 s left, both become 4 s.
    total_ms = std::min(total_ms, static_cast<long>(left->count()));
    connect_ms = std::min(connect_ms, total_ms);
  }
  set(c, CURLOPT_TIMEOUT_MS, total_ms);
  set(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (tl_stopping) transfer.stopping = &tl_stopping;
  transfer.caller = platform::current_caller();
  if (transfer.caller && transfer.caller->gone())
    throw Error("Requisicao HTTP " + method + " " + response.url + " nao enviada: quem a pediu ja nao espera.");
  const bool waits_looked_at = request.reply_wait.count() > 0 || request.stall_timeout.count() > 0;
  // curl leaves progress calls off by default, so they are turned on when there is something to
  // watch. The test covers both conditions under which UnderWay registers a call; without
  // on_progress() a registered call would never see its cut.
  if (waits_looked_at || transfer.stopping || transfer.caller || request.cut_at_stop) {
    if (waits_looked_at) {
      set(c, CURLOPT_PREREQFUNCTION, &on_connected);
      set(c, CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
    }
    set(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(c, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.decompress) set(c, CURLOPT_ACCEPT_ENCODING, "");
  set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(c, CURLOPT_ERRORBUFFER, error_text);
  set(c, CURLOPT_HTTPHEADER, headers.get());
  set(c, CURLOPT_WRITEFUNCTION, &on_data);
  set(c, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(c, CURLOPT_HEADERFUNCTION, &on_header);
  set(c, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  if (method == "HEAD") {
    set(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    set(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces just the verb. A DELETE without a body otherwise runs as curl's plain GET, while a
    // GET with a body runs as a POST named GET.
    if (method != "POST") set(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST sets its body even when empty, so that curl sends length 0 instead of asking a read
    // callback for data. curl does not copy these bytes; `request` must hold them until the
    // transfer ends.
    if (method == "POST" || !request.body.empty()) {
      set(c, CURLOPT_POSTFIELDS, request.body.data());
      set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  // A wait without a byte counts from the start (the connect's own bound is
  // never longer), and again from the connection made (FTP's too).
  if (request.stall_timeout.count() > 0 && request.reply_wait.count() == 0)
    transfer.last_move = std::chrono::steady_clock::now();
  CURLcode rc = CURLE_OK;
  {
    // The inner block takes the call out of the set as soon as curl returns, before the outcome is
    // examined.
    const UnderWay under_way(transfer);
    rc = curl_easy_perform(c);
  }
  // A cut made by on_data() for keep_first_bytes is the wanted end, so curl's write error becomes
  // a success marked truncated.
  if (rc == CURLE_WRITE_ERROR && transfer.cut) {
    response.truncated = true;
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    std::string what = method + " " + response.url;
    const bool delivered = request_delivered(c, rc);
    // The flags are read before `rc`, which for these cases holds just curl's general write or
    // abort code. Too large and stopped count as delivered because body bytes had already come.
    if (transfer.too_large) {
      throw Error("Resposta de " + what + " maior que o limite de " + std::to_string(request.max_response_bytes) +
                      " bytes.",
                  false, true);
    }
    if (transfer.stopped) throw Error("Transferencia de " + what + " interrompida.", false, true);
    if (transfer.halted) throw Error("Requisicao HTTP " + what + " interrompida pela parada.", false, delivered);
    if (transfer.caller_left)
      throw Error("Requisicao HTTP " + what + " interrompida: quem a pediu ja nao espera.", false, delivered);
    // A wait ended by on_progress() reaches here as an abort, not as curl's timeout, and is
    // reported as the same kind of error.
    if (rc == CURLE_OPERATION_TIMEDOUT || transfer.waited_out) {
      throw Error("Tempo esgotado na requisicao HTTP " + what + ".", true, delivered);
    }
    std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    const bool tls = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
                     rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ISSUER_ERROR;
    throw Error("Falha na requisicao HTTP " + what + ": " + detail, false, delivered, tls);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

void set_deadline_source(DeadlineSource source) { g_deadline_source.store(source); }

// Marks the calls and returns how many, without waiting for them: each ends at its next
// on_progress(). Calls registered later are not affected.
std::size_t cut_calls_under_way() {
  std::lock_guard<std::mutex> g(g_under_way_lock);
  for (Transfer* t : g_under_way) t->cut_by_stop.store(true);
  return g_under_way.size();
}

namespace {

// The status is checked before parsing, so an error page that is not JSON still gives a
// StatusError carrying its body.
nlohmann::ordered_json json_answer(const Response& r, const std::string& method) {
  if (!r.ok()) {
    throw StatusError("Resposta HTTP " + std::to_string(r.status) + " de " + method + " " + r.url + ".", r.status, r.body);
  }
  return r.json();
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (http::iequals(h.first, name)) return true;
  }
  return false;
}

}  // namespace

// The newest scope replaces the outer one, whose stop is not asked until this one ends. Scopes
// must end in reverse order on the thread that made them, or the wrong stop is put back.
StopScope::StopScope(std::function<bool()> stopping) : previous_(std::move(tl_stopping)) {
  tl_stopping = std::move(stopping);
}

StopScope::~StopScope() { tl_stopping = std::move(previous_); }

nlohmann::ordered_json get_json(const std::string& url, const HeaderList& headers, std::chrono::milliseconds timeout) {
  Request req;
  req.url = url;
  req.headers = headers;
  if (!has_header(headers, "accept")) req.headers.emplace_back("Accept", "application/json");
  req.timeout = timeout;
  return json_answer(send(req), "GET");
}

nlohmann::ordered_json post_json(const std::string& url, const nlohmann::ordered_json& payload,
                                 const HeaderList& headers, std::chrono::milliseconds timeout) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  if (!has_header(headers, "accept")) req.headers.emplace_back("Accept", "application/json");
  if (!has_header(headers, "content-type")) req.headers.emplace_back("Content-Type", "application/json");
  // Written compactly, with invalid UTF-8 replaced; the default handler would throw on it.
  req.body = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = timeout;
  return json_answer(send(req), "POST");
}

// Keeps the order and any repeated names; an empty value still gets its '=', as in "a=1&b=".
std::string encode_form(const http::Params& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += http::percent_encode(k);
    out.push_back('=');
    out += http::percent_encode(v);
  }
  return out;
}

// Unlike post_json(), hands back the answer whatever its status, so the caller must check it.
Response post_form(const std::string& url, const http::Params& fields, const HeaderList& headers,
                   std::chrono::milliseconds timeout) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  if (!has_header(headers, "content-type")) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  req.body = encode_form(fields);
  req.timeout = timeout;
  return send(req);
}

// The parameters go before the fragment: adding b=2 to "/p?a=1#top" gives "/p?a=1&b=2#top", and to
// "/p#top" gives "/p?b=2#top". A '?' inside the fragment is not taken for a query.
std::string with_query(const std::string& url, const http::Params& params) {
  if (params.empty()) return url;
  auto hash = url.find('#');
  std::string base = url.substr(0, hash);
  base.push_back(base.find('?') == std::string::npos ? '?' : '&');
  base += encode_form(params);
  if (hash != std::string::npos) base += url.substr(hash);
  return base;
}

}  // namespace quorvel::http_client
