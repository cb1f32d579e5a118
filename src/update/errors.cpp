#include "update/errors.hpp"

#include "platform/http_client.hpp"

namespace quorvel::update {

std::optional<std::string> administrator_text(const std::exception& e) {
  if (dynamic_cast<const UpdateError*>(&e) || dynamic_cast<const ContentError*>(&e) ||
      dynamic_cast<const ZipError*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
      dynamic_cast<const HttpStatusError*>(&e) || dynamic_cast<const http_client::Error*>(&e) ||
      dynamic_cast<const ChildProcessError*>(&e)) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace quorvel::update
