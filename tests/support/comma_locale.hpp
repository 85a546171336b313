#pragma once

#include "support/temp_dir.hpp"

#include <clocale>
#include <cstdlib>
#include <string>

namespace mivora::testing {

// German number formats ("12,35") for the C library while it lives, compiled by localedef into a
// temporary folder so the test needs no locale installed on the machine. Restores "C" after.
class CommaLocale {
public:
    CommaLocale() {
        const std::string built = dir_ / "de_DE.UTF-8";
        const std::string command = "localedef -i de_DE -f UTF-8 '" + built + "' >/dev/null 2>&1";
        // localedef's status is 1 for mere warnings, so success is judged by setlocale below.
        [[maybe_unused]] const int status = std::system(command.c_str());
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
            reason_ = "localedef could not build de_DE.UTF-8 (is the locales package installed?)";
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    TempDir dir_;
    std::string reason_;
};

} // namespace mivora::testing
