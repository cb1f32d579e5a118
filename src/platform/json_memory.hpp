// The memory a JSON text takes once parsed, worked out before parsing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace quorvel::json {

// The most heap memory the value of `text` takes over its life, parsed by
// the one parser (parse_or_throw and its kin) and destroyed again: its
// texts, lists and records as this library and the allocator lay them out
// (each block with the allocator's own header, lists and records with the
// room they grow into as they are filled), the value itself not counted,
// and beside them the most held at one time while it is built (the block a
// list or record outgrows, the indexes of its larger records) or destroyed
// (the library's stack of the values still to be freed). Worked out in one
// pass that builds nothing, so that a caller can count a large value
// against a memory budget before building it. None when `text` does not
// parse or breaks a limit.
std::optional<std::uint64_t> parsed_memory_bytes(std::string_view text, std::size_t max_depth = MAX_PARSE_DEPTH,
                                                 std::size_t max_bytes = MAX_PARSE_BYTES);

// The same for a value already built: the heap memory `value` would take had
// the one parser built it (what a caller counts before building more of the
// same size from it).
std::uint64_t value_memory_bytes(const ordered_json& value);

// The scratch the library's lexer holds while it reads `text`: every
// character since the last text, number or literal began (brackets, commas,
// colons and white space between them pile up), in a block whose room
// doubles. Small for ordinary JSON, as large as the text for `[{},{},...]`.
std::uint64_t scan_scratch_bytes(std::string_view text);

// While it lives, the lexer's scratch for a pass over a large `text` is
// counted in the account of the request this thread serves
// (http::RequestMemory), given back when it is gone: http::MemoryRefusal
// when the budget has no room. A pass nested in another over the same text
// counts nothing more.
class CountedScan {
public:
  explicit CountedScan(std::string_view text);
  ~CountedScan();
  CountedScan(const CountedScan&) = delete;
  CountedScan& operator=(const CountedScan&) = delete;

private:
  std::uint64_t extra_ = 0;
  std::uint64_t previous_ = 0;
};

// The texts that the members `keys` of the object `text` hold at its top
// level (a member holding anything but a text left out; of a name given twice
// the last), read in one pass that builds nothing else: what a caller checks
// before building a large value. An empty record when `text` is not an object
// that parses within the limits.
ordered_json top_level_texts(std::string_view text, std::initializer_list<std::string_view> keys,
                             std::size_t max_depth = MAX_PARSE_DEPTH, std::size_t max_bytes = MAX_PARSE_BYTES);

}  // namespace quorvel::json
