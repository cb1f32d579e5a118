#include "routing/digits.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::routing {

std::string _scope_digits(const nlohmann::ordered_json& value) {
  if (!quorvel::json::truthy(value)) return "";
  const std::string text = common::to_text(value);
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    const auto type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    if (type == U_NT_DECIMAL || type == U_NT_DIGIT) out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

std::vector<std::string> _phone_candidates(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  const std::string digits = _scope_digits(value);
  if (digits.empty()) return out;
  auto add = [&](std::string candidate) {
    if (!candidate.empty() && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  };
  add(digits);
  const std::string normalized = digits.rfind("55", 0) == 0 ? digits : "55" + digits;
  add(normalized);
  const std::string national = normalized.substr(2);
  if (national.size() == 10) {
    add("55" + national.substr(0, 2) + "9" + national.substr(2));
  } else if (national.size() == 11 && national[2] == '9') {
    add("55" + national.substr(0, 2) + national.substr(3));
  }
  return out;
}

}  // namespace quorvel::routing
