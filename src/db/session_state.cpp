/*
 * Judges by pattern matching on statement text alone what a session has gathered that a
 * replacement would lack. SessionState::ran is the way in: it splits a text into parts and reads
 * each one for transaction ends, things let go, things newly held and settings. Settings met
 * inside an open transaction wait in pending_ and reach settings_ through apply when it commits;
 * what cannot be sent again becomes a bit in held_, and advisory locks are counted in locks_ over
 * the whole text. The order of the calls to ran must be the order in which the statements ran,
 * since each one changes what the earlier ones left.
 */
#include "db/session_state.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

namespace quorvel::db::detail {

namespace {

// Bits of SessionState::held_. They say only that a kind of state is present, not how many of it,
// so a bit is cleared only by a statement that lets go of the whole kind.
enum Held : unsigned { listening = 1, prepared = 2, temporary = 4, held_cursor = 8, other_setting = 16 };

// Texts past this size carry rows (a batch of inserts), never a setting.
constexpr std::size_t kSettingTextMax = 64 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The statements of a text, split at its semicolons (one in a literal only
// makes two parts of one statement: each is read on its own all the same).
std::vector<std::string_view> parts(std::string_view sql) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The bound includes sql.size() so that an empty text still ends cleanly; `at = end + 1` passes
  // it after the last part. "SET a = 1; ;" gives one part, blank ones being dropped, which lets
  // ran tell a lone statement from several.
  while (at <= sql.size()) {
    const std::size_t end = std::min(sql.find(';', at), sql.size());
    const auto part = sql.substr(at, end - at);
    if (part.find_first_not_of(" \t\r\n") != std::string_view::npos) out.push_back(part);
    at = end + 1;
  }
  return out;
}

// The second word of a statement, in capitals.
std::string second_word(std::string_view sql) {
  const std::string first = first_word(sql);
  // Lowering keeps the length, so the position found in the lowered copy is valid in `sql` itself.
  const std::size_t at = lower(std::string(sql)).find(lower(first));
  return at == std::string::npos ? std::string() : first_word(sql.substr(at + first.size()));
}

// A setting of the session in a form sent again as it is: SET [SESSION] ...,
// RESET name, RESET ALL, or a lone SELECT set_config(name, value, false).
std::optional<CarriedSetting> carried_setting(std::string_view part, const SessionState::ParamTexts& texts) {
  // The captured name, lowered, becomes the key, so "SET Foo = 1" and "set foo to 2" replace one
  // another. The lookahead leaves out "SET LOCAL a = 1", which ends with its transaction and must
  // not be carried.
  static const std::regex set(R"(^\s*SET\s+(?:SESSION\s+)?(?!LOCAL\b|TRANSACTION\b)([A-Za-z_][\w.]*)\s*(?:=|\bTO\b))",
                              std::regex::icase);
  static const std::regex set_other(R"(^\s*SET\s+(?!LOCAL\b|TRANSACTION\b))", std::regex::icase);
  static const std::regex reset(R"(^\s*RESET\s+([A-Za-z_][\w.]*)\s*$)", std::regex::icase);
  static const std::regex config(
      R"(^\s*SELECT\s+(?:pg_catalog\.)?set_config\s*\(\s*(?:'([A-Za-z_][\w.]*)'|\$1)\s*,\s*(?:'[^']*'|\$[12])\s*,\s*(?:false|'f'|'false')\s*\)(?:\s+AS\s+\w+)?\s*$)",
      std::regex::icase);
  const std::string word = first_word(part);
  // This cheap test comes before the regexes and before texts(), so parameters are turned into
  // text only for statements that may be settings.
  if (word != "SET" && word != "RESET" && (word != "SELECT" || !names_word(part, "SET_CONFIG"))) return std::nullopt;
  const std::string text(part);
  const auto params = texts ? texts() : std::vector<std::optional<std::string>>();
  std::smatch m;
  if (std::regex_search(text, m, set)) return CarriedSetting{lower(m[1].str()), text, params};
  if (std::regex_search(text, m, reset)) {
    const std::string name = lower(m[1].str());
    // An empty sql marks a return to the starting value: apply then drops the stored setting and
    // adds nothing.
    return CarriedSetting{name == "all" ? "*" : name, "", {}};
  }
  if (std::regex_search(text, m, config)) {
    // With $1 as the name, it is taken from the first parameter; a missing or null one gives an
    // empty key.
    std::string name = m[1].matched ? m[1].str() : params.empty() || !params[0] ? "" : *params[0];
    return CarriedSetting{lower(name), text, params};
  }
  // Forms without = or TO, such as SET TIME ZONE, have no name to read, so the whole lowered text
  // is the key: only the same text again replaces it.
  if (std::regex_search(text, set_other)) return CarriedSetting{lower(text), text, params};
  return std::nullopt;
}

// Whether every set_config of the text is the transaction's own (its third
// argument true), or there is none.
bool settings_all_local(std::string_view sql) {
  if (!names_word(sql, "SET_CONFIG")) return true;
  // Arguments holding parentheses of their own do not match. "set_config('a', upper('b'), true)"
  // is thus named once but matched as a call zero times, and the comparison at the end answers
  // false: a call that cannot be read counts as not local.
  static const std::regex call(R"(set_config\s*\(([^()]*)\))", std::regex::icase);
  static const std::regex local(R"(,\s*(?:true|'t'|'true')\s*$)", std::regex::icase);
  const std::string text(sql);
  std::size_t calls = 0, locals = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it, ++calls)
    if (std::regex_search((*it)[1].str(), local)) ++locals;
  std::size_t named = 0;
  const std::string upper = [&] {
    std::string u(sql);
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  for (std::size_t at = upper.find("SET_CONFIG"); at != std::string::npos; at = upper.find("SET_CONFIG", at + 1)) ++named;
  return calls == named && locals == calls;
}

// `word` must be in capitals, as the text is raised before the search. The underscore counts as a
// letter, so PG_ADVISORY_LOCK is not found inside PG_ADVISORY_LOCK_SHARED; count_locks relies on
// this when it adds the two counts.
int count_words(std::string_view sql, std::string_view word) {
  int n = 0;
  std::string rest(sql);
  for (auto& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = rest.find(word); at != std::string::npos; at = rest.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !letter(rest[at - 1])) && (end == rest.size() || !letter(rest[end]))) ++n;
  }
  return n;
}

// The session advisory locks a text takes, less those it lets go.
void count_locks(std::string_view sql, std::optional<bool> lone_boolean, int& locks) {
  // Leaves early for the great majority of texts, before the several counting passes below.
  if (lower(std::string(sql)).find("advisory") == std::string::npos) return;
  if (names_word(sql, "PG_ADVISORY_UNLOCK_ALL")) locks = 0;
  const int taken = count_words(sql, "PG_ADVISORY_LOCK") + count_words(sql, "PG_ADVISORY_LOCK_SHARED");
  const int tried = count_words(sql, "PG_TRY_ADVISORY_LOCK") + count_words(sql, "PG_TRY_ADVISORY_LOCK_SHARED");
  const int let_go = count_words(sql, "PG_ADVISORY_UNLOCK") + count_words(sql, "PG_ADVISORY_UNLOCK_SHARED");
  // A lone try the server refused took nothing.
  const bool refused = tried == 1 && taken == 0 && lone_boolean == false;
  // Only a single try with no plain lock beside it can be matched to the boolean answer; otherwise
  // tries count as taken. With 1 lock held, a text that takes 2 and lets go of 1 leaves 2. The
  // floor at 0 keeps a surplus unlock from hiding a later lock.
  locks = std::max(0, locks + taken + (refused ? 0 : tried) - let_go);
}

unsigned held_by(std::string_view part) {
  static const std::regex temp(R"(\b(?:CREATE\s+(?:GLOBAL\s+|LOCAL\s+)?|INTO\s+)TEMP(?:ORARY)?\s)", std::regex::icase);
  static const std::regex hold(R"(\bWITH\s+HOLD\b)", std::regex::icase);
  const std::string word = first_word(part);
  unsigned out = 0;
  if (word == "LISTEN") out |= listening;
  // PREPARE TRANSACTION belongs to two-phase commit and makes no prepared statement.
  if (word == "PREPARE" && second_word(part) != "TRANSACTION") out |= prepared;
  const std::string text(part);
  if ((word == "CREATE" || word == "SELECT" || word == "WITH") && lower(text).find("temp") != std::string::npos &&
      std::regex_search(text, temp))
    out |= temporary;
  if (word == "DECLARE" && std::regex_search(text, hold)) out |= held_cursor;
  return out;
}

// What a statement lets go of (the bits of `held_` it clears).
unsigned let_go_by(std::string_view part) {
  const std::string word = first_word(part), next = second_word(part);
  const std::string text = lower(std::string(part));
  // UNLISTEN of one channel clears nothing, because the bit does not tell whether other channels
  // remain; DEALLOCATE or CLOSE of one name is treated likewise.
  if (word == "UNLISTEN" && text.find('*') != std::string::npos) return listening;
  if (word == "DEALLOCATE" && (next == "ALL" || (next == "PREPARE" && names_word(part, "ALL")))) return prepared;
  if (word == "DISCARD" && next == "TEMP") return temporary;
  if (word == "DISCARD" && next == "TEMPORARY") return temporary;
  if (word == "CLOSE" && next == "ALL") return held_cursor;
  return 0;
}

}  // namespace

std::string first_word(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\n' || sql[at] == '\t' || sql[at] == '\r' || sql[at] == '('))
    ++at;
  std::string word;
  // Stops at the first character that is not a letter, so "COMMIT;" gives COMMIT and a text
  // opening with a digit gives an empty word. The cut at 16 letters bounds the copy.
  for (; at < sql.size() && word.size() < 16 && std::isalpha(static_cast<unsigned char>(sql[at])); ++at)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at])));
  return word;
}

bool names_word(std::string_view sql, std::string_view word) { return count_words(sql, word) > 0; }

void SessionState::ran(std::string_view sql, const ParamTexts& params, bool in_transaction,
                       std::optional<bool> lone_boolean) {
  if (sql.size() > kSettingTextMax) return;
  const auto each = parts(sql);
  for (const auto part : each) {
    const std::string word = first_word(part);
    if (word == "DISCARD" && second_word(part) == "ALL") {
      discarded();
      continue;
    }
    if (word == "COMMIT" || word == "END") committed();
    // ROLLBACK TO goes back to a savepoint and leaves the transaction open, so the pending
    // settings stay.
    if ((word == "ROLLBACK" || word == "ABORT") && second_word(part) != "TO") transaction_ended();
    held_ &= ~let_go_by(part);
    held_ |= held_by(part);
    if (const auto setting = carried_setting(part, params)) {
      // Sent again as it is only when it was the whole text.
      if (each.size() > 1 && !setting->sql.empty()) held_ |= other_setting;
      else if (in_transaction) pending_.push_back(*setting);
      else apply(*setting);
    } else if (!settings_all_local(part)) {
      held_ |= other_setting;
    }
  }
  count_locks(sql, lone_boolean, locks_);
}

void SessionState::apply(const CarriedSetting& change) {
  if (change.key == "*") {
    settings_.clear();
    held_ &= ~other_setting;
    return;
  }
  // The old entry is erased and the new one put at the end, so the list follows the order of the
  // last changes: a=1, b=2, a=3 leaves b=2, a=3.
  std::erase_if(settings_, [&](const CarriedSetting& s) { return s.key == change.key; });
  if (!change.sql.empty()) settings_.push_back(change);
}

// A transaction ended without its COMMIT or ROLLBACK passing through ran needs this call or
// transaction_ended; otherwise its settings would stay in pending_ and be applied by the next
// commit.
void SessionState::committed() {
  for (const auto& change : pending_) apply(change);
  pending_.clear();
}

void SessionState::transaction_ended() { pending_.clear(); }

void SessionState::discarded() { *this = SessionState(); }

std::string SessionState::held_text() const {
  std::vector<std::string> what;
  if (locks_ > 0) what.emplace_back("um bloqueio consultivo (advisory lock)");
  if (held_ & listening) what.emplace_back("um LISTEN");
  if (held_ & prepared) what.emplace_back("uma instrucao preparada");
  if (held_ & temporary) what.emplace_back("uma tabela temporaria");
  if (held_ & held_cursor) what.emplace_back("um cursor WITH HOLD");
  if (held_ & other_setting) what.emplace_back("uma configuracao de sessao que nao se refaz");
  std::string out;
  // The last item is joined with " e " and the earlier ones with commas, as in "um LISTEN, uma
  // instrucao preparada e uma tabela temporaria". Nothing held gives an empty text.
  for (std::size_t i = 0; i < what.size(); ++i) out += (i == 0 ? "" : i + 1 == what.size() ? " e " : ", ") + what[i];
  return out;
}

}  // namespace quorvel::db::detail
