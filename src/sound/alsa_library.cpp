/*
 * Resolves libasound's functions at run time into a table of pointers. A load either fills the
 * whole table or closes the library and returns an error text. One shared result serves the
 * callers of the default library.
 */
#include "sound/alsa_library.hpp"

#include <dlfcn.h>

namespace mivora::sound {
namespace {

void silent(const char*, int, const char*, int, const char*, ...) {}

std::string loader_error() {
    const char* cause = ::dlerror();
    return cause ? cause : "unknown error";
}

} // namespace

std::expected<AlsaCalls, std::string> load_alsa_calls(const char* file) {
    // Kept for the life of the process: streams and the library's own threads use it to the end.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::unexpected("load " + std::string(file) + ": " + loader_error());
    AlsaCalls calls;
    std::string missing;
    const auto look_up = [&]<typename Call>(Call& call, const char* name) {
        void* own = ::dlsym(library, name);
        // The library must have the call itself, even where a global definition would be used
        // instead.
        if (!own) {
            if (missing.empty()) missing = name;
            return;
        }
        // RTLD_LOCAL keeps the library just opened out of this search, so a hit is a definition
        // that was already global.
        void* first = ::dlsym(RTLD_DEFAULT, name);
        call = reinterpret_cast<Call>(first ? first : own);
    };
#define MIVORA_ALSA_LOOK_UP(name) look_up(calls.name, #name);
    MIVORA_ALSA_CALLS(MIVORA_ALSA_LOOK_UP)
#undef MIVORA_ALSA_LOOK_UP
    if (!missing.empty()) {
        ::dlclose(library);
        return std::unexpected("load " + std::string(file) + ": it has no " + missing);
    }
    return calls;
}

const std::expected<AlsaCalls, std::string>& alsa_library() {
    // Concurrent first callers wait for one load; a failure is kept too and not retried.
    static const auto loaded = [] {
        auto calls = load_alsa_calls("libasound.so.2");
        if (calls) calls->snd_lib_error_set_handler(silent);
        return calls;
    }();
    return loaded;
}

} // namespace mivora::sound
