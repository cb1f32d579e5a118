/*
 * Splits a multipart/form-data body into parts with a state machine that can stop between any two
 * bytes and resume with the next piece. feed() passes bytes to run(), which goes from the preamble
 * to a delimiter, then through a part's headers and content to the next delimiter. run() returns
 * how many bytes it used, and feed() keeps the others in pending_. begin_part() fixes the part's
 * bound before add_content() takes its bytes. finish() comes last and gives the parts only if the
 * closing delimiter was read.
 */
#include "platform/multipart.hpp"

#include <algorithm>

#include "platform/ascii.hpp"
#include "platform/body_memory.hpp"

namespace quorvel::http {

namespace {

constexpr std::string_view CRLF = "\r\n";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value ("form-data; name=..."),
// names in lower case, quoted values unquoted (a backslash keeps the next
// character). Returns false for a value that breaks the syntax.
bool header_params(std::string_view value, std::vector<std::pair<std::string, std::string>>& out) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  // Each round takes one name=value pair and leaves rest empty or at the next ';', so a trailing
  // ';' is accepted.
  while (true) {
    rest = trim_blanks(rest);
    if (rest.empty()) return true;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = ascii::lower(std::string(trim_blanks(rest.substr(0, eq))));
    rest = trim_blanks(rest.substr(eq + 1));
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          v.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          v.push_back(rest[i]);
        }
      }
      if (!closed) return false;
      rest = rest.substr(i + 1);
      rest = trim_blanks(rest);
      if (!rest.empty() && rest.front() != ';') return false;
    } else {
      auto next = rest.find(';');
      v = std::string(trim_blanks(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    }
    out.emplace_back(std::move(name), std::move(v));
    if (rest.empty()) return true;
    rest.remove_prefix(1);  // ';'
  }
}

std::string media_type(std::string_view content_type) {
  return ascii::lower(std::string(trim_blanks(content_type.substr(0, content_type.find(';')))));
}

void fill_part(std::string_view block, const MultipartLimits& limits, MultipartPart& part) {
  // A block that arrives complete in one piece never meets the size check in run(), which covers
  // only blocks whose end is still to come.
  if (block.size() > limits.max_header_bytes) {
    throw MultipartTooLarge(MultipartFault::headers_too_large, limits.max_header_bytes);
  }
  std::string disposition;
  while (!block.empty()) {
    auto end = block.find(CRLF);
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MultipartError();
    std::string name(trim_blanks(line.substr(0, colon)));
    std::string value(trim_blanks(line.substr(colon + 1)));
    try {
      part.headers.add(name, value);
    } catch (const std::invalid_argument&) {
      throw MultipartError();
    }
    if (iequals(name, "content-disposition")) disposition = value;
    if (iequals(name, "content-type")) part.content_type = value;
  }
  if (media_type(disposition) != "form-data") throw MultipartError();
  std::vector<std::pair<std::string, std::string>> params;
  if (!header_params(disposition, params)) throw MultipartError();
  // Only the presence of the parameter counts, so name="" is accepted. In the same way filename=""
  // makes the part a file.
  bool named = false;
  for (auto& [k, v] : params) {
    if (k == "name") {
      part.name = v;
      named = true;
    } else if (k == "filename") {
      part.filename = v;
    }
  }
  if (!named) throw MultipartError(MultipartFault::no_name);
}

// Appends `bytes` to `text`, its room grown as std::string grows it (to
// twice the room it had at least) and the new block counted in the account
// of the request this thread serves before it is taken: the old and the new
// block live together while the text moves, so a text the budget has no room
// for is refused (MemoryRefusal) before it grows. The old block is given back
// once it is gone.
void append_counted(std::string& text, std::string_view bytes) {
  const std::size_t need = text.size() + bytes.size();
  if (need > text.capacity()) {
    // With 90 bytes in a capacity of 100, adding 20 needs 110 and takes room for 200.
    const std::size_t room = std::max(need, 2 * text.capacity());
    const std::uint64_t old_block = heap_text_bytes(text.capacity());
    count_request_memory(heap_text_bytes(room));
    text.reserve(room);
    if (auto* account = RequestMemory::current()) account->give_back(old_block);
  }
  text.append(bytes);
}

}  // namespace

bool is_multipart(std::string_view content_type) { return media_type(content_type) == "multipart/form-data"; }

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (!is_multipart(content_type)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!header_params(content_type, params)) return std::nullopt;
  for (auto& [k, v] : params) {
    // RFC 2046 allows at most 70 characters. An empty or longer boundary is passed over, and
    // without another the reader's constructor refuses the body as no_boundary.
    if (k == "boundary" && !v.empty() && v.size() <= 70) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- MultipartReader

MultipartReader::MultipartReader(std::string_view content_type, MultipartLimits limits) : limits_(limits) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) throw MultipartError(MultipartFault::no_boundary);
  // For the boundary abc, dash_ is the 5 bytes --abc, and delimiter_ has 7 with its CRLF. That
  // CRLF belongs to the delimiter, not to the content before it.
  dash_ = "--" + *boundary;
  delimiter_ = "\r\n" + dash_;
}

void MultipartReader::feed(std::string_view piece) {
  if (state_ == State::done || piece.empty()) return;
  if (pending_.empty()) {
    const std::size_t used = run(piece);
    if (state_ != State::done) append_counted(pending_, piece.substr(used));
    return;
  }
  // A delimiter or header block may be split between pieces, so they are joined first. run() sees
  // a view of pending_, which may change only after it returns.
  append_counted(pending_, piece);
  const std::size_t used = run(pending_);
  if (state_ == State::done) {
    // The capacity has to be read before the swap, which frees the block.
    if (auto* account = RequestMemory::current()) account->give_back(heap_text_bytes(pending_.capacity()));
    std::string().swap(pending_);
  } else {
    pending_.erase(0, used);
  }
}

// Consumes what it can of `buf`; the rest waits for the next piece.
std::size_t MultipartReader::run(std::string_view buf) {
  std::size_t pos = 0;
  while (true) {
    const std::string_view rest = buf.substr(pos);
    switch (state_) {
      case State::preamble: {
        if (at_start_) {
          // While the bytes so far are a shorter prefix of dash_, such as --a for --abc, nothing
          // can be decided and they wait.
          if (rest.size() < dash_.size() && dash_.compare(0, rest.size(), rest) == 0) return pos;
          at_start_ = false;
          if (rest.substr(0, dash_.size()) == dash_) {
            pos += dash_.size();
            state_ = State::after_delimiter;
            continue;
          }
        }
        // With a 7-byte delimiter and 100 bytes that lack it, 94 are dropped and 6 stay.
        const auto found = rest.find(delimiter_);
        if (found == std::string_view::npos) {
          // The preamble is dropped but for what may start a delimiter.
          return rest.size() < delimiter_.size() ? pos : pos + rest.size() - (delimiter_.size() - 1);
        }
        pos += found + delimiter_.size();
        state_ = State::after_delimiter;
        continue;
      }
      case State::after_delimiter:
        if (rest.size() < 2) return pos;
        if (rest.substr(0, 2) == "--") {  // closing delimiter; the epilogue is ignored
          state_ = State::done;
          return buf.size();
        }
        blanks_ = 0;
        state_ = State::blanks;
        continue;
      case State::blanks: {
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // Blanks are used up at once, and blanks_ carries their count across pieces so that the
        // bound holds for the whole run of them.
        blanks_ += i;
        pos += i;
        if (blanks_ > limits_.max_header_bytes) throw MultipartError();
        if (rest.size() - i < 2) return pos;
        if (rest.substr(i, 2) != CRLF) throw MultipartError();
        pos += 2;
        // parts_ holds only completed parts: with max_parts at 1000, the delimiter line that opens
        // part 1001 is refused before its headers are read.
        if (parts_.size() >= limits_.max_parts) throw MultipartTooLarge(MultipartFault::too_many_parts, limits_.max_parts);
        state_ = State::headers;
        continue;
      }
      case State::headers: {
        if (rest.size() < 2) return pos;
        if (rest.substr(0, 2) == CRLF) {
          pos += 2;
          begin_part({});
          continue;
        }
        const auto end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // Up to 3 bytes of the closing CRLF CRLF may already be here, so a block of exactly
          // max_header_bytes can still wait for the last one.
          if (rest.size() > limits_.max_header_bytes + 3) {
            throw MultipartTooLarge(MultipartFault::headers_too_large, limits_.max_header_bytes);
          }
          return pos;
        }
        begin_part(rest.substr(0, end));
        pos += end + 4;
        continue;
      }
      case State::content: {
        const auto end = rest.find(delimiter_);
        if (end == std::string_view::npos) {
          // All but what may start the delimiter is content.
          if (rest.size() < delimiter_.size()) return pos;
          const std::size_t sure = rest.size() - (delimiter_.size() - 1);
          add_content(rest.substr(0, sure));
          return pos + sure;
        }
        add_content(rest.substr(0, end));
        parts_.push_back(std::move(current_));
        // A moved-from optional still has a value, so without a fresh part the next one would
        // count as a file even with no file name. fill_part() also adds to the headers it finds.
        current_ = MultipartPart();
        pos += end + delimiter_.size();
        state_ = State::after_delimiter;
        continue;
      }
      case State::done:
        return buf.size();
    }
  }
}

void MultipartReader::begin_part(std::string_view block) {
  fill_part(block, limits_, current_);
  if (current_.is_file()) {
    if (++files_ > limits_.max_files) throw MultipartTooLarge(MultipartFault::too_many_files, limits_.max_files);
  } else if (++fields_ > limits_.max_fields) {
    throw MultipartTooLarge(MultipartFault::too_many_fields, limits_.max_fields);
  }
  // A bound function replaces both size limits. It is asked after the counts are checked, while
  // parts_ does not yet hold this part.
  if (part_bound_) {
    current_bound_ = part_bound_(current_, parts_);
  } else {
    current_bound_ = current_.is_file() ? limits_.max_file_bytes : limits_.max_field_bytes;
  }
  current_size_ = 0;
  state_ = State::content;
}

void MultipartReader::add_content(std::string_view bytes) {
  // current_size_ never passes current_bound_, so the subtraction cannot wrap, whereas a sum could
  // when the bound is unbounded. With a bound of 10 and 8 bytes taken, 2 more pass and 3 are
  // refused.
  if (bytes.size() > current_bound_ - current_size_) {
    throw MultipartTooLarge(MultipartFault::part_too_large, current_bound_);
  }
  current_size_ += bytes.size();
  // The sink is tried before keep_contents_, so it gets file bytes even after discard_contents().
  // An empty file never reaches it.
  if (file_sink_ && current_.is_file()) {
    if (!bytes.empty()) file_sink_(current_, bytes);
  } else if (keep_contents_) {
    append_counted(current_.data, bytes);
  }
}

std::vector<MultipartPart> MultipartReader::finish() {
  switch (state_) {
    case State::done:
      return std::move(parts_);
    case State::headers:
      if (pending_.size() > limits_.max_header_bytes) {
        throw MultipartTooLarge(MultipartFault::headers_too_large, limits_.max_header_bytes);
      }
      break;
    case State::content:
      // Bytes held back as a possible delimiter turn out to be content once the body has ended, so
      // they count too: with room for 2 more, 5 pending bytes are too large rather than malformed.
      if (pending_.size() > current_bound_ - current_size_) {
        throw MultipartTooLarge(MultipartFault::part_too_large, current_bound_);
      }
      break;
    default:
      break;
  }
  throw MultipartError();
}

// The whole body goes in as one piece, so run() reads it in place. An empty body leaves the reader
// in the preamble, and finish() refuses it.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view content_type,
                                           const MultipartLimits& limits) {
  MultipartReader reader(content_type, limits);
  reader.feed(body);
  return reader.finish();
}

}  // namespace quorvel::http
