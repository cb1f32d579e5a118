// The filters and page window every console request carries, and the paged
// answer its lists share.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

inline constexpr const char* PERIODO_INVALIDO = "Periodo invalido.";

struct ConsoleFilters {
  std::string data_inicio;  // "%Y-%m-%d", first day, included
  std::string data_fim;     // "%Y-%m-%d", last day, included
  std::string cliente;      // part of an integration name, "" for all
  std::string busca;        // "" or at least three characters
  double valor_msg = 0.035;  // price of one message in reais

  nlohmann::ordered_json to_json() const;
};

struct ConsolePage {
  long long offset = 0;
  long long limit = 10;
};

// The request values read as filters; the period defaults to the first of
// the current month through today. common::InvalidValue "Periodo invalido."
// when the last day precedes the first.
ConsoleFilters _wpp_filters(const nlohmann::ordered_json& params);
// offset (0 or more) and limit (10 to 100); common::InvalidValue for a value
// that is not an integer.
ConsolePage _wpp_paging(const nlohmann::ordered_json& params);
// {success, rows, total_rows, loaded, loaded_total, next_offset, has_more}.
nlohmann::ordered_json _wpp_response_with_paging(nlohmann::ordered_json rows, long long offset, long long limit,
                                                 long long total_rows);
nlohmann::ordered_json _wpp_empty_paged(long long offset, long long limit);
// SQL CASE over `service_type` of the queue: 0 e-SUS/SISREG, 2 surveys, 1 else.
std::string _wpp_queue_service_priority_sql();

}  // namespace quorvel::messaging
