/*
 * Finds the decoder's shared object relative to the running executable, loads it, and hands out
 * the DecoderModule its entry point returns once the ABI version matches. decoder_module() runs
 * load() a single time and keeps the outcome, failure included, so a module put in place after a
 * failed first call is not seen until the process restarts.
 */
#include "sound/decoder_loader.hpp"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace mivora::sound {
namespace {

std::expected<std::filesystem::path, std::string> program_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    return program.parent_path();
}

std::expected<const DecoderModule*, std::string> load() {
    auto folder = program_folder();
    if (!folder) return std::unexpected(folder.error());
    const std::filesystem::path places[] = {*folder / decoder_module_file,
                                            *folder / "../lib/mivora" / decoder_module_file};
    for (const auto& place : places) {
        // Tests existence only: a file that is there but does not load ends the search with its
        // own error, instead of falling through to the second place.
        if (::access(place.c_str(), F_OK) != 0) continue;
        // RTLD_NOW resolves every function symbol here, so a missing one is an error now rather
        // than in the middle of a decode.
        void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return std::unexpected(std::string(::dlerror()));
        // Never closed: decoders made by the module may live on other threads until the end.
        auto entry = reinterpret_cast<mivora_decoder_entry>(::dlsym(handle, decoder_entry_name));
        if (!entry) return std::unexpected(place.string() + ": no entry point");
        const DecoderModule* module = entry();
        if (!module || module->abi_version != decoder_abi_version)
            return std::unexpected(place.string() + ": built for another version");
        return module;
    }
    return std::unexpected(std::string(decoder_module_file) + " not found in " + folder->string() +
                           " or " + (*folder / "../lib/mivora").string());
}

} // namespace

std::expected<const DecoderModule*, std::string> decoder_module() {
    // A function-local static is initialised once, even with several threads asking at once.
    static const auto module = load();
    if (!module) return std::unexpected("decoder module: " + module.error());
    return *module;
}

} // namespace mivora::sound
