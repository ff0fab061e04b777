// The host's string type. A thin value type over std::string: the driver uses it for unit texts,
// serial numbers, scale numbers and messages, and hands it to C-style callers through
// `operator const char*`.
#ifndef KX_RWCSTRING_H
#define KX_RWCSTRING_H

#include <cstddef>
#include <ostream>
#include <string>

class RWCString {
public:
    RWCString() = default;
    RWCString(const char* text) : s_(text ? text : "") {}  // NOLINT: implicit by design
    explicit RWCString(char c) : s_(1, c) {}
    RWCString(std::string text) : s_(std::move(text)) {}   // NOLINT: implicit by design
    RWCString(const RWCString&) = default;
    RWCString(RWCString&&) noexcept = default;
    RWCString& operator=(const RWCString&) = default;
    RWCString& operator=(RWCString&&) noexcept = default;
    RWCString& operator=(const char* text) { s_ = text ? text : ""; return *this; }

    operator const char*() const { return s_.c_str(); }  // NOLINT: the host's C-style access
    const char* data() const { return s_.c_str(); }
    const std::string& str() const { return s_; }
    std::size_t length() const { return s_.size(); }
    bool isNull() const { return s_.empty(); }

    RWCString& append(const RWCString& other) { s_ += other.s_; return *this; }
    RWCString& append(const char* text) { if (text) s_ += text; return *this; }
    RWCString& operator+=(const RWCString& other) { return append(other); }
    RWCString& operator+=(const char* text) { return append(text); }
    RWCString& operator+=(char c) { s_ += c; return *this; }

    friend bool operator==(const RWCString& a, const RWCString& b) { return a.s_ == b.s_; }
    friend bool operator!=(const RWCString& a, const RWCString& b) { return a.s_ != b.s_; }
    friend bool operator==(const RWCString& a, const char* b) { return a.s_ == (b ? b : ""); }
    friend bool operator!=(const RWCString& a, const char* b) { return !(a == b); }
    friend bool operator<(const RWCString& a, const RWCString& b) { return a.s_ < b.s_; }
    friend RWCString operator+(const RWCString& a, const RWCString& b) { return RWCString(a.s_ + b.s_); }
    friend RWCString operator+(const RWCString& a, const char* b) { return RWCString(a.s_ + (b ? b : "")); }
    friend RWCString operator+(const char* a, const RWCString& b) { return RWCString((a ? a : "") + b.s_); }
    friend std::ostream& operator<<(std::ostream& os, const RWCString& s) { return os << s.s_; }

private:
    std::string s_;
};

// The decimal text of an unsigned number, e.g. ltos(4294967295UL) == "4294967295".
inline RWCString ltos(unsigned long value) { return RWCString(std::to_string(value)); }

#endif
