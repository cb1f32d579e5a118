// Error kinds of the SIA catalogue. A refused input (a malformed table, a
// package that is not a BDSIA package, a download the catalogue will not take)
// is a CatalogueError carrying the Portuguese message the routes answer with
// HTTP 422 unchanged; where it replaces a network failure the original text is
// kept as its cause. File-system failures stay std::filesystem errors.
#pragma once

#include "common/user_error.hpp"

#include <string>
#include <utility>

namespace quorvel::sia {

class CatalogueError : public common::UserError {
public:
  explicit CatalogueError(const std::string& message, std::string cause = {})
      : common::UserError(message), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

private:
  std::string cause_;
};

}  // namespace quorvel::sia
