// Fixtures of the download tests around the shared local server
// (tests/support/local_server.h): a canned proxy, a self-signed certificate,
// gzip bodies and a temporary directory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/support/local_server.h"

namespace korvale::testing {

using testkit::LocalServer;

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
