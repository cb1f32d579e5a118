// Reading survey answers: score, bucket, media kind and the comment shown,
// over typed answers, Flow answers, literal media records (also cut short)
// and texts that only look like scores.
#include <gtest/gtest.h>

#include <string>

#include "web/surveys/answers.hpp"

namespace quorvel::web {
namespace {

using json = nlohmann::ordered_json;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Three bytes of UTF-8, so four stars fill twelve bytes and still have to score 4: characters are
// counted, not bytes.
const std::string STAR = "\xE2\xAD\x90";        // U+2B50
const std::string BLACK = "\xE2\x98\x85";       // U+2605
const std::string WHITE_STAR = "\xE2\x98\x86";  // U+2606

// Rows are filled by position, so the field order is the column order of the table. No score is
// std::nullopt, not 0, and an empty display means there is no comment to show.
struct Case {
  json answer;
  std::optional<int> score;
  std::string bucket, media_kind, display;
};

// The bucket follows from the score: 5 is promotor, 4 neutro, 3 and 2 detrator, no score sem_nota.
// A plain text that yields a score and has no marked comment displays nothing; one with neither
// score nor marker is displayed as written.
TEST(SurveyAnswers, ScoreBucketMediaAndDisplayOfEachKindOfAnswer) {
  // Where signs of a score compete, the rows fix which wins: a fraction beats stars ("(3/5)" with
  // five stars gives 3), stars beat a bare digit ("2" with five stars gives 5), and a digit after
  // nota beats an earlier one. Six stars are no rating, so a digit beside them decides. In a JSON
  // answer a nota of 0 gives way to a resposta of 4, and a digit inside the comment field is not a
  // score.
  const Case cases[] = {
      {"Excelente (5/5)", 5, "promotor", "", ""},
      {"Bom (4 / 5)", 4, "neutro", "", ""},
      {repeat(STAR, 4), 4, "neutro", "", ""},
      {repeat(BLACK, 3) + repeat(WHITE_STAR, 2), 3, "detrator", "", ""},
      {repeat(STAR, 6), std::nullopt, "sem_nota", "", repeat(STAR, 6)},
      {repeat(STAR, 6) + " 3", 3, "detrator", "", ""},
      {"(3/5)" + repeat(STAR, 5), 3, "detrator", "", ""},
      {"2" + repeat(STAR, 5), 5, "promotor", "", ""},
      {"Nota: 4", 4, "neutro", "", ""},
      {"nota=2", 2, "detrator", "", ""},
      {"Atendimento 5, nota 3", 3, "detrator", "", ""},
      {"Dou nota 10", std::nullopt, "sem_nota", "", "Dou nota 10"},
      {"10/10", std::nullopt, "sem_nota", "", "10/10"},
      {"0", std::nullopt, "sem_nota", "", "0"},
      {"4.5", 4, "neutro", "", ""},
      {"5", 5, "promotor", "", ""},
      {"[5]", 5, "promotor", "", ""},
      {"Muito bom atendimento", std::nullopt, "sem_nota", "", "Muito bom atendimento"},
      // An ordinal indicator is a letter: no word boundary after the digit, so no score.
      {"Foi a 1ª vez que vim e gostei", std::nullopt, "sem_nota", "", "Foi a 1ª vez que vim e gostei"},
      {"Fui o 2º da fila", std::nullopt, "sem_nota", "", "Fui o 2º da fila"},
      {"Comentário: Gostei muito", std::nullopt, "sem_nota", "", "Gostei muito"},
      {"Nota 5. Comentário: gostei", 5, "promotor", "", "gostei"},
      {"observação - demorou", std::nullopt, "sem_nota", "", "demorou"},
      {"Comentario: bom\nobrigado", std::nullopt, "sem_nota", "", "Comentario: bom\nobrigado"},
      {"5 - muito bom", 5, "promotor", "", ""},
      {"{}", std::nullopt, "sem_nota", "", "{}"},
      {R"j({"flow_token": "satisfaction:Cidade A:12:99", "screen_0_Nota_0": "Excelente (5/5)", "screen_0_Comentario_1": "Tudo certo"})j",
       5, "promotor", "", "Tudo certo"},
      {R"j({"flow_token": "satisfaction:Cidade A:12:99", "screen_0_Nota_0": "4"})j", 4, "neutro", "", ""},
      {R"j({"screen_0_Comentrio_1": "Ok", "nota": "2"})j", 2, "detrator", "", "Ok"},
      {R"j({"nota": 0, "resposta": 4})j", 4, "neutro", "", ""},
      {R"j({"comentario": "nota 5"})j", std::nullopt, "sem_nota", "", "nota 5"},
      {R"j({"q1": 3})j", 3, "detrator", "", ""},
      {R"j({"Observação": "Sala cheia", "nota": 5})j", 5, "promotor", "", "Sala cheia"},
      {R"j({"Sugestao": "Mais medicos", "nota": 5})j", 5, "promotor", "", "Mais medicos"},
      {"{'mime_type': 'audio/ogg; codecs=opus', 'voice': True}", std::nullopt, "sem_nota", "audio", "Audio recebido"},
      {"{'mime_type': 'image/jpeg', 'sha256': 'q1w2e3", std::nullopt, "sem_nota", "image", "Imagem recebida"},
      {"{'mime_type': 'application/pdf', 'filename': 'laudo.pdf'}", std::nullopt, "sem_nota", "document",
       "Documento recebido"},
      {"{'mime_type': 'image/webp', 'animated': False}", std::nullopt, "sem_nota", "image", "Imagem recebida"},
      {R"j({"type": "sticker"})j", std::nullopt, "sem_nota", "sticker", "Figurinha recebida"},
      {R"j({"type": "document"})j", std::nullopt, "sem_nota", "document", "Documento recebido"},
      // The JSON text the messaging side stores for a media message.
      {R"j({"mime_type":"video/mp4","sha256":"abc","id":"7"})j", std::nullopt, "sem_nota", "video", "Video recebido"},
      {"", std::nullopt, "sem_nota", "", ""},
  };
  for (const Case& c : cases) {
    const std::string shown = c.answer.dump();
    EXPECT_EQ(_satisfaction_score(c.answer), c.score) << shown;
    EXPECT_EQ(_satisfaction_bucket(_satisfaction_score(c.answer)), c.bucket) << shown;
    const json media = _satisfaction_media_info(c.answer);
    // An answer without media gives an empty value, and a const json must not be indexed by an
    // absent key, so emptiness is tested first.
    EXPECT_EQ(media.empty() ? "" : media["kind"].get<std::string>(), c.media_kind) << shown;
    EXPECT_EQ(_satisfaction_response_display(c.answer), c.display) << shown;
  }
  EXPECT_EQ(_satisfaction_media_info("{'mime_type': 'audio/ogg; codecs=opus', 'voice': True}")["mime_type"],
            "audio/ogg; codecs=opus");
  // Without a MIME type the field is still present, as an empty string. Objects of ordered_json
  // compare in insertion order, so the order of the three keys is checked too.
  EXPECT_EQ(_satisfaction_media_info(R"j({"type": "sticker"})j"),
            (json{{"kind", "sticker"}, {"label", "Figurinha recebida"}, {"mime_type", ""}}));
  // A literal record is scored as plain text: a standalone digit in its id counts.
  EXPECT_EQ(_satisfaction_score("{'mime_type': 'image/png', 'id': '3'}"), 3);
}

// Score and display fall back separately: the same answer can take its score from the payload and
// its comment from the text.
TEST(SurveyAnswers, FlowAnswersOfAReplyPayloadFallBackWhenTheAnswerTextHasNoScore) {
  // The Flow's answers sit in the payload as a string holding JSON, so reaching them takes a
  // second parse.
  const json flow = {{"type", "interactive"},
                     {"interactive",
                      {{"type", "nfm_reply"},
                       {"nfm_reply",
                        {{"name", "flow"},
                         {"response_json", "  {\"flow_token\": \"t\", \"screen_0_Nota_0\": \"Bom (4/5)\", "
                                           "\"screen_0_Comentario_1\": \"Recepção atenciosa\"}  "}}}}}};
  // The outer spaces go, but the blanks after colons and commas survive, which writing the object
  // out again with dump() would drop.
  EXPECT_EQ(_satisfaction_payload_response_json(flow),
            "{\"flow_token\": \"t\", \"screen_0_Nota_0\": \"Bom (4/5)\", \"screen_0_Comentario_1\": \"Recepção atenciosa\"}");
  EXPECT_EQ(_satisfaction_payload_response_json(flow.dump()), _satisfaction_payload_response_json(flow));
  // A button reply is no Flow, so its id of 5 must not be taken for an answer.
  EXPECT_EQ(_satisfaction_payload_response_json(json{{"interactive", {{"button_reply", {{"id", "5"}}}}}}), "");
  EXPECT_EQ(_satisfaction_payload_response_json("não é json"), "");
  EXPECT_EQ(_satisfaction_payload_response_json(nullptr), "");

  const SurveyAnswer a = read_survey_answer("obrigado", flow);
  EXPECT_EQ(a.score, 4);
  EXPECT_EQ(a.bucket, "neutro");
  EXPECT_EQ(a.display, "obrigado");  // the answer text's own comment comes first
  const SurveyAnswer b = read_survey_answer(nullptr, flow);
  EXPECT_EQ(b.display, "Recepção atenciosa");
  EXPECT_TRUE(b.media.empty());
}

TEST(SurveyAnswers, TheLiteralReaderTakesLiteralsOnlyAndRoundTripsWhatItWrites) {
  // The values cover what quoting can break: both kinds of quote in one string, a line feed, and
  // U+0085 and U+2028, which also count as line breaks, besides a negative number, a fraction and
  // a nested list.
  const json record = {{"mime_type", "image/jpeg"}, {"caption", "it's \"ok\"\n\xc2\x85\xe2\x80\xa8"}, {"n", -2}, {"x", 1.5},
                       {"ok", true},                {"none", nullptr},           {"list", {1, "a"}}};
  const std::string text = _satisfaction_literal_text(record);
  EXPECT_EQ(_satisfaction_read_literal(text), record) << text;
  EXPECT_EQ(_satisfaction_read_literal("('a', 2)"), json::array({"a", 2}));
  // The raw string hands the backslashes on to the reader. Its \xe9 is the code point U+00E9,
  // which becomes two bytes of UTF-8, not one.
  EXPECT_EQ(_satisfaction_read_literal(R"({'nome': 'Jos\xe9 \u00c1vila', "it's": None})"),
            (json{{"nome", "José Ávila"}, {"it's", nullptr}}));
  for (const char* refused : {"{'a': __import__('os')}", "{'a': 1 + 2}", "open('x')", "{'a': b}", "{'a': 1,,}",
                              "{'a': 'no end}", std::string(200, '[').c_str()}) {
    // A call, a sum, a bare name, a doubled comma or an unclosed string makes the reader return no
    // value, not a partial one.
    EXPECT_FALSE(_satisfaction_read_literal(refused).has_value()) << refused;
  }
  // Values are spelled as literals, False and not false, while zero and an empty array become an
  // empty text.
  EXPECT_EQ(_satisfaction_text(json{{"a", false}}), "{'a': False}");
  EXPECT_EQ(_satisfaction_text(0), "");
  EXPECT_EQ(_satisfaction_text(json::array()), "");
  EXPECT_EQ(_satisfaction_text(true), "True");
}

}  // namespace
}  // namespace quorvel::web
