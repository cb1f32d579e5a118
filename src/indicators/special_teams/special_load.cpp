/*
 * Reads the per-person rows of a special-team report from the PEC database and shapes them like
 * rows of the care-line table. ler_quadrimestre finds the active teams of the report's family,
 * turns the requested months into closing days and has ler_competencia run the person query for
 * one month at a time. montar_linha then converts a result record into a full row, filling columns
 * the query does not supply with fixed values. The rows are returned as JSON, and nothing is
 * written here.
 */
#include "indicators/special_teams/special_load.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "common/text.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/special_teams/integral_hook.hpp"
#include "indicators/special_teams/person_query.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

const char* const SQL_EQUIPES_DO_TIPO =
    "SELECT DISTINCT TRIM(e.nu_ine::TEXT) AS nu_ine FROM tb_equipe e "
    "JOIN tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe "
    "WHERE e.st_ativo = 1 AND TRIM(t.nu_ms::TEXT) = $1 AND TRIM(COALESCE(e.nu_ine::TEXT, '')) <> '' "
    "ORDER BY nu_ine ASC";

namespace {

// Today in the process's local time zone. tm counts years from 1900 and months from 0, hence the
// two offsets.
Dia hoje_local() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                        day{static_cast<unsigned>(tm.tm_mday)}};
}

// stoi stops quietly at the first character that is not a digit, so "1x" would read as 1;
// comparing the length used rejects it.
int inteiro_do_texto(const std::string& s) {
  std::size_t usado = 0;
  const int v = std::stoi(s, &usado);
  if (usado != s.size()) throw std::invalid_argument("Competência inválida: " + s);
  return v;
}

// Fractions are cut toward zero and text is read up to its first non-digit, so 12.7 and "12.7"
// both give 12. Null, other types and text without a leading number give `padrao`.
long long inteiro(const Json& v, long long padrao) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
      return padrao;
    }
  }
  return padrao;
}

// Accepts the database's text forms "t" and "true"; other text and null count as false.
bool booleano(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    return s == "t" || s == "true";
  }
  return false;
}

// A missing key reads as null. operator[] on a const object must not be used for a key that may be
// absent.
Json valor(const Json& registro, const char* chave) {
  const auto it = registro.find(chave);
  return it == registro.end() ? Json(nullptr) : *it;
}

// Two forms exist: "%Y-%m" gives 2024-02, and any other `forma` gives 02/2024.
std::string formatar(const Dia& d, const char* forma) {
  char buf[16];
  if (std::string_view(forma) == "%Y-%m")
    std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
  else
    std::snprintf(buf, sizeof buf, "%02u/%04d", static_cast<unsigned>(d.month()), static_cast<int>(d.year()));
  return buf;
}

}  // namespace

// Both readers call this first, so a key without a family fails before any query.
std::string familia_do_relatorio(std::string_view chave) {
  const auto f = familia_da_chave(chave);
  if (!f || f->empty()) throw std::invalid_argument(std::string(chave) + " não é um indicador da eAPP nem da eCR");
  return *f;
}

std::vector<std::string> equipes_do_tipo(pec::Cursor& cur, std::string_view familia) {
  // at() throws std::out_of_range for a family without a team type.
  const std::string& tipo = TIPO_MS().at(std::string(familia));
  cur.execute(SQL_EQUIPES_DO_TIPO, {tipo});
  std::vector<std::string> ines;
  for (const auto& r : cur.fetchall()) {
    const Json& v = r["nu_ine"];
    if (v.is_string() && !v.get<std::string>().empty()) ines.push_back(v.get<std::string>());
  }
  return ines;
}

std::vector<Dia> fim_das_competencias(const std::vector<std::string>& competencias, std::optional<Dia> hoje) {
  const Dia ref = hoje ? *hoje : hoje_local();
  // The set drops repeated months and puts them in text order, which for "YYYY-MM" is also date
  // order.
  const std::set<std::string> distintas(competencias.begin(), competencias.end());
  std::vector<Dia> out;
  for (const auto& c : distintas) {
    if (c.size() < 7) throw std::invalid_argument("Competência inválida: " + c);
    const int ano = inteiro_do_texto(c.substr(0, 4));
    const int mes = inteiro_do_texto(c.substr(5, 2));
    if (mes < 1 || mes > 12) throw std::invalid_argument("Competência inválida: " + c);
    const Dia primeiro{year{ano}, month{static_cast<unsigned>(mes)}, day{1}};
    // A month is dropped when its first day is after the reference date. With 2024-03-10,
    // "2024-03" stays and closes on 2024-03-31, while "2024-04" is left out.
    if (sys_days{primeiro} > sys_days{ref}) continue;
    out.push_back(fim_do_mes(ano, mes));
  }
  return out;
}

// Expects the column names of the person query (`ca`, `pa`, `saiu`, `elegivel` and so on); a
// missing one reads as null and becomes 0, false or null according to its column.
Json montar_linha(const std::string& quad, const std::string& chave, std::string_view familia, const Dia& fim,
                  const Json& registro, const std::optional<Dia>& hoje) {
  long long maximo = inteiro(valor(registro, "max_pontos"), 0);
  // A missing or zero maximum becomes 100, which also keeps the percentage below from dividing by
  // zero.
  if (maximo == 0) maximo = 100;
  const long long pontos = inteiro(valor(registro, "pontos"), 0);
  Json extra = valor(registro, "extra");
  // `extra` may arrive as JSON text. Empty text gives an empty object, malformed text throws, and
  // a value that is not an object is replaced by an empty one.
  if (extra.is_string()) {
    const auto texto = extra.get<std::string>();
    extra = texto.empty() ? Json::object() : quorvel::json::parse_or_throw(texto);
  }
  if (!extra.is_object()) extra = Json::object();
  Json detalhes = extra;
  // Set after the copy, so the maximum used for the percentage replaces any `max_pontos` inside
  // `extra`.
  detalhes["max_pontos"] = maximo;
  const auto* rel = relatorio_especial(chave);
  const bool saiu = booleano(valor(registro, "saiu"));

  Json l = Json::object();
  l["quadrimestre"] = quad;
  l["report"] = chave;
  l["report_label"] = rel ? Json(rel->titulo) : Json(nullptr);
  l["competencia"] = formatar(fim, "%Y-%m");
  l["competencia_label"] = formatar(fim, "%m/%Y");
  l["mes"] = static_cast<unsigned>(fim.month());
  l["ano"] = static_cast<int>(fim.year());
  l["competencia_fim"] = iso(fim);
  l["order_by"] = inteiro(valor(registro, "ordem"), 0);
  for (const char* k : {"co_fat_cidadao_pec", "co_cidadao", "no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao",
                        "dt_nascimento", "idade", "ds_sexo", "nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe",
                        "nu_micro_area"})
    l[k] = valor(registro, k);
  l["tipo_equipe"] = TIPO_MS().at(std::string(familia));
  for (const char* letra : {"a", "b", "c", "d", "e"}) {
    l[std::string("count_") + letra] = inteiro(valor(registro, (std::string("c") + letra).c_str()), 0);
    l[std::string("pratica_") + letra + "_ok"] = booleano(valor(registro, (std::string("p") + letra).c_str()));
  }
  // The query supplies practices a to e; f to i are filled in so that the row has the same columns
  // as other care-line rows.
  for (const char* letra : {"f", "g", "h", "i"}) {
    l[std::string("count_") + letra] = 0;
    l[std::string("pratica_") + letra + "_ok"] = false;
  }
  l["count_visitas_distintas"] = 0;
  l["visitas_intervalo_dias"] = 0;
  for (const char* letra : {"a", "b", "c", "d", "e", "f"}) l[std::string("pratica_") + letra + "_dispensada"] = false;
  // Must follow the loop, which has just set this flag to false with the others.
  l["pratica_d_dispensada"] = booleano(valor(registro, "pd_disp"));
  for (const char* k : {"faixa_c7_9_14", "faixa_c7_14_69", "faixa_c7_25_64", "faixa_c7_50_69"}) l[k] = false;
  l["tem_cadastro_individual"] = true;
  // One source flag feeds two columns: a person who left has cadastro_sem_saida false and
  // mudou_territorio true.
  l["cadastro_sem_saida"] = !saiu;
  l["vinculado_equipe_valida"] = true;
  l["fora_area"] = booleano(valor(registro, "fora_area"));
  l["mudou_territorio"] = saiu;
  l["obito"] = booleano(valor(registro, "obito"));
  l["elegivel_indicador"] = booleano(valor(registro, "elegivel"));
  l["motivo_inelegibilidade"] = valor(registro, "motivo");
  l["pontos"] = pontos;
  // Rounds to two decimals by scaling: 25 of 30 points is 83.333, scaled 8333.3, rounded 8333,
  // stored as 83.33.
  l["percentual"] = std::round(100.0 * static_cast<double>(pontos) / static_cast<double>(maximo) * 100.0) / 100.0;
  l["detalhes"] = detalhes;
  // Runs last because para_a_linha receives the finished row, flags and `detalhes` included. An
  // empty record adds no key.
  const auto integral = para_a_linha(chave, l, hoje ? std::optional<std::string>(iso(*hoje)) : std::nullopt);
  if (integral && !integral->is_null() && !integral->empty()) l["detalhes"]["integral"] = *integral;
  return l;
}

std::vector<Json> ler_competencia(pec::Cursor& cur, const std::string& chave, const Dia& fim,
                                  const std::vector<std::string>& ines) {
  const std::string familia = familia_do_relatorio(chave);
  const BoundSql q = bind_named(sql_pessoas(familia, chave), parametros(familia, fim, Json(ines)));
  cur.execute(q.sql, q.params);
  std::vector<Json> out;
  // The quadrimestre is left empty here and set by ler_quadrimestre; a direct caller has to set
  // it.
  for (const auto& r : cur.fetchall()) out.push_back(montar_linha("", chave, familia, fim, r));
  return out;
}

Json ler_quadrimestre(pec::Cursor& cur, const std::string& quad, const std::string& chave,
                      const std::vector<std::string>& competencias, std::optional<Dia> hoje) {
  const std::string familia = familia_do_relatorio(chave);
  const auto ines = equipes_do_tipo(cur, familia);
  Json linhas = Json::array();
  // Without teams no person query runs, and the result keeps its shape with empty lists and a
  // count of 0.
  if (!ines.empty())
    for (const auto& fim : fim_das_competencias(competencias, hoje))
      for (auto& l : ler_competencia(cur, chave, fim, ines)) {
        l["quadrimestre"] = quad;
        linhas.push_back(std::move(l));
      }
  return {{"linhas", std::move(linhas)}, {"equipes", ines.size()}, {"ines", ines}};
}

}  // namespace quorvel::indicators
