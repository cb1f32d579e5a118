// Text operations that write server-side state into an admin page template:
// an input's value or one attribute, a check-box state, the selected option
// of a list, a text area's content, and the status alert after a save. Each
// finds its element by its `id` (a literal, compared without case), changes
// at most that one element, and leaves the page unchanged without it. Every
// value written is HTML-escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The `value` attribute of the input (written after its `id`).
std::string _value_for_id(const std::string& rendered, std::string_view element_id, const nlohmann::ordered_json& value);
// One attribute of the input, set or appended before the tag's ">".
std::string _input_attr(const std::string& rendered, std::string_view element_id, std::string_view attr,
                        const nlohmann::ordered_json& value);
// The input's `checked` attribute removed, then one bare " checked" when on.
std::string _checkbox_checked(const std::string& rendered, std::string_view element_id, bool checked);
// Only the first option carrying the value is selected.
std::string _select_value(const std::string& rendered, std::string_view element_id, const nlohmann::ordered_json& value);
// The text area's content replaced.
std::string _replace_textarea_value(const std::string& rendered, std::string_view element_id,
                                    const nlohmann::ordered_json& value);
// The floating alert of a status word ("" without one); `kind` names the page.
std::string _status_alert(std::string_view kind, const nlohmann::ordered_json& value,
                          const nlohmann::ordered_json& detail = "");
// The first `count` empty alert placeholders (0: all) replaced by `replacement`.
std::string _strip_converted_empty_alert(const std::string& rendered, std::string_view replacement = "",
                                         std::size_t count = 1);

}  // namespace quorvel::web
