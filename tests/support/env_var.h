// Sets environment variables for one scope and restores them afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/environ.h"

namespace testsupport {

class EnvVar {
public:
    // A value of nullptr removes the variable for the scope.
    EnvVar(const char* name, const char* value) : name_(name), old_(lib::platform::get_env(name_)) {
        if (value)
            lib::platform::set_env(name_, value);
        else
            lib::platform::unset_env(name_);
    }
    ~EnvVar() {
        if (old_)
            lib::platform::set_env(name_, *old_);
        else
            lib::platform::unset_env(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Saves the named variables and puts them back as they were (or removes
// them) at the end of the scope.
class SavedEnv {
public:
    explicit SavedEnv(std::vector<std::string> names) : names_(std::move(names)) {
        for (const std::string& n : names_) saved_[n] = lib::platform::get_env(n);
    }
    ~SavedEnv() {
        for (const auto& [n, v] : saved_) {
            if (v)
                lib::platform::set_env(n, *v);
            else
                lib::platform::unset_env(n);
        }
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

    // Removes the variables for the rest of the scope.
    void clear() {
        for (const std::string& n : names_) lib::platform::unset_env(n);
    }

private:
    std::vector<std::string> names_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
