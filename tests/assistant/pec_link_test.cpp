// The signed link of the PEC: the public identifier, the strict reading of
// the raw query, the time window and the signature over the candidate bases.
#include <gtest/gtest.h>

#include "assistant/pec_link.hpp"
#include "platform/digest.hpp"
#include "support/pg_test.hpp"

namespace quorvel::assistant {
namespace {

// The timestamps below are this value or small offsets from it, and the fixture makes the clock
// return it, so the window cases give the same result whenever the tests run.
constexpr long long NOW = 1766150000;  // a fixed clock for the window
// The third group starts with 4, the version digit, and the fourth with 8, one of the variant
// digits 8, 9, a and b. The refused spellings further down depart from this form.
const std::string ID = "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f";
// Well formed (64 hexadecimal digits) but computed from no key. parse_signed_query still accepts
// it, since parsing checks the form and verify_signature does the comparison.
const std::string SIG(64, 'a');

http::Request link(const std::string& query, const std::string& host = "127.0.0.1:8000",
                   const std::string& path = "/integracao/pec/" + ID + "/atendimento") {
  http::Request r;
  r.method = "GET";
  // An empty query adds no question mark, so the cases "" and "&" reach the parser as two
  // different targets.
  r.target = path + (query.empty() ? "" : "?" + query);
  r.headers.add("host", host);
  r.peer_address = "127.0.0.1";
  // Has to come after the target and headers are filled in, because it derives the parsed request
  // from them.
  r.parse_target_and_cookies();
  return r;
}

// Folds both outcomes into one string, "ok" or the message, so accepted and refused queries fit in
// one table. An exception of another type escapes and fails the test.
std::string refusal(const std::string& query) {
  try {
    parse_signed_query(link(query));
    return "ok";
  } catch (const PecRequestError& e) {
    // A non-fatal check: the message is still returned and compared when the status is wrong.
    EXPECT_EQ(e.status_code(), 403);
    return e.what();
  }
}

class PecLink : public ::testing::Test {
protected:
  void SetUp() override { detail::set_clock([] { return NOW; }); }
  void TearDown() override { detail::set_clock(nullptr); }
  // Set when the fixture object is built, before SetUp runs. The proxied request further down
  // needs it, because its forwarded headers count when the peer address falls in this range.
  testing::ScopedEnv proxies_{"QUORVEL_V2_TRUSTED_PROXIES", "127.0.0.1/32"};
};

TEST_F(PecLink, OnlyTheCanonicalVersion4IdentifierIsAccepted) {
  // Surrounding blanks and upper case are normalised, not refused; the result is the lower-case
  // form.
  EXPECT_EQ(canonical_public_id("  3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F "), ID);
  // In turn: no hyphens, braces, a URN prefix, version digit 1, fourth groups starting with c and
  // 7, and empty text.
  for (const std::string& bad : std::vector<std::string>{"3f2b8c1e9a4d4c6b8e2f1a2b3c4d5e6f", "{" + ID + "}", "urn:uuid:" + ID,
                                 "3f2b8c1e-9a4d-1c6b-8e2f-1a2b3c4d5e6f", "3f2b8c1e-9a4d-4c6b-cе2f-1a2b3c4d5e6f",
                                 "3f2b8c1e-9a4d-4c6b-7e2f-1a2b3c4d5e6f", ""}) {
    EXPECT_THROW(canonical_public_id(bad), PecRequestError) << bad;
  }
}

TEST_F(PecLink, TheQueryIsReadStrictlyFromItsRawBytes) {
  const std::string ts = "pec_timestamp=" + std::to_string(NOW);
  // Valid on its own: 11 digits for the professional, 15 for the citizen, 7 for the CNES. A case
  // that appends to it therefore fails because of what it adds or leaves out.
  const std::string docs = "documento-profissional=12345678901&documento-cidadao=123456789012345&cnes=1234567";
  // Names are compared after percent-decoding, so %63nes is a second cnes, while CNES is an
  // accepted alias and Cnes is an unknown name. The time window is inclusive: an age of 1800
  // seconds passes and 1801 fails, as does a timestamp 1801 seconds ahead.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Parâmetros de assinatura ausentes."},
      {"&", "Parâmetros de assinatura ausentes."},
      {docs + "&&" + ts + "&pec_sign=" + SIG, "Parâmetros de assinatura ausentes."},
      {docs + "&" + ts, "A assinatura deve ser o último parâmetro da URL."},
      {docs + "&pec_sign=" + SIG, "Parâmetros de assinatura ausentes."},
      {docs + "&" + ts + "&cnes", "Parâmetro sem valor na URL assinada."},
      {docs + "&%63nes=1234567&" + ts + "&pec_sign=" + SIG, "Parâmetro duplicado na URL de integração."},
      {docs + "&CNES=1234567&" + ts + "&pec_sign=" + SIG, "Parâmetros equivalentes não podem ser enviados em duplicidade."},
      {docs + "&Cnes=1&" + ts + "&pec_sign=" + SIG, "Parâmetro não permitido na URL de integração."},
      {docs + "&" + ts + "&pec_sign=" + SIG + "&x", "Parâmetro sem valor na URL assinada."},
      {"documento-profissional=1\xC3\xA9&" + ts + "&pec_sign=" + SIG, "Parâmetros da integração em formato inválido."},
      {"documento-profissional=%C3%28&" + ts + "&pec_sign=" + SIG, "Parâmetros da integração em formato inválido."},
      {docs + "&" + ts + "&pec_sign=" + std::string(63, 'a'), "Assinatura inválida."},
      {docs + "&" + ts + "&pec_sign=" + std::string(63, 'a') + "+", "Assinatura inválida."},
      {docs + "&pec_timestamp=12345678&pec_sign=" + SIG, "Timestamp de assinatura inválido."},
      {docs + "&pec_timestamp=" + std::to_string(NOW - 1801) + "&pec_sign=" + SIG, "A URL assinada expirou."},
      {docs + "&pec_timestamp=" + std::to_string(NOW + 1801) + "&pec_sign=" + SIG, "A URL assinada expirou."},
      {docs + "&pec_timestamp=" + std::to_string(NOW - 1800) + "&pec_sign=" + SIG, "ok"},
      {"documento-profissional=12345678901&documento-cidadao=123456789012&cnes=1234567&" + ts + "&pec_sign=" + SIG,
       "Documento do cidadão inválido."},
      {"documento-profissional=1234&documento-cidadao=12345678901&cnes=1234567&" + ts + "&pec_sign=" + SIG,
       "Documento do profissional inválido."},
      {"documento-profissional=12345678901&documento-cidadao=12345678901&cnes=&" + ts + "&pec_sign=" + SIG,
       "CNES do atendimento inválido."},
      {ts + "&documentoProfissional=123.456.789-01&documentoCidadao=123+456+789+01&CNES=1234567&pec_sign=" + SIG, "ok"},
  };
  for (const auto& [query, outcome] : cases) EXPECT_EQ(refusal(query), outcome) << query;

  // Uses the camel-case aliases, punctuated digits and an upper-case signature together, to show
  // what is normalised in the parsed fields.
  const SignedQuery q = parse_signed_query(link(ts + "&documentoProfissional=123.456.789-01&documentoCidadao=123+456+789+01"
                                                "&CNES=1234567&pec_sign=" + std::string(64, 'A')));
  EXPECT_EQ(q.professional, "12345678901");
  EXPECT_EQ(q.citizen, "12345678901");
  EXPECT_EQ(q.cnes, "1234567");
  EXPECT_EQ(q.signature, SIG);
  // The signed part stays exactly as received, with dots, plus signs and alias names, and stops
  // before "&pec_sign=". The signature is computed over this text, so normalising it would make
  // valid links fail.
  EXPECT_EQ(q.signed_query, ts + "&documentoProfissional=123.456.789-01&documentoCidadao=123+456+789+01&CNES=1234567");
}

TEST_F(PecLink, TheWindowCanOnlyBeShortened) {
  // The value is held between 60 and 1800: 30, 0 and -5 give 60, and 99999 gives 1800. Unset,
  // empty or non-numeric text gives the full 1800.
  const std::pair<const char*, long> cases[] = {{nullptr, 1800}, {"", 1800}, {"30", 60}, {"99999", 1800},
                                                {"abc", 1800},   {"-5", 60},  {" 600 ", 600}, {"0", 60}};
  for (const auto& [value, window] : cases) {
    testing::ScopedEnv env("QUORVEL_PEC_HMAC_WINDOW_SECONDS", value);
    EXPECT_EQ(signature_window_seconds(), window) << (value ? value : "unset");
  }
}

TEST_F(PecLink, TheSignatureCoversTheBaseThePathAndTheRawQuery) {
  const std::string key = "chave-de-assinatura-do-pec";
  const std::string path = "/integracao/pec/" + ID + "/atendimento";
  const std::string signed_part = "documento-profissional=12345678901&documento-cidadao=12345678901&cnes=1234567&pec_timestamp=" +
                                  std::to_string(NOW);
  auto signed_for = [&](const std::string& base, const std::string& part) {
    // Signs base, path, "?" and the raw part in one string. The signature is appended last because
    // the parser refuses a link that ends in another parameter.
    return part + "&pec_sign=" + digest::hmac_sha256_hex(key, base + path + "?" + part);
  };
  // Under the request's own origin, the configured base or the proxy's origin.
  {
    const auto r = link(signed_for("http://127.0.0.1:8000", signed_part));
    EXPECT_TRUE(verify_signature(r, key, parse_signed_query(r)));
    // The link parses in both checks; the key alone makes the difference.
    EXPECT_FALSE(verify_signature(r, "outra-chave-de-assinatura", parse_signed_query(r)));
  }
  {
    // The configured base ends in a slash but the link is signed without it, so the slash has to
    // be dropped before the path is joined.
    testing::ScopedEnv env("QUORVEL_PUBLIC_BASE_URL", "https://aps.exemplo/quorvel/");
    const auto r = link(signed_for("https://aps.exemplo/quorvel", signed_part));
    EXPECT_TRUE(verify_signature(r, key, parse_signed_query(r)));
    // The configured base is still set here, so the proxy's origin is accepted beside it and does
    // not replace it.
    http::Request proxied = link(signed_for("https://proxy.exemplo", signed_part));
    proxied.headers.add("x-forwarded-proto", "https");
    proxied.headers.add("x-forwarded-host", "proxy.exemplo");
    EXPECT_TRUE(verify_signature(proxied, key, parse_signed_query(proxied)));
  }
  // Re-encoding the query after signing breaks it, though the values read the same.
  const std::string with_space = "documento-profissional=123+45678901&documento-cidadao=12345678901&cnes=1234567&pec_timestamp=" +
                                 std::to_string(NOW);
  std::string reencoded = signed_for("http://127.0.0.1:8000", with_space);
  // The first plus sign is the one inside the professional's number. Before and after the change
  // the value reads as 12345678901, so parsing succeeds and the signature check is what fails.
  reencoded.replace(reencoded.find('+'), 1, "%20");
  const auto r = link(reencoded);
  EXPECT_FALSE(verify_signature(r, key, parse_signed_query(r)));
  // Upper-case hexadecimal verifies like lower case.
  std::string upper = signed_for("http://127.0.0.1:8000", signed_part);
  // The 9 is the length of "pec_sign=", so the loop touches the digits of the signature and leaves
  // the signed text as it was.
  for (std::size_t i = upper.find("pec_sign=") + 9; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const auto ru = link(upper);
  EXPECT_TRUE(verify_signature(ru, key, parse_signed_query(ru)));
}

}  // namespace
}  // namespace quorvel::assistant
