// Helpers shared by the thread layer's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/Log.h"
#include "support/LogCapture.h"

// Polls pred until it holds or timeoutMs of real time have passed; answers pred().
bool pollUntil(const std::function<bool()>& pred, int timeoutMs = 30000);

// Captures what the default printer writes while it lives, with the given
// debug categories switched on (nothing reaches the terminal).
using LogCapture = qwtest::LogCapture;

// A one-way gate a test opens to let a blocked thread go on.
class Gate {
  public:
    void open();
    void wait();
    bool isOpen() const;

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};
