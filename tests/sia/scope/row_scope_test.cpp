// Signed row scopes: what a token binds, what a bad token gives, and the
// bounds on what is examined.
#include "sia/scope/row_scope.hpp"

#include <gtest/gtest.h>

namespace quorvel::sia {
namespace {

using Json = nlohmann::ordered_json;

const std::string SECRET = "segredo";

// Returns a new scope on each call, so a test can change its copy without affecting the token it
// compares against. The unit id is passed as a number here.
RowScope escopo() {
  return row_scope(Json{{"cnes", "2345678"}, {"ine", "0001234567"}}, "_cidade", "bpai", "202501", 15, "2345678");
}

TEST(RowScope, ReadsTheKeysOfItsFileKindAsText) {
  const RowScope s = escopo();
  EXPECT_EQ(s.unit_id, "15");
  EXPECT_EQ(s.team, "0001234567") << "leading zeros are kept";
  EXPECT_EQ(s.row_cnes, "2345678");
  // Both pairs of keys are present with different values, so the result shows which pair was read.
  const Json raas = {{"cnes", "1"}, {"ine", "2"}, {"cnes_unidade", "7654321"}, {"equipe_ine", "99"}};
  const RowScope r = row_scope(raas, "_c", "BPAI", "202501", "1", "7");
  EXPECT_EQ(r.row_cnes, "7654321") << "only the exact text bpai reads cnes and ine";
  EXPECT_EQ(r.team, "99");
  EXPECT_EQ(row_scope(Json{{"ine", nullptr}}, "_c", "bpai", "", "", "").team, "");
  // The canonical text has its keys in alphabetical order, no blanks, and characters outside ASCII
  // as escapes. The same scope therefore yields the same text to sign.
  EXPECT_EQ(canonical_scope_text(row_scope(Json{{"ine", "é"}}, "_c", "bpai", "", "", "")),
            R"({"base":"_c","competence":"","module":"bpai","row_cnes":"","team":"\u00e9","unit_cnes":"","unit_id":""})");
}

TEST(RowScope, SignedTokenVerifiesAndReadsBack) {
  const std::string token = sign_scope(escopo(), SECRET);
  const auto ponto = token.find('.');
  ASSERT_NE(ponto, std::string::npos);
  // The body carries no padding, and the signature after the dot is 64 characters long.
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(token.size() - ponto - 1, 64u);
  EXPECT_TRUE(verify_scope(token, escopo(), SECRET));
  const auto lido = read_verified_scope(token, SECRET);
  ASSERT_TRUE(lido.has_value());
  EXPECT_EQ((*lido)["team"], "0001234567");
  EXPECT_EQ((*lido)["unit_id"], "15");

  RowScope outro = escopo();
  outro.competence = "202502";
  // The token is still genuine, but one field differs from the expected scope, and that alone
  // makes verification fail.
  EXPECT_FALSE(verify_scope(token, outro, SECRET));
  EXPECT_FALSE(verify_scope(token, escopo(), "outro-segredo"));
  EXPECT_FALSE(read_verified_scope(token, "outro-segredo").has_value());
}

TEST(RowScope, BadTokensGiveNothingAndNeverThrow) {
  const std::string token = sign_scope(escopo(), SECRET);
  std::string corpo_alterado = token;
  // Picks a letter that is sure to differ from the one in place; writing a fixed 'A' could leave
  // the token unchanged.
  corpo_alterado[3] = corpo_alterado[3] == 'A' ? 'B' : 'A';
  std::string maiusculo = token;
  // Only the part after the dot is put in capitals, so the refusal below shows that the case of
  // the signature counts.
  for (std::size_t i = token.find('.') + 1; i < maiusculo.size(); ++i) maiusculo[i] = static_cast<char>(std::toupper(maiusculo[i]));
  const std::string corpo_array = "WzFd";  // "[1]"
  const std::vector<Json> ruins = {Json(),
                                   Json(12),
                                   Json(""),
                                   Json("semponto"),
                                   Json(token + ".x"),
                                   Json(corpo_alterado),
                                   Json(maiusculo),
                                   Json(token + "é"),
                                   Json("é." + token.substr(token.find('.') + 1)),
                                   Json(corpo_array + "." + std::string(64, 'a'))};
  for (const Json& t : ruins) {
    EXPECT_FALSE(read_verified_scope(t, SECRET).has_value()) << t.dump();
    EXPECT_FALSE(verify_scope(t, escopo(), SECRET)) << t.dump();
  }
}

TEST(RowScope, GenuineSignatureOverAnArrayIsNoScope) {
  // Signed with the secret, but the body is not an object.
  const std::string token = sign_scope(escopo(), SECRET);
  const std::string body = "WzFd";
  std::string forjado = body + "." + token.substr(token.find('.') + 1);
  EXPECT_FALSE(read_verified_scope(forjado, SECRET).has_value());
}

TEST(RowScope, LengthBoundIsTwoThousandFortyEight) {
  // The longest token of at most 2048 characters is examined; the next
  // longer one is refused before any signing work.
  RowScope longo = escopo();
  std::string token;
  // Lengthens the base one character at a time and keeps the last token within the bound. Three
  // more bytes of scope add four characters to the body, so the sizes rise in steps of one or two
  // and cannot skip far past the limit.
  for (std::size_t n = 1300; n < 1600; ++n) {
    RowScope s = escopo();
    s.base.assign(n, 'a');
    const std::string t = sign_scope(s, SECRET);
    if (t.size() > 2048) break;
    longo = s;
    token = t;
  }
  // Confirms that the loop stopped close to the bound; a much shorter token would make the next
  // checks say nothing about the limit.
  ASSERT_GE(token.size(), 2045u);
  EXPECT_TRUE(verify_scope(token, longo, SECRET));
  EXPECT_TRUE(read_verified_scope(token, SECRET).has_value());
  RowScope maior = longo;
  // Three more bytes add four characters, so even a token of 2045 grows to 2049 and passes the
  // bound.
  maior.base += "aaa";
  const std::string grande = sign_scope(maior, SECRET);
  ASSERT_GT(grande.size(), 2048u);
  // This token is correctly signed for this very scope, so its length is the only ground for
  // refusal.
  EXPECT_FALSE(verify_scope(grande, maior, SECRET));
  EXPECT_FALSE(read_verified_scope(grande, SECRET).has_value());
}

}  // namespace
}  // namespace quorvel::sia
