// Procedure filters and swaps of a generation request.
#include "sia/bpai/swaps.hpp"

#include <gtest/gtest.h>

#include "common/http_error.hpp"

namespace quorvel::sia {
namespace {

using Json = nlohmann::ordered_json;

// The codes ascend, X before Y before Z, and the expectations on sorted output depend on that. A,
// B and C are 15-digit professional numbers that differ only in the last digit.
const std::string X = "0301010030", Y = "0301010048", Z = "0301010072";
const std::string A = "700000000000001", B = "700000000000002", C = "700000000000003";

// Returns an empty string when nothing is thrown, so an accepted input shows up as a plain
// mismatch. Other exception types escape and fail the test.
std::string refusal(const Json& trocas, const Json& texto) {
  try {
    parse_procedimentos_trocas(trocas, texto);
  } catch (const common::HttpError& e) {
    return std::to_string(e.status()) + " " + e.what();
  }
  return "";
}

TEST(BpaiSwaps, FilterListKeepsTenDigitCodesOnce) {
  const Json valores = {"0301010030", "03.01.01.003-0", "030101003", "030101003000", "", nullptr, "0301010048"};
  EXPECT_EQ(normalize_payload_procedimentos(valores), (std::vector<std::string>{X, Y}));
  EXPECT_TRUE(normalize_payload_procedimentos(nullptr).empty());
  // Given Y before X, the result comes back in ascending order.
  EXPECT_EQ(get_configured_procedimentos("_c", Json::array({Y, X})), (std::vector<std::string>{X, Y}));
}

TEST(BpaiSwaps, RulesFromItemsAndJsonText) {
  struct Caso {
    Json trocas;
    std::string texto;
    std::string esperado;
  };
  // A swap of X for itself vanishes, while a professional swap from A to A stays because it sets a
  // new CBO. The number 301010030 has lost its leading zero and is nine digits long, so its rule
  // is dropped. When an item has both kinds of keys, the procedure pair wins. A CBO needs six
  // characters: "22512a" is upper-cased, "2251 a" is dropped.
  const std::vector<Caso> casos = {
      {nullptr, "  ", "[]"},
      {nullptr, "[]", "[]"},
      {Json::array({{{"de", X}, {"para", Y}}}), "", R"([{"origem":"0301010030","destino":"0301010048"}])"},
      {Json::array({{{"origem", X}, {"destino", X}}}), "", "[]"},
      {Json::array({{{"origem", 301010030}, {"destino", Y}}}), "", "[]"},
      {Json::array({{{"origem", X}, {"destino", Y}, {"cns", A}, {"novo_cns", B}, {"cbo_destino", "2251-25"}}}), "",
       R"([{"origem":"0301010030","destino":"0301010048"}])"},
      {Json::array({{{"cns_origem", A}, {"cns_destino", A}, {"novo_cbo", "225125"}}}), "",
       R"([{"cns_origem":"700000000000001","cns_destino":"700000000000001","cbo_destino":"225125"}])"},
      {Json::array({{{"cns_origem", A}, {"cns_destino", B}, {"cbo_destino", "2251 a"}}}), "", "[]"},
      {Json::array({{{"cns_origem", A}, {"cns_destino", B}, {"cbo_destino", "22512a"}}}), "",
       R"([{"cns_origem":"700000000000001","cns_destino":"700000000000002","cbo_destino":"22512A"}])"},
      // X->Y, A->B, X->Z: the later X rule stands where the first stood.
      {Json::array({{{"origem", X}, {"destino", Y}}, {{"cns_origem", A}, {"cns_destino", B}, {"cbo_destino", "225125"}}}),
       R"([{"origem":"0301010030","destino":"0301010072"}, 7, "x", null])",
       R"([{"origem":"0301010030","destino":"0301010072"},{"cns_origem":"700000000000001","cns_destino":"700000000000002","cbo_destino":"225125"}])"},
  };
  for (const auto& c : casos) {
    // Comparing the dumped text also fixes the key order, since the JSON type keeps insertion
    // order.
    EXPECT_EQ(serialize_procedimentos_trocas(parse_procedimentos_trocas(c.trocas, c.texto)).dump(), c.esperado)
        << c.trocas.dump() << " " << c.texto;
  }
  EXPECT_EQ(refusal(nullptr, "{}"), "422 JSON de substituicoes de procedimentos deve ser uma lista.");
  // The text "null" is refused, although a null first argument simply means no rules.
  EXPECT_EQ(refusal(nullptr, "null"), "422 JSON de substituicoes de procedimentos deve ser uma lista.");
  // Only the prefix is compared, because the detail after it varies.
  EXPECT_EQ(refusal(nullptr, "[{\"origem\": ").rfind("422 JSON de substituicoes de procedimentos invalido: ", 0), 0u);
}

TEST(BpaiSwaps, ProcedureSwapsDoNotChainProfessionalSwapsDo) {
  const auto regras = parse_procedimentos_trocas(
      Json::array({{{"origem", X}, {"destino", Y}},
                   {{"origem", Y}, {"destino", Z}},
                   {{"cns_origem", A}, {"cns_destino", B}, {"cbo_destino", "111111"}},
                   {{"cns_origem", B}, {"cns_destino", C}, {"cbo_destino", "222222"}}}),
      "");
  // The trailing space in the CBO checks that the saved original is trimmed.
  std::vector<Json> rows = {{{"pa", X}, {"pa_original", X}, {"cnsmed", A}, {"cbo", "225125 "}},
                            {{"pa", Y}, {"pa_original", Y}, {"cnsmed", "123"}, {"cbo", "1"}}};
  aplicar_trocas_procedimentos(rows, regras);
  // The row stops at Y even though a Y to Z rule follows; chaining would give Z.
  EXPECT_EQ(rows[0]["pa"], Y);
  EXPECT_EQ(rows[0]["pa_original"], X);
  EXPECT_EQ(rows[1]["pa"], Z);
  EXPECT_EQ(rows[0]["cnsmed"], C) << "A to B then B to C";
  EXPECT_EQ(rows[0]["cbo"], "222222");
  EXPECT_EQ(rows[0]["cnsmed_original"], A);
  EXPECT_EQ(rows[0]["cbo_original"], "225125");
  EXPECT_EQ(rows[0]["profissional_substituido_bpai"], true);
  EXPECT_EQ(rows[1]["profissional_substituido_bpai"], false);
  EXPECT_EQ(rows[1]["pa_substituido_bpai"], true);
  EXPECT_FALSE(rows[1].contains("cnsmed_original"));

  // With no rules the rows stay untouched, without even the false flags seen above.
  std::vector<Json> intactas = {{{"pa", X}}};
  aplicar_trocas_procedimentos(intactas, {});
  EXPECT_FALSE(intactas[0].contains("profissional_substituido_bpai"));
}

TEST(BpaiSwaps, CidLookupAddsBothSidesOfProcedureSwaps) {
  const auto regras = parse_procedimentos_trocas(Json::array({{{"origem", X}, {"destino", Y}},
                                                              {{"cns_origem", A}, {"cns_destino", B}, {"cbo_destino", "111111"}}}),
                                                 "");
  // An empty list stays empty; the rules alone do not start a lookup.
  EXPECT_TRUE(procedimentos_para_lookup_cid10({}, regras).empty());
  // The swap contributes Y, the professional rule adds nothing, and the result is sorted.
  EXPECT_EQ(procedimentos_para_lookup_cid10({Z, X}, regras), (std::vector<std::string>{X, Y, Z}));
}

}  // namespace
}  // namespace quorvel::sia
