// The per-client key of the language-model service (`orvalis_360_groq_config`,
// one row per client base). The key is kept sealed with the installation's
// secret-box key; a row written in the clear by an older build is still read.
#pragma once

#include <string>

namespace quorvel::web {

// The stored key of a client base (its underscore form), opened and trimmed;
// "" without a row or with an empty key.
std::string _ov360_get_saved_groq_key(const std::string& base);
// Inserts or replaces the client's row (key sealed, updated_at now) in one statement.
void _ov360_save_groq_key(const std::string& base, const std::string& cliente, const std::string& api_key);
// The form of a key shown to the browser: every character but the last four
// turned into "*" (a key of four characters or fewer is all asterisks); "" for "".
std::string masked_groq_key(const std::string& key);

}  // namespace quorvel::web
