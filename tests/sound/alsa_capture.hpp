#pragma once

// ALSA configurations of the tests' own and a way to run one playback job in a child process
// under one of them. ALSA_CONFIG_PATH replaces the system's whole configuration, so every
// device is defined inline.

#include "support/temp_dir.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mivora::testing {

inline constexpr unsigned capture_rate = 48000;
inline constexpr unsigned capture_channels = 2;

// Everything played ends in `capture_file` as raw S16_LE, 48 kHz, stereo: the plug converts
// whatever the player picks, the file plugin records it, and the null device discards it.
inline std::string capture_config(const std::string& capture_file) {
    return "pcm.!default {\n"
           "  type plug\n"
           "  slave {\n"
           "    pcm {\n"
           "      type file\n"
           "      slave.pcm { type null }\n"
           "      file \"" +
           capture_file +
           "\"\n"
           "      format \"raw\"\n"
           "    }\n"
           "    format S16_LE\n"
           "    rate 48000\n"
           "    channels 2\n"
           "  }\n"
           "}\n";
}

// A system whose default and only device is a sound card that is not there.
inline std::string missing_card_config() {
    return "pcm.!default { type hw card 99 }\n";
}

struct ChildResult {
    int exit_status = -1;
    std::string error_output;
    std::string output;
    std::size_t most_resident_bytes = 0; // its peak resident memory
};

// Runs `program args...` in `folder` with ALSA_CONFIG_PATH=`config`, its standard output and
// error kept in files of that folder.
inline ChildResult run_with_alsa_config(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& config, const TempDir& folder) {
    const std::string err_file = folder / "stderr.txt";
    const std::string out_file = folder / "stdout.txt";
    std::vector<std::string> env_text{"ALSA_CONFIG_PATH=" + config};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
    pid_t pid = 0;
    ChildResult result;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.most_resident_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.error_output = read_file(err_file);
    result.output = read_file(out_file);
    return result;
}

struct Capture {
    std::size_t frames = 0; // from the first sound on
    double rms = 0;         // of those frames' samples, full scale 1.0
};

// What was played from the first sound on: the stream plays silence when it opens (to ready the
// server and learn its cycle), which the capture file keeps, though it is part of no effect.
inline Capture read_capture(const std::string& path) {
    const std::string raw = read_file(path);
    const std::size_t samples = raw.size() / 2;
    const auto sample = [&](std::size_t i) {
        std::int16_t value = 0;
        std::memcpy(&value, raw.data() + 2 * i, 2);
        return value;
    };
    std::size_t first = 0;
    while (first < samples && sample(first) == 0)
        ++first;
    first -= first % capture_channels;
    Capture capture;
    capture.frames = (samples - first) / capture_channels;
    double sum = 0;
    for (std::size_t i = first; i < samples; ++i)
        sum += static_cast<double>(sample(i)) * sample(i);
    if (samples > first)
        capture.rms = std::sqrt(sum / static_cast<double>(samples - first)) / 32768.0;
    return capture;
}

} // namespace mivora::testing
