// Pieces shared by the loopback fakes of outside HTTP services: what a fake
// saw of a call, a canned answer, and a server on 127.0.0.1 that hands every
// GET and POST to one handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"

namespace quorvel::testing {

struct FakeCall {
  std::string method, path, authorization, content_type, body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
};

inline FakeCall fake_call_of(const http::Request& req) {
  return {req.method, req.path, req.headers.value("authorization"), req.headers.value("content-type"), req.body};
}

inline http::Response json_answer(const FakeAnswer& answer) {
  http::Response r = http::Response::text(answer.body, answer.status);
  r.headers.set("content-type", "application/json");
  return r;
}

// A started server on a free loopback port answering every path with `handler`.
inline std::unique_ptr<http::Server> start_loopback_fake(std::function<http::Response(http::Request&)> handler,
                                                         int worker_threads) {
  auto app = std::make_shared<http::Application>();
  app->router().add({"GET", "POST"}, "/{rest:path}", std::move(handler));
  http::ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.access_log = false;
  o.io_threads = 2;
  o.worker_threads = worker_threads;
  o.shutdown_timeout = std::chrono::seconds(5);
  auto server = std::make_unique<http::Server>(app, o);
  server->start();
  return server;
}

inline std::string loopback_base(const http::Server& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

}  // namespace quorvel::testing
