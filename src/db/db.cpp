// Access to the system's own PostgreSQL database: the libpq wrapper, the
// process's idle pool, the request connection scope with savepoints, the
// query helpers, the identifier filters and the schema version gate.
#include "db/db.hpp"

#include <cxxabi.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "config/installation.hpp"
#include "platform/task_context.hpp"

namespace quorvel::db {

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

JsonParam json_param(nlohmann::ordered_json value) { return JsonParam{std::move(value)}; }

// Maps a JSON value to the closest parameter kind. Scalars become plain SQL values, and arrays and
// objects fall to the default branch and travel as JSON text. Both null and a discarded parse
// result become a default-constructed Param.
Param Param::from_json(const nlohmann::ordered_json& j) {
  using V = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case V::null:
    case V::discarded:
      return Param();
    case V::boolean:
      return Param(j.get<bool>());
    case V::number_integer:
      return Param(j.get<long long>());
    case V::number_unsigned: {
      auto u = j.get<unsigned long long>();
      // Signed 64-bit is the widest integer kind Param holds, so a larger unsigned value goes as
      // decimal text instead of wrapping to a negative number. 9223372036854775807 is still sent
      // as an integer; 9223372036854775808 is sent as the string of those digits.
      if (u <= static_cast<unsigned long long>(INT64_MAX)) return Param(static_cast<long long>(u));
      return Param(std::to_string(u));
    }
    case V::number_float:
      return Param(j.get<double>());
    case V::string:
      return Param(j.get_ref<const std::string&>());
    default:
      return Param(JsonParam{j});
  }
}

namespace {

// Spells a double so that PostgreSQL reads back the same value. std::to_chars without a precision
// writes the shortest text that round-trips, and its output ignores the locale. NaN and the
// infinities are handled first because the server expects these exact words.
std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

// Gives the text form handed to libpq; nullopt stands for SQL NULL, which is distinct from an
// empty string. JSON values are serialized here, so a JSON null inside a JsonParam becomes the
// text null and not an SQL NULL.
std::optional<std::string> Param::text() const {
  struct Visitor {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
    std::optional<std::string> operator()(std::int64_t i) const { return std::to_string(i); }
    std::optional<std::string> operator()(double d) const { return double_text(d); }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(const JsonParam& j) const { return j.value.dump(); }
  };
  return std::visit(Visitor{}, v_);
}

// ---------------------------------------------------------------------------
// Test hooks: statement observer and connection factory
// ---------------------------------------------------------------------------

namespace {

// Lets observe() return without touching the mutex while no observer is set, which keeps the cost
// on each statement to one atomic read. The observer itself is read and written under
// g_observer_lock.
std::atomic<bool> g_observing{false};
std::mutex g_observer_lock;
std::shared_ptr<StatementObserver> g_observer;

// Reports a statement just before it is sent, so the observer also sees statements that later
// fail. Callers invoke it once per logical statement, even when two of them share one message.
void observe(const Connection& c, std::string_view sql) {
  if (!g_observing.load(std::memory_order_relaxed)) return;
  // The shared pointer is copied under the lock and called after the lock is released. A callback
  // can therefore replace the observer without deadlocking, and the old one stays alive until the
  // running call returns.
  std::shared_ptr<StatementObserver> obs;
  {
    std::lock_guard<std::mutex> g(g_observer_lock);
    obs = g_observer;
  }
  if (obs && *obs) (*obs)(c, sql);
}

std::mutex g_factory_lock;
ConnectFactory g_factory;  // empty: the module's own connect

}  // namespace

// An empty function removes the observer. The flag is stored last, while the lock is still held,
// so a thread that sees it on and then takes the lock finds the new observer.
void set_statement_observer(StatementObserver observer) {
  std::lock_guard<std::mutex> g(g_observer_lock);
  bool on = static_cast<bool>(observer);
  g_observer = on ? std::make_shared<StatementObserver>(std::move(observer)) : nullptr;
  g_observing.store(on);
}

// Replaces the source of the connections that the pool lends; an empty function restores the
// normal path. Connections made by a factory do not carry the genuine mark unless they come from
// open_own, so devolver() closes them instead of keeping them.
void set_connect_factory(ConnectFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_lock);
  g_factory = std::move(factory);
}

// ---------------------------------------------------------------------------
// Result conversion
// ---------------------------------------------------------------------------

namespace {

// Type OIDs of PostgreSQL's built-in types. They are fixed across servers, so column types can be
// recognized without a catalog query.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kJson = 114, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700, kJsonb = 3802;

enum class Kind : unsigned char { Int, Float, Numeric, Bool, Json, Text };

// Chooses how a column's text is converted. Types not listed, such as dates, uuid, arrays and
// regclass, stay as the text the server sent.
Kind kind_of(Oid oid) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
      return Kind::Int;
    case kFloat4:
    case kFloat8:
      return Kind::Float;
    case kNumeric:
      return Kind::Numeric;
    case kBool:
      return Kind::Bool;
    case kJson:
    case kJsonb:
      return Kind::Json;
    default:
      return Kind::Text;
  }
}

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// Wraps a result with PQclear as its deleter, so rows can be converted lazily for as long as a
// ResultSet holds a reference. Ownership passes to the returned pointer, and the caller must have
// released its own.
std::shared_ptr<pg_result> share(PGresult* r) { return std::shared_ptr<pg_result>(r, PgResultDeleter{}); }

// A decimal text reduced to sign, significant digits and exponent, so that
// two spellings of one value compare equal ("12.50" and "1.25e1").
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long exponent = 0;   // value = 0.digits * 10^exponent
  bool ok = false;
};

// Collects all digits and remembers where the point stood, then strips zeros at both ends. "12.50"
// gives digits 1250 with the point after 2, hence "125" and exponent 2. "1.25e1" gives 125 with
// the point after 1, plus exponent 1, hence the same pair. Text that is not a full decimal number
// leaves ok false.
Decimal parse_decimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d.negative = s[i++] == '-';
  long point = -1;
  long count = 0;
  std::string all;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      all.push_back(c);
      ++count;
    } else if (c == '.' && point < 0) {
      point = count;
    } else {
      break;
    }
  }
  if (all.empty()) return d;
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // std::from_chars accepts a minus sign but not a plus sign, so a leading plus, as in "1e+20",
    // is stepped over by hand. The exponent must then reach the end of the text.
    auto r = std::from_chars(s.data() + i + (i < s.size() && s[i] == '+' ? 1 : 0), s.data() + s.size(), exp);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return d;
  } else if (i != s.size()) {
    return d;
  }
  long int_digits = point < 0 ? count : point;
  size_t first = all.find_first_not_of('0');
  // Every spelling of zero reduces to empty digits without a sign, so "-0.00" and "0" compare
  // equal.
  if (first == std::string::npos) {
    d.ok = true;  // zero
    d.negative = false;
    return d;
  }
  size_t last = all.find_last_not_of('0');
  d.digits = all.substr(first, last - first + 1);
  // Each leading zero removed moves the first significant digit one place to the right. For
  // "0.005" the digits are 0005, there is 1 integer digit and the first significant index is 3, so
  // the exponent is 1 - 3 = -2, that is 0.5 * 10^-2.
  d.exponent = int_digits - static_cast<long>(first) + exp;
  d.ok = true;
  return d;
}

// A value that failed to parse equals nothing, not even itself. Exponents are not compared for
// zero, where they carry no meaning.
bool same_decimal(const Decimal& a, const Decimal& b) {
  return a.ok && b.ok && a.negative == b.negative && a.digits == b.digits &&
         (a.digits.empty() || a.exponent == b.exponent);
}

// numeric: an integer when integral and within 64 bits, a double when the
// double reads back as the same decimal value, otherwise the exact text.
nlohmann::ordered_json numeric_value(const char* v, int len) {
  std::string_view s(v, static_cast<size_t>(len));
  const char* end = v + len;
  size_t dot = s.find('.');
  // Integral also covers a fraction made up of zeros, so "12.00" becomes the integer 12, while
  // "12.50" goes on to the double check. An integer beyond 64 bits fails the conversion below and
  // goes on as well.
  bool integral = dot == std::string_view::npos || s.find_first_not_of('0', dot + 1) == std::string_view::npos;
  if (integral) {
    std::int64_t i = 0;
    const char* stop = dot == std::string_view::npos ? end : v + dot;
    auto r = std::from_chars(v, stop, i);
    if (r.ec == std::errc() && r.ptr == stop) return i;
  }
  double d = 0;
  auto r = std::from_chars(v, end, d);
  // numeric can hold NaN and, on newer servers, infinities. JSON has no numbers for these, so they
  // are kept as text.
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return std::string(s);
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, d);
  // Compares the server's text with the shortest text of the parsed double. "0.1" matches and is
  // returned as a double, and so does 1 followed by twenty zeros, which is written as 1e+20. A
  // value with more significant digits than a double can hold differs and is returned as exact
  // text, so no precision is lost silently.
  if (same_decimal(parse_decimal(s), parse_decimal(std::string_view(buf, static_cast<size_t>(w.ptr - buf))))) {
    return d;
  }
  return std::string(s);
}

// Converts one non-null cell from the text format, which every query here requests. A value that
// does not parse completely as its kind falls through to the end and is returned as text, so a
// conversion problem does not fail the whole row.
nlohmann::ordered_json cell(Kind kind, const char* v, int len) {
  const char* end = v + len;
  switch (kind) {
    case Kind::Int: {
      std::int64_t i = 0;
      auto r = std::from_chars(v, end, i);
      if (r.ec == std::errc() && r.ptr == end) return i;
      break;
    }
    case Kind::Float: {
      double d = 0;
      auto r = std::from_chars(v, end, d);
      if (r.ptr == end && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range)) return d;
      break;
    }
    case Kind::Numeric:
      return numeric_value(v, len);
    case Kind::Bool:
      return len > 0 && v[0] == 't';
    case Kind::Json: {
      // Parsing runs with exceptions turned off: invalid input yields a discarded value, which is
      // tested next, and the raw text is returned instead.
      auto parsed = nlohmann::ordered_json::parse(v, end, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
      break;
    }
    case Kind::Text:
      break;
  }
  return std::string(v, static_cast<size_t>(len));
}

// The rows of one statement with their column description, converted row by
// row when asked.
struct ResultSet {
  // Owns the libpq result that row() reads from. exec_each() swaps in a new one-row result for
  // each row while keeping the names and kinds already worked out.
  std::shared_ptr<pg_result> res;
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  // Decides how row() fills the object. With distinct labels it can append fields directly; with
  // repeated ones it must look each label up.
  bool unique_names = true;
  int ntuples = 0;

  // Reads the column description once, so that converting a row needs no further type lookups. The
  // pairwise name comparison stops at the first repeated label.
  explicit ResultSet(std::shared_ptr<pg_result> r) : res(std::move(r)) {
    PGresult* p = res.get();
    int n = PQnfields(p);
    names.reserve(static_cast<size_t>(n));
    kinds.reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      names.emplace_back(PQfname(p, c));
      kinds.push_back(kind_of(PQftype(p, c)));
    }
    for (size_t a = 0; a < names.size() && unique_names; ++a) {
      for (size_t b = a + 1; b < names.size(); ++b) {
        if (names[a] == names[b]) {
          unique_names = false;
          break;
        }
      }
    }
    ntuples = PQntuples(p);
  }

  // Builds the JSON object of row r, which must lie below the number of tuples in the current
  // result. Fields keep the column order of the query. For SELECT 1 AS a, 2 AS b, 3 AS a the
  // lookup branch yields a = 3, then b = 2.
  Row row(int r) const {
    PGresult* p = res.get();
    Row out(nlohmann::ordered_json::value_t::object);
    auto& obj = *out.get_ptr<Row::object_t*>();
    obj.reserve(names.size());
    const int n = static_cast<int>(names.size());
    for (int c = 0; c < n; ++c) {
      if (unique_names) {
        if (PQgetisnull(p, r, c)) obj.emplace_back(names[static_cast<size_t>(c)], nullptr);
        else obj.emplace_back(names[static_cast<size_t>(c)], cell(kinds[static_cast<size_t>(c)], PQgetvalue(p, r, c), PQgetlength(p, r, c)));
      } else {
        // Like a dictionary: a repeated label keeps its first place and the last value.
        obj[names[static_cast<size_t>(c)]] =
            PQgetisnull(p, r, c) ? nlohmann::ordered_json(nullptr)
                                 : cell(kinds[static_cast<size_t>(c)], PQgetvalue(p, r, c), PQgetlength(p, r, c));
      }
    }
    return out;
  }
};

// For a statement that returned rows this is the row count. Otherwise it is the number in the
// command tag, for example 3 after an UPDATE of three rows. Commands without a count, such as
// CREATE TABLE, give an empty text and so 0.
std::int64_t affected_of(PGresult* r) {
  if (PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_SINGLE_TUPLE) return PQntuples(r);
  const char* t = PQcmdTuples(r);
  std::int64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

// libpq ends its error messages with a newline, which would otherwise end up in exceptions and log
// lines. A null pointer gives an empty string.
std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

// A null result counts as a failure, since libpq returns null when it could not send the command
// or ran out of memory. An aborted pipeline entry also counts, although it does not carry the
// cause.
bool failed(PGresult* r) {
  if (!r) return true;
  auto st = PQresultStatus(r);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR ||
         st == PGRES_PIPELINE_ABORTED;
}

// Picks the most specific message there is: the server's primary text, then the full text of the
// result, then the connection's last error, then a fixed sentence. Without a result, or when the
// server gave no code, the SQLSTATE stays empty. The result still belongs to the caller, whose
// smart pointer frees it during unwinding.
[[noreturn]] void throw_result_error(pg_conn* conn, PGresult* r) {
  std::string sqlstate, message;
  if (r) {
    if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) sqlstate = s;
    if (const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) message = m;
    if (message.empty()) message = trimmed(PQresultErrorMessage(r));
  }
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  if (message.empty()) message = "erro desconhecido do banco de dados";
  throw DbError(message, sqlstate);
}

// libpq takes the statement as a C string, so an embedded null would silently cut the SQL short.
// Such a text is refused before anything is sent.
void check_sql(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) throw DbError("instrucao SQL com caractere nulo", "");
}

// Holds the parameter texts and the pointer array libpq wants. The pointers lead into texts, so
// the object must outlive the send call.
struct ParamArrays {
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
  explicit ParamArrays(const Params& params) {
    texts.reserve(params.size());
    values.reserve(params.size());
    for (const auto& p : params) texts.push_back(p.text());
    // Pointers are taken in a second pass, when texts no longer grows. A short string keeps its
    // characters inside the element, so a reallocation after this point would leave the pointers
    // dangling. A null pointer is how libpq is told of an SQL NULL.
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  }
  int count() const { return static_cast<int>(values.size()); }
  const char* const* data() const { return values.empty() ? nullptr : values.data(); }
};

// Replaces libpq's default of printing notices to stderr. The result belongs to libpq and must not
// be cleared here.
void drop_notice(void*, const PGresult* r) {
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("db: {}", trimmed(PQresultErrorMessage(r)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

struct ConnectionAccess {
  static void mark_genuine(Connection& c) { c.genuine_ = true; }
  static bool genuine(const Connection& c) { return c.genuine_; }
};

// Opens a connection from libpq keywords and waits until it is ready or has failed. The arrays
// borrow the strings of the map, and libpq finds their end by the null entry added to both.
std::unique_ptr<Connection> Connection::open(const Keywords& keywords) {
  std::vector<const char*> keys, vals;
  keys.reserve(keywords.size() + 1);
  vals.reserve(keywords.size() + 1);
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // The final 0 keeps libpq from expanding dbname as a whole connection string, so that a database
  // name is taken literally.
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
  if (!c) throw DbError("sem memoria para abrir a conexao", "");
  // libpq returns an object even when the connection failed. It has to be finished, and its
  // message must be copied before that, because the text is freed with it.
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw DbError(msg.empty() ? "falha ao conectar ao banco de dados" : msg, "");
  }
  PQsetNoticeReceiver(c, drop_notice, nullptr);
  return std::unique_ptr<Connection>(new Connection(c));
}

Connection::~Connection() { close(); }

// Can be called repeatedly. Closing with a transaction open makes the server roll it back, so the
// flag is cleared without sending anything.
void Connection::close() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  in_tx_ = false;
}

// Tells what libpq has noticed so far and does no I/O. A server that dropped an idle connection
// may still look open here, which is why the pool also has viva().
bool Connection::closed() const { return !conn_ || PQstatus(conn_) == CONNECTION_BAD; }

void Connection::ensure_open() const {
  if (!conn_) throw DbError("conexao fechada", "");
  if (PQstatus(conn_) == CONNECTION_BAD) {
    std::string msg = trimmed(PQerrorMessage(conn_));
    throw DbError(msg.empty() ? "conexao perdida" : msg, "");
  }
}

// Takes the state from libpq and not from the SQL text, so a BEGIN or COMMIT typed by a caller is
// followed too. A failed transaction still counts as open, because it needs a ROLLBACK before
// other work can run.
void Connection::track_transaction() {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_ACTIVE:
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      in_tx_ = true;
      break;
    default:
      in_tx_ = false;
  }
}

// Runs a control statement exactly as given, without the implicit BEGIN that run() adds. The state
// is updated before any throw, so in_tx_ is right even for a caller that catches the error.
void Connection::simple(const char* sql) {
  ensure_open();
  observe(*this, sql);
  ++round_trips_;
  ++exchanges_;
  ResultPtr r(PQexec(conn_, sql));
  track_transaction();
  if (failed(r.get())) throw_result_error(conn_, r.get());
}

// Sends two statements in one pipeline and waits once. The first never has
// parameters. Returns the second statement's result; the first failure met
// is thrown.
std::shared_ptr<pg_result> Connection::pipelined(const char* first, const char* second, const Params* params) {
  // Builds an empty set when there are no parameters. The texts are owned by pa, so the temporary
  // Params may go away at once.
  ParamArrays pa(params ? *params : Params{});
  observe(*this, first);
  observe(*this, second);
  // Two statements count as two round trips but only one exchange, since both are sent before the
  // single wait.
  round_trips_ += 2;
  ++exchanges_;
  // Each step runs only if the one before it succeeded. After a failed send no results are read,
  // and control goes straight to leaving pipeline mode and reporting the error.
  bool sent = PQenterPipelineMode(conn_) == 1;
  sent = sent && PQsendQueryParams(conn_, first, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  sent = sent && PQsendQueryParams(conn_, second, pa.count(), nullptr, pa.data(), nullptr, nullptr, 0) == 1;
  sent = sent && PQpipelineSync(conn_) == 1;
  ResultPtr results[2];
  bool lost = !sent;
  // Results arrive in sending order. Each statement must be read up to its terminating null before
  // libpq moves on to the next one, so the inner loop is needed even though one result is
  // expected.
  for (int i = 0; i < 2 && !lost; ++i) {
    results[i].reset(PQgetResult(conn_));
    if (!results[i]) {
      lost = true;
      break;
    }
    // Each query's results end with a null.
    while (PGresult* extra = PQgetResult(conn_)) {
      PQclear(extra);
      if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
  }
  // The sync point sent last comes back as a result of its own. It has to be consumed, or the
  // connection would not be idle and could not leave pipeline mode.
  if (!lost) {
    ResultPtr sync(PQgetResult(conn_));
    lost = !sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC;
  }
  // PQexec is refused in pipeline mode, so the mode is left before an error is thrown; otherwise
  // the rollback that follows would fail as well.
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  track_transaction();
  // When the first statement fails, the server skips the second and marks it as aborted. Aborted
  // entries are passed over here so that the real cause is thrown and not the consequence.
  for (auto& r : results) {
    if (r && failed(r.get()) && PQresultStatus(r.get()) != PGRES_PIPELINE_ABORTED) throw_result_error(conn_, r.get());
  }
  if (lost || !results[1] || failed(results[1].get())) {
    throw_result_error(conn_, results[1] ? results[1].get() : nullptr);
  }
  return share(results[1].release());
}

// Sends one request, opening a transaction first when autocommit is off and none is open. exec()
// and Cursor::execute() both go through here, so the transaction begins with the first statement
// and not when the connection is borrowed.
std::shared_ptr<pg_result> Connection::run(std::string_view sql_view, const Params& params) {
  ensure_open();
  check_sql(sql_view);
  const bool begin = !autocommit_ && !in_tx_;
  std::string sql(sql_view);
  PGresult* raw = nullptr;
  if (params.empty()) {
    // Without parameters the simple protocol serves (it also takes a text of
    // several statements); the BEGIN rides in the same message.
    if (begin) {
      observe(*this, "BEGIN");
      observe(*this, sql);
      round_trips_ += 2;
      std::string both;
      both.reserve(sql.size() + 8);
      // For "SELECT 1" the message becomes "BEGIN;", a newline and "SELECT 1". PQexec returns the
      // result of the last statement, so the caller sees the result of its own SQL and not that of
      // BEGIN.
      both.append("BEGIN;\n").append(sql);
      ++exchanges_;
      raw = PQexec(conn_, both.c_str());
    } else {
      observe(*this, sql);
      ++round_trips_;
      ++exchanges_;
      raw = PQexec(conn_, sql.c_str());
    }
  } else {
    // A statement with parameters uses the extended protocol, which takes a single statement per
    // message. BEGIN cannot be prefixed to the text there, so a pipeline saves the extra wait
    // instead.
    if (begin) return pipelined("BEGIN", sql.c_str(), &params);
    ParamArrays pa(params);
    observe(*this, sql);
    ++round_trips_;
    ++exchanges_;
    raw = PQexecParams(conn_, sql.c_str(), pa.count(), nullptr, pa.data(), nullptr, nullptr, 0);
  }
  ResultPtr r(raw);
  track_transaction();
  if (failed(r.get())) throw_result_error(conn_, r.get());
  return share(r.release());
}

// Runs a statement and converts all rows at once, so the returned Result does not depend on the
// connection or on libpq memory.
Result Connection::exec(std::string_view sql, const Params& params) {
  ResultSet set(run(sql, params));
  Result out;
  PGresult* p = set.res.get();
  out.has_rows = PQresultStatus(p) == PGRES_TUPLES_OK;
  out.affected = affected_of(p);
  if (out.has_rows) {
    out.rows.reserve(static_cast<size_t>(set.ntuples));
    for (int r = 0; r < set.ntuples; ++r) out.rows.push_back(set.row(r));
  }
  out.columns = std::move(set.names);
  return out;
}

// Streams rows to the callback one at a time, so a large result is not held in memory. The
// connection is busy until the loop ends, so the callback must not run statements on it. An
// exception from the callback stops the stream and is rethrown after the connection has been
// drained.
void Connection::exec_each(std::string_view sql_view, const Params& params,
                           const std::function<void(const Row&)>& on_row) {
  ensure_open();
  check_sql(sql_view);
  if (!autocommit_ && !in_tx_) simple("BEGIN");
  std::string sql(sql_view);
  ParamArrays pa(params);
  observe(*this, sql);
  ++round_trips_;
  ++exchanges_;
  if (PQsendQueryParams(conn_, sql.c_str(), pa.count(), nullptr, pa.data(), nullptr, nullptr, 0) != 1) {
    track_transaction();
    throw_result_error(conn_, nullptr);
  }
  // Has to come right after sending and before the first PQgetResult; later libpq no longer
  // accepts the switch.
  PQsetSingleRowMode(conn_);
  ResultPtr error;
  std::exception_ptr consumer_error;
  std::unique_ptr<ResultSet> shape;
  // Reads until libpq returns null, also after a failure, because the connection accepts no new
  // command before that. The last result of a successful stream has no rows and is simply dropped.
  while (PGresult* raw = PQgetResult(conn_)) {
    ResultPtr r(raw);
    auto st = PQresultStatus(raw);
    if (st == PGRES_SINGLE_TUPLE && !consumer_error) {
      try {
        // Column names and kinds are worked out from the first row and reused. Each later row only
        // replaces the result, and its single tuple is at index 0.
        if (!shape) shape = std::make_unique<ResultSet>(share(r.release()));
        else shape->res = share(r.release());
        on_row(shape->row(0));
      } catch (...) {
        consumer_error = std::current_exception();
        // Stop the server from sending the rest; what is in flight is drained.
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
      }
    } else if (failed(raw) && !error) {
      error = std::move(r);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  track_transaction();
  // The callback's exception goes first: the cancel request usually makes the server report an
  // error too, and that error is only a consequence. Neither is thrown until the stream has ended.
  if (consumer_error) std::rethrow_exception(consumer_error);
  if (error) throw_result_error(conn_, error.get());
}

// Does nothing without an open transaction, so a block that ran no SQL costs no round trip. A
// transaction that already failed is rolled back and reported with SQLSTATE 25P02, so the caller
// does not take the work for saved.
void Connection::commit() {
  if (!in_tx_) return;
  ensure_open();
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    // The server would answer COMMIT with a silent rollback: report it.
    simple("ROLLBACK");
    throw DbError("current transaction is aborted, commands ignored until end of transaction block", "25P02");
  }
  simple("COMMIT");
}

// Also ends a failed transaction. Without an open one it returns before checking the connection,
// so it does not throw on a closed connection.
void Connection::rollback() {
  if (!in_tx_) return;
  simple("ROLLBACK");
}

void Connection::set_autocommit(bool on) {
  if (on == autocommit_) return;
  if (in_tx_) throw DbError("autocommit nao pode mudar com uma transacao aberta", "");
  autocommit_ = on;
}

// Brings a used connection back to a neutral session before another borrower gets it. DISCARD ALL
// drops session settings, temporary tables, prepared statements and advisory locks. Any failure is
// thrown, and devolver() then closes the connection.
void Connection::reset_for_pool() {
  // Turns autocommit off on every way out, including exceptions, so the next borrower starts with
  // implicit transactions whatever the last one had chosen.
  struct AutocommitOff {
    Connection& c;
    ~AutocommitOff() { c.autocommit_ = false; }
  } off{*this};
  ensure_open();
  if (in_tx_) {
    autocommit_ = true;
    // DISCARD ALL is refused inside a transaction block, so ROLLBACK must come first. Sending both
    // in one pipeline makes the reset cost a single wait.
    pipelined("ROLLBACK", "DISCARD ALL", nullptr);
  } else {
    autocommit_ = true;
    simple("DISCARD ALL");
  }
  if (in_tx_) throw DbError("conexao continua em transacao apos o reset", "");
}

// ---------------------------------------------------------------------------
// connect
// ---------------------------------------------------------------------------

long lock_timeout_ms() {
  constexpr long kDefault = 300000;
  const char* v = std::getenv("QUORVEL_V2_DB_LOCK_TIMEOUT_MS");
  if (!v) return kDefault;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  long ms = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), ms);
  // Empty, partly numeric, negative or unreadably large text gives the default: "12abc" and "-5"
  // both mean 300000. A plain 0 is accepted and turns the timeout off in PostgreSQL.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || ms < 0) return kDefault;
  return std::min(ms, 2147483647L);  // the server's limit for the setting
}

namespace {

// Merges the installation's settings with the caller's and opens the connection; the caller's
// values replace equal keys. In migration mode the lock timeout is 0, so schema changes wait for
// locks as long as needed.
std::unique_ptr<Connection> open_own(const Keywords& extras, bool migration) {
  for (const char* k : {"row_factory", "cursor_factory"}) {
    if (extras.count(k)) {
      throw std::invalid_argument(std::string("argumento repetido: ") + k + " (a forma das linhas e fixa)");
    }
  }
  Keywords kw = config::database_kwargs();
  std::string caller_options;
  for (const auto& [k, v] : extras) {
    if (k == "options") caller_options = v;
    else kw[k] = v;
  }
  // The lock timeout goes first so that a caller's own -c setting wins.
  std::string options = "-c lock_timeout=" + std::to_string(migration ? 0 : lock_timeout_ms());
  if (!caller_options.empty()) options += " " + caller_options;
  kw["options"] = options;
  // Applies only when neither the configuration nor the caller chose an encoding. The JSON
  // conversion above relies on UTF-8 text.
  kw.try_emplace("client_encoding", "UTF8");
  auto c = Connection::open(kw);
  ConnectionAccess::mark_genuine(*c);
  return c;
}

}  // namespace

std::unique_ptr<Connection> connect(const Keywords& extras) { return open_own(extras, schema_changes_allowed()); }

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string strip(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Seconds of a monotonic clock. Idle ages are differences between two readings, so a change of the
// wall clock does not expire connections or keep them too long.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// First `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Takes the sequence length from the lead byte: 0xC3 means 2 bytes, 0xE2 means 3 and 0xF0
    // means 4. A stray continuation byte counts as one character, so the loop moves on even
    // through malformed text, and the min keeps a cut-off sequence inside the string.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

// TCP keepalive settings: after 30 seconds of silence the system probes every 10 seconds and gives
// up after 3 unanswered probes. A vanished server is thus noticed in roughly a minute on an idle
// connection.
const Keywords& PoolQuorvel::KEEPALIVES() {
  static const Keywords k{{"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
                          {"keepalives_count", "3"}};
  return k;
}

// Shared state of the pool. lock guards the idle list, the pid and the clock; stop_lock guards
// only stopping, so the maintenance thread can sleep without blocking borrowers.
struct PoolQuorvel::Impl {
  struct Entry {
    std::unique_ptr<Connection> conn;
    // Clock reading when the connection was returned. Entries are appended on return, so the list
    // runs from the longest idle to the most recent.
    double since;
  };
  std::mutex lock;
  std::vector<Entry> ociosas;
  pid_t pid = ::getpid();
  std::string processo;
  std::once_flag processo_once;
  Clock clock = steady_seconds;

  // Maintenance thread.
  std::thread manutencao;
  std::atomic<bool> alive{false};
  std::mutex stop_lock;
  std::condition_variable stop_cv;
  bool stopping = false;

  double now() {
    return clock();
  }
};

PoolQuorvel::PoolQuorvel() : impl_(std::make_unique<Impl>()) {}

// Stops the maintenance thread before closing the connections, because that thread uses the same
// idle list. The flag is set under stop_lock so that the wake-up cannot be missed between the
// thread's test and its wait.
PoolQuorvel::~PoolQuorvel() {
  {
    std::lock_guard<std::mutex> g(impl_->stop_lock);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->manutencao.joinable()) impl_->manutencao.join();
  fechar_tudo();
}

void PoolQuorvel::set_clock(Clock clock) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->clock = clock ? std::move(clock) : Clock(steady_seconds);
}

// Reads the variable on each call, so a change takes effect at the next borrow or return. The pool
// is on unless the trimmed, lower-cased value is one of the listed words; unset or unknown values
// leave it on. Values outside ASCII go through ICU, because tolower works byte by byte and would
// not lower the accented letter.
bool PoolQuorvel::ativo() {
  std::string v = strip(env_or("QUORVEL_V2_DB_POOL", "1"));
  std::string lower;
  if (std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lower = v;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else {
    icu::UnicodeString::fromUTF8(v).toLower().toUTF8String(lower);
  }
  return !(lower == "0" || lower == "false" || lower == "nao" || lower == "n\xc3\xa3o" || lower == "off");
}

// Largest number of idle connections to keep, from 1 to 32; it does not limit how many are lent
// out. "+8" gives 8, "0" and "-5" give 1, "100" gives 32, and text that is not a number gives 6.
int PoolQuorvel::maximo() const {
  std::string v = strip(env_or("QUORVEL_V2_DB_POOL_OCIOSAS", "6"));
  std::string_view s(v);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 6;
  long long n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number too long for 64 bits is still a number, so it is clamped to the end its sign points
  // to and does not fall back to 6.
  if (r.ec == std::errc::result_out_of_range) return negative ? 1 : 32;
  if (negative) n = -n;
  return static_cast<int>(std::clamp<long long>(n, 1, 32));
}

// Name under which the connections appear in the server's activity view. The prefix takes 15 of
// the 63 characters, which leaves 48 for the role or, without one, the program's file name.
std::string PoolQuorvel::nome_do_processo() {
  // Worked out once per pool; later changes of the role have no effect.
  std::call_once(impl_->processo_once, [this] {
    std::string role = env_or("QUORVEL_V2_PROCESS_ROLE", "");
    if (role.empty()) role = std::filesystem::path(config::command_line_program()).filename().string();
    if (role.empty()) role = "quorvel";
    impl_->processo = first_chars("quorvel-aps:db:" + role, 63);
  });
  return impl_->processo;
}

bool PoolQuorvel::real(const Connection* c) { return c && ConnectionAccess::genuine(*c); }

// Closes a connection without letting an exception out, so that cleaning up one connection cannot
// stop the work on the others.
void PoolQuorvel::fechar(std::unique_ptr<Connection> c) {
  try {
    if (c) c->close();
  } catch (...) {
  }
}

// Makes a real round trip, which is the only way to learn that the server or a firewall dropped an
// idle connection. The SELECT may open a transaction, so the rollback leaves the connection idle
// again for the borrower.
bool PoolQuorvel::viva(Connection& c) {
  try {
    if (c.closed()) return false;
    c.exec("SELECT 1");
    c.rollback();
    return true;
  } catch (...) {
    return false;
  }
}

// Lends a connection from the test factory, from a direct connect when the pool is off, from the
// idle list, or from a newly opened one, in that order. The caller owns it and should hand it back
// through devolver(). Network work is done outside the lock, so one slow connection does not hold
// up other threads.
std::unique_ptr<Connection> PoolQuorvel::emprestar() {
  ConnectFactory factory;
  {
    std::lock_guard<std::mutex> g(g_factory_lock);
    factory = g_factory;
  }
  if (factory) return factory({});
  if (!ativo()) return connect();
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    pid_t me = ::getpid();
    if (me != impl_->pid) {
      // A forked copy: the inherited connections belong to the parent and
      // closing them here would end them there too, so they are dropped as is.
      for (auto& e : impl_->ociosas) (void)e.conn.release();
      impl_->ociosas.clear();
      impl_->pid = me;
    }
  }
  // Each pass takes at most one candidate. One that turns out dead is closed and the next is
  // tried; when the list is empty a new connection is opened and its errors reach the caller.
  for (;;) {
    double now;
    std::vector<std::unique_ptr<Connection>> discard;
    std::unique_ptr<Connection> taken;
    double since = 0;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      now = impl_->now();
      // Keep the entries that may still be lent, in their order.
      auto& list = impl_->ociosas;
      // Compacts the list in place: kept is the next free slot and entries are moved only after
      // something was removed. With entries A, B, C and B expired, C moves to slot 1 and the list
      // shrinks to 2.
      size_t kept = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        auto& e = list[i];
        if (now - e.since > FECHAR_APOS_S || !e.conn || e.conn->closed()) {
          discard.push_back(std::move(e.conn));
        } else {
          if (kept != i) list[kept] = std::move(e);
          ++kept;
        }
      }
      list.resize(kept);
      if (!impl_->ociosas.empty()) {
        // Lends the most recently returned connection. The older ones stay unused at the front, so
        // they can reach the age limit and be closed when demand falls.
        taken = std::move(impl_->ociosas.back().conn);
        since = impl_->ociosas.back().since;
        impl_->ociosas.pop_back();
      }
    }
    for (auto& c : discard) fechar(std::move(c));
    if (!taken) {
      Keywords kw = KEEPALIVES();
      kw["application_name"] = nome_do_processo();
      // Opened with the ordinary lock timeout even inside a migration scope, because the session
      // can go back to the pool and serve other work.
      return open_own(kw, false);
    }
    // Only a connection idle for longer than the limit pays for the extra round trip; a recently
    // used one is lent unchecked. An entry's age is measured from its return.
    if (now - since > CONFERIR_APOS_S && !viva(*taken)) {
      fechar(std::move(taken));
      continue;
    }
    return taken;
  }
}

// Takes a connection back and either stores it or closes it. It does not throw, because
// destructors call it. Connections that are unmarked, already closed or returned while the pool is
// off are not kept.
void PoolQuorvel::devolver(std::unique_ptr<Connection> c) noexcept {
  try {
    if (!c) return;
    if (!ativo() || !real(c.get()) || c->closed()) {
      fechar(std::move(c));
      return;
    }
    try {
      // Runs before the connection enters the list, so every idle entry has been rolled back and
      // reset. It waits on the network and therefore stays outside the lock.
      c->reset_for_pool();
    } catch (...) {
      fechar(std::move(c));
      return;
    }
    bool kept = false, foreign = false;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      // A child process may return a connection borrowed before the fork. The recorded pid still
      // names the parent until emprestar() runs in the child, and this comparison detects that.
      foreign = ::getpid() != impl_->pid;
      if (!foreign && static_cast<int>(impl_->ociosas.size()) < maximo()) {
        impl_->ociosas.push_back({std::move(c), impl_->now()});
        kept = true;
      }
    }
    if (!kept) {
      if (foreign) (void)c.release();  // inherited from the parent process: never closed here
      else fechar(std::move(c));
      return;
    }
    garantir_manutencao();
  } catch (...) {
  }
}

// Removes entries past the age limit and returns how many. They are moved out under the lock and
// closed after it is released, so borrowers do not wait for the closing.
int PoolQuorvel::podar() {
  std::vector<std::unique_ptr<Connection>> old;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    double now = impl_->now();
    std::vector<Impl::Entry> stay;
    for (auto& e : impl_->ociosas) {
      if (now - e.since > FECHAR_APOS_S) old.push_back(std::move(e.conn));
      else stay.push_back(std::move(e));
    }
    impl_->ociosas = std::move(stay);
  }
  int n = static_cast<int>(old.size());
  for (auto& c : old) fechar(std::move(c));
  return n;
}

bool PoolQuorvel::manutencao_ativa() const { return impl_->alive.load(); }

// Starts the maintenance thread with the first connection kept, so a process that does not use the
// pool has no extra thread. alive is tested again under the lock because two threads may return
// connections at the same moment.
void PoolQuorvel::garantir_manutencao() {
  if (impl_->alive.load()) return;
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->alive.load()) return;
  if (impl_->manutencao.joinable()) impl_->manutencao.join();  // a finished thread
  impl_->alive.store(true);
  Impl* impl = impl_.get();
  impl_->manutencao = std::thread([this, impl] {
    // Marks the thread as ended on every way out, so that a later call can join it and start
    // another.
    struct Done {
      Impl* impl;
      ~Done() { impl->alive.store(false); }
    } done{impl};
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(impl->stop_lock);
        // Sleeps for one interval but wakes at once when the pool is being destroyed. The
        // predicate keeps a spurious wake-up from being taken for a stop, and a timeout leads to
        // one pruning pass.
        if (impl->stop_cv.wait_for(lk, std::chrono::duration<double>(MANUTENCAO_S), [impl] { return impl->stopping; })) {
          return;
        }
      }
      try {
        podar();
      } catch (...) {
      }
    }
  });
  pthread_setname_np(impl_->manutencao.native_handle(), "quorvel-db-pool");
}

// Empties the idle list in one swap and closes the connections outside the lock. Connections that
// are lent out are not affected. In a forked child the entries are let go without closing, since
// the sockets are shared with the parent.
void PoolQuorvel::fechar_tudo() {
  std::vector<Impl::Entry> all;
  bool foreign;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    all.swap(impl_->ociosas);
    foreign = ::getpid() != impl_->pid;
  }
  for (auto& e : all) {
    if (foreign) (void)e.conn.release();
    else fechar(std::move(e.conn));
  }
}

nlohmann::ordered_json PoolQuorvel::situacao() {
  std::lock_guard<std::mutex> g(impl_->lock);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ociosas"] = impl_->ociosas.size();
  out["maximo"] = maximo();
  out["ativo"] = ativo();
  return out;
}

PoolQuorvel& pool() {
  // Never destroyed: the maintenance thread and the exit hook may outlive
  // every static object.
  static PoolQuorvel* p = new PoolQuorvel();
  return *p;
}

nlohmann::ordered_json situacao_do_pool() { return pool().situacao(); }
void fechar_pool() { pool().fechar_tudo(); }

namespace {
struct PoolExitHook {
  PoolExitHook() {
    pool();
    std::atexit([] { pool().fechar_tudo(); });
  }
} g_pool_exit_hook;
}  // namespace

// ---------------------------------------------------------------------------
// Request connection scope and cursor
// ---------------------------------------------------------------------------

namespace {

// One request's shared connection. It stays null until the first cursor() call, so a request
// without database work borrows nothing. depth counts the open cursor blocks, and the serial
// numbers the savepoints.
struct RequestConnectionState {
  std::unique_ptr<Connection> connection;
  int depth = 0;
  long savepoint_serial = 0;
};

thread_local std::shared_ptr<RequestConnectionState> t_request_connection;
thread_local int t_own_borrows = 0;  // own-connection blocks open on this thread
thread_local bool t_schema_changes_allowed = false;

// Registers this thread's scope and migration flag with the task context, as a getter and a setter
// for each. The setter returns the earlier value, which lets the caller put it back afterwards.
struct CarrierRegistration {
  CarrierRegistration() {
    task_context::register_carrier(
        {"quorvel_request_db_connection", [] { return std::static_pointer_cast<void>(t_request_connection); },
         [](std::shared_ptr<void> v) {
           auto previous = std::static_pointer_cast<void>(t_request_connection);
           t_request_connection = std::static_pointer_cast<RequestConnectionState>(v);
           return previous;
         }});
    // The interface carries shared_ptr<void>, so the flag travels as one of two shared constants.
    // A null pointer is read back as false.
    static const auto kTrue = std::make_shared<bool>(true);
    static const auto kFalse = std::make_shared<bool>(false);
    task_context::register_carrier(
        {"quorvel_schema_changes_allowed",
         [] { return std::static_pointer_cast<void>(t_schema_changes_allowed ? kTrue : kFalse); },
         [](std::shared_ptr<void> v) {
           auto previous = std::static_pointer_cast<void>(t_schema_changes_allowed ? kTrue : kFalse);
           t_schema_changes_allowed = v && *std::static_pointer_cast<bool>(v);
           return previous;
         }});
  }
} g_carriers;

}  // namespace

// Opens a scope in which all cursor() calls of this thread share one connection. Inside an
// existing scope it does nothing and the outer one stays in charge, unless independent asks for a
// separate connection and transaction.
RequestConnectionScope::RequestConnectionScope(bool independent) {
  if (t_request_connection && !independent) return;
  auto state = std::make_shared<RequestConnectionState>();
  previous_ = std::static_pointer_cast<void>(t_request_connection);
  t_request_connection = state;
  state_ = state;
  active_ = true;
}

// Hands the connection back before restoring the outer scope. An inactive scope leaves both alone.
// Scopes must end in reverse order of creation, as automatic objects do.
RequestConnectionScope::~RequestConnectionScope() {
  if (!active_) return;
  auto state = std::static_pointer_cast<RequestConnectionState>(state_);
  if (state->connection) pool().devolver(std::move(state->connection));
  t_request_connection = std::static_pointer_cast<RequestConnectionState>(previous_);
}

// Runs the block on the scope's connection, or on one borrowed just for this call. The outermost
// block owns the transaction; blocks nested in the same scope use savepoints, and their commit
// flag has no effect. If the outermost block does not commit, the work of its nested blocks is
// rolled back too.
void cursor(bool commit, const std::function<void(Cursor&)>& block) {
  // Copying the pointer keeps the state alive for the whole block, even if the thread's current
  // scope changes meanwhile.
  std::shared_ptr<RequestConnectionState> scoped = t_request_connection;
  const bool own_connection = !scoped;
  std::unique_ptr<Connection> own;
  Connection* conn;
  if (own_connection) {
#ifndef NDEBUG
    if (t_own_borrows > 0) {
      spdlog::warn(
          "db: a thread ja segura uma conexao do pool fora de um escopo de requisicao; o bloco aninhado usa "
          "outra conexao e outra transacao");
    }
#endif
    own = pool().emprestar();
    conn = own.get();
  } else {
    if (!scoped->connection) scoped->connection = pool().emprestar();
    conn = scoped->connection.get();
  }
  const bool nested = !own_connection && scoped->depth > 0;
  std::string savepoint;
  if (!own_connection) {
    ++scoped->depth;
    // The outermost block gets no savepoint, the first nested one gets quorvel_sp_1 and the next
    // quorvel_sp_2. Numbers are not reused within a scope, so a name refers to a single block.
    if (nested) savepoint = "quorvel_sp_" + std::to_string(++scoped->savepoint_serial);
  } else {
    ++t_own_borrows;
  }

  // Declared before the try, so its destructor runs after the commit or rollback below. Giving the
  // connection back earlier would let another thread use it in the middle of the transaction.
  struct Final {
    RequestConnectionState* scoped;
    std::unique_ptr<Connection>& own;
    ~Final() {
      if (scoped) --scoped->depth;
      else {
        --t_own_borrows;
        pool().devolver(std::move(own));
      }
    }
  } final_steps{scoped.get(), own};

  try {
    Cursor cur(*conn);
    // If the outer block has not run a statement yet, this also sends the BEGIN, because it goes
    // through exec().
    if (!savepoint.empty()) conn->exec("SAVEPOINT " + savepoint);
    block(cur);
    if (!savepoint.empty()) conn->exec("RELEASE SAVEPOINT " + savepoint);
    if (!nested) {
      // A shared connection without commit is rolled back here, since later blocks of the request
      // go on using it. A connection of its own needs no rollback at this point: returning it to
      // the pool resets or closes it.
      if (commit) conn->commit();
      else if (!own_connection) conn->rollback();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation: no recovery, only the final steps
  } catch (...) {
    try {
      // A failed nested block undoes only its own work, and the outer block may catch the error
      // and carry on. Errors during this recovery are swallowed so that the original exception
      // reaches the caller.
      if (!savepoint.empty()) conn->exec("ROLLBACK TO SAVEPOINT " + savepoint);
      else conn->rollback();
    } catch (...) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Cursor
// ---------------------------------------------------------------------------

Cursor& Cursor::execute(std::string_view sql, const Params& params) {
  // The old state is cleared before running, so a failed statement leaves nothing to fetch and not
  // the rows of the previous one.
  set_.reset();
  last_ = Result{};
  next_ = total_ = 0;
  auto set = std::make_shared<ResultSet>(conn_.run(sql, params));
  PGresult* p = set->res.get();
  last_.has_rows = PQresultStatus(p) == PGRES_TUPLES_OK;
  last_.affected = affected_of(p);
  last_.columns = set->names;
  total_ = last_.has_rows ? static_cast<size_t>(set->ntuples) : 0;
  // Keeps the libpq result itself, and rows are converted only when fetched. fetchone() on a large
  // result therefore converts one row, although all rows are already in memory.
  set_ = std::move(set);
  return *this;
}

// Returns nullopt after the last row, but throws if the last statement was not one that returns
// rows. An empty SELECT and an UPDATE can thus be told apart.
std::optional<Row> Cursor::fetchone() {
  if (!last_.has_rows || !set_) throw DbError("no results to fetch", "");
  if (next_ >= total_) return std::nullopt;
  return static_cast<ResultSet*>(set_.get())->row(static_cast<int>(next_++));
}

// Returns what is left after earlier fetchone() calls: with 5 rows and 2 already fetched it gives
// 3, and a second call gives none.
Rows Cursor::fetchall() {
  if (!last_.has_rows || !set_) throw DbError("no results to fetch", "");
  auto* set = static_cast<ResultSet*>(set_.get());
  Rows out;
  out.reserve(total_ - next_);
  for (; next_ < total_; ++next_) out.push_back(set->row(static_cast<int>(next_)));
  return out;
}

// ---------------------------------------------------------------------------
// Query helpers
// ---------------------------------------------------------------------------

std::optional<Row> fetch_one(std::string_view query, const Params& params) {
  std::optional<Row> out;
  // Asks for no commit, so outside a larger committing block a change made by the query, such as
  // INSERT with RETURNING, is not kept. The row is copied out before the block ends, because the
  // cursor does not outlive it.
  cursor(false, [&](Cursor& c) { out = c.execute(query, params).fetchone(); });
  return out;
}

Rows fetch_all(std::string_view query, const Params& params) {
  Rows out;
  cursor(false, [&](Cursor& c) { out = c.execute(query, params).fetchall(); });
  return out;
}

void execute(std::string_view query, const Params& params) {
  // Commits only when it is the outermost block. Inside another cursor() block the change is kept
  // or lost with that block.
  cursor(true, [&](Cursor& c) { c.execute(query, params); });
}

bool table_exists(std::string_view table) {
  std::string name = "public.";
  name.append(table);
  // to_regclass gives NULL for an unknown name instead of an error, so a missing table does not
  // abort the caller's transaction. The name is parsed like an identifier in SQL, so unquoted
  // capitals are folded to lower case.
  auto row = fetch_one("SELECT to_regclass($1) AS regclass", {std::move(name)});
  return row && row->contains("regclass") && !(*row)["regclass"].is_null();
}

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------

namespace {

// Numeric values include characters beyond 0 to 9, such as superscripts, fractions and letter-like
// numerals.
bool identifier_char(UChar32 c) {
  if (c == '_') return true;
  if (U_GET_GC_MASK(c) & U_GC_L_MASK) return true;
  return u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

// Narrower than identifier_char: it matches digits of any script and digit forms such as
// superscripts, but not fractions or Roman numerals, which carry only a general numeric type.
bool digit_char(UChar32 c) {
  auto t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

// Keeps letters of any script, characters with a numeric value and '_'.
// Malformed UTF-8 bytes are dropped like any other character.
std::string filter_identifier(std::string_view value, UChar32* first) {
  std::string out;
  out.reserve(value.size());
  const auto* s = reinterpret_cast<const uint8_t*>(value.data());
  int32_t len = static_cast<int32_t>(value.size());
  int32_t i = 0;
  *first = -1;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one character and sets c below zero for malformed bytes, so the loop advances
    // on every pass.
    U8_NEXT(s, i, len, c);
    if (c < 0 || !identifier_char(c)) continue;
    if (*first < 0) *first = c;
    out.append(value.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

}  // namespace

// Drops unsuitable characters and returns the rest, so different inputs can give the same name.
// The digit test looks at the first character kept: "-9x" is refused just like "9x", while "_9x"
// passes.
std::string safe_identifier(std::string_view value) {
  UChar32 first;
  std::string out = filter_identifier(value, &first);
  if (out.empty()) throw std::invalid_argument("Identificador vazio.");
  if (digit_char(first)) throw std::invalid_argument("Identificador nao pode iniciar com numero.");
  return out;
}

// Unlike safe_identifier(), this accepts a leading digit because the result starts with an
// underscore: "2024" becomes "_2024", and "_x" stays as it is.
std::string safe_base_suffix(std::string_view value) {
  UChar32 first;
  std::string out = filter_identifier(value, &first);
  if (out.empty()) throw std::invalid_argument("Base vazia.");
  if (out.front() != '_') out.insert(out.begin(), '_');
  return out;
}

// Doubles each inner quote, as SQL requires for quoted identifiers: a"b becomes "a""b". Quoting
// preserves case, so the name must match the stored spelling exactly. Nothing is filtered out, and
// an empty name is not refused.
std::string quote_ident(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw std::invalid_argument("Identificador com caractere nulo.");
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Schema version gate
// ---------------------------------------------------------------------------

namespace {
// Remembers a successful check for the rest of the process. Failures are not remembered, so a
// service can pass later, once the schema has been updated.
std::atomic<bool> g_schema_verified{false};
std::recursive_mutex g_schema_lock;
constexpr const char* kSchemaMissing =
    "Estrutura do banco ainda nao foi preparada para esta versao. Execute o instalador/atualizador antes de iniciar "
    "os servicos.";
constexpr const char* kSchemaOutdated =
    "Estrutura do banco desatualizada para esta versao. Execute o instalador/atualizador antes de iniciar os "
    "servicos.";

// Accepts the number in whatever form cell() produced it. Leading digits of a text are used, so
// "12abc" counts as 12, and anything unusable counts as 0, which is the same as no migration
// installed.
long long version_of(const nlohmann::ordered_json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    long long n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
  }
  return 0;
}
}  // namespace

bool schema_changes_allowed() { return t_schema_changes_allowed; }

// Saves the earlier flag and puts it back on destruction, so nested scopes keep permission until
// the outermost one ends. The flag belongs to the thread.
SchemaMigrationScope::SchemaMigrationScope() : previous_(t_schema_changes_allowed) { t_schema_changes_allowed = true; }
SchemaMigrationScope::~SchemaMigrationScope() { t_schema_changes_allowed = previous_; }

void reset_schema_version_cache() {
  std::lock_guard<std::recursive_mutex> g(g_schema_lock);
  g_schema_verified.store(false);
}

// Throws unless the installed schema has at least the version this program needs; a newer one is
// accepted. Code inside a migration scope passes without a check, because it is the one bringing
// the schema up to date.
void require_current_schema() {
  if (schema_changes_allowed()) return;
  if (g_schema_verified.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> g(g_schema_lock);
  // Tested again because another thread may have finished the check while this one waited for the
  // lock. Concurrent first callers thus send a single query when it succeeds.
  if (g_schema_verified.load()) return;
  std::optional<Row> row;
  try {
    row = fetch_one("SELECT COALESCE(MAX(version), 0) AS version FROM public.quorvel_schema_migrations");
  } catch (const DbError& e) {
    // A missing table means the installer has not run yet, so it gets a message of its own with
    // the database error nested inside. Other database errors pass through unchanged.
    if (e.undefined_table()) std::throw_with_nested(std::runtime_error(kSchemaMissing));
    throw;
  }
  long long installed = 0;
  if (row && row->contains("version")) installed = version_of((*row)["version"]);
  if (installed < CURRENT_SCHEMA_VERSION) throw std::runtime_error(kSchemaOutdated);
  g_schema_verified.store(true, std::memory_order_release);
}

}  // namespace quorvel::db
