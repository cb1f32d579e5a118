/*
 * Turns typed text into candidate lists of health units or procedures. Each search runs inside
 * com_sessao_pec, which reads the client's connection row, borrows a session and closes it once
 * the rows have been copied out; the rows are shaped into JSON only after that. Inside the session
 * a search first reads which columns the dimension has, then assembles its statement from
 * fragments. Placeholders are numbered from the size of the shared parameter list, so values a
 * statement names itself must be in that list before condicao_de_busca appends its own.
 */
#include "sia/bpai/pec_search.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "routing/team_lists.hpp"
#include "sia/bpai/routes.hpp"
#include "sia/bpai/schema.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// Only the column name is quoted. The alias goes into the statement as it is, so it must be a
// literal from the code.
std::string col(const std::string& alias, const std::string& name) { return alias + "." + db::quote_ident(name); }

// Runs `body` on a borrowed session of the client's PEC and gives it back
// on every path.
Json com_sessao_pec(const std::string& cliente, const std::string& module,
                    const std::function<Json(pec::Cursor&)>& body) {
  // Read before anything is borrowed, so a client without a configured connection fails without
  // opening a session.
  const db::Row config = conexao_esus(cliente);
  std::unique_ptr<pec::Emprestada> sessao = pec::abrir(cliente, config, module);
  try {
    pec::Cursor cur = sessao->cursor();
    // The result has to own its data, because the session behind the cursor is closed on the next
    // line.
    Json out = body(cur);
    sessao->close();
    return out;
  } catch (...) {
    // An error while closing is swallowed here so that the caller receives the first failure,
    // rethrown below, and not the secondary one.
    try {
      sessao->close();
    } catch (const std::exception&) {
      // The session is gone already; nothing to give back.
    }
    throw;
  }
}

// The match clauses of the typed text: one per word in the searchable text,
// and the run of its digits in `codigo` when there are two or more.
std::string condicao_de_busca(const Json& query_text, const std::string& texto, const std::string& codigo,
                              db::Params& params) {
  // The clauses are joined with OR, so one matching word is enough. With one parameter already in
  // the list, "ubs 2269" gives %UBS% as $2 and %2269% as $3 on the text, then %2269% as $4 on the
  // code.
  std::vector<std::string> clausulas;
  for (const std::string& palavra : _search_tokens(query_text)) {
    // The value is pushed first, so the new size of the list is its own placeholder number,
    // counted from 1.
    params.emplace_back("%" + palavra + "%");
    clausulas.push_back("UPPER(" + texto + ") LIKE $" + std::to_string(params.size()));
  }
  // The digits come from the whole text and not word by word, so a code typed in pieces, such as
  // "0301 01", is still looked up as 030101. A single digit would match too many codes and is left
  // out.
  const std::string digitos = _only_digits(query_text);
  if (digitos.size() >= 2) {
    params.emplace_back("%" + digitos + "%");
    clausulas.push_back(codigo + " LIKE $" + std::to_string(params.size()));
  }
  // Without usable text there is no condition at all, and the search lists the first 50 rows in
  // its order.
  if (clausulas.empty()) return "";
  std::string out = " AND (";
  for (std::size_t i = 0; i < clausulas.size(); ++i) out += (i ? " OR " : "") + clausulas[i];
  return out + ")";
}

// A missing key and a null both read as empty text. The contains test is required because
// operator[] on a const object must not be given an absent key.
std::string texto_de(const Json& row, const char* key) {
  const Json& v = row.contains(key) ? row[key] : Json();
  return v.is_null() ? std::string() : common::strip(common::to_text(v));
}

}  // namespace

// Each client has a connection table of its own, named from its base suffix. Its existence is
// tested first so that a missing table and a missing row give different messages.
db::Row conexao_esus(const std::string& cliente) {
  const std::string table = _tabela_do_cliente("rl_integrador", db::safe_base_suffix(cliente));
  if (!_tabela_existe(table)) throw common::UserError("Tabela de conexão e-SUS não encontrada.");
  auto row = db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active, descricao FROM public." +
                               db::quote_ident(table) + " WHERE descricao = 'e-SUS APS' LIMIT 1");
  if (!row) throw common::UserError("Conexão e-SUS APS não encontrada.");
  return *row;
}

std::vector<std::string> _search_tokens(const Json& value) {
  const std::string s = common::strip(value.is_null() ? std::string() : common::to_text(value));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  // The root locale keeps the result independent of the server's language settings. Upper case is
  // needed because the words are compared with UPPER() of the column text.
  u.toUpper(icu::Locale::getRoot());
  std::string upper;
  u.toUTF8String(upper);
  std::vector<std::string> out;
  std::string atual;
  // Closes the current word. Length is counted in characters by skipping UTF-8 continuation bytes,
  // so a lone "É", two bytes long, is dropped as one character. Dropped pieces do not use up any
  // of the six places.
  const auto fecha = [&] {
    std::size_t n = 0;
    for (char c : atual) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (n >= 2 && out.size() < 6) out.push_back(atual);
    atual.clear();
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(upper.data());
  const auto len = static_cast<int32_t>(upper.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t inicio = i;
    UChar32 c;
    // Moves i past one whole character, so the bytes from inicio to i are copied together and a
    // multi-byte letter is never split. A negative c marks a malformed sequence, which stays in
    // the word.
    U8_NEXT(bytes, i, len, c);
    if (c >= 0 && common::is_space(static_cast<char32_t>(c))) {
      fecha();
    } else {
      atual.append(upper, static_cast<std::size_t>(inicio), static_cast<std::size_t>(i - inicio));
    }
  }
  // The last word has no white space after it to close it.
  fecha();
  return out;
}

std::string _esus_text_join(const std::string& alias, const std::vector<std::string>& columns,
                            const std::set<std::string>& available) {
  std::string out;
  for (const auto& c : columns) {
    if (!available.count(c)) continue;
    if (!out.empty()) out += " || ' ' || ";
    // Without COALESCE one null column would turn the whole concatenation null and the row could
    // never match.
    out += "COALESCE(" + col(alias, c) + "::TEXT, '')";
  }
  return out.empty() ? "''" : out;
}

std::set<std::string> _esus_columns(pec::Cursor& cursor, const std::string& table) {
  std::set<std::string> out;
  for (const auto& r : cursor
                           .execute("SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' "
                                    "AND table_name = $1",
                                    {table})
                           .fetchall()) {
    out.insert(r["column_name"].is_null() ? std::string() : r["column_name"].get<std::string>());
  }
  return out;
}

Json _search_esus_unidades(const std::string& cliente, const Json& query_text, const std::string& module) {
  const std::string co_ibge = routing::_client_co_ibge_by_base(Json(cliente));
  if (co_ibge.empty()) throw common::UserError("IBGE do cliente nao definido para pesquisar unidades.");
  const Json rows = com_sessao_pec(cliente, module, [&](pec::Cursor& cur) {
    const auto colunas = _esus_columns(cur, "tb_dim_unidade_saude");
    std::vector<std::string> faltam;
    // All the missing columns are collected before throwing, so one message names them together.
    for (const char* c : {"co_seq_dim_unidade_saude", "no_unidade_saude", "nu_cnes"}) {
      if (!colunas.count(c)) faltam.push_back(c);
    }
    if (!faltam.empty()) {
      std::string nomes;
      for (std::size_t i = 0; i < faltam.size(); ++i) nomes += (i ? ", " : "") + faltam[i];
      throw common::UserError("Tabela tb_dim_unidade_saude sem coluna(s): " + nomes);
    }
    const std::string k = col("u", "co_seq_dim_unidade_saude"), c = col("u", "nu_cnes"), n = col("u", "no_unidade_saude");
    const std::string texto = _esus_text_join("u", {"ds_filtro", "no_unidade_saude", "nu_cnes"}, colunas);
    // The statement below names the municipality as $1, so it must be the first entry; the search
    // words follow from $2.
    db::Params params = {co_ibge};
    // A null validity mark counts as valid, and where the column does not exist no row is filtered
    // by it.
    const std::string validade =
        colunas.count("st_registro_valido") ? " AND COALESCE(" + col("u", "st_registro_valido") + ", 1) = 1" : "";
    const std::string busca = condicao_de_busca(query_text, texto, c + "::TEXT", params);
    // EXISTS keeps only units registered at an address in the client's municipality. For equal
    // name and CNES the highest key comes first, which decides the row that survives the duplicate
    // check below. That check runs after LIMIT 50, so the answer may hold fewer units.
    const std::string sql =
        "SELECT " + k + "::BIGINT AS id, " + c + "::TEXT AS cnes, " + n + "::TEXT AS nome FROM public.tb_dim_unidade_saude u "
        "WHERE COALESCE(" + c + "::TEXT, '') <> '' AND COALESCE(" + n + "::TEXT, '') <> '' AND EXISTS (SELECT 1 FROM "
        "public.tb_unidade_saude us_scope INNER JOIN public.tb_localidade loc_scope ON loc_scope.co_localidade = "
        "us_scope.co_localidade_endereco AND loc_scope.co_ibge::TEXT = $1 WHERE us_scope.nu_cnes::TEXT = " + c +
        "::TEXT)" + validade + busca + " ORDER BY " + n + " ASC, " + c + " ASC, " + k + " DESC LIMIT 50";
    Json out = Json::array();
    for (auto& r : cur.execute(sql, params).fetchall()) out.push_back(std::move(r));
    return out;
  });
  Json out = Json::array();
  std::set<std::string> vistos;
  for (const Json& r : rows) {
    const std::string cnes = texto_de(r, "cnes"), nome = texto_de(r, "nome");
    std::string id = texto_de(r, "id");
    if (id == "0") id.clear();
    // The first row of each CNES wins. A row without id is skipped before the insert, so it does
    // not claim its CNES. The "id:" key serves a CNES made of spaces, which passes the SQL test
    // but is empty once stripped.
    if (id.empty() || !vistos.insert(cnes.empty() ? "id:" + id : cnes).second) continue;
    out.push_back({{"id", id},
                   {"text", cnes.empty() ? nome : cnes + " - " + nome},
                   {"cnes", cnes},
                   {"nome", nome},
                   {"co_seq_dim_unidade_saude", id}});
  }
  return out;
}

Json _search_esus_procedimentos(const std::string& cliente, const Json& query_text, const std::string& module) {
  const Json rows = com_sessao_pec(cliente, module, [&](pec::Cursor& cur) {
    const auto colunas = _esus_columns(cur, "tb_dim_procedimento");
    if (!colunas.count("co_proced")) throw common::UserError("Tabela tb_dim_procedimento sem coluna co_proced.");
    const std::string codigo = "REGEXP_REPLACE(COALESCE(" + col("p", "co_proced") + "::TEXT, ''), '[^0-9]', '', 'g')";
    // Rows that share a code are merged, and the lowest key stands for them; without the column
    // the key is null.
    const std::string chave = colunas.count("co_seq_dim_procedimento")
                                  ? "MIN(" + col("p", "co_seq_dim_procedimento") + "::BIGINT)"
                                  : std::string("NULL::BIGINT");
    // The name is the first non-blank one in this order of columns, limited to those that exist.
    std::string nome;
    for (const char* c : {"ds_proced", "no_procedimento", "ds_procedimento", "no_proced", "ds_filtro"}) {
      if (colunas.count(c)) nome += std::string(nome.empty() ? "" : ", ") + "NULLIF(TRIM(" + col("p", c) + "::TEXT), '')";
    }
    nome = nome.empty() ? std::string("''") : "COALESCE(" + nome + ", '')";
    const std::string texto = _esus_text_join(
        "p", {"co_proced", "ds_filtro", "ds_proced", "no_procedimento", "ds_procedimento", "no_proced"}, colunas);
    db::Params params;
    const std::string busca = condicao_de_busca(query_text, texto, codigo, params);
    // GROUP BY already leaves one row per code, so no duplicate check follows as it does for
    // units.
    const std::string sql = "SELECT " + chave + " AS co_seq_dim_procedimento, " + codigo + " AS co_proced, MAX(" + nome +
                            ") AS no_procedimento FROM public.tb_dim_procedimento p WHERE " + codigo +
                            " ~ '^[0-9]{10}$'" + busca + " GROUP BY " + codigo + " ORDER BY MAX(" + nome + ") ASC, " +
                            codigo + " ASC LIMIT 50";
    Json out = Json::array();
    for (auto& r : cur.execute(sql, params).fetchall()) out.push_back(std::move(r));
    return out;
  });
  Json out = Json::array();
  for (const Json& r : rows) {
    const std::string codigo = texto_de(r, "co_proced"), nome = texto_de(r, "no_procedimento");
    // The id given to the caller is the ten-digit code, not the dimension key, which may be null.
    out.push_back({{"id", codigo},
                   {"text", nome.empty() ? codigo : codigo + " - " + nome},
                   {"co_proced", codigo},
                   {"co_seq_dim_procedimento", r.contains("co_seq_dim_procedimento") ? r["co_seq_dim_procedimento"] : Json()},
                   {"no_procedimento", nome}});
  }
  return out;
}

}  // namespace quorvel::sia
