// One client of the indicator engine for tests: the own database with the
// engine's tables and the client's record, a PEC database of its own built
// from the reference DDL and linked as the client's "e-SUS APS" connection,
// and the engine application in either mode with the request handler.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

struct EngineAnswer {
  int status = 0;
  double handled_seconds = 0;  // in the application: the answer built (and a streamed body written)
  nlohmann::ordered_json body;
  std::string text;
  http::Response response;
};

class EngineWorld {
public:
  explicit EngineWorld(const std::string& base = "_mun", const std::string& co_ibge = "3550308",
                       bool pec_foreign_keys = false);
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;

  OwnDatabase own{"qeng"};
  TempDatabase pec{"qengpec"};
  std::string base;

  void own_exec(const std::string& sql) const { own.exec(sql); }
  void pec_exec(const std::string& sql) const { pec.exec(sql); }
  // The first column of the first row of a query on the own database ("" for none or NULL).
  std::string own_scalar(const std::string& sql) const;
  std::string pec_scalar(const std::string& sql) const;

  // When the load that holds the report's control of `quad` took it (its
  // first page), in the host's local time ("HH:MM de DD/MM/AAAA"), read by
  // the C library from its epoch seconds; "" for none.
  std::string load_taken_at(const std::string& painel, const std::string& report, const std::string& quad) const;

  // Every table a real installation holds (the shared ones and the client's
  // own), as the schema migrations prepare them, for loads of every report.
  void prepare_installed_schema() const;

  // The engine application of a mode ("scheduler" or "public") with the handler.
  std::unique_ptr<http::Application> app(const std::string& host_mode) const;
  // One POST with a JSON body, answered by the application (a stream is read whole).
  static EngineAnswer post(const http::Application& app, const std::string& path, const nlohmann::ordered_json& body,
                           const http::Headers& headers = {});
  // The same POST with a streamed answer handed to `sink` as it is written
  // (`text` then stays empty), as a client reading a socket takes it.
  static EngineAnswer post_to(const http::Application& app, const std::string& path,
                              const nlohmann::ordered_json& body, http::BodyWriter& sink,
                              const http::Headers& headers = {});
};

}  // namespace quorvel::testing
