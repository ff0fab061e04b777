// The Telnet session on arbitrary bytes from a server. Besides memory errors it checks what must
// hold for any input:
//   * decoding in two pieces, cut anywhere, gives the same serial bytes and answers as in one;
//   * decoding never gives more serial bytes than it was given;
//   * what encode() makes of the serial bytes decodes back to them.
// The first input byte picks the cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0] % size;
    const std::uint8_t* in = data + 1;
    const std::size_t n = size - 1;
    const std::size_t at = n == 0 ? 0 : cut % (n + 1);

    telnet::Session whole(telnet::LineSettings{});
    whole.start();
    telnet::Bytes wholeData, wholeReply;
    whole.decode(in, n, wholeData, wholeReply);

    telnet::Session pieces(telnet::LineSettings{});
    pieces.start();
    telnet::Bytes piecesData, piecesReply;
    pieces.decode(in, at, piecesData, piecesReply);
    pieces.decode(in + at, n - at, piecesData, piecesReply);

    if (wholeData != piecesData || wholeReply != piecesReply) std::abort();
    if (wholeData.size() > n) std::abort();
    (void)whole.takeNotices();

    telnet::Session echo(telnet::LineSettings{});
    echo.start();
    telnet::Bytes encoded, back, reply;
    echo.encode(in, n, encoded);
    echo.decode(encoded.data(), encoded.size(), back, reply);
    if (back != telnet::Bytes(in, in + n) || !reply.empty()) std::abort();
    return 0;
}
