// What a listing function writes on standard output, for the command tests
// that compare it with the expected text, and what it writes on standard
// error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace cmdtest {

template <typename F>
std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What it writes on standard error (a command's diagnostics).
template <typename F>
std::string capturedErrors(F&& f) {
    testing::internal::CaptureStderr();
    f();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

}  // namespace cmdtest
