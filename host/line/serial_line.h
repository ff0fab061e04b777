// Inside the host runtime: what the kinds of serial line share. The kind is chosen from the
// port's text in serial_open.cpp (kxOpenSerialLine); each kind has one opener in its own file.
#ifndef KX_HOST_SERIAL_LINE_H
#define KX_HOST_SERIAL_LINE_H

#include <chrono>
#include <string>

#include "kxserial.h"
#include "kxserialbackend.h"
#include "rx_coalesce.h"

// Throws the one failure of opening a port: KXExternalException type 3,
// "cannot open serial port <N> (<line>): <why>".
[[noreturn]] void kxSerialOpenFailure(const CIOConfig& config, const std::string& line, const std::string& why);

// The openers of the network kinds (serial_tcp.cpp, serial_rfc2217.cpp); they parse the address.
// Received bytes are coalesced on `clock` (rx_coalesce.h; tests give one that records the waits).
std::unique_ptr<KXSerialBackend> kxOpenRawTcpLine(const std::string& line, const CIOConfig& config,
                                                  kxhost::RxClock& clock = kxhost::steadyRxClock());
std::unique_ptr<KXSerialBackend> kxOpenRfc2217Line(const std::string& line, const CIOConfig& config,
                                                   kxhost::RxClock& clock = kxhost::steadyRxClock());

// Milliseconds left until `deadline` for poll(), rounded up (poll() with the truncated value would
// end a 10 ms time-out after 9.1 ms, measured), 0 when it has passed.
int kxRemainingMs(std::chrono::steady_clock::time_point deadline);
// How long writing `count` bytes may take: the configured time-out, plus twice the time the bytes
// need on the line (11 bits per character at most), plus 200 ms for a busy system. A frame
// always fits.
std::chrono::milliseconds kxWriteBound(const CIOConfig& config, std::size_t count, int timeoutMs);
// The driver's read time-out (CIOConfig::usReadTimeOut in the host's unit, [HOST/SERIAL]
// timeUnitMs) in milliseconds, as the port's reads use it.
int kxReadTimeoutMs(const CIOConfig& config);

#endif
