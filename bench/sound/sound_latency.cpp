// Times the sound effects, by hand: from play_sound_file being called to the first frames
// handed to ALSA, median of many runs, for the first job of a process and for later ones;
// and the resident memory one playing job adds. Plays into ALSA's file plugin over the null
// device, configured here, so no sound card is needed.
//   sound_latency            run everything and print the figures
//   sound_latency --first FILE preload|demand   one first job (used by the above)

#include "sound/playback_clock.hpp"
#include "sound/player.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int runs = 50;

// VmRSS or VmHWM of this process, in KiB.
long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// Starts peak resident memory afresh from the current figure.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Job {
    double ms = 0;      // call to first frames handed to ALSA
    long extra_kib = 0; // peak resident memory during the job above that before it
};

Job timed_play(const std::string& path) {
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto start = Clock::now().time_since_epoch().count();
    auto played = mivora::play_sound_file(path);
    if (!played) {
        std::fprintf(stderr, "%s\n", played.error().c_str());
        std::exit(1);
    }
    const auto first = mivora::sound::first_write_time.load();
    const std::chrono::duration<double, std::milli> taken{Clock::duration(first - start)};
    return {taken.count(), status_kib("VmHWM") - before};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first job of a fresh process, after the front end's background preload or without it.
int first_job(const std::string& path, bool preload) {
    const long at_start = status_kib("VmRSS");
    if (preload) {
        std::thread(mivora::preload_decoder).join();
        // The front end preloads after its first paint; the first press comes later still.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long module_kib = status_kib("VmRSS") - at_start;
    const Job job = timed_play(path);
    std::printf("%f %ld %ld\n", job.ms, job.extra_kib, module_kib);
    return 0;
}

struct FirstJobs {
    double ms;
    long extra_kib;
    long module_kib;
};

FirstJobs first_jobs(const std::string& path, bool preload) {
    std::vector<double> ms;
    std::vector<long> extra, module;
    std::string command = "'";
    command += std::filesystem::read_symlink("/proc/self/exe").string();
    command += "' --first '" + path + "' " + (preload ? "preload" : "demand");
    for (int i = 0; i < runs; ++i) {
        FILE* child = ::popen(command.c_str(), "r");
        double taken = 0;
        long kib = 0, module_kib = 0;
        if (!child || std::fscanf(child, "%lf %ld %ld", &taken, &kib, &module_kib) != 3) {
            std::fprintf(stderr, "the child failed\n");
            std::exit(1);
        }
        ::pclose(child);
        ms.push_back(taken);
        extra.push_back(kib);
        module.push_back(module_kib);
    }
    return {median(ms), median(extra), median(module)};
}

Job later_jobs(const std::string& path) {
    mivora::preload_decoder();
    (void)timed_play(path);
    std::vector<double> ms;
    std::vector<long> extra;
    for (int i = 0; i < runs; ++i) {
        const Job job = timed_play(path);
        ms.push_back(job.ms);
        extra.push_back(job.extra_kib);
    }
    return {median(ms), median(extra)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--first")
        return first_job(argv[2], std::string(argv[3]) == "preload");

    char folder[] = "/tmp/mivora-latency-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string config = std::string(folder) + "/asound.conf";
    const std::string capture = std::string(folder) + "/capture.raw";
    std::ofstream(config) << "pcm.!default { type plug slave { pcm { type file slave.pcm "
                             "{ type null } file \""
                          << capture << "\" format \"raw\" } format S16_LE rate 48000 "
                          << "channels 2 } }\n";
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);

    std::printf("median of %d runs; time from the call to the first frames handed to ALSA\n", runs);
    for (const std::string path : {SOUND_ASSETS_DIR "/right_sound.wav", BENCH_MP3}) {
        const auto preloaded = first_jobs(path, true);
        const auto demand = first_jobs(path, false);
        const auto later = later_jobs(path);
        std::printf("%s\n", path.c_str());
        std::printf("  first job, decoder preloaded  %7.3f ms   +%ld KiB resident\n", preloaded.ms,
                    preloaded.extra_kib);
        std::printf("  first job, loaded on demand   %7.3f ms   +%ld KiB resident\n", demand.ms,
                    demand.extra_kib);
        std::printf("  later jobs                    %7.3f ms   +%ld KiB resident\n", later.ms,
                    later.extra_kib);
        std::printf("  preloading the decoder module              +%ld KiB resident\n",
                    preloaded.module_kib);
    }
    std::remove(capture.c_str());
    std::remove(config.c_str());
    ::rmdir(folder);
    return 0;
}
