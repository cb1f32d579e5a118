// The page driver of a manual generation: posts the load pages of one report
// to the engine's scheduled-load route until the report's update control
// says success (or the pages stop), reporting progress after every page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

using ProgressCallback = std::function<void(const nlohmann::ordered_json& progress)>;

// The load service could not be reached, or stopped answering, under a
// load: the person is told the cause (the service stopped, or did not answer
// in time) in the cut's words, never the driver's own text or the service's
// address, which go to the log only.
class LoadServiceUnreachable : public std::runtime_error {
public:
  explicit LoadServiceUnreachable(const std::string& cause);
};
// The same once this process's stop was asked (manual_load_stop_requested):
// the service going down is its own stop, not a failure of the load; its
// text is the stop's words, as the stop's close writes them.
class LoadServiceStopped : public LoadServiceUnreachable {
public:
  LoadServiceStopped();
};

// One JSON POST to the load route; the parsed answer. Throws
// LoadServiceUnreachable on transport failures (LoadServiceStopped, with no
// line, while this process stops; so too a failed answer once its stop is
// asked), LoadTaken (in the answer's words) on a
// page refused because its load may not write, outside 2xx refused_page_text (the
// answer's reason, else "HTTP <status>: <body>") and "Resposta nao JSON: ...".
nlohmann::ordered_json manual_post_json(const std::string& api_url, const nlohmann::ordered_json& payload,
                                        long long timeout);
// The statement limit sent with each request: the timeout less a margin of
// a tenth (1 to 30 s), never below 1000 ms.
long long manual_statement_timeout_ms(long long timeout);
// The first of `keys` whose value reads as an integer, else `fallback`.
long long manual_response_int(const nlohmann::ordered_json& response, const std::vector<std::string>& keys,
                              long long fallback = 0);
// The lower-case status of the answer's `controle_atualizacao`, or "".
std::string manual_control_status(const nlohmann::ordered_json& response);

// What the driver reads of the production panel's load state: the keys of
// its PEC sources, in page order, and the generation id it carries. The
// request handler hands the panel's own readers in.
struct PanelReading {
  std::vector<std::string> source_keys;
  std::function<std::string(const nlohmann::ordered_json& state)> generation_id;
};

struct ManualLoad {
  std::string api_url;
  std::string base;
  long long population = 0;
  std::string quad;
  std::string report;
  long long limit = 0;
  long long timeout = 0;
  double sleep_seconds = 0;
  bool force_full_quad = false;
  ProgressCallback progress;
  bool full_load_pipeline = false;
  std::string profile_generation_id;
  PanelReading panel;
  // The load's key, sent with every page (indicators/engine/load_end.hpp).
  std::string load_key;
};

// The load page request of one page.
nlohmann::ordered_json manual_page_request(const ManualLoad& load, std::int64_t last_id, long long page,
                                           const nlohmann::ordered_json& state);

// Drives the pages; returns the continuation state held at the end when it
// is a record (else {}), or throws the failure that stopped the load.
nlohmann::ordered_json run_manual_incremental(const ManualLoad& load);

}  // namespace quorvel::indicators
