// What a listing function writes on standard output, for the command tests
// that compare it with the expected text.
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

}  // namespace cmdtest
