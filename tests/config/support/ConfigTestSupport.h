// Fixtures of the configuration tests: private directories holding the
// files of a configuration, and a capture of what the printer writes.
#pragma once

#include <string>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace cfgtest {

// A private directory removed with everything in it.
class TempDir : public qwtest::TempDir {
  public:
    TempDir() : qwtest::TempDir("qwcfg") {}
};

// Lines the default printer writes while it lives (nothing reaches the terminal).
using LogCapture = qwtest::LogCapture;

}  // namespace cfgtest
