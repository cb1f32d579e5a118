/*
 * Searches the procedure table over a leased PEC connection and returns a JSON list ready for
 * display. The search text, kind and limit become SQL conditions with bound parameters, and the
 * rows are read in full before the lease is closed. Each row is then reshaped, with age limits
 * converted from months to years and the two sex flags folded into one text.
 */
#include "booking/sigtap.hpp"

#include <algorithm>

#include <unicode/unistr.h>

#include "booking/pec_agenda.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

// Whole years, rounded down: 215 months gives 17 and 216 gives 18. Negative values, 0, 1571 and
// 9999 mean no limit, and so does a value that inteiro rejects, so one odd row does not stop the
// search.
std::optional<long long> _idade_sigtap(const json& valor) {
  std::optional<long long> months;
  try {
    if (!valor.is_null()) months = inteiro(valor);
  } catch (const std::exception&) {
    months.reset();
  }
  if (!months || *months < 0 || *months == 0 || *months == 1571 || *months == 9999) return std::nullopt;
  return *months / 12;
}

json procurar_no_sigtap(const std::string& base, const std::string& termo, const std::string& tipo, const json& limite) {
  std::string busca;
  icu::UnicodeString::fromUTF8(common::strip(_texto(json(termo)))).toLower().toUTF8String(busca);
  // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 500 becomes 200.
  const long long limit = std::clamp<long long>(inteiro(limite, "Limite inválido."), 1, 200);
  std::vector<std::string> conditions;
  // The limit must stay first, because the query text names it as $1 and the search pattern as $2.
  db::Params params = {limit};
  if (!busca.empty()) {
    params.emplace_back("%" + busca + "%");
    conditions.push_back("p.no_proced_filtro LIKE $2");
  }
  // Any other kind adds no condition, which leaves procedures, exams and oral health entries
  // together.
  if (tipo == "exame") conditions.push_back("f.st_proced_exame = 1");
  else if (tipo == "procedimento") conditions.push_back("COALESCE(f.st_proced, 0) = 1");
  // The text is appended after an AND, so with no conditions it still needs a valid expression.
  std::string filtro = "TRUE";
  for (std::size_t i = 0; i < conditions.size(); ++i) filtro = i ? filtro + " AND " + conditions[i] : conditions[i];
  db::Rows rows;
  {
    PecLease lease(base);
    pec::Cursor cur = lease.conexao().cursor();
    cur.execute(
        "SELECT p.co_proced, p.no_proced, p.nu_idade_minima, p.nu_idade_maxima, p.st_idade_aplicavel, p.st_masculino,"
        " p.st_feminino, g.no_proced_grupo, s.no_proced_subgrupo, f.st_proced, f.st_proced_exame, f.st_proced_bucal"
        " FROM tb_proced p JOIN tb_proced_filtro f ON f.co_proced = p.co_seq_proced"
        " LEFT JOIN tb_proced_grupo g ON g.co_proced_grupo = p.co_proced_grupo"
        " LEFT JOIN tb_proced_subgrupo s ON s.co_proced_subgrupo = p.co_proced_subgrupo"
        " WHERE p.st_ativo = 1 AND (f.st_proced = 1 OR f.st_proced_exame = 1 OR f.st_proced_bucal = 1) AND " +
            filtro + " ORDER BY p.no_proced LIMIT $1",
        params);
    // All rows are copied out here, so the shaping below does not hold the connection.
    rows = cur.fetchall();
    lease.close();
  }
  auto flag = [](const json& v) { return quorvel::json::truthy(v); };
  auto number = [](const json& v) { return v.is_number() ? v.get<long long>() : 0; };
  json out = json::array();
  for (const auto& r : rows) {
    // When the row says age does not apply, both limits come out null even if the columns hold
    // numbers.
    const bool aplica = flag(r["st_idade_aplicavel"]);
    // A sex is named only when exactly one flag is set: 1 and 0 gives "masculino", while both or
    // neither gives an empty text.
    const long long m = number(r["st_masculino"]), f = number(r["st_feminino"]);
    const auto min = aplica ? _idade_sigtap(r["nu_idade_minima"]) : std::nullopt;
    const auto max = aplica ? _idade_sigtap(r["nu_idade_maxima"]) : std::nullopt;
    out.push_back({{"codigo", _texto(r["co_proced"])},
                   {"nome", _texto(r["no_proced"])},
                   {"grupo", _texto(r["no_proced_grupo"])},
                   {"subgrupo", _texto(r["no_proced_subgrupo"])},
                   {"e_exame", flag(r["st_proced_exame"])},
                   {"e_bucal", flag(r["st_proced_bucal"])},
                   {"idade_minima", min ? json(*min) : json()},
                   {"idade_maxima", max ? json(*max) : json()},
                   {"sexo", m && !f ? "masculino" : f && !m ? "feminino" : ""}});
  }
  return out;
}

}  // namespace quorvel::booking
