// Downloading a subscription with libcurl. Redirects are followed here, hop by
// hop, rather than by libcurl itself: that way every hop's scheme is checked
// before anything is sent, the header is set on each request, and a failure
// is known to lie before or after the answer's headers ("网络错误" versus
// "读取订阅失败").
#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/base/stop_token.h"
#include "internal/core/base/text_util.h"
#include "internal/core/subscription/idna.h"
#include "internal/core/subscription/subscription.h"

namespace korvale {
namespace {

constexpr const char* kUserAgent = "Clash/v1.18.0";
constexpr size_t kBodyLimit = 8 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One part of a parsed URL, or "" when it has none.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool IsSchemeSyntax(std::string_view s);

// Percent-encodes spaces and non-ASCII bytes after the authority (the host
// keeps its own form for the IDNA step), which newer libcurl does itself
// with CURLU_ALLOW_SPACE | CURLU_URLENCODE: macOS 11's libcurl 7.64.1 has
// neither, so the request is the same with every libcurl.
std::string EscapeAfterAuthority(std::string_view ref) {
  size_t start = 0;
  const size_t colon = ref.find(':');
  if (ref.starts_with("//")) {
    start = 2;
  } else if (colon != std::string_view::npos && ref.substr(colon).starts_with("://") &&
             IsSchemeSyntax(ref.substr(0, colon))) {
    start = colon + 3;
  }
  size_t end = start == 0 ? 0 : ref.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = ref.size();
  std::string out(ref.substr(0, end));
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : ref.substr(end)) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Only http and https, with every libcurl: the string form where the
// running libcurl knows it, else the older bitmask.
bool LimitToHttp(CURL* e) {
  CURLcode rc = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");  // since libcurl 7.85.0
  if (rc == CURLE_UNKNOWN_OPTION) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    rc =
        curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  }
  return rc == CURLE_OK;
}

// What one request/answer exchange saw.
struct Exchange {
  long status = 0;
  Headers headers;                   // of the latest answer only
  std::string* lastValue = nullptr;  // of the header added last, for folded lines
  bool headersDone = false;
  bool redirect = false;  // the answer is a redirect we follow: aborted after its headers
  std::string body;
  bool truncated = false;  // the body reached the limit; the rest was not read
};

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a 1xx, or the first one).
    ex->headers.clear();
    ex->lastValue = nullptr;
    ex->headersDone = false;
    ex->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      ex->status = code;
    }
    return n;
  }
  const std::string_view trimmed = TrimASCIISpace(line);
  if (trimmed.empty()) {
    if (ex->status >= 100 && ex->status < 200) return n;  // an interim answer
    ex->headersDone = true;
    auto loc = ex->headers.find("Location");
    if (IsFollowedRedirect(ex->status) && loc != ex->headers.end() && !loc->second.empty()) {
      ex->redirect = true;
      return 0;  // stop here: the redirect's body is of no use
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && ex->lastValue != nullptr) {
    // A folded continuation of the previous header.
    *ex->lastValue += ' ';
    *ex->lastValue += trimmed;
    return n;
  }
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    auto it = ex->headers.emplace(std::string(TrimASCIISpace(trimmed.substr(0, colon))),
                                  std::string(TrimASCIISpace(trimmed.substr(colon + 1))));
    ex->lastValue = &it->second;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->headersDone = true;
  const size_t room = kBodyLimit - ex->body.size();
  if (n >= room) {
    ex->body.append(data, room);
    ex->truncated = true;
    return n == room ? n : 0;  // returning less ends the transfer without reading on
  }
  ex->body.append(data, n);
  return n;
}

// A one-line description of a failed exchange: the kind of failure and at
// most the host, never the link's path or query.
std::string Describe(CURLcode rc, CURL* h, const std::string& host, bool afterHeaders,
                     std::chrono::milliseconds timeout) {
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
    return "代理服务器拒绝建立到 " + host + " 的连接（HTTP " + std::to_string(connectCode) + "）";
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "lookup proxy: no such host（无法解析代理服务器的地址）";
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return "连接 " + host + " 被拒绝";
      if (osErrno == ENETUNREACH) return "网络不可达，无法连接 " + host;
      if (osErrno == EHOSTUNREACH) return "主机不可达，无法连接 " + host;
      return "无法连接 " + host;
    case CURLE_OPERATION_TIMEDOUT: {
      const std::string limit =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      if (afterHeaders) return "接收 " + host + " 的数据超时（" + limit + " 秒内未完成）";
      return "请求 " + host + " 超时（" + limit + " 秒内未完成）";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return host + " 的证书验证失败";
    case CURLE_SSL_CONNECT_ERROR:
      return "与 " + host + " 的 TLS 握手失败";
    case CURLE_SSL_CACERT_BADFILE:
      return "无法读取受信任的证书列表";
    case CURLE_GOT_NOTHING:
      return host + " 没有返回任何数据";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "与 " + host + " 的连接中断";
    case CURLE_PARTIAL_FILE:
      return "连接提前关闭，内容不完整";
    case CURLE_BAD_CONTENT_ENCODING:
      return "无法解压服务器返回的内容";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "不支持的协议（仅支持 http 和 https）";
    case CURLE_WEIRD_SERVER_REPLY:
      return host + " 的应答无法识别";
    default:
      // libcurl's own texts are fixed phrases that never quote the URL.
      return curl_easy_strerror(rc);
  }
}

Error NetworkError(const std::string& what) { return Error("网络错误：" + what); }

// libcurl calls this at least once a second while a transfer runs, also while
// it waits for the name lookup or the server; non-zero aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopToken*>(user)->stop_requested() ? 1 : 0;
}

// Puts the URL's host in its ASCII form when it holds non-ASCII labels, so
// that the request does not depend on libcurl's build and the process's
// locale. False when the host cannot be written so.
bool UseASCIIHost(CURLU* u) {
  const std::string host = UrlPart(u, CURLUPART_HOST);
  const std::optional<std::string> ascii = HostToASCII(host);
  if (!ascii) return false;
  return *ascii == host || curl_url_set(u, CURLUPART_HOST, ascii->c_str(), 0) == CURLUE_OK;
}

bool IsSchemeSyntax(std::string_view s) {
  if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
  for (char c : s) {
    const bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<ParsedSubscription> FetchSubscription(const std::string& link, const FetchOptions& options) {
  GlobalInit();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.timeout;

  // A link without a scheme reads as a relative reference: well-formed, but
  // nothing that can be requested.
  const size_t colon = link.find(':');
  const std::string scheme = colon == std::string::npos ? "" : LowerForMatch(link.substr(0, colon));
  if (!IsSchemeSyntax(scheme)) return NetworkError("链接缺少协议（仅支持 http 和 https）");
  if (scheme != "http" && scheme != "https") {
    return NetworkError("不支持的协议“" + scheme + "”（仅支持 http 和 https）");
  }

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> extra(curl_slist_append(nullptr, "Accept:"));
  if (!url || !h || !extra) return NetworkError("无法创建请求");
  constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  if (curl_url_set(url.get(), CURLUPART_URL, EscapeAfterAuthority(link).c_str(), kParseFlags) !=
      CURLUE_OK) {
    return Error("订阅地址无效");
  }
  const std::string firstHost = UrlPart(url.get(), CURLUPART_HOST);
  if (firstHost.empty()) return NetworkError("链接中没有主机名");
  // libcurl passes a "%" in a host name on; it can only be a broken escape.
  if (firstHost.front() != '[' && firstHost.find('%') != std::string::npos) {
    return Error("订阅地址无效");
  }
  if (!UseASCIIHost(url.get())) return Error("订阅地址无效");

  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, extra.get());  // drop libcurl's default "Accept"
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (!LimitToHttp(e)) return NetworkError("无法限制请求的协议");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  // The answer of a proxy to CONNECT is not the server's answer: passed on,
  // it would count as the server's headers, and a failure after it (TLS
  // with the server) would read as a failure while reading the body.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  if (options.stop.stop_possible()) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &options.stop);
  }
  // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and no_proxy
  // from the environment when CURLOPT_PROXY is not set; nothing else.

  Exchange ex;
  for (int redirects = 0;; ++redirects) {
    const std::string hopScheme = LowerForMatch(UrlPart(url.get(), CURLUPART_SCHEME));
    const std::string host = UrlPart(url.get(), CURLUPART_HOST);
    if (hopScheme != "http" && hopScheme != "https") {
      return NetworkError("重定向到了不支持的协议“" + hopScheme + "”（仅支持 http 和 https）");
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return NetworkError(Describe(CURLE_OPERATION_TIMEDOUT, e, host, false, options.timeout));
    const std::string target = UrlPart(url.get(), CURLUPART_URL);
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

    ex = Exchange();
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    const CURLcode rc = curl_easy_perform(e);
    if (options.stop.stop_requested()) return NetworkError("请求已取消");

    if (ex.redirect) {
      if (redirects == kMaxRedirects) {
        return NetworkError("重定向次数过多（超过 " + std::to_string(kMaxRedirects) + " 次）");
      }
      const std::string location = ex.headers.find("Location")->second;
      // Relative references resolve against the current URL.
      if (curl_url_set(url.get(), CURLUPART_URL, EscapeAfterAuthority(location).c_str(),
                       kParseFlags) != CURLUE_OK ||
          !UseASCIIHost(url.get())) {
        return NetworkError(host + " 返回了无效的重定向地址");
      }
      continue;
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
      const std::string what = Describe(rc, e, host, ex.headersDone, options.timeout);
      if (ex.headersDone) return Error("读取订阅失败：" + what);
      return NetworkError(what);
    }
    break;
  }

  if (ex.status < 200 || ex.status > 299) {
    return Error("订阅服务器返回 HTTP " + std::to_string(ex.status));
  }
  Result<ParsedSubscription> parsed = ParseSubscription(ex.body, &ex.headers);
  if (!parsed.ok()) return parsed;
  if (std::string name = profileName(ex.headers); !name.empty()) parsed->Name = std::move(name);
  return parsed;
}

}  // namespace korvale
