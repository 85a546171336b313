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

// Runs a test in a scratch working directory ("work" inside a temporary folder) with
// XDG_CONFIG_HOME pointing into that folder, restoring the process's own settings afterwards.
class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cwd_ = std::filesystem::current_path();
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::filesystem::create_directory(dir_ / "work");
        std::filesystem::current_path(dir_ / "work");
        set_env("XDG_CONFIG_HOME", dir_ / "config");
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
