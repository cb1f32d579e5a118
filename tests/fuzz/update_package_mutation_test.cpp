// Deterministic mutation run over a signed release package: flipped bits,
// overwritten bytes and truncations anywhere in the archive, each extracted
// in turn. The extraction must keep its property for every one of them.
#include <gtest/gtest.h>

#include <random>

#include "support/update_world.hpp"
#include "update_package_fuzz_check.hpp"

namespace quorvel::testing {
namespace {

TEST(UpdatePackageMutations, NoArchiveBytesEscapeTheExtractionFolder) {
  TestKey key;
  PackageOptions o;
  o.files = minimal_release_files();
  const std::string seed = build_package(key, o);
  std::mt19937 rng(20261219);
  int broken = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
        case 1: bytes[at] = static_cast<char>(rng()); break;
        case 2: bytes.resize(at + 1); break;
        default: bytes.insert(at, 1, static_cast<char>(rng())); break;
      }
      if (bytes.empty()) bytes.push_back(static_cast<char>(0x50));
    }
    const auto violation = package_extraction_violation(bytes);
    if (violation) {
      ADD_FAILURE() << "round " << round << ": " << *violation;
      if (++broken > 5) break;
    }
  }
  EXPECT_FALSE(package_extraction_violation(seed));
}

}  // namespace
}  // namespace quorvel::testing
