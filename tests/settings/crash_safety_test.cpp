#include "settings/config_file.hpp"
#include "settings/save_config.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mivora {
namespace {

// Set by CMake: the program that saves in a loop, and one copy of the game finishing games.
const char* storm_program = SAVE_STORM_PROGRAM;
const char* finish_games_program = FINISH_GAMES_PROGRAM;

pid_t start(std::vector<std::string> arguments, int output = -1) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (output >= 0) ::dup2(output, STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

bool is_leftover(const std::filesystem::path& entry) {
    return entry.filename().string().starts_with("config.toml.tmp-");
}

// The saver writes a byte for every save it has completed. Waits for the next one, for as long
// as a slow sanitizer build on a busy machine may need.
bool next_save(int marks) {
    pollfd ready{marks, POLLIN, 0};
    char mark = 0;
    return ::poll(&ready, 1, 60'000) == 1 && ::read(marks, &mark, 1) == 1;
}

// Saves completed but not yet counted when the saver died: the bytes left in the pipe.
std::size_t saves_left_in(int marks) {
    std::size_t count = 0;
    char buffer[256];
    for (ssize_t got; (got = ::read(marks, buffer, sizeof buffer)) > 0;)
        count += std::size_t(got);
    return count;
}

// Kills a saver 200 times, each time at a random point of a save in progress: the test waits
// until two saves have completed, which also tells how long one takes on this machine, then
// kills within the span of one more. After each kill the file must hold a whole record, and
// exactly the saves known to have completed, plus, at most, the one killed after its commit and
// the one the kill before left whole in its temporary file, which the next save takes over.
TEST(CrashSafety, AKilledSaveLeavesTheLastWholeRecord) {
    testing::TempDir dir;
    const std::string file = dir / "config.toml";
    std::mt19937 random(20261216);
    std::size_t last_count = 0;

    for (int kill = 0; kill < 200; ++kill) {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        pid_t child = start({storm_program, file}, pipe[1]);
        ::close(pipe[1]);
        ASSERT_GE(child, 0);
        // A failed assertion below must not leave the saver running.
        const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop_saver(
            &child, [](const pid_t* saver) {
                if (*saver > 0) ::kill(*saver, SIGKILL);
            });

        ASSERT_TRUE(next_save(pipe[0])) << "kill " << kill << ": the saver stopped or saved "
                                        << "nothing in 60 s";
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(next_save(pipe[0])) << "kill " << kill << ": no second save in 60 s";
        const auto one_save = std::chrono::steady_clock::now() - first;
        std::uniform_int_distribution<std::int64_t> within(
            0, std::chrono::duration_cast<std::chrono::microseconds>(one_save).count());
        std::this_thread::sleep_for(std::chrono::microseconds(within(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(std::exchange(child, 0), &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own, status " << status;
        ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
        const std::size_t completed = 2 + saves_left_in(pipe[0]);
        ::close(pipe[0]);

        auto config = load_config(file, "/s/");
        ASSERT_TRUE(config) << "kill " << kill << ": " << config.error();
        const std::size_t n = config->scores_3x3.size();
        ASSERT_GE(n, last_count + completed) << "a completed save was lost at kill " << kill;
        ASSERT_LE(n, last_count + completed + 2) << "kill " << kill;
        ASSERT_EQ(config->grid_size, all_grid_sizes[n % 4]) << "kill " << kill;
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(config->scores_3x3[i].duration.secs, i) << "kill " << kill;
        last_count = n;
    }

    // The next save clears what the killed ones left behind.
    ASSERT_TRUE(change_stored_config(file, "/s/", [](UserConfig&) {}));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(is_leftover(entry.path())) << entry.path();
}

TEST(CrashSafety, SeveralCopiesFinishingGamesAtOnceLoseNoRecord) {
    testing::TempDir dir;
    const std::string file = dir / "config.toml";
    constexpr int copies = 4, games = 60;
    std::vector<pid_t> children;
    for (int copy = 0; copy < copies; ++copy)
        children.push_back(
            start({finish_games_program, file, std::to_string(copy), std::to_string(games)}));
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    auto config = load_config(file, "/s/");
    ASSERT_TRUE(config) << config.error();
    const ScoreList& scores = config->scores_3x3;
    ASSERT_EQ(scores.size(), std::size_t(copies * games));
    std::vector<std::vector<bool>> seen(copies, std::vector<bool>(games));
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const auto copy = std::size_t(scores[i].time.secs_since_epoch);
        const auto game = scores[i].time.nanos_since_epoch;
        ASSERT_LT(copy, std::size_t(copies));
        ASSERT_LT(game, std::uint32_t(games));
        EXPECT_FALSE(seen[copy][game]) << "record " << copy << "/" << game << " twice";
        seen[copy][game] = true;
        if (i == 0) continue;
        const Score& before = scores[i - 1];
        ASSERT_LE(before.duration, scores[i].duration) << "out of order at " << i;
        // Equal times of one copy keep the order in which that copy finished them.
        if (before.duration == scores[i].duration &&
            before.time.secs_since_epoch == scores[i].time.secs_since_epoch) {
            EXPECT_LT(before.time.nanos_since_epoch, game) << "unstable at " << i;
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(is_leftover(entry.path())) << entry.path();
}

} // namespace
} // namespace mivora
