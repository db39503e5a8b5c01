// Reading a 1 MiB welcome of about 5,000 Points: the strict reader (parse and typed read) against
// a plain nlohmann parse of the same text.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/control.hpp"

namespace {

// Times three readings of one text: into a typed message, through the strict parser alone, and
// through nlohmann. The text is built on the first call and kept in a static, and each benchmark
// fetches it before its loop, so building it is never timed. All three report bytes from the same
// length, which makes their rates directly comparable.
const std::string& welcome_text() {
  static const std::string text = [] {
    using orvel::common::PointInfo;
    using orvel::common::ServerMessage;
    ServerMessage::Welcome w;
    w.me = PointInfo{1, "Front desk", true, true, "26.344.4"};
    w.organization = "Acme Logistics Ltd.";
    w.udp_port = 3479;
    w.release = "26.350.0";
    for (std::uint32_t i = 0; i < 5000; ++i) {
      // Ids stay distinct and nine digits long: i = 4999 gives 139587081. Each name carries quotes
      // that JSON must escape and a non-ASCII dash, and every fourth entry, starting with i = 0,
      // lacks the last field, so the absent case is read too.
      w.points.push_back(PointInfo{100000000u + i * 7919u,
                                   fmt::format("Workstation {:05} \"north\" wing, floor {} — accounts payable and "
                                               "receivable, shared desk by the window, east side, near the stairs",
                                               i, i % 9),
                                   i % 3 != 0, i % 50 == 0,
                                   i % 4 == 0 ? std::nullopt : std::optional<std::string>("26.344.4")});
    }
    return ServerMessage{std::move(w)}.to_json();
  }();
  return text;
}

void BM_StrictServerMessage(benchmark::State& state) {
  const std::string& text = welcome_text();
  for (auto _ : state) {
    auto m = orvel::common::ServerMessage::from_json(text);
    // A refusal has to be reported, or an early exit would pass for a fast read.
    if (!m) state.SkipWithError("refused");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The length follows from the entries, so the real size is shown beside the rate.
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_StrictParseOnly(benchmark::State& state) {
  const std::string& text = welcome_text();
  for (auto _ : state) {
    // Stops before the typed read, so the gap to BM_StrictServerMessage is roughly what filling
    // the message costs.
    auto v = orvel::common::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PlainNlohmannParse(benchmark::State& state) {
  const std::string& text = welcome_text();
  for (auto _ : state) {
    // Malformed text would throw here, so there is no result to test.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_StrictServerMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
