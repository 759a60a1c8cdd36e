// The country list built from a relay list, as every refresh, connect and
// latency sweep does under the state lock: at the size of a real list, at
// the most relays kept, and at ten times that; each with one relay per
// country (a hostile list) and four.
#include "main/refresh.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tindrell;

// `count` relays over `count / per_country` countries, half of them
// measured. One relay per country is a hostile list's worst case.
api::Relays relays_of(std::size_t count, std::size_t per_country, std::map<std::string, std::uint32_t> &latency) {
  api::Relays relays;
  for (std::size_t i = 0; i < count; ++i) {
    std::string country = "C" + std::to_string(i / per_country);
    std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    relays.relays.push_back(
        api::Relay{"r" + std::to_string(i), country, "Country " + country, "City", host, 51820, "k", i % 3 != 0});
    if (i % 2 == 0) latency[host] = static_cast<std::uint32_t>(10 + i % 90);
  }
  return relays;
}

void BM_BuildCountryList(benchmark::State &state) {
  std::map<std::string, std::uint32_t> latency;
  api::Relays relays =
      relays_of(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)), latency);
  for (auto _ : state) {
    auto countries = daemon::build_country_list(relays, latency);
    benchmark::DoNotOptimize(countries);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildCountryList)
    ->ArgsProduct({{700, 4000, 40000}, {1, 4}})
    ->ArgNames({"relays", "per_country"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
