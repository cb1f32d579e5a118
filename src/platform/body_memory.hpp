// What an upload route's handler may ask of the server beyond the body's
// pieces: more of the server's body-memory budget for what it keeps in
// memory, and temporary files for what it does not.
#pragma once

#include <cstdint>

namespace quorvel::http {

// Implemented by the server's body source of an upload route
// (Request::body_source); a source without it counts nothing more.
class BodyMemory {
public:
  virtual ~BodyMemory() = default;
  // Counts `bytes` more of this request's memory (beyond
  // BodySource::memory_bytes()) against the server's body-memory budget until
  // the source is gone; false, nothing taken, when the budget has no room.
  virtual bool reserve_memory(std::uint64_t bytes) = 0;
};

// An unlinked temporary file (gone from its folder at once, freed when the
// descriptor closes). Throws std::runtime_error when none can be made.
int open_anonymous_file();

}  // namespace quorvel::http
