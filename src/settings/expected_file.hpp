#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mivora {

// What a save expects to find where it commits: anything at all (a plain write that merges
// nothing), no file yet, or exactly the text it read and applied its change to. A commit that
// finds something else has been overtaken by another copy's save.
class ExpectedFile {
public:
    static ExpectedFile anything() { return ExpectedFile(Kind::Anything, {}); }
    static ExpectedFile no_file() { return ExpectedFile(Kind::NoFile, {}); }
    static ExpectedFile text(std::string text) { return ExpectedFile(Kind::Text, std::move(text)); }
    // No file for nothing, else that text.
    static ExpectedFile as_read(std::optional<std::string> read) {
        return read ? text(std::move(*read)) : no_file();
    }

    bool anything_goes() const { return kind_ == Kind::Anything; }
    bool no_file_expected() const { return kind_ == Kind::NoFile; }
    // The text expected, when a text is.
    const std::string* expected_text() const { return kind_ == Kind::Text ? &text_ : nullptr; }

private:
    enum class Kind { Anything, NoFile, Text };
    ExpectedFile(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

} // namespace mivora
