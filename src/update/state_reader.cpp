#include "update/state_reader.hpp"

#include <atomic>
#include <cmath>

#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "platform/json.hpp"
#include "update/check.hpp"
#include "update/errors.hpp"
#include "update/feed.hpp"
#include "update/stage.hpp"
#include "update/stale.hpp"

namespace quorvel::update {

namespace {

json estimate_of(double seconds) {
  return json{{"estimate_seconds", static_cast<long long>(std::nearbyint(seconds))},
              {"estimate_source", "previous_success"}};
}

bool usable_duration(const json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return d > 0 && d <= 86400;
}

std::string text_or_empty(const json& record, const char* key) {
  if (!record.contains(key) || !quorvel::json::truthy(record[key])) return "";
  return record[key].is_string() ? record[key].get<std::string>() : quorvel::json::dumps(record[key]);
}

// The parsed finish time written back in the channel's form, with the
// offset the record carried.
std::string finish_text(const std::string& original, std::chrono::system_clock::time_point when) {
  std::string text = original;
  for (std::size_t p; (p = text.find('Z')) != std::string::npos;) text.replace(p, 1, "+00:00");
  std::string offset = "+00:00";
  const auto t = text.find('T');
  const auto sign = text.find_first_of("+-", t == std::string::npos ? 10 : t);
  if (sign != std::string::npos) offset = text.substr(sign);
  if (offset.size() == 5) offset = offset.substr(0, 3) + ":" + offset.substr(3);
  if (offset.size() == 3) offset += ":00";
  int minutes = 0;
  if (offset.size() == 6) {
    minutes = ((offset[1] - '0') * 10 + (offset[2] - '0')) * 60 + (offset[4] - '0') * 10 + (offset[5] - '0');
    if (offset[0] == '-') minutes = -minutes;
  }
  std::string utc = format_timestamp(when + std::chrono::minutes(minutes));
  utc = utc.substr(0, utc.size() - 6);  // drop "+00:00"
  if (utc.find('.') == std::string::npos) utc += ".000000";
  // Python's isoformat writes the microseconds only when they are not zero.
  if (utc.size() > 7 && utc.compare(utc.size() - 7, 7, ".000000") == 0) utc.resize(utc.size() - 7);
  return utc + offset;
}

}  // namespace

json read_application_state(bool report_storage_errors) {
  json record;
  try {
    record = read_update_json(stage_root() / "state.json");
  } catch (const std::system_error& e) {
    if (is_not_found(e) || !report_storage_errors) return json::object();
    throw;
  } catch (const UpdateError&) {
    if (!report_storage_errors) return json::object();
    throw;
  } catch (const ContentError&) {
    return json::object();
  }
  if (!record.is_object()) return json::object();
  if (record.contains("message") && record["message"].is_string()) {
    record["message"] = repair_update_text(record["message"].get<std::string>());
  }
  const std::string status = record.contains("status") && record["status"].is_string() ? record["status"].get<std::string>() : "";
  const std::string phase = record.contains("phase") && record["phase"].is_string() ? record["phase"].get<std::string>() : "";
  if (status == "applying" && is_preparation_phase(phase)) record["maintenance_required"] = false;
  if (status == "ready") {
    try {
      if (!version_newer(text_or_empty(record, "version"), std::string(config::APP_VERSION))) return json::object();
    } catch (const UpdateError&) {
      return json::object();
    }
  }
  if (status == "applying" && application_is_stale(record)) {
    record["status"] = "failed";
    record["message"] =
        "O instalador foi interrompido sem registrar um resultado. Verifique os serviços e o registro da instalação.";
    record["finished_at"] = timestamp_now();
    try {
      write_json_atomic(stage_root() / "state.json", record);
    } catch (const std::exception& e) {
      // The record stays "applying" on disk (a full disk, say); the gate
      // opens all the same on this reading instead of answering 500 to every
      // request, and the operator is told now and then.
      static std::atomic<long long> last_logged{0};
      const long long now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count();
      long long last = last_logged.load();
      if (now_s - last >= 60 && last_logged.compare_exchange_strong(last, now_s)) {
        spdlog::error("Falha ao registrar a atualizacao interrompida em state.json: {}", e.what());
      }
    }
  }
  return record;
}

json read_estimate() {
  try {
    const json last = read_update_json(stage_root() / "last-success.json");
    if (last.is_object() && last.contains("duration_seconds") && usable_duration(last["duration_seconds"])) {
      return estimate_of(last["duration_seconds"].get<double>());
    }
  } catch (const UpdateError&) {
  } catch (const std::system_error&) {
  } catch (const ContentError&) {
  }
  try {
    const fs::path stage = stage_root();
    const json record = read_update_json(stage / "state.json");
    if (!record.is_object() || record.value("status", json()) != json("installed")) return json::object();
    const auto started = record.contains("started_at") ? timestamp_of(record["started_at"]) : std::nullopt;
    const auto finished = record.contains("finished_at") ? timestamp_of(record["finished_at"]) : std::nullopt;
    if (!started || !finished) return json::object();
    const double seconds = std::chrono::duration<double>(*finished - *started).count();
    if (!(seconds > 0) || seconds > 86400) return json::object();
    try {
      json last = json::object();
      last["duration_seconds"] = std::round(seconds * 10.0) / 10.0;
      last["version"] = text_or_empty(record, "version");
      last["finished_at"] = finish_text(record["finished_at"].get<std::string>(), *finished);
      write_json_atomic(stage / "last-success.json", last);
    } catch (const std::system_error&) {
    }
    return estimate_of(seconds);
  } catch (const UpdateError&) {
  } catch (const std::system_error&) {
  } catch (const ContentError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return json::object();
}

json update_state() {
  if (!config::paths().packaged_app_dir) {
    json answer = check_update();
    answer["last_check"] = json::object();
    return answer;
  }
  try {
    stage_root();
    json record = read_application_state(true);
    const std::string status = record.contains("status") && record["status"].is_string() ? record["status"].get<std::string>() : "";
    if (record.empty() || status == "idle" || status == "installed" || status == "ready") {
      const json estimate = read_estimate();
      for (auto it = estimate.begin(); it != estimate.end(); ++it) record[it.key()] = it.value();
    }
    const auto started = record.contains("started_at") ? timestamp_of(record["started_at"]) : std::nullopt;
    std::optional<std::chrono::system_clock::time_point> finished;
    if (record.contains("finished_at") && quorvel::json::truthy(record["finished_at"])) {
      finished = timestamp_of(record["finished_at"]);
    } else {
      finished = std::chrono::system_clock::now();
    }
    if (started && finished) {
      const double seconds = std::chrono::duration<double>(*finished - *started).count();
      record["elapsed_seconds"] = std::max<long long>(0, static_cast<long long>(std::nearbyint(seconds)));
    }
    json last_check;
    try {
      last_check = read_last_check(true);
    } catch (const std::exception& e) {
      if (!dynamic_cast<const UpdateError*>(&e) && !dynamic_cast<const std::system_error*>(&e)) throw;
      last_check = update_storage_error(e);
      if (record.empty()) {
        json answer = last_check;
        answer["last_check"] = last_check;
        return answer;
      }
    }
    json payload = json::object();
    payload["enabled"] = true;
    payload["installed_version"] = std::string(config::APP_VERSION);
    payload["last_check"] = last_check;
    payload["status"] = "idle";
    for (auto it = record.begin(); it != record.end(); ++it) payload[it.key()] = it.value();
    return payload;
  } catch (const std::exception& e) {
    if (!dynamic_cast<const UpdateError*>(&e) && !dynamic_cast<const std::system_error*>(&e)) throw;
    json answer = update_storage_error(e);
    answer["last_check"] = answer;
    return answer;
  }
}

}  // namespace quorvel::update
