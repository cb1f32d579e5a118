// The refusal of the configuration modules.
#pragma once

#include <stdexcept>

namespace quorvel::config {

// A configuration problem (missing or incomplete database configuration
// file, a port that is not a number, a start-up variable that is missing);
// the message is shown as it is.
class ConfigError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel::config
