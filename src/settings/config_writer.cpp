/*
 * Writes a configuration in the one layout that the quick reader recognises: sound paths, grid
 * size and theme, then the empty score lists, then a group of tables for each score. All values
 * are checked first, so a refusal comes before any text is handed out. The streaming
 * config_to_toml collects text in a buffer and passes it on whenever it is full; the other one
 * joins those pieces into a single string. Any change to spacing or order here has to be matched
 * in read_written_layout.
 */
#include "settings/config_file.hpp"
#include "settings/utf8.hpp"

#include <charconv>
#include <limits>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

template <typename Integer> void append_integer(std::string& out, Integer value) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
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
            // Where char is signed, the bytes of non-ASCII characters are negative; without the
            // cast they would count as control characters. They are copied as they are.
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

void append_score(std::string& out, std::string_view key, const Score& score) {
    // The double brackets start a new array element, and the two tables that follow belong to the
    // element started last, so the three headers must stay in this order.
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
}

// Pieces of about this size go to the taker at a time.
constexpr std::size_t piece_size = 256 * 1024;

} // namespace

std::expected<void, std::string> check_writable(const UserConfig& config) {
    for (const auto& [key, field] : sound_path_keys)
        if (!is_valid_utf8(config.*field)) return Error(std::string(key) + " is not valid UTF-8");
    // TOML integers are signed 64-bit, while the duration's seconds are unsigned and can be
    // larger.
    constexpr auto max_secs = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (GridSize size : all_grid_sizes) {
        const ScoreList& scores = config.scores(size);
        for (std::size_t i = 0; i < scores.size(); ++i) {
            const auto where = [&] {
                return std::string(scores_key(size)) + "[" + std::to_string(i) + "]: ";
            };
            if (scores[i].duration.secs > max_secs)
                return Error(where() + "a duration of " + std::to_string(scores[i].duration.secs) +
                             " s cannot be written");
            if (scores[i].time.secs_since_epoch < 0)
                return Error(where() + "a completion time before 1970 cannot be written");
        }
    }
    return {};
}

std::expected<void, std::string> config_to_toml(const UserConfig& config, const TextTaker& take) {
    if (auto writable = check_writable(config); !writable) return writable;
    std::string out;
    // The extra room is for the score that carries the buffer past the piece size.
    out.reserve(piece_size + 1024);

    for (const auto& [key, field] : sound_path_keys) {
        out += key;
        out += " = ";
        append_string(out, config.*field);
        out += '\n';
    }
    out += "grid_size = \"";
    out += grid_size_name(config.grid_size);
    out += "\"\ntheme = \"";
    out += theme_name(config.theme);
    out += "\"\n";

    // Empty lists come before all score tables, because after a table header a plain `key = []`
    // would belong to that table and not to the top level.
    for (GridSize size : all_grid_sizes) {
        if (!config.scores(size).empty()) continue;
        out += scores_key(size);
        out += " = []\n";
    }
    for (GridSize size : all_grid_sizes) {
        for (const Score& score : config.scores(size)) {
            append_score(out, scores_key(size), score);
            // Tested only after a complete score, so a piece never ends inside one and may be a
            // little over the piece size.
            if (out.size() < piece_size) continue;
            if (auto taken = take(out); !taken) return taken;
            // The buffer is used again, so the taker has to copy or write what it needs before it
            // returns.
            out.clear();
        }
    }
    // The rest may be empty, when the last score had just filled a piece; the taker must accept
    // that.
    return take(out);
}

std::expected<std::string, std::string> config_to_toml(const UserConfig& config) {
    std::size_t score_count = 0;
    for (GridSize size : all_grid_sizes)
        score_count += config.scores(size).size();
    std::string text;
    // An estimate that avoids repeated growth, not a limit: ten scores reserve 2112 bytes.
    text.reserve(512 + score_count * 160);
    auto made =
        config_to_toml(config, [&](std::string_view piece) -> std::expected<void, std::string> {
            text += piece;
            return {};
        });
    // The lambda accepts every piece, so an error here comes from check_writable.
    if (!made) return Error(made.error());
    return text;
}

} // namespace mivora
