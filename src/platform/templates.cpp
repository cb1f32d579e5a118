/*
 * Renders Mustache templates from a folder through mstch. A render takes the template's text and
 * the partials it names from a cache checked against the disk, turns the JSON data and globals
 * into mstch nodes, and lets function globals work on their section's text. Finished pages can
 * also be kept and given again while their texts and function answers stay the same. The file
 * cache and the page store each have a mutex, but the lists of globals and functions have none, so
 * they must not be changed while a render runs.
 */
#include "platform/templates.hpp"

#include <mstch/mstch.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/file_stamp.hpp"

namespace quorvel::templates {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Works byte by byte, which leaves UTF-8 whole, since the bytes of its longer sequences never
// equal these ASCII characters. Both quotes are escaped, so the result also fits inside a quoted
// attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

using file_stamp::Stamp;
using file_stamp::stamp_of;

struct CachedFile {
  long long mtime_ns = 0;
  std::uintmax_t size = 0;
  std::shared_ptr<const std::string> text;
};

// A name found missing, and the folder it would be in as it was then: a
// file appearing there changes the folder's modification time.
struct Missing {
  fs::path folder;
  Stamp folder_stamp;
};

// Null, discarded and binary values become false, so a section on them does not show. mstch holds
// whole numbers as int, so wider ones go as text with the same digits: 2147483647 stays a number,
// 2147483648 becomes a string.
mstch::node to_node(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return mstch::node(false);
    case json::value_t::boolean: return mstch::node(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return mstch::node(static_cast<int>(u));
        return mstch::node(std::to_string(u));
      }
      auto i = value.get<std::int64_t>();
      if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
        return mstch::node(static_cast<int>(i));
      }
      return mstch::node(std::to_string(i));
    }
    case json::value_t::number_float: return mstch::node(value.get<double>());
    case json::value_t::string: return mstch::node(value.get<std::string>());
    case json::value_t::binary: return mstch::node(false);
    case json::value_t::array: {
      mstch::array out;
      out.reserve(value.size());
      for (const auto& item : value) out.push_back(to_node(item));
      return mstch::node(std::move(out));
    }
    case json::value_t::object: {
      mstch::map out;
      for (const auto& [k, v] : value.items()) out.insert_or_assign(k, to_node(v));
      return mstch::node(std::move(out));
    }
  }
  return mstch::node(false);
}

// Keeps a relative template name inside the folder (no absolute names, no
// climbing out by "..").
std::optional<fs::path> inside(const fs::path& folder, std::string_view name) {
  // Normalised first, so a/../b is accepted as b, while a/../../b becomes ../b and is refused
  // below. This looks at the text of the name alone and follows no link on the disk.
  fs::path rel = fs::path(std::string(name)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return folder / rel;
}

// Names used by `{{> name}}` in a template text.
std::vector<std::string> partial_names(const std::string& text) {
  // A plain scan for the {{ }} delimiters, not a Mustache parse: a partial named inside a comment
  // or a section that does not show is listed too, which only loads a text that goes unused. An
  // unclosed tag ends the scan and keeps the names found before it.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("{{", pos)) != std::string::npos) {
    std::size_t i = pos + 2;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '>') {
      std::size_t end = text.find("}}", i);
      if (end == std::string::npos) break;
      std::string name = text.substr(i + 1, end - i - 1);
      // Blanks around the name are cut, and a tag holding nothing else adds no name.
      auto b = name.find_first_not_of(" \t");
      auto e = name.find_last_not_of(" \t");
      if (b != std::string::npos) out.push_back(name.substr(b, e - b + 1));
      pos = end + 2;
    } else {
      pos = i;
    }
  }
  return out;
}

std::once_flag escape_once;

}  // namespace

// Both maps are keyed by path and share one mutex, which is released around stat and file reads so
// that a slow disk does not hold up other renders. Two threads may therefore read the same file at
// once; the last to finish keeps its entry.
struct Engine::Cache {
  mutable std::mutex mutex;
  std::map<std::string, CachedFile, std::less<>> files;
  std::map<std::string, Missing, std::less<>> missing;

  // The file's text, re-read when its modification time or size changed;
  // none when it does not exist. One stat per call: a name known to be
  // missing costs a stat of its folder instead of a failing lookup.
  std::shared_ptr<const std::string> read(const fs::path& path) {
    {
      std::unique_lock lock(mutex);
      auto m = missing.find(path.native());
      if (m != missing.end()) {
        // Copied, since another thread may erase the entry or clear the map once the lock is
        // released; for the same reason the erase below goes by name and not by iterator.
        const Missing known = m->second;
        lock.unlock();
        struct stat dir {};
        if (::stat(known.folder.c_str(), &dir) == 0 && stamp_of(dir) == known.folder_stamp) return nullptr;
        lock.lock();
        missing.erase(path.native());
      }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      remember_missing(path);
      return nullptr;
    }
    // The stamp is taken before the text is read: a write between the two leaves the older stamp
    // on the entry, so the next call sees a difference and reads again.
    const long long mtime_ns = file_stamp::mtime_ns_of(st);
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    {
      std::lock_guard lock(mutex);
      auto it = files.find(path.native());
      if (it != files.end() && it->second.mtime_ns == mtime_ns && it->second.size == size) return it->second.text;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream ss;
    ss << in.rdbuf();
    // A text is never changed once shared, so a render under way keeps its old one while the map
    // takes the new. Each read also makes a new pointer, by which render_remembered notices the
    // change.
    auto text = std::make_shared<const std::string>(ss.str());
    std::lock_guard lock(mutex);
    files[path.native()] = CachedFile{mtime_ns, size, text};
    return text;
  }

  // Only a name that is absent itself (no dangling link, no folder of that
  // name) is remembered as missing, with its folder's stamp.
  void remember_missing(const fs::path& path) {
    struct stat self {};
    // lstat does not follow links, so a dangling link counts as present here: its target could
    // appear in another folder without changing this folder's stamp.
    if (::lstat(path.c_str(), &self) == 0 || errno != ENOENT) return;
    const fs::path folder = path.parent_path();
    struct stat dir {};
    if (folder.empty() || ::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
    // A folder changed moments ago could change again and keep the same stamp, which would hide a
    // new file. This also covers a file created between the lstat above and the folder's stat, as
    // its creation has just changed the folder.
    if (file_stamp::changed_too_recently(dir)) return;  // not remembered yet
    std::lock_guard lock(mutex);
    // Bounds the memory that ever new names could take; after a clear, a name costs one failed
    // lookup to be remembered again.
    if (missing.size() >= 1024) missing.clear();
    missing.insert_or_assign(path.native(), Missing{folder, stamp_of(dir)});
  }
};


namespace {

using Includes = std::map<std::string, std::shared_ptr<const std::string>>;

// One call of a function global during a render: which, with what, and its answer.
struct Call {
  // A position in the engine's function list. set_function replaces in place or appends, so a
  // position keeps its name.
  std::size_t function = 0;
  std::string input, output;
};

// The partials named in the template (and in those partials), read once each.
Includes collect_partials(const fs::path& folder, Engine::Cache& cache, const std::string& text);

std::string render_with(const std::string& text, const Includes& found,
                        const std::vector<std::pair<std::string, json>>& globals,
                        const std::vector<std::pair<std::string, Function>>& functions, const json& data,
                        std::vector<Call>* calls);

// The exact content of a data record (type by type, so that records that
// would render differently never share a key).
void append_key(const json& value, std::string& out) {
  // The length goes first, so that no content can pass for structure: the lists ["ab","c"] and
  // ["a","bc"] give [s2:abs1:c] and [s1:as2:bc].
  auto text = [&out](const std::string& t) {
    out += std::to_string(t.size());
    out += ':';
    out += t;
  };
  switch (value.type()) {
    case json::value_t::null: out += 'n'; return;
    case json::value_t::discarded: out += 'd'; return;
    case json::value_t::boolean: out += value.get<bool>() ? 'T' : 'F'; return;
    case json::value_t::number_integer: out += 'i'; out += std::to_string(value.get<std::int64_t>()); out += ';'; return;
    case json::value_t::number_unsigned: out += 'u'; out += std::to_string(value.get<std::uint64_t>()); out += ';'; return;
    case json::value_t::number_float: {
      const double d = value.get<double>();
      char bytes[sizeof d];
      // The raw bytes keep apart doubles that differ only in their last bit, which a shortened
      // decimal form could merge.
      std::memcpy(bytes, &d, sizeof d);
      out += 'f';
      out.append(bytes, sizeof d);
      return;
    }
    case json::value_t::string: out += 's'; text(value.get_ref<const std::string&>()); return;
    // The bytes are left out because to_node turns every binary value into false, so they cannot
    // change the page.
    case json::value_t::binary: out += 'b'; return;
    case json::value_t::array:
      out += '[';
      for (const auto& item : value) append_key(item, out);
      out += ']';
      return;
    case json::value_t::object:
      out += '{';
      // Members go in the order they were inserted: the same members in another order give another
      // key, which costs a render but never a wrong page.
      for (const auto& [k, v] : value.items()) {
        text(k);
        append_key(v, out);
      }
      out += '}';
      return;
  }
}

}  // namespace

// Pages rendered with the same data, kept with what they were made of: the
// template's and partials' texts (as read, so that a changed file is a new
// text) and the answers of the function globals they called.
struct Engine::Remembered {
  std::mutex mutex;
  struct Page {
    std::shared_ptr<const std::string> text;
    Includes partials;
    std::vector<Call> calls;
    std::string output;
  };
  std::map<std::string, std::shared_ptr<const Page>, std::less<>> pages;
  // With 64 pages, keys up to 16 KiB and outputs up to 256 KiB, the store holds at most 1 MiB of
  // keys and 16 MiB of output, besides the texts and recorded calls. Anything larger is rendered
  // and returned but not kept.
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kMaxKeyBytes = 16 * 1024;
  static constexpr std::size_t kMaxOutputBytes = 256 * 1024;
  void forget() {
    std::lock_guard lock(mutex);
    pages.clear();
  }
};

void Engine::set_global(const std::string& name, json value) {
  // Kept pages do not record the globals they were made with, so a change of one has to drop them
  // all.
  remembered_->forget();
  for (auto& [k, v] : globals_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  globals_.emplace_back(name, std::move(value));
}

void Engine::set_function(const std::string& name, Function function) {
  // Checking recorded answers would not notice a newly added function, since a page made before it
  // has no call of it.
  remembered_->forget();
  for (auto& [k, f] : functions_) {
    if (k == name) {
      f = std::move(function);
      return;
    }
  }
  functions_.emplace_back(name, std::move(function));
}

// Plain globals come first, then functions; a name set as both is listed twice.
std::vector<std::string> Engine::global_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : globals_) out.push_back(k);
  for (const auto& [k, f] : functions_) out.push_back(k);
  return out;
}

Engine::Engine(fs::path folder)
    : folder_(std::move(folder)), cache_(std::make_unique<Cache>()), remembered_(std::make_unique<Remembered>()) {
  // mstch has one escape function for the whole process, so the first engine sets it for all, and
  // the flag keeps engines built at the same time from writing it together.
  std::call_once(escape_once, [] { mstch::config::escape = [](const std::string& s) { return html_escape(s); }; });
}

// Defined here, where Cache and Remembered are complete types, as their unique_ptr members need in
// order to delete them.
Engine::~Engine() = default;

// The name must be the exact file name: unlike for partials, no .html is tried. A name that leaves
// the folder and a file that cannot be read both end in TemplateError, so the pointer returned is
// never null.
std::shared_ptr<const std::string> Engine::template_text(std::string_view name) const {
  auto path = inside(folder_, name);
  if (!path) throw TemplateError("Nome de modelo invalido: " + std::string(name));
  auto text = cache_->read(*path);
  if (!text) throw TemplateError("Modelo nao encontrado: " + std::string(name));
  return text;
}

std::string Engine::render(std::string_view name, const json& data) const {
  auto text = template_text(name);
  return render_with(*text, collect_partials(folder_, *cache_, *text), globals_, functions_, data, nullptr);
}

std::string Engine::render_remembered(std::string_view name, const json& data) const {
  auto text = template_text(name);
  Includes partials = collect_partials(folder_, *cache_, *text);
  std::string key(name);
  // The zero byte ends the name; without it, page a with null data (n) would share its first bytes
  // with a page named an.
  key += '\0';
  append_key(data, key);
  if (key.size() > Remembered::kMaxKeyBytes) return render_with(*text, partials, globals_, functions_, data, nullptr);
  {
    std::unique_lock lock(remembered_->mutex);
    auto it = remembered_->pages.find(key);
    // Texts are compared by pointer, which the file cache keeps while a file's stamp holds. The
    // kept page owns its texts, so a new text cannot reuse their addresses. Comparing the whole
    // maps also notices a partial that has appeared or gone.
    if (it != remembered_->pages.end() && it->second->text == text && it->second->partials == partials) {
      // This reference keeps the page alive if another thread clears the store, so the functions
      // below can be called without the lock.
      const std::shared_ptr<const Remembered::Page> kept = it->second;
      lock.unlock();
      const Remembered::Page& page = *kept;
      // The function globals still answer as they did: the page is the same.
      bool same = true;
      for (const Call& call : page.calls) {
        // Each recorded input is put to its function again, so a hit saves the template work but
        // not these calls. If a function gave 1 for some input and now gives 2, the page is
        // rendered afresh.
        if (call.function >= functions_.size() || functions_[call.function].second(call.input) != call.output) {
          same = false;
          break;
        }
      }
      if (same) return page.output;
    }
  }
  std::vector<Call> calls;
  std::string output = render_with(*text, partials, globals_, functions_, data, &calls);
  if (output.size() <= Remembered::kMaxOutputBytes) {
    // Rendering ran outside the lock, so two threads may make the same page; the later one
    // replaces the earlier.
    std::lock_guard lock(remembered_->mutex);
    if (remembered_->pages.size() >= Remembered::kCapacity) remembered_->pages.clear();
    remembered_->pages.insert_or_assign(
        std::move(key), std::make_shared<const Remembered::Page>(
                            Remembered::Page{text, std::move(partials), std::move(calls), output}));
  }
  return output;
}

// Takes the template itself instead of a file name; its partials still come from the folder.
std::string Engine::render_text(const std::string& text, const json& data) const {
  return render_with(text, collect_partials(folder_, *cache_, text), globals_, functions_, data, nullptr);
}

namespace {

Includes collect_partials(const fs::path& folder, Engine::Cache& cache, const std::string& text) {
  Includes partials;
  std::vector<std::string> pending = partial_names(text);
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    // Each name is taken once, so partials that name each other do not keep this loop going: if a
    // names b and b names a, the second a is skipped.
    if (!seen.insert(name).second) continue;
    std::shared_ptr<const std::string> body;
    // A tag naming menu tries menu, then menu.html, but the text is stored under menu, the name
    // mstch will look up.
    for (const std::string& candidate : {name, name + ".html"}) {
      if (auto p = inside(folder, candidate)) body = cache.read(*p);
      if (body) break;
    }
    if (!body) continue;  // an unknown partial renders as nothing, as Mustache says
    // Scanned before the next line moves the pointer away.
    for (auto& n : partial_names(*body)) pending.push_back(n);
    partials.emplace(name, std::move(body));
  }
  return partials;
}

std::string render_with(const std::string& text, const Includes& found,
                        const std::vector<std::pair<std::string, json>>& globals,
                        const std::vector<std::pair<std::string, Function>>& functions, const json& data,
                        std::vector<Call>* calls) {
  // mstch takes partials as a map of plain strings, so the shared texts are copied for each
  // render.
  std::map<std::string, std::string> partials;
  for (const auto& [name, body] : found) partials.emplace(name, *body);

  auto root_ptr = std::make_shared<mstch::map>();
  mstch::map& root = *root_ptr;
  // The order of writing sets who wins a name: data replaces a plain global, and a function
  // replaces a plain global too but is left out when the data has its name.
  for (const auto& [k, v] : globals) root.insert_or_assign(k, to_node(v));
  if (data.is_object()) {
    for (const auto& [k, v] : data.items()) root.insert_or_assign(k, to_node(v));
  }
  // Function globals render their section text against the same root first.
  for (std::size_t index = 0; index < functions.size(); ++index) {
    const auto& [k, fn] = functions[index];
    if (data.is_object() && data.contains(k)) continue;
    Function f = fn;
    // The lambda is stored in the map it reads, so a shared pointer here would form a cycle and
    // the map would never be freed.
    std::weak_ptr<mstch::map> weak = root_ptr;
    root.insert_or_assign(k, mstch::lambda{[f, weak, partials, calls, index](const std::string& inner) -> mstch::node {
      auto r = weak.lock();
      // The section's text sees only the root: inside a list, the fields of the current item are
      // not found by their own names.
      std::string rendered = r ? mstch::render(inner, *r, partials) : inner;
      std::string raw = f(rendered);
      // The answer is kept before escaping, because render_remembered compares it with what the
      // function returns directly.
      if (calls) calls->push_back(Call{index, rendered, raw});
      std::string answer = html_escape(raw);
      // The answer is parsed again as a template: keep any delimiter inert.
      std::string safe;
      safe.reserve(answer.size());
      for (char c : answer) {
        // Done after html_escape, which would turn the & of these references into &amp;. An answer
        // of {{x}} leaves as &#123;&#123;x&#125;&#125;, which a browser shows as {{x}}.
        if (c == '{') safe += "&#123;";
        else if (c == '}') safe += "&#125;";
        else safe += c;
      }
      return safe;
    }});
  }
  try {
    return mstch::render(text, *root_ptr, partials);
  } catch (const std::exception& e) {
    // Errors from mstch and from function globals called during the render reach the caller as one
    // type, with the cause's text kept.
    throw TemplateError(std::string("Falha ao renderizar modelo: ") + e.what());
  }
}

}  // namespace

}  // namespace quorvel::templates
