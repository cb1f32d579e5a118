/*
 * Turns a stored survey reply, in whatever shape it arrived, into a score, a bucket, a media
 * descriptor and a text to show. read_survey_answer drives it: it digs the Flow answers out of the
 * payload, then runs each reader on the response text first and on the Flow text when the first
 * gave nothing. The readers share one way in: a value is reduced to trimmed text, tried as a JSON
 * object, and, for media, as literal notation too. Empty text, an empty record or an empty
 * optional stands for "nothing found", and the callers chain their fallbacks on that.
 */
#include "web/surveys/answers.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"
#include "platform/json.hpp"
#include "platform/pattern.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// A discarded parse result is tested by name because empty() reports it as not empty. A string of
// blanks is not falsy here, so callers that strip afterwards have to test the result for emptiness
// again.
bool falsy(const json& v) {
  if (v.is_null() || v.is_discarded()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

// ---- The literal record notation reader ----

class LiteralReader {
public:
  // The reader keeps a view, not a copy, so the text must outlive it.
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // Every syntax error below throws through fail() and ends here as an empty optional, so the
  // parsing methods need no error returns. The whole text must be used up: "{'a': 1} x" parses a
  // record, stops before the x and gives none.
  std::optional<json> read() {
    try {
      skip();
      json v = value(0);
      skip();
      if (i_ != s_.size()) return std::nullopt;
      return v;
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }

private:
  // Bounds the mutual recursion of value(), record() and sequence(), so a text of thousands of
  // opening brackets fails instead of exhausting the stack.
  static constexpr int MAX_DEPTH = 64;

  [[noreturn]] static void fail() { throw std::invalid_argument("literal"); }

  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Skips white space first and leaves the cursor after it even when the character does not match.
  // That is how spaces around commas, colons and closing brackets get accepted.
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Matches a whole word at the cursor: in "Nonetheless" the letter after "None" rejects the
  // match. The cursor moves only on success, so value() can try one word after another from the
  // same place.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    const std::size_t end = i_ + w.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    i_ = end;
    return true;
  }

  // Chooses the form by its first character. number() comes last as the catch-all and fails on
  // whatever does not start like a number, which is how unknown words are rejected.
  json value(int depth) {
    if (depth > MAX_DEPTH) fail();
    skip();
    if (i_ >= s_.size()) fail();
    const char c = s_[i_];
    if (c == '{') return record(depth);
    if (c == '[') return sequence(depth, ']');
    if (c == '(') return sequence(depth, ')');
    if (c == '\'' || c == '"') return text();
    if (word("True")) return true;
    if (word("False")) return false;
    if (word("None")) return nullptr;
    return number();
  }

  // Called with the cursor on the opening brace. One comma before the closing brace is accepted,
  // as in "{'a': 1,}", while "{,}" fails because a key is expected there.
  json record(int depth) {
    ++i_;
    json out = json::object();
    if (eat('}')) return out;
    while (true) {
      const json key = value(depth + 1);
      if (!(key.is_string() || key.is_number() || key.is_boolean() || key.is_null())) fail();
      if (!eat(':')) fail();
      json v = value(depth + 1);
      // JSON keys must be strings, so number, boolean and None keys are stored under their literal
      // text. A repeated key keeps its first position and takes the last value.
      out[key.is_string() ? key.get<std::string>() : _satisfaction_literal_text(key)] = std::move(v);
      if (eat(',')) {
        if (eat('}')) return out;
        continue;
      }
      if (eat('}')) return out;
      fail();
    }
  }

  // Lists and tuples both become JSON arrays, the closing character being the sole difference.
  // Parentheses are never mere grouping here: "(1)" reads as [1], the same as "(1,)".
  json sequence(int depth, char close) {
    ++i_;
    json out = json::array();
    if (eat(close)) return out;
    while (true) {
      out.push_back(value(depth + 1));
      if (eat(',')) {
        if (eat(close)) return out;
        continue;
      }
      if (eat(close)) return out;
      fail();
    }
  }

  static void put_utf8(std::string& out, unsigned long cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(out);
  }

  // Needs exactly n hex digits and moves the cursor after the last one has been checked. With n at
  // most 8 the value fits in 32 bits, so the shift cannot overflow.
  unsigned long hex(std::size_t n) {
    if (i_ + n > s_.size()) fail();
    unsigned long v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char h = s_[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned long>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned long>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned long>(h - 'A' + 10);
      else fail();
    }
    i_ += n;
    return v;
  }

  // Either quote may open a text and the same one must close it, so the other can appear inside
  // unescaped. A bare line break or the end of input before the closing quote fails.
  json text() {
    const char quote = s_[i_++];
    std::string out;
    while (true) {
      if (i_ >= s_.size()) fail();
      const char c = s_[i_++];
      if (c == quote) return out;
      if (c == '\n') fail();
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) fail();
      const char e = s_[i_++];
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case '0': out.push_back('\0'); break;
        // A backslash at the end of a line joins it to the next: neither character is kept.
        case '\n': break;
        case 'x': put_utf8(out, hex(2)); break;
        case 'u': put_utf8(out, hex(4)); break;
        case 'U': put_utf8(out, hex(8)); break;
        default:
          // An unknown escape keeps its backslash, so "\d" stays two characters.
          out.push_back('\\');
          out.push_back(e);
      }
    }
  }

  // Takes the longest numeric prefix and leaves the rest to the caller: "5abc" gives 5, then fails
  // because a comma, a closing bracket or the end was expected. ".5" and "5." are accepted as
  // reals, but a lone sign or point has no digits and fails.
  json number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
    bool digits = false, real = false;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_, digits = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      real = true;
      ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_, digits = true;
    }
    if (!digits) fail();
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      real = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    const std::string t(s_.substr(start, i_ - start));
    if (!real) {
      // The handler must stay inside this method: an out_of_range that escaped would not be caught
      // by read(), which handles invalid_argument alone.
      try {
        return std::stoll(t);
      } catch (const std::exception&) {
        real = true;  // beyond 64 bits: kept as a number all the same
      }
    }
    return std::strtod(t.c_str(), nullptr);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- Unicode helpers ----

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Lower case, NFKD, then only the ASCII characters.
std::string folded_key(const std::string& key) {
  // ICU owns this shared instance, so it is fetched once and must not be deleted.
  static const icu::Normalizer2* nfkd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU: normalizador NFKD indisponivel");
    return n;
  }();
  // Decomposition splits an accented letter into its base and a mark, and the ASCII filter then
  // drops the mark: "Comentário" becomes "comentario". A letter already damaged into invalid UTF-8
  // turns into U+FFFD and vanishes altogether, giving "comentrio".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(key);
  u.toLower();
  // If normalization fails, the lowercased text is filtered instead, which loses accented letters
  // whole rather than just their marks.
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString n = nfkd->normalize(u, status);
  std::string utf8;
  (U_FAILURE(status) ? u : n).toUTF8String(utf8);
  std::string out;
  for (unsigned char c : utf8) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

// A JSON list or scalar counts as no object, the same as text that does not parse, so callers can
// go straight on to their next reading.
std::optional<json> json_object(const std::string& text) {
  if (text.empty()) return std::nullopt;
  json v = quorvel::json::parse_or_discarded(text);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::string key_text(const std::string& key) { return key; }

// Patterns are built once, on the first call, and chosen by number; the numbers at the call sites
// must match the switch. The word boundaries keep longer numbers out: "10" holds no bare score,
// since no boundary lies between its digits.
const pattern::Pattern& pattern_of(int which) {
  // Unicode semantics throughout: \b and \s see letters such as the ordinal
  // indicators (1ª, 2º) and any white space, not ASCII only.
  static const pattern::Pattern fraction(R"(\(([1-5])\s*/\s*5\))", pattern::UCP);
  static const pattern::Pattern nota(R"(\bnota\s*[:=]?\s*([1-5])\b)", pattern::ICASE | pattern::UCP);
  static const pattern::Pattern bare(R"(\b([1-5])\b)", pattern::UCP);
  static const pattern::Pattern comment(R"((?:coment[aá]rio|comentario|comment|observa[cç][aã]o)\s*[:=-]\s*(.+)$)",
                                        pattern::ICASE | pattern::UCP);
  static const pattern::Pattern mime(R"(['"]?mime_type['"]?\s*:\s*['"]([^'"]+)['"])", pattern::UCP);
  static const pattern::Pattern non_word("[^a-z0-9]+", pattern::UCP);
  switch (which) {
    case 0: return fraction;
    case 1: return nota;
    case 2: return bare;
    case 3: return comment;
    case 4: return mime;
    default: return non_word;
  }
}

// Counts filled stars by their bytes, so "★★★☆☆" gives 3: the hollow star ends in another byte.
// Stepping one byte at a time cannot count a star twice, because 0xE2 is never a continuation
// byte. The bound is written as i + 2 since size() - 2 would wrap around for short texts.
int star_count(const std::string& s) {
  int n = 0;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    // U+2605 is E2 98 85; U+2B50 is E2 AD 90.
    if (static_cast<unsigned char>(s[i]) != 0xE2) continue;
    const unsigned char b = static_cast<unsigned char>(s[i + 1]), c = static_cast<unsigned char>(s[i + 2]);
    if ((b == 0x98 && c == 0x85) || (b == 0xAD && c == 0x90)) ++n;
  }
  return n;
}

json label_of(const std::string& kind) {
  if (kind == "image") return "Imagem recebida";
  if (kind == "audio") return "Audio recebido";
  if (kind == "video") return "Video recebido";
  if (kind == "document") return "Documento recebido";
  return "Figurinha recebida";
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string _satisfaction_literal_text(const json& v) { return common::literal_text(v); }

std::optional<json> _satisfaction_read_literal(std::string_view text) { return LiteralReader(text).read(); }

// The falsy test comes first, so a boolean that reaches the later check can only be true.
std::string _satisfaction_text(const json& value) {
  if (falsy(value)) return "";
  if (value.is_string()) return common::strip(value.get_ref<const std::string&>());
  if (value.is_boolean()) return "True";
  if (value.is_number()) return common::number_text(value);
  return common::strip(_satisfaction_literal_text(value));
}

json _wpp_payload_dict(const json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    if (auto o = json_object(value.get<std::string>())) return *o;
  }
  return json::object();
}

std::string _satisfaction_payload_response_json(const json& value) {
  const json payload = _wpp_payload_dict(value);
  // Returns a pointer into the local payload, valid until the function ends. The contains() check
  // is required, because operator[] on a const object must not be given an absent key.
  auto child = [](const json& parent, const char* key) -> const json* {
    if (!parent.is_object() || !parent.contains(key)) return nullptr;
    return &parent[key];
  };
  const json* interactive = child(payload, "interactive");
  if (!interactive || !interactive->is_object() || interactive->empty()) return "";
  const json* nfm = child(*interactive, "nfm_reply");
  if (!nfm || !nfm->is_object() || nfm->empty()) return "";
  const json* response = child(*nfm, "response_json");
  if (!response || falsy(*response)) return "";
  return _satisfaction_text(*response);
}

// Tries the strictest reading first. The pattern is the last resort for a record cut off before
// its closing brace: "{'mime_type': 'image/jpeg', 'id" fails both parsers but still gives
// {"mime_type": "image/jpeg"}.
json _satisfaction_decode_possible_dict(const json& value) {
  if (value.is_object()) return value;
  const std::string text = _satisfaction_text(value);
  if (text.empty()) return json::object();
  if (auto o = json_object(text)) return *o;
  if (auto literal = _satisfaction_read_literal(text); literal && literal->is_object()) return *literal;
  if (auto m = pattern_of(4).search(text)) return json{{"mime_type", m->group(1)}};
  return json::object();
}

json _satisfaction_media_info(const json& value) {
  const json payload = _satisfaction_decode_possible_dict(value);
  if (payload.empty()) return json::object();
  // The descriptor may sit at the top level or under a key named after its kind. With {"audio":
  // {"id": "7"}} the inner record is used and "audio" serves as the type, since the inner one
  // names none.
  json media = payload;
  std::string default_type;
  for (const char* key : {"image", "audio", "video", "document", "sticker"}) {
    if (payload.contains(key) && payload[key].is_object()) {
      media = payload[key];
      default_type = key;
      break;
    }
  }
  std::string mime = media.contains("mime_type") ? _satisfaction_text(media["mime_type"]) : "";
  if (mime.empty() && media.contains("mimeType")) mime = _satisfaction_text(media["mimeType"]);
  mime = lower(mime);
  json raw = media.contains("type") ? media["type"] : json(default_type);
  if (falsy(raw)) raw = payload.contains("type") ? payload["type"] : json();
  const std::string type = lower(_satisfaction_text(raw));
  // The order of the tests decides. A sticker with MIME type "image/webp" is labelled an image,
  // and any non-empty MIME type outside the first three families, such as "application/pdf", makes
  // a document.
  std::string kind;
  if (starts_with(mime, "image/") || type == "image") kind = "image";
  else if (starts_with(mime, "audio/") || type == "audio") kind = "audio";
  else if (starts_with(mime, "video/") || type == "video") kind = "video";
  else if (!mime.empty() || type == "file" || type == "document") kind = "document";
  else if (type == "sticker") kind = "sticker";
  else return json::object();
  return json{{"kind", kind}, {"label", label_of(kind)}, {"mime_type", mime}};
}

// Goes from the most explicit form to the least, so stray digits do not win: "Loja 2 (4/5)" gives
// 4 and "Loja 2, nota 5" gives 5, where the bare digit search would give 2 for both. A star count
// outside 1 to 5 is passed over. Each pattern captures a single digit from 1 to 5, so subtracting
// '0' is enough.
std::optional<int> _satisfaction_score_from_text(const json& value) {
  const std::string text = _satisfaction_text(value);
  if (text.empty()) return std::nullopt;
  if (auto m = pattern_of(0).search(text)) return m->group(1)[0] - '0';
  const int stars = star_count(text);
  if (stars >= 1 && stars <= 5) return stars;
  if (auto m = pattern_of(1).search(text)) return m->group(1)[0] - '0';
  if (auto m = pattern_of(2).search(text)) return m->group(1)[0] - '0';
  return std::nullopt;
}

std::optional<int> _satisfaction_score(const json& value) {
  json record;
  if (value.is_object()) {
    record = value;
  } else {
    const std::string text = _satisfaction_text(value);
    if (text.empty()) return std::nullopt;
    auto o = json_object(text);
    if (!o) return _satisfaction_score_from_text(text);
    record = *o;
  }
  // Tokens and comments may contain digits that are no rating. They are left out of both passes,
  // even when the key also holds a rating word.
  auto ignored = [](const std::string& k) {
    return contains_any(k, {"flow_token", "token", "coment", "comment", "observacao", "observação"});
  };
  // Keys that speak of a rating are read before the others, whatever their position: {"pergunta":
  // "2", "nota": "5"} gives 5. The second loop accepts a score under any key that is not ignored.
  for (const auto& [key, item] : record.items()) {
    const std::string k = lower(key_text(key));
    if (ignored(k)) continue;
    if (contains_any(k, {"escolha", "nota", "score", "rating", "satisfacao", "satisfação", "avaliacao", "avaliação",
                         "resposta"})) {
      if (auto s = _satisfaction_score_from_text(_satisfaction_text(item))) return s;
    }
  }
  for (const auto& [key, item] : record.items()) {
    if (ignored(lower(key_text(key)))) continue;
    if (auto s = _satisfaction_score_from_text(_satisfaction_text(item))) return s;
  }
  return std::nullopt;
}

std::string _satisfaction_response_display(const json& value) {
  const json media = _satisfaction_media_info(value);
  if (!media.empty()) return media["label"].get<std::string>();
  const std::string raw = _satisfaction_text(value);
  json record = json::object();
  if (value.is_object()) {
    record = value;
  } else if (auto o = json_object(raw)) {
    record = *o;
  }
  if (!record.empty()) {
    // Three passes, from the surest key to the loosest: the exact comment field, then any key that
    // looks like a comment, then any other text without a score in it. The second spelling in the
    // exact match is what folded_key leaves when the accented letter was damaged.
    for (const auto& [key, item] : record.items()) {
      const std::string f = pattern::replace_literal(pattern_of(5), folded_key(key), "_", 0);
      const auto b = f.find_first_not_of('_');
      const std::string trimmed = b == std::string::npos ? "" : f.substr(b, f.find_last_not_of('_') - b + 1);
      const std::string text = _satisfaction_text(item);
      if ((trimmed == "screen_0_comentario_1" || trimmed == "screen_0_comentrio_1") && !text.empty()) return text;
    }
    for (const auto& [key, item] : record.items()) {
      const std::string text = _satisfaction_text(item);
      if (contains_any(folded_key(key), {"coment", "comment", "observ"}) && !text.empty()) return text;
    }
    for (const auto& [key, item] : record.items()) {
      if (contains_any(folded_key(key), {"token", "flow", "nota", "score", "rating", "satisf", "avali"})) continue;
      const std::string text = _satisfaction_text(item);
      if (!text.empty() && !_satisfaction_score_from_text(text)) return text;
    }
    return "";
  }
  if (raw.empty()) return "";
  // Plain text is searched for a marked comment first, so "Nota 4 comentário: muito bom" shows
  // "muito bom". Without such a mark, a text that yields a score shows nothing and any other text
  // is shown whole.
  if (auto m = pattern_of(3).search(raw)) return common::strip(m->group(1));
  return _satisfaction_score_from_text(raw) ? "" : raw;
}

std::string _satisfaction_bucket(std::optional<int> score) {
  if (!score) return "sem_nota";
  if (*score >= 5) return "promotor";
  if (*score >= 4) return "neutro";
  return "detrator";
}

// Each field falls back on its own, so they can come from different sources. With the text "5" and
// Flow answers {"nota": "3", "comentario": "bom"}, the score is 5 from the text, while the display
// is "bom" because "5" alone has nothing to show. The bucket must be set after the score's
// fallback, or it would miss a score found in the Flow answers.
SurveyAnswer read_survey_answer(const json& response_text, const json& response_payload) {
  SurveyAnswer a;
  const std::string flow = _satisfaction_payload_response_json(response_payload);
  a.score = _satisfaction_score(response_text);
  if (!a.score) a.score = _satisfaction_score(flow);
  a.bucket = _satisfaction_bucket(a.score);
  a.media = _satisfaction_media_info(response_text);
  if (a.media.empty()) a.media = _satisfaction_media_info(flow);
  a.display = _satisfaction_response_display(response_text);
  if (a.display.empty()) a.display = _satisfaction_response_display(flow);
  return a;
}

}  // namespace quorvel::web
