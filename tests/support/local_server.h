// The one local HTTP (or HTTPS) server of the tests: cpp-httplib on an
// ephemeral loopback port, stopped and joined on destruction. Handlers that
// stall wait on Stall(), which returns as soon as the server shuts down.
//
// No platform code: the download tests, which also build on a Mac, compile
// it into their program.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace korvale::testkit {

class LocalServer {
 public:
  // Plain HTTP.
  LocalServer();
  // HTTPS with the given PEM certificate and key.
  LocalServer(const std::string& certFile, const std::string& keyFile);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Binds and starts serving; call after registering the handlers.
  void Start();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base() const;

  // Blocks a handler for up to `seconds`, or until the server stops.
  void Stall(int seconds);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;               // guards stopping_
  std::condition_variable cv_;  // signalled when stopping_ is set
  bool stopping_ = false;
};

}  // namespace korvale::testkit
