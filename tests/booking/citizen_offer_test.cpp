// The pure rules of the citizen side: the bookable dates of a weekday, the
// merge of a date's slot entries into range groups, whether a service
// applies to an age and sex, and the privacy notice's two renderings.
#include <gtest/gtest.h>

#include <set>

#include "booking/calendar.hpp"
#include "booking/privacy.hpp"

namespace quorvel::booking {
namespace {

// Calls the rules with literal inputs and compares the answers with literal results, so nothing
// here needs a database or a clock. The reference day goes in as an argument, built by d from a
// calendar date. Where a rule has boundaries, a table of cases holds the inputs beside the
// expected answer, and a new boundary is a new row. The notice tests read the rendered text
// itself, both by what it must not contain and by fixed line positions, so a change of the
// notice's layout shows up here.
Date d(int y, unsigned m, unsigned day) { return std::chrono::sys_days{std::chrono::year{y} / m / day}; }

TEST(CitizenCalendar, BookableDatesRunFromTheLeadToTheWindowEnd) {
  // 3 March 2025 is a Monday, weekday 1 in the table. For weekday 2 the coming Tuesday is only 1
  // day off, inside the lead of 7, so the list starts on 11 March; 22 April is 50 days on and the
  // next one, at 57, passes the 56 of 8 weeks.
  const Date monday = d(2025, 3, 3);
  struct Case {
    int dia_semana;
    long long semanas, antecedencia;
    std::size_t n;
    Date first, last;
  } cases[] = {
      {1, 8, 7, 8, d(2025, 3, 10), d(2025, 4, 28)},  // Monday on a Monday: 7 to 56 days on
      {2, 8, 7, 7, d(2025, 3, 11), d(2025, 4, 22)},  // Tuesday: the coming one plus a week
      {1, 0, 7, 1, d(2025, 3, 10), d(2025, 3, 10)},  // 0 weeks behaves as 1
      {2, 1, 0, 1, d(2025, 3, 4), d(2025, 3, 4)},    // a lead of 0 behaves as 1 day
  };
  for (const auto& c : cases) {
    const auto dates = proximas_datas(c.dia_semana, c.semanas, monday, c.antecedencia);
    // The size is asserted, not just expected, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(dates.size(), c.n) << c.dia_semana;
    EXPECT_EQ(dates.front(), c.first);
    EXPECT_EQ(dates.back(), c.last);
  }
}

TEST(CitizenCalendar, RangesOfOneUnitMergeWithTheFreestSlotFirst) {
  // Slot 9 is listed before slot 4 with the same places left, so the expected id order cannot come
  // from the input order. Slot 5 differs only in its end and slot 6 in its unit and start: either
  // is enough for a group of its own.
  const json entries = json::array({
      {{"id_vaga", 9}, {"hora_inicio", "08:00"}, {"hora_fim", "12:00"}, {"unidade", "UBS A"}, {"vagas", 2}, {"restantes", 1}},
      {{"id_vaga", 4}, {"hora_inicio", "08:00"}, {"hora_fim", "12:00"}, {"unidade", "UBS A"}, {"vagas", 3}, {"restantes", 1}},
      {{"id_vaga", 5}, {"hora_inicio", "08:00"}, {"hora_fim", "09:00"}, {"unidade", "UBS A"}, {"vagas", 1}, {"restantes", 0}},
      {{"id_vaga", 6}, {"hora_inicio", "07:00"}, {"hora_fim", "12:00"}, {"unidade", "UBS B"}, {"vagas", 2}, {"restantes", 2}},
  });
  const json groups = somar_por_intervalo(entries);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["hora_inicio"], "07:00");
  EXPECT_EQ(groups[1]["hora_fim"], "09:00");
  EXPECT_EQ(groups[1]["lotado"], true);
  // A full slot keeps its group visible as lotado but lends it no id, so there is nothing to book
  // through it.
  EXPECT_EQ(groups[1]["id_vagas"], json::array());
  EXPECT_EQ(groups[2]["vagas"], 5);
  EXPECT_EQ(groups[2]["restantes"], 2);
  EXPECT_EQ(groups[2]["id_vagas"], json::array({4, 9})) << "ties go to the lower id";
  EXPECT_EQ(groups[2]["periodo"], "08:00 às 12:00");
}

TEST(CitizenCalendar, ServiceRulesCheckAgeBeforeSex) {
  // Both limits are inclusive: 18 and 59 pass, 17 and 60 do not. The rows for 17 and 60 also have
  // the wrong sex, yet only the age sentence comes back. An absent age, or a sex that is empty or
  // not recognised, refuses nobody.
  const json s = {{"idade_minima", 18}, {"idade_maxima", 59}, {"sexo", "masculino"}};
  struct Case {
    std::optional<long long> idade;
    const char* sexo;
    std::optional<std::string> esperado;
  } cases[] = {
      {17, "f", "Este atendimento é para quem tem 18 anos ou mais."},
      {18, "", std::nullopt},
      {59, "Masc", std::nullopt},
      {60, "f", "Este atendimento é para quem tem até 59 anos."},
      {30, " Feminino", "Este atendimento é oferecido para o sexo masculino."},
      {std::nullopt, "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(servico_permitido_para(s, c.idade, c.sexo), c.esperado);
  EXPECT_EQ(servico_permitido_para(json::object(), 3, "f"), std::nullopt);
}

// The client's details reach the page as text: markup in a name or a contact
// is escaped wherever it lands, in the paragraphs and the list as in the title.
TEST(PrivacyNotice, ClientDetailsAreEscapedEverywhere) {
  const std::string link = "<a href=\"https://engano.invalid\">aqui</a>";
  struct Case {
    const char* name;
    json municipio, controlador, contato;
  } cases[] = {
      {"municipality", "Vila " + link, "", "c@v"},
      {"controller", "Vila", "Prefeitura " + link, "c@v"},
      {"contact", "Vila", "", "<img src=x onerror=alert(1)>"},
      {"quotes", "Vila \"d'Oeste\"", "", "c@v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = aviso_html(c.municipio, c.controlador, c.contato);
    EXPECT_EQ(html.find("<a "), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("d'Oeste"), std::string::npos);
    // Only the notice's own markup remains.
    static const std::set<std::string> own = {"<section", "<h2", "<h3", "<p", "<ul", "<li", "<strong"};
    // Cuts each tag at its first space or bracket and drops the slash of a closing one, so that
    // "</p" is looked up as "<p".
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
      std::string tag = html.substr(at, html.find_first_of(" >", at) - at);
      if (tag.rfind("</", 0) == 0) tag.erase(1, 1);
      EXPECT_TRUE(own.count(tag)) << tag;
    }
  }
  // The searches above would also pass if the details were dropped; these two require the text to
  // be there, escaped.
  EXPECT_NE(aviso_html("Vila " + link, "", "c@v").find("Vila &lt;a href=&quot;https://engano.invalid&quot;&gt;aqui&lt;/a&gt;"),
            std::string::npos);
  EXPECT_NE(aviso_html("Vila", "", "<img src=x>").find("<strong>&lt;img src=x&gt;</strong>"), std::string::npos);
}

TEST(PrivacyNotice, RendersEveryPartAndRefusesAGap) {
  const std::string html = aviso_html("Vila & Cia", "", "contato@vila.gov.br", 12);
  std::vector<std::string> lines;
  // The last piece is stored before the loop ends, so a trailing newline would count as a 25th,
  // empty line.
  for (std::size_t start = 0;;) {
    const auto nl = html.find('\n', start);
    lines.push_back(html.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "<section class=\"ag-privacidade\" aria-labelledby=\"ag-privacidade-titulo\">");
  EXPECT_NE(lines[4].find("<strong>Prefeitura Municipal de Vila &amp; Cia</strong>"), std::string::npos);
  EXPECT_EQ(lines[6].substr(0, 8), "<ul><li>");
  EXPECT_EQ(lines[13], "<h3>Menores de 18 anos</h3>");
  EXPECT_NE(lines[16].find("<strong>12 meses</strong>"), std::string::npos);
  EXPECT_EQ(lines[22].rfind("<p class=\"ag-privacidade-rodape\">Versão do aviso: 2026-09-26 · Operadora: Plumacor"
                            " Solutions LTDA (", 0),
            0u);
  EXPECT_EQ(lines[23], "</section>");

  // 0 months falls back to 24, while the 12 passed above is used as given.
  const std::string md = aviso_markdown("Vila", "", "c@v", 0);
  EXPECT_EQ(md.find("<strong>"), std::string::npos);
  EXPECT_NE(md.find("**24 meses**"), std::string::npos);
  EXPECT_NE(md.find("município.\n\n\n## O que é coletado\n\n- Seu **nome"), std::string::npos);
  // The 17 counts bytes: the ã takes two in UTF-8.
  EXPECT_EQ(md.substr(md.rfind('\n') + 1, 17), "_Versão do aviso");

  struct Case {
    json municipio, contato;
    const char* campo;
  } gaps[] = {{"", "", "o nome do município"}, {"  ", "x", "o nome do município"}, {"Vila", " ", "o contato do controlador"}};
  // With both values missing the municipality is reported first, and a value of spaces counts as
  // missing.
  for (const auto& g : gaps) {
    try {
      aviso_html(g.municipio, "", g.contato);
      ADD_FAILURE() << g.campo;
    } catch (const AvisoIncompleto& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Aviso de privacidade sem ") + g.campo +
                                           ". O aviso não pode ir ao ar com lacuna: preencha o dado do controlador no"
                                           " cadastro do cliente.");
    }
  }
}

}  // namespace
}  // namespace quorvel::booking
