// Loopback fakes of the DATASUS services for the SIA catalogue tests: an FTP
// server on 127.0.0.1 speaking enough of the protocol for an anonymous
// passive RETR, and an HTTPS server with a self-signed certificate made with
// OpenSSL when the fake starts. Each serves one connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cleanups.hpp"

namespace quorvel::test {

class FtpFake {
public:
  FtpFake();
  ~FtpFake();
  int port() const { return port_; }
  // Files by path from the login directory ("pub/BDSIA202401a.exe").
  void put(const std::string& path, std::string content);
  int connections() const { return connections_.load(); }
  std::vector<std::string> commands();

private:
  void serve();
  void session(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

class HttpsFake {
public:
  HttpsFake();
  ~HttpsFake();
  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The answer of every request.
  void answer(int status, std::string body);
  // Each answer sent in `pieces` parts with `gap` between them (0: at once).
  void pace(int pieces, std::chrono::milliseconds gap);
  int requests() const { return requests_.load(); }
  // PEM file of the fake's own certificate (a client trusting it accepts the fake).
  const std::string& cert_file() const { return cert_file_; }

private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  int pieces_ = 1;
  std::chrono::milliseconds gap_{0};
  std::string cert_file_;
  std::optional<quorvel::testing::Cleanup> cert_removal_;  // of the certificate's file
  void* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace quorvel::test
