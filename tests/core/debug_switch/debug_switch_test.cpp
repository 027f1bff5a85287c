// The core's debug switch is read once per process, so every case runs in a
// fresh child process (fork) that has not asked yet.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include "../support/stderr_capture.hpp"
#include "debug.hpp"

using namespace velmora;

namespace {

// Runs f in a child process; returns its exit status (f's result).
int in_child(const std::function<int()>& f) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(f());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int switch_with(const char* value) {
    return in_child([value] {
        if (value)
            ::setenv("VELMORA_DEBUG", value, 1);
        else
            ::unsetenv("VELMORA_DEBUG");
        return debug_enabled() ? 1 : 0;
    });
}

}  // namespace

TEST(DebugSwitch, PresentAndValidTextTurnsItOn) {
    EXPECT_EQ(switch_with(nullptr), 0);
    EXPECT_EQ(switch_with(""), 1);
    EXPECT_EQ(switch_with("1"), 1);
    EXPECT_EQ(switch_with("0"), 1);  // any value counts
    EXPECT_EQ(switch_with("caf\xc3\xa9"), 1);
    EXPECT_EQ(switch_with("\xff"), 0);  // not UTF-8: as if absent
}

TEST(DebugSwitch, CachedAtFirstUse) {
    EXPECT_EQ(in_child([] {
                  ::unsetenv("VELMORA_DEBUG");
                  const bool first = debug_enabled();
                  ::setenv("VELMORA_DEBUG", "1", 1);
                  return (first ? 1 : 0) + (debug_enabled() ? 2 : 0);
              }),
              0);
    EXPECT_EQ(in_child([] {
                  ::setenv("VELMORA_DEBUG", "1", 1);
                  const bool first = debug_enabled();
                  ::unsetenv("VELMORA_DEBUG");
                  return (first ? 1 : 0) + (debug_enabled() ? 2 : 0);
              }),
              3);
}

TEST(DebugSwitch, GatesDebugLines) {
    EXPECT_EQ(in_child([] {
                  ::unsetenv("VELMORA_DEBUG");
                  return test::capture_stderr([] { log_debug("[state] x"); }).empty() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  ::setenv("VELMORA_DEBUG", "", 1);
                  return test::capture_stderr([] { log_debug("[state] x"); }) == "[state] x\n" ? 0 : 1;
              }),
              0);
}
