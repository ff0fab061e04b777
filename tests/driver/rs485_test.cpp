// The RS485 echo check. Each link reads the setting when it is built; these cases run in a process
// of their own in which [DRIVERS/XBPI] RS485 is on from the start.
#include <gtest/gtest.h>

#include "kxconfig.h"
#include "kxrsc.h"
#include "step_driver.h"

using namespace xbpitest;

namespace {

class Rs485On : public ::testing::Environment {
public:
    void SetUp() override { KXConfig::set("DRIVERS", "XBPI", "RS485", "true"); }
};

const ::testing::Environment* const kRs485 = ::testing::AddGlobalTestEnvironment(new Rs485On);

TEST(Rs485Echo, ExactEchoIsReadAndTheReplyFollows) {
    StepDriver s;
    s.peer.echo(true);
    s.peer.on(req::zero, frame(ack()));
    XBPITelegram request(EReqZero);
    s.link->sendRequest(&request);
    EXPECT_FALSE(s.log.has("XBPIComm::sendRequest(0x"));
    EXPECT_EQ(s.peer.flushes(), 0u);
    // The next byte is the reply's length byte, not an echo.
    EXPECT_EQ(s.link->readChar(), 0x03);
}

// A port's own setting decides for its link: one process serves RS485 and plain lines together.
TEST(Rs485Echo, APortsOwnSettingOverridesTheDriversForItsLink) {
    KXConfig::set("DRIVERS", "XBPI/PORT1", "RS485", "false");
    {
        StepDriver s;  // port 1
        s.peer.on(req::zero, frame(ack()));
        XBPITelegram request(EReqZero);
        s.link->sendRequest(&request);
        // No echo is read: the next byte is the reply's length byte.
        EXPECT_EQ(s.link->readChar(), 0x03);
    }
    KXConfig::set("DRIVERS", "XBPI/PORT1", "RS485", "true");
}

TEST(Rs485Echo, DifferentEchoIsLoggedWithItsIndexAndTheInputFlushed) {
    StepDriver s;
    s.peer.echo(true, 2);
    s.peer.on(req::zero, frame(ack()));
    XBPITelegram request(EReqZero);
    s.link->sendRequest(&request);  // returns normally
    const std::string line = s.log.line("XBPIComm::sendRequest(0x4 0x1 0x9 0x18 0x26 ) different echo <");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("> received at index: 2"), std::string::npos) << line;
    // 0x09 came back as 0x53, written as hex: a raw byte could split or cut the line.
    EXPECT_NE(line.find("different echo <0x53> received at index: 2"), std::string::npos) << line;
    EXPECT_EQ(s.peer.flushes(), 1u);
    EXPECT_EQ(s.link->readChar(), 0);  // the rest of the echo and the reply are gone
    EXPECT_EQ(s.driver.status_.lineFaults(ELineEchoMismatch), 1u);
}

}  // namespace
