#include "settings/config_file.hpp"
#include "settings/utf8.hpp"

#include <charconv>
#include <limits>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

template <typename Integer> void append_integer(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::expected<void, std::string> append_score(std::string& out, std::string_view key,
                                              std::size_t index, const Score& score) {
    constexpr auto max_secs = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    const auto where = [&] { return std::string(key) + "[" + std::to_string(index) + "]: "; };
    if (score.duration.secs > max_secs)
        return Error(where() + "a duration of " + std::to_string(score.duration.secs) +
                     " s cannot be written");
    if (score.time.secs_since_epoch < 0)
        return Error(where() + "a completion time before 1970 cannot be written");
    out += "\n[[";
    out += key;
    out += "]]\n\n[";
    out += key;
    out += ".duration]\nsecs = ";
    append_integer(out, score.duration.secs);
    out += "\nnanos = ";
    append_integer(out, score.duration.nanos);
    out += "\n\n[";
    out += key;
    out += ".time]\nsecs_since_epoch = ";
    append_integer(out, score.time.secs_since_epoch);
    out += "\nnanos_since_epoch = ";
    append_integer(out, score.time.nanos_since_epoch);
    out += '\n';
    return {};
}

} // namespace

std::expected<std::string, std::string> config_to_toml(const UserConfig& config) {
    std::string out;
    std::size_t score_count = 0;
    for (GridSize size : all_grid_sizes)
        score_count += config.scores(size).size();
    out.reserve(512 + score_count * 160);

    for (auto [key, path] : {std::pair{"right_sound_file", &config.right_sound_file},
                             std::pair{"wrong_sound_file", &config.wrong_sound_file},
                             std::pair{"failed_sound_file", &config.failed_sound_file},
                             std::pair{"success_sound_file", &config.success_sound_file}}) {
        if (!is_valid_utf8(*path)) return Error(std::string(key) + " is not valid UTF-8");
        out += key;
        out += " = ";
        append_string(out, *path);
        out += '\n';
    }
    out += "grid_size = \"";
    out += grid_size_name(config.grid_size);
    out += "\"\ntheme = \"";
    out += theme_name(config.theme);
    out += "\"\n";

    for (GridSize size : all_grid_sizes) {
        if (!config.scores(size).empty()) continue;
        out += scores_key(size);
        out += " = []\n";
    }
    for (GridSize size : all_grid_sizes) {
        const ScoreList& scores = config.scores(size);
        for (std::size_t i = 0; i < scores.size(); ++i)
            if (auto written = append_score(out, scores_key(size), i, scores[i]); !written)
                return Error(written.error());
    }
    return out;
}

} // namespace mivora
