#include "internal/core/latency/latency.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace korvale {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The target as a parsed URL. Building it part by part (instead of pasting
// the server into a URL text) means a server name from a subscription cannot
// smuggle in user info, a path or another host: libcurl rejects it.
Result<std::unique_ptr<CURLU, UrlDeleter>> targetURL(const Node& node) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("内存不足");
  if (node.Port < 1 || node.Port > 65535) {
    return Error("端口无效：" + itoa(node.Port));
  }
  std::string host = node.Server;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string port = itoa(node.Port);
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK) {
    return Error("服务器地址无效：" + node.Server);
  }
  return url;
}

}  // namespace

Result<int64_t> TestLatency(const Node& node, std::chrono::milliseconds limit) {
  // A QUIC server answers no TCP connect; any figure would be false.
  if (runsOverQUIC(node)) return Error("该节点基于 UDP（QUIC），无法用 TCP 连接测速");
  const auto start = std::chrono::steady_clock::now();
  auto url = targetURL(node);
  if (!url.ok()) return url.error();

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("内存不足");
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long ms = static_cast<long>(limit.count() > 0 ? limit.count() : 1);
  curl_easy_setopt(h.get(), CURLOPT_CURLU, url->get());
  curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);  // TCP only: no request is sent
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");         // never the environment's proxy
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h.get(), CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h.get());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (rc != CURLE_OK) {
    return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // The handle's cleanup closes the connection.
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace korvale
