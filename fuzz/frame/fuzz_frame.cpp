// Fuzz target: arbitrary bytes as a recording of the line.
//
// The pieces that xbpiFramePieceAt cuts must cover the input exactly, in order, each at least one
// byte; a complete frame re-encodes to its own bytes and reads as complete byte by byte; a frame
// with a bad check byte reads so too; a cut-off piece reaches the end. Reading each byte position
// as a length byte, as the link does, must end in an outcome within L bytes or report it cut off.
// A broken rule aborts; a read past the input is an ASan report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xbpiframe.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

EFrameOutcome readAt(const uint8_t* data, size_t size, size_t at, XBPIFrameReader& reader) {
    EFrameOutcome outcome = reader.begin(data[at]);
    size_t i = at + 1;
    while (outcome == EFramePending && i < size) outcome = reader.push(data[i++]);
    require(i - at - 1 <= data[at]);
    return outcome == EFramePending ? reader.cutOff() : outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const XBPIFramePiece piece = xbpiFramePieceAt(data, size, at);
        require(piece.begin == at && piece.end > at && piece.end <= size);
        XBPIFrameReader reader;
        switch (piece.outcome) {
        case EFrameComplete: {
            require(piece.end - at == static_cast<size_t>(data[at]) + 1);
            const EFrameOutcome read = readAt(data, size, at, reader);
            require(read == EFrameComplete || read == EFrameEmpty);
            unsigned char again[258];
            const size_t n = xbpiEncodeFrame(reader.content(), reader.contentLength(), again);
            require(n == piece.end - at && std::memcmp(again, data + at, n) == 0);
            break;
        }
        case EFrameBadCheck:
            require(readAt(data, size, at, reader) == EFrameBadCheck);
            break;
        case EFrameCutOff:
            require(piece.end == size && readAt(data, size, at, reader) == EFrameCutOff);
            break;
        case EFrameJunkSkipped:
            require(piece.end == at + 1);
            break;
        default:
            require(false);
        }
        at = piece.end;
    }
    for (size_t i = 0; i < size; ++i) {
        XBPIFrameReader reader;
        require(readAt(data, size, i, reader) != EFramePending);
    }
    return 0;
}
