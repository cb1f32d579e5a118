/*
 * Turns a client's base into its table suffix, then cuts the leading underscores for the form that
 * settings and lock keys use.
 */
#include "funding/base_forms.hpp"

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "platform/digest.hpp"

namespace quorvel::funding {

std::string underscore_form(const Json& base) { return db::safe_base_suffix(common::to_text(base)); }

std::string without_leading_underscores(std::string_view text) {
  // npos means empty text or underscores alone.
  const auto first = text.find_first_not_of('_');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string plain_form(const Json& base) { return without_leading_underscores(underscore_form(base)); }

int client_lock_key(std::string_view plain) { return digest::crc32_signed(plain); }

}  // namespace quorvel::funding
