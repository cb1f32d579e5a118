/*
 * Turns the manifest of technical notes into two HTML fragments, the document library and the
 * module coverage cards. Each renderer reads the manifest for itself and shares no changing state
 * with the other, so they can be called in either order. A document is listed only when its
 * packaged PDF is found on disk and its public link passes the official domain rule. Manifest text
 * reaches the HTML through html_escape, except values already matched against a fixed list or
 * reduced to digits. Bad entries are skipped one by one, while an unreadable manifest gives a
 * notice in the library and no cards.
 */
#include "web/pages/about.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/installation.hpp"
#include "platform/json.hpp"
#include "web/shell/runtime_assets.hpp"
#include "config/version.hpp"
#include "platform/templates.hpp"
#include "platform/ascii.hpp"
#include "platform/http_router.hpp"

namespace quorvel::web {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using templates::html_escape;

fs::path MANIFEST_PATH() { return config::paths().public_dir / "docs" / "notas_tecnicas" / "manifest.json"; }

namespace {

using ascii::trim;
using ascii::lower;

// Status keys a coverage card may carry, with the label shown for each. A card whose status is not
// listed here is left out, and the key also becomes a CSS class.
const std::vector<std::pair<std::string, std::string>>& coverage_labels() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"pdf_official_packaged", "Notas oficiais em PDF"},
      {"related_indicator_pdfs_packaged", "Notas de indicadores relacionadas"},
      {"official_normative_pdf_packaged", "Norma oficial em PDF"},
      {"no_specific_official_pdf", "Sem PDF específico localizado"},
  };
  return labels;
}

// The text of a manifest value; null and other false values give "".
std::string text_of(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<long long>() == 0 ? "" : value.dump();
  }
  if (value.is_number_float()) return value.get<double>() == 0.0 ? "" : value.dump();
  if (value.empty()) return "";
  return value.dump();
}

// An absent key reads like an empty value, so callers handle both with one default.
std::string field(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? "" : text_of(*it);
}

// Gives nothing when the file cannot be opened, starts with a UTF-8 byte order mark, is not valid
// JSON or is not an object at the top. Callers can therefore look up keys in the result at once.
std::optional<json> read_manifest() {
  std::ifstream in(MANIFEST_PATH(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return std::nullopt;
  }
  json parsed = quorvel::json::parse_or_discarded(bytes);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Host of a URL's authority: user information and port removed, lower case.
std::optional<std::string> url_host(const std::string& authority) {
  std::string host = authority;
  auto at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  // A bracketed IPv6 address is handled before the port is cut, since its own colons would be
  // taken for the port separator: "[::1]:443" gives "::1".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    return lower(host.substr(1, close - 1));
  }
  if (host.find(']') != std::string::npos) return std::nullopt;
  auto colon = host.find(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  return lower(host);
}

bool valid_date(int y, int m, int d) {
  // The month is checked before it is used as an index into the table.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  // Leap years: 2024 and 2000 have 29 days in February, 1900 has 28.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// Empty text is not a number here, so text that passes can go to std::stoi.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

std::string empty_paragraph(const char* text) { return std::string("<p class=\"about-empty\">") + text + "</p>"; }

// Rules (the empty text means refused): an accepted official link, the URL
// of a packaged PDF.
std::string _official_url(const json& value) {
  std::string text = trim(text_of(value));
  if (text.empty()) return "";
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = lower(text.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  if (scheme != "https") return "";
  std::string rest = text.substr(colon + 1);
  // Without the two slashes there is no authority to check, so "https:gov.br" is refused.
  if (rest.rfind("//", 0) != 0) return "";
  std::string after = rest.substr(2);
  std::string authority = after.substr(0, after.find_first_of("/?#"));
  auto host = url_host(authority);
  if (!host) return "";
  const std::string domain = OFFICIAL_DOMAIN;
  // Accepts the domain itself or a name ending in a dot plus the domain. "saude.gov.br" ends in
  // ".gov.br" and passes; "notgov.br" ends in "tgov.br" and fails. The size test also refuses a
  // bare ".gov.br".
  bool ok = *host == domain ||
            (host->size() > domain.size() + 1 && host->compare(host->size() - domain.size() - 1, std::string::npos,
                                                               "." + domain) == 0);
  // The link is returned as written, apart from outer spaces; the lower-case forms serve the
  // comparison only.
  return ok ? text : "";
}

// Checks a manifest path and turns it into the URL the page links to.
// "docs\notas_tecnicas\nota.pdf" is split into three parts, found under the public folder and
// returned as the asset base path followed by "/docs/notas_tecnicas/nota.pdf".
std::string _local_pdf(const json& value) {
  std::string text = text_of(value);
  if (text.empty()) return "";
  // Backslashes are unified first, so the absolute path test and the split below see one
  // separator.
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  // Refuses absolute paths and drive letters such as "C:/x.pdf".
  if (text[0] == '/' || (text.size() > 1 && text[1] == ':')) return "";
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes the size itself: after a trailing slash the last part is empty and dropped,
  // and the loop ends through the break.
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Two fixed folders plus at least a file name, hence three parts.
  if (parts.size() < 3 || parts[0] != "docs" || parts[1] != "notas_tecnicas") return "";
  if (web::suffix_of(parts.back()) != ".pdf") return "";
  fs::path relative;
  for (const auto& p : parts) relative /= p;
  auto resolved = web::resolve_inside(config::paths().public_dir, relative);
  // The error_code form makes a file system error count as no file instead of throwing.
  std::error_code ec;
  if (!resolved || !fs::is_regular_file(*resolved, ec)) return "";
  std::string url(config::ASSET_BASE_PATH);
  // Encoded part by part so the slashes between the parts stay separators.
  for (const auto& p : parts) url += "/" + http::percent_encode(p);
  return url;
}

}  // namespace

namespace detail {

// Splits by length: "2024-01-31" and "20240131" both give "31/01/2024". "2024-02-30" has the right
// shape but fails valid_date. A number is refused even if its digits form a date.
std::string _display_date(const json& value) {
  if (!value.is_string()) return "";
  std::string text = value.get<std::string>();
  std::string y, m, d;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  } else if (text.size() == 8) {
    y = text.substr(0, 4), m = text.substr(4, 2), d = text.substr(6, 2);
  } else {
    return "";
  }
  // Must come before std::stoi, which throws on text without digits.
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return "";
  if (!valid_date(std::stoi(y), std::stoi(m), std::stoi(d))) return "";
  return d + "/" + m + "/" + y;
}

}  // namespace detail

using detail::_display_date;

// Builds the groups first and the HTML afterwards, because each group's heading shows how many
// documents it holds.
Library render_document_library() {
  auto manifest = read_manifest();
  if (!manifest) return {empty_paragraph("Biblioteca de documentos indisponível nesta instalação."), "", 0};

  // A vector of pairs keeps the families in the order in which the manifest first names them.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  int count = 0;
  auto docs = manifest->find("documents");
  if (docs != manifest->end() && docs->is_array()) {
    for (const auto& doc : *docs) {
      if (!doc.is_object()) continue;
      std::string local = _local_pdf(doc.value("local_path", json()));
      std::string official = _official_url(doc.value("public_url", json()));
      // Both links are required, since each item offers the packaged copy and the official
      // publication.
      if (local.empty() || official.empty()) continue;
      std::string family = field(doc, "family");
      // Escaped before it serves as the group key, so the heading further down uses it without
      // escaping again.
      family = html_escape(family.empty() ? "Outras referências" : family);
      std::string title = field(doc, "title");
      title = html_escape(title.empty() ? "Nota técnica oficial" : title);

      std::vector<std::string> meta;
      std::string date = field(doc, "document_date").empty() ? "" : _display_date(doc.value("document_date", json()));
      if (!date.empty()) meta.push_back(date);
      auto pages = doc.find("pages");
      // Only a positive integer is shown; a page count given as text is ignored.
      if (pages != doc.end() && (pages->is_number_integer() || pages->is_number_unsigned()) &&
          pages->get<long long>() > 0) {
        meta.push_back(std::to_string(pages->get<long long>()) + " pág.");
      }
      std::string meta_html;
      if (!meta.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < meta.size(); ++i) joined += (i ? " · " : "") + meta[i];
        meta_html = "<small>" + html_escape(joined) + "</small>";
      }
      std::string item = "<li class=\"about-note\"><div><strong>" + title + "</strong>" + meta_html +
                         "</div><div class=\"about-note-actions\"><a href=\"" + html_escape(local) +
                         "\" target=\"_blank\" rel=\"noopener\" aria-label=\"Abrir PDF empacotado: " + title +
                         "\">PDF nesta versão</a><a href=\"" + html_escape(official) +
                         "\" target=\"_blank\" rel=\"noopener noreferrer\" aria-label=\"Abrir publicação oficial: " +
                         title + "\">Publicação oficial ↗</a></div></li>";
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == family; });
      if (it == groups.end()) {
        groups.emplace_back(family, std::vector<std::string>{});
        // The iterator is taken anew because emplace_back may have moved the vector's storage.
        it = std::prev(groups.end());
      }
      it->second.push_back(std::move(item));
      ++count;
    }
  }
  // Also reached when the manifest has no document array or when no entry passed the checks.
  if (groups.empty()) return {empty_paragraph("Nenhuma nota técnica oficial em PDF foi empacotada nesta instalação."), "", 0};

  std::string html;
  for (const auto& [family, items] : groups) {
    html += "<details class=\"about-note-group\"><summary><span>" + family + "</span><span class=\"about-count\">" +
            std::to_string(items.size()) + " PDF" + (items.size() > 1 ? "s" : "") + "</span></summary><ul>";
    for (const auto& item : items) html += item;
    html += "</ul></details>";
  }
  // `as_of` is used only when `reviewed_on` is missing or empty. A filled `reviewed_on` that is
  // not a real date gives an empty result.
  std::string reviewed = field(*manifest, "reviewed_on").empty() ? _display_date(manifest->value("as_of", json()))
                                                                  : _display_date(manifest->value("reviewed_on", json()));
  return {html, reviewed, count};
}

// An empty result stands for an unreadable manifest, a missing card list or no usable card alike.
std::string render_module_coverage() {
  auto manifest = read_manifest();
  if (!manifest) return "";
  std::string html;
  auto cards = manifest->find("module_coverage");
  if (cards == manifest->end() || !cards->is_array()) return "";
  for (const auto& card : *cards) {
    if (!card.is_object()) continue;
    std::string status = field(card, "status");
    // Points into the static label table, so it stays valid after the search loop.
    const std::string* label = nullptr;
    for (const auto& [key, text] : coverage_labels()) {
      if (key == status) label = &text;
    }
    if (!label) continue;
    std::string title = field(card, "module");
    title = html_escape(title.empty() ? "Módulo" : title);
    std::string note = html_escape(field(card, "note"));
    std::string reference = _official_url(card.value("reference_url", json()));
    std::string reference_html;
    if (!reference.empty()) {
      reference_html = "<a href=\"" + html_escape(reference) +
                       "\" target=\"_blank\" rel=\"noopener noreferrer\">Referência oficial ↗</a>";
    }
    // `status` needs no escaping because it equals one of the known keys by now.
    html += "<article class=\"about-coverage-item\"><span class=\"about-coverage-label " + status + "\">" +
            html_escape(*label) + "</span><h4>" + title + "</h4><p>" + note + "</p>" + reference_html + "</article>";
  }
  return html;
}

}  // namespace quorvel::web
