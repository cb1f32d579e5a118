// The global administrator's update routes under /api/admin/updates/.
#pragma once

#include "platform/http_router.hpp"

namespace quorvel::update {

http::RouteGroup router();

}  // namespace quorvel::update
