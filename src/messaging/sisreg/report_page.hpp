// One page of the SISREG appointment report: the page's records read with
// deep paging, turned into rows by the caller, marked with their delivery
// state in one call, and the records of one visit merged into one row.
// Paging counts records; grouping holds within the page.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::messaging::sisreg {

struct ReportPageRequest {
  std::string url, authorization;
  nlohmann::ordered_json scope;
  nlohmann::ordered_json co_ibge;
  std::string start, end;
  nlohmann::ordered_json page = 1, page_size = 10;
  // A hit's "_source" (a copy) -> its member row.
  std::function<nlohmann::ordered_json(nlohmann::ordered_json)> normalize;
  // (scope, every member row of the page, "sisreg", check_from): sets
  // message_time_mismatch and whatsapp_entregue on the rows.
  std::function<void(const nlohmann::ordered_json&, std::vector<nlohmann::ordered_json>&, const std::string&,
                     const std::string&)>
      mark;
};

nlohmann::ordered_json build_page(const ReportPageRequest& r);

}  // namespace quorvel::messaging::sisreg
