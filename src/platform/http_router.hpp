// Requests, answers, routing and the middleware chain of the HTTP layer.
//
// Handlers are plain functions `Response(Request&)`; they run on a worker
// thread and may block. An Application (router + middleware + error
// rendering + start/stop hooks) is what the server runs.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::http {

// ---------------------------------------------------------------- text helpers

// Case-insensitive ASCII comparison (header names, methods).
bool iequals(std::string_view a, std::string_view b);

// Percent-decoding; `plus_as_space` for query strings and form bodies.
// Malformed escapes are kept as written.
std::string percent_decode(std::string_view text, bool plus_as_space);
// Percent-encoding of everything but unreserved characters (RFC 3986).
std::string percent_encode(std::string_view text);

// ---------------------------------------------------------------- multi-maps

// An ordered list of name/value pairs that keeps repeated names.
// `get` gives the last value of a name (as a later value overrides an
// earlier one), `all` every value in order.
class Params {
public:
  using Item = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void reserve(std::size_t n) { items_.reserve(n); }
  std::optional<std::string> get(std::string_view name) const;
  std::string value(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // Hands the pairs over (the list is left empty).
  std::vector<Item> take() { return std::move(items_); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

private:
  std::vector<Item> items_;
};

// "a=1&b=x+y&a=2" -> decoded pairs in order; blank values kept. For the
// query of a URL, which the server bounds with the request's head: nothing
// counted, no bound on the pairs.
Params parse_query(std::string_view query);

inline constexpr std::size_t FORM_FIELDS_UNBOUNDED = std::numeric_limits<std::size_t>::max();

// An application/x-www-form-urlencoded body, read as parse_query reads a
// query. The fields are counted first, in a pass that builds nothing: more
// than `max_fields` of them is TooManyFormFields, nothing built. Then each
// pair is counted in the account of the request this thread serves
// (RequestMemory, as the allocator lays the list and its texts out) before it
// is built: MemoryRefusal when it has no room. With `check_text`, a field with
// a NUL byte or invalid UTF-8 is InvalidForm.
Params parse_form_body(std::string_view body, std::size_t max_fields = FORM_FIELDS_UNBOUNDED, bool check_text = true);

// The last value of each of `names` in a form body, as texts of a record (a
// name not in the body left out), read in a pass that builds nothing else:
// what a route checks (the form token, the action) before building the form.
// Only the values found are decoded, counted as parse_form_body counts.
nlohmann::ordered_json form_texts(std::string_view body, std::initializer_list<std::string_view> names);

// What form_record makes of a name given more than once.
enum class RepeatedField { last_value, list };

// The fields as one record, each name once, in the order it first came: its
// value, or, given more than once, its last value or the list of its values
// in order. A name already in `base` replaces what base held under it, in
// base's place. Built in time linear in the fields, their texts moved (not
// copied), what it adds counted in the request's account as parse_form_body
// counts.
nlohmann::ordered_json form_record(Params fields, RepeatedField repeated = RepeatedField::last_value,
                                   nlohmann::ordered_json base = nlohmann::ordered_json::object());

// Header fields: names compared without case, order and repeats kept.
// Names and values with CR, LF or NUL are refused (std::invalid_argument),
// so an answer can never be split by data put in a header.
class Headers {
public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string_view> get(std::string_view name) const;  // first value
  std::string value(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  void set(std::string name, std::string value);  // replaces every field of that name
  void add(std::string name, std::string value);  // appends
  void remove(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // Appends without checks; for the server, whose parser already refused bad fields.
  void add_unchecked(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

private:
  std::vector<Field> fields_;
};

// ---------------------------------------------------------------- request

// Where the server hands an upload route its body, piece by piece.
class BodySource {
public:
  virtual ~BodySource() = default;
  // The next piece, or nothing at the end of the body. Throws Refusal
  // (413 past the route's limit, 400 for a body cut short or too slow).
  virtual std::optional<std::string> next() = 0;
  // Bytes kept in memory before the body goes to a temporary file.
  virtual std::size_t memory_bytes() const = 0;
};

// The body of an upload route once received: in memory while small, else in
// an unlinked temporary file (closed with the object).
class UploadedBody {
public:
  UploadedBody() = default;
  ~UploadedBody();
  UploadedBody(UploadedBody&& other) noexcept;
  UploadedBody& operator=(UploadedBody&& other) noexcept;
  UploadedBody(const UploadedBody&) = delete;
  UploadedBody& operator=(const UploadedBody&) = delete;

  std::uint64_t size() const { return size_; }
  bool in_file() const { return fd_ >= 0; }
  // Hands the body to `sink` from the start, in pieces.
  void read(const std::function<void(std::string_view)>& sink) const;
  // The whole body as text (for bodies known to be small).
  std::string text() const;

  // Receives every piece of `source`.
  static UploadedBody receive(BodySource& source);

private:
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Request {
  std::string method;        // upper case as sent ("GET", "POST", ...)
  std::string target;        // raw request target (path and query, undecoded)
  std::string path;          // percent-decoded path
  std::string query_string;  // raw text after '?'
  int version = 11;          // 10 or 11
  Params path_params;        // filled by the router
  Params query;              // decoded query parameters
  Headers headers;
  std::map<std::string, std::string> cookies;
  std::string body;
  // The prefix under which the application is served ("" when none; the
  // server's ServeOptions::root_path).
  std::string root_path;
  std::string peer_address;  // client address as seen on the socket
  std::uint16_t peer_port = 0;
  std::string route_name;     // name of the route that took the request
  std::string route_pattern;  // its pattern
  // Per-request values set by middleware (session, context, ...).
  std::unordered_map<std::string, std::any> state;
  // Upload routes: the body not read yet (`body` stays empty); the handler
  // calls receive_body once it has checked the session.
  std::shared_ptr<BodySource> body_source;
  // Routes that answer an over-size body themselves (Route::answers_too_large):
  // the body passed the route's bound, and `body` holds none of it.
  bool body_too_large = false;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::string path_param(std::string_view name) const { return path_params.value(name); }
  std::optional<std::string> query_param(std::string_view name) const { return query.get(name); }
  std::optional<std::string> cookie(const std::string& name) const;
  // The body as JSON; nothing when it is empty, not valid JSON or nested
  // deeper than json::MAX_PARSE_DEPTH.
  std::optional<nlohmann::ordered_json> json_body() const;
  // Fields of an application/x-www-form-urlencoded body (empty for other
  // types), read by parse_form_body: at most `max_fields` (TooManyFormFields,
  // nothing built), counted in the request's account (MemoryRefusal). A field
  // with a NUL byte or invalid UTF-8 is refused (InvalidForm).
  Params form(std::size_t max_fields = FORM_FIELDS_UNBOUNDED) const;
  // Whether the body is sent as an application/x-www-form-urlencoded form.
  bool form_encoded() const;
  // Whether the Content-Length header (digits alone) names more than `bytes`:
  // a decision on the head, before any of the body is read.
  bool declares_more_than(std::uint64_t bytes) const;
  // Upload routes: reads the body now (Refusal 400 when the route took its
  // body already or it is cut short, 413 past the route's limit).
  UploadedBody receive_body();
  // The Host header ("" when missing).
  std::string host() const { return headers.value("host"); }
  // The undecoded path as sent (safe to log: the parser admits no control characters).
  std::string_view raw_path() const { return std::string_view(target).substr(0, target.find('?')); }

  // Fills path, query_string and query from `target`, cookies from the
  // Cookie headers. Called by the server; tests building requests use it too.
  void parse_target_and_cookies();
};

// ---------------------------------------------------------------- response

// Handed to a streamed body. `write` keeps the bytes for the client (in
// memory, then in a temporary file) without waiting for it; it blocks only
// when the server has no room left for them (back-pressure), and gives false
// once the client is gone or the answer had to be cut short; the body
// function should then return. A body function that throws ends its answer
// cut short (no final chunk: the client sees the transfer incomplete). It
// runs only once its answer's header is known to go out: the function of an
// answer replaced by the server's 500, or whose connection is gone by then,
// never runs, and what it holds goes with it.
class BodyWriter {
public:
  virtual ~BodyWriter() = default;
  virtual bool write(std::string_view chunk) = 0;
  virtual bool open() const = 0;
  // Once the server stops: the time its stop ends the bodies still written
  // (a wait of the body's own ends by then); none before.
  virtual std::optional<std::chrono::steady_clock::time_point> stop_by() const { return std::nullopt; }
};
using StreamBody = std::function<void(BodyWriter&)>;

struct CookieOptions {
  std::optional<long> max_age;  // seconds
  std::string path = "/";
  std::string domain;
  bool secure = false;
  bool http_only = true;
  std::string same_site = "lax";  // "lax", "strict", "none" or "" (not sent)
};

struct Response {
  int status = 200;
  Headers headers;
  std::vector<std::string> cookies;  // Set-Cookie values, in order
  std::string body;
  StreamBody stream;  // when set, `body` is ignored and the answer goes out chunked
  std::vector<std::function<void()>> after;  // run on a worker once the answer is sent

  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 307);
  static Response streamed(StreamBody body, std::string content_type, int status = 200);
  static Response empty(int status = 204);

  Response& header(std::string name, std::string value) { headers.set(std::move(name), std::move(value)); return *this; }
  Response& set_cookie(std::string_view name, std::string_view value, const CookieOptions& options = {});
  Response& delete_cookie(std::string_view name, const CookieOptions& options = {});
  // Background work started after the answer went out; carries the calling
  // thread's task context.
  Response& then(std::function<void()> task);
};

// ---------------------------------------------------------------- refusals

// A request refused with a Portuguese message and an HTTP status. Every
// refusal type of the system derives from this one.
class Refusal : public std::runtime_error {
public:
  explicit Refusal(const std::string& message, int status = 400, Headers headers = {})
      : std::runtime_error(message), status_(status), headers_(std::move(headers)) {}
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }

private:
  int status_;
  Headers headers_;
};

// For a catch-all of a route, called with the exception it is handling:
// rethrows that exception when it is a refusal, so that a refusal of our own
// (busy, no right, bad input) reaches the answer of refusals unchanged
// instead of being answered or logged as an unexpected failure; returns for
// any other exception.
void pass_refusal(const std::exception& e);
// The refusal that `e` is, or nothing.
const Refusal* refusal_of(const std::exception& e);

// Raised by the router; rendered like any refusal.
class NotFound : public Refusal {
public:
  NotFound();
};
class MethodNotAllowed : public Refusal {
public:
  explicit MethodNotAllowed(const std::vector<std::string>& allowed);
};
// A form field with a NUL byte or invalid UTF-8 (400).
class InvalidForm : public Refusal {
public:
  InvalidForm();
};
// A form body of more fields than the reader's bound (413 "Pedido muito
// grande."); a route answers it in its own words.
class TooManyFormFields : public Refusal {
public:
  explicit TooManyFormFields(std::size_t bound);
  std::size_t bound() const { return bound_; }

private:
  std::size_t bound_;
};

// ---------------------------------------------------------------- routes

struct MultipartLimits;  // platform/multipart.hpp

using Handler = std::function<Response(Request&)>;

// A refusal decided from a request's head alone: status and message.
struct EarlyRefusal {
  int status = 0;
  std::string message;
};
using BeforeBody = std::function<std::optional<EarlyRefusal>(const Request&)>;

struct Route {
  Route() = default;
  Route(std::vector<std::string> methods_, std::string pattern_, Handler handler_, std::string name_ = {},
        std::string summary_ = {}, std::vector<std::string> tags_ = {}, bool in_schema_ = true)
      : methods(std::move(methods_)), pattern(std::move(pattern_)), handler(std::move(handler_)),
        name(std::move(name_)), summary(std::move(summary_)), tags(std::move(tags_)), in_schema(in_schema_) {}

  std::vector<std::string> methods;  // upper case; HEAD only when listed
  std::string pattern;               // "/pbf/{codigo}", "/files/{rest:path}", "/n/{id:int}"
  Handler handler;
  std::string name;
  std::string summary;
  std::vector<std::string> tags;
  bool in_schema = true;  // listed in the generated API description
  // Largest body the route takes; 0: the server's default (1 MiB).
  std::uint64_t max_body_bytes = 0;
  // The route takes uploads: its handler reads the body itself, after the
  // session check, through Request::receive_body.
  bool upload = false;
  // Run on the request's head once its headers are read and before any body
  // byte is: a refusal (status and message) is answered at once and the
  // connection closed, the body never read.
  BeforeBody before_body;
  // The handler reads a multipart body itself, piece by piece as it arrives,
  // from Request::body_source (under bounds of its own, with max_body_bytes
  // still over them); any other body is read whole as usual. A declared
  // length over max_body_bytes is refused only when the handler first asks
  // for the body, so that a handler that checks the length itself answers.
  bool streams_multipart = false;
  // A multipart body is checked against these bounds as it arrives: one that
  // passes a bound is answered 413 at once and the rest never read. The
  // handler still gets the whole body (and parses it with the same bounds).
  std::shared_ptr<const MultipartLimits> multipart_bounds;
  // Neither the handler nor the middleware in front of it waits on anything
  // (no database, no outbound call, no large file): the server may run the
  // request on its I/O thread instead of handing it to a worker. A handler
  // that finds it would wait after all calls hand_to_worker().
  bool never_blocks = false;
  // The handler mostly waits for a turn of its own (the staff sign-in's
  // password checks): it runs on the server's turn workers, so that however
  // many such requests wait, none holds a worker that serves pages.
  bool waits_for_turns = false;
  // A body over max_body_bytes (declared, or as it arrives) is the handler's
  // to refuse in its route's words: it runs with Request::body_too_large
  // set and an empty body, and the connection ends with its answer (the rest
  // of the body is never read). Otherwise the server answers 413 itself.
  bool answers_too_large = false;
};

// What the server needs to know of a route before it reads a body.
struct BodyRule {
  std::uint64_t max_body_bytes = 0;  // 0: the server's default
  bool upload = false;
  BeforeBody before_body;
  bool never_blocks = false;
  bool streams_multipart = false;
  std::shared_ptr<const MultipartLimits> multipart_bounds;
  bool waits_for_turns = false;
  bool answers_too_large = false;
};

// Whether the calling code runs on the server's I/O thread (a never_blocks
// route served there).
bool on_io_thread();
// On the I/O thread: gives the request up so that the server runs it again
// on a worker (where it may block). Elsewhere it does nothing.
void hand_to_worker();

struct RouteGroup {
  RouteGroup() = default;
  RouteGroup(std::string prefix_, std::vector<Route> routes_, std::vector<std::string> tags_ = {})
      : prefix(std::move(prefix_)), routes(std::move(routes_)), tags(std::move(tags_)) {}

  std::string prefix;  // "" or "/api/x" (no trailing slash)
  std::vector<Route> routes;
  std::vector<std::string> tags;  // added to every route of the group
};

// What later code reads to describe the API.
struct RouteInfo {
  std::vector<std::string> methods;
  std::string pattern;
  std::string name;
  std::string summary;
  std::vector<std::string> tags;
  bool in_schema = true;
};

// Routes tried in list order: the first one whose path and method match
// serves; when only paths match, 405 with the methods of every route of that
// path in `Allow`; nothing matching gives 404.
//
// Pattern segments: literal text, `{name}` (one non-empty segment, optional
// literal prefix/suffix inside the segment, e.g. `{file}.csv`), `{name:int}`
// (digits), and `{name:path}` as the last segment (the rest of the path,
// slashes included, possibly empty). A route whose pattern starts with a
// path parameter is a catch-all.
//
// Routes may be added while requests are served (readers see a consistent
// list; a request keeps the route it matched).
class Router {
public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& add(Route route);
  Router& add(std::vector<std::string> methods, std::string pattern, Handler handler, std::string name = {},
              std::string summary = {});
  Router& get(std::string pattern, Handler handler, std::string name = {}, std::string summary = {});
  Router& post(std::string pattern, Handler handler, std::string name = {}, std::string summary = {});
  Router& put(std::string pattern, Handler handler, std::string name = {}, std::string summary = {});
  Router& del(std::string pattern, Handler handler, std::string name = {}, std::string summary = {});
  // Routes of the group, prefixed, appended in order.
  Router& include(const RouteGroup& group);
  // Added ahead of the first catch-all route (appended when there is none).
  Router& insert_before_catch_all(Route route);
  Router& insert_before_catch_all(const RouteGroup& group);

  std::vector<RouteInfo> routes() const;
  std::size_t size() const;
  // The body rule of the route that would serve (defaults when none does).
  BodyRule body_rule(std::string_view method, std::string_view path) const;
  // The name of the route that would serve ("" when none does).
  std::string serving_route(std::string_view method, std::string_view path) const;

  // Finds the route, fills `request.path_params`, `route_name` and
  // `route_pattern` and runs the handler. Throws NotFound / MethodNotAllowed.
  Response dispatch(Request& request) const;

  struct Compiled;
  struct Table;

private:
  void insert(std::vector<Route> routes, bool before_catch_all);
  const Table* snapshot() const { return table_.load(std::memory_order_acquire); }

  // Readers take the current table without locks or reference counts; a
  // replaced table is kept until the router goes (routes are added rarely).
  mutable std::mutex write_lock_;
  std::vector<std::unique_ptr<const Table>> tables_;
  std::atomic<const Table*> table_{nullptr};
};

// ---------------------------------------------------------------- application

class Application;

// The rest of the chain, from a middleware's point of view.
class Next {
public:
  Response operator()(Request& request) const;

private:
  friend class Application;
  Next(const Application* app, std::size_t index) : app_(app), index_(index) {}
  const Application* app_;
  std::size_t index_;
};

using Middleware = std::function<Response(Request&, const Next&)>;
using RefusalRenderer = std::function<Response(const Request&, const Refusal&)>;
// Renders an unexpected failure; the exception's text is for the log only.
using ErrorRenderer = std::function<Response(const Request&, const std::exception*)>;

// {"status": false, "message": ...} with the refusal's status and headers.
Response default_refusal_response(const Request& request, const Refusal& refusal);
// 500 with a generic Portuguese JSON answer.
Response default_error_response(const Request& request, const std::exception* error);

class Application {
public:
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Router& router() { return router_; }
  const Router& router() const { return router_; }
  BodyRule body_rule(std::string_view method, std::string_view path) const { return router_.body_rule(method, path); }

  // Middleware list, outermost first. `use` adds inside every middleware
  // already present; `use_outermost` adds outside all of them (a layer
  // added later wraps the ones added before). Configure before serving.
  Application& use(Middleware middleware);
  Application& use_outermost(Middleware middleware);

  // Replace the rendering of refusals (404 and 405 included) and of
  // unexpected failures. A refusal renderer that throws makes the request
  // an unexpected failure (logged, then rendered as such).
  Application& on_refusal(RefusalRenderer renderer);
  Application& on_error(ErrorRenderer renderer);

  // Start and stop hooks, each run in registration order by the server.
  Application& on_startup(std::function<void()> hook);
  Application& on_shutdown(std::function<void()> hook);
  void startup() const;
  void shutdown() const;  // runs every hook; failures are logged
  // Hooks run by the server's stop once the drain of the requests under way
  // is over (`shutdown_timeout`), before it waits for the handlers still
  // running: what holds one of them (a statement on a client's database)
  // is cut short there. Run like the stop hooks.
  Application& on_drain_over(std::function<void()> hook);
  void drain_over() const;
  // Hooks run as the stop begins, with the drain: what works apart from the
  // requests (a periodic pass) is asked to end now, so that its share of the
  // stop runs beside the drain and its end is only waited for after it.
  // Run like the stop hooks; they must not wait.
  Application& on_stop_begins(std::function<void()> hook);
  void stop_begins() const;

  // The whole pipeline for one request; never throws. Refusals from the
  // routes are rendered inside the middleware (which sees the answer);
  // any exception escaping a middleware is rendered at the outside.
  Response handle(Request& request) const;
  // The same on the server's I/O thread, for a never_blocks route: nothing
  // when the request must go to a worker after all (the route handed it
  // over, failed or was refused, whose rendering may block, or answered with
  // a streamed body). The request is then left as it came in, to be handled again.
  std::optional<Response> handle_on_io(Request& request) const;

private:
  friend class Next;
  Response call(std::size_t index, Request& request) const;
  Response render_refusal(const Request& request, const Refusal& refusal) const;
  Response render_error(const Request& request, const std::exception* error) const;

  Router router_;
  std::vector<Middleware> middleware_;
  RefusalRenderer refusal_renderer_;
  ErrorRenderer error_renderer_;
  std::vector<std::function<void()>> startup_hooks_;
  std::vector<std::function<void()>> shutdown_hooks_;
  std::vector<std::function<void()>> drain_over_hooks_;
  std::vector<std::function<void()>> stop_begins_hooks_;
};

}  // namespace quorvel::http
