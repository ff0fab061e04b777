// Bytes written as hex text in the codec's test tables.
#ifndef XBPI_TESTS_HEX_BYTES_H
#define XBPI_TESTS_HEX_BYTES_H

#include <sstream>
#include <string>
#include <vector>

namespace xbpitest {

using Bytes = std::vector<unsigned char>;

// "41 20 00" -> {0x41, 0x20, 0x00}
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) out.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    return out;
}

}  // namespace xbpitest

#endif
