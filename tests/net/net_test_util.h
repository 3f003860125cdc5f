// Byte strings for the network port's tests: written as lists of numbers,
// shown as hex pairs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace net_test {

typedef std::vector<uint8_t> Bytes;

inline Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v) {
        b.push_back(static_cast<uint8_t>(x));
    }
    return b;
}

// "41 FF 42"
inline std::string Hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        if (!s.empty()) {
            s += ' ';
        }
        s += buf;
    }
    return s;
}

} // namespace net_test
