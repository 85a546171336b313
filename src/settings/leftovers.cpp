/*
 * Encodes a writer's identity in a temporary file's name and later reads it back to decide which
 * files in the same directory may be taken over. The naming and parsing halves share the infix,
 * the field order and the same host and namespace lookups, so a change to one must be matched in
 * the other. Nothing is deleted here; the caller gets paths and disposes of them.
 */
#include "settings/leftovers.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace mivora {
namespace {

constexpr std::string_view temp_infix = ".tmp-";

// This host's name, with only the characters a file name takes plainly.
std::string host_name() {
    // The last byte stays zero whatever gethostname writes, so a truncated name still ends.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
    std::string name(buffer);
    // A "/" would move the temporary file into another directory. Comparison in writer_own_or_gone
    // uses this same altered form, so it still matches.
    for (char& c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return name.empty() ? "unknown" : name;
}

// The inode of this process's pid namespace: process ids mean something only within it.
unsigned long long pid_namespace() {
    struct stat status {};
    return ::stat("/proc/self/ns/pid", &status) == 0 ? status.st_ino : 0;
}

// The writer a temporary name records: "<pid>-<pid namespace>-<random>-<host>".
struct Writer {
    long long pid = 0;
    unsigned long long pid_namespace = 0;
    std::string_view host;
};

// The host comes last and takes the whole rest, so it may contain dashes: "812-40-77-my-host"
// gives pid 812, namespace 40 and host "my-host". It views into `tag` and must not outlive it.
std::optional<Writer> writer_of(std::string_view tag) {
    Writer writer;
    unsigned random = 0;
    const char* at = tag.data();
    const char* end = tag.data() + tag.size();
    auto field = [&](auto& value) {
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || next == end || *next != '-') return false;
        at = next + 1;
        return true;
    };
    if (!field(writer.pid) || !field(writer.pid_namespace) || !field(random)) return std::nullopt;
    writer.host = std::string_view(at, std::size_t(end - at));
    return writer;
}

bool is_running(long long pid) {
    // Only ESRCH proves a process gone; EPERM means it exists under another user. Ids kill would
    // read as process groups, or that do not fit pid_t, count as running.
    return pid <= 0 || pid > INT_MAX || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

// Whether the writer of `tag` is this process or certainly gone.
bool writer_own_or_gone(std::string_view tag) {
    const auto writer = writer_of(tag);
    // A process id from elsewhere cannot be probed here, so such a file is left to the age test.
    if (!writer || writer->host != host_name() || writer->pid_namespace != pid_namespace())
        return false;
    return writer->pid == ::getpid() || !is_running(writer->pid);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string temporary_name(const std::string& file, unsigned random) {
    return file + std::string(temp_infix) + std::to_string(::getpid()) + '-' +
           std::to_string(pid_namespace()) + '-' + std::to_string(random) + '-' + host_name();
}

std::vector<std::string> leftovers_to_take_over(const std::string& file) {
    std::vector<std::string> found;
    const std::string directory = directory_of(file);
    const std::string prefix = name_of(file) + std::string(temp_infix);
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return found;
    const std::time_t now = std::time(nullptr);
    const auto abandoned = std::chrono::seconds(abandoned_after).count();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        struct stat status {};
        // A symbolic link is examined itself, not its target, and so is passed over as no regular
        // file.
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        // An unparsable tag can qualify only by age, from 3600 seconds on; a modification time in
        // the future never does.
        if (writer_own_or_gone(name.substr(prefix.size())) || now - status.st_mtime >= abandoned)
            found.push_back(directory + '/' + std::string(name));
    }
    ::closedir(listing);
    return found;
}

} // namespace mivora
