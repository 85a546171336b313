#include "settings/config_file.hpp"
#include "settings/save_config.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mivora {
namespace {

// Set by CMake: the program that saves in a loop, and one copy of the game finishing games.
const char* storm_program = SAVE_STORM_PROGRAM;
const char* finish_games_program = FINISH_GAMES_PROGRAM;

pid_t start(std::vector<std::string> arguments) {
    const pid_t child = ::fork();
    if (child == 0) {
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

TEST(CrashSafety, AKilledSaveLeavesTheLastWholeRecord) {
    testing::TempDir dir;
    const std::string file = dir / "config.toml";
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    std::size_t last_count = 0;

    for (int kill = 0; kill < 200; ++kill) {
        const pid_t child = start({storm_program, file});
        ASSERT_GE(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "the saver failed on its own, status " << status;

        if (!std::filesystem::exists(file)) {
            ASSERT_EQ(last_count, 0u) << "the file vanished after kill " << kill;
            continue;
        }
        auto config = load_config(file, "/s/");
        ASSERT_TRUE(config) << "kill " << kill << ": " << config.error();
        const std::size_t n = config->scores_3x3.size();
        ASSERT_GE(n, last_count) << "an older record came back after kill " << kill;
        ASSERT_EQ(config->grid_size, all_grid_sizes[n % 4]) << "kill " << kill;
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(config->scores_3x3[i].duration.secs, i) << "kill " << kill;
        last_count = n;
    }
    EXPECT_GT(last_count, 0u) << "no save ever completed";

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
