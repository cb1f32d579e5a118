/*
 * Checks how a webhook message is reduced to a few plain values: the reply text with its type, the
 * flow token, the id of the quoted message, the parts of a satisfaction token and the time of the
 * message. The tests work on JSON literals and touch no database. Only the time test changes
 * process state, the TZ variable, and clears it at its end.
 */
#include "messaging/runtime/webhook_messages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

// Wraps a flow answer as an interactive message. An nfm_reply already present in extra would be
// replaced.
json interactive(json nfm, json extra = json::object()) {
  extra["nfm_reply"] = std::move(nfm);
  return {{"type", "interactive"}, {"interactive", std::move(extra)}};
}

TEST(WebhookMessages, ReplyTextByKind) {
  struct Case {
    const char* what;
    json message;
    std::string type, text;
  };
  // The cases fix an order of preference. A button's label wins over its payload; an empty label
  // gives way to "P", but one of blanks counts as present and ends up empty. A flow answer gives
  // its score if it has one, otherwise the whole object as compact JSON, where 4.50 becomes 4.5. A
  // list, or text that isn't JSON, comes back as its own trimmed text.
  const Case cases[] = {
      {"text trimmed", {{"type", "text"}, {"text", {{"body", "  Otimo  "}}}}, "text", "Otimo"},
      {"text without text", {{"type", "text"}}, "text", ""},
      {"button label", {{"type", "button"}, {"button", {{"text", "Sim"}, {"payload", "P"}}}}, "button", "Sim"},
      {"button payload", {{"type", "button"}, {"button", {{"text", ""}, {"payload", "P"}}}}, "button", "P"},
      {"button of blanks", {{"type", "button"}, {"button", {{"text", "   "}, {"payload", "P"}}}}, "button", ""},
      {"reply button over list",
       {{"type", "interactive"},
        {"interactive", {{"button_reply", {{"title", "Bom"}}}, {"list_reply", {{"title", "Ruim"}}}}}},
       "interactive", "Bom"},
      {"reply button id", {{"type", "interactive"}, {"interactive", {{"button_reply", {{"id", "b1"}}}}}},
       "interactive", "b1"},
      {"list reply", {{"type", "interactive"}, {"interactive", {{"list_reply", {{"title", "Regular"}}}}}},
       "interactive", "Regular"},
      {"flow score", interactive({{"response_json", R"({"nota": 4, "flow_token": "t"})"}}), "interactive", "4"},
      {"blank score skipped", interactive({{"response_json", R"({"score": "  ", "rating": 3})"}}), "interactive", "3"},
      {"no score key: compact json",
       interactive({{"response_json", R"({"comentario": "Ótimo", "x": 4.50})"}}), "interactive",
       R"({"comentario":"Ótimo","x":4.5})"},
      {"json list", interactive({{"response_json", " [1, 2] "}}), "interactive", "[1, 2]"},
      {"bare number", interactive({{"response_json", "7"}}), "interactive", "7"},
      {"not json", interactive({{"response_json", "nao e json"}, {"body", "B"}}), "interactive", "nao e json"},
      {"empty json falls back to body", interactive({{"response_json", ""}, {"body", "Corpo"}, {"name", "N"}}),
       "interactive", "Corpo"},
      {"other kind member", {{"type", "image"}, {"image", "foto"}}, "image", "foto"},
      {"other kind record: literal notation",
       {{"type", "image"}, {"image", {{"mime_type", "image/jpeg"}, {"caption", "it's Ótimo"}, {"sha256", nullptr}}}},
       "image", R"({'mime_type': 'image/jpeg', 'caption': "it's Ótimo", 'sha256': None})"},
      {"other kind list", {{"type", "reaction"}, {"reaction", {1, true, 2.0, "a\nb"}}}, "reaction",
       R"([1, True, 2.0, 'a\nb'])"},
  };
  // Kinds without a rule of their own are read from the member named after the type. Objects and
  // lists there are written in Python's literal notation, with None and True, and with double
  // quotes around a text that holds an apostrophe.
  for (const auto& c : cases) {
    const auto r = wr::_message_response_text(c.message);
    EXPECT_EQ(r.type, c.type) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
  // Without a type there is no member to pick, so the whole message is written out.
  const json untyped = {{"id", "m"}};
  const auto r = wr::_message_response_text(untyped);
  EXPECT_EQ(r.type, "");
  EXPECT_EQ(r.text, "{'id': 'm'}");
  // A text member that isn't an object throws; it is not read as an empty reply.
  EXPECT_THROW(wr::_message_response_text({{"type", "text"}, {"text", "solto"}}), std::invalid_argument);
}

TEST(WebhookMessages, FlowTokenAndQuotedMessage) {
  // A token directly on nfm_reply is preferred to one inside response_json.
  EXPECT_EQ(wr::_message_flow_token(interactive({{"flow_token", " a "}, {"response_json", R"({"flow_token":"b"})"}})),
            "a");
  EXPECT_EQ(wr::_message_flow_token(interactive({{"flow_token_id", "c"}})), "c");
  // Inside response_json the name decides, not the position: survey_token wins although
  // flow_token_id comes first.
  EXPECT_EQ(wr::_message_flow_token(interactive({{"response_json", R"({"flow_token_id":"c","survey_token":"s"})"}})),
            "s");
  EXPECT_EQ(wr::_message_flow_token(interactive({{"response_json", "{nao"}})), "");
  EXPECT_EQ(wr::_message_flow_token({{"type", "text"}}), "");
  EXPECT_EQ(wr::_message_context_id({{"context", {{"id", " wamid.1 "}}}}), "wamid.1");
  EXPECT_EQ(wr::_message_context_id({{"type", "text"}}), "");
}

TEST(WebhookMessages, SatisfactionFlowTokenParts) {
  struct Case {
    const char* token;
    const char *integration, *survey, *attendance;
  };
  // The survey id is the last all-digit part that still has something after it. In x:5:7:9 that is
  // 7, which leaves x:5 as the name and 9 as the attendance. In cliente_a:42:VISITA_ACS:9 the 9
  // has nothing after it, so 42 is taken. An empty name or attendance makes all three parts empty.
  const Case cases[] = {
      {"satisfaction:cliente_a:42:777", "cliente_a", "42", "777"},
      {"satisfaction:cliente_a:42:VISITA_ACS:9", "cliente_a", "42", "VISITA_ACS:9"},
      {"satisfaction:a:b:12:34", "a:b", "12", "34"},
      {"satisfaction:x:5:7:9", "x:5", "7", "9"},
      {"  satisfaction:a:1:2  ", "a", "1", "2"},
      {"satisfaction:a:12:", "", "", ""},
      {"satisfaction:a:x:b", "", "", ""},
      {"satisfaction::5:7", "", "", ""},
      {"survey:a:1:2", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto p = wr::_parse_satisfaction_flow_token(json(c.token));
    EXPECT_EQ(p.integration_name, c.integration) << c.token;
    EXPECT_EQ(p.survey_id, c.survey) << c.token;
    EXPECT_EQ(p.attendance_id, c.attendance) << c.token;
  }  // A token far longer than any real one is read in full, without a
  // recursion per character.
  const std::string longo(100000, 'a');
  const auto p = wr::_parse_satisfaction_flow_token(json("satisfaction:" + longo + ":42:777"));
  EXPECT_EQ(p.integration_name, longo);
  EXPECT_EQ(p.survey_id, "42");
  EXPECT_EQ(p.attendance_id, "777");
}

TEST(WebhookMessages, MessageTimeInLocalTime) {
  // tzset has to follow setenv for the C library to take up the new zone reliably.
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  // 2025-03-01 12:00:00 UTC is 09:00 in São Paulo (UTC-3, no summer time).
  EXPECT_EQ(wr::format_local(wr::_message_created_at({{"timestamp", "1740830400"}})), "2025-03-01 09:00:00");
  // Anything but a whole number of seconds falls back to the current time. Taking the clock before
  // the loop makes it a lower bound; 1740830400.5 read as a time would lie in March 2025 and fail
  // the check.
  const auto before = wr::now_local();
  for (const json& m : {json{{"timestamp", "1740830400.5"}}, json{{"timestamp", ""}}, json::object(),
                        json{{"timestamp", "abc"}}}) {
    const auto t = wr::_message_created_at(m);
    EXPECT_GE(t, before) << m.dump();
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
