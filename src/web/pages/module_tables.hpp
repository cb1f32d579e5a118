// Read-only tables shared by the module page builders: the template folders,
// the module cards of the client home page, the analytics view catalogue and
// its size, and the stages that make a PBF load complete.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// <templates>/modules: one page template per page key ("<key>.html").
std::filesystem::path modules_dir();
// <templates>/partials: fragments shared by pages (panel_tail.html...).
std::filesystem::path partials_dir();

struct HomeModule {
  std::string config;
  std::string title;
  std::string icon;
  std::string accent;
  std::string summary;
  std::vector<std::string> signals;  // three short tags
};

// The 13 module cards of the client home page, in card order; built once.
const std::vector<HomeModule>& HOME_CLIENT_MODULES();

// The number of views of the analytics catalogue; the analytics area installs
// the counter at start-up (none installed: 0). Read once by
// HOME_CLIENT_MODULES.
void set_inteligencia_view_count(std::function<std::size_t()> counter);
std::size_t inteligencia_view_count();

// The analytics view catalogue as the analytics page offers it (one record
// per view: key, label, group...), so that the page lists its views before
// any report has run; the analytics area installs it at start-up (none
// installed: an empty list).
void set_inteligencia_view_catalog(std::function<nlohmann::ordered_json()> catalog);
nlohmann::ordered_json inteligencia_view_catalog();

// The stages of a complete PBF load, in load order; "ACOMP" last.
inline const std::array<std::string, 8> PBF_COMPLETION_STAGES = {
    "BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT", "FAC", "FP", "VINCULO", "ACOMP"};

}  // namespace quorvel::web
