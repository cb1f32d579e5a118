#include "setup/setup_code.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <system_error>

#include "config/files.hpp"
#include "config/paths.hpp"

namespace quorvel::setup {

namespace fs = std::filesystem;

namespace {

// No 0/O, 1/I/L: the code is read off a console and typed in a browser.
constexpr std::string_view ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::string normalised(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace

fs::path setup_code_path() { return config::paths().runtime_dir / SETUP_CODE_FILE; }

std::string issue_setup_code() {
  std::string code;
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
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void discard_setup_code() {
  std::error_code ec;
  fs::remove(setup_code_path(), ec);
}

}  // namespace quorvel::setup
