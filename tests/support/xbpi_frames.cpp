/*
 * Builds the telegram contents that tests exchange with the scripted peer: requests in the
 * namespace req, replies from the functions below it. Replies are put together from nine-byte
 * blocks, each opening with 0x48, behind a type byte. Length and check byte are not included;
 * frame() adds them.
 */
#include "xbpi_frames.h"

#include <cstdint>
#include <cstring>

namespace xbpitest {

namespace req {
const Bytes zero{0x01, 0x09, 0x18};
const Bytes tare{0x01, 0x09, 0x1A, 0x21, 0x01};
const Bytes all{0x01, 0x09, 0x30, 0x09, 0x1E};
const Bytes clearTare{0x01, 0x09, 0x13, 0x21, 0x02, 0x09, 0x13, 0x21, 0x01, 0x09, 0x13, 0x21, 0x00};
const Bytes getTare{0x01, 0x09, 0x22, 0x09, 0x1C, 0x21, 0x01, 0x09, 0x1C, 0x21, 0x02};
const Bytes reset{0x01, 0x09, 0x58, 0x21, 0x01};
const Bytes errorReset{0x01, 0x09, 0x41};
const Bytes status{0x01, 0x09, 0x30};
const Bytes calibFinish{0x01, 0x09, 0x28, 0x21, 0x72};
const Bytes calibStop{0x01, 0x09, 0x29};
const Bytes calibInternal{0x01, 0x09, 0x28, 0x21, 0x78};
const Bytes calibExternalUser{0x01, 0x09, 0x28, 0x21, 0x75};
const Bytes calibExternal{0x01, 0x09, 0x28, 0x21, 0x77};
const Bytes calibMesswert{0x01, 0x09, 0x1E};
const Bytes serialNo{0x01, 0x09, 0x01};
const Bytes keysOff{0x01, 0x0A, 0x07, 0x0C};
const Bytes keysOn{0x01, 0x0A, 0x07, 0x0D};

// The value is narrowed to float first: 1.0 ends the request with 35 3F 80 00 00 00.
Bytes tareValue(double value) {
    return Bytes{0x01, 0x09, 0x1D, 0x21, 0x01, 0x35} + value40(static_cast<float>(value));
}

Bytes calibWeight(double value) { return Bytes{0x01, 0x09, 0x49, 0x35} + value40(static_cast<float>(value)); }
}  // namespace req

// Gives the float's 32 bits, highest byte first, and a fifth byte of zero: 1.5f is 0x3FC00000 and
// becomes 3F C0 00 00 00. The shifts make the order independent of the host's byte order.
Bytes value40(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return Bytes{static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                 static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits), 0x00};
}

Bytes valueBlock(float value, int unit, int code, bool unstable, int decimals) {
    Bytes b{0x48};
    b = b + value40(value);
    // The decimals sit in the upper four bits: 3 gives 0x30.
    b.push_back(static_cast<unsigned char>(decimals << 4));
    b.push_back(static_cast<unsigned char>(unit));
    // The low four bits carry the code and 0x40 marks an unstable value, so code 2 unstable
    // becomes 0x42.
    b.push_back(static_cast<unsigned char>((code & 0x0F) | (unstable ? 0x40 : 0)));
    return b;
}

Bytes nanBlock(int code) {
    // FF FF 00 00 read as a float has all exponent bits set and a nonzero fraction, which makes it
    // a NaN.
    return Bytes{0x48, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x30, kKg, static_cast<unsigned char>(code & 0x0F)};
}

StatusBits fatalError(bool error1, bool error2) {
    StatusBits b;
    b.error = true;
    b.error1 = error1;
    b.error2 = error2;
    return b;
}

// Differs from fatalError() only by tempError; the error bit is set in both.
StatusBits temporaryError() {
    StatusBits b = fatalError();
    b.tempError = true;
    return b;
}

// d[i] ends up at index i + 1, behind the 0x48. With just error and error1 set, the block is 48 00
// 00 10 02 00 00 00 00.
Bytes statusBlock(const StatusBits& s) {
    unsigned char d[8] = {};
    if (s.tempError) d[1] |= 0x04;
    if (s.error) d[2] |= 0x10;
    if (s.calib) d[2] |= 0x08;
    if (s.busy) d[3] |= 0x40;
    if (s.error2) d[3] |= 0x04;
    if (s.error1) d[3] |= 0x02;
    if (s.calibDiff) d[5] |= 0x01;
    return Bytes{0x48, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
}

Bytes statusBlock() { return statusBlock(StatusBits{}); }

// Fewer than eight bytes are filled up with zeros, and those past the eighth are dropped.
Bytes rawStatusBlock(std::initializer_list<unsigned char> eight) {
    Bytes b(9, 0x00);
    b[0] = 0x48;
    std::size_t i = 1;
    for (auto it = eight.begin(); it != eight.end() && i < b.size(); ++it) b[i++] = *it;
    return b;
}

Bytes ack(unsigned char type) { return Bytes{type, 0x00}; }

Bytes telegram(unsigned char type, const Bytes& blocks) { return Bytes{type} + blocks; }

Bytes allReply(float weight, int code, bool unstable, int unit) {
    return telegram(0x61, statusBlock() + valueBlock(weight, unit, code, unstable));
}

Bytes statusReply(const StatusBits& bits) { return telegram(0x61, statusBlock(bits)); }

// Three value blocks in fixed order: tare, appl1, appl2. presetAppl1 changes only the code of the
// second.
Bytes tareReply(float tare, float appl1, float appl2, int unit, bool presetAppl1) {
    return telegram(0x61, valueBlock(tare, unit, kTare) +
                              valueBlock(appl1, unit, presetAppl1 ? kAppl1Preset : kAppl1Tare) +
                              valueBlock(appl2, unit, kAppl2Tare));
}

}  // namespace xbpitest
