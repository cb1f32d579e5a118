// A reader of multipart/form-data bodies (RFC 7578) with bounds on the number
// of parts, the size of each part and the size of each part's headers.
//
// A body that breaks the format is refused with MultipartError (HTTP 400); a
// body beyond a bound with MultipartTooLarge (HTTP 413). Neither message
// carries any of the body's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_router.hpp"

namespace quorvel::http {

inline constexpr const char* FORMULARIO_INVALIDO = "Formulário inválido.";
inline constexpr const char* PEDIDO_MUITO_GRANDE = "Pedido muito grande.";

class MultipartError : public Refusal {
public:
  MultipartError() : Refusal(FORMULARIO_INVALIDO, 400) {}
};

class MultipartTooLarge : public Refusal {
public:
  MultipartTooLarge() : Refusal(PEDIDO_MUITO_GRANDE, 413) {}
};

struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_field_bytes = 1u << 20;  // a part without a file name
  std::size_t max_file_bytes = 64u << 20;  // a part with a file name
  std::size_t max_header_bytes = 16u << 10;  // the header block of one part
};

struct MultipartPart {
  std::string name;                     // from Content-Disposition
  std::optional<std::string> filename;  // set for an uploaded file
  std::string content_type;             // "" when the part names none
  Headers headers;
  std::string data;
  bool is_file() const { return filename.has_value(); }
};

// The boundary of a multipart/form-data content type (matched without case,
// quoted or bare), or none for another content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// Whether the content type is multipart/form-data.
bool is_multipart(std::string_view content_type);

// The parts of `body` in order. Throws MultipartError for a malformed body
// (missing or bad boundary, a part without a name, a body that ends before
// the closing delimiter) and MultipartTooLarge past a limit.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view content_type,
                                           const MultipartLimits& limits = {});

}  // namespace quorvel::http
