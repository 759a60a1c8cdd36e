// ML-KEM-1024 key generation, encapsulation and decapsulation, each with fresh
// randomness as the service and the relay use them.
#include "crypto/mlkem1024.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace tindrell::crypto;

MlKem1024 must_generate() {
  auto key = MlKem1024::generate(system_random());
  if (!key) std::abort();
  return std::move(key).value();
}

void BM_MlKem1024_KeyGen(benchmark::State &state) {
  for (auto _ : state) {
    auto key = MlKem1024::generate(system_random());
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MlKem1024_Encapsulate(benchmark::State &state) {
  MlKem1024 key = must_generate();
  for (auto _ : state) {
    auto enc = mlkem1024_encapsulate(key.encapsulation_key(), system_random());
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MlKem1024_Decapsulate(benchmark::State &state) {
  MlKem1024 key = must_generate();
  auto enc = mlkem1024_encapsulate(key.encapsulation_key(), system_random());
  if (!enc) std::abort();
  for (auto _ : state) {
    auto secret = key.decapsulate(enc->ciphertext);
    benchmark::DoNotOptimize(secret);
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time, as the comparison script measures the other implementation.
BENCHMARK(BM_MlKem1024_KeyGen)->UseRealTime();
BENCHMARK(BM_MlKem1024_Encapsulate)->UseRealTime();
BENCHMARK(BM_MlKem1024_Decapsulate)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
