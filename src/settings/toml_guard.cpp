/*
 * Scans TOML text in one pass without parsing it and stops at the first hazard, naming its line.
 * Strings and comments are skipped whole, so their content is not judged. Bracket depth and the
 * line-start flag together tell a table header from an array inside a value. Other malformed text,
 * such as an unclosed string, passes.
 */
#include "settings/toml_guard.hpp"

namespace mivora {
namespace {

bool starts_key(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '"' || c == '\'';
}

std::unexpected<std::string> refused(int line, const char* what) {
    return std::unexpected("TOML parse error at line " + std::to_string(line) + ": " + what);
}

} // namespace

std::expected<void, std::string> check_toml_hazards(std::string_view text) {
    int line = 1;
    int depth = 0; // open arrays and inline tables of a value
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            continue;
        }
        if (c == '#') {
            // Stops just before the newline, so that the branch above still counts it and marks a
            // new line.
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Skip the string, basic or literal, single- or multi-line.
            const std::string triple(3, c);
            const bool multi = text.substr(i, 3) == triple;
            const std::string_view close = multi ? std::string_view(triple) : text.substr(i, 1);
            std::size_t j = i + close.size();
            while (j < text.size() && text.substr(j, close.size()) != close) {
                // An escaped quote must not close a basic string; literal strings have no escapes.
                // An escaped newline is still counted below.
                if (c == '"' && text[j] == '\\') ++j;
                if (j < text.size() && text[j] == '\n') ++line;
                ++j;
            }
            // A multi-line string may end in up to two more quotes.
            while (multi && j + 3 < text.size() && text[j + 3] == c)
                ++j;
            i = j + close.size() - 1;
            line_start = false;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80)
            return refused(line, "a non-ASCII character outside a string or comment");
        // Blanks leave `line_start` set, so an indented header is checked too.
        if (c == ' ' || c == '\t' || c == '\r') continue;
        if (c == '[' && line_start && depth == 0) {
            std::size_t j = i + 1;
            if (j < text.size() && text[j] == '[') ++j;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
                ++j;
            if (j < text.size() && !starts_key(text[j]))
                return refused(line, "a table header must start with a key");
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The brackets of "[[a]]" balance here: the second "[" raises the depth to 1, the
            // first "]" lowers it to 0 and the last is ignored.
            --depth;
        }
        line_start = false;
    }
    return {};
}

} // namespace mivora
