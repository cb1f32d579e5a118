// The About page's document library and coverage cards from the manifest.
#include <gtest/gtest.h>

#include <filesystem>

#include "web/pages/about.hpp"
#include "config/version.hpp"
#include "support/web_fixture.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using quorvel::testing::WebInstall;
using quorvel::testing::write_file;
namespace web = quorvel::web;

namespace {

// Kept as a std::string so that it can be joined with + into the expected links, which then follow
// whatever base path is configured.
const std::string kBase(quorvel::config::ASSET_BASE_PATH);

// The render functions take no path, so the tests steer them only through the files they write
// under install_. No manifest exists until a test writes one, and the first test relies on that.
class WebSobre : public ::testing::Test {
protected:
  fs::path notes() const { return install_.public_dir() / "docs" / "notas_tecnicas"; }
  // Each call replaces the manifest, so a test can move from one state to another.
  void manifest(const json& m) { write_file(notes() / "manifest.json", m.dump()); }
  WebInstall install_;
};

TEST_F(WebSobre, MissingOrMalformedManifest) {
  auto lib = web::render_document_library();
  EXPECT_EQ(lib.html, "<p class=\"about-empty\">Biblioteca de documentos indisponível nesta instalação.</p>");
  EXPECT_EQ(lib.reviewed, "");
  EXPECT_EQ(lib.count, 0);
  // Without a manifest the coverage part is simply empty, while the library shows a notice.
  EXPECT_EQ(web::render_module_coverage(), "");
  // The JSON after the three-byte UTF-8 mark is well formed and its list is empty. The expected
  // text is still the unavailable notice, not the one that the last test gets for an empty list.
  write_file(notes() / "manifest.json", "\xEF\xBB\xBF{\"documents\": []}");
  EXPECT_EQ(web::render_document_library().count, 0);
  EXPECT_NE(web::render_document_library().html.find("indisponível"), std::string::npos);
  // Valid JSON is not enough, because the top level must be an object and not an array.
  write_file(notes() / "manifest.json", "[1, 2]");
  EXPECT_NE(web::render_document_library().html.find("indisponível"), std::string::npos);
}

TEST_F(WebSobre, DocumentsGroupedByFamilyWithTheirChecks) {
  // The files really exist, so a refusal below comes from the entry's path or address and not from
  // a missing file. Only nada.pdf is never written. The upper-case .PDF name is there to be
  // accepted.
  write_file(notes() / "a.pdf", "%PDF");
  write_file(notes() / "Nota Técnica.PDF", "%PDF");
  write_file(install_.public_dir() / "docs" / "outra" / "c.pdf", "%PDF");
  write_file(install_.root() / "fora.pdf", "%PDF");
  // Three of the ten entries pass. Backslashes in a path are accepted, and so is a .. that stays
  // inside the public folder. The path with three .. steps climbs out of it. The host must be
  // gov.br or end in .gov.br, so notgov.br fails although its last letters match. The plain string
  // at the end is skipped without spoiling the rest.
  manifest({{"reviewed_on", "2025-02-03"},
            {"documents",
             {{{"local_path", "docs\\notas_tecnicas\\a.pdf"}, {"public_url", "https://www.gov.br/saude/a"},
               {"family", "A & B"}, {"title", "Primeira"}, {"document_date", "2024-03-05"}, {"pages", 12}},
              {{"local_path", "docs/notas_tecnicas/../outra/c.pdf"}, {"public_url", "https://gov.br/c"}, {"pages", 0}},
              {{"local_path", "docs/notas_tecnicas/Nota Técnica.PDF"}, {"public_url", "https://sub.saude.gov.br/x"},
               {"family", "A & B"}, {"document_date", "05/03/2024"}, {"pages", "12"}},
              // Refused: no packaged file, outside the public folder, wrong start, http, look-alike host.
              {{"local_path", "docs/notas_tecnicas/nada.pdf"}, {"public_url", "https://gov.br/n"}},
              {{"local_path", "docs/notas_tecnicas/../../../fora.pdf"}, {"public_url", "https://gov.br/f"}},
              {{"local_path", "notas_tecnicas/a.pdf"}, {"public_url", "https://gov.br/a"}},
              {{"local_path", "/docs/notas_tecnicas/a.pdf"}, {"public_url", "https://gov.br/a"}},
              {{"local_path", "docs/notas_tecnicas/a.pdf"}, {"public_url", "http://gov.br/a"}},
              {{"local_path", "docs/notas_tecnicas/a.pdf"}, {"public_url", "https://notgov.br/a"}},
              "nao e objeto"}}});
  auto lib = web::render_document_library();
  EXPECT_EQ(lib.count, 3);
  EXPECT_EQ(lib.reviewed, "03/02/2025");
  const std::string& h = lib.html;
  // Family A & B first with two documents, then the default family with one.
  auto first = h.find("<span>A &amp; B</span><span class=\"about-count\">2 PDFs</span>");
  // c.pdf names no family and lands here. It stands between the two A & B entries in the manifest,
  // so a family gathers its entries wherever they are listed.
  auto second = h.find("<span>Outras referências</span><span class=\"about-count\">1 PDF</span>");
  // These must stop the test, because npos is the largest size_t and a missing second heading
  // would still pass the order check.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(h.find("<strong>Primeira</strong><small>05/03/2024 · 12 pág.</small>"), std::string::npos);
  // Each byte outside the plain set is encoded: the space becomes %20 and the two UTF-8 bytes of é
  // become %C3%A9. The slashes stay.
  EXPECT_NE(h.find("href=\"" + kBase + "/docs/notas_tecnicas/Nota%20T%C3%A9cnica.PDF\""), std::string::npos);
  // The link keeps the .. as written in the manifest.
  EXPECT_NE(h.find("href=\"" + kBase + "/docs/notas_tecnicas/../outra/c.pdf\""), std::string::npos);
  // A missing title falls back to this default, and without a usable date or page count the whole
  // detail element is dropped. Zero pages, for instance, is not printed.
  EXPECT_NE(h.find("<strong>Nota técnica oficial</strong></div>"), std::string::npos);  // no date, no pages
  EXPECT_EQ(h.find("fora.pdf"), std::string::npos);
  EXPECT_EQ(h.find("notgov"), std::string::npos);
}

TEST_F(WebSobre, DatesAndCoverageCards) {
  EXPECT_EQ(web::detail::_display_date("2024-03-05"), "05/03/2024");
  EXPECT_EQ(web::detail::_display_date("20240305"), "05/03/2024");
  // The day is checked against the calendar, so a well-shaped but impossible date gives an empty
  // string.
  EXPECT_EQ(web::detail::_display_date("2024-02-30"), "");
  // A date already in display form is not passed through.
  EXPECT_EQ(web::detail::_display_date("05/03/2024"), "");
  EXPECT_EQ(web::detail::_display_date(nullptr), "");

  // The second module has no name or note and an http link. The third has a known status in
  // capitals, which does not match, so it gets no card.
  manifest({{"reviewed_on", "x"}, {"as_of", "2025-01-31"}, {"documents", json::array()},
            {"module_coverage",
             {{{"module", "Orvalis <360>"}, {"status", "pdf_official_packaged"}, {"note", "Cobre C1"},
               {"reference_url", "https://www.gov.br/ref"}},
              {{"status", "no_specific_official_pdf"}, {"reference_url", "http://www.gov.br/ref"}},
              {{"module", "Ignorado"}, {"status", "PDF_OFFICIAL_PACKAGED"}}}}});
  auto lib = web::render_document_library();
  // A readable manifest with no documents gets its own notice, different from the one for a
  // missing manifest.
  EXPECT_EQ(lib.html, "<p class=\"about-empty\">Nenhuma nota técnica oficial em PDF foi empacotada nesta instalação.</p>");
  EXPECT_EQ(lib.reviewed, "");  // documents all refused: no date
  // The full text is compared, so it also proves what is absent: the http link of the second card
  // and the whole third card. The missing name becomes Módulo and the missing note an empty
  // paragraph.
  EXPECT_EQ(web::render_module_coverage(),
            "<article class=\"about-coverage-item\"><span class=\"about-coverage-label pdf_official_packaged\">Notas "
            "oficiais em PDF</span><h4>Orvalis &lt;360&gt;</h4><p>Cobre C1</p><a href=\"https://www.gov.br/ref\" "
            "target=\"_blank\" rel=\"noopener noreferrer\">Referência oficial ↗</a></article>"
            "<article class=\"about-coverage-item\"><span class=\"about-coverage-label no_specific_official_pdf\">Sem "
            "PDF específico localizado</span><h4>Módulo</h4><p></p></article>");
}

}  // namespace
