#include "internal/core/link/clash_api.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/base/descriptors.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

// The process-wide share of connections and name lookups behind every Clash
// API request. Easy handles are made per request, so requests from several
// threads run in parallel; the share's own locks make that safe.
class ClashApiClient {
 public:
  ClashApiClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClashApiClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClashApiClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Lives until the process ends: requests may still run on detached threads
  // while static objects are destroyed.
  ~ClashApiClient() = delete;

  CURLSH* share() { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClashApiClient*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ClashApiClient*>(self)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data, as libcurl asks
};

ClashApiClient& sharedClient() {
  static ClashApiClient* client = new ClashApiClient();
  return *client;
}

struct BodySink {
  ClashReply* reply;
  size_t maxBody;
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t n = size * count;
  std::string& body = sink->reply->Body;
  size_t room = sink->maxBody - body.size();
  if (n > room) {
    body.append(data, room);
    sink->reply->Truncated = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A pipe whose read end wakes curl_multi_wait: the stop callback writes one
// byte. (curl_multi_wakeup would do this, but macOS 11's libcurl predates it.)
class WakePipe {
 public:
  WakePipe() {
    if (!makePipe(fds_)) fds_[0] = fds_[1] = -1;
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  // One byte never blocks on an empty pipe, and a stop is requested once.
  void wake() const { (void)!::write(fds_[1], "x", 1); }

 private:
  int fds_[2];
};

// Runs `easy` to its end on a multi handle of its own, so that a stop request
// can wake the wait instead of the caller sitting out the time-out.
CURLcode performCancellable(CURL* easy, const StopToken& cancel, bool* canceled) {
  WakePipe wakeup;
  if (!wakeup.ok()) return CURLE_OUT_OF_MEMORY;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    StopCallback wake(cancel, [&wakeup] { wakeup.wake(); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        CURLMsg* msg = curl_multi_info_read(m, &queued);
        result = (msg && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (cancel.stop_requested()) {
        *canceled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // The transfer's own time-out is enforced inside curl_multi_perform;
      // the pipe stays readable once woken, so no wake-up is lost.
      curl_waitfd extra{wakeup.readEnd(), CURL_WAIT_POLLIN, 0};
      if (curl_multi_wait(m, &extra, 1, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }  // the stop callback is gone before the pipe and the multi handle are
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Picks the two top-level counters out of the parser's events; every other
// value is skipped as it streams past, so no document tree is built.
class TotalsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // What the last occurrence of one counter held.
  struct Slot {
    enum { kAbsent, kInteger, kWrongType } state = kAbsent;
    int64_t value = 0;
  };
  Slot upload, download;
  bool topIsObject = false;

  bool null() override {
    return take([](Slot& s) { s.state = Slot::kAbsent; });
  }
  bool boolean(bool) override { return wrongType(); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return wrongType();
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return wrongType(); }
  bool string(string_t&) override { return wrongType(); }
  bool binary(binary_t&) override { return wrongType(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject = true;
    if (depth_ > 0) wrongType();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ > 0) wrongType();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      pending_ = k == "uploadTotal" ? &upload : k == "downloadTotal" ? &download : nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The value just read belongs to the member named last, if it is one of
  // ours and sits directly in the top-level object.
  template <typename F>
  bool take(F&& set) {
    if (depth_ == 1 && pending_) set(*pending_);
    if (depth_ == 1) pending_ = nullptr;
    return true;
  }
  bool integer(int64_t v) {
    return take([v](Slot& s) {
      s.state = Slot::kInteger;
      s.value = v;
    });
  }
  bool wrongType() {
    return take([](Slot& s) { s.state = Slot::kWrongType; });
  }

  int depth_ = 0;
  Slot* pending_ = nullptr;
};

constexpr const char* kDelayTimedOut = "测速超时";

}  // namespace

Result<ClashTotals> DecodeClashTotals(std::string_view body) {
  TotalsReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &reader);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.topIsObject) return Error("Clash API 应答不是有效的 JSON");
  ClashTotals totals;
  const std::pair<const char*, TotalsReader::Slot*> members[] = {
      {"uploadTotal", &reader.upload}, {"downloadTotal", &reader.download}};
  for (const auto& [name, slot] : members) {
    if (slot->state == TotalsReader::Slot::kWrongType) {
      return Error(fmt::format("Clash API 应答的 {} 不是整数", name));
    }
  }
  if (reader.upload.state == TotalsReader::Slot::kInteger) totals.uploadTotal = reader.upload.value;
  if (reader.download.state == TotalsReader::Slot::kInteger) {
    totals.downloadTotal = reader.download.value;
  }
  return totals;
}

Result<ClashReply> ClashGet(int64_t port, const std::string& path, const std::string& secret,
                            std::chrono::milliseconds timeout, size_t maxBody, StopToken cancel) {
  CURLSH* share = sharedClient().share();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("Clash API 请求失败：无法创建请求");
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  std::string auth = "Authorization: Bearer " + secret;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, auth.c_str()));
  if (!headers) return Error("Clash API 请求失败：无法创建请求");

  ClashReply reply;
  BodySink sink{&reply, maxBody};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // An empty proxy string disables every proxy, also those named by the
  // environment (http_proxy, ALL_PROXY, ...); "*" in NOPROXY is a second guard.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for time-outs
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());

  bool canceled = false;
  CURLcode rc = performCancellable(c, cancel, &canceled);
  if (canceled) return Error("Clash API 请求已取消", ErrorKind::kCanceled);
  if (rc == CURLE_WRITE_ERROR && reply.Truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    const char* why = errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(rc);
    return Error(fmt::format("Clash API 请求失败：{}", why),
                 rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimedOut : ErrorKind::kFailure);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
  return reply;
}

Result<int64_t> ClashDelay(int64_t port, const std::string& secret, const std::string& proxy,
                           const std::string& url, std::chrono::milliseconds timeout,
                           StopToken cancel) {
  // The core gets the limit less a margin for its answer to travel back; a
  // limit too short for a margin is passed whole.
  const auto margin = std::chrono::milliseconds(200);
  const auto coreTimeout = timeout > 2 * margin ? timeout - margin : timeout;
  const std::string path = fmt::format("/proxies/{}/delay?timeout={}&url={}", PercentEncode(proxy),
                                       coreTimeout.count(), PercentEncode(url));
  constexpr size_t kMaxDelayBody = 64 * 1024;
  auto reply = ClashGet(port, path, secret, timeout, kMaxDelayBody, std::move(cancel));
  if (!reply.ok()) {
    if (reply.error().is(ErrorKind::kTimedOut)) return Error(kDelayTimedOut, ErrorKind::kTimedOut);
    return reply.error();
  }
  switch (reply->Status) {
    case 200:
      break;
    case 408:
    case 504:
      return Error(kDelayTimedOut, ErrorKind::kTimedOut);
    case 503:
      return Error("无法经由节点访问测速地址");
    case 404:
      return Error("内核中没有这个节点");
    case 401:
    case 403:
      return Error("Clash API 拒绝了密钥");
    default:
      return Error(fmt::format("测速失败：HTTP {}", reply->Status));
  }
  const auto body = nlohmann::json::parse(reply->Body, nullptr, false);
  if (!body.is_object() || !body.contains("delay") || !body["delay"].is_number_integer()) {
    return Error("Clash API 的测速应答无效");
  }
  const auto delay = body["delay"].get<int64_t>();
  if (delay < 0) return Error("Clash API 的测速应答无效");
  return delay;
}

namespace {

// The last record of a "history" array: its delay and time; nullopt when
// there is none.
std::optional<std::pair<int64_t, std::string>> lastTest(const nlohmann::json& proxy) {
  auto it = proxy.find("history");
  if (it == proxy.end() || !it->is_array() || it->empty()) return std::nullopt;
  const nlohmann::json& last = it->back();
  if (!last.is_object()) return std::nullopt;
  auto delay = last.find("delay");
  if (delay == last.end() || !delay->is_number_integer()) return std::nullopt;
  auto time = last.find("time");
  return std::pair{delay->get<int64_t>(),
                   time != last.end() && time->is_string() ? time->get<std::string>() : "?"};
}

}  // namespace

Result<ClashGroup> DecodeClashGroup(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("now") || !j["now"].is_string()) {
    return Error("Clash API 的节点组应答无效");
  }
  ClashGroup g;
  g.now = j["now"].get<std::string>();
  if (auto test = lastTest(j)) {
    g.nowDelay = test->first;
    g.testedAt = test->second;
  }
  return g;
}

Result<std::map<std::string, int64_t>> DecodeClashDelays(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("proxies") || !j["proxies"].is_object()) {
    return Error("Clash API 的节点列表应答无效");
  }
  std::map<std::string, int64_t> out;
  for (const auto& [tag, proxy] : j["proxies"].items()) {
    if (auto test = lastTest(proxy)) out[tag] = test->first;
  }
  return out;
}

Status ClashGroupRecheck(int64_t port, const std::string& secret, const std::string& group,
                         const std::string& url, std::chrono::milliseconds timeout,
                         StopToken cancel) {
  const auto margin = std::chrono::milliseconds(200);
  const auto coreTimeout = timeout > 2 * margin ? timeout - margin : timeout;
  const std::string path = fmt::format("/group/{}/delay?timeout={}&url={}", PercentEncode(group),
                                       coreTimeout.count(), PercentEncode(url));
  constexpr size_t kMaxBody = 4 * 1024 * 1024;
  auto reply = ClashGet(port, path, secret, timeout, kMaxBody, std::move(cancel));
  if (!reply.ok()) return reply.error();
  if (reply->Status != 200) return Error(fmt::format("节点组测速失败：HTTP {}", reply->Status));
  return Status::Ok();
}

}  // namespace korvale
