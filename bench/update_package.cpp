// The update channel's two speed goals.
//
// 1. Checking and unpacking a release package of about 330 MB: the SHA-256 of
//    the staged archive, the safe extraction (CRC-32 of every entry) and the
//    signed-manifest check of every file, against `openssl dgst -sha256` plus
//    `unzip` of the same file (aim: within 1.5x).
// 2. The update gate's cost per request on a packaged installation, with a
//    "ready" state record and with none (aim: under 20 us).
//
//   bench_update_package [megabytes of files, 405 by default: a package of about 330 MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "platform/signature.hpp"
#include "support/update_world.hpp"
#include "update/gate.hpp"
#include "update/package.hpp"

namespace fs = std::filesystem;
using quorvel::testing::ujson;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Files of mixed compressibility (like program files and assets).
std::map<std::string, std::string> release_files(std::size_t megabytes) {
  std::map<std::string, std::string> files = quorvel::testing::minimal_release_files();
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < megabytes; ++i) {
    std::string data(1 << 20, '\0');
    for (std::size_t k = 0; k < data.size(); k += 8) {
      const std::uint64_t v = (k / 8) % 4 == 0 ? rng() : k * 2654435761u;
      std::memcpy(data.data() + k, &v, 8);
    }
    files["app/lib/part" + std::to_string(i) + ".bin"] = std::move(data);
  }
  return files;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 405;
  quorvel::testing::UpdateWorld world;
  quorvel::testing::PackageOptions o;
  o.files = release_files(megabytes);
  const fs::path archive = world.stage() / "package.archive";
  {
    const std::string zip = quorvel::testing::build_package(world.key(), o);
    std::ofstream out(archive, std::ios::binary);
    out << zip;
    std::printf("package: %.1f MB, %zu files\n", zip.size() / 1048576.0, o.files.size() + 3);
  }
  const ujson release{{"version", "7.2.0"}, {"platform", "windows-x64"}};

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    quorvel::signature::sha256_file_hex(archive.string());
    const fs::path root = quorvel::update::extract_windows(archive, world.stage() / "extracted", "7.2.0", {});
    quorvel::update::verify_package(root, release, {});
    ours = std::min(ours, seconds_since(t0));

    const fs::path plain = world.stage() / "unzip-baseline";
    fs::remove_all(plain);
    t0 = std::chrono::steady_clock::now();
    const int a = run("openssl dgst -sha256 '" + archive.string() + "' > /dev/null");
    const int b = run("unzip -q -o '" + archive.string() + "' -d '" + plain.string() + "'");
    theirs = std::min(theirs, seconds_since(t0));
    if (a != 0 || b != 0) bench_support::fail("baseline tools failed (openssl %d, unzip %d)", a, b);
    fs::remove_all(plain);
  }
  std::printf("check + extract + verify: %.2f s; openssl dgst + unzip: %.2f s; ratio %.2fx (aim <= 1.5x)\n", ours, theirs,
              ours / theirs);

  // The gate, on requests that read the state record.
  quorvel::http::Request request;
  request.method = "GET";
  request.target = "/home?page=home";
  request.parse_target_and_cookies();
  for (const bool with_record : {true, false}) {
    if (with_record) world.write_state({{"status", "ready"}, {"version", "7.2.0"}, {"message", "Pacote baixado"}});
    else fs::remove(world.stage() / "state.json");
    const int n = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(quorvel::update::update_gate_response(request));
    std::printf("gate per request (%s): %.2f us (aim < 20 us)\n", with_record ? "ready record" : "no record",
                seconds_since(t0) * 1e6 / n);
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
