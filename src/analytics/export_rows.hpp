// The rows of an analytics list export: the period of the export, the list
// statement of a view compiled at the call, and a lazy row source that
// borrows its own PEC session on the first pull and gives it back when the
// rows end, fail or are abandoned. The complete export streams the whole
// list through a server-side cursor (one batch in memory at a time); the
// page export yields the page on screen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/compiler.hpp"

namespace quorvel::analytics {

inline constexpr const char* EXPORTACAO_INDISPONIVEL = "Relatório não disponível para exportação.";
inline constexpr std::size_t EXPORT_BATCH_SIZE = 500;

// A field of the exported rows: the row key and the heading.
struct Column {
  std::string key, label;
};

// A single-pass sequence of rows. `close` ends it early (idempotent); the
// destructor closes it too.
class RowSource {
public:
  virtual ~RowSource() = default;
  virtual std::optional<json> next() = 0;
  virtual void close() = 0;
  // Row keys whose texts are decimal figures as the database wrote them
  // (scale kept); known once the first row has been pulled.
  virtual std::vector<std::string> figure_keys() const { return {}; }
};

// Rows already in memory.
class ListRows final : public RowSource {
public:
  explicit ListRows(json rows) : rows_(std::move(rows)) {}
  std::optional<json> next() override;
  void close() override { at_ = rows_.size(); }

private:
  json rows_;
  std::size_t at_ = 0;
};

struct ExportSource {
  std::string title;
  std::vector<Column> columns;
  std::unique_ptr<RowSource> rows;
};

struct NominalExport {
  json view;  // absent or empty: "atendimento"
  json start, end, filters;
  std::string search, sort, direction = "desc";
  std::optional<std::vector<std::string>> allowed_ines;
  bool page_only = false;
  json page = 1;
  json page_size = PAGE_SIZE_DEFAULT;
};

// The export's period: the default window ending today when neither bound
// is given (views not read by year), checked against the window.
Period _period(const ViewDef& def, const json& start, const json& end);
// Refuses an unknown view (common::InvalidValue) before any PEC work.
ExportSource _nominal_source(const std::string& base, const NominalExport& request);

}  // namespace quorvel::analytics
