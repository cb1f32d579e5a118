/*
 * Turns an export request into a written file in three steps: the request is checked, a row source
 * is prepared, and _make_file pulls the rows through the CSV or PDF writer into a nameless
 * temporary file. The two entry points differ in their source: export_report gets one that reads
 * the database while the file is being written, export_busca_ativa wraps a list already in memory.
 * The format decides the extent as well, since CSV asks for the whole list and PDF for one page.
 * The sweep at the end stands apart and deletes old named files.
 */
#include "analytics/export.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "analytics/export_writers.hpp"
#include "analytics/queries.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/body_memory.hpp"
#include "platform/json.hpp"
#include "vaccination/search.hpp"

namespace quorvel::analytics {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold, such as the bytes of accented UTF-8 letters.
std::string lower(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// The format as text, lower-cased and not trimmed ("" when missing).
std::string kind_of(const json& format) {
  if (quorvel::json::is_missing(format)) return "";
  return lower(format.is_string() ? format.get<std::string>() : common::to_text(format));
}

// "CSV" gives "csv", while " csv" is refused because the text is not trimmed. The result also
// becomes the file's extension.
std::string checked_kind(const json& format) {
  std::string kind = kind_of(format);
  if (kind != "csv" && kind != "pdf") throw common::InvalidValue(ESCOLHA_FORMATO);
  return kind;
}

// The payload's field, or `fallback` when it is absent or tests false.
json field(const json& payload, const char* key, json fallback = nullptr) {
  auto it = payload.find(key);
  if (it == payload.end() || quorvel::json::is_missing(*it)) return fallback;
  return *it;
}

// A value that is not a string is turned into text rather than refused, so a search of 123 becomes
// "123".
std::string text_field(const json& payload, const char* key, const std::string& fallback) {
  const json v = field(payload, key, fallback);
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// A new empty file of the temporary folder without a name, owner-only.
ExportFile new_temp_file(std::string filename, std::string media_type) {
  try {
    return ExportFile(http::open_anonymous_file(EXPORT_FILE_PREFIX), std::move(filename), std::move(media_type));
  } catch (const std::exception&) {
    throw std::runtime_error("Não foi possível criar o arquivo temporário da exportação.");
  }
}

// Used while another error is already on its way up: an exception from close() here would replace
// the one the caller needs to see.
void close_quietly(RowSource& rows) noexcept {
  try {
    rows.close();
  } catch (...) {
  }
}

}  // namespace

const std::vector<Column>& BUSCA_ATIVA_COLUMNS() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid. The first text of each pair is the column's key, the second its heading.
  static const std::vector<Column> columns = {{"cidadao", "Cidadão"},
                                              {"idade", "Idade"},
                                              {"sexo", "Sexo"},
                                              {"status", "Status"},
                                              {"dose", "Dose"},
                                              {"data_vacina_br", "Data da vacina"},
                                              {"idade_na_vacina", "Idade na vacina"},
                                              {"semanas_gestacao_na_vacina", "Semanas de gestação na vacina"},
                                              {"telefone", "Telefone"},
                                              {"microarea", "Micro-área"},
                                              {"equipe", "Equipe"}};
  return columns;
}

// Takes over the descriptor: the caller must not close it afterwards.
ExportFile::ExportFile(int fd, std::string filename, std::string media_type) noexcept
    : filename(std::move(filename)), media_type(std::move(media_type)), fd_(fd) {}

ExportFile::~ExportFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once only.
ExportFile::ExportFile(ExportFile&& other) noexcept
    : filename(std::move(other.filename)), media_type(std::move(other.media_type)), fd_(std::exchange(other.fd_, -1)) {}

ExportFile& ExportFile::operator=(ExportFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken, otherwise it would leak.
    // The self-assignment test above keeps this from closing the very file being moved.
    if (fd_ >= 0) ::close(fd_);
    filename = std::move(other.filename);
    media_type = std::move(other.media_type);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExportFile _make_file(const std::string& title, const std::string& slug, const std::vector<Column>& columns,
                      RowSource& rows, const json& format) {
  try {
    // Checked inside the try so that a refused format closes the rows too.
    const std::string kind = checked_kind(format);
    const bool csv = kind == "csv";
    // The slug "busca-ativa" as PDF gives "inteligencia-aps-busca-ativa-pagina-atual.pdf"; as CSV
    // the ending is "-completo.csv".
    ExportFile file = new_temp_file("inteligencia-aps-" + slug + "-" + (csv ? "completo" : "pagina-atual") + "." + kind,
                                    csv ? "text/csv; charset=utf-8" : "application/pdf");
    if (csv) {
      _write_csv(file.fd(), columns, rows);
    } else {
      _write_pdf(file.fd(), title, columns, rows);
    }
    // Closed inside the try: if this fails, the export fails and the file is dropped with it. The
    // handler then closes the rows a second time, so a RowSource must accept repeated calls to
    // close().
    rows.close();
    return file;
  } catch (...) {
    close_quietly(rows);
    throw;
  }
}

ExportFile export_report(const std::string& base, const json& payload,
                         const std::optional<std::vector<std::string>>& allowed_ines) {
  // Trimmed and lower-cased, unlike the format, so " Atendimento " is accepted. The same text
  // later serves as the slug of the file name.
  const std::string view = lower(common::strip(text_field(payload, "view", "atendimento")));
  // The format, the two views without a list and the search length are checked before
  // _nominal_source opens a session, so these refusals cost no database work.
  const std::string kind = checked_kind(field(payload, "format", ""));
  if (view == "resumo_producao") throw common::InvalidValue(RESUMO_SEM_LISTA);
  if (view == "ponto") throw common::InvalidValue(PONTO_SEM_EXPORTACAO);
  NominalExport request;
  request.view = view;
  request.start = field(payload, "start");
  request.end = field(payload, "end");
  request.filters = field(payload, "filters");
  request.search = text_field(payload, "search", "");
  if (common::search_too_long(request.search)) throw common::InvalidValue(common::BUSCA_LONGA);
  request.sort = text_field(payload, "sort", "");
  request.direction = text_field(payload, "direction", "desc");
  request.allowed_ines = allowed_ines;
  request.page_only = kind == "pdf";
  if (request.page_only) {  // the complete list (CSV) has no page
    request.page = page_number(payload, "page", 1);
    request.page_size = page_number(payload, "page_size", PAGE_SIZE_DEFAULT);
  }
  // The source owns the rows and must live until _make_file returns; by then the file is fully
  // written and the rows are closed.
  ExportSource source = _nominal_source(base, request);
  return _make_file(source.title, view, source.columns, *source.rows, kind);
}

ExportFile export_busca_ativa(const std::string& base, const json& payload,
                              const std::optional<std::vector<std::string>>& allowed_ines) {
  const std::string kind = checked_kind(field(payload, "format", ""));
  vaccination::SearchArgs a;
  a.imunobiologico = field(payload, "imunobiologico", "");
  a.dose = field(payload, "dose", "");
  a.sexo = field(payload, "sexo", "");
  // The ages and dates are read with value() instead of field(), which would replace a value that
  // tests false: an idade_min of 0 stays 0 here.
  a.idade_min = payload.value("idade_min", json());
  a.idade_max = payload.value("idade_max", json());
  a.condicao = field(payload, "condicao", "nenhuma");
  a.condicao_ciap = field(payload, "condicao_ciap", "");
  a.condicao_cid = field(payload, "condicao_cid", "");
  a.status = field(payload, "status", "nao_vacinados");
  a.data_vacina_inicio = payload.value("data_vacina_inicio", json());
  a.data_vacina_fim = payload.value("data_vacina_fim", json());
  a.data_referencia = payload.value("data_referencia", json());
  a.page = field(payload, "page", 1);
  a.page_size = field(payload, "page_size", PAGE_SIZE_DEFAULT);
  a.allowed_ines = allowed_ines;
  // CSV asks the search for the whole list; for PDF the page and page size above apply.
  a.export_all = kind == "csv";
  json answer = vaccination::build_busca_ativa(base, a);
  // An answer without a table or without rows becomes an empty list, not an error.
  json rows = answer.contains("table") && answer["table"].contains("rows") ? std::move(answer["table"]["rows"])
                                                                          : json::array();
  // The status codes are replaced by their display texts in the rows themselves. A row without a
  // status, or with another value, stays as it is.
  for (auto& row : rows) {
    auto it = row.find("status");
    if (it == row.end()) continue;
    if (*it == "vacinado") *it = "Vacinado";
    else if (*it == "nao_vacinado") *it = "Não vacinado";
  }
  ListRows source(std::move(rows));
  return _make_file(BUSCA_ATIVA_TITULO, "busca-ativa", BUSCA_ATIVA_COLUMNS(), source, kind);
}

// Works without throwing for file system errors: a failure to list the folder ends the sweep with
// the count so far, and a failure on one file skips that file.
std::size_t sweep_export_leftovers(std::chrono::seconds older_than) {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return 0;
  // With the default of 15 minutes, a sweep at 12:00 removes a file last changed at 11:40 and
  // keeps one changed at 11:50, which may still be being written.
  const auto limit = fs::file_time_type::clock::now() - older_than;
  std::size_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(EXPORT_FILE_PREFIX, 0) != 0 || !it->is_regular_file(ec)) continue;
    const auto changed = fs::last_write_time(it->path(), ec);
    if (ec || changed > limit) {
      ec.clear();
      continue;
    }
    // remove() answers true only when it deleted the file, so one that disappeared in the meantime
    // is not counted.
    if (fs::remove(it->path(), ec)) ++removed;
    ec.clear();
  }
  return removed;
}

}  // namespace quorvel::analytics
