/*
 * Runs each fake server on its own thread, started as the constructor's last step, once the socket
 * (and for HTTPS the certificate and the TLS context) is ready. Tests change the files or the
 * answer from their own threads under mu_; the server copies what it needs under that lock and
 * sends after releasing it, so a slow client does not hold up a test. A destructor sets stop_,
 * joins the thread, and only then releases what the thread was using.
 */
#include "support/datasus_fakes.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::test {

namespace {

// Binds with the port left at 0, so the kernel picks a free one, which getsockname reads back into
// `port`. The caller owns the returned socket.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    throw std::runtime_error("fake: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts with a short poll so the server thread can notice the stop flag.
int accept_with_stop(int fd, const std::atomic<bool>& stop, int wait_ms = 100) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) > 0) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Stopped. accept4 above gives -1 too when it fails, and the callers treat both alike.
  return -1;
}

// send may take only part of the buffer, hence the loop. A peer that has gone ends it quietly:
// MSG_NOSIGNAL turns the SIGPIPE into an error return.
void send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The 5 seconds bound the wait for each byte, not for the whole line, and also how long a session
// with a silent client outlasts a stop. On false, `line` may hold a partial command, which the
// session drops.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    if (::recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return true;
}

}  // namespace

// ---- FTP ----

FtpFake::FtpFake() {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FtpFake::~FtpFake() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void FtpFake::put(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(content);
}

std::vector<std::string> FtpFake::commands() {
  std::lock_guard lk(mu_);
  return commands_;
}

void FtpFake::serve() {
  while (!stop_) {
    int fd = accept_with_stop(listen_fd_, stop_);
    if (fd < 0) continue;
    // Counts control connections only; a transfer's data connection is accepted in session().
    ++connections_;
    session(fd);
    ::close(fd);
  }
}

void FtpFake::session(int fd) {
  send_all(fd, "220 fake ftp\r\n");
  std::string dir, line;
  int data_listen = -1;
  while (read_line(fd, line)) {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(line);
    }
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (cmd == "USER") {
      send_all(fd, arg == "anonymous" ? "331 password please\r\n" : "530 anonymous only\r\n");
    } else if (cmd == "PASS") {
      send_all(fd, "230 logged in\r\n");
    } else if (cmd == "PWD") {
      send_all(fd, "257 \"/\"\r\n");
    } else if (cmd == "CWD") {
      // The leading slash goes because files_ is keyed from the login directory: "/pub" then "sub"
      // gives "pub/sub". The folder is not checked here; a wrong one shows as 550 on SIZE or RETR.
      if (!arg.empty() && arg[0] == '/')
        dir = arg.substr(1);
      else
        dir = dir.empty() ? arg : dir + "/" + arg;
      send_all(fd, "250 ok\r\n");
    } else if (cmd == "TYPE") {
      send_all(fd, "200 type set\r\n");
    } else if (cmd == "PASV") {
      int dport = 0;
      // A repeated PASV replaces the listener of the one before.
      if (data_listen >= 0) ::close(data_listen);
      data_listen = listen_loopback(dport);
      // The port travels as two numbers, high byte first: 50000 is sent as 195,80 (195 * 256 +
      // 80).
      send_all(fd, "227 Entering Passive Mode (127,0,0,1," + std::to_string(dport / 256) + "," + std::to_string(dport % 256) +
                       ")\r\n");
    } else if (cmd == "SIZE" || cmd == "RETR") {
      std::string path = dir.empty() ? arg : dir + "/" + arg;
      std::string content;
      bool found;
      {
        std::lock_guard lk(mu_);
        auto it = files_.find(path);
        found = it != files_.end();
        if (found) content = it->second;
      }
      if (!found) {
        send_all(fd, "550 not found\r\n");
      } else if (cmd == "SIZE") {
        send_all(fd, "213 " + std::to_string(content.size()) + "\r\n");
      } else if (data_listen < 0) {
        send_all(fd, "425 use PASV first\r\n");
      } else {
        send_all(fd, "150 opening data connection\r\n");
        // The client may have connected since the 227 reply; the listener's backlog keeps that
        // connection until this accept.
        int data = accept_with_stop(data_listen, stop_);
        if (data >= 0) {
          // The close that follows is what tells the client the file has ended.
          send_all(data, content);
          ::close(data);
        }
        ::close(data_listen);
        // A listener serves one transfer, so the next RETR needs its own PASV.
        data_listen = -1;
        send_all(fd, "226 transfer complete\r\n");
      }
    } else if (cmd == "QUIT") {
      send_all(fd, "221 bye\r\n");
      break;
    } else {
      send_all(fd, "502 not implemented\r\n");
    }
  }
  if (data_listen >= 0) ::close(data_listen);
}

// ---- HTTPS ----

HttpsFake::HttpsFake() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to an hour ahead, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate; with CA:TRUE
  // below, a client can take the PEM file as its trust anchor.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match an address in a URL against an IP entry of this extension, and base_url() uses
  // 127.0.0.1.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  // Signed last: the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  // The process id and this object's address keep apart the files of fakes alive at the same time.
  cert_file_ = (std::filesystem::temp_directory_path() / ("siacat_fake_" + std::to_string(::getpid()) + "_" +
                                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem"))
                   .string();
  if (FILE* f = std::fopen(cert_file_.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  // The path is captured by value, so the removal does not depend on cert_file_; the error_code
  // overload keeps a missing file from throwing.
  cert_removal_.emplace([path = cert_file_] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so these calls drop only the constructor's.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

HttpsFake::~HttpsFake() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsFake::answer(int status, std::string body) {
  std::lock_guard lk(mu_);
  status_ = status;
  body_ = std::move(body);
}

void HttpsFake::pace(int pieces, std::chrono::milliseconds gap) {
  std::lock_guard lk(mu_);
  // At least 1, since serve() divides by it.
  pieces_ = pieces < 1 ? 1 : pieces;
  gap_ = gap;
}

namespace {

// A client that gives up in the middle of an answer (past its bound, over
// its size limit) leaves the fake writing to a closed connection: the write
// fails with EPIPE on this thread, whose SIGPIPE is held and dropped, never
// ending the test program.
void hold_broken_pipes() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// A blocked SIGPIPE stays pending; it is taken here after each connection.
void drop_broken_pipes() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A zero timeout makes sigtimedwait a poll: with nothing pending it fails at once and the loop
  // ends.
  const timespec now{0, 0};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
}

}  // namespace

void HttpsFake::serve() {
  hold_broken_pipes();
  while (!stop_) {
    int fd = accept_with_stop(listen_fd_, stop_);
    if (fd < 0) continue;
    // Bounds the handshake and each read, so a silent client cannot hold the thread, and the
    // destructor's join, forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers. The request is not examined: whatever
      // its path or method, it gets the configured answer, even if it broke off early.
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before the answer goes out, so a client that has its answer is already in
      // requests().
      ++requests_;
      int status, pieces;
      std::string body;
      std::chrono::milliseconds gap;
      {
        std::lock_guard lk(mu_);
        status = status_;
        body = body_;
        pieces = pieces_;
        gap = gap_;
      }
      std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      // The + 1 keeps a part from being empty and the parts from exceeding `pieces`: 100 bytes in
      // 3 pieces go as 34, 34 and 32.
      const std::size_t part = out.size() / static_cast<std::size_t>(pieces) + 1;
      // A stop cuts a paced answer short between two parts.
      for (std::size_t at = 0; at < out.size() && !stop_; at += part) {
        if (at > 0) std::this_thread::sleep_for(gap);
        SSL_write(ssl, out.data() + at, static_cast<int>(std::min(part, out.size() - at)));
      }
      SSL_shutdown(ssl);
    }
    // OpenSSL's error queue belongs to the thread; a failure left in it could be taken for one of
    // the next connection's.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    drop_broken_pipes();
  }
}

}  // namespace quorvel::test
