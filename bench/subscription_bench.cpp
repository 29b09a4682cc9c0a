// Decoding speed and peak memory of ParseSubscription on generated bodies: an
// 8 MiB plain list of mixed Trojan/VLESS links, one of all six protocols, the same list as wrapped
// base64, a Clash YAML of 20,000 block entries, and one of 20,000 flow
// entries (one per line, nested options in flow style, as converters write
// them), and one of 20,000 flow entries of all six types. The counter
// "peak_x_body"
// is the most heap in use during one decode, as a multiple of the body size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/subscription.h"

// Heap accounting for the peak counter.
namespace {
std::atomic<bool> g_tracking{false};  // on only for the one untimed measuring run
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  if (!g_tracking.load(std::memory_order_relaxed)) return p;
  const int64_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
// Not inlined into the replaced operator delete: GCC would then see free()
// called on what it takes for a pointer from operator new and warn, although
// our operator new takes its memory from malloc.
[[gnu::noinline]] void Untrack(void* p) {
  if (p == nullptr) return;
  if (g_tracking.load(std::memory_order_relaxed)) g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Track(std::malloc(n)); }
void* operator new[](size_t n) { return Track(std::malloc(n)); }
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); }

namespace korvale {
namespace {

constexpr size_t kBodySize = 8 * 1024 * 1024;

// Names as providers write them: flag, place, number, line type.
const char* kPlaces[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇰🇷 韩国",
                         "🇬🇧 英国", "🇩🇪 德国", "US",      "JP-Tokyo",  "HK",      "Auto"};
const char* kLines[] = {"IPLC", "IEPL", "BGP", "中转", "直连", "x2"};

std::string Name(std::mt19937& rng, int i) {
  return std::string(kPlaces[rng() % std::size(kPlaces)]) + " " + std::to_string(i % 100) + " | " +
         kLines[rng() % std::size(kLines)];
}

std::string Uuid(std::mt19937& rng) {
  static const char* hex = "0123456789abcdef";
  std::string u;
  for (int k = 0; k < 36; ++k)
    u += (k == 8 || k == 13 || k == 18 || k == 23) ? '-' : hex[rng() % 16];
  return u;
}

// About 55,000 links in 8 MiB.
const std::string& PlainList() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string out;
    for (int i = 0; out.size() < kBodySize; ++i) {
      const std::string host = "n" + std::to_string(i) + ".edge.net";
      const std::string name = Name(rng, i);
      // Half the names percent-encoded, half raw UTF-8, as providers differ.
      const std::string fragment = i % 2 ? PercentEncode(name) : name;
      std::string link;
      switch (i % 4) {
        case 0:
          link = "trojan://" + Uuid(rng) + "@" + host + ":443?sni=" + host + "&allowInsecure=0#" +
                 fragment;
          break;
        case 1:
          link = "trojan://" + Uuid(rng).substr(0, 16) + "@" + host +
                 ":8443?type=ws&path=%2Fws&host=" + host + "#" + fragment;
          break;
        case 2:
          link = "vless://" + Uuid(rng) + "@" + host +
                 ":443?security=reality&sni=www.example.com&fp=chrome&pbk="
                 "gE3IsJzUMvBKMqDsg8o6OAVTk2GIJw_W_19VhT9_f0Q&sid=6ba8"
                 "&flow=xtls-rprx-vision#" +
                 fragment;
          break;
        default:
          link = "vless://" + Uuid(rng) + "@" + host +
                 ":443?security=tls&type=grpc&serviceName=grpc#" + fragment;
      }
      out += link + "\n";
    }
    out.resize(kBodySize);
    return out;
  }();
  return text;
}

// About 45,000 links of all six schemes in 8 MiB, in the shares a
// provider's list has them: Trojan and VLESS, Shadowsocks (SIP002 in base64,
// a 2022 key percent-encoded, an obfs plugin), VMess (base64 JSON),
// Hysteria2 (salamander, a port range) and TUIC.
const std::string& MixedProtocolList() {
  static const std::string text = [] {
    std::mt19937 rng(13);
    std::string out;
    for (int i = 0; out.size() < kBodySize; ++i) {
      const std::string host = "n" + std::to_string(i) + ".edge.net";
      const std::string name = Name(rng, i);
      const std::string fragment = i % 2 ? PercentEncode(name) : name;
      std::string link;
      switch (i % 8) {
        case 0:
          link = "trojan://" + Uuid(rng) + "@" + host + ":443?sni=" + host + "#" + fragment;
          break;
        case 1:
          link = "vless://" + Uuid(rng) + "@" + host +
                 ":443?security=reality&sni=www.example.com&fp=chrome&pbk="
                 "gE3IsJzUMvBKMqDsg8o6OAVTk2GIJw_W_19VhT9_f0Q&sid=6ba8"
                 "&flow=xtls-rprx-vision#" +
                 fragment;
          break;
        case 2:
          link = "ss://" + base64Encode("aes-256-gcm:" + Uuid(rng).substr(0, 16)) + "@" + host +
                 ":8388#" + fragment;
          break;
        case 3:
          link = "ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0ODw%3D%3D@" + host +
                 ":8443/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.bing.com#" + fragment;
          break;
        case 4:
        case 5:
          link = "vmess://" +
                 base64Encode(R"({"v": "2", "ps": ")" + name + R"(", "add": ")" + host +
                              R"(", "port": "443", "id": ")" + Uuid(rng) +
                              R"(", "aid": "0", "scy": "auto", "net": "ws",)"
                              R"( "type": "none", "host": "cdn.example.net",)"
                              R"( "path": "/ray", "tls": "tls", "sni": "cdn.example.net"})");
          break;
        case 6:
          link = "hysteria2://" + Uuid(rng) + "@" + host + ":443,20000-30000/?sni=" + host +
                 "&obfs=salamander&obfs-password=cry_me_a_r1ver&insecure=0#" + fragment;
          break;
        default:
          link = "tuic://" + Uuid(rng) + ":" + Uuid(rng).substr(0, 12) + "@" + host +
                 ":443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=" + host + "#" +
                 fragment;
      }
      out += link + "\n";
    }
    out.resize(kBodySize);
    return out;
  }();
  return text;
}

const std::string& Base64List() {
  static const std::string text = [] {
    const std::string b64 = base64Encode(PlainList());
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\n";
    return out;
  }();
  return text;
}

const std::string& ClashYAML() {
  static const std::string text = [] {
    std::mt19937 rng(9);
    std::string out = "mixed-port: 7890\nallow-lan: false\nproxies:\n";
    for (int i = 0; i < 20000; ++i) {
      const std::string host = "n" + std::to_string(i) + ".edge-provider.net";
      out += "  - name: \"" + Name(rng, i) + "\"\n";
      if (i % 2) {
        out += "    type: trojan\n    server: " + host +
               "\n    port: 443\n    password: " + Uuid(rng) + "\n    udp: true\n    sni: " + host +
               "\n    skip-cert-verify: false\n    network: ws\n    ws-opts:\n      path: /ws\n"
               "      headers:\n        Host: " +
               host + "\n";
      } else {
        out +=
            "    type: vless\n    server: " + host + "\n    port: 443\n    uuid: " + Uuid(rng) +
            "\n    udp: true\n    tls: true\n    flow: xtls-rprx-vision\n    servername: "
            "www.example.com\n    client-fingerprint: chrome\n    reality-opts:\n"
            "      public-key: gE3IsJzUMvBKMqDsg8o6OAVTk2GIJw_W_19VhT9_f0Q\n      short-id: 6ba8\n";
      }
    }
    out += "proxy-groups:\n  - name: PROXY\n    type: select\nrules:\n  - MATCH,PROXY\n";
    return out;
  }();
  return text;
}

const std::string& ClashFlowYAML() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    std::string out = "port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < 20000; ++i) {
      const std::string host = "n" + std::to_string(i) + ".edge-provider.net";
      out += "  - {name: \"" + Name(rng, i) + "\", server: " + host + ", port: 443, ";
      switch (i % 4) {
        case 0:
          out += "type: trojan, password: " + Uuid(rng) + ", udp: true, sni: " + host +
                 ", skip-cert-verify: false, alpn: [h2, http/1.1]}\n";
          break;
        case 1:
          out += "type: vless, uuid: " + Uuid(rng) +
                 ", udp: true, tls: true, network: ws, servername: cdn.example.net, "
                 "ws-opts: {path: \"/vl?ed=2048\", headers: {Host: cdn.example.net}}, "
                 "client-fingerprint: chrome}\n";
          break;
        case 2:
          out += "type: vless, uuid: " + Uuid(rng) +
                 ", udp: true, tls: true, flow: xtls-rprx-vision, servername: www.example.com, "
                 "reality-opts: {public-key: gE3IsJzUMvBKMqDsg8o6OAVTk2GIJw_W_19VhT9_f0Q, "
                 "short-id: 6ba85179e30d4fc2}, "
                 "client-fingerprint: chrome}\n";
          break;
        default:
          out += "type: vless, uuid: " + Uuid(rng) +
                 ", udp: true, tls: true, network: grpc, grpc-opts: {grpc-service-name: "
                 "mygrpc}, servername: " +
                 host + "}\n";
      }
    }
    out +=
        "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n"
        "  - MATCH,PROXY\n";
    return out;
  }();
  return text;
}

// 20,000 flow entries of all six types, one per line, as converters write
// them: the Clash form of MixedProtocolList.
const std::string& ClashSixProtocolFlowYAML() {
  static const std::string text = [] {
    std::mt19937 rng(17);
    std::string out = "port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < 20000; ++i) {
      const std::string host = "n" + std::to_string(i) + ".edge-provider.net";
      out += "  - {name: \"" + Name(rng, i) + "\", server: " + host + ", ";
      switch (i % 6) {
        case 0:
          out += "port: 443, type: trojan, password: " + Uuid(rng) + ", udp: true, sni: " + host +
                 ", alpn: [h2, http/1.1]}\n";
          break;
        case 1:
          out += "port: 443, type: vless, uuid: " + Uuid(rng) +
                 ", tls: true, flow: xtls-rprx-vision, servername: www.example.com, "
                 "reality-opts: {public-key: gE3IsJzUMvBKMqDsg8o6OAVTk2GIJw_W_19VhT9_f0Q, "
                 "short-id: 6ba85179e30d4fc2}, "
                 "client-fingerprint: chrome}\n";
          break;
        case 2:
          out += "port: 8388, type: ss, cipher: aes-256-gcm, password: " + Uuid(rng).substr(0, 16) +
                 ", udp: true, plugin: obfs, plugin-opts: {mode: http, host: www.bing.com}}\n";
          break;
        case 3:
          out += "port: 443, type: vmess, uuid: " + Uuid(rng) +
                 ", alterId: 0, cipher: auto, tls: true, network: ws, servername: cdn.example.net, "
                 "ws-opts: {path: /ray, headers: {Host: cdn.example.net}}}\n";
          break;
        case 4:
          out += "port: 443, type: hysteria2, password: " + Uuid(rng) +
                 ", ports: 20000-30000, obfs: salamander, obfs-password: cry_me_a_r1ver, sni: " +
                 host + ", up: 30 Mbps, down: 200 Mbps}\n";
          break;
        default:
          out += "port: 443, type: tuic, uuid: " + Uuid(rng) +
                 ", password: " + Uuid(rng).substr(0, 12) +
                 ", congestion-controller: bbr, udp-relay-mode: native, alpn: [h3], sni: " + host +
                 "}\n";
      }
    }
    out +=
        "proxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n"
        "  - MATCH,PROXY\n";
    return out;
  }();
  return text;
}

// The most heap in use during one decode of `body`, beyond what was in use
// before. Memory freed during the run that was allocated before it would
// count negatively, so the run starts from a quiet heap.
int64_t PeakHeap(const std::string& body) {
  g_live.store(0);
  g_peak.store(0);
  g_tracking.store(true);
  {
    auto r = ParseSubscription(body, nullptr);
    benchmark::DoNotOptimize(r);
  }
  g_tracking.store(false);
  return g_peak.load();
}

void Decode(benchmark::State& state, const std::string& body) {
  size_t nodes = 0;
  for (auto _ : state) {
    auto r = ParseSubscription(body, nullptr);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    nodes = r->Nodes.size();
    benchmark::DoNotOptimize(r);
    // Freeing tens of thousands of nodes is the caller's work, not decoding.
    state.PauseTiming();
    { auto done = std::move(r); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1024 * 1024);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_x_body"] =
      static_cast<double>(PeakHeap(body)) / static_cast<double>(body.size());
}

void BM_PlainList(benchmark::State& s) { Decode(s, PlainList()); }
void BM_Base64List(benchmark::State& s) { Decode(s, Base64List()); }
void BM_ClashYAML(benchmark::State& s) { Decode(s, ClashYAML()); }
void BM_ClashFlowYAML(benchmark::State& s) { Decode(s, ClashFlowYAML()); }
void BM_MixedProtocolList(benchmark::State& s) { Decode(s, MixedProtocolList()); }
void BM_ClashSixProtocolFlowYAML(benchmark::State& s) { Decode(s, ClashSixProtocolFlowYAML()); }

void BM_RegionOf(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(Name(rng, i));
  for (auto _ : state) {
    for (const std::string& n : names) benchmark::DoNotOptimize(regionOf(n));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}

BENCHMARK(BM_PlainList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashFlowYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedProtocolList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClashSixProtocolFlowYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionOf);

}  // namespace
}  // namespace korvale

BENCHMARK_MAIN();
