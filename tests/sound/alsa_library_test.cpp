/*
 * Checks that the ALSA calls resolve from the machine's own library, and that a library which
 * cannot be loaded, or lacks a call, gives an error text instead.
 */
#include "sound/alsa_library.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace mivora::sound {
namespace {

TEST(AlsaLibrary, TheSystemsLibraryHasEveryCall) {
    const auto& library = alsa_library();
    ASSERT_TRUE(library) << library.error();
// The list macro applies this to each name it holds, so a call added there is checked here too;
// #name puts it in the failure text.
#define MIVORA_EXPECT_CALL(name) EXPECT_NE(library->name, nullptr) << #name;
    MIVORA_ALSA_CALLS(MIVORA_EXPECT_CALL)
#undef MIVORA_EXPECT_CALL
    EXPECT_STREQ(library->snd_strerror(-EPIPE), "Broken pipe");
    EXPECT_EQ(&alsa_library(), &library) << "loaded once";
}

TEST(AlsaLibrary, ALibraryThatCannotServeSaysWhy) {
    const struct {
        const char* file;
        std::string error;
    } cases[] = {
        {"libmivora-nowhere.so.9", "load libmivora-nowhere.so.9: libmivora-nowhere.so.9: cannot "
                                   "open shared object file: No such file or directory"},
        {"libc.so.6", "load libc.so.6: it has no snd_strerror"},
    };
    for (const auto& c : cases) {
        const auto calls = load_alsa_calls(c.file);
        ASSERT_FALSE(calls) << c.file;
        EXPECT_EQ(calls.error(), c.error);
    }
}

} // namespace
} // namespace mivora::sound
