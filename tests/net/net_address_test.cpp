// The address forms of a network line, as tables: what parses to what, and what is refused with
// which reason.
#include <gtest/gtest.h>

#include <string>

#include "net_address.h"

namespace {

// One accepted address and the fields it must give. host is expected without the brackets of an
// IPv6 address, and numeric is true for address literals, false for names, localhost included.
struct Good {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool numeric;
};

// Ports 1 and 65535 are the two ends of the allowed range. The underscore in scale_7 is accepted
// in a host name.
const Good kGood[] = {
    {"tcp://127.0.0.1:4001", "tcp", "127.0.0.1", 4001, true},
    {"socket://192.168.10.20:23", "socket", "192.168.10.20", 23, true},
    {"rfc2217://devsrv-3.plant.example:2217", "rfc2217", "devsrv-3.plant.example", 2217, false},
    {"tcp://localhost:1", "tcp", "localhost", 1, false},
    {"tcp://scale_7:65535", "tcp", "scale_7", 65535, false},
    {"rfc2217://[::1]:4001", "rfc2217", "::1", 4001, true},
    {"tcp://[fe80::1:2ff:fe3:4]:10001", "tcp", "fe80::1:2ff:fe3:4", 10001, true},
    {"tcp://[::ffff:10.0.0.1]:7000", "tcp", "::ffff:10.0.0.1", 7000, true},
};

class GoodAddress : public ::testing::TestWithParam<Good> {};

TEST_P(GoodAddress, Parses) {
    const Good& g = GetParam();
    KXNetAddress a;
    std::string why;
    // Stops here on failure, since the fields mean nothing unless the parse succeeded.
    ASSERT_TRUE(kxParseNetAddress(g.text, a, why)) << g.text << ": " << why;
    EXPECT_EQ(a.scheme, g.scheme);
    EXPECT_EQ(a.host, g.host);
    EXPECT_EQ(a.port, g.port);
    EXPECT_EQ(a.numeric, g.numeric);
}

// Each row becomes a test of its own, so one failing address does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, GoodAddress, ::testing::ValuesIn(kGood));

struct Bad {
    const char* text;
    const char* reason;  // the part of the message that names the fault
};

// 65536 is the first port above the range. The port of twenty nines does not fit in 64 bits and
// must still be reported as out of range, not wrap to some valid number. A sign is not a digit, so
// -1 is "not a number". Hosts made of digits and dots, such as 10.1.2, are judged as IPv4
// addresses and not passed as names.
const Bad kBad[] = {
    {"tcp://127.0.0.1", "no port"},
    {"tcp://127.0.0.1:", "no port"},
    {"tcp://:4001", "no host"},
    {"tcp://", "no host"},
    {"tcp://127.0.0.1:0", "port '0' is not within 1..65535"},
    {"tcp://127.0.0.1:65536", "port '65536' is not within 1..65535"},
    {"tcp://127.0.0.1:99999999999999999999", "is not within 1..65535"},
    {"tcp://127.0.0.1:40x1", "port '40x1' is not a number"},
    {"tcp://127.0.0.1:4001/", "port '4001/' is not a number"},
    {"tcp://127.0.0.1:-1", "port '-1' is not a number"},
    {"tcp://300.1.2.3:4001", "'300.1.2.3' is not an IPv4 address"},
    {"tcp://10.1.2:4001", "'10.1.2' is not an IPv4 address"},
    {"tcp://::1:4001", "an IPv6 address goes in brackets"},
    {"tcp://[::1:4001", "'[' without ']'"},
    {"tcp://[::g]:4001", "'::g' is not an IPv6 address"},
    {"tcp://[]:4001", "'' is not an IPv6 address"},
    {"tcp://[::1]4001", "unexpected '4001' after the host"},
    {"tcp://[::1]", "no port"},
    {"tcp://scale one:4001", "'scale one' is not a host name or address"},
    {"tcp://user@host:4001", "'user@host' is not a host name or address"},
    {"://host:4001", "no scheme"},
};

class BadAddress : public ::testing::TestWithParam<Bad> {};

TEST_P(BadAddress, IsRefusedWithItsReason) {
    const Bad& b = GetParam();
    KXNetAddress a;
    std::string why;
    ASSERT_FALSE(kxParseNetAddress(b.text, a, why)) << b.text;
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(why.rfind("malformed address: ", 0), 0u) << why;
    EXPECT_NE(why.find(b.reason), std::string::npos) << b.text << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(Table, BadAddress, ::testing::ValuesIn(kBad));

// Tests both sides of the limit: 254 letters fail, 253 pass. The limit is on the host alone, as
// the accepted text is 264 characters long with scheme and port.
TEST(NetAddress, AHostNameLongerThanAnyDnsNameIsRefused) {
    KXNetAddress a;
    std::string why;
    EXPECT_FALSE(kxParseNetAddress("tcp://" + std::string(254, 'a') + ":4001", a, why));
    EXPECT_NE(why.find("longer than 253"), std::string::npos) << why;
    EXPECT_TRUE(kxParseNetAddress("tcp://" + std::string(253, 'a') + ":4001", a, why)) << why;
}

}  // namespace
