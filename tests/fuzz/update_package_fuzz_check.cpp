/*
 * Writes each input to an archive in a temporary stage folder, runs the extraction on it and then
 * inspects the disk. A refusal through one of the three expected exception types is fine, and the
 * disk checks still follow, so a partly finished extraction is judged too. The first broken rule
 * is returned as text. Calls share one stage and one archive path, so they must run one after
 * another.
 */
#include "update_package_fuzz_check.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "update/errors.hpp"
#include "update/package.hpp"
#include "update/zip_reader.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

// One stage folder for the whole run, with a sibling folder that must stay empty.
struct Stage {
  fs::path base, stage, outside;
  Stage() {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorvel-fuzz-update-XXXXXX";
    base = ::mkdtemp(tmpl);
    stage = base / "eSUSQuorvelUpdates";
    outside = base / "fora";
    fs::create_directories(stage);
    fs::create_directories(outside);
    ::setenv("ProgramData", base.c_str(), 1);
  }
  ~Stage() {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

}  // namespace

std::optional<std::string> package_extraction_violation(std::string_view bytes) {
  Stage& s = stage();
  const fs::path archive = s.stage / "package.archive";
  {
    // The inner scope closes and flushes the stream before the extraction opens the archive.
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    update::detail::extract_with_limits(archive, s.stage / "extracted", "7.2.0", {}, update::ExtractLimits{5000, 64u << 20});
  } catch (const update::UpdateError&) {
  } catch (const update::ZipError&) {
  } catch (const std::system_error&) {
  } catch (const std::exception& e) {
    return std::string("unexpected failure: ") + e.what();
  }
  if (!fs::is_empty(s.outside)) return std::string("a file was written beside the stage folder");
  for (const auto& entry : fs::directory_iterator(s.stage)) {
    const std::string name = entry.path().filename().string();
    if (name != "package.archive" && name != "extracted") return "a file was written in the stage folder: " + name;
  }
  const fs::path extracted = s.stage / "extracted";
  if (fs::exists(extracted)) {
    for (const auto& entry : fs::recursive_directory_iterator(extracted)) {
      const std::string rel = fs::relative(entry.path(), extracted).generic_string();
      // A position of 0 means the relative path begins with the release folder's name.
      if (rel.rfind("esus-quorvel-7.2.0-windows-x64", 0) != 0) return "an entry left the release root: " + rel;
      if (entry.is_symlink()) return "a link was created: " + rel;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
