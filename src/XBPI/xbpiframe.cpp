/*
 * Builds and checks the length-prefixed frames of the serial line. Encoding and reading share
 * xbpiCheckByte, so both directions form the same sum. A reader takes one byte at a time and
 * settles on an outcome that stays until the next begin(). Cutting a recording runs that same
 * reader from a candidate position and looks at later positions where one frame alone cannot be
 * told from noise.
 */
#include "xbpiframe.h"

const char* xbpiFrameOutcomeName(EFrameOutcome outcome) {
    switch (outcome) {
    case EFramePending: return "pending";
    case EFrameComplete: return "frame";
    case EFrameBadCheck: return "bad check byte";
    case EFrameCutOff: return "cut off";
    case EFrameEmpty: return "empty";
    case EFrameJunkSkipped: return "junk skipped";
    }
    return "unknown";
}

unsigned char xbpiCheckByte(const unsigned char* content, unsigned char n) {
    // n + 1 is the length byte, which the sum includes: content F0 20 gives 3 + 240 + 32 = 275, so
    // the check byte is 0x13.
    unsigned sum = n + 1u;
    for (unsigned i = 0; i < n; ++i) sum += content[i];
    return static_cast<unsigned char>(sum & 0xFFu);
}

std::size_t xbpiEncodeFrame(const unsigned char* content, std::size_t n, unsigned char* out) {
    if (n > kFrameMaxContent) return 0;
    const unsigned char count = static_cast<unsigned char>(n);
    out[0] = static_cast<unsigned char>(count + 1);
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = content[i];
    out[n + 1] = xbpiCheckByte(content, count);
    return n + 2;
}

EFrameOutcome XBPIFrameReader::begin(unsigned char length) {
    length_ = length;
    received_ = 0;
    checkRead_ = checkComputed_ = 0;
    outcome_ = length == 0 ? EFrameEmpty : EFramePending;
    return outcome_;
}

EFrameOutcome XBPIFrameReader::push(unsigned char byte) {
    if (outcome_ != EFramePending) return outcome_;
    // The length is at most 255, so the index stays inside the 256-byte buffer even with the check
    // byte stored behind the content.
    bytes_[received_++] = byte;
    if (received_ < length_) return outcome_;
    const unsigned char contentLength = this->contentLength();
    checkRead_ = byte;
    checkComputed_ = xbpiCheckByte(bytes_, contentLength);
    if (checkRead_ != checkComputed_)
        outcome_ = EFrameBadCheck;
    else
        outcome_ = contentLength == 0 ? EFrameEmpty : EFrameComplete;
    return outcome_;
}

EFrameOutcome XBPIFrameReader::cutOff() {
    if (outcome_ == EFramePending) outcome_ = EFrameCutOff;
    return outcome_;
}

namespace {

// The outcome of the frame whose length byte is at `at`, read from the recording; EFrameCutOff
// when the recording ends first.
EFrameOutcome frameAt(const unsigned char* bytes, std::size_t n, std::size_t at) {
    XBPIFrameReader reader;
    EFrameOutcome outcome = reader.begin(bytes[at]);
    for (std::size_t i = at + 1; outcome == EFramePending && i < n; ++i) outcome = reader.push(bytes[i]);
    return reader.cutOff();
}

bool agreesAt(const unsigned char* bytes, std::size_t n, std::size_t at) {
    // begin() calls a 0 byte EFrameEmpty, so without this test a zero after a bad frame would
    // count as a frame that agrees.
    if (at >= n || bytes[at] == 0) return false;
    const EFrameOutcome outcome = frameAt(bytes, n, at);
    return outcome == EFrameComplete || outcome == EFrameEmpty;
}

}  // namespace

XBPIFramePiece xbpiFramePieceAt(const unsigned char* bytes, std::size_t n, std::size_t at) {
    XBPIFramePiece piece;
    piece.begin = at;
    piece.end = at + 1;
    piece.outcome = EFrameJunkSkipped;
    if (at >= n || bytes[at] == 0) return piece;
    // Lies past n when the recording ends early; the cases that use it have read the whole frame.
    const std::size_t end = at + 1 + bytes[at];  // one past the check byte
    switch (frameAt(bytes, n, at)) {
    case EFrameComplete:
    case EFrameEmpty:
        piece.outcome = EFrameComplete;
        piece.end = end;
        return piece;
    case EFrameBadCheck:
        if (end == n || agreesAt(bytes, n, end)) {
            piece.outcome = EFrameBadCheck;
            piece.end = end;
        }
        return piece;
    case EFrameCutOff:
        // A later frame that agrees makes this length byte noise, so the piece stays one byte
        // long.
        for (std::size_t k = at + 1; k < n; ++k)
            if (agreesAt(bytes, n, k)) return piece;
        piece.outcome = EFrameCutOff;
        piece.end = n;
        return piece;
    default:
        return piece;
    }
}
