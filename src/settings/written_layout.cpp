// The configuration file as the program itself writes it, read in one pass without a TOML
// parser, so that a file with a long history loads in a few milliseconds. Anything that departs
// from that layout by a byte (a comment, another order, an escape the program never writes, an
// error) gives no answer here and goes to the full TOML reader, which also words every error.
#include "settings/config_file.hpp"

#include <array>
#include <limits>

namespace mivora {
namespace {

constexpr std::uint64_t max_signed = std::uint64_t(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t nanos_per_second = 1'000'000'000;

class Cursor {
public:
    explicit Cursor(std::string_view text) : rest_(text) {}

    bool at_end() const { return rest_.empty(); }
    std::size_t remaining() const { return rest_.size(); }
    bool peek(std::string_view literal) const { return rest_.starts_with(literal); }

    bool take(std::string_view literal) {
        if (!rest_.starts_with(literal)) return false;
        rest_.remove_prefix(literal.size());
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
        rest_.remove_prefix(i);
        return true;
    }

    // A TOML basic string with only the escapes the program writes. The whole text is known to
    // be valid UTF-8, so other bytes are taken as they stand.
    bool basic_string(std::string& out) {
        if (!take("\"")) return false;
        out.clear();
        for (std::size_t i = 0; i < rest_.size(); ++i) {
            const auto c = static_cast<unsigned char>(rest_[i]);
            if (c == '"') {
                rest_.remove_prefix(i + 1);
                return true;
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
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::string_view rest_;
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

} // namespace

std::optional<UserConfig> read_written_layout(std::string_view text) {
    Cursor in(text);
    UserConfig config;
    for (auto [key, target] : {std::pair{"right_sound_file = ", &config.right_sound_file},
                               std::pair{"wrong_sound_file = ", &config.wrong_sound_file},
                               std::pair{"failed_sound_file = ", &config.failed_sound_file},
                               std::pair{"success_sound_file = ", &config.success_sound_file}}) {
        if (!in.take(key) || !in.basic_string(*target) || !in.take("\n")) return std::nullopt;
    }
    if (!in.take("grid_size = ") ||
        !variant_named(in, all_grid_sizes, grid_size_name, config.grid_size) ||
        !in.take("theme = ") || !variant_named(in, all_themes, theme_name, config.theme))
        return std::nullopt;

    // The empty lists first, then the records of the others, each list in size order.
    std::array<bool, 4> declared_empty{};
    for (std::size_t i = 0; i < 4; ++i)
        declared_empty[i] = in.take(std::string(scores_key(all_grid_sizes[i])) + " = []\n");
    for (std::size_t i = 0; i < 4; ++i) {
        if (declared_empty[i]) continue;
        const EntryTexts texts = entry_texts(scores_key(all_grid_sizes[i]));
        ScoreList& scores = config.scores(all_grid_sizes[i]);
        // Room for as many records as the rest of the text could hold: pages the list never
        // fills are never touched, and the list is never copied while it grows.
        scores.reserve(in.remaining() / shortest_entry(texts));
        do {
            if (!read_entry(in, texts, scores)) return std::nullopt;
        } while (in.peek(texts.head));
    }
    if (!in.at_end()) return std::nullopt;
    return config;
}

} // namespace mivora
