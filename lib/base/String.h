// The system's text class. Short texts (up to 23 characters) live inside the
// object, so the many names and keys the daemons hold cost no allocation.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class string {
  public:
    // Texts of up to this many characters are kept inside the object.
    static constexpr int kInlineCapacity = 23;

    string() noexcept;
    string(const char* text);  // null counts as empty
    // The first len bytes of text (len < 0: up to its NUL).
    string(const char* text, int len);
    string(const std::string& text);
    explicit string(std::string_view text);
    // Decimal digits of the value.
    explicit string(int value);
    explicit string(unsigned int value);
    explicit string(long value);
    explicit string(unsigned long value);
    explicit string(long long value);
    explicit string(unsigned long long value);
    // A char would silently become its code's digits; say what is meant.
    string(char) = delete;
    // The shortest decimal text that strtod reads back to the same value.
    explicit string(double value);

    string(const string& other);
    string(string&& other) noexcept;
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* text);
    string& operator=(const std::string& text);

    const char* c_str() const noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    int length() const noexcept { return len_; }
    int len() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    // Characters the object can hold without allocating again.
    int capacity() const noexcept { return cap_; }
    // Whether the text lives in a heap buffer of its own.
    bool onHeap() const noexcept { return cap_ > kInlineCapacity; }

    std::string str() const { return std::string(data_, static_cast<size_t>(len_)); }
    std::string_view view() const noexcept {
        return std::string_view(data_, static_cast<size_t>(len_));
    }

    // Characters 0 .. length()-1; index length() reads the terminating NUL.
    // Anything else is a program error and aborts.
    char& operator[](int i);
    char operator[](int i) const;

    string& operator+=(const string& other);
    string& operator+=(const char* text);
    string& operator+=(const std::string& text);
    string& operator+=(char c);
    string& append(const char* text, int len);

    void clear() noexcept;
    // Makes room for at least n characters without changing the text.
    void reserve(int n);

    // Removes leading and trailing white space (blanks, tabs, newlines).
    string& strip();
    // Puts n blanks in front of every line of the text.
    string& margin(int n);
    // Adds offset to every byte (wrapping modulo 256); plus(-offset) undoes it.
    string& plus(int offset);
    string& to_lower();
    string& to_upper();
    // Cuts the text at its first '.', leaving a host name without its domain.
    string& trim_domain();

    // Position of the first occurrence at or after start, or -1.
    int find(const char* text, int start = 0) const;
    int find(const string& text, int start = 0) const { return find(text.c_str(), start); }
    int find(char c, int start = 0) const;
    // Position of the last occurrence of c, or -1.
    int rfind(char c) const;
    bool contains(const char* text) const { return find(text) >= 0; }

    // Up to len characters from pos (len < 0: to the end). A pos outside the
    // text gives an empty string.
    string substr(int pos, int len = -1) const;
    // Replaces every occurrence of what by with; answers how many were replaced.
    int replace(const char* what, const char* with);
    int replace(const string& what, const string& with) {
        return replace(what.c_str(), with.c_str());
    }

    // strcmp order of the texts.
    // Byte order of the texts, negative, 0 or positive as strcmp answers.
    int compare(const string& other) const noexcept;
    int compare(const char* text) const noexcept;  // null counts as empty
    // The same, ignoring the case of ASCII letters.
    int compareNoCase(const char* text) const noexcept;
    int compareNoCase(const string& other) const noexcept { return compareNoCase(other.c_str()); }

    // Decimal value of the whole text (after stripping white space); answers
    // false, leaving value alone, when the text is not a number that fits.
    bool toInt(int& value) const;
    bool toLong(long& value) const;

    // printf into a new string.
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  private:
    void setTo(const char* text, int len);
    void grow(int need);
    void release() noexcept;

    char* data_;
    int len_;
    int cap_;
    char inline_[kInlineCapacity + 1];
};

// Free forms for callers that hold texts.
string substr(const string& s, int pos, int len = -1);

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, char b);

inline bool operator==(const string& a, const string& b) noexcept {
    return a.length() == b.length() && a.compare(b) == 0;
}
inline bool operator==(const string& a, const char* b) noexcept {
    return a.compare(b) == 0;
}
inline bool operator==(const char* a, const string& b) noexcept {
    return b.compare(a) == 0;
}
inline bool operator!=(const string& a, const string& b) noexcept {
    return !(a == b);
}
inline bool operator!=(const string& a, const char* b) noexcept {
    return !(a == b);
}
inline bool operator!=(const char* a, const string& b) noexcept {
    return !(a == b);
}
inline bool operator<(const string& a, const string& b) noexcept {
    return a.compare(b) < 0;
}
inline bool operator<(const string& a, const char* b) noexcept {
    return a.compare(b) < 0;
}
inline bool operator<(const char* a, const string& b) noexcept {
    return b.compare(a) > 0;
}
inline bool operator>(const string& a, const string& b) noexcept {
    return a.compare(b) > 0;
}
inline bool operator>(const string& a, const char* b) noexcept {
    return a.compare(b) > 0;
}
inline bool operator>(const char* a, const string& b) noexcept {
    return b.compare(a) < 0;
}
inline bool operator<=(const string& a, const string& b) noexcept {
    return a.compare(b) <= 0;
}
inline bool operator<=(const string& a, const char* b) noexcept {
    return a.compare(b) <= 0;
}
inline bool operator<=(const char* a, const string& b) noexcept {
    return b.compare(a) >= 0;
}
inline bool operator>=(const string& a, const string& b) noexcept {
    return a.compare(b) >= 0;
}
inline bool operator>=(const string& a, const char* b) noexcept {
    return a.compare(b) >= 0;
}
inline bool operator>=(const char* a, const string& b) noexcept {
    return b.compare(a) <= 0;
}

std::ostream& operator<<(std::ostream& out, const string& s);

// Inside namespace std the name `string` means std::string, hence ::string.
template <>
struct std::hash<::string> {
    size_t operator()(const ::string& s) const noexcept {
        return std::hash<std::string_view>()(s.view());
    }
};
