/*
 * Turns the configuration file into a UserConfig, first by the quick reader for the program's own
 * layout and, when that gives no answer, through toml++. open_config_file lets only regular files
 * through and tells a missing file, which yields the defaults, apart from a failure. load_config
 * reads from the descriptor and fetches the whole text only for another layout, while
 * load_config_and_text always needs the text because it returns it. Errors travel upwards as
 * strings: the inner functions name the key or list entry, and the two loaders put the file's path
 * in front.
 */
#include "base/descriptor.hpp"
#include "settings/config_file.hpp"
#include "settings/file_kind.hpp"
#include "settings/toml.hpp"
#include "settings/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace mivora {
namespace {

using Error = std::unexpected<std::string>;

// Appended piece by piece: GCC 12 at -O3 sees a false overlap in `"`" + std::string(key)`.
std::string quoted(std::string_view key) {
    std::string text(1, '`');
    text.append(key).push_back('`');
    return text;
}

template <typename Enum, std::size_t N>
std::expected<Enum, std::string> variant_named(const toml::node& node, std::string_view key,
                                               const Enum (&variants)[N],
                                               const char* (*name_of)(Enum)) {
    // The match is exact, including case. On a mismatch the message lists the accepted names,
    // separated by commas.
    const auto* text = node.as_string();
    if (text == nullptr) return Error(quoted(key) + ": expected a string");
    for (Enum variant : variants)
        if (text->get() == name_of(variant)) return variant;
    std::string accepted;
    for (Enum variant : variants)
        accepted += std::string(accepted.empty() ? "" : ", ") + name_of(variant);
    return Error(quoted(key) + ": unknown variant \"" + text->get() + "\", expected one of " +
                 accepted);
}

// `where()` names the place for an error message; it is only called on failure, so that reading
// a valid file builds no message text.
template <typename Where>
std::expected<const toml::node*, std::string> required(const toml::table& table,
                                                       std::string_view key, const Where& where) {
    // The pointer leads into `table`, so it is valid only as long as the table is.
    const toml::node* node = table.get(key);
    if (node == nullptr) return Error(where() + "missing key " + quoted(key));
    return node;
}

// The place given for keys at the top level, whose messages need no prefix.
std::string nowhere() {
    return {};
}

// The two integer keys of a `duration` or `time` table; any other key is refused.
struct SecondsAndNanos {
    std::uint64_t secs;
    std::uint64_t nanos;
};

template <typename Where>
std::expected<SecondsAndNanos, std::string>
seconds_and_nanos(const toml::node& node, const Where& where, std::string_view secs_key,
                  std::string_view nanos_key) {
    const auto* table = node.as_table();
    if (table == nullptr) return Error(where() + ": expected a table");
    // Unknown keys are looked for first, so a misspelt key is reported under the name found in the
    // file and not as the right one missing.
    for (auto&& [key, value] : *table)
        if (key.str() != secs_key && key.str() != nanos_key)
            return Error(where() + ": unknown key " + quoted(key.str()) + ", expected " +
                         quoted(secs_key) + " or " + quoted(nanos_key));
    // Each round below takes a key, the field it fills and the largest value allowed. Nanoseconds
    // may reach 4294967295, which is more than a second; the caller carries the excess over.
    SecondsAndNanos result{};
    for (auto [key, target, max] :
         {std::tuple{secs_key, &result.secs,
                     std::uint64_t(std::numeric_limits<std::int64_t>::max())},
          std::tuple{nanos_key, &result.nanos,
                     std::uint64_t(std::numeric_limits<std::uint32_t>::max())}}) {
        auto value = required(*table, key, [&] { return where() + ": "; });
        if (!value) return Error(value.error());
        const auto* integer = (*value)->as_integer();
        if (integer == nullptr)
            return Error(where() + "." + std::string(key) + ": expected an integer");
        // The sign is tested before the cast, as a negative value would turn into a huge unsigned
        // one. No signed 64-bit integer exceeds the limit for seconds, so the upper bound only
        // ever refuses nanoseconds.
        if (integer->get() < 0 || std::uint64_t(integer->get()) > max)
            return Error(where() + "." + std::string(key) + ": " + std::to_string(integer->get()) +
                         " is out of range 0 to " + std::to_string(max));
        *target = std::uint64_t(integer->get());
    }
    return result;
}

std::expected<Score, std::string> score_from(const toml::node& node, std::string_view key,
                                             std::size_t index) {
    // The index counts from zero, so the third entry is named with [2] after its key. Both lambdas
    // refer to the parameters and build their text only when an error needs it.
    const auto where = [&] { return std::string(key) + "[" + std::to_string(index) + "]"; };
    const auto where_inside = [&] { return where() + ": "; };
    const auto* table = node.as_table();
    if (table == nullptr) return Error(where() + ": expected a table");
    Score score;

    auto duration_node = required(*table, "duration", where_inside);
    if (!duration_node) return Error(duration_node.error());
    auto duration = seconds_and_nanos(
        **duration_node, [&] { return where() + ".duration"; }, "secs", "nanos");
    if (!duration) return Error(duration.error());
    // Seconds past the signed 64-bit range could be read but never written back, and every
    // later save would fail; refuse them here like the clock's limit below.
    const std::uint64_t duration_secs = duration->secs + duration->nanos / 1'000'000'000;
    // Whole seconds within the nanoseconds have been added by now: 5 s and 2500000000 ns count as
    // 7 s. The sum cannot wrap, since at most 4 is added to a value below 2^63. It can pass the
    // signed limit, though: 9223372036854775807 s with 1000000000 ns is refused here.
    if (duration_secs > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return Error(where() + ".duration: longer than the file can hold");
    // Only the part below one second remains, 500000000 ns in the example above, so a loaded score
    // has its nanoseconds under 1000000000 even if the file did not.
    score.duration = {duration_secs, std::uint32_t(duration->nanos % 1'000'000'000)};

    auto time_node = required(*table, "time", where_inside);
    if (!time_node) return Error(time_node.error());
    auto time = seconds_and_nanos(
        **time_node, [&] { return where() + ".time"; }, "secs_since_epoch", "nanos_since_epoch");
    if (!time) return Error(time.error());
    // The same carry as for the duration. Negative seconds were refused above, so a time read from
    // the file is never before 1970.
    const std::uint64_t secs = time->secs + time->nanos / 1'000'000'000;
    if (secs > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return Error(where() + ".time: beyond the largest representable clock value");
    score.time = {std::int64_t(secs), std::uint32_t(time->nanos % 1'000'000'000)};
    return score;
}

// One bad entry fails the whole list, so that a later save cannot silently drop it. An empty array
// is valid and gives an empty list.
std::expected<ScoreList, std::string> scores_from(const toml::node& node, std::string_view key) {
    const auto* array = node.as_array();
    if (array == nullptr) return Error(quoted(key) + ": expected an array of tables");
    std::vector<Score> scores;
    scores.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto score = score_from(*array->get(i), key, i);
        if (!score) return Error(score.error());
        scores.push_back(*score);
    }
    return ScoreList(std::move(scores));
}

// The configuration file opened for reading; nothing when there is no file. The type is checked
// before opening and again on the descriptor, so a FIFO or a device is refused without ever
// blocking.
std::expected<std::optional<Descriptor>, std::string> open_config_file(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file is accepted, and a link whose
    // target is gone counts as no file.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return Error(std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) return Error(not_regular_reason(status.st_mode));
    // Should a FIFO take the file's place after the check above, O_NONBLOCK keeps open from
    // waiting for a writer. It makes no difference to reading a regular file.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // The file may have vanished since the first check; that is the same as never having been
        // there.
        if (errno == ENOENT) return std::nullopt;
        return Error(std::strerror(errno));
    }
    // The path could name something else by now, but the descriptor is bound to what was really
    // opened.
    if (::fstat(fd.get(), &status) != 0) return Error(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return Error(not_regular_reason(status.st_mode));
    return std::optional<Descriptor>(std::move(fd));
}

std::expected<std::string, std::string> read_whole(int fd) {
    // The layout reader may have moved the offset already; without going back, the text would lack
    // its beginning.
    if (::lseek(fd, 0, SEEK_SET) != 0) return Error(std::strerror(errno));
    std::string text;
    struct stat status {};
    // The size is only a hint that saves reallocations. If fstat fails or the file grows
    // meanwhile, the loop still reads until read() returns 0.
    if (::fstat(fd, &status) == 0 && status.st_size > 0) text.reserve(std::size_t(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        text.append(buffer, std::size_t(got));
    }
    return text;
}

// The file as the program wrote it is read in one pass; any other text whole, by the full
// reader.
std::expected<UserConfig, std::string> read_config(int fd) {
    // There are three outcomes: an error when reading failed, an empty optional when the text has
    // another layout, and a configuration. Only the empty optional leads on to the second reading
    // from the start.
    auto written = read_written_layout(fd);
    if (!written) return Error(written.error());
    if (*written) return std::move(**written);
    auto text = read_whole(fd);
    if (!text) return Error(text.error());
    return parse_config(*text);
}

// The record from a text known to be valid UTF-8 without a byte-order mark, through toml++.
std::expected<UserConfig, std::string> parse_toml(std::string_view text) {
    toml::table root;
    try {
        // toml++ reports a syntax error by throwing; it is caught here so that callers only ever
        // see an error value, with the line and column of the fault.
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        return Error("TOML parse error at line " + std::to_string(where.line) + ", column " +
                     std::to_string(where.column) + ": " + std::string(error.description()));
    }

    UserConfig config;
    // The first missing or mistyped key ends the reading. Other keys at the top level are never
    // looked at and so are ignored, unlike those inside a duration or time table.
    for (const auto& [key, field] : sound_path_keys) {
        auto node = required(root, key, nowhere);
        if (!node) return Error(node.error());
        const auto* path = (*node)->as_string();
        if (path == nullptr) return Error(quoted(key) + ": expected a string");
        config.*field = path->get();
    }

    auto size_node = required(root, "grid_size", nowhere);
    if (!size_node) return Error(size_node.error());
    auto size = variant_named(**size_node, "grid_size", all_grid_sizes, grid_size_name);
    if (!size) return Error(size.error());
    config.grid_size = *size;

    auto theme_node = required(root, "theme", nowhere);
    if (!theme_node) return Error(theme_node.error());
    auto theme = variant_named(**theme_node, "theme", all_themes, theme_name);
    if (!theme) return Error(theme.error());
    config.theme = *theme;

    // Each list must be present even when it holds no scores, which is why the writer puts down an
    // empty array for it.
    for (GridSize list : all_grid_sizes) {
        const std::string_view key = scores_key(list);
        auto node = required(root, key, nowhere);
        if (!node) return Error(node.error());
        auto scores = scores_from(**node, key);
        if (!scores) return Error(scores.error());
        config.scores(list) = std::move(*scores);
    }
    return config;
}

} // namespace

std::expected<UserConfig, std::string> parse_config(std::string_view text) {
    // parse_toml relies on both steps. The mark is three bytes long and itself valid UTF-8, so it
    // passes the check and is then cut from the view, not from the caller's text.
    if (!is_valid_utf8(text)) return Error("not valid UTF-8");
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (auto written = read_written_layout(text)) return std::move(*written);
    return parse_toml(text);
}

// Takes the same two preparing steps as parse_config, so that the two differ only in trying the
// quick reader.
std::expected<UserConfig, std::string> parse_any_layout(std::string_view text) {
    if (!is_valid_utf8(text)) return Error("not valid UTF-8");
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return parse_toml(text);
}

std::expected<UserConfig, std::string> load_config(const std::string& config_file,
                                                   const std::string& sound_dir) {
    auto file = open_config_file(config_file);
    if (!file) return Error(config_file + ": " + file.error());
    // The outer value says whether opening worked, the inner one whether there was a file.
    if (!*file) return default_config(sound_dir);
    auto config = read_config((*file)->get());
    if (!config) return Error(config_file + ": " + config.error());
    return config;
}

std::expected<StoredConfig, std::string> load_config_and_text(const std::string& config_file,
                                                              const std::string& sound_dir) {
    auto file = open_config_file(config_file);
    if (!file) return Error(config_file + ": " + file.error());
    if (!*file) return StoredConfig{default_config(sound_dir), std::nullopt};
    // Read whole from the start, since a save later compares this text with what is on disk.
    auto text = read_whole((*file)->get());
    if (!text) return Error(config_file + ": " + text.error());
    // The program's own layout checks its texts as it reads them; only another goes through the
    // checks and the parser of any TOML.
    if (auto written = read_written_layout(*text))
        return StoredConfig{std::move(*written), std::move(*text)};
    // parse_config tries the quick reader again, which can still succeed once a byte-order mark
    // has been cut off. The stored text keeps the mark, as it has to equal the file byte for byte.
    auto config = parse_config(*text);
    if (!config) return Error(config_file + ": " + config.error());
    return StoredConfig{std::move(*config), std::move(*text)};
}

} // namespace mivora
