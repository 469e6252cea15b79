// Fixtures of the stream tests: a log capture, byte images, owned buffers,
// private temporary directories and the table of values that round-trip.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/Datum.h"
#include "stream/FileDesc.h"
#include "stream/QwStream.h"

// What the default printer writes while it lives (nothing reaches stderr).
class LogCapture {
  public:
    explicit LogCapture(uint64_t flags = 0);
    ~LogCapture();
    bool contains(const std::string& text) const;
    // Lines whose mask includes ERROR.
    std::vector<std::string> errors() const;
    std::vector<std::string> lines() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::string>> lines_;
};

// A byte buffer freed when it goes.
struct OwnedDatum : datum {
    OwnedDatum() = default;
    explicit OwnedDatum(const std::string& bytes);
    ~OwnedDatum();
    OwnedDatum(const OwnedDatum&) = delete;
    OwnedDatum& operator=(const OwnedDatum&) = delete;
    std::string bytes() const { return data ? std::string(data, size) : std::string(); }
};

// Bytes from hex text; blanks are ignored ("80000004 00000001").
std::string unhex(const std::string& hex);
std::string hex(const std::string& bytes);

// A private directory removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Reads what fd holds until length bytes arrived or timeoutMs passed.
std::string readRaw(FileDesc& fd, size_t length, int timeoutMs);

// One routed value or group of values: send encodes them, receive decodes
// and compares.
struct RoundTripCase {
    std::string name;
    std::function<bool(QwStream&)> send;
    std::function<::testing::AssertionResult(QwStream&)> receive;
};

// Every type the stream routes, with the edge values of each; bigCases adds
// values larger than one read piece and one record fragment.
std::vector<RoundTripCase> roundTripCases(bool bigCases);
