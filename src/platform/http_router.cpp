/*
 * Turns a request's target, headers, cookies and body into parsed values, picks a route and makes
 * a response of what its handler returns or throws. Application::handle enters the middleware
 * chain through call, Next steps along it, and the chain ends in Router::dispatch, which needs the
 * path that parse_target_and_cookies fills. By default a refusal answers with its own status and
 * another exception with 500. Routes live in tables that are not changed once published: a writer
 * copies the current one under a lock and publishes the copy, while a lookup stays on the table it
 * began with.
 */
#include "platform/http_router.hpp"

#include "platform/body_memory.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "platform/json.hpp"
#include "platform/json_member_index.hpp"
#include "platform/log.hpp"
#include "platform/task_context.hpp"
#include "platform/utf8.hpp"

namespace quorvel::http {
namespace {

// Folds ASCII letters and leaves other bytes as they are, so the result does not depend on the
// process locale as std::tolower would.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for a character that is not a hex digit; percent_decode tests for the
// negative value before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_control(std::string_view text) {
  // The length 3 is given because the set itself holds a NUL, at which a plain C string would end.
  // A CR or LF inside a header value would start a new header line.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Strips spaces and tabs from both ends. The result is a view into the caller's text and must not
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts the characters HTTP allows in a header or cookie name: visible ASCII without separators,
// and at least one of them.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// An empty value passes, which delete_cookie relies on. A semicolon is refused because it would
// end the value and start an attribute in the Set-Cookie line.
bool is_cookie_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- text helpers

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decodes in one pass and does not fail: a '%' without two hex digits after it stays as written.
// With plus_as_space, "%41+%zz" gives "A %zz".
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: in "%4" the index i + 2 equals the size, so the sign
    // is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A. The step of 2 plus the loop's own
        // covers all three characters, so a decoded '%' is not decoded a second time.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Three characters for one byte is the worst case, so the text does not have to grow while it is
  // built.
  out.reserve(text.size() * 3);
  // Bytes are read as unsigned so that c >> 4 and c & 15 both stay within the 16 digits. A space
  // becomes "%20" and not '+', so the result also fits a path.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// ---------------------------------------------------------------- Params

std::optional<std::string> Params::get(std::string_view name) const {
  // Searched from the end, so the last of several fields with one name wins; Headers::get takes
  // the first instead.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

// The fallback stands in for a missing name; a field that was sent empty gives the empty text.
std::string Params::value(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

// Gives the values of a repeated name in the order in which the fields were added.
std::vector<std::string> Params::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Params::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.first == name; });
}

namespace {

// Hands `visit` each pair of "a=1&b=2" as written (name and value not
// decoded; a pair without '=' has an empty value), empty pairs skipped, until
// it answers false.
template <class Visit>
void for_each_pair(std::string_view text, Visit&& visit) {
  // "a&&b=1=2" is visited as ("a", "") and ("b", "1=2"): the empty pair is skipped and the first
  // '=' alone splits a pair. "=x" is visited too, with an empty name.
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // The rest is cut off before the pair is looked at, so that the skip of an empty pair below
    // still moves forward.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!visit(pair.substr(0, eq), value)) return;
  }
}

// The heap block of a text percent_decode makes of `raw` characters: it
// reserves their number; std::string keeps up to 15 in place and makes its
// first block room for 30 at least.
std::uint64_t decoded_text_bytes(std::size_t raw) {
  // 10 raw characters count as 10, while 20 count as 30, the smallest first block. Decoding does
  // not lengthen a text, so the raw size is an upper bound.
  return heap_text_bytes(raw > 15 ? std::max<std::size_t>(raw, 30) : raw);
}

}  // namespace

// Keeps the pairs in their order, repeated names included. Splitting comes before decoding, so an
// escaped "%26" or "%3D" stays part of its name or value.
Params parse_query(std::string_view query) {
  Params out;
  for_each_pair(query, [&](std::string_view name, std::string_view value) {
    out.add(percent_decode(name, true), percent_decode(value, true));
    return true;
  });
  return out;
}

// Goes over the body twice: first to count the pairs without decoding any, then to decode them. An
// oversized form is thus refused before memory is taken for its fields.
Params parse_form_body(std::string_view body, std::size_t max_fields, bool check_text) {
  std::size_t fields = 0;
  // Stops at the first pair past the bound. With max_fields 2, "a&b" ends with fields at 2 and is
  // accepted, while "a&b&c&d" stops at 3 and is refused.
  for_each_pair(body, [&](std::string_view, std::string_view) { return ++fields <= max_fields; });
  if (fields > max_fields) throw TooManyFormFields(max_fields);
  Params out;
  // The list and, below, each pair of texts are counted before they are allocated, so the
  // request's account hears of the memory ahead of its use.
  count_request_memory(heap_block_bytes(fields * sizeof(Params::Item)));
  out.reserve(fields);
  for_each_pair(body, [&](std::string_view name, std::string_view value) {
    count_request_memory(decoded_text_bytes(name.size()) + decoded_text_bytes(value.size()));
    std::string n = percent_decode(name, true);
    std::string v = percent_decode(value, true);
    // A NUL would cut the value wherever it is handed on as a C string (the
    // database among them), and invalid UTF-8 is refused there.
    if (check_text && (!utf8::valid_text(n) || !utf8::valid_text(v))) throw InvalidForm();
    out.add(std::move(n), std::move(v));
    return true;
  });
  return out;
}

// Picks a few named fields out of a form without building all of it. The object holds the names
// that were found, in the order of `names`, and the last value of a repeated one.
nlohmann::ordered_json form_texts(std::string_view body, std::initializer_list<std::string_view> names) {
  std::size_t longest = 0;
  for (const auto n : names) longest = std::max(longest, n.size());
  // The last raw value of each name; a name written in more than three
  // times its characters cannot decode to one of them.
  std::vector<std::optional<std::string_view>> last(names.size());
  for_each_pair(body, [&](std::string_view name, std::string_view value) {
    // One decoded character takes at most three raw ones. If the longest wanted name has 5
    // characters, a raw name of 16 cannot match and is skipped without a decoded copy of it being
    // made.
    if (name.size() > 3 * longest) return true;
    const std::string decoded = percent_decode(name, true);
    const auto at = std::find(names.begin(), names.end(), std::string_view(decoded));
    // Keeps a view of the raw value, so just the value that wins in the end is decoded. The views
    // point into `body`, which outlives them here.
    if (at != names.end()) last[static_cast<std::size_t>(at - names.begin())] = value;
    return true;
  });
  nlohmann::ordered_json found = nlohmann::ordered_json::object();
  // Walks in step with `last`, whose entry i belongs to name i; the increment below must therefore
  // also run for a name that was not found.
  auto name = names.begin();
  for (const auto& value : last) {
    if (value) {
      count_request_memory(decoded_text_bytes(value->size()));
      found[std::string(*name)] = percent_decode(*value, true);
    }
    ++name;
  }
  return found;
}

namespace {

using Record = nlohmann::ordered_json;

// Where each field of a form goes in the record made of it: the member of its
// name (base's members first, then each new name as it first comes) and how
// many fields that member takes.
struct Slots {
  std::vector<std::size_t> of_field;  // member of each field
  std::vector<std::size_t> fields;    // fields of each member (0: base's own value)
};

// The scratch of place_fields while the record is built.
std::uint64_t slots_bytes(std::size_t base, std::size_t fields) {
  // Mirrors the two reserves at the start of place_fields; the second assumes that no field shares
  // a name with another or with a base member. A change to those reserves has to be made here too.
  return heap_block_bytes(fields * sizeof(std::size_t)) + heap_block_bytes((base + fields) * sizeof(std::size_t));
}

// Gives each field the number of the record member it goes to. With base {a} and the fields b, a,
// b, of_field becomes 1, 0, 1 and fields becomes 1, 2: one field for a and two for b.
Slots place_fields(const std::vector<Params::Item>& items, const Record::object_t& base) {
  Slots s;
  s.of_field.reserve(items.size());
  s.fields.reserve(base.size() + items.size());
  // The base members come first with a count of 0, so a member that no field touches keeps its
  // value in form_record and adds no memory there.
  s.fields.assign(base.size(), 0);
  // Hashed as the JSON reader hashes a record's names (under the process's
  // random key), so that no posted names can be picked to collide.
  struct NameHash {
    std::size_t operator()(std::string_view name) const { return json::member_name_hash(name); }
  };
  // The keys are views into the names held by `items` and `base`, so neither may change while the
  // index lives. It ends with this function, before form_record moves the names away.
  std::unordered_map<std::string_view, std::size_t, NameHash> index;
  index.reserve(base.size() + items.size());
  // The index's buckets and nodes (a name's view, its member and its hash),
  // given back once the places are known.
  using Node = std::pair<std::string_view, std::size_t>;
  // An estimate of what the hash map takes: its bucket array, plus one node for each possible name
  // as if all were different.
  const std::uint64_t index_bytes =
      heap_block_bytes(index.bucket_count() * sizeof(void*)) +
      (base.size() + items.size()) * heap_block_bytes(sizeof(void*) + sizeof(Node) + sizeof(std::size_t));
  count_request_memory(index_bytes);
  for (std::size_t i = 0; i < base.size(); ++i) index.emplace((base.begin() + i)->first, i);
  for (const auto& [name, value] : items) {
    // emplace leaves a known name alone and reports its number; a new name gets the next free
    // number, which the push below makes real. The numbers therefore follow the order of first
    // appearance.
    const auto [at, added] = index.emplace(name, s.fields.size());
    if (added) s.fields.push_back(0);
    ++s.fields[at->second];
    s.of_field.push_back(at->second);
  }
  if (auto* account = RequestMemory::current()) account->give_back(index_bytes);
  return s;
}

// The heap memory a member of `fields` fields adds to the record beyond its
// texts, which are moved in: the value's text, or the list and its texts.
std::uint64_t member_bytes(std::size_t fields, RepeatedField repeated) {
  const std::uint64_t text = heap_block_bytes(sizeof(Record::string_t));
  if (fields < 2 || repeated == RepeatedField::last_value) return text;
  // For three fields under one name: the array object, its block of three values, and three text
  // objects. The characters themselves were counted when the form was parsed.
  return heap_block_bytes(sizeof(Record::array_t)) + heap_block_bytes(fields * sizeof(Record)) + fields * text;
}

}  // namespace

// Builds the record in two steps, places first and values second, so that the memory is known and
// counted before the record grows. For b=1&a=2&b=3 on a base {a: 1}, a becomes "2" and b becomes
// ["1", "3"] as a list, or "3" when the last value wins.
nlohmann::ordered_json form_record(Params fields, RepeatedField repeated, nlohmann::ordered_json base) {
  // A base that is not an object, null for one, counts as an empty record.
  if (!base.is_object()) base = Record::object();
  std::vector<Params::Item> items = fields.take();
  auto& members = base.get_ref<Record::object_t&>();
  const std::uint64_t scratch = slots_bytes(members.size(), items.size());
  count_request_memory(scratch);
  // Must come before the loop below, which moves the names out of `items`: the places are worked
  // out from names that are still whole.
  const Slots slots = place_fields(items, members);
  std::uint64_t bytes = heap_block_bytes(slots.fields.size() * sizeof(Record::object_t::value_type));
  // A count of 0 marks a base member without a field, which brings no new memory.
  for (const std::size_t n : slots.fields) bytes += n ? member_bytes(n, repeated) : 0;
  count_request_memory(bytes);
  // One block for all members up front, the block counted above; without it the vector behind the
  // record would grow and move in steps.
  members.reserve(slots.fields.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& [name, value] = items[i];
    const std::size_t at = slots.of_field[i];
    // A name sent once stays a plain text even when repeated fields are asked for as a list.
    const bool list = repeated == RepeatedField::list && slots.fields[at] > 1;
    // New members are numbered in the order they first appear, so the first field of a new one
    // finds its number equal to the current size. Later fields of that name find a smaller number
    // and go to the member already made.
    if (at == members.size()) {
      members.emplace_back(std::move(name), list ? Record::array() : Record());
      if (list) members.back().second.get_ref<Record::array_t&>().reserve(slots.fields[at]);
    }
    // (the record's own operator[] looks members up by name)
    Record& member = (members.begin() + static_cast<std::ptrdiff_t>(at))->second;
    if (list && !member.is_array()) {
      member = Record::array();  // a base value the form's list replaces
      member.get_ref<Record::array_t&>().reserve(slots.fields[at]);
    }
    if (list) {
      member.push_back(std::move(value));
    } else {
      // A later field of the same name overwrites an earlier one here, which is what makes the
      // last value win.
      member = std::move(value);
    }
  }
  if (auto* account = RequestMemory::current()) account->give_back(scratch);
  return base;
}

// ---------------------------------------------------------------- Headers

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // The first field of that name wins, compared without case. The view points into this object and
  // is valid until its fields change.
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Headers::value(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return std::string(v ? *v : fallback);
}

// The views point into the stored fields, so adding or removing a header makes them invalid.
std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

// Replaces all fields of that name, whatever their case, by one; add is the way to keep several
// side by side.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

// Throws std::invalid_argument for a name or value that would break the header block, such as a
// value with a line break. add_unchecked is called in its place where the text is fixed or already
// built by this code.
void Headers::add(std::string name, std::string value) {
  if (!is_token(name)) throw std::invalid_argument("nome de cabecalho HTTP invalido");
  if (has_control(value)) throw std::invalid_argument("valor de cabecalho HTTP com quebra de linha");
  fields_.emplace_back(std::move(name), std::move(value));
}

// remove_if moves the fields that stay to the front in their order, and erase drops the leftover
// tail, so all fields of the name go at once.
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// ---------------------------------------------------------------- Request

std::optional<std::string> Request::cookie(const std::string& name) const {
  auto it = cookies.find(name);
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

std::optional<nlohmann::ordered_json> Request::json_body() const {
  // An empty body gives no value instead of reaching the parser, so a caller can tell "nothing
  // sent" from a JSON null.
  if (body.empty()) return std::nullopt;
  return json::parse_bounded(body);
}

// Looks at the Content-Length header alone. False also covers a missing or non-numeric length, so
// it does not prove that the body is small; a length equal to the bound is not more than it.
bool Request::declares_more_than(std::uint64_t bytes) const {
  const std::string_view declared = trim(headers.get("content-length").value_or(""));
  // Digits only: a sign, a list such as "5, 5" or a unit makes the header count as not declared.
  if (declared.empty() || declared.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  (void)end;
  // A length past 64 bits passes any bound.
  return error == std::errc::result_out_of_range || length > bytes;
}

bool Request::form_encoded() const {
  auto type = headers.get("content-type");
  if (!type) return false;
  std::string_view t = trim(*type);
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (t.size() < kForm.size() || !iequals(t.substr(0, kForm.size()), kForm)) return false;
  // The type must end here or go on with a separator, so "...urlencoded; charset=utf-8" passes and
  // a longer type name that merely starts the same does not.
  return t.size() == kForm.size() || t[kForm.size()] == ';' || t[kForm.size()] == ' ';
}

Params Request::form(std::size_t max_fields) const {
  // Another content type gives an empty list, not an error, so a handler sees the fields as
  // missing.
  if (!form_encoded()) return {};
  return parse_form_body(body, max_fields);
}

// Takes the source out of the request and reads it to its end; the source lives no longer than
// this call. Without a source the request is refused with 400.
UploadedBody Request::receive_body() {
  if (!body_source) throw Refusal("Corpo do pedido indisponível.", 400);
  auto source = std::move(body_source);
  return UploadedBody::receive(*source);
}

// ---------------------------------------------------------------- UploadedBody

UploadedBody::~UploadedBody() {
  if (fd_ >= 0) ::close(fd_);
}

UploadedBody::UploadedBody(UploadedBody&& other) noexcept
    : memory_(std::move(other.memory_)), fd_(other.fd_), size_(other.size_) {
  // -1 marks "no file", so the destructor of the emptied object does not close a descriptor that
  // now belongs to this one.
  other.fd_ = -1;
  other.size_ = 0;
}

UploadedBody& UploadedBody::operator=(UploadedBody&& other) noexcept {
  // Without this test, assigning an object to itself would close its own file first and then keep
  // the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    memory_ = std::move(other.memory_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
    other.size_ = 0;
  }
  return *this;
}

namespace {

void write_all(int fd, std::string_view data) {
  // write may take fewer bytes than asked, so the loop goes on with the rest; a call cut short by
  // a signal is repeated. A result of 0 counts as a failure, or the loop might not end.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("falha ao gravar o corpo do pedido: ") + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Returns an open descriptor that the caller must close. No name is left behind, so the system
// frees the space once the last descriptor is closed, even if the process dies.
int open_anonymous_file(const std::string& name_prefix) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  // A file that never has a name, where the file system allows it (no
  // moment in which another process could open it by name, and O_EXCL keeps
  // it from ever being linked into a folder); else one whose name goes at
  // once, before a byte is written.
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600); fd >= 0) return fd;
  // The six X are the part mkostemp replaces in place, which is why the path is a string of its
  // own that can be written to.
  std::string path = (folder / (name_prefix + "XXXXXX")).string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("falha ao criar arquivo temporario: ") + std::strerror(errno));
  ::unlink(path.c_str());
  return fd;
}

// Keeps a small body in memory and moves to a file once the bound would be passed. With a bound of
// 10 and pieces of 6, 3 and 4 bytes, 9 stay in memory; the third piece makes 13, so the file gets
// the 9 and then the 4. If reading or writing throws, the destructor of `out` closes the file.
UploadedBody UploadedBody::receive(BodySource& source) {
  UploadedBody out;
  const std::size_t keep = source.memory_bytes();
  while (auto piece = source.next()) {
    out.size_ += piece->size();
    // The test of fd_ keeps later small pieces out of memory once the file exists; otherwise the
    // order of the bytes would be lost.
    if (out.fd_ < 0 && out.memory_.size() + piece->size() <= keep) {
      out.memory_.append(*piece);
      continue;
    }
    if (out.fd_ < 0) {
      out.fd_ = open_anonymous_file();
      write_all(out.fd_, out.memory_);
      // The swap with an empty string gives the block back at once; clear() would keep the
      // capacity.
      std::string().swap(out.memory_);
    }
    write_all(out.fd_, *piece);
  }
  return out;
}

// Hands the body over in order, from memory in one piece or from the file in pieces of up to 256
// KiB. The view is valid during the call to `sink` alone, as the buffer is used again; an empty
// body makes no call.
void UploadedBody::read(const std::function<void(std::string_view)>& sink) const {
  if (fd_ < 0) {
    if (!memory_.empty()) sink(memory_);
    return;
  }
  std::string buffer(256 * 1024, '\0');
  off_t at = 0;
  while (true) {
    // pread takes the offset from `at` and leaves the descriptor's own position alone, so the body
    // can be read again from its start. `at` moves on by what was really read, which may be less
    // than the buffer.
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("falha ao ler o corpo do pedido: ") + std::strerror(errno));
    if (n == 0) return;
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

// Brings the whole body into memory, even one that receive had put into a file; read suits large
// bodies better.
std::string UploadedBody::text() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  read([&](std::string_view piece) { out.append(piece); });
  return out;
}

void Request::parse_target_and_cookies() {
  std::string_view t = target;
  // Absolute form (sent to proxies): drop scheme and authority.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (t.size() >= scheme.size() && iequals(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      auto slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  auto q = t.find('?');
  // The split at '?' happens before decoding, so "%3F" stays part of the path.
  std::string_view path_part = t.substr(0, q);
  query_string = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // '+' is an ordinary character in a path, unlike in a query, hence false.
  path = percent_decode(path_part, false);
  // Gives the router the leading '/' it needs. The bare "*", the form HTTP uses for OPTIONS on the
  // whole server, is left as it is.
  if (path.empty() || (path.front() != '/' && path != "*")) path.insert(path.begin(), '/');
  query = parse_query(query_string);

  cookies.clear();
  for (std::string_view line : headers.all("cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view item = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      auto eq = item.find('=');
      // A piece without '=' is skipped and the rest of the line is still read; `line` was already
      // moved past it above.
      if (eq == std::string_view::npos) continue;
      std::string_view name = trim(item.substr(0, eq));
      std::string_view value = trim(item.substr(eq + 1));
      if (name.empty()) continue;
      // Takes off one pair of surrounding quotes. The size test stops a lone '"' from being taken
      // for both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // A cookie name sent more than once keeps its last value. Values are stored without
      // percent-decoding.
      cookies[std::string(name)] = std::string(value);
    }
  }
}

// ---------------------------------------------------------------- Response

Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.headers.add_unchecked("content-type", "application/json");
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw and
  // lose the whole answer. The -1 asks for compact output without line breaks.
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.headers.add_unchecked("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.headers.add_unchecked("content-type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  // Goes through the checked set, as a location may carry text from outside: a line break in it
  // throws instead of adding a header.
  r.headers.set("location", std::move(location));
  return r;
}

Response Response::streamed(StreamBody body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.stream = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Checks the texts before it builds the line and adds it to `cookies` last, so a refused cookie
// throws std::invalid_argument and leaves the response as it was.
Response& Response::set_cookie(std::string_view name, std::string_view value, const CookieOptions& o) {
  if (!is_token(name)) throw std::invalid_argument("nome de cookie invalido");
  if (!is_cookie_value(value)) throw std::invalid_argument("valor de cookie invalido");
  if (has_control(o.path) || has_control(o.domain) || o.path.find(';') != std::string::npos ||
      o.domain.find(';') != std::string::npos) {
    throw std::invalid_argument("atributo de cookie invalido");
  }
  std::string c;
  c.reserve(name.size() + value.size() + 64);
  c.append(name).append("=").append(value);
  // Tests whether a value is present, not whether it is nonzero: a Max-Age of 0 has to be written,
  // as it is what deletes a cookie.
  if (o.max_age) c.append("; Max-Age=").append(std::to_string(*o.max_age));
  if (!o.path.empty()) c.append("; Path=").append(o.path);
  if (!o.domain.empty()) c.append("; Domain=").append(o.domain);
  if (o.secure) c.append("; Secure");
  if (o.http_only) c.append("; HttpOnly");
  if (!o.same_site.empty()) {
    // Accepts any case but writes the three standard spellings; an unknown word throws, while an
    // empty one leaves the attribute out.
    std::string s = o.same_site;
    for (auto& ch : s) ch = lower(ch);
    if (s == "lax") c.append("; SameSite=Lax");
    else if (s == "strict") c.append("; SameSite=Strict");
    else if (s == "none") c.append("; SameSite=None");
    else throw std::invalid_argument("SameSite invalido");
  }
  cookies.push_back(std::move(c));
  return *this;
}

// A browser drops a cookie when name, path and domain match, so the options must be those it was
// set with.
Response& Response::delete_cookie(std::string_view name, const CookieOptions& options) {
  CookieOptions o = options;
  o.max_age = 0;
  set_cookie(name, "", o);
  // Appends to the line set_cookie has just added, so nothing may come between the two. Expires
  // serves clients that do not know Max-Age.
  cookies.back().append("; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  return *this;
}

Response& Response::then(std::function<void()> task) {
  after.push_back(task_context::wrap(std::move(task)));
  return *this;
}

// ---------------------------------------------------------------- refusals

NotFound::NotFound() : Refusal("Não encontrado.", 404) {}

namespace {
Headers allow_header(const std::vector<std::string>& allowed) {
  std::string value;
  for (const auto& m : allowed) {
    if (!value.empty()) value += ", ";
    value += m;
  }
  Headers h;
  h.add_unchecked("allow", std::move(value));
  return h;
}
}  // namespace

MethodNotAllowed::MethodNotAllowed(const std::vector<std::string>& allowed)
    : Refusal("Método não permitido.", 405, allow_header(allowed)) {}

InvalidForm::InvalidForm() : Refusal("Dados do formulário inválidos.", 400) {}

// Null when the exception is not a refusal; the pointer refers to `e` and lives as long as it
// does.
const Refusal* refusal_of(const std::exception& e) { return dynamic_cast<const Refusal*>(&e); }

// Meant for the top of a broad catch block: the bare throw passes on the exception being handled
// with its full type. Outside a handler, that throw would end the program.
void pass_refusal(const std::exception& e) {
  if (refusal_of(e)) throw;
}

TooManyFormFields::TooManyFormFields(std::size_t bound) : Refusal("Pedido muito grande.", 413), bound_(bound) {}

// ---------------------------------------------------------------- Router

namespace {

enum class SegmentKind { literal, text, integer, path };

struct Segment {
  SegmentKind kind = SegmentKind::literal;
  std::string literal;  // whole segment, or prefix before the parameter
  std::string suffix;   // text after the parameter within the segment
  std::string name;
};

// Bound on the parameters of one pattern. compile_pattern enforces it when a route is added, so
// match can fill its fixed array without a check.
constexpr std::size_t kMaxCaptures = 16;
using Captures = std::array<std::pair<std::string_view, std::string_view>, kMaxCaptures>;

// Splits a pattern at '/' into segments with at most one parameter each. "/files/v{n:int}.json"
// gives the literal "files" and an integer segment n with prefix "v" and suffix ".json". The
// result has at least one segment ("/" gives one empty literal), so front() is valid for its
// users. A malformed pattern throws when the route is added.
std::vector<Segment> compile_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("padrao de rota deve comecar com '/': " + pattern);
  }
  std::vector<Segment> out;
  std::string_view rest = std::string_view(pattern).substr(1);
  std::size_t params = 0;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Segment s;
    auto open = seg.find('{');
    if (open == std::string_view::npos) {
      if (seg.find('}') != std::string_view::npos) throw std::invalid_argument("padrao de rota invalido: " + pattern);
      s.literal = std::string(seg);
    } else {
      auto close = seg.find('}', open);
      // Refuses an unclosed brace and a second parameter in the segment; two in one would leave
      // open where the first value ends.
      if (close == std::string_view::npos || seg.find('{', open + 1) != std::string_view::npos ||
          seg.find('}', close + 1) != std::string_view::npos) {
        throw std::invalid_argument("padrao de rota invalido: " + pattern);
      }
      std::string_view inner = seg.substr(open + 1, close - open - 1);
      std::string_view conv;
      auto colon = inner.find(':');
      if (colon != std::string_view::npos) {
        conv = inner.substr(colon + 1);
        inner = inner.substr(0, colon);
      }
      if (inner.empty()) throw std::invalid_argument("parametro sem nome na rota: " + pattern);
      s.name = std::string(inner);
      s.literal = std::string(seg.substr(0, open));
      s.suffix = std::string(seg.substr(close + 1));
      if (conv.empty() || conv == "str") {
        s.kind = SegmentKind::text;
      } else if (conv == "int") {
        s.kind = SegmentKind::integer;
      } else if (conv == "path") {
        s.kind = SegmentKind::path;
        // This kind swallows the rest of the path, slashes included, so nothing could match after
        // it.
        if (slash != std::string_view::npos || !s.literal.empty() || !s.suffix.empty()) {
          throw std::invalid_argument("parametro :path deve ser o ultimo segmento inteiro: " + pattern);
        }
      } else {
        throw std::invalid_argument("conversor desconhecido na rota: " + pattern);
      }
      if (++params > kMaxCaptures) throw std::invalid_argument("parametros demais na rota: " + pattern);
    }
    out.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

bool match_segment(const Segment& s, std::string_view seg, std::string_view& value) {
  if (s.kind == SegmentKind::literal) return seg == s.literal;
  // Demands at least one character for the parameter, and also keeps prefix and suffix from
  // overlapping in a short segment.
  if (seg.size() <= s.literal.size() + s.suffix.size()) return false;
  if (seg.substr(0, s.literal.size()) != s.literal) return false;
  if (seg.substr(seg.size() - s.suffix.size()) != s.suffix) return false;
  // For "v12.json" with prefix "v" and suffix ".json" this takes 8 - 1 - 5 = 2 characters from
  // position 1: "12".
  value = seg.substr(s.literal.size(), seg.size() - s.literal.size() - s.suffix.size());
  if (s.kind == SegmentKind::integer) {
    // Checks digits alone: "-1" does not match, "007" does, and the length is not bounded, so a
    // handler must still expect a number too large for its type.
    for (char c : value) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

struct Router::Compiled {
  Route route;
  std::vector<Segment> segments;
  // Set by insert when the first segment is a path parameter, as in "/{rest:path}";
  // "/files/{rest:path}" does not count as one.
  bool catch_all = false;

  // Matches the decoded path; fills captures and their count.
  bool match(std::string_view path, Captures& caps, std::size_t& count) const {
    if (path.empty() || path.front() != '/') return false;
    std::string_view rest = path.substr(1);
    std::size_t pos = 0;
    bool done = false;
    // Starts again for this route, so captures left by an earlier candidate are not counted. The
    // captures are views into the path and into this route's names, so both must outlive them.
    count = 0;
    for (const auto& s : segments) {
      // The path has run out while the pattern goes on, as with "/files" against
      // "/files/{p:path}".
      if (done) return false;
      if (s.kind == SegmentKind::path) {
        // "/files/a/b" against "/files/{p:path}" gives "a/b". "/files/" matches as well, with an
        // empty value, unlike the other parameter kinds.
        caps[count++] = {s.name, rest.substr(pos)};
        return true;
      }
      auto slash = rest.find('/', pos);
      std::string_view seg;
      if (slash == std::string_view::npos) {
        seg = rest.substr(pos);
        done = true;
      } else {
        seg = rest.substr(pos, slash - pos);
        pos = slash + 1;
      }
      std::string_view value;
      if (!match_segment(s, seg, value)) return false;
      if (s.kind != SegmentKind::literal) caps[count++] = {s.name, value};
    }
    // False when the path has segments left over. A trailing slash counts as one more, empty
    // segment, so "/a/" does not match "/a".
    return done;
  }

  bool allows(std::string_view method) const {
    // Compared exactly: insert stores the methods in upper case, so the one asked for must be in
    // upper case too.
    return std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
  }
};

// The routes in list order, and which of them can match a path by its first
// segment: a route whose pattern starts with a literal segment can only match
// paths whose first segment is that text, so a lookup tries those and the
// routes starting with a parameter, in list order, instead of every route.
struct Router::Table {
  // The two indexes below hold positions in this list, so build_index has to run after each change
  // to it.
  std::vector<std::shared_ptr<const Compiled>> routes;
  std::unordered_map<std::string, std::vector<std::size_t>> by_first_segment;
  std::vector<std::size_t> open_first_segment;

  void build_index() {
    by_first_segment.clear();
    open_first_segment.clear();
    // Going up through the list leaves both kinds of index sorted, which the merge in
    // each_candidate depends on.
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const Segment& first = routes[i]->segments.front();
      if (first.kind == SegmentKind::literal) {
        by_first_segment[first.literal].push_back(i);
      } else {
        open_first_segment.push_back(i);
      }
    }
  }

  // Calls `fn` with each route that may match `path`, in list order, until it answers true.
  template <class Fn>
  void each_candidate(std::string_view path, Fn&& fn) const {
    if (path.empty() || path.front() != '/') return;
    std::string_view rest = path.substr(1);
    const std::string_view first = rest.substr(0, rest.find('/'));
    static const std::vector<std::size_t> none;
    const std::vector<std::size_t>* literal = &none;
    if (!by_first_segment.empty()) {
      auto it = by_first_segment.find(std::string(first));
      if (it != by_first_segment.end()) literal = &it->second;
    }
    auto a = literal->begin(), a_end = literal->end();
    auto b = open_first_segment.begin(), b_end = open_first_segment.end();
    // Merges two ascending lists of positions. With 0 "/users/{id}", 1 "/{p:path}" and 2
    // "/users/me", a path under "users" tries 0, 1, 2, just as a walk over the whole list would.
    while (a != a_end || b != b_end) {
      std::size_t i;
      if (b == b_end || (a != a_end && *a < *b)) {
        i = *a++;
      } else {
        i = *b++;
      }
      if (fn(*routes[i])) return;
    }
  }
};

Router::Router() {
  // An empty table is published at once, so that a lookup before the first route finds a table
  // instead of a null pointer.
  tables_.push_back(std::make_unique<const Table>());
  table_.store(tables_.back().get(), std::memory_order_release);
}
Router::~Router() = default;

// Checks and compiles all routes before it takes the lock, so one bad route throws and none of the
// batch is added. The batch stays together and in its order.
void Router::insert(std::vector<Route> routes, bool before_catch_all) {
  std::vector<std::shared_ptr<const Compiled>> compiled;
  compiled.reserve(routes.size());
  for (auto& r : routes) {
    if (!r.handler) throw std::invalid_argument("rota sem funcao: " + r.pattern);
    if (r.methods.empty()) throw std::invalid_argument("rota sem metodos: " + r.pattern);
    for (auto& m : r.methods) {
      for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    auto c = std::make_shared<Compiled>();
    c->segments = compile_pattern(r.pattern);
    c->catch_all = c->segments.front().kind == SegmentKind::path;
    c->route = std::move(r);
    compiled.push_back(std::move(c));
  }
  // Held from the copy to the publication: two writers that copied the same table would otherwise
  // lose one another's routes.
  std::lock_guard<std::mutex> g(write_lock_);
  auto next = std::make_unique<Table>(*snapshot());
  auto at = next->routes.end();
  if (before_catch_all) {
    // Finds the first catch-all, or the end if there is none. A route placed behind a catch-all
    // that serves the same method would not be reached.
    at = std::find_if(next->routes.begin(), next->routes.end(), [](const auto& c) { return c->catch_all; });
  }
  next->routes.insert(at, compiled.begin(), compiled.end());
  next->build_index();
  // The release order makes the finished table visible along with its pointer. The table it
  // replaces stays in tables_, since a lookup may still be working on it.
  table_.store(next.get(), std::memory_order_release);
  tables_.push_back(std::move(next));
}

Router& Router::add(Route route) {
  std::vector<Route> one;
  one.push_back(std::move(route));
  insert(std::move(one), false);
  return *this;
}

Router& Router::add(std::vector<std::string> methods, std::string pattern, Handler handler, std::string name,
                    std::string summary) {
  return add(Route(std::move(methods), std::move(pattern), std::move(handler), std::move(name), std::move(summary)));
}

Router& Router::get(std::string pattern, Handler handler, std::string name, std::string summary) {
  return add({"GET"}, std::move(pattern), std::move(handler), std::move(name), std::move(summary));
}
Router& Router::post(std::string pattern, Handler handler, std::string name, std::string summary) {
  return add({"POST"}, std::move(pattern), std::move(handler), std::move(name), std::move(summary));
}
Router& Router::put(std::string pattern, Handler handler, std::string name, std::string summary) {
  return add({"PUT"}, std::move(pattern), std::move(handler), std::move(name), std::move(summary));
}
Router& Router::del(std::string pattern, Handler handler, std::string name, std::string summary) {
  return add({"DELETE"}, std::move(pattern), std::move(handler), std::move(name), std::move(summary));
}

namespace {
std::vector<Route> prefixed(const RouteGroup& group) {
  std::vector<Route> out;
  out.reserve(group.routes.size());
  for (const auto& r : group.routes) {
    // Works on a copy, so one group can be included more than once; its tags go after the route's
    // own.
    Route copy = r;
    copy.pattern = group.prefix + r.pattern;
    copy.tags.insert(copy.tags.end(), group.tags.begin(), group.tags.end());
    out.push_back(std::move(copy));
  }
  return out;
}
}  // namespace

// Adds the group at the end of the list. As the first match in list order wins, the order of the
// calls decides between overlapping patterns.
Router& Router::include(const RouteGroup& group) {
  insert(prefixed(group), false);
  return *this;
}

Router& Router::insert_before_catch_all(Route route) {
  std::vector<Route> one;
  one.push_back(std::move(route));
  insert(std::move(one), true);
  return *this;
}

Router& Router::insert_before_catch_all(const RouteGroup& group) {
  insert(prefixed(group), true);
  return *this;
}

std::vector<RouteInfo> Router::routes() const {
  auto table = snapshot();
  std::vector<RouteInfo> out;
  out.reserve(table->routes.size());
  for (const auto& c : table->routes) {
    const Route& r = c->route;
    out.push_back(RouteInfo{r.methods, r.pattern, r.name, r.summary, r.tags, r.in_schema});
  }
  return out;
}

std::size_t Router::size() const { return snapshot()->routes.size(); }

// Follows the same order and the same tests as dispatch, so on one table it reports the rule of
// the route that would serve the request. Without such a route the default rule is returned.
BodyRule Router::body_rule(std::string_view method, std::string_view path) const {
  Captures caps;
  std::size_t count = 0;
  BodyRule rule;
  snapshot()->each_candidate(path, [&](const Compiled& c) {
    if (!c.match(path, caps, count) || !c.allows(method)) return false;
    // The values go by position and must keep the order BodyRule expects.
    rule = BodyRule{c.route.max_body_bytes,     c.route.upload,
                    c.route.before_body,        c.route.never_blocks,
                    c.route.streams_multipart, c.route.multipart_bounds, c.route.waits_for_turns,
                    c.route.answers_too_large};
    return true;
  });
  return rule;
}

// Gives an empty name both when no route serves the method and path and when the one that does has
// no name.
std::string Router::serving_route(std::string_view method, std::string_view path) const {
  Captures caps;
  std::size_t count = 0;
  std::string name;
  snapshot()->each_candidate(path, [&](const Compiled& c) {
    if (!c.match(path, caps, count) || !c.allows(method)) return false;
    name = c.route.name;
    return true;
  });
  return name;
}

// Takes the first route in list order that fits both path and method. A path known only under
// other methods ends in MethodNotAllowed, an unknown one in NotFound; both are thrown for
// Application to render.
Response Router::dispatch(Request& request) const {
  const Table* table = snapshot();
  bool partial = false;
  Captures caps;
  std::size_t count = 0;
  const Compiled* found = nullptr;
  table->each_candidate(request.path, [&](const Compiled& c) {
    if (!c.match(request.path, caps, count)) return false;
    if (!c.allows(request.method)) {
      partial = true;
      // Goes on searching, as a later route may serve the same path with this method.
      return false;
    }
    found = &c;
    return true;
  });
  if (found) {
    request.path_params.clear();
    // The walk stopped at the route it chose, so `caps` still holds that route's values. They are
    // views into request.path and are copied here, before the handler gets a request it may
    // change.
    for (std::size_t i = 0; i < count; ++i) request.path_params.add(std::string(caps[i].first), std::string(caps[i].second));
    request.route_name = found->route.name;
    request.route_pattern = found->route.pattern;
    return found->route.handler(request);
  }
  if (partial) {
    // Every route of the path counts: one path is often served by several
    // routes (HEAD and GET apart, for one).
    std::vector<std::string> allowed;
    table->each_candidate(request.path, [&](const Compiled& c) {
      if (!c.match(request.path, caps, count)) return false;
      for (const auto& m : c.route.methods) {
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
      }
      return false;
    });
    throw MethodNotAllowed(allowed);
  }
  throw NotFound();
}

// ---------------------------------------------------------------- Application

Response default_refusal_response(const Request&, const Refusal& refusal) {
  nlohmann::ordered_json body = {{"status", false}, {"message", refusal.what()}};
  Response r = Response::json(body, refusal.status());
  for (const auto& [k, v] : refusal.headers()) r.headers.add_unchecked(k, v);
  return r;
}

Response default_error_response(const Request&, const std::exception*) {
  // The exception's text stays out of the answer; render_error has already put it in the log.
  nlohmann::ordered_json body = {{"status", false}, {"message", "Erro interno do servidor."}};
  return Response::json(body, 500);
}

Response Next::operator()(Request& request) const { return app_->call(index_, request); }

namespace {

// One flag for each thread, so a request served on a worker is not affected by one running on the
// I/O thread.
thread_local bool serving_on_io = false;

// Thrown through the middleware when a request leaves the I/O thread; it
// derives from nothing, so that handlers catching std::exception let it pass.
struct HandedToWorker {};

}  // namespace

bool on_io_thread() { return serving_on_io; }

void hand_to_worker() {
  // Does nothing on a worker thread. On the I/O thread it abandons the attempt, and handle_on_io
  // then gives no response, so it belongs before work that must not be done twice.
  if (serving_on_io) throw HandedToWorker{};
}

Application::Application() = default;

// The middleware added first is the outermost: it sees the request first and the response last.
Application& Application::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

Application& Application::use_outermost(Middleware middleware) {
  middleware_.insert(middleware_.begin(), std::move(middleware));
  return *this;
}

Application& Application::on_refusal(RefusalRenderer renderer) {
  refusal_renderer_ = std::move(renderer);
  return *this;
}

Application& Application::on_error(ErrorRenderer renderer) {
  error_renderer_ = std::move(renderer);
  return *this;
}

Application& Application::on_startup(std::function<void()> hook) {
  startup_hooks_.push_back(std::move(hook));
  return *this;
}

Application& Application::on_shutdown(std::function<void()> hook) {
  shutdown_hooks_.push_back(std::move(hook));
  return *this;
}

void Application::startup() const {
  // An exception from a hook goes to the caller and the hooks after it do not run, unlike those of
  // a stop.
  for (const auto& h : startup_hooks_) h();
}

namespace {

void run_stop_hooks(const std::vector<std::function<void()>>& hooks) {
  // A failing hook is logged and the next one still runs, so one part's failure does not keep the
  // others from being closed.
  for (const auto& h : hooks) {
    try {
      h();
    } catch (const std::exception& e) {
      spdlog::error("Falha ao encerrar a aplicacao: {}", e.what());
    } catch (...) {
      spdlog::error("Falha ao encerrar a aplicacao");
    }
  }
}

}  // namespace

void Application::shutdown() const { run_stop_hooks(shutdown_hooks_); }

Application& Application::on_drain_over(std::function<void()> hook) {
  drain_over_hooks_.push_back(std::move(hook));
  return *this;
}

void Application::drain_over() const { run_stop_hooks(drain_over_hooks_); }

Application& Application::on_stop_begins(std::function<void()> hook) {
  stop_begins_hooks_.push_back(std::move(hook));
  return *this;
}

void Application::stop_begins() const { run_stop_hooks(stop_begins_hooks_); }

// With two middlewares, call(0) runs the first, its Next makes call(1), and that one's Next makes
// call(2), which reaches the router. A middleware that does not call its Next answers by itself.
Response Application::call(std::size_t index, Request& request) const {
  if (index < middleware_.size()) return middleware_[index](request, Next(this, index + 1));
  try {
    return router_.dispatch(request);
  } catch (const Refusal& refusal) {
    hand_to_worker();  // refusal pages may read the session's user
    return render_refusal(request, refusal);
  }
}

Response Application::render_refusal(const Request& request, const Refusal& refusal) const {
  if (refusal_renderer_) {
    // A renderer that fails is an unexpected failure of the request.
    try {
      return refusal_renderer_(request, refusal);
    } catch (const std::exception& e) {
      return render_error(request, &e);
    }
  }
  return default_refusal_response(request, refusal);
}

// `error` is null when what was thrown is not a std::exception. A renderer that fails with one is
// logged in turn, and the plain default answer is used, so its failure does not start the
// rendering again.
Response Application::render_error(const Request& request, const std::exception* error) const {
  if (error) {
    log::error_with_trace(*spdlog::default_logger(), *error, "Falha ao atender {} {}: {}", log::safe(request.method),
                          log::safe(request.raw_path()), log::safe(error->what()));
  } else {
    spdlog::error("Falha ao atender {} {}: excecao desconhecida", log::safe(request.method),
                  log::safe(request.raw_path()));
  }
  if (error_renderer_) {
    try {
      return error_renderer_(request, error);
    } catch (const std::exception& e) {
      log::error_with_trace(*spdlog::default_logger(), e, "Falha ao montar a resposta de erro para {} {}: {}",
                            log::safe(request.method), log::safe(request.raw_path()), log::safe(e.what()));
    }
  }
  return default_error_response(request, error);
}

// Tries to answer on the I/O thread and gives nothing when that does not work out: on a handover,
// on any other exception, or for a streamed response. No error is rendered here for what escapes
// the chain.
std::optional<Response> Application::handle_on_io(Request& request) const {
  // The destructor clears the flag on a throw as well; otherwise the thread would go on counting
  // as serving a request.
  struct Mark {
    Mark() { serving_on_io = true; }
    ~Mark() { serving_on_io = false; }
  };
  auto again = [&request] {
    // Undoes what the attempt left on the request, so that a new run starts without its state,
    // parameters and route.
    request.state.clear();
    request.path_params.clear();
    request.route_name.clear();
    request.route_pattern.clear();
  };
  try {
    Mark mark;
    Response response = call(0, request);
    if (!response.stream) return response;
  } catch (...) {
  }
  again();
  return std::nullopt;
}

Response Application::handle(Request& request) const {
  // A value built from the body is counted in the request's account.
  if (auto* account = RequestMemory::current()) account->watch(request.body);
  try {
    // What escapes the chain is sorted from the narrow type to the broad one; a handler for
    // std::exception placed first would turn refusals into errors.
    return call(0, request);
  } catch (const Refusal& refusal) {
    return render_refusal(request, refusal);
  } catch (const std::exception& e) {
    return render_error(request, &e);
  } catch (...) {
    return render_error(request, nullptr);
  }
}

}  // namespace quorvel::http
