#include "booking/citizen_rules.hpp"

#include "auth/person_keys.hpp"
#include "booking/request_panel.hpp"

namespace quorvel::booking {

bool telefone_valido(const json& valor) {
  const std::string d = auth::digitos(valor);
  return (d.size() == 10 || d.size() == 11) && d.front() != '0';
}

std::optional<long long> _idade(const json& nascimento, const json& referencia) {
  return _idade_em(nascimento, referencia.is_null() ? json(iso(hoje())) : referencia);
}

}  // namespace quorvel::booking
