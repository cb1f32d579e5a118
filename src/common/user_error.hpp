// Refusals whose message is Portuguese text written for the user and shown as
// it is (by a page, an API answer or the command line). They derive from the
// standard exceptions their callers already catch.
#pragma once

#include <stdexcept>

namespace quorvel::common {

// A request or operation that cannot be done as asked ("Base vazia.",
// "Conexão e-SUS APS está inativa para este cliente.").
class UserError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An input value that cannot be used ("Identificador de cliente invalido: x").
class InvalidValue : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace quorvel::common
