// The trace of a failure names where it was thrown: on the thread that threw
// it, on another thread that receives it through a future, for a failure
// thrown inside the standard library, and for a failure nested in another;
// each frame gives the address of its call in the program's file, and
// threads writing traces at once all get their frames' names.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure_trace.hpp"

namespace {

[[gnu::noinline]] void falha_no_fundo(int n) {
  if (n > 0) throw std::runtime_error("falhou no fundo com CPF 12345678909");
}

[[gnu::noinline]] void camada_de_cima() { falha_no_fundo(3); }

// Throws on every path, so its throw lies in its own body.
[[gnu::noinline]] void lanca_aqui() { throw std::runtime_error("lancada aqui"); }

[[gnu::noinline]] void falha_aninhada() {
  try {
    camada_de_cima();
  } catch (...) {
    std::throw_with_nested(std::logic_error("a camada de cima desistiu"));
  }
}

std::string trace_of(void (*work)()) {
  try {
    work();
  } catch (const std::exception& e) {
    return quorvel::log::failure_trace(e);
  }
  return "";
}

// The first frame line of a trace ("" when it has none).
std::string first_frame(const std::string& trace) {
  const std::string head = "Traceback (most recent call first):\n  at ";
  if (trace.rfind(head, 0) != 0) return "";
  return trace.substr(head.size(), trace.find('\n', head.size()) - head.size());
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FailureTrace, NamesTheThrowSiteWhereverTheFailureIsCaught) {
  // The text is escaped as a log line's value: the CPF is masked.
  const std::string tail = "\nstd::runtime_error: falhou no fundo com CPF ***.456.789-**";
  const std::string here = trace_of(camada_de_cima);
  EXPECT_NE(first_frame(here).find("falha_no_fundo"), std::string::npos) << here;  // the innermost frame first
  EXPECT_NE(here.find("camada_de_cima"), std::string::npos) << here;
  EXPECT_TRUE(ends_with(here, tail)) << here;

  // Thrown on a worker thread, caught here: the worker's frames.
  auto worker = std::async(std::launch::async, [] { camada_de_cima(); });
  std::string there;
  try {
    worker.get();
  } catch (const std::exception& e) {
    there = quorvel::log::failure_trace(e);
  }
  EXPECT_NE(first_frame(there).find("falha_no_fundo"), std::string::npos) << there;
  EXPECT_TRUE(ends_with(there, tail)) << there;

  // Thrown inside the standard library.
  const std::string library = trace_of([] { (void)std::stoi("x"); });
  EXPECT_EQ(library.rfind("Traceback (most recent call first):\n", 0), 0u) << library;
  EXPECT_TRUE(ends_with(library, "\nstd::invalid_argument: stoi")) << library;
}

TEST(FailureTrace, NestedCausesFollowAndAnExceptionNeverThrownSaysSo) {
  const std::string nested = trace_of(falha_aninhada);
  EXPECT_EQ(nested.rfind("Traceback (most recent call first):\n  at ", 0), 0u) << nested;
  EXPECT_NE(nested.find("falha_aninhada"), std::string::npos) << nested;
  const std::string cause = "std::logic_error>: a camada de cima desistiu\nCaused by:\n";
  const auto at = nested.find(cause);
  ASSERT_NE(at, std::string::npos) << nested;
  EXPECT_NE(first_frame(nested.substr(at + cause.size())).find("falha_no_fundo"), std::string::npos) << nested;
  EXPECT_TRUE(ends_with(nested, "\nstd::runtime_error: falhou no fundo com CPF ***.456.789-**")) << nested;

  const std::runtime_error never_thrown("nunca lançada");
  EXPECT_EQ(quorvel::log::failure_trace(never_thrown),
            "Traceback: not recorded where it was thrown\nstd::runtime_error: nunca lançada");
}

// Where the program's file is loaded: the load bias of the first object the
// dynamic loader lists (the program itself).
std::uintptr_t program_bias() {
  std::uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &bias);
  return bias;
}

TEST(FailureTrace, AFrameGivesTheAddressOfItsCallInTheProgramsFile) {
  // "...lanca_aqui() (platform_tests+0x...)": the call that threw lies a few
  // bytes into lanca_aqui, at that address in the file (where an offline step
  // on the same build reads its source line).
  const std::string frame = first_frame(trace_of(lanca_aqui));
  const std::string file = " (platform_tests+0x";
  const auto at = frame.find(file);
  ASSERT_NE(at, std::string::npos) << frame;
  EXPECT_NE(frame.substr(0, at).find("lanca_aqui()"), std::string::npos) << frame;
  ASSERT_EQ(frame.back(), ')') << frame;
  const std::uintptr_t in_file = std::stoull(frame.substr(at + file.size()), nullptr, 16);
  const auto start = reinterpret_cast<std::uintptr_t>(&lanca_aqui) - program_bias();
  EXPECT_GT(in_file, start) << frame;
  EXPECT_LT(in_file, start + 128) << frame;
}

TEST(FailureTrace, ThreadsThatWriteTracesAtOnceAllNameTheirFrames) {
  constexpr int THREADS = 16;
  std::latch start(THREADS);
  std::vector<std::string> traces(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      traces[i] = trace_of(falha_aninhada);
    });
  for (auto& t : threads) t.join();
  for (const std::string& trace : traces) {
    const auto cause = trace.find("\nCaused by:\n");
    ASSERT_NE(cause, std::string::npos) << trace;
    EXPECT_NE(trace.substr(0, cause).find("falha_aninhada"), std::string::npos) << trace;
    EXPECT_NE(first_frame(trace.substr(cause + 12)).find("falha_no_fundo"), std::string::npos) << trace;
  }
}

}  // namespace
