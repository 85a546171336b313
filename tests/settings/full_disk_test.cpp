// A disk that fills in the middle of a rewrite in place: a small tmpfs over the settings folder, in
// a mount namespace of this test's own, filled to the last page. The folder takes no new file
// (support/file_system_faults.c), so the file can only be rewritten where it stands.
#include "game/leaderboard.hpp"
#include "settings/config_file.hpp"
#include "settings/save_config.hpp"
#include "support/scratch_home.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace mivora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class FullDisk : public testing::ScratchHome {
protected:
    void SetUp() override {
        ScratchHome::SetUp();
        fs::create_directories(folder());
        // Mounts made here stay in this process's own namespace and go with it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "no tmpfs of its own here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        ::unsetenv("REFUSED_NEW_FILES");
        if (mounted_) ::umount2(folder().c_str(), MNT_DETACH);
        ScratchHome::TearDown();
    }
    std::string folder() const { return fs::path(config_file()).parent_path(); }

    // Fills the disk: nothing more can be written but into pages already taken.
    void fill_disk() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'x');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    std::string filler() const { return folder() + "/filler"; }

    bool mounted_ = false;
};

Score record_of(std::uint32_t n) {
    return {{std::uint64_t(n), 0}, {1'700'000'000, n}};
}

ConfigChange adding_records(std::uint32_t from, std::uint32_t to) {
    return [=](UserConfig& config) {
        for (std::uint32_t n = from; n < to; ++n)
            record_score_once(config, GridSize::Size3x3, record_of(n));
    };
}

// The save fails before a byte of the old text is touched, and keeps its change, which the next
// save that works writes once there is room again.
TEST_F(FullDisk, ARewriteInPlaceThatFindsNoRoomLeavesTheOldFileWhole) {
    UserConfig old = default_config("/s/");
    adding_records(0, 30)(old);
    const std::string old_text = *config_to_toml(old);
    write_file(config_file(), old_text);
    fill_disk();
    ::setenv("REFUSED_NEW_FILES", folder().c_str(), 1);

    PendingChanges changes;
    std::string notes;
    // More than a page of new records: past the room left in the file's last page.
    auto failed = changes.store(adding_records(30, 70), notes);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
    EXPECT_EQ(read_file(config_file()), old_text) << "the old text, whole";
    EXPECT_EQ(load_config(config_file(), "/s/"), old);
    EXPECT_EQ(changes.kept(), 1u);

    fs::remove(filler());
    ASSERT_TRUE(changes.store_kept(notes));
    UserConfig expected = old;
    adding_records(30, 70)(expected);
    EXPECT_EQ(load_config(config_file(), "/s/"), expected);
}

} // namespace
} // namespace mivora
