// A loopback stand-in for a municipality's SISREG search API: an in-memory
// evaluator of the query subset the system sends (bool filters of terms and
// date ranges, match_none, from/size inside the 10,000-record window, the
// fixed sort, _source lists and the data_marcacao date histogram). Records
// carry their instant in milliseconds (UTC); "now/d" is the fake's today.
// A hook may change the records before any answer, so data can move between
// pages. QUORVEL_V2_SISREG_ALLOW_LOOPBACK is on while it lives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_server.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

struct SisregDoc {
  std::string id;
  long long at_ms = 0;          // data_marcacao as milliseconds since the epoch
  long long codigo_marcacao = 0;  // second sort key
  nlohmann::ordered_json source = nlohmann::ordered_json::object();  // data_marcacao is written from at_ms
};

class SisregFake {
public:
  SisregFake();
  ~SisregFake();
  // The search endpoint.
  std::string url() const;
  void set_docs(std::vector<SisregDoc> docs);
  void add_doc(SisregDoc doc);
  void set_today_ms(long long ms);
  // Called with the request number (from 1) and the body before the answer
  // is computed; may change the records through the fake.
  void on_request(std::function<void(SisregFake&, int, const nlohmann::ordered_json&)> hook);
  std::vector<nlohmann::ordered_json> bodies();
  std::vector<std::string> authorizations();

  // The answer the fake gives to a body (status, text).
  std::pair<int, std::string> evaluate(const nlohmann::ordered_json& body);

  // "YYYY-MM-DDTHH:MM:SS.mmm" of an instant.
  static std::string iso(long long ms);
  // Milliseconds of a UTC date-time given by its parts.
  static long long ms_of(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);

private:
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ScopedEnv> env_;
  std::string base_;
  std::mutex m_;
  std::vector<SisregDoc> docs_;
  long long today_ms_ = 0;
  int requests_ = 0;
  std::function<void(SisregFake&, int, const nlohmann::ordered_json&)> hook_;
  std::vector<nlohmann::ordered_json> bodies_;
  std::vector<std::string> authorizations_;
};

}  // namespace quorvel::testing
