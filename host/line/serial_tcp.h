// Inside the host runtime: a serial line over a TCP connection (serial_tcp.cpp), and what a kind
// of network line puts around the serial bytes on that connection (a KXLineCodec).
#ifndef KX_HOST_SERIAL_TCP_H
#define KX_HOST_SERIAL_TCP_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kxserial.h"
#include "kxserialbackend.h"
#include "net_address.h"
#include "rx_coalesce.h"

class KXLineCodec {
public:
    using Bytes = std::vector<unsigned char>;
    virtual ~KXLineCodec() = default;
    // A connection begins; `out` takes what has to go first.
    virtual void connected(Bytes& out) = 0;
    // Received bytes: the serial bytes go to `data`, what the peer must be answered to `reply`.
    virtual void decode(const unsigned char* in, std::size_t n, Bytes& data, Bytes& reply) = 0;
    // Serial bytes to send, in the form the connection carries them.
    virtual void encode(const unsigned char* in, std::size_t n, Bytes& out) = 0;
    // The input was flushed here; `out` takes what asks the peer to flush too.
    virtual void flushed(Bytes& out) = 0;
};

// For this long after a write a read waits at least until it ends, whatever the caller's
// time-out (see serial_tcp.cpp).
constexpr int kxTcpReplyWindowMs = 35;

// The raw codec: serial bytes as they are (tcp://, socket://).
std::unique_ptr<KXLineCodec> kxRawCodec(const std::string& line);

// Connects to `address` (bounded, see serial_tcp.cpp) and returns the line; throws the open
// failure (kxSerialOpenFailure) when the name does not resolve or no connection comes about.
// Received bytes are coalesced on `clock` (tests give one that records the waits).
std::unique_ptr<KXSerialBackend> kxOpenTcpLine(const std::string& line, const KXNetAddress& address,
                                               const CIOConfig& config, std::unique_ptr<KXLineCodec> codec,
                                               kxhost::RxClock& clock = kxhost::steadyRxClock());

#endif
