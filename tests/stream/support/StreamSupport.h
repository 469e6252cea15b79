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
#include "support/LogCapture.h"
#include "support/RecordBytes.h"
#include "support/TempDir.h"

// What the default printer writes while it lives (nothing reaches stderr).
using LogCapture = qwtest::LogCapture;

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
using qwtest::hex;

// A private directory removed with everything in it.
class TempDir : public qwtest::TempDir {
  public:
    TempDir() : qwtest::TempDir("qwstream.") {}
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
