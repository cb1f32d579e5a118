// One download or apply at a time: the channel's re-entrant lock within the
// process and a byte lock on the stage folder's operation.lock across the
// web worker processes. Neither waits: a second operation is refused at once.
#pragma once

#include "update/stage.hpp"

namespace quorvel::update {

inline constexpr const char* OPERATION_RUNNING =
    "Já existe uma atualização em andamento. Acompanhe o resultado na página Atualizações.";

class ApplyLock {
public:
  // Throws UpdateError(OPERATION_RUNNING) when another download or apply
  // runs, or the stage folder's refusal.
  static ApplyLock try_take();
  ApplyLock(ApplyLock&& other) noexcept;
  ApplyLock& operator=(ApplyLock&&) = delete;
  ApplyLock(const ApplyLock&) = delete;
  ~ApplyLock();

private:
  ApplyLock(int fd, bool outer) : fd_(fd), outer_(outer) {}
  int fd_ = -1;       // the file lock, held by the outermost holder only
  bool outer_ = false;
  bool owns_mutex_ = true;
};

}  // namespace quorvel::update
