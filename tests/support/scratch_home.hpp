#pragma once

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mivora::testing {

// Runs a test in a scratch working directory ("work" inside a temporary folder) with HOME and
// the XDG base directories pointing into that folder, so that nothing the test runs reaches the
// real home; restores the process's own settings afterwards.
class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cwd_ = std::filesystem::current_path();
        const std::pair<const char*, const char*> homes[] = {
            {"HOME", "home"},
            {"XDG_CONFIG_HOME", "config"},
            {"XDG_DATA_HOME", "home/.local/share"},
            {"XDG_STATE_HOME", "home/.local/state"},
            {"XDG_CACHE_HOME", "home/.cache"},
        };
        for (auto [name, place] : homes) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            set_env(name, dir_ / place);
        }
        std::filesystem::create_directory(dir_ / "work");
        std::filesystem::current_path(dir_ / "work");
    }
    void TearDown() override {
        std::filesystem::current_path(saved_cwd_);
        for (auto& [name, value] : saved_env_)
            set_env(name.c_str(), value);
    }
    static void set_env(const char* name, const std::optional<std::string>& value) {
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // Where the program keeps its file under this scratch home.
    std::string config_file() const { return dir_ / "config/mivora/config.toml"; }

    TempDir dir_;

private:
    std::filesystem::path saved_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

} // namespace mivora::testing
