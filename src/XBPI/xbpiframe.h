// The framing of telegrams on the wire, the same in both directions:
//
//   L  content (L - 1 bytes)  check
//
// L counts the bytes after it, the check byte included. The check byte is the sum modulo 256 of
// every byte before it, L included. There is no start or end character: a frame is recognised
// only by its length byte. A request's content begins with the address byte when the scale has
// an address; a received telegram's content begins with its type byte.
//
// Pure: no I/O, no log, no state beyond the frame being read. The link reads bytes from the line
// and hands them to an XBPIFrameReader; tools that read a recording of the line cut it into
// pieces with xbpiFramePieceAt. With the telegram model (xbpitele) it is the driver's codec, which
// tools link without the rest of the driver.
#ifndef XBPI_XBPIFRAME_H
#define XBPI_XBPIFRAME_H

#include <cstddef>

// What a frame, or a piece of a recorded stream, turned out to be.
enum EFrameOutcome {
    EFramePending = 0,  // more bytes are due
    EFrameComplete,     // a frame with content whose check byte agrees
    EFrameBadCheck,     // a frame whose check byte disagrees
    EFrameCutOff,       // fewer bytes came than the length byte announced
    EFrameEmpty,        // a frame without content: L = 0, or L = 1 with a check byte that agrees
    EFrameJunkSkipped   // bytes that start no frame (recorded streams only)
};

// "frame", "bad check byte", "cut off", "empty", "junk skipped", "pending".
const char* xbpiFrameOutcomeName(EFrameOutcome outcome);

// The check byte of a frame whose content is the `n` bytes at `content`: (n + 1 + their sum) mod 256.
unsigned char xbpiCheckByte(const unsigned char* content, unsigned char n);

// The largest content a frame carries: L is one byte and counts the check byte too.
constexpr std::size_t kFrameMaxContent = 254;
// Writes the frame of the `n` content bytes at `content` into `out` (room for n + 2 bytes):
// L, the content, the check byte. Returns the number of bytes written, n + 2; 0 (nothing
// written) for a content longer than kFrameMaxContent.
std::size_t xbpiEncodeFrame(const unsigned char* content, std::size_t n, unsigned char* out);

// Reads one frame as its bytes arrive: begin() with the length byte, then push() each further
// byte until the outcome is no longer pending, or cutOff() when the next byte does not come.
class XBPIFrameReader {
public:
    // Starts a frame with length byte `length`: EFrameEmpty for 0 (no check byte follows), else
    // EFramePending.
    EFrameOutcome begin(unsigned char length);
    // The next byte of the frame: EFramePending until the check byte, then EFrameComplete,
    // EFrameBadCheck or EFrameEmpty. A byte after the outcome is ignored (the outcome stays).
    EFrameOutcome push(unsigned char byte);
    // The next byte did not come: EFrameCutOff while bytes were due, else the outcome as it is.
    EFrameOutcome cutOff();

    EFrameOutcome outcome() const { return outcome_; }
    unsigned char length() const { return length_; }
    // The bytes received after the length byte so far (the check byte included).
    unsigned int received() const { return received_; }
    // EFrameComplete: the content, contentLength() bytes beginning with the type byte (or the
    // address byte of a request).
    const unsigned char* content() const { return bytes_; }
    unsigned char contentLength() const { return length_ > 0 ? static_cast<unsigned char>(length_ - 1) : 0; }
    // Once the check byte has come: the one received and the one its frame's bytes call for.
    unsigned char checkRead() const { return checkRead_; }
    unsigned char checkComputed() const { return checkComputed_; }

private:
    EFrameOutcome outcome_ = EFramePending;
    unsigned char length_ = 0;
    unsigned int received_ = 0;
    unsigned char checkRead_ = 0;
    unsigned char checkComputed_ = 0;
    unsigned char bytes_[256] = {};
};

// One piece of a recorded stream, bytes [begin, end).
struct XBPIFramePiece {
    EFrameOutcome outcome = EFrameJunkSkipped;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The piece of `bytes[0, n)` that begins at `at` (below n). A recording has no time-outs, so a
// frame is told from noise by its check byte and by what follows it:
//   EFrameComplete  a frame whose check byte agrees (also one without content, L = 1);
//   EFrameBadCheck  a frame whose check byte disagrees, followed by the end or by a frame that
//                   agrees (otherwise its length byte was noise);
//   EFrameCutOff    a length byte with fewer bytes behind it than it announces, and no frame that
//                   agrees anywhere after it: a frame that the recording cut;
//   EFrameJunkSkipped  one byte that starts none of these (a 0 never starts a frame); runs of
//                   them are the caller's to join.
XBPIFramePiece xbpiFramePieceAt(const unsigned char* bytes, std::size_t n, std::size_t at);

#endif
