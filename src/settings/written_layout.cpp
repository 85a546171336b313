// The configuration file as the program itself writes it, read in one pass without a TOML
// parser, so that a file with a long history loads in a few milliseconds. Anything that departs
// from that layout by a byte (a comment, another order, an escape the program never writes, an
// error) gives no answer here and goes to the full TOML reader, which also words every error.
#include "settings/config_file.hpp"
#include "settings/utf8.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace mivora {
namespace {

constexpr std::uint64_t max_signed = std::uint64_t(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t nanos_per_second = 1'000'000'000;

// Reads through a text held whole in memory, or through a file a window at a time so that a
// long history never has to be held whole. Every record is far shorter than the window, so the
// reader only asks for room before each one; a sound path longer than the window simply gives
// no answer.
class Cursor {
public:
    explicit Cursor(std::string_view text) : rest_(text), size_(text.size()), exhausted_(true) {}
    Cursor(int fd, std::size_t size) : fd_(fd), window_(window_size, '\0'), size_(size) {
        ensure(window_size);
    }

    // At least `count` bytes ahead, unless the text ends sooner.
    void ensure(std::size_t count) {
        if (rest_.size() >= count || exhausted_) return;
        const std::size_t kept = rest_.size();
        if (kept > 0) std::memmove(window_.data(), rest_.data(), kept);
        std::size_t filled = kept;
        while (filled < window_.size()) {
            const ssize_t got = ::read(fd_, window_.data() + filled, window_.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got < 0) error_ = errno;
                exhausted_ = true;
                break;
            }
            filled += std::size_t(got);
        }
        rest_ = std::string_view(window_.data(), filled);
    }

    // The system's error if reading the file failed; the text then gives no answer.
    int error() const { return error_; }
    bool at_end() {
        ensure(1);
        return rest_.empty() && error_ == 0;
    }
    // An upper bound of the bytes left, to size the lists before reading.
    std::size_t remaining() const { return size_ > consumed_ ? size_ - consumed_ : rest_.size(); }
    bool peek(std::string_view literal) const { return rest_.starts_with(literal); }

    bool take(std::string_view literal) {
        if (!rest_.starts_with(literal)) return false;
        advance(literal.size());
        return true;
    }

    // A TOML decimal integer as the program writes it: digits only, no sign, no leading zero,
    // no separators, at most `max`.
    bool integer(std::uint64_t max, std::uint64_t& value) {
        std::size_t i = 0;
        value = 0;
        while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
            const auto digit = std::uint64_t(rest_[i] - '0');
            if (value > (max - digit) / 10) return false;
            value = value * 10 + digit;
            ++i;
        }
        if (i == 0 || (i > 1 && rest_[0] == '0')) return false;
        advance(i);
        return true;
    }

    // A TOML basic string with only the escapes the program writes, holding valid UTF-8.
    bool basic_string(std::string& out) {
        if (!take("\"")) return false;
        out.clear();
        for (std::size_t i = 0; i < rest_.size(); ++i) {
            const auto c = static_cast<unsigned char>(rest_[i]);
            if (c == '"') {
                advance(i + 1);
                return is_valid_utf8(out);
            }
            if (c < 0x20 || c == 0x7F) return false;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (++i == rest_.size()) return false;
            switch (rest_[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u': {
                // Only the ASCII control characters and DEL, as "\u00XX".
                if (rest_.size() - i < 5 || rest_.substr(i + 1, 2) != "00") return false;
                const int high = hex_digit(rest_[i + 3]), low = hex_digit(rest_[i + 4]);
                if (high < 0 || low < 0 || high > 7) return false;
                out += char(high * 16 + low);
                i += 4;
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

private:
    static constexpr std::size_t window_size = 256 * 1024;

    void advance(std::size_t count) {
        rest_.remove_prefix(count);
        consumed_ += count;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    int fd_ = -1;
    std::string window_;
    std::string_view rest_;
    std::size_t size_;
    std::size_t consumed_ = 0;
    bool exhausted_ = false;
    int error_ = 0;
};

// The fixed texts around the numbers of one record of a list.
struct EntryTexts {
    std::string head;       // "\n[[scores_3x3]]\n\n[scores_3x3.duration]\nsecs = "
    std::string nanos;      // "\nnanos = "
    std::string time;       // "\n\n[scores_3x3.time]\nsecs_since_epoch = "
    std::string time_nanos; // "\nnanos_since_epoch = "
};

EntryTexts entry_texts(std::string_view key) {
    const std::string k(key);
    return {"\n[[" + k + "]]\n\n[" + k + ".duration]\nsecs = ", "\nnanos = ",
            "\n\n[" + k + ".time]\nsecs_since_epoch = ", "\nnanos_since_epoch = "};
}

bool read_entry(Cursor& in, const EntryTexts& texts, ScoreList& scores) {
    std::uint64_t secs, nanos, time_secs, time_nanos;
    if (!in.take(texts.head) || !in.integer(max_signed, secs) || !in.take(texts.nanos) ||
        !in.integer(nanos_per_second - 1, nanos) || !in.take(texts.time) ||
        !in.integer(max_signed, time_secs) || !in.take(texts.time_nanos) ||
        !in.integer(nanos_per_second - 1, time_nanos) || !in.take("\n"))
        return false;
    scores.push_back(
        {{secs, std::uint32_t(nanos)}, {std::int64_t(time_secs), std::uint32_t(time_nanos)}});
    return true;
}

template <typename Enum, std::size_t N>
bool variant_named(Cursor& in, const Enum (&variants)[N], const char* (*name_of)(Enum),
                   Enum& value) {
    for (Enum variant : variants) {
        if (in.take(std::string("\"") + name_of(variant) + "\"\n")) {
            value = variant;
            return true;
        }
    }
    return false;
}

// The fewest bytes one record of a list can take: its fixed texts and four one-digit numbers.
std::size_t shortest_entry(const EntryTexts& texts) {
    return texts.head.size() + texts.nanos.size() + texts.time.size() + texts.time_nanos.size() +
           4 + 1;
}

// The most bytes one record of a list takes, numbers at their longest.
constexpr std::size_t longest_entry = 256;

std::optional<UserConfig> read_layout(Cursor& in) {
    UserConfig config;
    for (const auto& [key, field] : sound_path_keys) {
        in.ensure(std::numeric_limits<std::size_t>::max());
        if (!in.take(key) || !in.take(" = ") || !in.basic_string(config.*field) || !in.take("\n"))
            return std::nullopt;
    }
    in.ensure(longest_entry);
    if (!in.take("grid_size = ") ||
        !variant_named(in, all_grid_sizes, grid_size_name, config.grid_size) ||
        !in.take("theme = ") || !variant_named(in, all_themes, theme_name, config.theme))
        return std::nullopt;

    // The empty lists first, then the records of the others, each list in size order.
    std::array<bool, 4> declared_empty{};
    for (std::size_t i = 0; i < 4; ++i) {
        in.ensure(longest_entry);
        declared_empty[i] = in.take(std::string(scores_key(all_grid_sizes[i])) + " = []\n");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (declared_empty[i]) continue;
        const EntryTexts texts = entry_texts(scores_key(all_grid_sizes[i]));
        ScoreList& scores = config.scores(all_grid_sizes[i]);
        // Room for as many records as the rest of the text could hold: pages the list never
        // fills are never touched, and the list is never copied while it grows.
        scores.reserve(in.remaining() / shortest_entry(texts));
        do {
            in.ensure(longest_entry);
            if (!read_entry(in, texts, scores)) return std::nullopt;
            in.ensure(longest_entry);
        } while (in.peek(texts.head));
    }
    // A file rewritten in place with a shorter text keeps its length with blank lines at its end.
    for (in.ensure(1); in.take("\n"); in.ensure(1)) {
    }
    if (!in.at_end()) return std::nullopt;
    return config;
}

} // namespace

std::optional<UserConfig> read_written_layout(std::string_view text) {
    Cursor in(text);
    return read_layout(in);
}

std::expected<std::optional<UserConfig>, std::string> read_written_layout(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(std::strerror(errno));
    Cursor in(fd, std::size_t(status.st_size));
    auto config = read_layout(in);
    if (in.error() != 0) return std::unexpected(std::strerror(in.error()));
    return config;
}

} // namespace mivora
