// Feeds arbitrary content bytes (type byte and blocks, as the link hands them over after the
// check byte matched) to the receive constructor and runs every query on every block, with the
// trace level on so the traced tests write their lines. A finding is a sanitizer report or one
// of the traps below: a broken invariant of the telegram model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>

#include "kxlog.h"
#include "xbpitele.h"

namespace {

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void installLog() {
    static NullBuffer buffer;
    static std::ostream sink(&buffer);
    static KXLog log;
    log.toStream(sink);
    log.setAllActive(true);
    kxHostLog = &log;
}

void queryBlock(const XBPITeleBlock& b) {
    check(b.length() < XBPITeleBlock::kMaxData);
    VTValueAndUnit value;
    if (b.getValueAndUnit(value)) check(b.kind() == EBlockValue);
    double number = 0;
    (void)b.decodeValue(b.data(), number);
    (void)b.valueIsUndefined();
    (void)b.valueIsCalibPlanned();
    (void)b.valueIsCalibDelta();
    (void)b.valueIsGross();
    (void)b.valueIsNet();
    (void)b.valueIsTara();
    (void)b.valueIsAppl1Tara();
    (void)b.valueIsAppl2Tara();
    (void)b.valueIsPresetTara();
    (void)b.valueIsUnstable();
    const bool anyStatus = b.statusIsBusy() || b.statusIsError() || b.statusIsTempError() ||
                           b.statusIsError1() || b.statusIsError2() || b.statusIsCalib() ||
                           b.statusCalibDiff();
    if (anyStatus) check(b.kind() == EBlockStatus && b.length() == 8);
    (void)b.errorText();
    RWCString serial;
    check(b.serialNumberText(serial) && serial.length() <= 10);
    check(!b.describe().empty());
}

// Encoding then decoding a double keeps its 31 high mantissa bits wherever a single's exponent
// can hold it.
void checkCodec(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return;
    double x;
    std::memcpy(&x, data, sizeof x);
    unsigned char bytes[5];
    XBPITeleBlock::encodeValue(x, bytes);
    const XBPITeleBlock block;
    double back = 0;
    const bool isNumber = block.decodeValue(bytes, back);
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const unsigned exponent = (bits >> 52) & 0x7FF;
    if (x == 0.0 || (exponent >= 1023 - 126 && exponent <= 1023 + 127)) {
        check(isNumber);
        const std::uint64_t kept = bits & ~((std::uint64_t{1} << 21) - 1);
        std::uint64_t backBits;
        std::memcpy(&backBits, &back, sizeof backBits);
        check(backBits == kept);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logInstalled = (installLog(), true);
    (void)logInstalled;

    checkCodec(data, size);

    const unsigned char count = static_cast<unsigned char>(size > 255 ? 255 : size);
    XBPITelegram telegram(data, count);
    check(telegram.blockCount() <= XBPITelegram::kMaxBlocks);
    (void)telegram.isAck();
    (void)telegram.describe();
    for (unsigned int i = 0; i < telegram.blockCount(); ++i) queryBlock(*telegram.block(i));

    unsigned char out[255];
    telegram.setAddress(count);
    const unsigned char withAddress = telegram.serialize(out);
    check(withAddress >= 1 && (count == 0 || out[0] == XBPITelegram::addressByte(count)));
    telegram.setAddress(0);
    const unsigned char n = telegram.serialize(out);
    check(n >= 1 && n <= count + (count == 0 ? 1 : 0));

    // What a whole received telegram serializes to parses back to the same blocks, unless it
    // held blocks that are written without a type byte (invalid ones).
    bool roundTrips = !telegram.truncated();
    for (unsigned int i = 0; i < telegram.blockCount(); ++i)
        roundTrips = roundTrips && telegram.block(i)->kind() != EBlockInvalid;
    if (roundTrips) {
        const XBPITelegram again(out, n);
        check(again.teleType() == telegram.teleType() && again.blockCount() == telegram.blockCount());
        for (unsigned int i = 0; i < telegram.blockCount(); ++i) {
            const XBPITeleBlock& a = *telegram.block(i);
            const XBPITeleBlock& b = *again.block(i);
            check(a.kind() == b.kind() && a.length() == b.length() &&
                  std::memcmp(a.data(), b.data(), a.length()) == 0);
        }
    }
    return 0;
}
