// The serial port: against real pseudo-terminals (the test is the peer on the master side) and
// against a scripted backend installed with kxSetSerialFactory.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kxconfig.h"
#include "kxexc.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// One pseudo-terminal; the test holds the master side, the port under test opens the slave.
class Pty {
public:
    // The port under test can open the slave once grantpt and unlockpt have both succeeded. The
    // constructor throws if any step fails, so a test that has a Pty also has a usable slave path.
    Pty() {
        // O_NONBLOCK makes reads and writes on the master return at once, so send and receive do
        // their own waiting with poll and keep to their time limits. O_NOCTTY keeps the terminal
        // from becoming the controlling terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r");
        slave_ = name;
    }
    ~Pty() { close(); }
    // A copy would hold the same descriptor number, and both destructors would close it.
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave() const { return slave_; }
    void close() {
        if (master_ >= 0) ::close(master_);
        // Resetting to -1 lets close run a second time, as it does when the destructor follows an
        // explicit call, without closing a number the process may have reused meanwhile.
        master_ = -1;
    }
    void send(const Bytes& b) {
        std::size_t done = 0;
        // A short write moves done on by n, so the next attempt starts at the first byte not yet
        // taken. When the pty has no room, write gives -1 and poll waits up to 100 ms before the
        // loop tries again.
        while (done < b.size()) {
            ssize_t n = ::write(master_, b.data() + done, b.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    // Reads until `count` bytes came or `ms` passed.
    Bytes receive(std::size_t count, int ms = 2000) {
        Bytes out;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < count && Clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            // Polling in slices of 20 ms brings the loop back to the deadline check even when
            // nothing arrives. On time-out the result is shorter than count, which callers notice
            // by comparing it with what they expected.
            if (::poll(&p, 1, 20) <= 0) continue;
            unsigned char buf[4096];
            // The read is capped at what is still missing, so bytes beyond count stay queued in
            // the pty for the next receive.
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// Gives 9600 baud, 8 data bits, odd parity and one stop bit. Both time-outs count in the host's
// unit, 1 ms by default; tests that expect a read to come back empty pass a small readTimeOut to
// keep the wait short.
CIOConfig lineConfig(int port, unsigned short readTimeOut = 500) {
    CIOConfig c;
    c.setnComPort(port);
    c.setulBaudrate(9600);
    c.setnDataBits(8);
    c.setchParity('O');
    c.setnStopBits(1);
    c.setusReadTimeOut(readTimeOut);
    c.setusWriteTimeOut(10);
    return c;
}

// Reads until a non-zero byte comes or `ms` passed; 0 when none came.
unsigned char readByte(CBasisIO& io, int ms = 2000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        char c = io.readOneCharacter();
        // A 0 from readOneCharacter means no data here, so a genuine zero byte would be skipped;
        // data sent to tests that use this helper must not contain 0x00. The cast turns a negative
        // char back into its byte value, for example -1 into 0xFF.
        if (c != 0) return static_cast<unsigned char>(c);
    }
    return 0;
}

// Bytes waiting in the input queue of a tty, seen through a descriptor of its own.
int pendingInput(int fd) {
    int n = 0;
    // A failed ioctl gives -1, which satisfies neither a check for at least 3 bytes nor one for
    // exactly 0, so it cannot pass for a valid count.
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override { KXConfig::clear(); }
    void TearDown() override {
        // Factory, trace and configuration are shared by the whole process. A factory left
        // installed would make the next pty test talk to a script instead of its terminal.
        // Port-to-device mappings get no call of their own here, so a test sets the one it uses
        // before opening.
        kxSetSerialFactory({});
        kxClearSerialTrace();
        KXConfig::clear();
    }
};

// ---- pseudo-terminal ---------------------------------------------------------------------------

// The line settings of the device at `path`, as another opener sees them.
bool settingsOf(const std::string& path, termios& t) {
    // Line settings belong to the terminal, not to a descriptor, so this second descriptor reads
    // what the port has set. Call it while the port is open, because closing the port puts the old
    // settings back.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = tcgetattr(fd, &t) == 0;
    ::close(fd);
    return ok;
}

TEST_F(SerialTest, AppliesTheLineSettings) {
    Pty pty;
    kxSetSerialDevice(21, pty.slave());
    CIOConfig c = lineConfig(21);
    CBasisIO io(&c);

    termios t{};
    ASSERT_TRUE(settingsOf(pty.slave(), t));
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    // CSIZE masks a field of several bits, so the masked value has to equal CS8; testing for a
    // non-zero result would also accept other sizes.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    // PARENB/PARODD are not checked: a Linux pty drops PARENB whatever is asked.
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY));
    // Any of these flags would alter binary data on the way in: ICRNL turns 0x0D into 0x0A, and
    // ISTRIP clears the top bit, so 0x80 would arrive as 0x00.
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP));
    // ICANON would hold bytes back until a line end, ECHO would send received bytes back to the
    // peer, and ISIG would turn bytes such as 0x03 into signals.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    // With VMIN and VTIME both 0 a read returns immediately with whatever is queued, so the
    // terminal driver adds no wait of its own to the port's read time-out.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(SerialTest, AppliesOtherSettingsAsConfigured) {
    Pty pty;
    kxSetSerialDevice(22, pty.slave());
    CIOConfig c = lineConfig(22);
    // The changes to the configuration come before the CBasisIO is constructed, since constructing
    // it opens the line and applies the settings.
    c.setulBaudrate(19200);
    c.setchParity('N');
    c.setnStopBits(2);
    CBasisIO io(&c);
    termios t{};
    ASSERT_TRUE(settingsOf(pty.slave(), t));
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
}

// The kernel drops PARENB on a pty, so a second open asks for a change that changes nothing and
// tcsetattr answers EINVAL: the port must still open.
// One opener per device: a second one, even in the same process, is told the port is busy, and
// the device is free again once the first has closed it.
// Another opener of the device (as another process would be) makes it busy; ports of this process
// that name it share the one open line instead (line.cpp).
TEST_F(SerialTest, ASecondOpenOfTheSameDeviceIsBusy) {
    Pty pty;
    kxSetSerialDevice(23, pty.slave());
    CIOConfig c = lineConfig(23);
    {
        // Opening the line directly goes round the sharing between ports, so this object plays the
        // foreign opener. It is destroyed at the end of the block, which frees the device for the
        // port opened after it.
        std::unique_ptr<KXSerialBackend> other = kxOpenSerialLine(pty.slave(), c);
        try {
            CBasisIO second(&c);
            FAIL() << "opened a device that is in use";
        } catch (const KXExternalException& e) {
            EXPECT_NE(std::string(e.what()).find("port busy: " + pty.slave() + " is in use"), std::string::npos)
                << e.what();
        }
    }
    CBasisIO first(&c);
    // While first still holds the line, a second port with the same configuration must open
    // without an exception, in contrast to the busy case above.
    EXPECT_NO_THROW({ CBasisIO sharing(&c); });
}

// The port changes the device's settings while it has it and gives them back on close.
TEST_F(SerialTest, CloseRestoresTheDevicesOwnSettings) {
    Pty pty;
    // The watcher stays open for the whole test, so the readings before, during and after all come
    // through one descriptor that the port neither opens nor closes.
    int watcher = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watcher, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(watcher, &before), 0);
    // This is a precondition: if canonical mode were already off, finding it off while the port is
    // open would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh pty is in canonical mode";
    kxSetSerialDevice(22, pty.slave());
    CIOConfig c = lineConfig(22);
    {
        // The port lives only inside this block; its destructor closes the device, and the
        // settings compared below are read after that.
        CBasisIO io(&c);
        termios during{};
        ASSERT_EQ(tcgetattr(watcher, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(watcher, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    ::close(watcher);
}

TEST_F(SerialTest, BytesPassBothWays) {
    Pty pty;
    kxSetSerialDevice(24, pty.slave());
    CIOConfig c = lineConfig(24);
    CBasisIO io(&c);

    const Bytes request{0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};
    ASSERT_TRUE(io.write(request.data(), request.size()));
    EXPECT_EQ(pty.receive(request.size()), request);

    const Bytes reply{0x04, 0x02, 0x0D, 0x0A, 0x80, 0xFF};  // CR, LF and high bytes pass untouched
    pty.send(reply);
    Bytes got;
    // Each byte gets its own wait of up to 2 seconds. The reply contains no 0x00, which readByte
    // could not tell from silence.
    for (std::size_t i = 0; i < reply.size(); ++i) got.push_back(readByte(io));
    EXPECT_EQ(got, reply);
}

TEST_F(SerialTest, WritesEveryByteOfALongBlock) {
    Pty pty;
    kxSetSerialDevice(25, pty.slave());
    CIOConfig c = lineConfig(25);
    CBasisIO io(&c);
    // Far more than a pty buffers: the port must wait for room (EAGAIN, poll POLLOUT) and go on.
    Bytes block(64 * 1024);
    // The pattern steps by 7 modulo 256: 1, 8, 15 and so on, with index 37 giving 260, stored as
    // 4. Neighbouring bytes differ, so swapped or damaged bytes show in the comparison, and the
    // size check catches missing ones.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
    Bytes got;
    // The master has to be drained while the write is running, or the pty fills up and the write
    // cannot finish. The reader thread owns got until join, after which the test may read it.
    std::thread reader([&] { got = pty.receive(block.size(), 20000); });
    bool ok = io.write(block.data(), block.size());
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), block.size());
    EXPECT_TRUE(got == block);
}

TEST_F(SerialTest, ReadWithNothingPendingGivesZero) {
    Pty pty;
    kxSetSerialDevice(26, pty.slave());
    CIOConfig c = lineConfig(26, 20);
    CBasisIO io(&c);
    EXPECT_EQ(io.readOneCharacter(), 0);
    EXPECT_EQ(io.readOneCharacter(), 0);
}

TEST_F(SerialTest, FlushInputBufferDiscardsWhatCame) {
    Pty pty;
    kxSetSerialDevice(27, pty.slave());
    CIOConfig c = lineConfig(27, 20);
    CBasisIO io(&c);
    // The input queue belongs to the terminal, so this extra descriptor can count bytes the port
    // has not yet fetched, without removing them.
    int probe = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);

    pty.send({'A', 'B', 'C'});
    EXPECT_EQ(readByte(io), 'A');  // "BC" now sit in the port's own buffer or in the kernel's
    pty.send({'D', 'E', 'F'});
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (pendingInput(probe) < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // If the port already took B and C into its own buffer, the queue holds the 3 new bytes; if
    // they are still in the kernel it can hold 5. At least 3 fits both cases.
    ASSERT_GE(pendingInput(probe), 3);

    io.flushInputBuffer();
    // This checks the kernel's queue, and the read that follows checks the port's own buffer.
    // Flushing just one of them would let stale bytes through. Receiving G afterwards shows that
    // later input is not discarded.
    EXPECT_EQ(pendingInput(probe), 0);
    EXPECT_EQ(io.readOneCharacter(), 0);
    pty.send({'G'});
    EXPECT_EQ(readByte(io), 'G');
    ::close(probe);
}

TEST_F(SerialTest, DeviceThatVanishesIsReopenedWhenItComesBack) {
    TempDir dir;
    const std::string link = dir.file("ttyScale");
    auto a = std::make_unique<Pty>();
    ASSERT_EQ(symlink(a->slave().c_str(), link.c_str()), 0);
    // The port is mapped to the link rather than to the pty, so the configured path stays the same
    // while the device behind it is exchanged. The log messages name this link.
    kxSetSerialDevice(28, link);
    CIOConfig c = lineConfig(28, 30);
    CBasisIO io(&c);

    a->send({'A'});
    EXPECT_EQ(readByte(io), 'A');

    LogCapture log;
    // The adapter is unplugged: its pty goes, and so does the path (as a USB device node does).
    // Left pointing at the old /dev/pts/N, the link could meet a pty that another process opens
    // under the recycled number.
    a.reset();
    const std::string fresh = link + ".new";
    ASSERT_EQ(symlink(dir.file("absent").c_str(), fresh.c_str()), 0);
    // rename replaces the old link in one step, so the path is at no moment missing. symlink
    // cannot do this itself, as it fails when the name exists; the new link is therefore made
    // under another name first.
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (log.count("gone") == 0 && Clock::now() < deadline) EXPECT_EQ(io.readOneCharacter(), 0);
    ASSERT_EQ(log.count("serial port " + link + " gone: "), 1u) << log.text();
    const unsigned char x = 0x55;
    EXPECT_FALSE(io.write(&x, 1));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(io.readOneCharacter(), 0);  // still gone, quietly

    // It comes back as a new pty behind the same path.
    Pty b;
    ASSERT_EQ(symlink(b.slave().c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
    deadline = Clock::now() + std::chrono::seconds(5);
    while (log.count(link + " back") == 0 && Clock::now() < deadline) io.readOneCharacter();
    ASSERT_EQ(log.count("serial port " + link + " back"), 1u) << log.text();
    // The failed write and the repeated reads during the outage must not have added further
    // messages: one loss gives one "gone" and one "back".
    EXPECT_EQ(log.count("gone"), 1u) << log.text();

    b.send({'Z'});
    EXPECT_EQ(readByte(io), 'Z');
    const Bytes out{0x01, 0x02, 0x03};
    ASSERT_TRUE(io.write(out.data(), out.size()));
    EXPECT_EQ(b.receive(out.size()), out);
}

TEST_F(SerialTest, OpenFailureNamesThePathAndTheReason) {
    kxSetSerialDevice(29, "/nonexistent-kxhost/ttyNone");
    CIOConfig c = lineConfig(29);
    try {
        CBasisIO io(&c);
        FAIL() << "opened a device that does not exist";
    } catch (const KXExternalException& e) {
        EXPECT_EQ(e.type(), 3);
        // The whole message is compared, so port number, device path, punctuation and the system's
        // error text all have to match exactly.
        EXPECT_EQ(std::string(e.what()),
                  "cannot open serial port 29 (/nonexistent-kxhost/ttyNone): No such file or directory");
    }
}

TEST_F(SerialTest, AnUnknownKindOfLineIsRefusedByName) {
    kxSetSerialDevice(32, "telnet://127.0.0.1:4001");
    CIOConfig c = lineConfig(32);
    try {
        CBasisIO io(&c);
        FAIL() << "opened a line of an unknown kind";
    } catch (const KXExternalException& e) {
        EXPECT_EQ(e.type(), 3);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test;
        // the rest of the message may vary.
        EXPECT_EQ(std::string(e.what()).rfind("cannot open serial port 32 (telnet://127.0.0.1:4001): unknown kind of "
                                              "line 'telnet://'",
                                              0),
                  0u)
            << e.what();
    }
}

TEST_F(SerialTest, AFileThatIsNoTerminalIsRefused) {
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the port tries to open it.
    std::ofstream(dir.file("plain")) << "x";
    kxSetSerialDevice(30, dir.file("plain"));
    CIOConfig c = lineConfig(30);
    try {
        CBasisIO io(&c);
        FAIL() << "accepted a plain file";
    } catch (const KXExternalException& e) {
        EXPECT_NE(std::string(e.what()).find(dir.file("plain")), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not a serial device"), std::string::npos) << e.what();
    }
}

// ---- port number to device ------------------------------------------------------------------------

TEST_F(SerialTest, PortNumbersMapToDevices) {
    // Numbers from 1 up map to the device one lower, so 40 gives ttyS39, and 0 is treated like 1.
    EXPECT_EQ(kxSerialDevice(0), "/dev/ttyS0");
    EXPECT_EQ(kxSerialDevice(1), "/dev/ttyS0");
    EXPECT_EQ(kxSerialDevice(2), "/dev/ttyS1");
    EXPECT_EQ(kxSerialDevice(40), "/dev/ttyS39");
    // The steps below show the order of precedence for port 40: the configured device replaces the
    // built-in ttyS39, a device set by call replaces the configured one, and the configured one
    // returns once that is withdrawn.
    KXConfig::set("HOST", "SERIAL", "port40", "/dev/ttyUSB0");
    EXPECT_EQ(kxSerialDevice(40), "/dev/ttyUSB0");
    kxSetSerialDevice(40, "/dev/ttyACM3");
    EXPECT_EQ(kxSerialDevice(40), "/dev/ttyACM3");
    kxSetSerialDevice(40, "");
    EXPECT_EQ(kxSerialDevice(40), "/dev/ttyUSB0");
}

// ---- scripted backend ---------------------------------------------------------------------------

struct Script {
    // The factory and the backend methods take this lock; the tests touch the fields directly
    // between their calls to the port.
    std::mutex m;
    // Each entry is the most one backend read can return; a read does not join two entries.
    std::deque<Bytes> chunks;
    Bytes written;
    // One entry is recorded per call, including reads that find nothing and writes that fail, so
    // the sizes also count the backend calls.
    std::vector<int> readTimeouts, writeTimeouts;
    int flushes = 0;
    int opened = 0;
    bool failWrites = false;
};

class ScriptedBackend : public KXSerialBackend {
public:
    // The port owns the backend, but the script is shared, so a test can still inspect what was
    // recorded after the port has gone.
    explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->readTimeouts.push_back(timeoutMs);
        // An empty script answers at once instead of waiting out timeoutMs, so time-outs are
        // checked by their recorded values and cost the test no time.
        if (s_->chunks.empty()) return 0;
        Bytes& c = s_->chunks.front();
        // What does not fit stays at the front for the next call. A chunk of 300 bytes read with
        // max 256 gives 256 and leaves 44; the next read returns those 44 and removes the chunk.
        std::size_t n = std::min(max, c.size());
        std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty()) s_->chunks.pop_front();
        return n;
    }
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->writeTimeouts.push_back(timeoutMs);
        if (s_->failWrites) return false;
        s_->written.insert(s_->written.end(), bytes, bytes + count);
        return true;
    }
    void flushInput() override {
        std::lock_guard<std::mutex> lock(s_->m);
        // The chunks are left alone, so bytes that disappear after a flush were held in the port's
        // own buffer.
        ++s_->flushes;
    }

private:
    std::shared_ptr<Script> s_;
};

std::shared_ptr<Script> installScript() {
    auto script = std::make_shared<Script>();
    // The lambda holds its own reference, so the script lives as long as the factory is installed.
    // Each port opened meanwhile gets a new backend on this same script, and their records run
    // together.
    kxSetSerialFactory([script](const CIOConfig&) {
        std::lock_guard<std::mutex> lock(script->m);
        ++script->opened;
        return std::unique_ptr<KXSerialBackend>(new ScriptedBackend(script));
    });
    return script;
}

TEST_F(SerialTest, FactoryBackendIsReadByteByByte) {
    auto script = installScript();
    script->chunks.push_back({1, 2, 3});
    CIOConfig c = lineConfig(1, 10);
    CBasisIO io(&c);
    EXPECT_EQ(script->opened, 1);
    EXPECT_EQ(io.readOneCharacter(), 1);
    EXPECT_EQ(io.readOneCharacter(), 2);
    EXPECT_EQ(io.readOneCharacter(), 3);
    EXPECT_EQ(script->readTimeouts.size(), 1u);  // one backend read served three bytes
    // The buffered bytes are used up, so this call goes back to the backend, finds no chunk and
    // returns 0; the second recorded time-out confirms the extra read.
    EXPECT_EQ(io.readOneCharacter(), 0);
    EXPECT_EQ(script->readTimeouts.size(), 2u);

    const unsigned char out[] = {9, 8};
    EXPECT_TRUE(io.write(out, 2));
    EXPECT_EQ(script->written, (Bytes{9, 8}));
}

TEST_F(SerialTest, BufferHoldsAtMost256Bytes) {
    auto script = installScript();
    Bytes big(300);
    // Values run from 1 to 250 and start again, so index 249 gives 250 and index 250 gives 1. None
    // is 0, which would look like a read that timed out.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i % 250 + 1);
    script->chunks.push_back(big);
    CIOConfig c = lineConfig(1, 10);
    CBasisIO io(&c);
    Bytes got;
    for (std::size_t i = 0; i < big.size(); ++i) got.push_back(static_cast<unsigned char>(io.readOneCharacter()));
    EXPECT_EQ(got, big);
    EXPECT_EQ(script->readTimeouts.size(), 2u);  // 256, then 44
}

TEST_F(SerialTest, FlushInputBufferDropsTheBufferedBytes) {
    auto script = installScript();
    script->chunks.push_back({1, 2, 3});
    CIOConfig c = lineConfig(1, 10);
    CBasisIO io(&c);
    // This first read moves all three bytes into the port's buffer, so the flush has 2 and 3 to
    // drop and the script has nothing left to supply.
    EXPECT_EQ(io.readOneCharacter(), 1);
    io.flushInputBuffer();
    EXPECT_EQ(script->flushes, 1);
    EXPECT_EQ(io.readOneCharacter(), 0);
}

TEST_F(SerialTest, TimeOutsAreInTheHostUnit) {
    auto script = installScript();
    {
        CIOConfig c = lineConfig(1, 10);
        c.setusWriteTimeOut(7);
        CBasisIO io(&c);
        io.readOneCharacter();
        const unsigned char b = 1;
        io.write(&b, 1);
    }
    KXConfig::set("HOST", "SERIAL", "timeUnitMs", "4");
    {
        CIOConfig c = lineConfig(1, 10);
        c.setusWriteTimeOut(7);
        CBasisIO io(&c);
        io.readOneCharacter();
        const unsigned char b = 1;
        io.write(&b, 1);
    }
    // Both ports recorded into one script: with the default unit of 1 ms the values pass as 10 and
    // 7, and with a unit of 4 they become 10 * 4 = 40 and 7 * 4 = 28.
    EXPECT_EQ(script->readTimeouts, (std::vector<int>{10, 40}));
    EXPECT_EQ(script->writeTimeouts, (std::vector<int>{7, 28}));
}

TEST_F(SerialTest, BadTimeUnitIsLoggedAndTheDefaultUsed) {
    auto script = installScript();
    // Above 100 ms a unit serves no real line and would stretch the driver's stop.
    for (const char* bad : {"0", "101", "60000"}) {
        // Script and log capture start afresh in each pass, so the checks see one read and one
        // message belonging to this value.
        script->readTimeouts.clear();
        KXConfig::set("HOST", "SERIAL", "timeUnitMs", bad);
        LogCapture log;
        CIOConfig c = lineConfig(1, 10);
        CBasisIO io(&c);
        io.readOneCharacter();
        EXPECT_EQ(script->readTimeouts, (std::vector<int>{10})) << bad;
        EXPECT_EQ(log.count("timeUnitMs = '" + std::string(bad) + "' is outside 1-100; using the default 1"), 1u)
            << log.text();
    }
    script->readTimeouts.clear();
    KXConfig::set("HOST", "SERIAL", "timeUnitMs", "100");
    CIOConfig c = lineConfig(1, 10);
    CBasisIO io(&c);
    io.readOneCharacter();
    // The upper limit itself is accepted: 10 units of 100 ms give 1000.
    EXPECT_EQ(script->readTimeouts, (std::vector<int>{1000}));
}

// ---- wire trace -----------------------------------------------------------------------------------

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> dataLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : fileLines(path))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

TEST_F(SerialTest, WireTraceRecordsBothDirections) {
    TempDir dir;
    const std::string trace = dir.file("wire.trace");
    // Tracing is switched on before the port is constructed, so that the opening is recorded as
    // the first line.
    kxSetSerialTrace(trace);
    auto script = installScript();
    {
        CIOConfig c = lineConfig(3, 10);
        CBasisIO io(&c);
        const Bytes request{0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};
        io.write(request.data(), request.size());
        script->chunks.push_back({0x15, 0x61, 0x48});
        // Three single-byte reads must still give one RX line, because bytes in the same direction
        // are gathered into a run until the direction changes.
        for (int i = 0; i < 3; ++i) io.readOneCharacter();
        const unsigned char ack = 0xAB;
        io.write(&ack, 1);
    }
    kxClearSerialTrace();
    std::vector<std::string> lines = fileLines(trace);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(# \d+\.\d{6} port 3 open \(9600 8O1\))"))) << lines.front();
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(# \d+\.\d{6} port 3 closed)"))) << lines.back();
    std::vector<std::string> data = dataLines(trace);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_TRUE(std::regex_match(data[0], std::regex(R"(\d+\.\d{6} TX 06 01 09 30 09 1E 67)"))) << data[0];
    EXPECT_TRUE(std::regex_match(data[1], std::regex(R"(\d+\.\d{6} RX 15 61 48)"))) << data[1];
    EXPECT_TRUE(std::regex_match(data[2], std::regex(R"(\d+\.\d{6} TX AB)"))) << data[2];
    // Time stamps do not go back.
    double t0 = std::stod(data[0]), t1 = std::stod(data[1]), t2 = std::stod(data[2]);
    // stod stops at the blank before TX or RX, so each value is the time stamp alone.
    EXPECT_LE(t0, t1);
    EXPECT_LE(t1, t2);
}

TEST_F(SerialTest, WireTraceMarksAFailedWrite) {
    TempDir dir;
    const std::string trace = dir.file("fail.trace");
    kxSetSerialTrace(trace);
    auto script = installScript();
    script->failWrites = true;
    {
        CIOConfig c = lineConfig(3, 10);
        CBasisIO io(&c);
        const unsigned char b[] = {0x02, 0x01, 0x03};
        EXPECT_FALSE(io.write(b, 3));
    }
    std::vector<std::string> lines = fileLines(trace);
    // The four lines are open, the attempted bytes, the failure mark and closed. The bytes are
    // recorded even though the backend refused them.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find(" TX 02 01 03"), std::string::npos) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(# \d+\.\d{6} port 3 write failed)"))) << lines[2];
}

TEST_F(SerialTest, WireTraceStartsANewLineAfterAGap) {
    TempDir dir;
    const std::string trace = dir.file("gap.trace");
    kxSetSerialTrace(trace);
    auto script = installScript();
    {
        CIOConfig c = lineConfig(3, 10);
        CBasisIO io(&c);
        script->chunks.push_back({0x01});
        io.readOneCharacter();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well beyond the 5 ms gap
        script->chunks.push_back({0x02});
        io.readOneCharacter();
    }
    kxClearSerialTrace();
    std::vector<std::string> data = dataLines(trace);
    // Both bytes travel in the same direction, so the pause alone must have split them into two
    // records.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_NE(data[0].find("RX 01"), std::string::npos);
    EXPECT_NE(data[1].find("RX 02"), std::string::npos);
}

TEST_F(SerialTest, WireTraceSharedByTwoPortsNamesThePort) {
    TempDir dir;
    const std::string trace = dir.file("shared.trace");
    kxSetSerialTrace(trace);
    auto script = installScript();
    {
        CIOConfig c1 = lineConfig(1, 10);
        CIOConfig c2 = lineConfig(2, 10);
        CBasisIO one(&c1);
        CBasisIO two(&c2);
        const unsigned char a = 0x11, b = 0x22;
        one.write(&a, 1);
        two.write(&b, 1);
    }
    kxClearSerialTrace();
    std::vector<std::string> data = dataLines(trace);
    ASSERT_EQ(data.size(), 2u);
    std::sort(data.begin(), data.end());  // each port's run is written when it ends
    // Data lines carry a port prefix when two ports share the trace; with a single port they begin
    // directly with the time stamp. The prefix also gives the sort its order, p1 before p2.
    EXPECT_TRUE(std::regex_match(data[0], std::regex(R"(p1 \d+\.\d{6} TX 11)"))) << data[0];
    EXPECT_TRUE(std::regex_match(data[1], std::regex(R"(p2 \d+\.\d{6} TX 22)"))) << data[1];
}

TEST_F(SerialTest, WireTraceFromTheHostSetting) {
    TempDir dir;
    const std::string trace = dir.file("cfg.trace");
    KXConfig::set("HOST", "SERIAL", "trace", trace);
    Pty pty;
    kxSetSerialDevice(31, pty.slave());
    {
        CIOConfig c = lineConfig(31);
        CBasisIO io(&c);
        const Bytes req{0x02, 0x01, 0x03};
        io.write(req.data(), req.size());
        // Taking the request off the master before replying fixes the order of the two records as
        // TX, then RX.
        EXPECT_EQ(pty.receive(3), req);
        pty.send({0x05});
        EXPECT_EQ(readByte(io), 0x05);
    }
    std::vector<std::string> data = dataLines(trace);
    // readByte may time out several times before the reply arrives; such empty reads must leave no
    // data line.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_NE(data[0].find(" TX 02 01 03"), std::string::npos) << data[0];
    EXPECT_NE(data[1].find(" RX 05"), std::string::npos) << data[1];
}

}  // namespace
