// A locale for the whole process, C and C++ alike, for a test: the installed one,
// or one built with localedef in a temporary folder (LOCPATH) when the system has
// none. Switching locales makes glibc keep a little memory for good: tests switch
// in a child process, which keeps that away from the leak checker of sanitizer
// builds and the locale away from the other tests. The locale is the whole
// language while the test runs: LANGUAGE, which glibc's and gettext's texts would
// follow before the locale (a desktop's LANGUAGE=en_US:en, say), is cleared, and
// the caller's value comes back with Reset.
#pragma once

#include "temp_directory.h"

#include <clocale>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

class TestLocale {
public:
    TestLocale() = default;
    TestLocale(const TestLocale&) = delete;
    TestLocale& operator=(const TestLocale&) = delete;
    ~TestLocale() { Reset(); }

    // name such as "ru_RU.UTF-8"; false when it can neither be set nor built.
    bool Activate(const std::string& name) {
        if (!languageCleared_) {
            if (const char* language = std::getenv("LANGUAGE"))
                callersLanguage_ = language;
            ::unsetenv("LANGUAGE");
            languageCleared_ = true;
        }
        if (TrySet(name))
            return true;
        if (!localeDir_)
            localeDir_.emplace();
        const std::string source = name.substr(0, name.find('.'));
        const std::string command =
            "localedef -c -i " + source + " -f UTF-8 '" + *localeDir_ / name + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1)
            return false;
        ::setenv("LOCPATH", localeDir_->Path().c_str(), 1);
        return TrySet(name);
    }

    // Back to the "C" locale, the built one removed.
    void Reset() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
        if (localeDir_) {
            ::unsetenv("LOCPATH");
            localeDir_.reset();
        }
        if (languageCleared_) {
            if (callersLanguage_)
                ::setenv("LANGUAGE", callersLanguage_->c_str(), 1);
            callersLanguage_.reset();
            languageCleared_ = false;
        }
    }

private:
    static bool TrySet(const std::string& name) {
        if (std::setlocale(LC_ALL, name.c_str()) == nullptr)
            return false;
        try {
            std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
            return false;
        }
        return true;
    }

    std::optional<TempDirectory> localeDir_;
    // The caller's LANGUAGE (none when it had none) while a locale is active.
    bool languageCleared_ = false;
    std::optional<std::string> callersLanguage_;
};
