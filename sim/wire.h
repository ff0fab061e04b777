// The simulator's own view of the wire: framing, request parsing and reply encoding, written from
// the scale's side. Pure functions and one small byte-stream assembler; no I/O.
//
// Notes on the protocol, as the scale sees it:
//
// * A frame is  L  content...  C : L counts the bytes after it (content plus check byte), C is the
//   sum modulo 256 of every byte before it, L included. There is no start character: a frame is
//   found only by its length byte, so after garbage the only way back in step is to try the next
//   byte as a length, or to wait for a silence between frames.
// * Request content: [address byte] 0x01 blocks... . The address byte is optional. Address A maps
//   to A-64 (1..15 -> C1..CF) or A-48 (16.. -> E0.., 48 -> 00, 49 -> 01) modulo 256; the map is
//   not one to one (241 also gives C1), so filtering compares encoded bytes, never decoded ones.
//   Address 49 encodes as 0x01, the same byte as the request type; a request block never starts
//   with 0x01 (that would be a one-byte short block), so "01 01 ..." is read as address 49.
// * A block is a type byte followed by its data: 00..03 short (length = type), 08..0F function
//   (length = type & 7), 10/20/30 + length data/parameter/number, 40..7F status (length =
//   type & 3F; 48 is the 8-byte value block). Anything else is not a block.
// * Numbers use a 40-bit float: an IEEE single, most significant byte first, plus one byte of
//   further mantissa bits (31 mantissa bits in all), cut without rounding.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xbpisim {
namespace wire {

using Bytes = std::vector<uint8_t>;

// Check byte for a frame whose content is `content`: (length byte + sum of content) mod 256.
uint8_t checkByte(const uint8_t* content, size_t n);
// Length byte, content, check byte. Content longer than 254 bytes cannot be framed.
Bytes frame(const Bytes& content);

// The address byte a request for scale address `address` carries; nullopt for address 0 (no byte).
std::optional<uint8_t> addressByte(uint8_t address);

// 40-bit value format, both directions.
std::array<uint8_t, 5> encodeValue(double v);
// nullopt for infinities and NaNs (exponent byte pattern all ones), which no request may carry.
std::optional<double> decodeValue(const uint8_t* b);

enum class BlockKind { Short, Function, Data, Parameter, Number, Status, Value };

struct Block {
  BlockKind kind;
  uint8_t typeByte;
  Bytes data;
};

struct Request {
  std::optional<uint8_t> addressByte;  // as it was on the wire
  std::vector<Block> blocks;
};

enum class ParseError {
  None,
  Empty,           // no content at all
  NotARequest,     // type byte is not 0x01
  BadBlockType,    // a byte that starts no block
  Truncated,       // a block announces more data than the frame holds
};

struct ParseResult {
  ParseError error = ParseError::None;
  Request request;
};

ParseResult parseRequest(const Bytes& content);
const char* parseErrorText(ParseError e);

// Reply blocks, as the scale writes them.
Bytes shortBlock();                  // 00: the empty block of a plain acknowledgement
Bytes errorBlock(uint8_t code);      // 01 code
Bytes eightByteBlock(const std::array<uint8_t, 8>& data);  // 48 + 8 bytes (status or value)
Bytes bcdBlock(const std::string& digits);                 // 45 + 5 packed BCD bytes

// Reply telegram types: short-block answers (acknowledgement and error) and data answers.
constexpr uint8_t kTypeShortAnswer = 0x41;
constexpr uint8_t kTypeDataAnswer = 0x61;
constexpr uint8_t kTypeRequest = 0x01;

// Collects received bytes into frames. Feed every byte with its arrival time; call expire() when
// the line has been silent, so a frame cut short is dropped instead of swallowing the next one.
class FrameAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  enum class EventKind {
    Frame,      // a complete frame with a correct check byte; `bytes` is the whole frame
    BadCheck,   // `bytes` had the length of a frame but the wrong check byte
    Partial,    // `bytes` is a frame start that was followed by silence
  };
  struct Event {
    EventKind kind;
    Bytes bytes;
    Clock::time_point begin;  // arrival of the first byte
    Clock::time_point end;    // arrival of the last byte
  };

  explicit FrameAssembler(std::chrono::milliseconds interByteTimeout)
      : timeout_(interByteTimeout) {}

  std::vector<Event> feed(const uint8_t* data, size_t n, Clock::time_point now);
  // Drops a pending partial frame when the line has been silent for the inter-byte time-out.
  std::optional<Event> expire(Clock::time_point now);
  // When expire() will have something to do; nullopt when no frame is pending.
  std::optional<Clock::time_point> deadline() const;
  bool pending() const { return !buf_.empty(); }
  // The time spent away from the line (sending a reply) is no silence: bytes that came in
  // meanwhile are still waiting to be read. Restarts the inter-byte time of a pending frame.
  void resume(Clock::time_point now) {
    if (!times_.empty()) times_.back() = now;
  }
  void reset() { buf_.clear(); times_.clear(); }

 private:
  void scan(std::vector<Event>& out);
  bool completeAt(size_t k) const;
  void take(size_t n, EventKind kind, std::vector<Event>& out);

  std::chrono::milliseconds timeout_;
  Bytes buf_;
  std::vector<Clock::time_point> times_;
};

}  // namespace wire
}  // namespace xbpisim
