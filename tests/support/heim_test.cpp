/*
 * Checks that the scoped helpers change the environment while they live and put back what was
 * there before. Two small functions read and write variables without ScopedEnv, so a test's
 * starting point and its observations don't depend on the class under test. The tests cover nested
 * objects, one object with several variables, the time zone as localtime_r sees it, and a
 * temporary HOME.
 */
#include "heim.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* NAME = "TROPFBLICK_SCOPED_ENV_TEST";
constexpr const char* OTHER = "TROPFBLICK_SCOPED_ENV_OTHER";

// Keeps an unset variable (std::nullopt) apart from one set to an empty text.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(ScopedEnv, NestedOverridesComeOffInTurn) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::vector<std::optional<std::string>> values;  // each set by an object nested in the one before
    };
    const Case cases[] = {
        {"set an unset variable", std::nullopt, {"a"}},
        {"replace a value", "old", {"new"}},
        {"unset a value", "old", {std::nullopt}},
        {"an empty value is not unset", std::nullopt, {""}},
        {"nested: set, unset, set again", "old", {"a", std::nullopt, "b"}},
        {"nested: unset twice", std::nullopt, {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        put(NAME, c.before);
        {
            // ScopedEnv can't be copied or moved, so the vector holds pointers.
            std::vector<std::unique_ptr<ScopedEnv>> scopes;
            for (const auto& value : c.values) {
                scopes.push_back(std::make_unique<ScopedEnv>(NAME, value));
                EXPECT_EQ(env(NAME), value) << c.what;
            }
            // Popped one by one, because the inner objects must go first and a vector promises no
            // such order for its own destruction.
            while (!scopes.empty()) {
                scopes.pop_back();
                // The innermost object left decides the value: of "a", unset, "b", the first pop
                // leaves two, so values[1] (unset) holds again.
                EXPECT_EQ(env(NAME), scopes.empty() ? c.before : c.values[scopes.size() - 1]) << c.what;
            }
        }
        EXPECT_EQ(env(NAME), c.before) << c.what;
    }
    ::unsetenv(NAME);
}

TEST(ScopedEnv, OneObjectHoldsSeveralVariables) {
    put(NAME, "old");
    ::unsetenv(OTHER);
    {
        ScopedEnv scope;
        scope.set(NAME, std::nullopt);
        scope.set(OTHER, "b");
        scope.set(NAME, "c");  // the same one again: its first old value comes back
        EXPECT_EQ(env(NAME), "c");
        EXPECT_EQ(env(OTHER), "b");
    }
    EXPECT_EQ(env(NAME), "old");
    EXPECT_FALSE(env(OTHER));
    ::unsetenv(NAME);
}

TEST(ScopedTimeZone, LocalTimeFollowsTheZoneAndComesBack) {
    auto local_hour = [] {
        const std::time_t noon_utc = 1'784'116'800;  // 2026-07-15 12:00 UTC
        std::tm tm{};
        ::localtime_r(&noon_utc, &tm);
        return tm.tm_hour;
    };
    // Fixes the outer zone, so that the last two checks don't depend on the machine's own.
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(local_hour(), 12);
    {
        ScopedTimeZone vienna("Europe/Vienna");
        EXPECT_EQ(env("TZ"), "Europe/Vienna");
        EXPECT_EQ(local_hour(), 14);  // summer time
    }
    EXPECT_EQ(env("TZ"), "UTC");
    EXPECT_EQ(local_hour(), 12);
}

TEST(TempHome, HomeHoldsAnEmptyCacheDirectoryAndIsRestored) {
    // An optional, so the check also holds where HOME was unset at the start.
    const auto before = env("HOME");
    std::string path;
    {
        TempHome home;
        // Copied, since the path is still needed after the object is gone.
        path = home.path();
        EXPECT_EQ(env("HOME"), path);
        EXPECT_TRUE(cache_files(path).empty());
    }
    EXPECT_EQ(env("HOME"), before);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
