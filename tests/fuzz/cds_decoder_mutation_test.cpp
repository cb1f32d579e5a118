// Deterministic mutation run over the CDS record decoder: the decoder's edge
// cases and a few real forms as seeds, mutated by a seeded generator (bit
// flips, boundary bytes and lengths, insertions, deletions, repeated chunks,
// cuts and splices). Every input must keep the property of
// cds_decoder_violation, and the memory a decode takes is measured by the
// allocation counter of this program: it grows with the bytes actually
// present, never with the counts a payload declares.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "cds_decoder_fuzz_check.hpp"
#include "indicators/c1_c3/cds_decoder.hpp"
#include "support/cds_encoder.hpp"

namespace {

// Live and peak bytes requested through operator new in this program.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  void* raw = std::malloc(n + kHeader);
  if (!raw) return nullptr;
  *static_cast<std::size_t*>(raw) = n;
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  char* raw = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(raw)), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

namespace o = quorvel::indicators;
namespace t = quorvel::testing;

// Peak of the bytes allocated above the level at the start, while `f` runs.
template <class F>
std::int64_t peak_during(F&& f) {
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
}

// What a decode of `size` bytes may take: a small constant (the per-struct
// lookup tables of structs with many fields) and a bounded multiple of the
// bytes present.
std::int64_t memory_bound(std::size_t size) { return 64 * 1024 + 160 * static_cast<std::int64_t>(size); }

struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

constexpr std::size_t kMaxInput = 64 * 1024;

std::string mutate(std::string in, const std::vector<std::string>& seeds, SplitMix& rng) {
  static const unsigned char bytes[] = {0, 1, 2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 15, 16, 0x7F, 0x80, 0xFE, 0xFF};
  static const std::int32_t words[] = {0, 1, -1, 2, 16, 17, 32, 33, 20'000, 20'001, 1'000'000, 1'000'001,
                                       0x7FFFFFFF, static_cast<std::int32_t>(0x80000000)};
  const int rounds = 1 + static_cast<int>(rng.below(4));
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = rng.below(in.size() + 1);
    switch (rng.below(8)) {
      case 0:
        if (!in.empty()) in[rng.below(in.size())] ^= static_cast<char>(1U << rng.below(8));
        break;
      case 1:
        if (!in.empty()) in[rng.below(in.size())] = static_cast<char>(bytes[rng.below(sizeof bytes)]);
        break;
      case 2: {
        const auto w = static_cast<std::uint32_t>(words[rng.below(std::size(words))]);
        const char be[4] = {static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                            static_cast<char>(w)};
        if (in.size() >= 4) in.replace(rng.below(in.size() - 3), 4, be, 4);
        else in.insert(at, be, 4);
        break;
      }
      case 3: in.insert(at, 1, static_cast<char>(rng.next())); break;
      case 4:
        if (!in.empty()) in.erase(rng.below(in.size()), 1 + rng.below(8));
        break;
      case 5:
        if (!in.empty()) {
          const std::size_t from = rng.below(in.size());
          const std::string chunk = in.substr(from, 1 + rng.below(64));
          for (std::size_t k = 1 + rng.below(4); k > 0; --k) in.insert(rng.below(in.size() + 1), chunk);
        }
        break;
      case 6: in.resize(rng.below(in.size() + 1)); break;
      default: {
        const std::string& other = seeds[rng.below(seeds.size())];
        in = in.substr(0, at) + other.substr(rng.below(other.size() + 1));
        break;
      }
    }
    if (in.size() > kMaxInput) in.resize(kMaxInput);
  }
  return in;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& c : t::cds_decoder_edge_cases())
    if (c.payload.size() <= kMaxInput) out.push_back(c.payload);
  t::CdsAtendimento a;
  a.cns = "700000000000011";
  a.cpf = "52998224725";
  a.condicoes = {"ABP004", "A98"};
  a.outro_ciap_1 = "a98";
  a.problemas = {{"A98", true, false}, {"K86", false, true}};
  t::CdsFichaAtendimentoIndividual one;
  one.atendimentos = {a};
  out.push_back(t::encode_ficha_atendimento_individual(one));
  t::CdsFichaAtendimentoIndividual three;
  three.atendimentos = {a, a, a};
  out.push_back(t::encode_ficha_atendimento_individual(three));
  return out;
}

}  // namespace

TEST(CdsDecoderFuzz, SeedsKeepTheProperty) {
  for (const auto& c : t::cds_decoder_edge_cases()) {
    std::optional<std::string> violation;
    const std::int64_t used = peak_during([&] { violation = t::cds_decoder_violation(c.payload); });
    EXPECT_FALSE(violation) << c.name << ": " << *violation;
    EXPECT_LE(used, memory_bound(c.payload.size())) << c.name;
  }
}

// Declared counts reserve nothing the bytes cannot back: a list or map that
// declares 19,999 elements (with its field, the whole item budget) with none
// present allocates next to nothing.
TEST(CdsDecoderFuzz, DeclaredCountsReserveNothing) {
  const std::string lists[] = {
      t::ThriftWriter().field(t::TT_LIST, 1).list(t::TT_I64, 19'999).bytes(),
      t::ThriftWriter().field(t::TT_LIST, 1).list(t::TT_STRUCT, 19'999).bytes(),
      t::ThriftWriter().field(t::TT_SET, 1).list(t::TT_STRING, 19'999).bytes(),
      t::ThriftWriter().field(t::TT_LIST, 1).list(t::TT_LIST, 19'999).bytes(),
      t::ThriftWriter().field(t::TT_MAP, 1).map(t::TT_I64, t::TT_BOOL, 19'999).bytes(),
  };
  for (const auto& payload : lists) {
    std::string refusal;
    const std::int64_t used = peak_during([&] {
      try {
        (void)o::decode_payload(payload);
      } catch (const o::PayloadInvalido& e) {
        refusal = e.what();
      }
    });
    EXPECT_EQ(refusal, "payload truncado");
    EXPECT_LT(used, 1024) << t::hex_text(payload);
  }
  // A list of 20,000 one-byte elements that are present takes room for them.
  const std::string full = t::ThriftWriter().field(t::TT_LIST, 1).list(t::TT_BYTE, 19'999).raw(std::string(19'999, '\x05')).stop().bytes();
  EXPECT_GT(peak_during([&] { (void)o::decode_payload(full); }), 19'999 * static_cast<std::int64_t>(sizeof(o::CdsValue)) - 1);
}

TEST(CdsDecoderFuzz, MutationRunKeepsThePropertyAndTheMemoryBound) {
  const std::vector<std::string> pool = seeds();
  SplitMix rng{20251219};
  constexpr int kRuns = 120'000;
  int refused = 0, decoded = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string input = mutate(pool[rng.below(pool.size())], pool, rng);
    std::optional<std::string> violation;
    const std::int64_t used = peak_during([&] { violation = t::cds_decoder_violation(input); });
    ASSERT_FALSE(violation) << "run " << run << ": " << *violation;
    ASSERT_LE(used, memory_bound(input.size())) << "run " << run << ", " << input.size() << " bytes";
    try {
      (void)o::decode_payload(input);
      ++decoded;
    } catch (const o::PayloadInvalido&) {
      ++refused;
    }
  }
  // The run reaches both sides of the decoder.
  EXPECT_GT(decoded, kRuns / 100);
  EXPECT_GT(refused, kRuns / 2);
}
