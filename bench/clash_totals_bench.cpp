// Reading the two counters of a "/connections" answer, which the engine does
// once a second while connected. The answer lists every open connection; a
// browser keeps a few hundred open. Compares building the whole document
// (what a plain parse does) with DecodeClashTotals, which skips it.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/link/clash_api.h"

namespace {

// An answer shaped like the core's, with `n` connections.
std::string connectionsAnswer(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (i) list += ',';
    list += fmt::format(
        R"({{"id":"{:08x}-1c2d-4e5f-8a9b-0c1d2e3f4a5b","metadata":{{"network":"tcp","type":"mixed",)"
        R"("sourceIP":"127.0.0.1","destinationIP":"198.19.0.{}","sourcePort":"{}",)"
        R"("destinationPort":"443","host":"site{}.example.com","dnsMode":"normal",)"
        R"("processPath":"","sniffHost":""}},"upload":{},"download":{},)"
        R"("start":"2026-12-18T11:00:00.123456789Z","chains":["proxy"],"rule":"final",)"
        R"("rulePayload":""}})",
        i, i % 250, 40000 + i, i, 1000 + i, 50000 + i);
  }
  return fmt::format(R"({{"downloadTotal":123456789,"uploadTotal":98765,"connections":[{}],)"
                     R"("memory":41234567}})",
                     list);
}

void BM_WholeDocument(benchmark::State& state) {
  const std::string body = connectionsAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    benchmark::DoNotOptimize(j.find("uploadTotal")->get<int64_t>());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WholeDocument)->Arg(0)->Arg(50)->Arg(500);

void BM_DecodeClashTotals(benchmark::State& state) {
  const std::string body = connectionsAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto totals = korvale::DecodeClashTotals(body);
    benchmark::DoNotOptimize(totals->uploadTotal);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeClashTotals)->Arg(0)->Arg(50)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
