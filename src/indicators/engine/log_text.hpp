// The text of an error as the engine's log writes it. A database error
// answered by the server names its SQLSTATE and the constraint (or column) it
// concerns, never its message: the server's text can carry the values of a
// row (a key, a document, a name). Any other error is written as it is.
#pragma once

#include <exception>
#include <string>

namespace quorvel::indicators {

std::string error_log_text(const std::exception& e);

}  // namespace quorvel::indicators
