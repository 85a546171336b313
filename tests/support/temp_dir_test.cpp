#include "support/temp_dir.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <system_error>

namespace mivora::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MakesAFreshFolderAndRemovesIt) {
    fs::path made;
    {
        TempDir dir;
        made = dir.path();
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_TRUE(fs::is_empty(made));
        write_file(dir / "inside", "x");
    }
    EXPECT_FALSE(fs::exists(made));
}

// A folder whose own path still fits, but no name below it does: mkdtemp fails, and the test
// that asked for the folder must stop rather than work wherever it happens to be.
TEST(TempDirTest, FailsWhenNoFolderCanBeMade) {
    TempDir base;
    std::string deep = base.path();
    while (deep.size() < PATH_MAX - 10) {
        const std::size_t room = PATH_MAX - 10 - deep.size();
        deep.append(1, '/').append(std::min<std::size_t>(200, std::max<std::size_t>(room, 2) - 1),
                                   'd');
        fs::create_directory(deep);
    }
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> saved_tmpdir =
        saved ? std::optional(std::string(saved)) : std::nullopt;
    ::setenv("TMPDIR", deep.c_str(), 1);
    try {
        TempDir unmade;
        ADD_FAILURE() << "made " << unmade.path();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::filename_too_long) << error.what();
    }
    saved_tmpdir ? ::setenv("TMPDIR", saved_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
}

} // namespace
} // namespace mivora::testing
