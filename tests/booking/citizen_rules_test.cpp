// What the citizen side checks in what a person types: CPF digits, validity,
// mask and pseudonym, phone numbers, dates and ages, and the refusal type.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/person_keys.hpp"
#include "booking/basics.hpp"
#include "booking/citizen_rules.hpp"

namespace quorvel::booking {
namespace {

TEST(BookingCitizenRules, CpfValidity) {
  struct Case {
    json cpf;
    bool valido;
  };
  const std::vector<Case> cases = {
      {"123.456.789-09", true},        // first check: 2100 % 11 = 10 -> 0; second: 2550 % 11 = 9
      {"12345678909", true},
      {" 123 456 789 09 ", true},
      {"123abc456789-09", true},       // letters are ignored
      {"987.654.321-00", true},        // 3300 % 11 = 0 and 3750 % 11 = 10 -> 0
      {"123.456.789-08", false},
      {"123.456.789-19", false},
      {"111.111.111-11", false},       // check digits right, all digits equal
      {"000.000.000-00", false},
      {"1234567890", false},           // 10 digits
      {"123456789090", false},         // 12 digits
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::cpf_valido(c.cpf), c.valido) << c.cpf.dump();
}

TEST(BookingCitizenRules, CpfMaskAndPseudonym) {
  EXPECT_EQ(auth::cpf_mascara("123.456.789-09"), "***.456.789-**");
  EXPECT_EQ(auth::cpf_mascara("12345678900"), "***.456.789-**");  // not validated, still covered
  EXPECT_EQ(auth::cpf_mascara("123"), "***.***.***-**");
  EXPECT_EQ(auth::cpf_mascara(nullptr), "***.***.***-**");

  const std::string h = auth::cpf_hash("municipio_a", "123.456.789-09");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h, auth::cpf_hash("municipio_a", "12345678909"));
  EXPECT_NE(h, auth::cpf_hash("municipio_b", "12345678909"));
  EXPECT_NE(h, auth::cpf_hash("municipio_a", "98765432100"));
}

TEST(BookingCitizenRules, PhoneNumbers) {
  struct Case {
    json valor;
    bool valido;
  };
  const std::vector<Case> cases = {
      {"(11) 98765-4321", true},   // 11 digits
      {"(11) 3456-7890", true},    // 10 digits
      {"11 9 8765 4321", true},
      {"98765-4321", false},       // 9 digits, no area code
      {"011 98765-4321", false},   // 12 digits
      {"01987654321", false},      // 11 digits beginning with 0
      {"0134567890", false},       // 10 digits beginning with 0
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(telefone_valido(c.valor), c.valido) << c.valor.dump();
}

TEST(BookingCitizenRules, DatesRead) {
  struct Case {
    json valor;
    std::optional<std::string> data;
  };
  const std::vector<Case> cases = {
      {"2024-1-5", "2024-01-05"},
      {"2024-01-05", "2024-01-05"},
      {"2024-01-05T08:30:00", "2024-01-05"},
      {"  2024-12-31  ", "2024-12-31"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"05/01/2024", std::nullopt},
      {"24-01-05", std::nullopt},
      {"2024-001-05", std::nullopt},
      {"2024-1-5T08:30", std::nullopt},  // its first ten characters are not a date
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = _data(c.valor);
    EXPECT_EQ(d ? std::optional<std::string>(iso(*d)) : std::nullopt, c.data) << c.valor.dump();
  }
}

TEST(BookingCitizenRules, AgeInWholeYears) {
  struct Case {
    json nascimento, referencia;
    std::optional<long long> idade;
  };
  const std::vector<Case> cases = {
      {"2000-06-15", "2018-06-15", 18},  // the birthday counts the full year
      {"2000-06-15", "2018-06-14", 17},  // the day before
      {"2000-02-29", "2023-02-28", 22},  // born on 29 February, common year
      {"2000-02-29", "2023-03-01", 23},
      {"2000-02-29", "2024-02-29", 24},
      {"2000-1-5", "2024-1-5", 24},
      {"2030-01-01", "2025-01-01", 0},   // born after the reference
      {nullptr, "2025-01-01", std::nullopt},
      {"15/06/2000", "2025-01-01", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_idade(c.nascimento, c.referencia), c.idade) << c.nascimento.dump() << " " << c.referencia.dump();

  // Without a reference the age is taken at today's local date.
  EXPECT_EQ(_idade(json(iso(hoje()))), 0);
  const std::chrono::year_month_day hoje_ymd{hoje()};
  const std::chrono::year_month_day ha_18_anos{hoje_ymd.year() - std::chrono::years{18}, hoje_ymd.month(),
                                               hoje_ymd.day()};
  if (ha_18_anos.ok()) {
    EXPECT_EQ(_idade(json(iso(std::chrono::sys_days{ha_18_anos}))), 18);
  }
}

TEST(BookingCitizenRules, RefusalCarriesMessageAndCode) {
  const SolicitacaoRecusada padrao("Informe seus dados de novo para continuar.");
  EXPECT_EQ(padrao.codigo, "recusada");
  EXPECT_EQ(padrao.motivo, "Informe seus dados de novo para continuar.");
  EXPECT_STREQ(padrao.what(), "Informe seus dados de novo para continuar.");
  const SolicitacaoRecusada com_codigo("Confira.", "responsavel_cpf");
  EXPECT_EQ(com_codigo.codigo, "responsavel_cpf");
}

}  // namespace
}  // namespace quorvel::booking
