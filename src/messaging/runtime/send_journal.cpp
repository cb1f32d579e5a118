/*
 * Keeps the outcomes of sends as JSON lines, one entry per line, with a list in memory for those
 * the file could not take. keep adds an entry, entries reads back the memory list and then the
 * file, and forget removes from both. These three take the mutex first, then the file lock, and
 * only then call read_locked and write_locked, which take neither. A change rewrites the whole
 * file, so its read and write must share one hold of that lock.
 */
#include "messaging/runtime/send_journal.hpp"

#include <algorithm>
#include <system_error>

#include "config/files.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/json.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* outcome_name(KeptOutcome o) {
  switch (o) {
    case KeptOutcome::sent:
      return "sent";
    case KeptOutcome::uncertain:
      return "uncertain";
    case KeptOutcome::refused:
      return "refused";
  }
  return "sent";
}

// An unknown or missing name reads as sent, so such an entry is recorded as accepted and does not
// go back to waiting as a refused one would.
KeptOutcome outcome_of(const std::string& name) {
  if (name == "uncertain") return KeptOutcome::uncertain;
  if (name == "refused") return KeptOutcome::refused;
  return KeptOutcome::sent;
}

// Letters, digits, '_' and '-' of the database's name; the rest as '_'.
std::string file_part(const std::string& name) {
  std::string out = name.empty() ? "banco" : name;
  // The lambda takes unsigned char because isalnum is undefined for negative values, which
  // accented bytes can be as plain char. A '/' is replaced too: "a/b" gives "a_b", one file name
  // and no subfolder.
  std::replace_if(
      out.begin(), out.end(), [](unsigned char c) { return !std::isalnum(c) && c != '_' && c != '-'; }, '_');
  return out;
}

json task_json(const MessageTask& t) {
  json aliases = json::array();
  for (const auto& a : t.agenda_aliases) aliases.push_back(a);
  const Integration none;
  const Integration& i = t.integration ? *t.integration : none;
  return {{"integration", i.name},
          {"client_name", i.client_name},
          {"client_base", i.client_base},
          {"co_ibge", i.co_ibge},
          {"telefone", t.telefone},
          {"template_params", t.template_params},
          {"data_hora_consulta", t.data_hora_consulta},
          {"dt_criacao", t.dt_criacao},
          {"agenda_id", t.agenda_id},
          {"evento", t.evento},
          {"service_type", t.service_type},
          {"agenda_aliases", aliases},
          {"survey_id", t.survey_id ? json(*t.survey_id) : json()},
          {"queue_id", t.queue_id ? json(*t.queue_id) : json()}};
}

// A missing key takes its default, but a key holding another type makes value() throw. The
// integration is set even when its name is absent, since record_kept_sends follows the pointer.
MessageTask task_from(const json& j) {
  MessageTask t;
  auto integration = make_integration(j.value("integration", std::string()));
  integration->client_name = j.value("client_name", std::string());
  integration->client_base = j.value("client_base", std::string());
  integration->co_ibge = j.value("co_ibge", std::string());
  t.integration = std::move(integration);
  t.telefone = j.value("telefone", std::string());
  t.template_params = j.value("template_params", json::object());
  t.data_hora_consulta = j.value("data_hora_consulta", json());
  t.dt_criacao = j.value("dt_criacao", json());
  t.agenda_id = j.value("agenda_id", std::string());
  t.evento = j.value("evento", std::string());
  t.service_type = j.value("service_type", std::string("Agenda"));
  for (const auto& a : j.value("agenda_aliases", json::array()))
    if (a.is_string()) t.agenda_aliases.push_back(a.get<std::string>());
  if (j.contains("survey_id") && j["survey_id"].is_number_integer()) t.survey_id = j["survey_id"].get<std::int64_t>();
  if (j.contains("queue_id") && j["queue_id"].is_number_integer()) t.queue_id = j["queue_id"].get<std::int64_t>();
  return t;
}

}  // namespace

json detail::kept_send_json(const KeptSend& e) {
  return {{"outcome", outcome_name(e.outcome)}, {"queue_id", e.queue_id}, {"result", e.result},
          {"history", e.history},               {"error", e.error},       {"task", task_json(e.task)},
          {"kept_at", format_local(now_local())}};
}

KeptSend detail::kept_send_from(const json& j) {
  KeptSend e;
  e.outcome = outcome_of(j.value("outcome", std::string()));
  e.queue_id = j.value("queue_id", std::int64_t{0});
  e.result = j.value("result", json());
  e.history = j.value("history", json());
  e.error = j.value("error", std::string());
  e.task = task_from(j.value("task", json::object()));
  // Zero stands for a send without a queue row, so it is not copied: 42 fills an unset task id, 0
  // leaves it unset.
  if (!e.task.queue_id && e.queue_id > 0) e.task.queue_id = e.queue_id;
  return e;
}

void SendJournal::open(const fs::path& folder, const std::string& database) {
  std::lock_guard<std::mutex> g(lock_);
  fs::create_directories(folder);
  file_ = folder / ("whatsapp-envios-sem-registro-" + file_part(database) + ".jsonl");
  // The lock has a file of its own because forget may remove the journal itself.
  lock_file_ = file_;
  lock_file_ += ".lock";
}

bool SendJournal::opened() const {
  std::lock_guard<std::mutex> g(lock_);
  return !file_.empty();
}

std::vector<json> SendJournal::read_locked() const {
  std::vector<json> lines;
  const auto text = config::read_file(file_);
  if (!text) return lines;
  // Walks by offset, and text after the last newline still counts as a line: "a\n\nb" yields a and
  // b.
  for (std::size_t at = 0; at < text->size();) {
    const auto end = text->find('\n', at);
    const std::string line = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text->size() : end + 1;
    if (line.empty()) continue;
    try {
      lines.push_back(quorvel::json::parse_or_throw(line));
    } catch (const std::exception&) {
      // A line cut by a crash while it was written: the entry it held was never relied on.
    }
  }
  return lines;
}

void SendJournal::write_locked(const std::vector<json>& lines) const {
  std::string text;
  // No indent keeps an entry on one line, as line breaks inside strings are escaped. With replace,
  // invalid UTF-8 becomes a replacement character; the default handler would throw and the entry
  // would not reach the file.
  for (const auto& l : lines) text += l.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  config::write_file_atomically(file_, text, 0600);
}

bool SendJournal::keep(const KeptSend& entry, std::string& why) {
  std::lock_guard<std::mutex> g(lock_);
  json line = detail::kept_send_json(entry);
  try {
    // Lands in the catch below, so having no file open ends in memory just as a failed write does.
    if (file_.empty()) throw std::runtime_error("nenhum arquivo aberto");
    const config::ExclusiveLock held(lock_file_, config::ExclusiveLock::On::file);
    // Read again under the lock, because another process may have added or forgotten lines;
    // writing back an older copy would undo that.
    auto lines = read_locked();
    // Copied, not moved: the catch still needs the line if the write fails.
    lines.push_back(line);
    write_locked(lines);
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    unwritten_.push_back(std::move(line));
    return false;
  }
}

std::vector<KeptSend> SendJournal::entries() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<KeptSend> out;
  for (const auto& l : unwritten_) out.push_back(detail::kept_send_from(l));
  std::error_code missing;
  if (file_.empty() || !fs::exists(file_, missing)) return out;
  try {
    const config::ExclusiveLock held(lock_file_, config::ExclusiveLock::On::file);
    for (const auto& l : read_locked()) out.push_back(detail::kept_send_from(l));
  } catch (const std::exception&) {
    // A file that cannot be read now is read again on the next turn; its
    // rows stay "sending" meanwhile, never posted again.
  }
  return out;
}

void SendJournal::forget(std::int64_t queue_id) {
  std::lock_guard<std::mutex> g(lock_);
  const auto of_row = [&](const json& l) { return l.value("queue_id", std::int64_t{0}) == queue_id; };
  std::erase_if(unwritten_, of_row);
  std::error_code missing;
  if (file_.empty() || !fs::exists(file_, missing)) return;
  try {
    const config::ExclusiveLock held(lock_file_, config::ExclusiveLock::On::file);
    auto lines = read_locked();
    // The size tells whether the row had a line at all: from three lines with one match, two are
    // written back; with no match the file is left as it is.
    const auto before = lines.size();
    std::erase_if(lines, of_row);
    // An emptied journal goes, so that a turn with nothing kept only looks
    // for the file.
    if (lines.empty()) fs::remove(file_);
    else if (lines.size() != before) write_locked(lines);
  } catch (const std::exception&) {
    // Left in the file: written again later, which finds it written (the
    // same history row, the same "sent").
  }
}

}  // namespace quorvel::messaging
