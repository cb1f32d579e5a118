// libFuzzer entry point of the CDS record decoder (built with clang only):
//   build/tests/cds_decoder_fuzzer -max_len=65536 -rss_limit_mb=512 corpus/
// Any input that breaks the decoder's property aborts with its description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cds_decoder_fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto violation =
      quorvel::testing::cds_decoder_violation(std::string_view(reinterpret_cast<const char*>(data), size));
  if (violation) {
    std::fprintf(stderr, "CDS decoder property broken: %s\n", violation->c_str());
    std::abort();
  }
  return 0;
}
