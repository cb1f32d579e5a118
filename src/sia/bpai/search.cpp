/*
 * Turns text typed in a search box into LIKE queries over the service and classification tables
 * and returns the rows as a JSON array. The text is stripped of accents and split into upper-case
 * ASCII terms, and the description column is folded likewise in SQL so that both sides compare
 * equal. `Consulta` gathers the conditions, joined with AND, and the bound values, whose order
 * must match the placeholder numbers. Both searches confirm the schema first and return an empty
 * array when the text yields neither terms nor digits.
 */
#include "sia/bpai/search.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/routes.hpp"
#include "sia/bpai/schema.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

bool eh_digito(char c) { return c >= '0' && c <= '9'; }

// Drops the non-ASCII digits that `_only_digits` keeps, as the code columns are searched with 0 to
// 9 only.
std::string digitos_ascii(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (eh_digito(c)) out += c;
  }
  return out;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Inside a schema change scope the check is skipped, since the schema may be midway through its
// changes there.
void confirmar_esquema() {
  if (!db::schema_changes_allowed()) db::require_current_schema();
}

// One condition per term (the description, and the codes when the term has
// digits), after the code-digits condition; placeholders numbered in order.
struct Consulta {
  // Starting with this condition keeps the WHERE clause from ever being empty.
  std::vector<std::string> condicoes = {"active IS TRUE"};
  db::Params params;
  // The number is the size after the append, so the first value is `$1`. Each call adds a
  // parameter, so call it once for each placeholder written into the SQL.
  std::string marca(const std::string& valor) {
    params.emplace_back(valor);
    return "$" + std::to_string(params.size());
  }
};

std::string unir(const std::vector<std::string>& partes, const char* separador) {
  std::string out;
  for (std::size_t i = 0; i < partes.size(); ++i) out += (i ? separador : "") + partes[i];
  return out;
}

// The condition of one search term: the description, or, when the term has
// digits, any of the code columns holding them.
void condicao_do_termo(Consulta& q, const std::string& descricao, const std::string& termo,
                       std::initializer_list<const char*> colunas) {
  // The term "B12" gives a description LIKE '%B12%' or a code LIKE '%12%'. `descricao` must
  // already be the folded expression, because terms arrive in upper case without accents. Terms
  // hold only letters and digits, so they bring no LIKE wildcards of their own.
  std::vector<std::string> alt = {descricao + " LIKE " + q.marca("%" + termo + "%")};
  if (const std::string td = digitos_ascii(termo); !td.empty()) {
    for (const char* c : colunas) alt.push_back(std::string(c) + " LIKE " + q.marca("%" + td + "%"));
  }
  // The parentheses are needed because AND binds tighter than OR once the conditions are joined.
  q.condicoes.push_back("(" + unir(alt, " OR ") + ")");
}

}  // namespace

std::string _strip_accents(const Json& value) { return remove_accents(texto_ou_vazio(value)); }

// "Saúde da família e saúde" gives SAUDE, DA and FAMILIA: one-character words and repeats are
// dropped. Any byte other than an ASCII letter or digit ends a term.
std::vector<std::string> _bpai_search_terms(const Json& value) {
  const std::string s = _strip_accents(value);
  std::vector<std::string> out;
  std::string atual;
  const auto fecha = [&] {
    if (atual.size() >= 2) {
      const std::string t = ascii_upper(atual);
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    atual.clear();
  };
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || eh_digito(c)) {
      atual += c;
    } else {
      fecha();
    }
  }
  // Closes a term that runs to the end of the text.
  fecha();
  return out;
}

// `translate` pairs characters by position, so both lists must stay the same length and order.
// `sql_expr` is inserted as it stands and must be SQL written in the code, not user text.
std::string _bpai_sql_unaccent_expr(const std::string& sql_expr) {
  return "UPPER(translate(" + sql_expr +
         ", 'ÀÁÂÃÄàáâãäÈÉÊËèéêëÌÍÎÏìíîïÒÓÔÕÖòóôõöÙÚÛÜùúûüÇçÑñ', "
         "'AAAAAaaaaaEEEEeeeeIIIIiiiiOOOOOoooooUUUUuuuuCcNn'))";
}

std::string _bpai_normalize_lookup_text(const Json& value) { return clean_text(value); }

// "7" becomes "007". Six digits are read as service plus classification: "123456" gives "123" for
// "left" and "456" for any other side. Four, five or more than six digits throw, and no digits
// give "".
std::string _bpai_normalize_bpa_3(const Json& value, const std::string& side) {
  std::string d = _only_digits(value);
  if (d.empty()) return "";
  if (d.size() == 6) d = side == "left" ? d.substr(0, 3) : d.substr(3);
  if (d.size() > 3) throw common::InvalidValue("Codigo BPA-I invalido: " + common::to_text(value));
  return std::string(3 - d.size(), '0') + d;
}

Json _search_bpai_servicos(const Json& query_text) {
  confirmar_esquema();
  const auto termos = _bpai_search_terms(query_text);
  const std::string digitos = digitos_ascii(_only_digits(query_text));
  if (termos.empty() && digitos.empty()) return Json::array();
  Consulta q;
  const std::string d = _bpai_sql_unaccent_expr("COALESCE(ds_servico::TEXT, '')");
  // The digits of the whole text form one extra condition beside the terms: "112 saude" needs a
  // code containing 112 and a description containing SAUDE. A lone "7" is too short to be a term
  // but still searches by code.
  if (!digitos.empty()) q.condicoes.push_back("co_servico LIKE " + q.marca("%" + digitos + "%"));
  for (const auto& t : termos) condicao_do_termo(q, d, t, {"co_servico"});
  const std::string where = unir(q.condicoes, " AND ");
  Json out = Json::array();
  for (auto& r : db::fetch_all("SELECT co_servico AS id, co_servico || ' - ' || ds_servico AS text, co_servico, ds_servico "
                               "FROM public." + db::quote_ident(BPAI_SERVICOS_TABLE) + " WHERE " + where +
                               " ORDER BY co_servico LIMIT 50",
                               q.params)) {
    out.push_back(std::move(r));
  }
  return out;
}

Json _search_bpai_classificacoes(const Json& query_text, const Json& srv) {
  confirmar_esquema();
  std::string servico;
  try {
    servico = _bpai_normalize_bpa_3(srv, "left");
  } catch (const common::InvalidValue&) {
    // An invalid service, such as "1234", is treated as no service, so the search covers all of
    // them instead of failing.
    servico.clear();
  }
  const auto termos = _bpai_search_terms(query_text);
  const std::string digitos = digitos_ascii(_only_digits(query_text));
  if (termos.empty() && digitos.empty()) return Json::array();
  Consulta q;
  if (!servico.empty()) q.condicoes.push_back("co_servico = " + q.marca(servico));
  const std::string d = _bpai_sql_unaccent_expr("COALESCE(ds_classificacao::TEXT, '')");
  if (!digitos.empty()) {
    const std::string a = q.marca("%" + digitos + "%");
    const std::string b = q.marca("%" + digitos + "%");
    // A six-digit query can match only through `co_cdn_it`, as `co_classificacao` holds at most
    // three characters.
    q.condicoes.push_back("(co_classificacao LIKE " + a + " OR co_cdn_it LIKE " + b + ")");
  }
  for (const auto& t : termos) condicao_do_termo(q, d, t, {"co_classificacao", "co_cdn_it"});
  const std::string where = unir(q.condicoes, " AND ");
  Json out = Json::array();
  for (auto& r : db::fetch_all("SELECT co_classificacao AS id, co_classificacao || ' - ' || ds_classificacao AS text, "
                               "co_servico, co_classificacao, co_cdn_it, ds_classificacao FROM public." +
                               db::quote_ident(BPAI_CLASSIFICACOES_TABLE) + " WHERE " + where +
                               " ORDER BY co_servico, co_classificacao LIMIT 80",
                               q.params)) {
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorvel::sia
