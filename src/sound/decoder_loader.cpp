#include "sound/decoder_loader.hpp"

#include <dlfcn.h>
#include <filesystem>
#include <malloc.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace mivora::sound {
namespace {

std::mutex mutex;
void* handle = nullptr;
const DecoderModule* loaded = nullptr;
int holds = 0;

std::expected<std::filesystem::path, std::string> program_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    return program.parent_path();
}

std::expected<void, std::string> load() {
    auto folder = program_folder();
    if (!folder) return std::unexpected(folder.error());
    const std::filesystem::path places[] = {*folder / decoder_module_file,
                                            *folder / "../lib/mivora" / decoder_module_file};
    for (const auto& place : places) {
        if (::access(place.c_str(), F_OK) != 0) continue;
        void* opened = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!opened) return std::unexpected(std::string(::dlerror()));
        auto entry = reinterpret_cast<mivora_decoder_entry>(::dlsym(opened, decoder_entry_name));
        const DecoderModule* module = entry ? entry() : nullptr;
        if (!module || module->abi_version != decoder_abi_version) {
            ::dlclose(opened);
            return std::unexpected(place.string() +
                                   (entry ? ": built for another version" : ": no entry point"));
        }
        handle = opened;
        loaded = module;
        return {};
    }
    return std::unexpected(std::string(decoder_module_file) + " not found in " + folder->string() +
                           " or " + (*folder / "../lib/mivora").string());
}

} // namespace

std::expected<DecoderHold, std::string> hold_decoder() {
    std::lock_guard lock(mutex);
    if (!loaded)
        if (auto done = load(); !done) return std::unexpected("decoder module: " + done.error());
    ++holds;
    return DecoderHold(loaded);
}

DecoderHold::~DecoderHold() {
    if (!module_) return;
    std::lock_guard lock(mutex);
    if (--holds > 0) return;
    ::dlclose(handle);
    handle = nullptr;
    loaded = nullptr;
    // What decoding freed goes back to the system, not only to the allocator.
    ::malloc_trim(0);
}

bool decoder_loaded() {
    std::lock_guard lock(mutex);
    return loaded != nullptr;
}

} // namespace mivora::sound
