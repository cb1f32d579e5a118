/*
 * Checks the key that joins SISREG records into one visit, the text clean-up behind it, and the
 * test of whether a record belongs to a client's municipality. A key is a fixed prefix plus the
 * SHA-256 of a JSON array of identity parts, so the tests write that array by hand and hash it
 * themselves. Any change in the order, escaping or clean-up of the parts therefore changes the key
 * and fails here.
 */
#include "messaging/sisreg/group_key.hpp"

#include <gtest/gtest.h>

#include "messaging/sisreg/municipality.hpp"
#include "platform/digest.hpp"

namespace sr = quorvel::messaging::sisreg;
using json = nlohmann::ordered_json;

namespace {

TEST(SisregGroupKey, WorkedVisitGivesThePatientIdentity) {
  const json hit = {{"_id", "x1"},
                    {"_source",
                     {{"cns_usuario", "123 4567 8901 2345"},
                      {"data_marcacao", "2025-03-14T09:05:41.250-03:00"},
                      {"codigo_unidade_executante", " 2345678 "},
                      {"nome_profissional_executante", "Ângela  Exemplo"},
                      {"status_solicitacao", "Solicitação / Autorizada / Regulador"},
                      {"codigo_solicitacao", "111"}}}};
  // The parts are the kind, the document's field name and digits, the minute, the unit, the
  // professional and the status. The request code is not among them, which is why codes 111 and
  // 222 below share one key. The offset -03:00 is dropped, not applied, so 09:05 stays 09:05.
  const std::string identity =
      R"(["patient","cns_usuario","123456789012345","2025-03-14T09:05","2345678","ANGELA EXEMPLO","SOLICITACAO / AUTORIZADA / REGULADOR"])";
  EXPECT_EQ(identity.size(), 128u);
  EXPECT_EQ(sr::group_key(hit), "sisreg-group-v2:" + quorvel::digest::sha256_hex(identity));
  // Another procedure of the same visit, written differently.
  const json other = {{"cns_usuario", "123456789012345"},
                      {"data_marcacao", "2025-03-14 09:05:00"},
                      {"codigo_unidade_executante", 2345678},
                      {"nome_profissional_executante", "angela exemplo"},
                      {"status_solicitacao", "SOLICITACAO / AUTORIZADA / REGULADOR"},
                      {"codigo_solicitacao", "222"}};
  EXPECT_EQ(sr::group_key(other), sr::group_key(hit));
  json later = other;
  later["data_marcacao"] = "2025-03-14 09:06:00";
  EXPECT_NE(sr::group_key(later), sr::group_key(hit));
}

TEST(SisregGroupKey, RequestIdentityFallbacks) {
  struct Case {
    const char* what;
    json record;
    std::vector<std::string> identity;
  };
  // Without both a valid document and a time, the identity is built on the request instead:
  // codigo_solicitacao, then codigo_marcacao, then the hit's _id. A number made of one repeated
  // digit has the right length but does not count as a document.
  const Case cases[] = {
      {"no time: request code", {{"cns_usuario", "123456789012345"}, {"data_marcacao", "2025-03-14"},
                                 {"codigo_unidade_executante", "1"}, {"status_solicitacao", "S"},
                                 {"codigo_solicitacao", 77}},
       {"solicitation", "77", "", "1", "", "S"}},
      {"fifteen ones and eleven ones are no document",
       {{"cns_usuario", "111111111111111"}, {"cpf_usuario", "11111111111"}, {"data_marcacao", "2025-03-14T09:05"},
        {"codigo_unidade_executante", "1"}, {"status_solicitacao", "S"}, {"codigo_marcacao", "m9"}},
       {"solicitation", "m9", "2025-03-14T09:05", "1", "", "S"}},
      {"hit id last", {{"_id", "doc-1"}, {"_source", json::object()}}, {"solicitation", "doc-1", "", "", "", ""}},
      {"escapes", {{"codigo_solicitacao", "a\"\\é\xF0\x9F\x98\x80"}},
       {"solicitation", "a\"\\é\xF0\x9F\x98\x80", "", "", "", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sr::group_key(c.record), "sisreg-group-v2:" + quorvel::digest::sha256_hex(sr::detail::identity_json(c.identity)))
        << c.what;
  // Text outside ASCII is escaped, and a character above U+FFFF becomes a surrogate pair, so the
  // hashed bytes are plain ASCII.
  EXPECT_EQ(sr::detail::identity_json({"a\"\\é\xF0\x9F\x98\x80"}), R"(["a\"\\\u00e9\ud83d\ude00"])");
  // A CPF qualifies when the CNS does not.
  EXPECT_EQ(sr::patient_document(json{{"cns_usuario", "1234567890123456"}, {"cpf_usuario", "123.456.789-09"}}),
            (std::pair<std::string, std::string>{"cpf_usuario", "12345678909"}));
  // Records without any identifier group with nothing else.
  const json a = json::object(), b = json::object();
  // a and b have equal content but different keys, while a keeps its own key when asked again. The
  // key must then rest on the object itself, so both are named variables that live through the
  // comparison.
  EXPECT_EQ(sr::group_key(a), sr::group_key(a));
  EXPECT_NE(sr::group_key(a), sr::group_key(b));
}

TEST(SisregGroupKey, CivilScheduleTable) {
  // Seconds are cut, not rounded: 09:05:59.999999 stays 09:05. Offsets are ignored, so 23:59 at
  // -03:00 keeps its date instead of moving to the next day in UTC. A compact date is accepted,
  // but a compact time, a lower-case t or trailing words are not.
  const std::pair<json, std::string> cases[] = {
      {"2025-03-14T09:05", "2025-03-14T09:05"},
      {"  2025-03-14T09:05:00.123456789  ", "2025-03-14T09:05"},
      {"2025-03-14 23:59:00-03:00", "2025-03-14T23:59"},
      {"2025-03-14T09:05:59.999999Z", "2025-03-14T09:05"},
      {"20250314T09:05", "2025-03-14T09:05"},
      {"2025-03-14", ""},
      {"14/03/2025 09:05", ""},
      {"2025-02-30T09:05", ""},
      {"2025-03-14T0905", ""},
      {"2025-03-14t09:05", ""},
      {"2025-03-14T09:05:00 BRT", ""},
      {nullptr, ""},
      {0, ""},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(sr::civil_schedule(v), expected) << v.dump();
  // Fraction digits far beyond any real time are read without a recursion per digit.
  EXPECT_EQ(sr::civil_schedule("2025-03-14T09:05:00." + std::string(100000, '1')), "2025-03-14T09:05");
  EXPECT_EQ(sr::normalized("JOSÉ\tDA\nSILVA"), "JOSE DA SILVA");
  EXPECT_EQ(sr::normalized(" ana  maria "), "ANA MARIA");
  EXPECT_EQ(sr::normalized("straße"), "STRASSE");
  EXPECT_EQ(sr::normalized(12), "12");
}

TEST(SisregMunicipality, CandidatesAndMatch) {
  const json client = {{"co_ibge", "355030-8"}};
  struct Case {
    const char* what;
    json source;
    bool match;
  };
  // Only certain field names are searched, in any letter case and at any depth shown here. Six
  // digits are enough in codigo_central_solicitante but not in codigo_municipio. From 993550308
  // the last seven digits, 3550308, are compared.
  const Case cases[] = {
      {"full code", {{"codigo_municipio_solicitante", "3550308"}}, true},
      {"six digits of the central", {{"codigo_central_solicitante", "355030"}}, true},
      {"six digits elsewhere", {{"codigo_municipio", "355030"}}, false},
      {"another municipality", {{"co_ibge", "5300108"}}, false},
      {"no candidate field", {{"municipio_unidade_executante", "3550308"}}, false},
      {"upper-case key", {{"CODIGO_MUNICIPIO", 3550308}}, true},
      {"nested in a list of records", {{"itens", json::array({{{"ibge_code", "3550308"}}})}}, true},
      {"long digit run keeps its last seven", {{"ibge", "993550308"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::_sisreg_hit_matches_municipality(client, c.source), c.match) << c.what;
  EXPECT_FALSE(sr::_sisreg_hit_matches_municipality(json{{"co_ibge", ""}}, json{{"co_ibge", "3550308"}}));
}

}  // namespace
