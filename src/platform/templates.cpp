#include "platform/templates.hpp"

#include <mstch/mstch.hpp>

#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace quorvel::templates {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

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

struct CachedFile {
  fs::file_time_type mtime;
  std::uintmax_t size = 0;
  std::string text;
};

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
  fs::path rel = fs::path(std::string(name)).lexically_normal();
  if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return folder / rel;
}

// Names used by `{{> name}}` in a template text.
std::vector<std::string> partial_names(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("{{", pos)) != std::string::npos) {
    std::size_t i = pos + 2;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '>') {
      std::size_t end = text.find("}}", i);
      if (end == std::string::npos) break;
      std::string name = text.substr(i + 1, end - i - 1);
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

struct Engine::Cache {
  mutable std::mutex mutex;
  std::map<fs::path, CachedFile> files;

  // The file's text, re-read when it changed; none when it does not exist.
  std::optional<std::string> read(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    {
      std::lock_guard lock(mutex);
      auto it = files.find(path);
      if (it != files.end() && it->second.mtime == mtime && it->second.size == size) return it->second.text;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    CachedFile entry{mtime, size, ss.str()};
    std::lock_guard lock(mutex);
    files[path] = entry;
    return entry.text;
  }
};

Engine::Engine(fs::path folder) : folder_(std::move(folder)), cache_(std::make_unique<Cache>()) {
  std::call_once(escape_once, [] { mstch::config::escape = [](const std::string& s) { return html_escape(s); }; });
}

Engine::~Engine() = default;

void Engine::set_global(const std::string& name, json value) {
  for (auto& [k, v] : globals_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  globals_.emplace_back(name, std::move(value));
}

void Engine::set_function(const std::string& name, Function function) {
  for (auto& [k, f] : functions_) {
    if (k == name) {
      f = std::move(function);
      return;
    }
  }
  functions_.emplace_back(name, std::move(function));
}

std::vector<std::string> Engine::global_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : globals_) out.push_back(k);
  for (const auto& [k, f] : functions_) out.push_back(k);
  return out;
}

std::string Engine::render(std::string_view name, const json& data) const {
  auto path = inside(folder_, name);
  if (!path) throw TemplateError("Nome de modelo invalido: " + std::string(name));
  auto text = cache_->read(*path);
  if (!text) throw TemplateError("Modelo nao encontrado: " + std::string(name));
  return render_text(*text, data);
}

std::string Engine::render_text(const std::string& text, const json& data) const {
  // Partials named in the template (and in those partials), read once each.
  std::map<std::string, std::string> partials;
  std::vector<std::string> pending = partial_names(text);
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    std::optional<std::string> body;
    for (const std::string& candidate : {name, name + ".html"}) {
      if (auto p = inside(folder_, candidate)) body = cache_->read(*p);
      if (body) break;
    }
    if (!body) continue;  // an unknown partial renders as nothing, as Mustache says
    for (auto& n : partial_names(*body)) pending.push_back(n);
    partials.emplace(name, std::move(*body));
  }

  auto root_ptr = std::make_shared<mstch::map>();
  mstch::map& root = *root_ptr;
  for (const auto& [k, v] : globals_) root.insert_or_assign(k, to_node(v));
  if (data.is_object()) {
    for (const auto& [k, v] : data.items()) root.insert_or_assign(k, to_node(v));
  }
  // Function globals render their section text against the same root first.
  for (const auto& [k, fn] : functions_) {
    if (data.is_object() && data.contains(k)) continue;
    Function f = fn;
    std::weak_ptr<mstch::map> weak = root_ptr;
    root.insert_or_assign(k, mstch::lambda{[f, weak, partials](const std::string& inner) -> mstch::node {
      auto r = weak.lock();
      std::string rendered = r ? mstch::render(inner, *r, partials) : inner;
      std::string answer = html_escape(f(rendered));
      // The answer is parsed again as a template: keep any delimiter inert.
      std::string safe;
      safe.reserve(answer.size());
      for (char c : answer) {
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
    throw TemplateError(std::string("Falha ao renderizar modelo: ") + e.what());
  }
}

}  // namespace quorvel::templates
