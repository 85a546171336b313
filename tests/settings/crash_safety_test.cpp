#include "settings/config_file.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mivora {
namespace {

// Set by CMake: the program that saves in a loop.
const char* storm_program = SAVE_STORM_PROGRAM;

TEST(CrashSafety, AKilledSaveLeavesTheLastWholeRecord) {
    testing::TempDir dir;
    const std::string file = dir / "config.toml";
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    std::size_t last_count = 0;

    for (int kill = 0; kill < 200; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(storm_program, storm_program, file.c_str(), nullptr);
            ::_exit(127);
        }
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
}

} // namespace
} // namespace mivora
