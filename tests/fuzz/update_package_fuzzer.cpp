// libFuzzer entry point of the update package extraction (built with clang only):
//   build/tests/update_package_fuzzer -max_len=1048576 corpus/
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update_package_fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto violation =
      quorvel::testing::package_extraction_violation(std::string_view(reinterpret_cast<const char*>(data), size));
  if (violation) {
    std::fprintf(stderr, "update package property broken: %s\n", violation->c_str());
    std::abort();
  }
  return 0;
}
