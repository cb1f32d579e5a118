// The property the update package extraction must keep for any archive
// bytes: it ends normally or with one of the channel's failures, and writes
// nothing outside the extraction folder's release root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

// A description of the broken property, or none.
std::optional<std::string> package_extraction_violation(std::string_view archive);

}  // namespace quorvel::testing
