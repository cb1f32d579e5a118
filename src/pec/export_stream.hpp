// Streaming of one large query from a read-only PEC session through a named
// server-side cursor, in batches, under a statement timeout of its own, in
// constant memory. The export never commits: it always ends with a rollback.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::pec {

inline constexpr std::size_t BATCH_SIZE_PADRAO = 500;
inline constexpr int TIMEOUT_MS_PADRAO = 90000;
inline constexpr const char* MENSAGEM_SOMENTE_LEITURA = "Exportação do e-SUS requer conexão somente leitura.";

// A lazy sequence of rows. Nothing happens until the first `next()`; the
// sequence then owns the session (its transaction, autocommit switch and
// cursor) until it ends, fails or is destroyed, and always cleans up: closes
// the cursor, rolls back and restores autocommit.
class RowStream {
public:
  RowStream(pec::Conexao& conn, std::string query, db::Params params, std::size_t batch_size,
            int timeout_ms);
  ~RowStream();
  RowStream(RowStream&&) noexcept;
  RowStream& operator=(RowStream&&) = delete;
  RowStream(const RowStream&) = delete;

  // The next row, or none at the end. Errors of the session reach the
  // caller after the clean-up.
  std::optional<db::Row> next();
  // Abandons the sequence (clean-up runs once).
  void close();
  // Rows fetched and not yet handed out (at most batch_size).
  std::size_t buffered() const;
  // Server-side cursor name of this sequence ("" before the start).
  const std::string& cursor_name() const;
  // The columns of type numeric, known from the first fetched batch.
  const std::vector<std::string>& numeric_columns() const;

  class iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = db::Row;
    using difference_type = std::ptrdiff_t;
    using pointer = db::Row*;
    using reference = db::Row&;
    iterator() = default;
    explicit iterator(RowStream* s) : s_(s) { ++*this; }
    reference operator*() { return *row_; }
    pointer operator->() { return &*row_; }
    iterator& operator++() {
      row_ = s_ ? s_->next() : std::nullopt;
      if (!row_) s_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return s_ == o.s_; }

  private:
    RowStream* s_ = nullptr;
    std::optional<db::Row> row_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

RowStream iter_query_rows(pec::Conexao& conn, std::string query, db::Params params = {},
                          std::size_t batch_size = BATCH_SIZE_PADRAO, int timeout_ms = TIMEOUT_MS_PADRAO);

}  // namespace quorvel::pec
