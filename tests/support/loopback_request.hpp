// One HTTP/1.1 request written whole on a fresh loopback connection (a body
// the server cuts short is left unsent), and everything the server sends
// back until it closes: the status, the header block and the body. During a
// benchmark's stop nothing is sent (hold_while_stopping).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/cleanups.hpp"

namespace quorvel::testing {

struct LoopbackReply {
  int status = 0;  // 0 when no answer came
  std::string head, body;
};

// A fresh loopback connection to `port` with `request` written on it whole
// (as much of it as the server takes within a minute); -1 when no connection
// could be made. The caller reads the answer, or leaves, and closes it.
inline int loopback_send(std::uint16_t port, const std::string& request) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval limit{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t n = ::send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return s;
}

inline LoopbackReply loopback_request(std::uint16_t port, const std::string& request) {
  hold_while_stopping();
  LoopbackReply r;
  const int s = loopback_send(port, request);
  if (s < 0) return r;
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(in.substr(9, 3));
  const auto end = in.find("\r\n\r\n");
  r.head = in.substr(0, end);
  if (end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

}  // namespace quorvel::testing
