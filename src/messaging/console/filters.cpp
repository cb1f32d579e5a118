#include "messaging/console/filters.hpp"

#include <algorithm>
#include <cstdio>

#include "common/search_text.hpp"
#include "common/user_error.hpp"
#include "messaging/console/values.hpp"
#include "platform/ascii.hpp"
#include "settings/local_time.hpp"

namespace quorvel::messaging {

using json = nlohmann::ordered_json;

namespace {

std::string value_text(const json& params, const char* key) {
  if (!params.is_object() || !params.contains(key)) return "";
  return detail::console_text(params[key]);
}

std::string day_text(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

long long page_integer(const json& params, const char* key, long long fallback) {
  if (!params.is_object() || !params.contains(key) || detail::console_empty(params[key])) return fallback;
  const auto number = detail::console_integer(params[key]);
  if (!number) {
    throw common::InvalidValue("Valor inteiro invalido para " + std::string(key) + ": " +
                               detail::console_text(params[key]));
  }
  return *number;
}

}  // namespace

json ConsoleFilters::to_json() const {
  return json{{"data_inicio", data_inicio}, {"data_fim", data_fim}, {"cliente", cliente},
              {"busca", busca},             {"valor_msg", valor_msg}};
}

ConsoleFilters _wpp_filters(const json& params) {
  const settings::DateTime now = settings::now_local();
  ConsoleFilters f;
  const json none;
  f.data_inicio = _wpp_only_date(params.is_object() && params.contains("data_inicio") ? params["data_inicio"] : none)
                      .value_or(day_text(now.year, now.month, 1));
  f.data_fim = _wpp_only_date(params.is_object() && params.contains("data_fim") ? params["data_fim"] : none)
                   .value_or(day_text(now.year, now.month, now.day));
  if (f.data_fim < f.data_inicio) throw common::InvalidValue(PERIODO_INVALIDO);
  f.busca = ascii::trim(value_text(params, "busca"));
  // Shorter than three characters (not bytes: "ção" is a search).
  size_t characters = 0;
  for (unsigned char c : f.busca) characters += (c & 0xC0) != 0x80;
  if (!f.busca.empty() && characters < 3) f.busca.clear();
  f.cliente = ascii::trim(value_text(params, "cliente"));
  if (common::search_too_long(f.busca) || common::search_too_long(f.cliente)) throw common::InvalidValue(common::BUSCA_LONGA);
  f.valor_msg = _wpp_parse_money(params.is_object() && params.contains("valor_msg") ? params["valor_msg"] : none);
  return f;
}

ConsolePage _wpp_paging(const json& params) {
  ConsolePage page;
  page.offset = std::max(0LL, page_integer(params, "offset", 0));
  page.limit = std::clamp(page_integer(params, "limit", 10), 10LL, 100LL);
  return page;
}

json _wpp_response_with_paging(json rows, long long offset, long long /*limit*/, long long total_rows) {
  const long long loaded = static_cast<long long>(rows.size());
  const long long next_offset = offset + loaded;
  return json{{"success", true},
              {"rows", std::move(rows)},
              {"total_rows", total_rows},
              {"loaded", loaded},
              {"loaded_total", next_offset},
              {"next_offset", next_offset},
              {"has_more", next_offset < total_rows}};
}

json _wpp_empty_paged(long long offset, long long limit) {
  return _wpp_response_with_paging(json::array(), offset, limit, 0);
}

std::string _wpp_queue_service_priority_sql() {
  // Written for statements with bound parameters ($n), so the pattern's
  // percent sign stands alone.
  return "CASE WHEN service_type IN ('e-SUS', 'SISREG') THEN 0 "
         "WHEN service_type ILIKE 'Pesquisa%' THEN 2 ELSE 1 END";
}

}  // namespace quorvel::messaging
