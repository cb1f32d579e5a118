// The request connection scope and the cursor handed to a block of work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace quorvel::db {

// The cursor handed to a block; it runs statements on the block's connection.
class Cursor {
public:
  explicit Cursor(Connection& c) : conn_(c) {}
  Cursor& execute(std::string_view sql, const Params& params = {});
  std::optional<Row> fetchone();  // next row of the last statement, or none
  Rows fetchall();                // the remaining rows of the last statement
  std::int64_t rowcount() const { return last_.affected; }
  const std::vector<std::string>& columns() const { return last_.columns; }
  Connection& connection() { return conn_; }

private:
  Connection& conn_;
  Result last_;
  size_t next_ = 0;
  std::shared_ptr<void> set_;  // rows of the last statement, converted on demand
  size_t total_ = 0;
};

// Binds one pooled connection to a unit of work (a request). Nested scopes
// without `independent` do nothing.
class RequestConnectionScope {
public:
  explicit RequestConnectionScope(bool independent = false);
  ~RequestConnectionScope();
  RequestConnectionScope(const RequestConnectionScope&) = delete;
  RequestConnectionScope& operator=(const RequestConnectionScope&) = delete;

private:
  std::shared_ptr<void> state_;
  std::shared_ptr<void> previous_;
  bool active_ = false;
};

// Runs `block` with a cursor: outermost blocks commit (when `commit`) or roll
// back; nested blocks inside a scope are savepoints quorvel_sp_N.
void cursor(bool commit, const std::function<void(Cursor&)>& block);
inline void cursor(const std::function<void(Cursor&)>& block) { cursor(false, block); }

}  // namespace quorvel::db
