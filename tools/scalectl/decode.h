// decode: frames from hex text, the host's wire trace, the driver's log or a binary capture,
// split into telegrams and made readable. Pure functions, no I/O beyond the given stream.
//
// A frame is: length byte L, L-1 content bytes, check byte = (sum of all bytes before it) mod 256.
// There is no start character, so a stream is cut into frames by trying a length byte at each
// position: the driver's framing unit (xbpiFramePieceAt, xbpiframe.h) says what the bytes from
// there are, a frame, a bad check byte, a frame the recording cut, or junk; this file joins the
// junk and makes the pieces readable. A zero never starts a frame.
#ifndef SCALECTL_DECODE_H
#define SCALECTL_DECODE_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace scalectl {
namespace decode {

enum class Direction { Unknown, Sent, Received };  // sent and received as the host sees it
const char* directionName(Direction d);            // "TX", "RX", ""

// Bytes that came in one piece from one source line, with what that line said about them.
struct Chunk {
    std::string time;  // as the input wrote it; empty when it had none
    Direction direction = Direction::Unknown;
    std::vector<uint8_t> bytes;
    // The driver's log records every one-byte read, and a read that found nothing also
    // records 0: between frames such zeros are silence, not data.
    bool zeroIsSilence = false;
};

// Hex bytes as arguments: "06 01 09", "060109", "0x6 0x1 0x9", "06,01"; one chunk. Throws a
// usage Failure naming the first word that is not hex.
std::vector<Chunk> parseHexWords(const std::vector<std::string>& words);

// A text file, line by line: wire-trace lines ("12.345678 TX 06 01 ...", optionally led by a
// port field "p2"), the driver's log lines of sendRequest (sent frames) and readChar (received
// bytes, one per line), and lines of bare hex. Comment lines and lines of any other kind are
// skipped. Input that is not text is taken as a binary capture: all its bytes, one chunk.
std::vector<Chunk> parseInput(std::istream& in);

enum class ItemKind {
    Telegram,   // a frame whose check byte agrees
    BadCheck,   // a frame whose check byte disagrees, followed by a good frame or the end
    Junk,       // bytes that form no frame
    Incomplete  // a length byte at the end of the input with fewer bytes behind it than it says
};

struct Item {
    ItemKind kind = ItemKind::Telegram;
    std::string time;  // of the chunk where the item's first byte stood
    Direction direction = Direction::Unknown;
    std::vector<uint8_t> bytes;  // the whole frame, or the junk bytes
    bool request = false;        // Telegram, BadCheck: a request (type byte 0x01 after an optional address)
    std::string text;            // Telegram: the readable telegram; otherwise what is wrong
    // Telegram: a request's function ("weigh (status and weight)"), for a reply the function of
    // the request it answers; empty when not known.
    std::string function;
    // Telegram, a reply: what does not fit the request it answers, e.g. "the answer to weigh is
    // status then weight"; a refusal: "refused: error 3 (value underflow/overflow)".
    std::string note;
};

// Cuts the chunks into items. Consecutive chunks of one direction form one stream, so a frame
// may span lines; a change of direction ends the stream. A reply is read in the light of the
// request before it (of the same port): it is named as the answer to that request's function
// and checked against what that function answers.
std::vector<Item> decodeChunks(const std::vector<Chunk>& chunks);

std::string hexText(const std::vector<uint8_t>& bytes);

}  // namespace decode
}  // namespace scalectl

#endif
