#include "sound/decoder/local_input.hpp"

#include "sound/decoder/ffmpeg_error.hpp"

extern "C" {
#include <libavutil/avstring.h>
}

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mivora::sound {
namespace {

// Demuxers by the names FFmpeg gives them; the last one covers MP4 and its relatives.
constexpr const char* allowed_formats = "wav,mp3,flac,ogg,mov,mp4,m4a,3gp,3g2,mj2";
constexpr int io_buffer_size = 32 * 1024;

// The file behind the byte stream FFmpeg reads; owned by the AVIOContext's opaque pointer.
struct LocalFile {
    int fd = -1;
    std::int64_t size = 0;
    ~LocalFile() {
        if (fd >= 0) ::close(fd);
    }
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* file = static_cast<LocalFile*>(opaque);
    for (;;) {
        const ssize_t got = ::read(file->fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* file = static_cast<LocalFile*>(opaque);
    if (whence & AVSEEK_SIZE) return file->size;
    const off_t at = ::lseek(file->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// A playlist, a reference movie or an external track could name other files or URLs.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

void free_io(AVIOContext* io) {
    if (!io) return;
    delete static_cast<LocalFile*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

bool is_allowed(const AVInputFormat* format) {
    return format && av_match_list(format->name, allowed_formats, ',') > 0;
}

std::expected<std::unique_ptr<LocalFile>, std::string> take_file(int fd) {
    auto file = std::make_unique<LocalFile>();
    file->fd = fd;
    // The fstat system call itself: glibc's fstat() would look up an empty path beside the
    // descriptor, which the lockdown refuses as it refuses every look-up of a path.
    struct stat info {};
    if (::syscall(SYS_fstat, fd, &info) != 0)
        return std::unexpected(std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
    file->size = info.st_size;
    return file;
}

} // namespace

void FormatContextClose::operator()(AVFormatContext* context) const {
    AVIOContext* io = context->pb;
    avformat_close_input(&context);
    free_io(io);
}

std::expected<FormatContext, std::string> open_local_input(int fd) {
    auto file = take_file(fd);
    if (!file) return std::unexpected(file.error());

    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer) return std::unexpected(std::string("out of memory"));
    AVIOContext* io =
        avio_alloc_context(buffer, io_buffer_size, 0, file->get(), read_packet, nullptr, seek);
    if (!io) {
        av_free(buffer);
        return std::unexpected(std::string("out of memory"));
    }
    file->release();

    // Recognise the container from the bytes only: the name given to the probe is empty.
    const AVInputFormat* format = nullptr;
    const int probed = av_probe_input_buffer2(io, &format, "", nullptr, 0, 0);
    if (probed < 0 || !format) {
        free_io(io);
        return std::unexpected(std::string("no audio format recognised"));
    }
    if (!is_allowed(format)) {
        free_io(io);
        return std::unexpected(std::string("unsupported format: ") + format->name);
    }

    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        free_io(io);
        return std::unexpected(std::string("out of memory"));
    }
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuse_nested_open;
    context->format_whitelist = av_strdup(allowed_formats);
    context->protocol_whitelist = av_strdup("");
    // On failure FFmpeg frees the context but leaves the custom byte stream to its owner.
    const int opened = avformat_open_input(&context, "", format, nullptr);
    if (opened < 0) {
        free_io(io);
        return std::unexpected("cannot read " + std::string(format->name) + ": " +
                               ffmpeg_error(opened));
    }
    return FormatContext(context);
}

} // namespace mivora::sound
