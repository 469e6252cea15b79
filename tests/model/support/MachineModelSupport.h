// Fixtures of the machine record tests: a capture of the printer's lines, a
// configuration read from text in a private directory and installed while
// the object lives, and memory streams for record bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LogCapture.h"

class QwConfig;
class QwStream;
struct datum;

namespace mtest {

// Lines the default printer writes while it lives, under the given debug
// flags; the printer goes on writing to the terminal, and the flags of before
// come back.
class LogCapture : public qwtest::LogCapture {
  public:
    explicit LogCapture(uint64_t flags = 0)
        : qwtest::LogCapture(flags, {.quiet = false, .restoreFlags = true}) {}
};

// A configuration file (and nothing else) in a private directory, read and
// installed; the previous installation comes back at the end.
class ConfigScope {
  public:
    explicit ConfigScope(const std::string& text);
    ~ConfigScope();
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

  private:
    std::string dir_;
    QwConfig* config_ = nullptr;
    QwConfig* previous_ = nullptr;
    bool ok_ = false;
    std::string error_;
};

// Bytes written through an encoding memory stream, each message ended.
class Encoder {
  public:
    Encoder();
    ~Encoder();
    QwStream& stream() { return *stream_; }
    // Ends the stream and answers every byte it wrote (record marking
    // included); the encoder is spent afterwards.
    std::string bytes();

  private:
    std::unique_ptr<datum> buffer_;
    std::unique_ptr<QwStream> stream_;
};

}  // namespace mtest
