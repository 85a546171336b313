// A completed game's save from the request to the file on disk: it resolves the data paths, takes
// the lock, reloads the stored file, adds the record, builds the text, writes a temporary file,
// syncs it and renames it over the configuration file. With 0, 10 000 and 100 000 stored scores.
#include "bench_support.hpp"
#include "game/leaderboard.hpp"
#include "settings/data_paths.hpp"
#include "settings/save_config.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace mivora;

void BM_StoreScore(benchmark::State& state) {
    bench::ConfigHome home;
    std::string notes;
    const auto paths = resolve_data_paths(notes);
    if (!paths || !save_config(bench::config_with_scores(state.range(0)), paths->config_file)) {
        state.SkipWithError("cannot write the starting file");
        return;
    }
    const Score record{{42, 0}, {1'800'000'000, 0}};
    for (auto _ : state) {
        auto saved = store_change(
            [&](UserConfig& config) { record_score_once(config, GridSize::Size4x4, record); }, notes);
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
    }
}

BENCHMARK(BM_StoreScore)
    ->Name("store_score")
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
