// The citizens' portal header: the mark is the place name's first letter in
// upper case, whatever its alphabet, or the client's logo.
#include <gtest/gtest.h>

#include "booking/citizen_pages.hpp"
#include "config/version.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"

namespace quorvel::booking {
namespace {

std::string mark_of(const std::string& html) {
  const std::string open = "<div class=\"ag-marca\">";
  const auto at = html.find(open);
  if (at == std::string::npos) return "<no mark>";
  const auto from = at + open.size();
  return html.substr(from, html.find("</div>", from) - from);
}

TEST(CitizenPages, TheHeaderMarkIsTheFirstLetterInUpperCase) {
  const struct {
    MarcaPublica marca;
    std::string mark;
  } cases[] = {
      {{"são Paulo", "", ""}, "S"},
      {{"évora", "", ""}, "É"},
      {{"ñuñoa", "", ""}, "Ñ"},
      {{"ßtadt", "", ""}, "SS"},        // a letter whose upper case is two
      {{"", "ágora saúde", ""}, "Á"},    // no municipality: the product's name
      {{"", "", ""}, "A"},              // neither: "Agendamento"
      {{"<b>", "", ""}, "&lt;"},
      {{"évora", "", "/img/logo.png"}, "<img src=\"/img/logo.png\" alt=\"\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_of(_agenda_html_cabecalho(c.marca)), c.mark) << c.marca.municipio;
}

// A base that cannot name a client's tables leaves the default brand and one
// warning that ends with the base, the failure's trace after it.
TEST(CitizenPages, AnUnresolvedBrandIsOneWarningWithItsTrace) {
  testing::LogCapture capture(log::channel("app.routes"));
  const MarcaPublica m = _agenda_marca_publica("-.-");
  capture.stop();
  EXPECT_EQ(m.produto, std::string(config::BRAND_TITLE_DEFAULT));
  EXPECT_EQ(m.municipio, "");
  const std::string head = "warning|Nao foi possivel resolver a marca publica da agenda para -.-";
  EXPECT_TRUE(testing::failure_line(capture.entry(head), head, "safe_base_suffix"));
}

}  // namespace
}  // namespace quorvel::booking
