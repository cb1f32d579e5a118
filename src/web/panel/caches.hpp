// The panel's cache routes: the page-by-page read of a client's published
// production table, and the read and store of the territorial follow-up
// cache (registration and follow-up figures per team).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// POST /painel/tarnel_360/tarnel_360_get_cache
http::Response tarnel_360_get_cache(http::Request& request);
// POST /painel/orvalis_360/vinculo_acompanhamento_get_cache
http::Response vinculo_acompanhamento_get_cache(http::Request& request);
// POST /painel/orvalis_360/vinculo_acompanhamento_set_cache
http::Response vinculo_acompanhamento_set_cache(http::Request& request);

// A follow-up cache payload narrowed to the allowed INEs (none: unchanged):
// kept rows, decimal totals of those rows and only the kept teams' names in
// the search values.
nlohmann::ordered_json _scope_vinculo_cache_payload(const nlohmann::ordered_json& data,
                                                    const std::optional<std::vector<std::string>>& allowed_ines);

}  // namespace quorvel::web
