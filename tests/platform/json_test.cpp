/*
 * Checks the JSON helpers of quorvel::json, and Request::json_body on top of them: the text they
 * write, which values count as missing, which inputs they refuse, and how records are built, given
 * room and merged. Expected results are written by hand or taken from the nlohmann library for the
 * same input. For the parser comparisons, numbered_members makes large records, parse_result turns
 * a value or a thrown exception into one string, and outline adds the kinds of value that a dump
 * hides. The tests share no mutable state, so their order does not matter.
 */
#include "platform/json.hpp"
#include "platform/json_reserve.hpp"
#include "platform/http_router.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <typeinfo>

namespace {

using quorvel::json::dumps;
using quorvel::json::dumps_indented;
using quorvel::json::float_text;
using quorvel::json::is_missing;
using quorvel::json::ordered_json;
using quorvel::json::truthy;

TEST(JsonDumps, SeparatorsAndKeyOrder) {
  // The names go in as z, a, m, so a writer that sorted them would fail here.
  ordered_json j;
  j["z"] = 1;
  j["a"] = ordered_json::array({1, 2});
  j["m"] = ordered_json::object({{"x", nullptr}});
  EXPECT_EQ(dumps(j), R"({"z": 1, "a": [1, 2], "m": {"x": null}})");
  // The two arguments replace the default ", " and ": ", which is how callers get the compact
  // form.
  EXPECT_EQ(dumps(j, ",", ":"), R"({"z":1,"a":[1,2],"m":{"x":null}})");
  EXPECT_EQ(dumps(ordered_json::array()), "[]");
  EXPECT_EQ(dumps(ordered_json::object()), "{}");
}

TEST(JsonDumps, StringsKeepNonAsciiAndEscapeOnlyWhatMust) {
  // Bytes that are not UTF-8 become U+FFFD (EF BF BD) one by one: a lone FF gives one, the three
  // bytes of the surrogate give three. The string holding a NUL is built with its length, 5,
  // because a plain literal would end at "nul". DEL and the slash pass through unescaped.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Inteligência municipal", "\"Inteligência municipal\""},
      {"ação 😀", "\"ação 😀\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t\b\f", R"("l1\nl2\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f/<>", "\"\x7f/<>\""},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      {"cut\xC3", "\"cut\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate is not text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(ordered_json(c.in)), c.out) << c.in;
  }
  ordered_json keyed;
  keyed["chave ç"] = "v";
  EXPECT_EQ(dumps(keyed), "{\"chave ç\": \"v\"}");
}

// Fixed notation holds from 0.0001 up to below 1e16, and beyond either end the exponent has a sign
// and at least two digits: 0.00001 gives 1e-05, 1e16 gives 1e+16. A whole double keeps its ".0",
// so it reads back as floating, and NaN and the infinities are written as bare words that strict
// JSON does not have.
TEST(JsonDumps, NumbersLikeTheReferenceWriter) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.in), c.out) << c.out;
    EXPECT_EQ(dumps(ordered_json(c.in)), c.out);
  }
  EXPECT_EQ(dumps(ordered_json(-7)), "-7");
  // The two ends of the 64-bit ranges: passing through a double would round the first, and passing
  // through a signed integer would turn it negative.
  EXPECT_EQ(dumps(ordered_json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dumps(ordered_json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dumps(ordered_json::array({true, false, nullptr})), "[true, false, null]");
}

TEST(JsonDumps, IndentedForm) {
  ordered_json j;
  j["dbname"] = "quorvel_aps";
  j["lista"] = ordered_json::array({1, ordered_json::object()});
  j["vazio"] = ordered_json::array();
  // Empty lists and records stay closed on one line at any depth; only containers with content are
  // broken over lines.
  EXPECT_EQ(dumps_indented(j), "{\n  \"dbname\": \"quorvel_aps\",\n  \"lista\": [\n    1,\n    {}\n  ],\n  \"vazio\": []\n}");
}

// Emptiness decides, not meaning: "0" and " " are non-empty strings and count as true, and so does
// a list whose one element is 0.
TEST(JsonTruthy, MissingValues) {
  struct Case {
    ordered_json value;
    bool truthy;
  } cases[] = {
      {nullptr, false},
      {false, false},
      {0, false},
      {0u, false},
      {0.0, false},
      {"", false},
      {ordered_json::array(), false},
      {ordered_json::object(), false},
      {true, true},
      {-1, true},
      {0.5, true},
      {"0", true},
      {" ", true},
      {ordered_json::array({0}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(c.value), c.truthy) << c.value.dump();
    // With one argument, is_missing has to be the exact opposite of truthy for each of these
    // values.
    EXPECT_EQ(is_missing(c.value), !c.truthy) << c.value.dump();
  }
  ordered_json obj = {{"a", 1}, {"b", ""}, {"c", nullptr}};
  EXPECT_FALSE(is_missing(obj, "a"));
  EXPECT_TRUE(is_missing(obj, "b"));
  EXPECT_TRUE(is_missing(obj, "c"));
  // An absent name is answered like an empty or null one, and a value that is not a record has no
  // names, so the lookup in a list below also reports missing instead of throwing.
  EXPECT_TRUE(is_missing(obj, "absent"));
  EXPECT_TRUE(is_missing(ordered_json::array({1}), "a"));
}

}  // namespace

TEST(JsonParseBounded, DepthLimitHoldsForRequestBodies) {
  namespace qj = quorvel::json;
  // nested(3) is "[[[]]]": n lists, one inside the other.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(qj::parse_bounded(nested(64)));
  EXPECT_FALSE(qj::parse_bounded(nested(65)));
  EXPECT_FALSE(qj::parse_bounded(nested(100000)));
  EXPECT_TRUE(qj::parse_bounded("{\"a\":\"[[[[" + std::string(100, '{') + "\"}"));  // brackets inside a string
  EXPECT_FALSE(qj::parse_bounded("{oops"));
  // The request body goes through the same depth limit: 100000 levels give no value, 3 levels
  // parse.
  quorvel::http::Request r;
  r.body = nested(100000);
  EXPECT_FALSE(r.json_body());
  r.body = nested(3);
  EXPECT_TRUE(r.json_body());
}

TEST(JsonParseBounded, EveryFormRefusesTheSameTextsAndParsesTheRest) {
  namespace qj = quorvel::json;
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // objects(2) is {"a":{"a":1}}. The innermost value is a plain 1, so the depth is exactly n.
  const auto objects = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += "{\"a\":";
    return t + "1" + std::string(n, '}');
  };
  const std::string deep = nested(100000);  // about 200 KB
  // The two quotes add 2 to MAX_PARSE_BYTES - 1, giving MAX_PARSE_BYTES + 1. The text is valid
  // JSON, so size alone can refuse it.
  const std::string big = "\"" + std::string(qj::MAX_PARSE_BYTES - 1, 'a') + "\"";  // one byte over
  // The two escaped-quote cases fail in opposite ways if a depth count mistakes \" for the end of
  // the string. In the first, the 100 brackets would be counted and a good text refused. In the
  // second, the next quote would seem to open a string, hiding 70 levels that with the outer list
  // make 71, over the limit of 64.
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"deepest allowed", nested(64), true},
      {"one level deeper", nested(65), false},
      {"objects as deep as allowed", objects(64), true},
      {"objects one level deeper", objects(65), false},
      {"deep body", deep, false},
      {"brackets in a string", "[\"[[[[" + std::string(100, '{') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      {"escaped quote before deep nesting", "[\"\\\"\"," + nested(70) + "]", false},
      {"invalid text", "{oops", false},
      {"empty text", "", false},
      {"text over the size limit", big, false},
  };
  // The three forms differ only in how they say no: an empty optional, a discarded value or an
  // exception. They must agree on each text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qj::parse_bounded(c.text).has_value(), c.readable);
    EXPECT_EQ(!qj::parse_or_discarded(c.text).is_discarded(), c.readable);
    if (c.readable) {
      EXPECT_NO_THROW(qj::parse_or_throw(c.text));
    } else {
      // Texts that are too deep or too large throw the same type as malformed ones, so one catch
      // clause covers every refusal here.
      EXPECT_THROW(qj::parse_or_throw(c.text), nlohmann::json::parse_error);
    }
  }
  // The caller's own limits replace the defaults.
  EXPECT_TRUE(qj::parse_bounded(nested(3), 3));
  EXPECT_FALSE(qj::parse_bounded(nested(4), 3));
  // The third argument is a size in bytes and is inclusive: "[1, 2]" has 6 bytes, so it is refused
  // at 5 and accepted at 6.
  EXPECT_FALSE(qj::parse_bounded("[1, 2]", 64, 5));
  EXPECT_TRUE(qj::parse_bounded("[1, 2]", 64, 6));
  // Invalid text keeps the library's own message, which answers quote.
  try {
    qj::parse_or_throw("{oops");
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE();
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("[json.exception.parse_error.101]"), std::string::npos) << e.what();
  }
}

TEST(JsonReserveMembers, KeepsKeysOrderAndValuesAndMakesRoom) {
  ordered_json j = ordered_json::parse(R"({"z": {"n": [1, 2, {"k": "v"}]}, "a": 1.5, "m": null})");
  const std::string before = dumps(j);
  quorvel::json::reserve_members(j, 4);
  EXPECT_EQ(dumps(j), before);
  // The object type of ordered_json is a vector of pairs, which is why it has a capacity. With 3
  // members and room asked for 4 more, it must be at least 7.
  const auto& members = j.get_ref<const ordered_json::object_t&>();
  EXPECT_GE(members.capacity(), members.size() + 4);
  // Taken after the reservation, which may itself move the members; from here on, additions within
  // the reserved room must leave this address valid.
  const ordered_json* nested = &j["z"];
  j["b"] = 2;
  j["c"] = ordered_json::array({3});
  EXPECT_EQ(&j["z"], nested);  // the added members did not move the others
  EXPECT_EQ(dumps(j), R"({"z": {"n": [1, 2, {"k": "v"}]}, "a": 1.5, "m": null, "b": 2, "c": [3]})");
  // A value that is not a record is left as it was.
  ordered_json other = ordered_json::array({1});
  quorvel::json::reserve_members(other, 3);
  EXPECT_EQ(dumps(other), "[1]");
}

TEST(JsonRecord, GivesTheRecordAListOfPairsGives) {
  const ordered_json nested = ordered_json::parse(R"({"k": [1, "dois", {"t": true}]})");
  const std::string texto = "texto";
  const struct {
    ordered_json record, from_pairs;
  } cases[] = {
      {quorvel::json::record({}), ordered_json::object()},
      {quorvel::json::record({{"a", 1}}), {{"a", 1}}},
      {quorvel::json::record({{"z", nullptr}, {"a", 2.5}, {"m", texto}, {"b", false}, {"n", nested},
                              {"u", std::size_t{7}}, {"l", ordered_json::array()}}),
       {{"z", nullptr}, {"a", 2.5}, {"m", texto}, {"b", false}, {"n", nested}, {"u", std::size_t{7}},
        {"l", ordered_json::array()}}},
      // A repeated name keeps its first place and its first value.
      {quorvel::json::record({{"a", 1}, {"b", 2}, {"a", 3}}), {{"a", 1}, {"b", 2}, {"a", 3}}},
  };
  // Dumps and types are compared rather than the values, because the library's == treats 7 and 7.0
  // as equal.
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.dump(), c.from_pairs.dump());
    EXPECT_EQ(c.record.type(), c.from_pairs.type());
  }
  // The numbers keep their kinds (whole, unsigned, floating).
  EXPECT_TRUE(quorvel::json::record({{"u", std::size_t{7}}})["u"].is_number_unsigned());
  EXPECT_TRUE(quorvel::json::record({{"i", 7}})["i"].is_number_integer());
}

namespace {

// The kind of every value a text holds, in the order met, with the record's
// names: two values with the same outline and dump differ in nothing.
std::string outline(const ordered_json& v) {
  // The parsed text {"a":[1]} gives "1{a:2[6]}": 1 is the library's number for an object, 2 for an
  // array, 6 for an unsigned integer. A dump prints signed and unsigned 7 alike; this tells them
  // apart.
  std::string out = std::to_string(static_cast<int>(v.type()));
  if (v.is_object()) {
    for (const auto& [name, item] : v.items()) out += "{" + name + ":" + outline(item) + "}";
  } else if (v.is_array()) {
    for (const auto& item : v) out += "[" + outline(item) + "]";
  }
  return out;
}

// `n` members "k0":0, "k1":1, ... of a record, without its braces.
std::string numbered_members(std::size_t n) {
  std::string t;
  // The comma goes before each member but the first, so n = 2 gives "k0":0,"k1":1 and callers can
  // append their own members after a comma.
  for (std::size_t i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return t;
}

// What a parse gave: the value's text and outline, or the kind and message
// of what was thrown.
std::string parse_result(const std::function<ordered_json()>& parse) {
  try {
    const ordered_json v = parse();
    // A discarded value is a result of its own here, so that a quiet refusal can be compared like
    // any other outcome.
    return v.is_discarded() ? "discarded" : v.dump() + " " + outline(v);
  } catch (const nlohmann::json::exception& e) {
    // The dynamic type, the id and the message all go into the string, so a parser that fails for
    // another reason or at another position does not match. Exceptions from outside the library
    // are not caught and fail the test.
    return typeid(e).name() + std::string(" ") + std::to_string(e.id) + " " + e.what();
  }
}

}  // namespace

// The one parser gives what the library's own parser gives for the same
// text: values, the kind of each number, the members' order, a name given
// again, and for a text that does not parse the same exception and message.
TEST(JsonParse, GivesWhatTheLibrarysParserGives) {
  namespace qj = quorvel::json;
  const std::string many = "{" + numbered_members(40) + "}";
  // Gives k5 and k39 again, each with a value of another kind, and adds one new name, k40: 43
  // members in the text, 41 in the record.
  const std::string many_again = "{" + numbered_members(40) + ",\"k5\":\"outra\",\"k39\":[1],\"k40\":null}";
  const std::string texts[] = {
      "null", "true", "false", "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.0", "1e2", "-2.5E-3", "0.1", "\"\"",
      R"("a\u00e7\u00e3o \ud83d\ude00 \n\t\"\\\/")", R"({"\u0000a":1,"a":2})", "[]", "{}", " [ 1 , [ ] , { } ] ",
      R"({"z":1,"a":{"y":[1,{"b":null}],"x":{}},"m":"t"})",
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1,"y":2},"b":0,"a":{"z":3}})", R"([{"a":1,"a":[2]},{"a":{}}])",
      many, many_again,
      // Not JSON: each kind of error the library raises.
      "", "{", "[1,", "{\"a\" 1}", "{\"a\":1,}", "[1 2]", "tru", "01", "1e999", "-1e999", "\"\\ud800\"",
      "\"\\uZZZZ\"", "\"a\x01\"", "[1] [2]", "{1:2}", "\"\xff\"", "{\"a\":1}}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string library = parse_result([&] { return ordered_json::parse(text); });
    EXPECT_EQ(parse_result([&] { return qj::parse_or_throw(text); }), library);
    EXPECT_EQ(parse_result([&] { return qj::parse_counted_or_throw(text); }), library);
    // The last argument turns exceptions off, so the library returns a discarded value for a bad
    // text, as parse_or_discarded must.
    const std::string quiet = parse_result([&] { return ordered_json::parse(text, nullptr, false); });
    EXPECT_EQ(parse_result([&] { return qj::parse_or_discarded(text); }), quiet);
  }
  // By hand: a name given again keeps its first place and takes its last value.
  EXPECT_EQ(qj::parse_or_throw(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
  const ordered_json indexed = qj::parse_or_throw(many_again);
  ASSERT_EQ(indexed.size(), 41u);
  const auto members = indexed.get_ref<const ordered_json::object_t&>().begin();
  EXPECT_EQ(members[0].first, "k0");
  EXPECT_EQ(members[5].first, "k5");
  EXPECT_EQ(members[5].second, "outra");
  EXPECT_EQ(members[39].second, ordered_json::array({1}));
  EXPECT_EQ(members[40].first, "k40");
  EXPECT_TRUE(members[40].second.is_null());
  EXPECT_TRUE(indexed["k7"].is_number_unsigned());
}

// A record of 200,000 distinct names keeps every one in its place.
TEST(JsonParse, ARecordOfManyNamesKeepsEveryNameInOrder) {
  namespace qj = quorvel::json;
  constexpr std::size_t n = 200000;
  // The name given again at the end must not add a member: the size stays n, and k123456 keeps its
  // place with the value -1.
  const ordered_json v = qj::parse_or_throw("{" + numbered_members(n) + ",\"k123456\":-1}");
  ASSERT_EQ(v.size(), n);
  std::size_t i = 0;
  for (const auto& [name, value] : v.items()) {
    // ASSERT ends the test at the first wrong member; EXPECT could report up to 200,000 of them.
    ASSERT_EQ(name, "k" + std::to_string(i)) << i;
    ASSERT_EQ(value, i == 123456 ? ordered_json(-1) : ordered_json(i)) << i;
    ++i;
  }
  EXPECT_EQ(v.find("k199999").value(), 199999);
  EXPECT_EQ(v.find("k200000"), v.end());
}

// Only the members the filter takes are built, at every level of records;
// lists keep every element; what is left out still has to parse.
TEST(JsonParse, AFilterBuildsOnlyTheMembersItTakes) {
  namespace qj = quorvel::json;
  // The level counts the records around a member, not the lists: in {"a":[[{"b":2}]]} the name b
  // is at level 1. Testing level >= 2 first keeps the index inside the two entries of wanted.
  const qj::MemberFilter path = [](std::size_t level, std::string_view name) {
    static const std::string_view wanted[] = {"a", "b"};
    return level >= 2 || name == wanted[level];
  };
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"x":{"a":1},"a":{"b":{"c":[1,{"d":2}]},"x":[{"b":1}]},"y":3})", R"({"a":{"b":{"c":[1,{"d":2}]}}})"},
      {R"({"a":[{"b":1,"c":2},7,[{"b":2,"x":0}]]})", R"({"a":[{"b":1},7,[{"b":2}]]})"},
      {R"({"a":{"b":1},"a":{"b":2}})", R"({"a":{"b":2}})"},
      {R"([{"a":1,"z":2},{"b":3}])", R"([{"a":1},{}])"},
      {R"("texto")", R"("texto")"},
      {R"({"x":{"y":[1,2,{"a":{}}]}})", "{}"},
      {R"({"x":[1,}, "a":1})", "discarded"},
      {R"({"x":1e999,"a":1})", "discarded"},
  };
  for (const auto& c : cases) {
    const ordered_json v = qj::parse_members_or_discarded(c.text, path);
    EXPECT_EQ(v.is_discarded() ? "discarded" : v.dump(), c.expected) << c.text;
  }
  // The filtered form keeps the depth limit too: 65 levels are discarded.
  EXPECT_TRUE(qj::parse_members_or_discarded(std::string(65, '[') + std::string(65, ']'), path).is_discarded());
}

// Setting the members of one record in another, as `into[name] = value`
// member by member does.
TEST(JsonAssignMembers, SetsEachMemberAsTheLoopWould) {
  namespace qj = quorvel::json;
  const std::string many = "{" + numbered_members(50) + "}";
  // A name already there keeps its place and takes the new value, and new names go to the end. So
  // k49 stays first with 49, followed by k0 to k48. A null target becomes a record, and a source
  // that is a list changes nothing. In the last case the substr drops k0 to k3 and the comma after
  // them, leaving k4 to k49.
  const struct {
    std::string into, from, expected;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"c":3,"a":[4]})", R"({"a":[4],"b":2,"c":3})"},
      {"null", R"({"x":1})", R"({"x":1})"},
      {R"({"a":1})", "[1,2]", R"({"a":1})"},
      {R"({"a":1})", R"({"b":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"k49":"primeiro"})", many, "{\"k49\":49," + numbered_members(49) + "}"},
      {many, R"({"k3":"novo","k50":50})",
       "{" + numbered_members(3) + ",\"k3\":\"novo\"," + numbered_members(50).substr(numbered_members(4).size() + 1) +
           ",\"k50\":50}"},
  };
  for (const auto& c : cases) {
    ordered_json into = ordered_json::parse(c.into);
    qj::assign_members(into, ordered_json::parse(c.from));
    EXPECT_EQ(into.dump(), c.expected) << c.into << " <- " << c.from;
  }
}
