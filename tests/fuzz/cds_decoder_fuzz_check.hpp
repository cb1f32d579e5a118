// The property every input of the CDS record decoder must keep, shared by
// the deterministic mutation run of the test suite and the libFuzzer entry
// point: the decoder either returns a tree within its bounds or refuses with
// one of its own messages (nothing else escapes), and the child-care proof
// never throws on whatever tree comes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

// What went wrong with `input`, or nothing when the property holds.
std::optional<std::string> cds_decoder_violation(std::string_view input);

}  // namespace quorvel::testing
