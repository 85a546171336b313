#pragma once

// The private sound server's processes, which tests/sound/pipewire_session.sh lists in
// MIVORA_PIPEWIRE_PIDS, and stalls of them as a machine that hangs a moment makes.

#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace mivora::testing {

inline std::vector<pid_t> server_processes() {
    std::vector<pid_t> pids;
    const char* listed = std::getenv("MIVORA_PIPEWIRE_PIDS");
    std::istringstream in(listed ? listed : "");
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Stops the server for `stall`, then lets it go on.
inline void stall_server(const std::vector<pid_t>& pids, std::chrono::milliseconds stall) {
    for (const pid_t pid : pids)
        ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(stall);
    for (const pid_t pid : pids)
        ::kill(pid, SIGCONT);
}

// Five stalls of 300 ms, each 100 ms into `long_effect`; then five plays of `long_effect`, each
// once the player is quiet, so that all play on the stream that took the stalls (the first one at
// rest) and keep it running several times as long as it needs to unlearn them. (Ten short presses
// 300 ms apart, whatever played, left it too little: with two cores busy, 2 runs in 10 joined an
// effect behind a lead still long from the stalls.) Then until the player is quiet.
template <typename Player>
void five_stalls_during_play(Player& player, const std::vector<pid_t>& pids,
                             const std::string& long_effect) {
    using namespace std::chrono_literals;
    for (int stall = 0; stall < 5; ++stall) {
        player.wait_until_quiet();
        (void)player.play(long_effect);
        std::this_thread::sleep_for(100ms);
        stall_server(pids, 300ms);
        std::this_thread::sleep_for(200ms);
    }
    for (int play = 0; play < 5; ++play) {
        player.wait_until_quiet();
        (void)player.play(long_effect);
    }
    player.wait_until_quiet();
}

} // namespace mivora::testing
