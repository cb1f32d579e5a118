#include "platform/log.hpp"

namespace quorvel::log {

std::shared_ptr<spdlog::logger> channel(const std::string& name) {
  auto l = spdlog::get(name);
  if (l) return l;
  try {
    l = spdlog::default_logger()->clone(name);
    spdlog::register_logger(l);
  } catch (...) {
    // Another thread registered the name first: use its logger.
    l = spdlog::get(name);
    if (!l) l = spdlog::default_logger();
  }
  return l;
}

}  // namespace quorvel::log
