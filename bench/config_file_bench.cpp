// Reading and writing the configuration file, each beside its floor: the bare TOML parse for
// reading, naive string appends of the same text for writing. Counters give the time per score.
#include "bench_support.hpp"
#include "settings/config_file.hpp"
#include "settings/toml.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace {

using namespace mivora;

// The same text as the writer's, put together the obvious way: no reserve, no escaping.
std::string naive_text(const UserConfig& config) {
    std::string text;
    text += "right_sound_file = \"" + config.right_sound_file + "\"\n";
    text += "wrong_sound_file = \"" + config.wrong_sound_file + "\"\n";
    text += "failed_sound_file = \"" + config.failed_sound_file + "\"\n";
    text += "success_sound_file = \"" + config.success_sound_file + "\"\n";
    text += std::string("grid_size = \"") + grid_size_name(config.grid_size) + "\"\n";
    text += std::string("theme = \"") + theme_name(config.theme) + "\"\n";
    for (GridSize size : all_grid_sizes)
        if (config.scores(size).empty()) text += std::string(scores_key(size)) + " = []\n";
    for (GridSize size : all_grid_sizes) {
        const std::string key = scores_key(size);
        for (const Score& score : config.scores(size)) {
            text += "\n[[" + key + "]]\n";
            text += "\n[" + key + ".duration]\n";
            text += "secs = " + std::to_string(score.duration.secs) + "\n";
            text += "nanos = " + std::to_string(score.duration.nanos) + "\n";
            text += "\n[" + key + ".time]\n";
            text += "secs_since_epoch = " + std::to_string(score.time.secs_since_epoch) + "\n";
            text += "nanos_since_epoch = " + std::to_string(score.time.nanos_since_epoch) + "\n";
        }
    }
    return text;
}

struct Sample {
    UserConfig config;
    std::string text;
};

// Built once per size and shared by every benchmark of that size.
const Sample& sample(std::int64_t count) {
    static std::map<std::int64_t, Sample> samples;
    auto [at, fresh] = samples.try_emplace(count);
    if (fresh) {
        at->second.config = bench::config_with_scores(count);
        // A path that needs escaping and is not ASCII, as a user's own sound may be.
        at->second.config.right_sound_file = "/home/player/.local/share/mivora/sounds/叮.wav";
        at->second.text = config_to_toml(at->second.config).value();
    }
    return at->second;
}

void per_score(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["per_score"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_LoadConfig(benchmark::State& state) {
    const Sample& data = sample(state.range(0));
    bench::ConfigHome dir;
    const std::string file = dir.path() / "config.toml";
    std::ofstream(file, std::ios::binary) << data.text;
    for (auto _ : state) {
        auto config = load_config(file, "/opt/mivora/sound/");
        if (!config || *config != data.config) {
            state.SkipWithError("the file did not load back to its record");
            break;
        }
        benchmark::DoNotOptimize(config);
    }
    per_score(state);
}

void BM_BareTomlParse(benchmark::State& state) {
    const Sample& data = sample(state.range(0));
    for (auto _ : state) {
        toml::table table = toml::parse(data.text);
        benchmark::DoNotOptimize(table);
    }
    per_score(state);
}

void BM_ConfigToToml(benchmark::State& state) {
    const Sample& data = sample(state.range(0));
    for (auto _ : state) {
        auto text = config_to_toml(data.config);
        benchmark::DoNotOptimize(text);
    }
    per_score(state);
}

void BM_NaiveStringAppends(benchmark::State& state) {
    const Sample& data = sample(state.range(0));
    if (naive_text(data.config) != data.text) {
        state.SkipWithError("the naive text differs from the writer's");
        return;
    }
    for (auto _ : state) {
        std::string text = naive_text(data.config);
        benchmark::DoNotOptimize(text);
    }
    per_score(state);
}

// Grouped by size so that each measurement sits beside its floor.
const bool registered = [] {
    for (std::int64_t count : {10, 1'000, 10'000, 100'000}) {
        benchmark::RegisterBenchmark("load_config", BM_LoadConfig)->Arg(count);
        benchmark::RegisterBenchmark("toml::parse", BM_BareTomlParse)->Arg(count);
        benchmark::RegisterBenchmark("config_to_toml", BM_ConfigToToml)->Arg(count);
        benchmark::RegisterBenchmark("naive_appends", BM_NaiveStringAppends)->Arg(count);
    }
    return true;
}();

} // namespace
