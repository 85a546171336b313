// From the save request to the file on disk: store_config resolves the data paths, builds the
// text, writes a temporary file, syncs it and renames it over the configuration file.
#include "bench_support.hpp"
#include "settings/save_config.hpp"

#include <benchmark/benchmark.h>
#include <sstream>

namespace {

using namespace mivora;

void BM_StoreConfig(benchmark::State& state) {
    bench::ConfigHome home;
    const UserConfig config = bench::config_with_scores(state.range(0));
    for (auto _ : state) {
        std::ostringstream notes;
        if (auto saved = store_config(config, notes); !saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
    }
}

BENCHMARK(BM_StoreConfig)
    ->Name("store_config")
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
