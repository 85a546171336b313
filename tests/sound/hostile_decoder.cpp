// A decoder taken over by a hostile file, for the tests of the lockdown: it locks itself down as
// mivora-decoder does, then tries what HOSTILE_ATTEMPT names, and tells only by how it ends (it
// may write nothing once locked down): status 0 when the attempt was refused, 1 when it went
// through, 3 when the lockdown failed, or the signal that killed it for the attempt. Started by
// the program in place of mivora-decoder, it takes the same arguments and ignores them.
//   open      reads the file HOSTILE_PATH names
//   socket    opens an internet socket
//   exec      starts /bin/sh
//   allocate  takes 2 GiB of memory and writes to it
//   stderr    writes a line to standard error
#include "sound/decoder/lockdown.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

int main() {
    const char* attempt_text = std::getenv("HOSTILE_ATTEMPT");
    const char* path = std::getenv("HOSTILE_PATH");
    const std::string_view attempt = attempt_text != nullptr ? attempt_text : "socket";
    if (!mivora::sound::lock_down()) return 3;
    if (attempt == "open") return path != nullptr && ::open(path, O_RDONLY) >= 0 ? 1 : 0;
    if (attempt == "socket") return ::socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 1 : 0;
    if (attempt == "exec") {
        ::execl("/bin/sh", "sh", "-c", "exit 1", static_cast<char*>(nullptr));
        return 0;
    }
    if (attempt == "allocate") {
        constexpr std::size_t size = std::size_t(2) << 30;
        void* memory = std::malloc(size);
        if (memory == nullptr) return 0;
        std::memset(memory, 1, size);
        return 1;
    }
    if (attempt == "stderr") {
        constexpr std::string_view line = "written by a hostile file\n";
        return ::write(STDERR_FILENO, line.data(), line.size()) < 0 ? 0 : 1;
    }
    return 2;
}
