// A reader of multipart/form-data bodies (RFC 7578) with bounds on the number
// of parts (in all, with a file name, without one), the size of each part and
// the size of each part's headers. It reads a body whole or as it arrives,
// piece by piece, so that a body that passes a bound is refused at the piece
// that passes it, before the rest is read.
//
// A body that breaks the format is refused with MultipartError (HTTP 400); a
// body beyond a bound with MultipartTooLarge (HTTP 413). Both say which rule
// the body broke (MultipartFault) and the too-large one the bound it passed;
// neither message carries any of the body's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_router.hpp"

namespace quorvel::http {

inline constexpr const char* FORMULARIO_INVALIDO = "Formulário inválido.";
inline constexpr const char* PEDIDO_MUITO_GRANDE = "Pedido muito grande.";

enum class MultipartFault {
  malformed,          // the body breaks the format
  no_boundary,        // the content type names no boundary
  no_name,            // a part's Content-Disposition names no field
  too_many_parts,     // MultipartLimits::max_parts
  too_many_files,     // MultipartLimits::max_files
  too_many_fields,    // MultipartLimits::max_fields
  part_too_large,     // a part's content beyond its bound
  headers_too_large,  // a part's header block beyond max_header_bytes
};

class MultipartError : public Refusal {
public:
  explicit MultipartError(MultipartFault fault = MultipartFault::malformed)
      : Refusal(FORMULARIO_INVALIDO, 400), fault_(fault) {}
  MultipartFault fault() const { return fault_; }

private:
  MultipartFault fault_;
};

class MultipartTooLarge : public Refusal {
public:
  explicit MultipartTooLarge(MultipartFault fault = MultipartFault::too_many_parts, std::size_t bound = 0)
      : Refusal(PEDIDO_MUITO_GRANDE, 413), fault_(fault), bound_(bound) {}
  MultipartFault fault() const { return fault_; }
  // The count or byte size that was passed.
  std::size_t bound() const { return bound_; }

private:
  MultipartFault fault_;
  std::size_t bound_;
};

struct MultipartLimits {
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  std::size_t max_parts = 1000;
  std::size_t max_files = unbounded;   // parts with a file name
  std::size_t max_fields = unbounded;  // parts without one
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

// Reads one body as it arrives. Each piece is examined once; what is kept
// between pieces is the content of the current part (unless contents are
// not kept) and at most one part's header block. The texts it keeps (the
// parts' contents and the piece not consumed yet) are counted in the account
// of the request this thread serves (RequestMemory) as their room grows,
// before it grows: MemoryRefusal, from feed, when the budget has no room.
class MultipartReader {
public:
  // Chooses the bound of a part's content once its headers are read, from
  // the part (its name, file name and headers; no data yet) and the parts
  // completed before it. Without one: the limits' field or file bound.
  using PartBound = std::function<std::size_t(const MultipartPart& part, const std::vector<MultipartPart>& done)>;

  // MultipartError (no_boundary) when the content type names no boundary.
  explicit MultipartReader(std::string_view content_type, MultipartLimits limits = {});

  void set_part_bound(PartBound bound) { part_bound_ = std::move(bound); }
  // The content of each part with a file name goes to `sink`, piece by piece
  // (each within the part's bound), and is not kept in the part.
  using FileSink = std::function<void(const MultipartPart& part, std::string_view bytes)>;
  void set_file_sink(FileSink sink) { file_sink_ = std::move(sink); }
  // Only check the body: the parts keep their headers, not their contents.
  void discard_contents() { keep_contents_ = false; }

  // The next piece of the body; throws as soon as the body breaks a rule.
  void feed(std::string_view piece);
  // Whether the closing delimiter has been read (what follows is ignored).
  bool complete() const { return state_ == State::done; }
  // At the end of the body: the parts in order, or the refusal of a body
  // that ended before its closing delimiter.
  std::vector<MultipartPart> finish();

private:
  enum class State { preamble, after_delimiter, blanks, headers, content, done };
  std::size_t run(std::string_view buf);
  void begin_part(std::string_view block);
  void add_content(std::string_view bytes);

  MultipartLimits limits_;
  PartBound part_bound_;
  FileSink file_sink_;
  bool keep_contents_ = true;
  std::string dash_;       // "--" boundary
  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::preamble;
  bool at_start_ = true;  // nothing consumed yet: the body may open with the boundary itself
  std::string pending_;   // bytes of a piece not consumed yet
  std::size_t blanks_ = 0;
  std::vector<MultipartPart> parts_;
  MultipartPart current_;
  std::size_t current_bound_ = 0;
  std::size_t current_size_ = 0;
  std::size_t files_ = 0, fields_ = 0;
};

// The parts of `body` in order. Throws MultipartError for a malformed body
// (missing or bad boundary, a part without a name, a body that ends before
// the closing delimiter) and MultipartTooLarge past a limit; the parts'
// contents are counted as MultipartReader counts them (MemoryRefusal).
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view content_type,
                                           const MultipartLimits& limits = {});

}  // namespace quorvel::http
