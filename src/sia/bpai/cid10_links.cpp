/*
 * Stored links are matched to production through a shared key of patient document, professional,
 * procedure and day, with each part normalised before it is compared. Generation loads the links
 * of a unit and period into maps, then looks up each production row there and writes the code
 * found into it. Screens go the other way: they list a month's links, then keep the ones that a
 * PEC production query for the user's teams also returns. A scoped change first runs that same
 * check for its single link and updates only if the link survives it. The table name comes from
 * the schema step that opens each database function, so that call has to stay ahead of the SQL.
 */
#include "sia/bpai/cid10_links.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "pec/connect_params.hpp"
#include "routing/team_lists.hpp"
#include "sia/bpai/cid10.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/bpai/log.hpp"
#include "sia/bpai/pec_search.hpp"
#include "sia/bpai/production_query.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/catalogue/store.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// Shared by the month listing and by the RETURNING of the update, so both give items of the same
// shape. The id leaves as text, which the scoped update relies on when it compares ids. Dates are
// cut to their first ten characters before the cast, so a time part after the day has no effect.
constexpr const char* SELECT_VINCULO =
    "id::TEXT AS id, cliente, cpf, cns, profissional, procedimento, cid10, cid10_normalizado, "
    "TO_CHAR((SUBSTRING(data_atendimento::TEXT FROM 1 FOR 10))::date, 'DD/MM/YYYY') AS data_atendimento_br, "
    "SUBSTRING(data_atendimento::TEXT FROM 1 FOR 10) AS data_atendimento, "
    "TO_CHAR(updated_at, 'DD/MM/YYYY HH24:MI') AS updated_at_br";

std::string texto(const Json& v) { return falso(v) ? std::string() : common::to_text(v); }

const Json& do_form(const Json& form, const char* k) { return campo_de(form, k); }

// The PEC connection of the listing, from the client's connection row as it
// stands (an inactive row is read all the same, like the page's unit and
// procedure searches), with the network parameters of the listing's module.
Json conexao_pec(const std::string& cliente) {
  const Json row = conexao_esus(cliente);
  // An absent or empty column takes the fallback given, so the map always has every connection key
  // as text.
  const auto ou = [&](const char* k, const char* vazio) {
    const std::string v = texto(campo_de(row, k));
    return v.empty() ? std::string(vazio) : v;
  };
  Json m = Json::object();
  m["host"] = ou("host", "localhost");
  m["port"] = common::whole_number(campo_de(row, "port")).value_or(5432);
  m["dbname"] = ou("dbname", "");
  m["user"] = ou("username", "");
  m["password"] = ou("password", "");
  m["sslmode"] = ou("sslmode", "prefer");
  m["connect_timeout"] = 10;
  m["_cliente"] = cliente;
  pec::com_parametros_de_rede(m, "cid10_conferencia");
  return m;
}

// Gives 0 for whatever is not a plain whole number: "+7" gives 7, while "7.0", "7a", a lone "-"
// and a number too large for long long give 0. _scoped_sia_cid10 refuses 0 for the year, the month
// and the unit, so a bad field ends as a refusal there and not as a parsing error.
long long form_int(const Json& form, const char* k) {
  const Json& v = do_form(form, k);
  if (falso(v) || (v.is_array() && v.empty())) return 0;
  const std::string s = common::strip(common::to_text(v));
  if (s.empty()) return 0;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return 0;
  }
}

// Digits only, with at least one that is not zero: "7" and "007" pass, "0", "-7" and "" do not. It
// looks at characters alone and sets no limit on length.
bool id_positivo(const std::string& s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return s.find_first_not_of('0') != std::string::npos;
}

// The links that apply to one unit of one client: those the client posted
// under the unit's name ($1 the client's base suffix, $2 the unit's key).
// Generation applies exactly these, and the BPA-I page lists them.
constexpr const char* DO_CLIENTE_E_UNIDADE = "base = $1 AND cliente = $2";

// Takes the last day from the compact end date of the month: 20240229 % 100 is 29. A month's last
// day has two digits, so the result can be appended to YYYYMM without padding.
std::string dias_do_mes(long long ano, long long mes) {
  return std::to_string(competencia_bounds(static_cast<int>(ano), static_cast<int>(mes)).end_raw % 100);
}

}  // namespace

MapaCid10 carregar_mapa_cid10_vinculos(const std::string& base, const Json& unidade, const Json& start_raw,
                                       const Json& end_raw, const std::vector<std::string>& procedimentos) {
  // Both dates are converted before any database work, so a bad one throws even when the unit is
  // empty.
  const std::string inicio = raw_yyyymmdd_to_date(start_raw), fim = raw_yyyymmdd_to_date(end_raw);
  const std::string sufixo = db::safe_base_suffix(base);
  const std::string escopo = normalizar_cliente_vinculo(unidade.is_null() ? Json("") : unidade);
  MapaCid10 mapa;
  const std::string table = _ensure_bpai_cid10_table();
  if (escopo.empty()) return mapa;  // no unit, no link
  Json codigos = Json::array();
  for (const auto& p : procedimentos) codigos.push_back(p);
  // $6 tells whether a procedure list was given. When it is false the NOT makes the whole
  // condition true and $5 is ignored; without the flag, an empty list would match no link at all.
  // The newest-first order matters to the map filling below.
  const db::Rows rows = db::fetch_all(
      "SELECT cliente, cpf, cns, profissional_norm, procedimento, cid10, cid10_normalizado, "
      "TO_CHAR(data_atendimento, 'YYYYMMDD') AS data_key FROM public." + db::quote_ident(table) + " WHERE " +
          DO_CLIENTE_E_UNIDADE + " AND data_atendimento BETWEEN $3::date AND $4::date "
          "AND (NOT $6::BOOLEAN OR procedimento IN (SELECT JSONB_ARRAY_ELEMENTS_TEXT($5::JSONB))) "
          "ORDER BY updated_at DESC, id DESC",
      {sufixo, escopo, inicio, fim, db::json_param(codigos), !procedimentos.empty()});
  for (const auto& r : rows) {
    const std::string data = texto(r["data_key"]);
    const std::string prof = normalizar_profissional_lookup(r["profissional_norm"]);
    const std::string proc = only_digits(r["procedimento"]);
    const std::string cid = normalize_cid(texto(r["cid10_normalizado"]).empty() ? r["cid10"] : r["cid10_normalizado"]);
    // A link missing any part of the key is dropped, so an empty professional or procedure here
    // can never pair with an equally empty one in a production row.
    if (prof.empty() || proc.empty() || cid.empty() || data.empty()) continue;
    const std::string cpf = only_digits(r["cpf"]), cns = only_digits(r["cns"]);
    // emplace keeps the entry already present, and rows come newest first, so the most recently
    // updated link wins among duplicates. If M545 was saved today and J069 yesterday for the same
    // key, M545 stays. Changing the ORDER BY or using operator[] would reverse this. A link with
    // both documents enters both maps.
    if (cpf.size() == 11) mapa.cpf.emplace(ChaveCid10{cpf, prof, proc, data}, cid);
    if (cns.size() == 15) mapa.cns.emplace(ChaveCid10{cns, prof, proc, data}, cid);
  }
  return mapa;
}

// Changes the caller's rows and returns the same vector. Each row gets the flag, but `cid` is
// overwritten only on a match, so a row without a link keeps the code it had. An empty vector
// returns at once, before the dates are checked.
std::vector<Json>& aplicar_cid10_vinculado(const std::string& base, const Json& unidade, std::vector<Json>& rows,
                                           const Json& start_raw, const Json& end_raw,
                                           const std::vector<std::string>& procedimentos) {
  if (rows.empty()) return rows;
  const MapaCid10 mapa = carregar_mapa_cid10_vinculos(base, unidade, start_raw, end_raw, procedimentos);
  long total = 0;
  for (Json& row : rows) {
    const std::string cpf = only_digits(campo_de(row, "cpf_pcnte")), cns = only_digits(campo_de(row, "cnspac"));
    std::vector<std::string> codigos;
    const std::string pa = only_digits(campo_de(row, "pa")), original = only_digits(campo_de(row, "pa_original"));
    if (!pa.empty()) codigos.push_back(pa);
    // Both codes are tried, the current one first, so a link posted under the original procedure
    // still applies after the row's code was replaced.
    if (!original.empty() && original != pa) codigos.push_back(original);
    const std::string prof = normalizar_profissional_lookup(campo_de(row, "no_profissional"));
    const std::string data = date_yyyymmdd(campo_de(row, "dtaten"));
    std::string achado;
    const auto procurar = [&](const std::map<ChaveCid10, std::string>& sub, const std::string& doc) {
      for (const auto& c : codigos) {
        auto it = sub.find(ChaveCid10{doc, prof, c, data});
        if (it != sub.end() && !it->second.empty()) return it->second;
      }
      return std::string();
    };
    // CPF has priority; the CNS map is consulted only when the CPF is not 11 digits or found
    // nothing.
    if (cpf.size() == 11) achado = procurar(mapa.cpf, cpf);
    if (achado.empty() && cns.size() == 15) achado = procurar(mapa.cns, cns);
    if (!achado.empty()) {
      row["cid"] = achado;
      row["cid_vinculado_bpai"] = true;
      ++total;
    } else {
      row["cid_vinculado_bpai"] = false;
    }
  }
  bpai_log()->info("CID-10 BPA-I vinculados à consulta e-SUS: {}/{}", total, rows.size());
  return rows;
}

// Keeps ASCII letters, digits and dots in upper case, then searches the text without its dots.
// "m54.5" gives ("M54.5", "M545"). The pattern is searched for, not matched against the whole, so
// "CID: J06.9" gives ("CIDJ06.9", "J069"): the stored text keeps the extra letters while the code
// is clean. With no code inside, both parts are empty, which the update treats as a refusal.
std::pair<std::string, std::string> _normalize_bpai_cid10(const Json& value) {
  const std::string s = texto(value);
  std::string guardado;
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') {
      guardado.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  std::string busca;
  for (char c : guardado) {
    if (c != '.') busca.push_back(c);
  }
  static const std::regex padrao("[A-Z][0-9]{2}[A-Z0-9]?");
  std::smatch m;
  if (!std::regex_search(busca, m, padrao)) return {"", ""};
  return {guardado.substr(0, 20), m.str().substr(0, 4)};
}

Json _list_bpai_cid10_competencia(const std::string& base, const Json& unidade_nome, long long ano, long long mes,
                                  const std::optional<std::string>& row_id) {
  const std::string table = _ensure_bpai_cid10_table();
  const std::string u = common::strip(texto(unidade_nome));
  const std::string n = normalizar_cliente_vinculo(Json(u));
  if (u.empty() || n.empty()) throw common::UserError("Nome da unidade de saude nao informado.");
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12) throw common::UserError("Competencia invalida.");
  const auto dois = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // The month is a half-open range of ISO dates, whose text order equals date order. February 2024
  // runs from 2024-02-01 up to but not including 2024-03-01; December ends at the first of January
  // of the next year. No last day has to be worked out.
  const std::string f = std::to_string(ano) + "-" + dois(mes) + "-01";
  const std::string l = mes == 12 ? std::to_string(ano + 1) + "-01-01" : std::to_string(ano) + "-" + dois(mes + 1) + "-01";
  db::Params params{db::safe_base_suffix(base), n, f, l};
  std::string extra;
  if (row_id) {
    if (!id_positivo(*row_id)) throw common::UserError("Registro invalido para alteracao.");
    // The id must be the fifth parameter, since the extra condition names it as $5. The unit and
    // month conditions stay in force, so an id from another unit or month gives an empty listing,
    // not an error.
    params.emplace_back(std::stoll(*row_id));
    extra = " AND id = $5";
  }
  const db::Rows rows = db::fetch_all(
      std::string("SELECT ") + SELECT_VINCULO + " FROM public." + db::quote_ident(table) + " WHERE " +
          DO_CLIENTE_E_UNIDADE + " AND SUBSTRING(data_atendimento::TEXT FROM 1 FOR 10) >= $3 AND "
          "SUBSTRING(data_atendimento::TEXT FROM 1 FOR 10) < $4" + extra +
          " ORDER BY (SUBSTRING(data_atendimento::TEXT FROM 1 FOR 10))::date DESC, profissional, procedimento, id DESC",
      params);
  Json items = Json::array();
  for (const auto& r : rows) items.push_back(r);
  return {{"table", table}, {"competencia", dois(mes) + "/" + std::to_string(ano)}, {"unidade_nome", u},
          {"total", items.size()}, {"items", items}};
}

Json _list_bpai_cid10_sem_cliente() {
  _ensure_bpai_cid10_table();
  const std::string table = std::string("public.") + db::quote_ident(BPAI_CID10_SEM_CLIENTE_TABLE);
  const auto total = db::fetch_one("SELECT COUNT(*) AS total FROM " + table);
  const db::Rows rows = db::fetch_all(
      "SELECT id::TEXT AS id, cliente, profissional, procedimento, cid10, "
      "TO_CHAR(data_atendimento, 'DD/MM/YYYY') AS data_atendimento_br, "
      "TO_CHAR(afastado_em, 'DD/MM/YYYY HH24:MI') AS afastado_em_br FROM " + table +
      " ORDER BY data_atendimento DESC, id DESC LIMIT " + std::to_string(CID10_SEM_CLIENTE_LISTADOS));
  Json items = Json::array();
  for (const auto& r : rows) items.push_back(r);
  // The total counts the whole table, while the items stop at the limit, so the total can be
  // larger than the list.
  return {{"table", BPAI_CID10_SEM_CLIENTE_TABLE}, {"total", total ? (*total)["total"] : Json(0)}, {"items", items}};
}

// Finds the link by id alone and checks neither client nor unit; _update_scoped_sia_cid10 does
// that before calling it. Both CID columns and the update time change together, which also makes
// this link the preferred one among duplicates when the map is next loaded.
Json _update_bpai_cid10(const Json& id_value, const Json& cid10) {
  const std::string table = _ensure_bpai_cid10_table();
  const std::string s = common::strip(falso(id_value) ? std::string("0") : common::to_text(id_value));
  long long id = 0;
  if (id_positivo(s)) {
    // id_positivo accepts digit strings of any length, so stoll can still throw; the id then falls
    // to 0 and is refused below.
    try {
      id = std::stoll(s);
    } catch (const std::exception&) {
      id = 0;
    }
  }
  if (id <= 0) throw common::UserError("Registro invalido para alteracao.");
  const auto [guardado, codigo] = _normalize_bpai_cid10(cid10);
  if (codigo.empty()) throw common::UserError("CID-10 invalido. Informe no formato A00, A00.0 ou equivalente.");
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("UPDATE public." + db::quote_ident(table) +
                    " SET cid10 = $1, cid10_normalizado = $2, updated_at = CURRENT_TIMESTAMP WHERE id = $3 RETURNING " +
                    SELECT_VINCULO,
                {guardado, codigo, id});
    // RETURNING gives no row when the id does not exist, and that is how a missing link is told
    // from a change that was made.
    row = cur.fetchone();
  });
  if (!row) throw common::UserError("Registro CID-10 BPA-I nao encontrado.");
  return *row;
}

// Starts from the unit's stored links and keeps those with a matching production row, so it can
// only shorten the listing. With a target id, the listing and the production query are narrowed to
// that one link.
Json _scoped_sia_cid10(const std::string& cliente, const Json& form, const Json& context, const std::string& module,
                       const std::optional<std::string>& target_id) {
  const long long ano = form_int(form, "ano"), mes = form_int(form, "mes"), unidade_id = form_int(form, "unidade_id");
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12 || unidade_id <= 0) {
    throw common::UserError("Informe unidade e competencia para consultar os vinculos de CID.");
  }
  Json db_esus = conexao_pec(cliente);
  const std::string co_ibge = routing::_client_co_ibge_by_base(Json(cliente));
  const UnidadeSelecionada unidade = get_unidade_selecionada(db_esus, unidade_id, co_ibge);
  const std::string c = std::to_string(ano) + (mes < 10 ? "0" : "") + std::to_string(mes);
  const std::string instrumento = module == "bpai" ? "02" : "09";
  std::set<std::string> elegiveis_;
  {
    // One snapshot covers both the availability check and the reading of the eligible set. Its
    // block ends before the production query, and the set is declared outside so that it outlives
    // it.
    Snapshot pin(cliente);
    if (!catalogo_disponivel(cliente, c, instrumento)) {
      throw common::UserError("Catalogo do SIA indisponivel para a competencia " + c +
                              ". Use Buscar do DATASUS ou Enviar pacote BDSIA (.exe) antes de consultar ou editar os CID-10.");
    }
    elegiveis_ = elegiveis(cliente, c, instrumento);
  }
  Json listing = _list_bpai_cid10_competencia(cliente, unidade.nome, ano, mes, target_id);
  // With no links there is nothing to confirm, so the production query is skipped.
  if (listing["items"].empty()) {
    listing["total"] = 0;
    return listing;
  }
  ConsultaProducao q;
  q.cmp_value = c;
  q.unidade_id = unidade_id;
  q.unidade_cnes = unidade.cnes;
  q.co_ibge = co_ibge;
  // The team restriction enters here, through the production query: links are not filtered by team
  // themselves, they drop out because no returned row supports them.
  q.allowed_team_ines = auth::allowed_team_ines(context.is_object() ? context : Json::object());
  if (!target_id) {
    // For 202402 the period is 20240201 to 20240229.
    q.start_raw = std::stoll(c + "01");
    q.end_raw = std::stoll(c + dias_do_mes(ano, mes));
  } else {
    const Json& t = listing["items"][0];
    const std::string d = date_yyyymmdd(t["data_atendimento"]);
    DocumentosPaciente docs{only_digits(t["cpf"]), only_digits(t["cns"])};
    const std::string proc = only_digits(t["procedimento"]);
    // A single link must have a day inside the requested month, at least one document and a
    // ten-digit procedure. These narrow the query to one day, one procedure and one patient, so a
    // missing part is refused instead of widening the search.
    if (d.size() != 8 || d.substr(0, 6) != c || (docs.cpf.empty() && docs.cns.empty()) || proc.size() != 10) {
      throw common::UserError("Vinculo CID sem origem individual identificavel na competencia.");
    }
    q.start_raw = q.end_raw = std::stoll(d);
    q.procedimentos_considerar = {proc};
    q.patient_documents = docs;
  }
  // The first element says which document the number is, so a CPF can only confirm a CPF and a CNS
  // only a CNS.
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> autorizadas;
  for (const Json& r : query_esus_rows(db_esus, q)) {
    // The original procedure is preferred and the current one is used only when it is empty. The
    // catalogue check and the key both use the code chosen here.
    std::string proc = only_digits(campo_de(r, "pa_original"));
    if (proc.empty()) proc = only_digits(campo_de(r, "pa"));
    if (!elegiveis_.count(proc)) continue;
    const std::string prof = normalizar_profissional_lookup(campo_de(r, "no_profissional"));
    const std::string data = date_yyyymmdd(campo_de(r, "dtaten"));
    // One production row can add two entries, one per document it has.
    for (const auto& [kind, key] : {std::pair{"cpf", "cpf_pcnte"}, std::pair{"cns", "cnspac"}}) {
      const std::string v = only_digits(campo_de(r, key));
      if (!v.empty()) autorizadas.emplace(kind, v, prof, proc, data);
    }
  }
  Json mantidos = Json::array();
  for (const Json& l : listing["items"]) {
    const std::string prof = normalizar_profissional_lookup(l["profissional"]);
    const std::string proc = only_digits(l["procedimento"]);
    const std::string data = date_yyyymmdd(l["data_atendimento"]);
    bool ok = false;
    for (const char* kind : {"cpf", "cns"}) {
      const std::string v = only_digits(l[kind]);
      // One matching document is enough, since a link or a production row may carry only one of
      // the two. Empty documents never count as a match.
      ok = ok || (!v.empty() && autorizadas.count({kind, v, prof, proc, data}));
    }
    if (ok) mantidos.push_back(l);
  }
  // The count has to be taken before the move on the next line, which leaves the array without its
  // items.
  listing["total"] = mantidos.size();
  listing["items"] = std::move(mantidos);
  return listing;
}

Json _update_scoped_sia_cid10(const std::string& cliente, const Json& form, const Json& context,
                              const std::string& module) {
  // An absent or null id becomes empty text and is refused before any query.
  const std::string r = form.contains("id") && !form["id"].is_null() ? common::to_text(form["id"]) : std::string();
  if (!id_positivo(r)) throw common::UserError("Registro invalido para alteracao.");
  const Json listing = _scoped_sia_cid10(cliente, form, context, module, r);
  bool achou = false;
  // Ids are compared as text against the form's own spelling: "007" finds link 7 in the query, but
  // "7" differs from "007", so the change is refused.
  for (const Json& item : listing["items"]) achou = achou || common::to_text(item["id"]) == r;
  if (!achou) throw common::UserError("Vinculo CID fora da base, unidade, competencia ou equipes autorizadas.");
  // Reached only once the link was confirmed for this client, unit, month and teams; moving the
  // update earlier would bypass that check.
  return _update_bpai_cid10(r, campo_de(form, "cid10"));
}

}  // namespace quorvel::sia
