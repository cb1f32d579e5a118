// Mustache page templates (mstch) read from a folder at run time.
//
// A template is addressed by its path relative to the folder
// ("login.html", "partials/erro_corpo.html"); `{{> partials/erro_corpo}}`
// (with or without ".html") includes another file of the folder. Files are
// re-read when their modification time or size changes (one stat per file
// and render; a name found missing is looked for again once its folder
// changed). Data is an ordered_json record, turned into mstch nodes:
// objects become maps, arrays lists, null a false value; an empty text is a
// false value too.
//
// Globals are merged under every render's data (the data wins). A function
// global is used as a section: `{{#app_image_url}}{{favicon}}{{/app_image_url}}`
// renders the inner text against the data first, hands the result to the
// function and inserts its answer HTML-escaped.
//
// Escaping of `{{name}}` covers &, <, >, " and '.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::templates {

// A template that cannot be found, read or rendered.
class TemplateError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using Function = std::function<std::string(const std::string& text)>;

std::string html_escape(std::string_view text);

class Engine {
public:
  explicit Engine(std::filesystem::path folder);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Configure before rendering from several threads.
  void set_global(const std::string& name, nlohmann::ordered_json value);
  void set_function(const std::string& name, Function function);
  std::vector<std::string> global_names() const;

  // Renders the named template with `data` (an object) over the globals.
  std::string render(std::string_view name, const nlohmann::ordered_json& data) const;
  // The same, for a page rendered again and again with the same small data
  // (the login page): the answer is kept and given again while the data,
  // the template and partial files and the function globals' answers are
  // what they were.
  std::string render_remembered(std::string_view name, const nlohmann::ordered_json& data) const;
  // Renders a template text (partials resolved in the folder).
  std::string render_text(const std::string& text, const nlohmann::ordered_json& data) const;

  struct Cache;
  struct Remembered;

private:
  // The text of the template `name` under the folder, read through the cache.
  std::shared_ptr<const std::string> template_text(std::string_view name) const;
  std::filesystem::path folder_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> globals_;
  std::vector<std::pair<std::string, Function>> functions_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<Remembered> remembered_;
};

}  // namespace quorvel::templates
