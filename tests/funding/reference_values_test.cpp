// Component I, the reference values with the operator's overrides, the
// municipal stratum and the IED data file.
#include "funding/reference_values.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "funding/stratum.hpp"
#include "support/funding_world.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Gives each test the client "cidade" and a small IED file of its own in a temporary directory.
// The configured paths and the loaded IED table are shared by the whole process, so both are put
// back after each test.
class FundingReferenceValues : public quorvel::testing::FundingDb {
protected:
  void SetUp() override {
    FundingDb::SetUp();
    cliente("cidade", "2611606");
    original_ = quorvel::config::paths();
    auto moved = original_;
    moved.base_dir = dir_.path();
    // An ofstream does not create directories, and its failure to open would pass silently here,
    // leaving the tests without a table.
    std::filesystem::create_directories(dir_.path() / "data");
    // One entry has a six-digit key, one a seven-digit key and one has no "ied", for the three
    // outcomes of a lookup. The temporary stream closes at the end of the statement, so the file
    // is complete before the paths change.
    std::ofstream(dir_.path() / "data" / "ied_portaria_3493_2024.json")
        << R"({"versao": 1, "municipios": {"261160": {"ied": 2, "nome": "Recife", "uf": "PE", "ivs": 0.41},)"
           R"( "1234567": {"ied": 4, "nome": "Sete Dígitos", "uf": "XX", "porte": "pequeno", "extra": 1},)"
           R"( "999999": {"nome": "Sem IED", "uf": "YY"}}})";
    quorvel::config::override_paths(moved);
    // Reset only after the paths have moved, so that the next lookup loads the table from the
    // temporary directory.
    fin::reset_ied_table_for_tests();
  }
  // The reset follows the return to the original paths; otherwise a later test could still see the
  // municipalities of this fixture.
  void TearDown() override {
    quorvel::config::override_paths(original_);
    fin::reset_ied_table_for_tests();
    FundingDb::TearDown();
  }
  // Gives the message of a refused save, or "" when the save is accepted, so an expected message
  // also proves the refusal. An exception of another type is not caught and fails the test.
  static std::string refusal(const Json& base, const Json& key, const Json& conceito, const Json& valor) {
    try {
      fin::finance_save_reference_value(base, key, conceito, valor);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  // Reads the amount as the database's own text, so cents are compared exactly and not through a
  // double. The base is fixed to the plain form: a save made under "_cidade" has to be found here
  // as well. Without a row the answer is "".
  static std::string stored_text(const std::string& key, const std::string& conceito) {
    auto row = db::fetch_one(
        "SELECT valor::text AS v FROM public.orvalis_360_valor_referencia WHERE base = 'cidade'"
        " AND profile_key = $1 AND conceito = $2",
        {key, conceito});
    return row ? (*row)["v"].get<std::string>() : "";
  }
  // Counts the whole table, for any base. A manual stratum is a row of this same table, under the
  // profile key "_municipio", and would be counted too.
  static long long overrides() {
    return db::fetch_one("SELECT count(*) AS n FROM public.orvalis_360_valor_referencia")->at("n").get<long long>();
  }

private:
  // Members are destroyed after TearDown, so the directory is removed only once the paths no
  // longer point to it.
  quorvel::testing::TempDir dir_;
  quorvel::config::Paths original_;
};

TEST_F(FundingReferenceValues, StoresTypedAmountsAsExactCents) {
  // With a comma present, dots are thousands separators and the comma is the decimal mark:
  // "1,234.56" becomes 1.23456 and is stored as 1.23. Without one the dot is decimal, so "1.234"
  // is also 1.23. An exact half goes to the even cent: 1234.125 gives 1234.12.
  const std::pair<Json, const char*> casos[] = {
      {"R$ 1.234,56", "1234.56"}, {"1234.56", "1234.56"},      {"1,5", "1.50"},
      {"1.234", "1.23"},          {"1,234.56", "1.23"},        {"1.234,125", "1234.12"},
      {"1.000.000,00", "1000000.00"}, {" R$ 10 ", "10.00"},    {2500.5, "2500.50"},
      {"2,675", "2.67"},  // the double just below the half
  };
  for (const auto& [typed, text] : casos) {
    SCOPED_TRACE(typed.dump());
    const Json answer = fin::finance_save_reference_value("_cidade", "esf_40", "otimo", typed, "ana");
    EXPECT_EQ(stored_text("esf_40", "otimo"), text);
    // The answer carries the rounded amount and not the typed one: "2,675" comes back as 2.67.
    EXPECT_EQ(answer["valor"], std::stod(text));
    EXPECT_EQ(answer["oficial"], 8000.0);
    EXPECT_EQ(answer["editado"], true);
  }
}

TEST_F(FundingReferenceValues, RefusesBadInputAndStoresNothing) {
  // The limit itself, 1.000.000,00, is accepted in the test above; one cent more is refused.
  // Notations that number parsers often take, such as "1e400", "0x10", "1_000" or "nan", are
  // refused as well. "_municipio" and "estrato" belong to the stratum row and cannot be written
  // through this call. A base of underscores alone is not empty but names nothing, hence its
  // separate message.
  const struct {
    Json base, key, conceito, valor;
    std::string message;
  } casos[] = {
      {"cidade", "esf_40", "bom", "1.000.000,01", "Valor acima do limite aceito."},
      {"cidade", "esf_40", "bom", "-5", "O valor não pode ser negativo."},
      {"cidade", "esf_40", "bom", "R$ -5", "O valor não pode ser negativo."},
      {"cidade", "esf_40", "bom", "R$", "Valor inválido."},
      {"cidade", "esf_40", "bom", "abc", "Valor inválido."},
      {"cidade", "esf_40", "bom", "r$ 10", "Valor inválido."},
      {"cidade", "esf_40", "bom", "1_000", "Valor inválido."},
      {"cidade", "esf_40", "bom", "inf", "Valor inválido."},
      {"cidade", "esf_40", "bom", "nan", "Valor inválido."},
      {"cidade", "esf_40", "bom", "1e400", "Valor inválido."},
      {"cidade", "esf_40", "bom", "0x10", "Valor inválido."},
      {"cidade", "_municipio", "estrato", "3", "Modalidade inválida."},
      {"cidade", "esf_40", "estrato", "3", "Conceito inválido."},
      {"", "esf_40", "bom", "3", "Base vazia."},
      {nullptr, "esf_40", "bom", "3", "Base vazia."},
      {"___", "esf_40", "bom", "3", "Base não informada."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor.dump());
    EXPECT_EQ(refusal(c.base, c.key, c.conceito, c.valor), c.message);
  }
  EXPECT_EQ(overrides(), 0);
}

TEST_F(FundingReferenceValues, AnAmountAtTheOfficialValueRemovesTheOverride) {
  fin::finance_save_reference_value("cidade", "esf_40", "bom", "7000");
  for (const Json& valor : {Json(""), Json(nullptr), Json("   "), Json("6000,004")}) {
    SCOPED_TRACE(valor.dump());
    // Puts an override back before each value; without it the count of 0 would prove nothing after
    // the first pass.
    fin::finance_save_reference_value("cidade", "esf_40", "bom", "7000");
    EXPECT_EQ(fin::finance_save_reference_value("cidade", "esf_40", "bom", valor),
              (Json{{"valor", 6000.0}, {"oficial", 6000.0}, {"editado", false}}));
    EXPECT_EQ(overrides(), 0);
  }
  // 0.005 away is kept and edited.
  EXPECT_EQ(fin::finance_save_reference_value("cidade", "esf_40", "bom", "5999,995")["editado"], true);
  EXPECT_EQ(overrides(), 1);
  EXPECT_EQ(db::fetch_one("SELECT definido_por FROM public.orvalis_360_valor_referencia")->at("definido_por"), "");
}

TEST_F(FundingReferenceValues, ReferenceTableFollowsTheVigenciaInForce) {
  fin::finance_save_reference_value("cidade", "ecr_i", "otimo", "6500");
  fin::finance_save_reference_value("cidade", "esfr_40", "bom", "6100");
  fin::finance_save_reference_value("cidade", "esb_i_comum", "otimo", "2500");  // the profile table holds 2449
  // Written by SQL because a save under "_cidade" goes to the plain form, and this test needs both
  // forms of the same key side by side.
  own->exec("INSERT INTO public.orvalis_360_valor_referencia (base, profile_key, conceito, valor) VALUES"
            " ('_cidade', 'esf_40', 'otimo', 7777), ('cidade', 'esf_40', 'otimo', 7500)");

  Json before = fin::finance_reference_values("_cidade", "2025-07");
  EXPECT_EQ(before["ecr_i"]["sem_vigencia"], true);
  EXPECT_EQ(before["ecr_i"]["substituto"], "");
  // The 6500 saved for ecr_i has no effect while the profile has neither amounts in force nor a
  // substitute. It applies from 202601 below.
  EXPECT_EQ(before["ecr_i"]["values"]["otimo"], (Json{{"valor", 0.0}, {"oficial", 0.0}, {"editado", false}}));
  EXPECT_EQ(before["esfr_40"]["sem_vigencia"], true);
  EXPECT_EQ(before["esfr_40"]["substituto"], "esf_40");
  // The substitute esf_40 lends only the official 6000; the override saved for esfr_40 itself
  // still applies.
  EXPECT_EQ(before["esfr_40"]["values"]["bom"], (Json{{"valor", 6100.0}, {"oficial", 6000.0}, {"editado", true}}));
  EXPECT_EQ(before["esf_40"]["values"]["otimo"]["valor"], 7500.0);  // the plain form, where operators write, wins
  EXPECT_EQ(before["esf_40"]["fonte"], "Portaria GM/MS nº 3.493/2024, Anexo XCIX-B");
  EXPECT_EQ(before["esf_40"]["vigencia_desde"], "202405");
  EXPECT_EQ(before["esb_i_comum"]["values"]["otimo"], (Json{{"valor", 2500.0}, {"oficial", 2449.0}, {"editado", true}}));

  const Json after = fin::finance_reference_values("cidade", "202601");
  EXPECT_EQ(after["ecr_i"]["sem_vigencia"], false);
  EXPECT_EQ(after["ecr_i"]["values"]["otimo"]["valor"], 6500.0);
  // "editado" is worked out at reading time against the official amount of the month asked for.
  // The same stored 2500 is edited against 2449 in 2025-07 and unedited against 2500 in 202601.
  EXPECT_EQ(after["esb_i_comum"]["values"]["otimo"], (Json{{"valor", 2500.0}, {"oficial", 2500.0}, {"editado", false}}));
  EXPECT_EQ(after["esb_i_30h"]["values"]["otimo"]["oficial"], 1875.0);
  const Json values = fin::finance_values_for("cidade", "202601");
  EXPECT_EQ(values["esb_i_quil"], (Json{{"otimo", 3750.0}, {"bom", 3000.0}, {"suficiente", 2250.0}, {"regular", 1500.0}}));
  EXPECT_EQ(values.size(), 20u);
  // Without a usable base the readings give the official tables.
  EXPECT_EQ(fin::finance_values_for("", "202507")["esb_i_quil"]["bom"], 2755.13);
}

TEST_F(FundingReferenceValues, ComponentIByStratumFixedAmountsAndPendingProfiles) {
  // The client has an IBGE code on record, yet without the code as an argument no stratum is
  // found. Profiles paid by stratum then show 0, while fixed amounts such as the 36000 of
  // emulti_ampliada stand.
  Json none = fin::finance_componente_i("cidade");
  EXPECT_EQ(none["disponivel"], false);
  EXPECT_EQ(none["origem"], "ausente");
  EXPECT_EQ(none["valores"]["esf_40"]["oficial"], 0.0);
  EXPECT_EQ(none["valores"]["emulti_ampliada"]["valor"], 36000.0);
  EXPECT_EQ(none["valores"]["esb_i_comum"]["fonte"], std::string(fin::FONTE_COMPONENTE_I_ESB));
  EXPECT_EQ(none["valores"]["ecr_ii"]["fonte"], std::string(fin::FONTE_COMPONENTE_I_ECR));
  EXPECT_EQ(none["valores"]["emulti_estrategica"]["fonte"], std::string(fin::FONTE_COMPONENTE_I_EMULTI));
  EXPECT_EQ(none["valores"]["eap_20"]["fonte"], std::string(fin::FONTE_COMPONENTE_I_ESF));
  EXPECT_EQ(none["valores"]["esfr_40"]["pendente"], true);
  EXPECT_EQ(none["ied_instalada"], true);
  EXPECT_EQ(none["aviso"],
            "Município não encontrado na tabela IED instalada: o Componente I não foi calculado. Confira o código "
            "IBGE do cliente ou defina o estrato manualmente.");

  // From the IED file (seven digits resolving through the six-digit key).
  Json official = fin::finance_componente_i("cidade", "2611606");
  EXPECT_EQ(official["estrato"], 2);
  EXPECT_EQ(official["origem"], "portaria");
  EXPECT_EQ(official["municipio"], "Recife");
  EXPECT_EQ(official["valores"]["esf_40"]["oficial"], 16000.0);
  EXPECT_EQ(official["aviso"], "");

  // A Component I saved while the stratum comes only from the file is compared with 0 and kept.
  EXPECT_EQ(fin::finance_save_reference_value("cidade", "esf_40", "componente_i", "16000")["editado"], true);
  official = fin::finance_componente_i("cidade", "2611606");
  // The stored 16000 now equals the official amount of stratum 2, so it reads as unedited although
  // its row remains.
  EXPECT_EQ(official["valores"]["esf_40"], (Json{{"valor", 16000.0}, {"oficial", 16000.0}, {"editado", false},
                                                 {"aplicavel", true}, {"pendente", false},
                                                 {"fonte", std::string(fin::FONTE_COMPONENTE_I_ESF)}}));

  fin::finance_save_estrato("cidade", 3, "ana");
  Json manual = fin::finance_componente_i("cidade", "2611606");
  EXPECT_EQ(manual["estrato"], 3);
  EXPECT_EQ(manual["origem"], "manual");
  EXPECT_EQ(manual["estrato_oficial"], 2);
  EXPECT_EQ(manual["valores"]["eap_30"]["oficial"], 8400.0);

  EXPECT_EQ(fin::finance_save_reference_value("cidade", "esb_i_30h", "componente_i", "0")["editado"], false);
  fin::finance_save_reference_value("cidade", "esb_i_30h", "componente_i", "1500");
  EXPECT_EQ(fin::finance_componente_i("cidade")["valores"]["esb_i_30h"],
            (Json{{"valor", 1500.0}, {"oficial", 0.0}, {"editado", true}, {"aplicavel", true}, {"pendente", false},
                  {"fonte", std::string(fin::componente_i_pendente("esb_i_30h"))}}));
}

// Without the IED file no stratum is shown as if it were a result: the answer
// says the table is missing, and an operator's stratum still applies.
TEST_F(FundingReferenceValues, WithoutTheIedFileTheAnswerSaysSoAndTheManualStratumStillWins) {
  // The file is removed before the reset, since a table already in memory would hide its absence.
  std::filesystem::remove(fin::ied_file_path());
  fin::reset_ied_table_for_tests();
  Json missing = fin::finance_componente_i("cidade", "2611606");
  EXPECT_EQ(missing["estrato"], 0);
  EXPECT_EQ(missing["disponivel"], false);
  EXPECT_EQ(missing["ied_instalada"], false);
  EXPECT_EQ(missing["aviso"],
            "Tabela IED não instalada: o estrato do município não é conhecido e o Componente I não foi calculado. "
            "Instale o arquivo data/ied_portaria_3493_2024.json ou defina o estrato manualmente.");
  EXPECT_EQ(missing["valores"]["esf_40"]["valor"], 0.0);

  fin::finance_save_estrato("cidade", 1, "ana");
  Json manual = fin::finance_componente_i("cidade", "2611606");
  EXPECT_EQ(manual["estrato"], 1);
  EXPECT_EQ(manual["origem"], "manual");
  EXPECT_EQ(manual["ied_instalada"], false);
  // The warning concerns the missing stratum, so a manual one clears it even though the table is
  // still not installed.
  EXPECT_EQ(manual["aviso"], "");
  EXPECT_GT(manual["valores"]["esf_40"]["valor"].get<double>(), 0.0);
}

TEST_F(FundingReferenceValues, ManualStratumIsReadUnderEitherFormAndBadValuesAreRefused) {
  // Decimals are cut, not rounded, so 2.9 gives 2 and "-0.5" gives 0. Strata run from 1 to 4; a
  // number outside them, like an empty text, clears the manual stratum and returns 0.
  const std::pair<Json, int> saves[] = {{"2", 2}, {2.9, 2}, {" 4 ", 4}, {"", 0}, {"0", 0}, {7, 0}, {-1, 0}, {"-0.5", 0}};
  for (const auto& [valor, estrato] : saves) {
    SCOPED_TRACE(valor.dump());
    // Starts from stratum 1 so that a result of 0 shows a stratum being cleared.
    fin::finance_save_estrato("_cidade", 1);
    EXPECT_EQ(fin::finance_save_estrato("_cidade", valor), estrato);
    EXPECT_EQ(fin::finance_estrato("cidade"), estrato);
    EXPECT_EQ(fin::finance_estrato("_cidade"), estrato);
  }
  fin::finance_save_estrato("cidade", 3);
  // Null is refused here, whereas for a reference amount it removes the override; only an empty
  // text or a number clears a stratum.
  for (const Json& bad : {Json("abc"), Json(nullptr), Json(true), Json::array(), Json("inf"), Json("1e400"),
                          Json("2_0"), Json("nan")}) {
    SCOPED_TRACE(bad.dump());
    try {
      fin::finance_save_estrato("cidade", bad);
      // ADD_FAILURE records the failure without throwing, so the handler below cannot swallow it
      // and the remaining values are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Estrato inválido.");
    }
    EXPECT_EQ(fin::finance_estrato("cidade"), 3);
  }
  EXPECT_THROW(fin::finance_save_estrato("__", 2), std::invalid_argument);
  // A save would turn 5 into 0, so the row is changed by SQL to show that reading checks the range
  // too.
  own->exec("UPDATE public.orvalis_360_valor_referencia SET valor = 5 WHERE profile_key = '_municipio'");
  EXPECT_EQ(fin::finance_estrato("cidade"), 0);
  EXPECT_EQ(fin::finance_estrato(""), 0);
}

TEST_F(FundingReferenceValues, ResolvesTheStratumInUse) {
  // Only the digits count: "12.345-67" becomes 1234567, whose first six digits match no key.
  // "co_ibge" gives the key that matched, so 2611606 answers 261160.
  EXPECT_EQ(fin::finance_ied_oficial("12.345-67")["co_ibge"], "1234567");  // no six-digit key: all seven
  EXPECT_EQ(fin::finance_ied_oficial(1234567)["extra"], 1);
  EXPECT_EQ(fin::finance_ied_oficial("2611606")["co_ibge"], "261160");
  EXPECT_EQ(fin::finance_ied_oficial(""), Json::object());

  // ordered_json compares objects with their key order, so these expectations also fix the order
  // of the fields. "ivs" is null because the entry has none, and "extra" is not passed on.
  EXPECT_EQ(fin::finance_estrato_resolvido("cidade", 1234567),
            (Json{{"estrato", 4}, {"origem", "portaria"}, {"oficial", 4}, {"municipio", "Sete Dígitos"},
                  {"uf", "XX"}, {"ivs", nullptr}, {"porte", "pequeno"}}));
  // An entry without "ied" counts as not found, and even its name is left out.
  EXPECT_EQ(fin::finance_estrato_resolvido("cidade", "999999"),
            (Json{{"estrato", 0}, {"origem", "ausente"}, {"oficial", 0}, {"municipio", ""}, {"uf", ""}}));
  fin::finance_save_estrato("cidade", "3");
  // The manual stratum decides, but the official one and the municipality's name are still
  // reported when the code is known.
  EXPECT_EQ(fin::finance_estrato_resolvido("_cidade", "2611606"),
            (Json{{"estrato", 3}, {"origem", "manual"}, {"oficial", 2}, {"municipio", "Recife"}, {"uf", "PE"}}));
  EXPECT_EQ(fin::finance_estrato_resolvido("cidade", nullptr),
            (Json{{"estrato", 3}, {"origem", "manual"}, {"oficial", 0}, {"municipio", ""}, {"uf", ""}}));
}

}  // namespace
