#include "wire.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace xbpisim {
namespace wire {

uint8_t checkByte(const uint8_t* content, size_t n) {
  unsigned sum = static_cast<unsigned>(n + 1);
  for (size_t i = 0; i < n; ++i) sum += content[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

Bytes frame(const Bytes& content) {
  if (content.size() > 254) throw std::length_error("telegram content longer than 254 bytes");
  Bytes out;
  out.reserve(content.size() + 2);
  out.push_back(static_cast<uint8_t>(content.size() + 1));
  out.insert(out.end(), content.begin(), content.end());
  out.push_back(checkByte(content.data(), content.size()));
  return out;
}

std::optional<uint8_t> addressByte(uint8_t address) {
  if (address == 0) return std::nullopt;
  if (address < 16) return static_cast<uint8_t>(address - 64);
  return static_cast<uint8_t>(address - 48);
}

std::array<uint8_t, 5> encodeValue(double v) {
  uint64_t d;
  std::memcpy(&d, &v, sizeof d);
  const uint64_t sign = d >> 63;
  const uint64_t exp11 = (d >> 52) & 0x7FF;
  // The single's exponent is the double's top exponent bit followed by its low seven: that keeps
  // the bias right for every exponent in the single's range and maps zero to zero.
  const uint64_t exp8 = ((exp11 >> 10) << 7) | (exp11 & 0x7F);
  const uint64_t mant31 = (d >> (52 - 31)) & 0x7FFFFFFFu;
  const uint64_t bits40 = (sign << 39) | (exp8 << 31) | mant31;
  std::array<uint8_t, 5> out{};
  for (int i = 0; i < 5; ++i) out[i] = static_cast<uint8_t>(bits40 >> (8 * (4 - i)));
  return out;
}

std::optional<double> decodeValue(const uint8_t* b) {
  uint64_t bits = 0;
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | b[i];
  const bool negative = (bits >> 39) & 1;
  const int exp8 = static_cast<int>((bits >> 31) & 0xFF);
  const double frac = static_cast<double>(bits & 0x7FFFFFFFu) / 2147483648.0;  // / 2^31
  if (exp8 == 0xFF) return std::nullopt;
  const double mag = exp8 == 0 ? std::ldexp(frac, -126) : std::ldexp(1.0 + frac, exp8 - 127);
  return negative ? -mag : mag;
}

namespace {

// Kind and data length for a block type byte, or false for a byte that starts no block.
bool classify(uint8_t t, BlockKind& kind, size_t& len) {
  if (t <= 0x03) { kind = BlockKind::Short; len = t; return true; }
  if (t >= 0x08 && t <= 0x0F) { kind = BlockKind::Function; len = t & 0x07; return true; }
  if (t >= 0x10 && t <= 0x1F) { kind = BlockKind::Data; len = t & 0x0F; return true; }
  if (t >= 0x20 && t <= 0x2F) { kind = BlockKind::Parameter; len = t & 0x0F; return true; }
  if (t >= 0x30 && t <= 0x3F) { kind = BlockKind::Number; len = t & 0x0F; return true; }
  if (t >= 0x40 && t <= 0x7F) {
    len = t & 0x3F;
    kind = len == 8 ? BlockKind::Value : BlockKind::Status;
    return true;
  }
  return false;
}

}  // namespace

ParseResult parseRequest(const Bytes& content) {
  ParseResult r;
  if (content.empty()) { r.error = ParseError::Empty; return r; }
  size_t i = 0;
  if (content[0] != kTypeRequest || (content.size() >= 2 && content[1] == kTypeRequest)) {
    r.request.addressByte = content[0];
    i = 1;
  }
  if (i >= content.size() || content[i] != kTypeRequest) {
    r.error = ParseError::NotARequest;
    return r;
  }
  ++i;
  while (i < content.size()) {
    Block b;
    size_t len = 0;
    b.typeByte = content[i];
    if (!classify(b.typeByte, b.kind, len)) { r.error = ParseError::BadBlockType; return r; }
    ++i;
    if (content.size() - i < len) { r.error = ParseError::Truncated; return r; }
    b.data.assign(content.begin() + static_cast<std::ptrdiff_t>(i),
                  content.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
    r.request.blocks.push_back(std::move(b));
  }
  return r;
}

const char* parseErrorText(ParseError e) {
  switch (e) {
    case ParseError::None: return "ok";
    case ParseError::Empty: return "empty telegram";
    case ParseError::NotARequest: return "type byte is not a request";
    case ParseError::BadBlockType: return "byte that starts no block";
    case ParseError::Truncated: return "block runs past the end of the telegram";
  }
  return "?";
}

Bytes shortBlock() { return {0x00}; }

Bytes errorBlock(uint8_t code) { return {0x01, code}; }

Bytes eightByteBlock(const std::array<uint8_t, 8>& data) {
  Bytes out{0x48};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes bcdBlock(const std::string& digits) {
  // Ten digits, right-aligned, zero-filled on the left: "123456" -> 00 00 12 34 56.
  std::string ten(10 - std::min<size_t>(10, digits.size()), '0');
  ten += digits.substr(digits.size() > 10 ? digits.size() - 10 : 0);
  Bytes out{0x45};
  for (size_t i = 0; i < 10; i += 2) {
    const unsigned hi = static_cast<unsigned>(ten[i] - '0') & 0x0F;
    const unsigned lo = static_cast<unsigned>(ten[i + 1] - '0') & 0x0F;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::vector<FrameAssembler::Event> FrameAssembler::feed(const uint8_t* data, size_t n,
                                                        Clock::time_point now) {
  std::vector<Event> out;
  if (n == 0) return out;
  if (auto e = expire(now)) out.push_back(std::move(*e));
  // The whole chunk goes in before scanning: when a frame turns out bad, a good frame that
  // arrived in the same read can still be found behind it.
  buf_.insert(buf_.end(), data, data + n);
  times_.insert(times_.end(), n, now);
  scan(out);
  return out;
}

bool FrameAssembler::completeAt(size_t k) const {
  const size_t len = buf_[k];
  if (len == 0 || k + len + 1 > buf_.size()) return false;
  return checkByte(buf_.data() + k + 1, len - 1) == buf_[k + len];
}

void FrameAssembler::take(size_t n, EventKind kind, std::vector<Event>& out) {
  out.push_back({kind, Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)),
                 times_.front(), times_[n - 1]});
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(n));
}

void FrameAssembler::scan(std::vector<Event>& out) {
  for (;;) {
    // A zero between frames is line noise (and what a read time-out looks like to the driver);
    // it can never be a length byte.
    size_t zeros = 0;
    while (zeros < buf_.size() && buf_[zeros] == 0) ++zeros;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(zeros));
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(zeros));
    if (buf_.empty()) return;

    const size_t need = static_cast<size_t>(buf_[0]) + 1;
    if (buf_.size() < need) return;
    if (completeAt(0)) {
      take(need, EventKind::Frame, out);
      continue;
    }
    // Wrong check byte. Either the length byte was garbage, and a good frame starts somewhere
    // inside, or the length was right and the frame was damaged. Only a complete good frame
    // inside counts as the first case; otherwise the whole frame goes, so that the sender's
    // repetition is read from its own length byte.
    size_t drop = need;
    for (size_t k = 1; k < need; ++k) {
      if (completeAt(k)) {
        drop = k;
        break;
      }
    }
    take(drop, EventKind::BadCheck, out);
  }
}

std::optional<FrameAssembler::Event> FrameAssembler::expire(Clock::time_point now) {
  if (buf_.empty() || now - times_.back() < timeout_) return std::nullopt;
  // Everything pending is stale: the sender gave up on it long ago, so nothing inside it is
  // answered even if it would parse.
  Event e{EventKind::Partial, buf_, times_.front(), times_.back()};
  reset();
  return e;
}

std::optional<FrameAssembler::Clock::time_point> FrameAssembler::deadline() const {
  if (buf_.empty()) return std::nullopt;
  return times_.back() + timeout_;
}

}  // namespace wire
}  // namespace xbpisim
