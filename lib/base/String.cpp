/*
 * Implements a text that owns its characters, kept in an inline buffer while they fit and in a
 * new[] array once they do not. data_ points to the one in use, len_ counts the characters, and
 * cap_ is the room for them without the terminating zero. Constructors begin with the empty inline
 * state and then fill it through setTo, append or a move. Methods that insert text, such as margin
 * and replace, build a second string and move it in. Positions are ints, and searches answer -1
 * when nothing is found.
 */
#include "base/String.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <utility>

#include <strings.h>

namespace {

// A string index out of range is a caller's bug; the base layer sits below
// the log, so it reports on standard error and aborts.
[[noreturn]] void indexError(int i, int len) {
    std::fprintf(stderr, "string: index %d outside a text of length %d\n", i, len);
    std::abort();
}

bool isBlank(unsigned char c) {
    return std::isspace(c) != 0;
}

}  // namespace

string::string() noexcept : data_(inline_), len_(0), cap_(kInlineCapacity) {
    inline_[0] = '\0';
}

string::string(const char* text) : string() {
    if (text) setTo(text, static_cast<int>(std::strlen(text)));
}

// A negative len means that text is zero-terminated and gets measured. Otherwise exactly len bytes
// are taken, zeros included.
string::string(const char* text, int len) : string() {
    if (!text) return;
    if (len < 0) len = static_cast<int>(std::strlen(text));
    setTo(text, len);
}

string::string(const std::string& text) : string() {
    setTo(text.data(), static_cast<int>(text.size()));
}

string::string(std::string_view text) : string() {
    setTo(text.data(), static_cast<int>(text.size()));
}

namespace {
template <typename T>
void decimal(string& s, T value) {
    // Room enough for a 64-bit value, which needs at most 20 characters with its sign.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    s.append(buf, static_cast<int>(res.ptr - buf));
}
}  // namespace

// There is one constructor per integer type, so that a long or unsigned argument matches exactly
// instead of being ambiguous.
string::string(int value) : string() {
    decimal(*this, value);
}
string::string(unsigned int value) : string() {
    decimal(*this, value);
}
string::string(long value) : string() {
    decimal(*this, value);
}
string::string(unsigned long value) : string() {
    decimal(*this, value);
}
string::string(long long value) : string() {
    decimal(*this, value);
}
string::string(unsigned long long value) : string() {
    decimal(*this, value);
}

string::string(double value) : string() {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 gives "0.1".
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    append(buf, static_cast<int>(res.ptr - buf));
}

string::string(const string& other) : string() {
    setTo(other.data_, other.len_);
}

string::string(string&& other) noexcept : string() {
    *this = std::move(other);
}

string::~string() {
    release();
}

string& string::operator=(const string& other) {
    if (this != &other) setTo(other.data_, other.len_);
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    // A heap array changes hands without copying. Inline characters live inside other itself and
    // have to be copied; they fit because cap_ does not drop below kInlineCapacity.
    if (other.onHeap()) {
        release();
        data_ = other.data_;
        len_ = other.len_;
        cap_ = other.cap_;
        other.data_ = other.inline_;
        other.cap_ = kInlineCapacity;
    } else {
        // Fits in what we already have, whatever that is.
        std::memcpy(data_, other.inline_, static_cast<size_t>(other.len_) + 1);
        len_ = other.len_;
    }
    // After either branch other is an empty inline text, so its destructor does not free the array
    // taken over here.
    other.len_ = 0;
    other.inline_[0] = '\0';
    return *this;
}

string& string::operator=(const char* text) {
    if (!text) {
        clear();
        return *this;
    }
    setTo(text, static_cast<int>(std::strlen(text)));
    return *this;
}

string& string::operator=(const std::string& text) {
    setTo(text.data(), static_cast<int>(text.size()));
    return *this;
}

// Leaves len_ and the inline bytes untouched, so a caller that goes on using the object must set
// the length and contents itself.
void string::release() noexcept {
    if (onHeap()) delete[] data_;
    data_ = inline_;
    cap_ = kInlineCapacity;
}

void string::grow(int need) {
    if (need <= cap_) return;
    // Doubling keeps a long run of single-character appends from reallocating each time.
    int newCap = cap_ * 2;
    if (newCap < need) newCap = need;
    char* buf = new char[static_cast<size_t>(newCap) + 1];
    // The extra byte carries the terminator along.
    std::memcpy(buf, data_, static_cast<size_t>(len_) + 1);
    if (onHeap()) delete[] data_;
    data_ = buf;
    cap_ = newCap;
}

void string::setTo(const char* text, int len) {
    // text may point into our own buffer (s = s.c_str() + 2): move, not copy.
    if (len > cap_) {
        // The new array is filled before the old one is deleted, since text may lie in the old
        // one. The capacity becomes exactly len, without the slack that grow leaves.
        char* buf = new char[static_cast<size_t>(len) + 1];
        std::memcpy(buf, text, static_cast<size_t>(len));
        if (onHeap()) delete[] data_;
        data_ = buf;
        cap_ = len;
    } else {
        std::memmove(data_, text, static_cast<size_t>(len));
    }
    len_ = len;
    data_[len_] = '\0';
}

char& string::operator[](int i) {
    // i == len_ is allowed and reaches the terminating zero.
    if (i < 0 || i > len_) indexError(i, len_);
    return data_[i];
}

char string::operator[](int i) const {
    if (i < 0 || i > len_) indexError(i, len_);
    return data_[i];
}

string& string::append(const char* text, int len) {
    if (!text || len <= 0) return *this;
    // Appending a piece of ourselves survives the reallocation.
    if (text >= data_ && text <= data_ + len_) {
        // grow could free the array that text points into, so the piece is copied out first. The
        // nested call sees a buffer outside this object and goes straight on; s += s takes this
        // path.
        string copy(text, len);
        return append(copy.data_, copy.len_);
    }
    grow(len_ + len);
    std::memcpy(data_ + len_, text, static_cast<size_t>(len));
    len_ += len;
    data_[len_] = '\0';
    return *this;
}

string& string::operator+=(const string& other) {
    return append(other.data_, other.len_);
}

string& string::operator+=(const char* text) {
    if (text) append(text, static_cast<int>(std::strlen(text)));
    return *this;
}

string& string::operator+=(const std::string& text) {
    return append(text.data(), static_cast<int>(text.size()));
}

string& string::operator+=(char c) {
    return append(&c, 1);
}

// Keeps the buffer and its capacity for reuse.
void string::clear() noexcept {
    len_ = 0;
    data_[0] = '\0';
}

void string::reserve(int n) {
    grow(n);
}

string& string::strip() {
    int b = 0;
    int e = len_;
    while (b < e && isBlank(static_cast<unsigned char>(data_[b]))) ++b;
    while (e > b && isBlank(static_cast<unsigned char>(data_[e - 1]))) --e;
    // The source lies inside our own buffer, which setTo handles by moving the bytes; the text
    // gets shorter, so nothing is allocated.
    if (b > 0 || e < len_) setTo(data_ + b, e - b);
    return *this;
}

string& string::margin(int n) {
    if (n <= 0 || len_ == 0) return *this;
    string pad;
    pad.reserve(n);
    for (int i = 0; i < n; ++i) pad += ' ';
    string out;
    out.reserve(len_ + n);
    // Padding waits until a character follows the newline: with n = 2, "a\nb\n" becomes "  a\n
    // b\n" with no blanks at the end. Empty lines inside the text are padded too.
    bool lineStart = true;
    for (int i = 0; i < len_; ++i) {
        if (lineStart) out += pad;
        out += data_[i];
        lineStart = data_[i] == '\n';
    }
    *this = std::move(out);
    return *this;
}

// Shifts each byte by offset, wrapping at 256: plus(3) turns 'a' into 'd', and plus(-3) turns it
// back. The length does not change even if a byte becomes zero.
string& string::plus(int offset) {
    for (int i = 0; i < len_; ++i) {
        data_[i] = static_cast<char>(static_cast<unsigned char>(data_[i]) + offset);
    }
    return *this;
}

string& string::to_lower() {
    for (int i = 0; i < len_; ++i) {
        // The cast to unsigned char is required, as tolower is undefined for negative values other
        // than EOF.
        data_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(data_[i])));
    }
    return *this;
}

string& string::to_upper() {
    for (int i = 0; i < len_; ++i) {
        data_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data_[i])));
    }
    return *this;
}

// A numeric address (digits and dots, or an IPv6 address) has no domain
// and stays whole.
string& string::trim_domain() {
    bool address = len_ > 0;
    for (int i = 0; i < len_ && address; ++i)
        address = std::isdigit(static_cast<unsigned char>(data_[i])) || data_[i] == '.';
    if (address || find(':') >= 0) return *this;
    int dot = find('.');
    if (dot >= 0) {
        len_ = dot;
        data_[len_] = '\0';
    }
    return *this;
}

int string::find(const char* text, int start) const {
    // start == len_ is accepted here, so an empty text is found at the very end; the
    // single-character search below rejects that position.
    if (!text || start < 0 || start > len_) return -1;
    std::string_view hay = view();
    size_t pos = hay.find(std::string_view(text), static_cast<size_t>(start));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int string::find(char c, int start) const {
    if (start < 0 || start >= len_) return -1;
    const void* p = std::memchr(data_ + start, c, static_cast<size_t>(len_ - start));
    return p ? static_cast<int>(static_cast<const char*>(p) - data_) : -1;
}

int string::rfind(char c) const {
    for (int i = len_ - 1; i >= 0; --i) {
        if (data_[i] == c) return i;
    }
    return -1;
}

string string::substr(int pos, int len) const {
    if (pos < 0 || pos >= len_) return string();
    int avail = len_ - pos;
    // A negative len means up to the end, and a len that is too large is cut to what is there.
    if (len < 0 || len > avail) len = avail;
    return string(data_ + pos, len);
}

int string::replace(const char* what, const char* with) {
    // An empty search text would match at each position without moving forward, so it is refused.
    if (!what || !*what) return 0;
    if (!with) with = "";
    int wlen = static_cast<int>(std::strlen(what));
    int count = 0;
    string out;
    int from = 0;
    for (int at = find(what, 0); at >= 0; at = find(what, from)) {
        out.append(data_ + from, at - from);
        out += with;
        // The search resumes behind the match in the old text, so inserted text is not searched
        // again: replacing "aa" by "b" in "aaa" gives "ba" and a count of 1.
        from = at + wlen;
        ++count;
    }
    if (count == 0) return 0;
    out.append(data_ + from, len_ - from);
    *this = std::move(out);
    return count;
}

int string::compare(const string& other) const noexcept {
    int n = len_ < other.len_ ? len_ : other.len_;
    int r = std::memcmp(data_, other.data_, static_cast<size_t>(n));
    if (r != 0) return r;
    // With an equal common part the shorter text sorts first, "ab" before "abc".
    return len_ < other.len_ ? -1 : (len_ > other.len_ ? 1 : 0);
}

int string::compare(const char* text) const noexcept {
    // Stops at the first zero byte, unlike the overload above, which compares by length.
    return std::strcmp(data_, text ? text : "");
}

int string::compareNoCase(const char* text) const noexcept {
    return strcasecmp(data_, text ? text : "");
}

bool string::toLong(long& value) const {
    string t(*this);
    t.strip();
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    // Comparing end with the full length rejects trailing characters and embedded zeros. value is
    // written only on success.
    if (errno != 0 || end != t.c_str() + t.length()) return false;
    value = v;
    return true;
}

bool string::toInt(int& value) const {
    long v = 0;
    if (!toLong(v) || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

string string::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    char small[128];
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    // n excludes the terminator, so 127 characters still fit in small, while 128 call for the
    // second pass.
    if (n < static_cast<int>(sizeof small)) {
        out.setTo(small, n);
    } else {
        out.grow(n);
        // grow provides n + 1 bytes, just what the text and its terminator need; len_ is then set
        // by hand, as neither setTo nor append ran.
        std::vsnprintf(out.data_, static_cast<size_t>(n) + 1, fmt, again);
        out.len_ = n;
    }
    va_end(again);
    return out;
}

string substr(const string& s, int pos, int len) {
    return s.substr(pos, len);
}

string operator+(const string& a, const string& b) {
    string r;
    // Reserving the total first means at most one allocation for both appends.
    r.reserve(a.length() + b.length());
    r += a;
    r += b;
    return r;
}

string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, char b) {
    string r(a);
    r += b;
    return r;
}

std::ostream& operator<<(std::ostream& out, const string& s) {
    // Writes by length, so embedded zero bytes are output as well.
    return out << s.view();
}
