// The branding of a client: titles, welcome message and the three images
// (panel logo, login logo, tab icon) saved through a multipart form, the
// images checked by their content and bounded in size, stored as new files
// in the runtime logo folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "platform/multipart.hpp"

namespace quorvel::web {

// Largest image accepted, in bytes.
inline constexpr std::size_t LOGO_MAX_BYTES = 2u << 20;
// Largest body of the branding form: three images one byte past their bound
// each (so that the check, not the server, refuses an image too large), the
// texts and the multipart framing.
inline constexpr std::uint64_t BRANDING_FORM_MAX_BYTES = 8u << 20;

// An image refused by its check (the message says why).
class ImageRefused : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

struct StoredImage {
  std::string name;
  std::string mimetype;
  long long size = 0;
};

// Checks one uploaded file and stores it as a new file of `folder`; nothing
// for a part without a file name. ImageRefused with its message.
std::optional<StoredImage> _uploaded_logo_info(const http::MultipartPart* upload, const std::string& alias,
                                               const std::string& field_name, bool allow_icon,
                                               const std::filesystem::path& folder);

// POST /painel/personalizar/save.
http::Response personalizar_save(http::Request& request);

// The truth test of checkbox and settings values.
bool _conn_bool(const nlohmann::ordered_json& value);

namespace detail {

// The client alias as the stored logo file names begin: lower-cased, only
// letters and digits of any script, "_" and "-" kept; "cliente" when empty.
std::string _safe_logo_alias(const std::string& alias);

}  // namespace detail

}  // namespace quorvel::web
