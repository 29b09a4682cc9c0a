// Local HTTP and HTTPS servers for the download tests: cpp-httplib on an
// ephemeral loopback port, stopped and joined on destruction. Handlers that
// stall wait on Stalled(), which returns as soon as the server shuts down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace korvale::testing {

class LocalServer {
 public:
  // Plain HTTP.
  LocalServer();
  // HTTPS with the given PEM certificate and key.
  LocalServer(const std::string& certFile, const std::string& keyFile);
  ~LocalServer();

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

// A proxy that answers every request, CONNECT included, with one fixed
// text and then closes the connection; it never reaches any server.
class CannedProxy {
 public:
  explicit CannedProxy(std::string answer);
  ~CannedProxy();
  // "http://127.0.0.1:PORT".
  std::string base() const;

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Writes a self-signed certificate for 127.0.0.1 and its key into `dir`
// as cert.pem and key.pem.
void WriteSelfSignedCertificate(const std::string& dir);

// gzip-compresses `data`.
std::string Gzip(const std::string& data);

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvale::testing
