// The GUI thread's share of a completing press: the update step that records the score and
// returns the record to save, then handing that save to the task runtime; and the share of the
// save's end, when the lists it stored move into the state. With 0 and 100 000 stored scores;
// the insertion alone for comparison.
#include "bench_support.hpp"
#include "game/leaderboard.hpp"
#include "game/rules.hpp"
#include "game/startup.hpp"
#include "settings/data_paths.hpp"
#include "game/update.hpp"
#include "runtime/task_runtime.hpp"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <malloc.h>
#include <map>
#include <sys/resource.h>

namespace {

using namespace mivora;
using Clock = std::chrono::steady_clock;

// A 3×3 game whose presses 1 to 8 were made, with `count` stored scores.
const AppState& nearly_done(std::int64_t count, const Environment& env) {
    static std::map<std::int64_t, AppState> states;
    auto [at, fresh] = states.try_emplace(count);
    if (fresh) {
        UserConfig config = bench::config_with_scores(count);
        config.grid_size = GridSize::Size3x3;
        at->second = initial_state(program_version, std::move(config), env);
        for (std::uint8_t k = 1; k <= 8; ++k)
            update(at->second, msg::CellPressed{k}, env);
    }
    return at->second;
}

// Minor page faults of the process so far: fresh memory the copy touches costs one each page.
long page_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Times one iteration and counts the page faults it took.
class Timed {
public:
    explicit Timed(benchmark::State& state) : state_(state) {}
    void begin() {
        faults_ = page_faults();
        from_ = Clock::now();
    }
    void end() {
        const auto to = Clock::now();
        total_faults_ += page_faults() - faults_;
        state_.SetIterationTime(std::chrono::duration<double>(to - from_).count());
    }
    ~Timed() {
        state_.counters["faults"] =
            benchmark::Counter(double(total_faults_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    Clock::time_point from_;
    long faults_ = 0;
    long total_faults_ = 0;
};

// The second argument 1 keeps freed memory in the process (no trimming, no separate mappings for
// large blocks), so that copies land on pages already mapped. glibc cannot be set back, so these
// runs come last.
void heap_of(benchmark::State& state) {
    if (state.range(1) == 0) return;
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

// A copy of the state. The lists grow by doubling in the program, so only one game in many pays
// for a larger block; room for this game's record is made here.
AppState owned_copy(const AppState& base) {
    AppState game = base;
    for (GridSize size : all_grid_sizes) {
        auto& scores = game.config.scores(size);
        scores.reserve(scores.size() + 1);
    }
    return game;
}

// update() alone; the fresh copy of the state and the returned effects' destruction are outside
// the timed part.
void BM_CompletingPress(benchmark::State& state) {
    const Environment env = bench::steady_environment();
    const AppState& base = nearly_done(state.range(0), env);
    heap_of(state);
    Timed timed(state);
    for (auto _ : state) {
        AppState game = owned_copy(base);
        timed.begin();
        Effects effects = update(game, msg::CellPressed{9}, env);
        timed.end();
        benchmark::DoNotOptimize(effects);
        if (!game.completed || effects.size() != 2)
            state.SkipWithError("the press did not complete");
    }
}

// update() and handing its effects to the task runtime, as Program::dispatch does. The save it
// starts runs on the runtime's thread and is waited for outside the timed part.
void BM_CompletingPressAndStart(benchmark::State& state) {
    bench::ConfigHome home;
    const Environment env = bench::steady_environment();
    const AppState& base = nearly_done(state.range(0), env);
    TaskRuntime runtime([](const std::string&) -> std::expected<void, std::string> { return {}; },
                        [](const Message&) {});
    heap_of(state);
    Timed timed(state);
    for (auto _ : state) {
        AppState game = owned_copy(base);
        timed.begin();
        runtime.start(update(game, msg::CellPressed{9}, env));
        timed.end();
        runtime.wait_for_saves();
        QCoreApplication::processEvents();
    }
}

// The end of a completed game's save: the message carrying the stored configuration is handed
// to the update step, whose lists replace the state's.
void BM_ScoreSaved(benchmark::State& state) {
    const Environment env = bench::steady_environment();
    const AppState& base = nearly_done(state.range(0), env);
    heap_of(state);
    Timed timed(state);
    for (auto _ : state) {
        AppState game = base;
        Message saved = msg::ScoreSaved{base.config};
        timed.begin();
        Effects effects = update(game, std::move(saved), env);
        timed.end();
        benchmark::DoNotOptimize(effects);
    }
}

// Recording the score (insertion into its sorted list, the order check of the other three).
void BM_RecordScore(benchmark::State& state) {
    const Environment env = bench::steady_environment();
    const AppState& base = nearly_done(state.range(0), env);
    heap_of(state);
    Timed timed(state);
    for (auto _ : state) {
        UserConfig config = owned_copy(base).config;
        timed.begin();
        record_score(config, GridSize::Size3x3, {{9, 0}, {1'800'000'000, 0}});
        timed.end();
        benchmark::DoNotOptimize(config);
    }
}

// The 100 000-score runs copy a large state outside the timed part of every iteration, and the
// runtime's runs wait for each save to reach the disk: fixed counts keep them short.
void add(const char* name, void (*run)(benchmark::State&), std::int64_t count, std::int64_t warm,
         int large_iterations) {
    auto* added = benchmark::RegisterBenchmark(name, run)
                      ->Args({count, warm})
                      ->UseManualTime()
                      ->Unit(benchmark::kMicrosecond);
    if (count > 0) added->Iterations(large_iterations);
}

const bool registered = [] {
    for (std::int64_t warm : {0, 1})
        for (std::int64_t count : {0, 100'000}) {
            add("update_completing_press", BM_CompletingPress, count, warm, 50);
            add("update_and_runtime_start", BM_CompletingPressAndStart, count, warm, 20);
            add("update_score_saved", BM_ScoreSaved, count, warm, 50);
            add("record_score", BM_RecordScore, count, warm, 50);
        }
    return true;
}();

} // namespace

int main(int argc, char** argv) {
    // The task runtime hands its messages back through the Qt event queue.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
