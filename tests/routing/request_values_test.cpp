// Request values of every body kind and their bounds, paging values, the
// client address, the rate limit and the JSON answers.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>

#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "platform/body_memory.hpp"
#include "routing/request_values.hpp"

namespace rc = quorvel::routing;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;

namespace {

// Builds requests in memory and checks what the routing helpers take from them: merged query and
// body values, paging, the client address and a rate limit, then the JSON answers sent back. Body
// values override query values of the same name, and a body that cannot be used either leaves the
// query alone or ends in an HttpError, depending on its kind. No server runs, so each request must
// have its target parsed here before a helper reads it.
http::Request request(const std::string& method, const std::string& target, const std::string& type = "",
                      const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  if (!type.empty()) r.headers.add("content-type", type);
  r.body = body;
  r.parse_target_and_cookies();
  return r;
}

// The boundary XyZ is written into the text, so the content type sent with it has to name the same
// one.
std::string multipart(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "--XyZ\r\n" + p + "\r\n";
  return out + "--XyZ--\r\n";
}

// The status of the refusal of a call, 0 when it passes.
template <class F>
int refusal_status(F&& f) {
  try {
    f();
  } catch (const quorvel::common::HttpError& e) {
    return e.status();
  }
  return 0;
}

}  // namespace

TEST(RequestValues, EveryBodyKind) {
  const std::string form_type = "multipart/form-data; boundary=XyZ";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The object and its 64 arrays make 65 levels, which is already too deep: the body is ignored
  // and the query value stays.
  const std::string deep_object = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
  struct Case {
    http::Request req;
    json values;
  };
  // JSON counts only when it is an object, so "[1]" changes nothing. The content type is matched
  // with its case, a DELETE body is not read, the last of repeated names wins, and a file part
  // leaves no value.
  const std::vector<Case> cases = {
      {request("GET", "/x?a=1&a=2"), {{"a", "2"}}},
      {request("POST", "/x?a=1", "application/json; charset=utf-8", R"({"a":5})"), {{"a", 5}}},
      {request("POST", "/x?a=1", "application/json", "[1]"), {{"a", "1"}}},
      {request("POST", "/x?a=1", "application/json", ""), {{"a", "1"}}},
      {request("POST", "/x?a=1", "application/json", "{oops"), {{"a", "1"}}},
      {request("POST", "/x?a=1", "application/json", deep), {{"a", "1"}}},
      {request("POST", "/x?a=1", "application/json", deep_object), {{"a", "1"}}},
      {request("POST", "/x?a=1", "APPLICATION/JSON", R"({"a":5})"), {{"a", "1"}}},
      {request("DELETE", "/x?a=1", "application/json", R"({"a":5})"), {{"a", "1"}}},
      {request("PUT", "/x?a=1", "application/x-www-form-urlencoded", "a=3&b=x+y&b=z"), {{"a", "3"}, {"b", "z"}}},
      {request("PATCH", "/x", form_type,
               multipart({"Content-Disposition: form-data; name=\"a\"\r\n\r\nvalor",
                          "Content-Disposition: form-data; name=\"f\"; filename=\"x.csv\"\r\nContent-Type: text/csv\r\n\r\n1;2"})),
       {{"a", "valor"}}},
      {request("POST", "/x?a=1", "text/plain", "a=9"), {{"a", "1"}}},
  };
  for (auto c : cases) EXPECT_EQ(rc::_request_values(c.req), c.values) << c.req.method << " " << c.req.body.substr(0, 40);

  // Bounds: a JSON body over 1 MiB, more than 1,000 fields or parts, a malformed multipart body.
  std::string many = "a=1";
  // With a=1 this makes 1,001 fields, one over the bound.
  for (int i = 0; i < 1000; ++i) many += "&f" + std::to_string(i) + "=1";
  // All the parts share one name, so the bound must count parts and not distinct names.
  std::vector<std::string> parts(1001, "Content-Disposition: form-data; name=\"p\"\r\n\r\nv");
  const std::vector<std::pair<http::Request, int>> bounds = {
      {request("POST", "/x", "application/json", "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}"), 413},
      {request("POST", "/x", "application/x-www-form-urlencoded", many), 413},
      {request("POST", "/x", form_type, multipart(parts)), 413},
      {request("POST", "/x", form_type, "--XyZ\r\nsem cabecalho\r\n\r\nv"), 400},
      {request("POST", "/x", "multipart/form-data", "qualquer"), 400},
  };
  for (auto [req, status] : bounds) EXPECT_EQ(refusal_status([&] { rc::_request_values(req); }), status) << req.body.substr(0, 30);
}

TEST(RequestValues, FormFieldsAreBoundedBeforeTheFormIsBuilt) {
  std::string fields = "f0";
  for (int i = 1; i < 1000; ++i) fields += "&f" + std::to_string(i);
  std::atomic<std::uint64_t> used{0};
  // The account is not passed to the call, so it has to be alive while the values are read for its
  // count to mean anything.
  quorvel::http::RequestMemory account(used, 1u << 20);
  http::Request over = request("POST", "/x?q=1", "application/x-www-form-urlencoded", fields + "&f1000");
  try {
    rc::_request_values(over);
    ADD_FAILURE() << "1,001 fields were read";
  } catch (const quorvel::common::HttpError& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.detail(), "Pedido muito grande.");
  }
  // Nothing was charged, which shows that the refusal came before any field was stored.
  EXPECT_EQ(account.counted(), 0u);
  // 1,000 fields are read (f0 twice), each name kept once, after the query's
  // own values, which a field of the same name replaces in place.
  std::string at_bound_body = "f0=1";
  for (int i = 1; i < 999; ++i) at_bound_body += "&f" + std::to_string(i);
  http::Request at_bound = request("POST", "/x?q=1&f1=x&z=9", "application/x-www-form-urlencoded", at_bound_body + "&f0=2");
  const json values = rc::_request_values(at_bound);
  // The query gives q, f1 and z. The body has 999 distinct names, f0 to f998, of which f1 is
  // already there, so 998 are new.
  ASSERT_EQ(values.size(), 3u + 998);
  EXPECT_EQ(std::next(values.begin(), 1).key(), "f1");
  // A field without an equals sign has an empty value, and that still replaces the x from the
  // query.
  EXPECT_EQ(values["f1"], "");
  EXPECT_EQ(values["z"], "9");
  EXPECT_EQ(std::next(values.begin(), 3).key(), "f0");
  EXPECT_EQ(values["f0"], "2");
  EXPECT_GT(account.counted(), 0u);
}

TEST(RequestValues, PagingValues) {
  using P = std::pair<long long, long long>;
  // Zero, null and empty text mean the default of 100, while a negative limit is raised to 1. A
  // float is cut to 12, and a number too long for 64 bits ends at the cap of 5000 instead of
  // failing.
  const std::vector<std::pair<json, P>> cases = {
      {json::object(), {100, 0}},
      {{{"limit", 0}}, {100, 0}},
      {{{"limit", 9999}}, {5000, 0}},
      {{{"limit", -3}}, {1, 0}},
      {{{"limit", "20"}, {"offset", "40"}}, {20, 40}},
      {{{"offset", -10}}, {100, 0}},
      {{{"limit", nullptr}}, {100, 0}},
      {{{"limit", ""}}, {100, 0}},
      {{{"limit", 12.9}}, {12, 0}},
      {{{"limit", " 7 "}}, {7, 0}},
      {{{"limit", "99999999999999999999"}}, {5000, 0}},
  };
  for (const auto& [payload, pair] : cases) EXPECT_EQ(rc::_safe_limit_offset(payload), pair) << payload.dump();
  // Text must be a whole number: "2.5" is refused although the float 12.9 above is accepted.
  for (const json& bad : {json("abc"), json("2.5")}) {
    EXPECT_THROW(rc::_safe_limit_offset(json{{"limit", bad}}), quorvel::common::InvalidValue) << bad.dump();
  }
}

TEST(RequestValues, ClientAddressAndRateLimit) {
  http::Request r = request("GET", "/x");
  EXPECT_EQ(rc::_request_ip(r), "unknown");
  r.peer_address = "127.0.0.1";  // a trusted proxy by default
  r.headers.add("x-forwarded-for", "203.0.113.7, 10.0.0.2");
  // The last address in the list is taken, not the first, which a client could have written
  // itself.
  EXPECT_EQ(rc::_request_ip(r), "10.0.0.2");
  r.peer_address = "198.51.100.9";  // not a proxy: the header is not believed
  EXPECT_EQ(rc::_request_ip(r), "198.51.100.9");

  rc::RateBuckets buckets;
  // Three calls fit in 60 seconds. At 60 the call made at 0 still counts, so the answer is 429; at
  // 60.5 it has expired. Only those at 1 and 2 are then left, so refused calls are not recorded.
  const std::vector<std::pair<double, int>> calls = {{0, 0}, {1, 0}, {2, 0}, {3, 429}, {60, 429}, {60.5, 0}};
  for (auto [at, status] : calls) {
    EXPECT_EQ(refusal_status([&] { rc::_enforce_simple_rate(buckets, "a", 3, 60, at); }), status) << at;
  }
  EXPECT_EQ(refusal_status([&] { rc::_enforce_simple_rate(buckets, "b", 3, 60, 3); }), 0);
  // A limit of 0 refuses even the first call of a key.
  EXPECT_EQ(refusal_status([&] { rc::_enforce_simple_rate(buckets, "c", 0, 60, 3); }), 429);

  // Emptied buckets go once the map passes the sweep size.
  rc::RateBuckets many;
  for (std::size_t i = 0; i < rc::RateBuckets::SWEEP_AT; ++i) many.admit("k" + std::to_string(i), 5, 60, 0);
  EXPECT_EQ(many.size(), rc::RateBuckets::SWEEP_AT);
  // At 100 the calls made at 0 are past their 60 seconds, so the sweep this new key sets off
  // empties every old bucket and leaves one.
  EXPECT_TRUE(many.admit("novo", 5, 60, 100));
  EXPECT_EQ(many.size(), 1u);
}

TEST(RequestValues, JsonAnswers) {
  auto a = rc::_json(json{{"cidade", "São Paulo"}, {"n", 10.5}, {"l", {1, 2}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.value("content-type"), "application/json");
  // Keys keep the order they were given in, and accented letters are written as UTF-8 without
  // escapes.
  EXPECT_EQ(a.body, "{\"cidade\":\"São Paulo\",\"n\":10.5,\"l\":[1,2]}");
  auto e = rc::_json_error("falhou");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, R"({"status":"erro","mensagem":"falhou"})");
  // JSON has no infinity, and the library would write it as null, so the helper has to refuse it
  // explicitly.
  EXPECT_THROW(rc::_json(json{{"x", std::numeric_limits<double>::infinity()}}), std::invalid_argument);
}
