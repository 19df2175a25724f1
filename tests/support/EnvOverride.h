// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sets an environment variable, or unsets it (nullptr), for one scope, and
// puts back what was there before.

#include <cstdlib>
#include <optional>
#include <string>

class TEnvOverride {
public:
    TEnvOverride(const char* Name, const char* Value) : name_(Name)
    {
        if (const char* old = std::getenv(Name))
            old_ = old;
        Set(Value);
    }
    TEnvOverride(const char* Name, const std::string& Value) : TEnvOverride(Name, Value.c_str()) {}
    ~TEnvOverride() { Set(old_ ? old_->c_str() : nullptr); }
    TEnvOverride(const TEnvOverride&) = delete;
    TEnvOverride& operator=(const TEnvOverride&) = delete;

private:
    void Set(const char* value)
    {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};
