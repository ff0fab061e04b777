// The host's serial port.
//
// CIOConfig carries the line settings; CBasisIO is the open port built on one. The driver sees
// the port through Serial: readOneCharacter, write and flushInputBuffer.
//
// Time-outs are given in the host's time unit, one millisecond unless the host setting
// "timeUnitMs" (section "HOST", subsection "SERIAL") says otherwise, for slow or buffered lines.
//
// Which line a port number opens (a device or a network address), and the wire trace of its
// bytes, are the host's choice: kxserialbackend.h.
#ifndef KX_KXSERIAL_H
#define KX_KXSERIAL_H

#include <cstddef>
#include <memory>
#include <string>

class KXSerialBackend;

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
