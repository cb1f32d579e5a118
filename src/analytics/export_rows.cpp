/*
 * Prepares the list of an analytics view as a row source. _nominal_source settles the view,
 * period, filters and statement up front, using a session just to adapt the view; the NominalRows
 * it returns connects again by itself at the first next(). From there rows come either from one
 * page loaded into memory or from a stream over the open connection. Reaching the end, an error,
 * close() and the destructor all release the session through the same close().
 */
#include "analytics/export_rows.hpp"

#include "analytics/queries.hpp"
#include "analytics/service.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "pec/client_settings.hpp"
#include "pec/export_stream.hpp"
#include "pec/pool.hpp"
#include "platform/json.hpp"

namespace quorvel::analytics {

// Each row is moved out, so the list can be read only once; past the end it keeps answering
// nullopt.
std::optional<json> ListRows::next() {
  if (at_ >= rows_.size()) return std::nullopt;
  return std::move(rows_[at_++]);
}

namespace {

// Only null and whitespace text count as blank; a number such as 0 does not.
bool blank(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return common::strip(v.get<std::string>()).empty();
  return false;
}

// The rows of one export, read on a session of their own from the first pull.
class NominalRows final : public RowSource {
public:
  NominalRows(std::string base, ViewDef def, Period period, Filters filters, NominalExport request,
              std::string statement, db::Params params)
      : base_(std::move(base)),
        def_(std::move(def)),
        period_(period),
        filters_(std::move(filters)),
        request_(std::move(request)),
        statement_(std::move(statement)),
        params_(std::move(params)) {}
  ~NominalRows() override {
    try {
      close();
    } catch (...) {
    }
  }

  std::optional<json> next() override {
    // After the end, a failure or close(), this keeps a further call from opening a new session
    // through start().
    if (done_) return std::nullopt;
    try {
      if (!conn_) start();
      std::optional<json> row = page_ ? page_->next() : stream_->next();
      if (!row) close();
      return row;
    } catch (...) {
      close();
      throw;
    }
  }

  std::vector<std::string> figure_keys() const override {
    // Known only while the stream is open: empty before the first next(), after the end and in
    // page mode. A caller has to ask between the first row and the end.
    return stream_ ? stream_->numeric_columns() : std::vector<std::string>{};
  }

  // May be called repeatedly, as each part is reset once released. The order matters: the stream
  // reads from the connection, so it goes first, then the session setting and the open transaction
  // are undone, and the connection is let go last.
  void close() override {
    done_ = true;
    page_.reset();
    if (stream_) {
      try {
        stream_->close();
      } catch (...) {
        if (conn_) conn_->descartar();
      }
      stream_.reset();
    }
    if (conn_) {
      // Undoes what start() set for the stream, so the setting does not stay on the session.
      if (!conn_->closed()) conn_->db().set_numeric_text(false);
      try {
        if (!conn_->closed() && conn_->db().in_transaction()) conn_->rollback();
      } catch (...) {
        conn_->descartar();
      }
      conn_->close();
      conn_.reset();
    }
  }

private:
  void start() {
    // Stored before anything else can fail, so that close(), called by next() on an error, finds
    // it and releases it.
    conn_ = connect(base_, pec::esus_config(json(base_)));
    if (request_.page_only) {
      Runner cur(*conn_, work_deadline());
      json table = nominal(cur, def_, period_, filters_, request_.search, request_.page, request_.page_size,
                           request_.sort, request_.direction);
      // The page is already in memory, so the transaction need not stay open while the file is
      // written.
      if (conn_->db().in_transaction()) conn_->rollback();
      page_ = std::make_unique<ListRows>(std::move(table["rows"]));
      return;
    }
    // Decimals reach the file with the scale the database gives them.
    conn_->db().set_numeric_text(true);
    stream_ = std::make_unique<pec::RowStream>(
        pec::iter_query_rows(*conn_, to_server_sql(statement_), params_, EXPORT_BATCH_SIZE,
                             statement_timeout_until(work_deadline())));
  }

  std::string base_;
  ViewDef def_;
  Period period_;
  Filters filters_;
  NominalExport request_;
  std::string statement_;
  db::Params params_;
  bool done_ = false;
  std::unique_ptr<pec::Emprestada> conn_;
  std::unique_ptr<pec::RowStream> stream_;
  std::unique_ptr<ListRows> page_;
};

}  // namespace

Period _period(const ViewDef& def, const json& start, const json& end) {
  json s = start, e = end;
  // The default window applies only when both ends are blank. With a start of "2024-01-01" and no
  // end, both go to resolve_period as given.
  if (!def.periodo_por_ano && blank(s) && blank(e)) {
    const Period w = default_window();
    s = w.first;
    e = w.second;
  }
  const Period period = resolve_period(s, e);
  if (!def.periodo_por_ano) validar_janela(period);
  return period;
}

ExportSource _nominal_source(const std::string& base, const NominalExport& request) {
  const std::string key = quorvel::json::is_missing(request.view) ? "atendimento" : view_key(request.view);
  const ViewDef* chosen = VIEW_DEFS().find(key);
  if (!chosen) throw common::InvalidValue(EXPORTACAO_INDISPONIVEL);
  // A copy, narrowed to the allowed teams and adapted on the next line; the shared definition in
  // VIEW_DEFS stays untouched.
  ViewDef def = _scoped_view(*chosen, request.allowed_ines);
  with_session(base, [&](Runner& cur) { def = _adapt_view_for_connection(cur, def); });
  const Period period = _period(def, request.start, request.end);
  Filters filters = _normalize_filters(request.filters);
  const NominalStatement st =
      _nominal_statement(def, period, filters, request.search, request.sort, request.direction);
  std::vector<Column> columns;
  for (const auto& c : def.nominal) columns.push_back({c.key, c.label});
  ExportSource out;
  out.title = def.label;
  out.columns = std::move(columns);
  // The rows receive their own copies, so they can outlive the request. The filters are moved,
  // which is why the statement has to be built before this line.
  out.rows = std::make_unique<NominalRows>(base, def, period, std::move(filters), request, st.sql, st.where.params);
  return out;
}

}  // namespace quorvel::analytics
