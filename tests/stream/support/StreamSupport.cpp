#include "stream/support/StreamSupport.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/BitArray.h"
#include "base/String.h"
#include "log/Log.h"

OwnedDatum::OwnedDatum(const std::string& bytes) {
    size = static_cast<int>(bytes.size());
    data = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(data, bytes.data(), bytes.size());
}

OwnedDatum::~OwnedDatum() {
    free(data);
}

std::string unhex(const std::string& text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : c - 'A' + 10;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

std::string readRaw(FileDesc& fd, size_t length, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    char buf[65536];
    while (out.size() < length) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count());
        if (left <= 0) break;
        pollfd p = {fd.fd(), POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = ::read(fd.fd(), buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

template <class T>
RoundTripCase valueCase(std::string name, T value) {
    return {
        std::move(name),
        [value](QwStream& s) {
            T v = value;
            return s.route(v) != 0;
        },
        [value](QwStream& s) -> ::testing::AssertionResult {
            T got{};
            if (!s.route(got)) return ::testing::AssertionFailure() << "route failed";
            if (!(got == value || (std::is_floating_point_v<T> && got != got && value != value)))
                return ::testing::AssertionFailure() << "value differs";
            return ::testing::AssertionSuccess();
        }};
}

RoundTripCase datumCase(std::string name, std::string bytes) {
    return {std::move(name),
            [bytes](QwStream& s) {
                OwnedDatum d(bytes);
                return s.route(d) != 0;
            },
            [bytes](QwStream& s) -> ::testing::AssertionResult {
                OwnedDatum got;
                if (!s.route(&got)) return ::testing::AssertionFailure() << "route failed";
                if (got.bytes() != bytes) return ::testing::AssertionFailure() << "bytes differ";
                if (bytes.empty() && got.data != nullptr)
                    return ::testing::AssertionFailure() << "an empty buffer holds memory";
                return ::testing::AssertionSuccess();
            }};
}

RoundTripCase textCase(std::string name, std::string text) {
    return {std::move(name),
            [text](QwStream& s) {
                string v(text.data(), static_cast<int>(text.size()));
                return s.route(v) != 0;
            },
            [text](QwStream& s) -> ::testing::AssertionResult {
                string got("stale");
                if (!s.route(got)) return ::testing::AssertionFailure() << "route failed";
                if (got.length() != static_cast<int>(text.size()) ||
                    memcmp(got.c_str(), text.data(), text.size()) != 0)
                    return ::testing::AssertionFailure() << "text differs: " << got.c_str();
                return ::testing::AssertionSuccess();
            }};
}

RoundTripCase route32Case(std::string name, int64_t value) {
    return {std::move(name),
            [value](QwStream& s) {
                int64_t v = value;
                return s.route32(v) != 0;
            },
            [value](QwStream& s) -> ::testing::AssertionResult {
                int64_t got = 12345;
                if (!s.route32(got)) return ::testing::AssertionFailure() << "route failed";
                if (got != value) return ::testing::AssertionFailure() << got << " != " << value;
                return ::testing::AssertionSuccess();
            }};
}

}  // namespace

std::vector<RoundTripCase> roundTripCases(bool bigCases) {
    BitArray sparse(70);
    sparse.set(0);
    sparse.set(31);
    sparse.set(32);
    sparse.set(69);
    std::vector<RoundTripCase> cases = {
        valueCase("bit array empty", BitArray()),
        valueCase("bit array of 70 bits", sparse),
        valueCase("bit array of 32 set bits", BitArray(32, true)),
        valueCase("int 0", 0),
        valueCase("int -1", -1),
        valueCase("int min", std::numeric_limits<int>::min()),
        valueCase("int max", std::numeric_limits<int>::max()),
        valueCase("unsigned max", std::numeric_limits<unsigned>::max()),
        valueCase("int64 min", std::numeric_limits<int64_t>::min()),
        valueCase("int64 max", std::numeric_limits<int64_t>::max()),
        valueCase("uint64 max", std::numeric_limits<uint64_t>::max()),
        valueCase("bool true", true),
        valueCase("bool false", false),
        valueCase("double pi", 3.141592653589793),
        valueCase("double -inf", -std::numeric_limits<double>::infinity()),
        valueCase("double nan", std::numeric_limits<double>::quiet_NaN()),
        valueCase("std::string empty", std::string()),
        valueCase("std::string with NUL", std::string("a\0b", 3)),
        valueCase("std::string 5 bytes (padded)", std::string("hello")),
        textCase("string empty", ""),
        textCase("string 23 chars (inline)", std::string(23, 'x')),
        textCase("string 24 chars (heap)", std::string(24, 'y')),
        datumCase("datum empty", ""),
        datumCase("datum 1 byte", std::string("\x01", 1)),
        datumCase("datum 8 bytes", std::string("\x00\x01\x02\x03\x04\x05\x06\xff", 8)),
        route32Case("route32 -5", -5),
        route32Case("route32 int max", std::numeric_limits<int>::max()),
        route32Case("route32 int min", std::numeric_limits<int>::min()),
        {"mixed record",
         [](QwStream& s) {
             int a = 7;
             std::string b = "abc";
             int64_t c = -2;
             OwnedDatum d(std::string("xyz"));
             int64_t e = 1LL << 40;  // narrowed: arrives as int max
             return s.route(a) && s.route(b) && s.route(c) && s.route(d) && s.route32(e);
         },
         [](QwStream& s) -> ::testing::AssertionResult {
             int a = 0;
             std::string b;
             int64_t c = 0;
             OwnedDatum d;
             int64_t e = 0;
             if (!(s.route(a) && s.route(b) && s.route(c) && s.route(d) && s.route32(e)))
                 return ::testing::AssertionFailure() << "route failed";
             if (a != 7 || b != "abc" || c != -2 || d.bytes() != "xyz" ||
                 e != std::numeric_limits<int>::max())
                 return ::testing::AssertionFailure() << "values differ";
             return ::testing::AssertionSuccess();
         }},
    };
    if (bigCases) {
        std::string big(200000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
        cases.push_back(valueCase("std::string of 200000 bytes", big));
        cases.push_back(textCase("string of 200001 bytes", big + "z"));
        cases.push_back(datumCase("datum of 200003 bytes", big + "abc"));
        BitArray wide(100000);
        for (int i = 0; i < 100000; i += 7) wide.set(i);
        cases.push_back(valueCase("bit array of 100000 bits", wide));
    }
    return cases;
}
