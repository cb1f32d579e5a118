// The CSV layout of the integral follow-up lists (C2, C3 and the special
// teams): which columns, in which order, under which header; the reading of
// a row's stored suggested actions; and the cells of one stored row. The
// file itself is written by the one CSV writer of the system through the
// nominal lists' export stream, so formula-looking cells are neutralised.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "indicators/nominal/list.hpp"

namespace quorvel::indicators {

using IntegralCsvLayout = std::vector<std::pair<std::string, std::string>>;  // (header, field)
using PracticePairs = std::vector<std::pair<std::string, std::string>>;      // (key, label)

// The layout of an integral report; a key that is not an integral report
// throws std::invalid_argument ("Relatorio integral desconhecido: <key>").
IntegralCsvLayout integral_csv_schema(const std::string& report, const PracticePairs& practices);
// The suggested actions of a row (null, JSON text, a record or a list) as
// {pratica, acao} records.
nlohmann::ordered_json integral_csv_actions(const nlohmann::ordered_json& value);
// The cells of one stored row (masked first when masking is on).
std::vector<nlohmann::ordered_json> integral_csv_row(const IntegralCsvLayout& layout, const nlohmann::ordered_json& raw_row);
// How the rows handed to the export columns hold the suggested actions: as
// stored (null, JSON text, a record or a list), or as the JSON text of the
// stored value (read so by the export's own row statement, so that the
// database layer hands it over unparsed; text that is not JSON is read as
// stored).
enum class StoredActions { value, json_text };
// The layout as export columns of the nominal lists' stream (rows arrive
// masked), each naming the one field it reads, so that the batches leave out
// what the file does not show (the per-practice details among them). The
// columns of one call read a row's suggested actions once for all of them
// and remember where the last row held each field (they keep the last
// reading): use them from one thread at a time, as the export stream does.
std::vector<CsvColumn> integral_csv_columns(const IntegralCsvLayout& layout,
                                            StoredActions actions = StoredActions::value);
// The same columns for rows read as the server's text (a batch of the
// export's own row statement): each cell what its CsvColumn writes for the
// row's record. One call's columns share their reading as above.
std::vector<CsvTextColumn> integral_csv_text_columns(const IntegralCsvLayout& layout);

}  // namespace quorvel::indicators
