/*
 * Issues, checks and discards the one installation code, and limits how often refusals are logged.
 * The code lives only in its file, which each check reads again, so a newly issued code replaces
 * the old one at once. The refusal counters are process-wide and guarded by a mutex.
 */
#include "setup/setup_code.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "config/files.hpp"
#include "config/paths.hpp"

namespace quorvel::setup {

namespace fs = std::filesystem;

namespace {

// No 0/O, 1/I/L: the code is read off a console and typed in a browser.
constexpr std::string_view ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Applied to both the stored and the typed code, so "abcd-efgh" and "ABCD EFGH" compare equal.
std::string normalised(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// The minute of one kind of refused code: its start and its refusals.
struct RefusedMinute {
  double start = 0;
  long long count = 0;
};

std::mutex g_refused_mutex;
// Slot 0 counts missing codes, slot 1 wrong ones.
std::array<RefusedMinute, 2> g_refused{};

}  // namespace

fs::path setup_code_path() { return config::paths().runtime_dir / SETUP_CODE_FILE; }

std::string issue_setup_code() {
  std::string code;
  // Yields 12 random characters in three groups of four, with dashes at positions 4 and 9.
  while (code.size() < 14) {
    if (code.size() == 4 || code.size() == 9) {
      code.push_back('-');
      continue;
    }
    unsigned char b = 0;
    // Rejection sampling keeps every letter equally likely.
    do {
      if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("Falha ao gerar o codigo de instalacao");
    } while (b >= 256 - 256 % ALPHABET.size());
    code.push_back(ALPHABET[b % ALPHABET.size()]);
  }
  const fs::path file = setup_code_path();
  fs::create_directories(file.parent_path());
  config::write_file_atomically(file, code + "\n", 0600);
  return code;
}

bool setup_code_matches(std::string_view typed) {
  std::string expected;
  try {
    expected = normalised(config::read_file(setup_code_path()).value_or(""));
  } catch (const std::exception&) {
    return false;
  }
  const std::string given = normalised(typed);
  // Without a stored code nothing matches, not even empty input. Equal sizes are also needed
  // because the comparison reads that many bytes from both.
  if (expected.empty() || given.size() != expected.size()) return false;
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void discard_setup_code() {
  std::error_code ec;
  // The error_code form does not throw when the removal fails.
  fs::remove(setup_code_path(), ec);
}

void warn_refused_code(std::string_view typed, const std::string& address, std::optional<double> now) {
  const bool missing = normalised(typed).empty();
  const double t =
      now.value_or(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  long long before = 0;
  {
    std::lock_guard lock(g_refused_mutex);
    RefusedMinute& minute = g_refused[missing ? 0 : 1];
    // The count test marks an unused slot; the start time alone could swallow the first warning
    // while the clock is still below 60.
    if (minute.count > 0 && t - minute.start < 60.0) {
      ++minute.count;
      return;
    }
    // The first refusal was already logged: after five in one minute, the next later one reports 4
    // more.
    before = minute.count > 1 ? minute.count - 1 : 0;
    minute = RefusedMinute{t, 1};
  }
  const char* kind = missing ? "ausente" : "invalido";
  if (before > 0) {
    spdlog::warn("Instalacao recusada: codigo de instalacao {} de {} (mais {} desde o aviso anterior)", kind, address,
                 before);
  } else {
    spdlog::warn("Instalacao recusada: codigo de instalacao {} de {}", kind, address);
  }
}

namespace detail {

void _forget_refused_codes() {
  std::lock_guard lock(g_refused_mutex);
  g_refused = {};
}

}  // namespace detail

}  // namespace quorvel::setup
