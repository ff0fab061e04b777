// The host's serial port.
//
// CIOConfig carries the line settings; CBasisIO is the open port built on one. The driver sees
// the port through Serial: readOneCharacter, write and flushInputBuffer.
//
// Time-outs are given in the host's time unit, one millisecond unless the host setting
// "timeUnitMs" (section "HOST", subsection "SERIAL") says otherwise, for slow or buffered lines.
//
// Where bytes go is decided by a replaceable backend factory. The default opens the line that
// the port number maps to (a device path or a network address, see kxOpenSerialLine): the host
// setting "port<N>" (section "HOST", subsection "SERIAL"), or a text set with kxSetSerialDevice,
// or /dev/ttyS<N-1> (port 0 and 1 both map to /dev/ttyS0; on Windows COM<N>, ports 0 and 1 both
// COM1). Tests install a factory that returns a scripted peer.
//
// When the host setting "trace" (section "HOST", subsection "SERIAL") names a file, or
// kxSetSerialTrace was called, every byte written and read is recorded there with a monotonic
// time stamp and its direction, one run of bytes per line in hexadecimal text.
#ifndef KX_KXSERIAL_H
#define KX_KXSERIAL_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// How a driver waits on its line, published by the driver with the port's settings (CIOConfig::
// setLineTiming) for the host's lines that pace themselves by it: a shared line gives a port's
// turn up after the driver's reply window, a network line holds a read open for it. 0: not said.
struct KXLineTiming {
    int replyReads = 0;              // reads without a byte after a request before a reply counts as missing
    unsigned short readTimeOut = 0;  // one such read's time-out, in the host's unit (as setusReadTimeOut)
    unsigned long stopLimitMs = 0;   // how long the driver gives its thread to stop when it is deleted
};

class CIOConfig {
public:
    CIOConfig() = default;
    virtual ~CIOConfig() = default;

    void setnComPort(int port) { port_ = port; }
    void setulBaudrate(unsigned long baud) { baud_ = baud; }
    void setnDataBits(int bits) { dataBits_ = bits; }
    void setchParity(char parity) { parity_ = parity; }  // 'N', 'O', 'E'
    void setnStopBits(int bits) { stopBits_ = bits; }
    void setusReadTimeOut(unsigned short t) { readTimeOut_ = t; }
    void setusWriteTimeOut(unsigned short t) { writeTimeOut_ = t; }
    // How the driver's frames are delimited, so that a line that several ports share can tell
    // where one reply ends (kxline.h): EFramingNone (the default: the line knows only pauses), or
    // EFramingLengthByte (a frame begins with a byte that counts the bytes after it).
    enum EFraming { EFramingNone = 0, EFramingLengthByte = 1 };
    void setnFraming(int framing) { framing_ = framing; }
    void setLineTiming(const KXLineTiming& timing) { timing_ = timing; }

    int nComPort() const { return port_; }
    unsigned long ulBaudrate() const { return baud_; }
    int nDataBits() const { return dataBits_; }
    char chParity() const { return parity_; }
    int nStopBits() const { return stopBits_; }
    unsigned short usReadTimeOut() const { return readTimeOut_; }
    unsigned short usWriteTimeOut() const { return writeTimeOut_; }
    int nFraming() const { return framing_; }
    const KXLineTiming& lineTiming() const { return timing_; }

private:
    int port_ = 1;
    unsigned long baud_ = 9600;
    int dataBits_ = 8;
    char parity_ = 'N';
    int stopBits_ = 1;
    unsigned short readTimeOut_ = 10;
    unsigned short writeTimeOut_ = 10;
    int framing_ = EFramingNone;
    KXLineTiming timing_;
};

class Serial {
public:
    virtual ~Serial() = default;
    // The next byte, or 0 when none arrived within the read time-out (a real 0x00 byte reads the
    // same: the protocols on top do not rely on telling them apart).
    virtual char readOneCharacter() = 0;
    // The same, waiting at most `timeOut` (in the host's unit, as setusReadTimeOut) this once.
    virtual char readOneCharacterWithin(unsigned short timeOut) = 0;
    // True when the last readOneCharacter gave 0 because nothing arrived within the read
    // time-out, false when it gave a byte that arrived (a 0x00 too). Framing uses it to drop a
    // frame that was cut off at the first silent read inside it.
    virtual bool lastReadTimedOut() const = 0;
    // Writes all `count` bytes; false when the line refused them (the failure is logged).
    virtual bool write(const unsigned char* bytes, std::size_t count) = 0;
    // Discards everything received and not yet read.
    virtual void flushInputBuffer() = 0;
};

// Where the bytes of one port go: a local device, a network line, or a test's scripted peer.
// CBasisIO owns exactly one and calls it from one thread at a time.
//
// A backend that loses its line (device unplugged, connection lost) logs that once, keeps trying
// to get it back on its own, and meanwhile behaves like a silent line: read waits its time-out and
// returns 0, write returns false. It logs once more when the line is back.
class KXSerialBackend {
public:
    virtual ~KXSerialBackend() = default;
    // Waits at most timeoutMs for data and returns what has arrived (at most `max` bytes, at
    // least one), or 0 when nothing came in time or the line is gone. Never returns 0 early while
    // the line is gone, so that a caller's read loop does not spin.
    virtual std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) = 0;
    // Writes all `count` bytes within about timeoutMs plus the time the bytes need on the line;
    // false (logged) when they did not all go out.
    virtual bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) = 0;
    // Drops everything received and not yet read, as far as the line lets us reach it.
    virtual void flushInput() = 0;
};

using KXSerialFactory = std::function<std::unique_ptr<KXSerialBackend>(const CIOConfig&)>;

// Replaces the backend factory for ports opened from now on; returns the previous one. An empty
// function restores the device factory.
KXSerialFactory kxSetSerialFactory(KXSerialFactory factory);

// Opens the backend that a port's text names; the one place where the kind of line is chosen.
// A text with a scheme ("kind://…") names a network line, anything else
// is a device of this platform and goes to kxOpenSerialDevice. Throws KXExternalException
// (type 3) naming the port and the line when it cannot be opened, also for an unknown scheme or
// a malformed address. Factories that only wrap or redirect some ports call it for the others.
std::unique_ptr<KXSerialBackend> kxOpenSerialLine(const std::string& line, const CIOConfig& config);
// Whether a port's text names a kind of line the host has: "" for a device path or a network line
// of a known kind ("tcp://", "rfc2217://", ...), else the reason, e.g. "unknown kind of line
// 'foo://' (known: ...)". Touches neither the device nor the network; the address itself is
// checked when the port opens.
std::string kxSerialLineKindProblem(const std::string& line);

// The local device backend of this platform (termios on POSIX systems, the Win32 serial API on
// Windows).
std::unique_ptr<KXSerialBackend> kxOpenSerialDevice(const std::string& path, const CIOConfig& config);

// The line a port number maps to (a device path or a network address), as the default factory
// resolves it.
std::string kxSerialDevice(int port);
// Overrides the line of a port number (takes precedence over the host configuration); an empty
// text removes the override.
void kxSetSerialDevice(int port, const std::string& path);
// Names the wire-trace file ("" switches tracing off); takes precedence over the host setting.
// Applies to ports opened from now on. Format: serial.md ("Wire trace") in the installed docs,
// share/doc/xbpi_driver/.
void kxSetSerialTrace(const std::string& path);
// Drops what kxSetSerialTrace set: the host setting decides again.
void kxClearSerialTrace();

// The open port. It reads what has arrived into its 256-byte buffer and hands it out byte by
// byte. A device that vanishes is logged once and reopened when its path answers again; meanwhile
// reads wait their time-out and give 0 and writes fail (serial.md in the installed docs).
class CBasisIO : public Serial {
public:
    // Opens the port. Throws KXExternalException (type 3) naming the port, the device and the
    // system's reason when it cannot be opened, e.g.
    // "cannot open serial port 1 (/dev/ttyUSB0): No such file or directory".
    explicit CBasisIO(CIOConfig* config);
    ~CBasisIO() override;

    char readOneCharacter() override;
    char readOneCharacterWithin(unsigned short timeOut) override;
    bool lastReadTimedOut() const override { return lastReadTimedOut_; }
    bool write(const unsigned char* bytes, std::size_t count) override;
    void flushInputBuffer() override;

private:
    struct Trace;
    char readWithin(int timeoutMs);
    CIOConfig config_;
    int readTimeoutMs_;
    long long unitMs_;
    int writeTimeoutMs_;
    std::unique_ptr<KXSerialBackend> backend_;
    std::unique_ptr<Trace> trace_;
    unsigned char buffer_[256];
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool lastReadTimedOut_ = false;
};

#endif
