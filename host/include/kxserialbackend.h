// The lines behind the host's serial port (kxserial.h): for hosts, not for drivers.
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
#ifndef KX_KXSERIALBACKEND_H
#define KX_KXSERIALBACKEND_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kxserial.h"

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

#endif
