#include <curl/curl.h>

#include <memory>

#include "internal/core/base/text_util.h"
#include "internal/core/latency/latency.h"
#include "internal/core/model/models.h"

namespace korvale {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

constexpr const char* kNotHTTPS = "测速地址必须是以 https:// 开头的网址";

}  // namespace

Result<std::string> NormalizeLatencyTestURL(const std::string& setting) {
  const std::string text(TrimSpace(setting));
  if (text.empty()) return std::string(kDefaultLatencyTestURL);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("内存不足");
  // No guessing of a scheme: "example.com" is refused rather than read as http.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Error(kNotHTTPS);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  const bool https = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                     std::string(scheme) == "https";
  const bool hasHost =
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  if (!https || !hasHost) return Error(kNotHTTPS);
  char* full = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return Error(kNotHTTPS);
  std::string out = full;
  curl_free(full);
  return out;
}

}  // namespace korvale
