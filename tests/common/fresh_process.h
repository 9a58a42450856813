// Runs a test body in a forked child, so that the library state it touches
// (caches that live as long as a loaded library) starts out as in a newly
// loaded library. The parent must not touch that state itself. The child's
// test failures are printed as usual and fail the parent's test.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

template <class Body>
void InFreshProcess(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // The child inherits the failures recorded so far: only its own count.
    const ::testing::TestInfo* const info = ::testing::UnitTest::GetInstance()->current_test_info();
    const ::testing::TestResult* const result = info ? info->result() : nullptr;
    int const partsBefore = result ? result->total_part_count() : 0;
    pid_t const child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        bool failed = false;
        for (int i = partsBefore; result && i < result->total_part_count(); ++i)
            failed = failed || result->GetTestPartResult(i).failed();
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the body failed in its own process (see above)";
}
