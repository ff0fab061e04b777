// The telegram model: request encoding, parsing of received content, and the meaning of value,
// status and short blocks.
//
// Notes on the wire that the code relies on:
//
// - A block's type byte carries both its kind and its data length (see the header). 0x48 is the
//   only 8-byte block in the 0x40-0x7F range that is parsed as a value; the receive constructor
//   turns block 0 of a one- or two-block telegram back into a status, because the scale answers
//   a status request with one 8-byte block and the status-and-weight request with two, while
//   the tare read-back answers with three values.
// - The 40-bit number is an IEEE single (most significant byte first) plus one byte of further
//   mantissa bits. Encoding takes the double's bits directly rather than going through float:
//   the exponent byte is the double's exponent bit 10 followed by its bits 6..0 (the same as
//   re-biasing from 1023 to 127 for every exponent a single can hold, and for zero), and the
//   31 mantissa bits are cut off, never rounded: the scale expects 0.1 as 3D CC CC CC CC.
// - Decoding reads the single, widens it exactly and ORs the fifth byte into bits 21..28 of the
//   double, just below the 23 bits the single supplied. FF FF in the first two bytes is the
//   scale's not-a-number marker. getValueAndUnit refuses it and also any other bytes that decode
//   to a NaN or an infinity: they carry no quantity.
//
// Limits of received content. A frame's length byte allows up to 254 content bytes, which can
// hold more than 20 blocks, and a last type byte may announce more data than the frame carries.
// The receive constructor keeps what fits -- the first 20 blocks, a short last block with the
// bytes that are there -- never reads past the count it was given, and marks the telegram
// truncated() so that the link treats it as damaged rather than acting on half a reply. A block
// that was cut keeps the kind its type byte names; its missing bytes read as 0.
#include "xbpitele.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kxlog.h"
#include "kxmassunit.h"

namespace {

// The base added to the length to form the type byte, for kinds EBlockShort..EBlockValue.
constexpr unsigned char kTypeBase[] = {0x00, 0x08, 0x10, 0x20, 0x30, 0x40, 0x40};

const char* const kKindNames[] = {"short",  "function", "data",  "parameter",
                                  "number", "status",   "value", "invalid"};

const char* kindName(int kind) {
    return kind >= EBlockShort && kind <= EBlockInvalid ? kKindNames[kind] : "invalid";
}

void classify(unsigned char t, int& kind, unsigned int& length) {
    if (t <= 0x03) {
        kind = EBlockShort;
        length = t;
    } else if (t >= 0x08 && t <= 0x0F) {
        kind = EBlockFunction;
        length = t & 0x07;
    } else if (t >= 0x10 && t <= 0x3F) {
        static constexpr int kinds[] = {EBlockData, EBlockParameter, EBlockNumber};
        kind = kinds[(t >> 4) - 1];
        length = t & 0x0F;
    } else if (t >= 0x40 && t <= 0x7F) {
        length = t & 0x3F;
        kind = length == 8 ? EBlockValue : EBlockStatus;
    } else {
        kind = EBlockInvalid;
        length = 0;
    }
}

const char* const kUnitTexts[kUnitCodes] = {
    "xxx", "xxx", "g",   "kg",  "ct",  "lb",  "oz",  "ozt", "tlh", "tls", "tlt",
    "gr",  "dwt", "mg",  "/lb", "tlc", "mom", "Kt",  "tol", "bat", "MS",  "t",
    "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx"};

// Names of the value codes (data byte 7, bits 0..3) for the readable form.
const char* valueCodeName(unsigned char code) {
    static const char* const names[16] = {
        "undefined", "planned",    "delta",        "code-3",     "gross",        "net",
        "net",       "net",        "tare",         "appl1-tare", "appl1-preset", "appl2-tare",
        "appl2-preset", "code-13", "code-14",      "code-15"};
    return names[code & 0x0F];
}

void appendHex(std::string& text, const unsigned char* bytes, unsigned int n) {
    char hex[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        text += hex;
    }
}

// One request as the sequence of blocks it carries: function codes and parameter bytes.
struct RequestBlock {
    EBlockKind kind;
    unsigned int value;
};

struct RequestLayout {
    ERequestKind request;
    unsigned int count;
    RequestBlock blocks[6];
};

constexpr RequestBlock F(unsigned int code) { return {EBlockFunction, code}; }
constexpr RequestBlock P(unsigned int byte) { return {EBlockParameter, byte}; }

const RequestLayout kRequests[] = {
    {EReqZero, 1, {F(0x18)}},
    {EReqTare, 2, {F(0x1A), P(0x01)}},
    {EReqAll, 2, {F(0x30), F(0x1E)}},
    {EReqClearTare, 6, {F(0x13), P(0x02), F(0x13), P(0x01), F(0x13), P(0x00)}},
    {EReqGetTare, 5, {F(0x22), F(0x1C), P(0x01), F(0x1C), P(0x02)}},
    {EReqReset, 2, {F(0x58), P(0x01)}},
    {EReqErrorReset, 1, {F(0x41)}},
    {EReqStatus, 1, {F(0x30)}},
    {EReqCalibFinish, 2, {F(0x28), P(0x72)}},
    {EReqCalibStop, 1, {F(0x29)}},
    {EReqCalibInternal, 2, {F(0x28), P(0x78)}},
    {EReqCalibExternalUser, 2, {F(0x28), P(0x75)}},
    {EReqCalibExternal, 2, {F(0x28), P(0x77)}},
    {EReqCalibMesswert, 1, {F(0x1E)}},
    {EReqSerialNo, 1, {F(0x01)}},
    {EReqKeysOff, 1, {F(0x070C)}},
    {EReqKeysOn, 1, {F(0x070D)}},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// XBPITeleBlock: wire encoding

unsigned int XBPITeleBlock::announcedLength(unsigned char typeByte) {
    int kind;
    unsigned int length;
    classify(typeByte, kind, length);
    return length;
}

int XBPITeleBlock::parse(const unsigned char*& cursor, unsigned char& remaining) {
    *this = XBPITeleBlock();
    if (remaining == 0) return 0;
    const unsigned char t = *cursor++;
    --remaining;
    unsigned int announced;
    classify(t, kind_, announced);
    const unsigned int n = announced < remaining ? announced : remaining;
    std::memcpy(data_, cursor, n);
    length_ = n;
    cursor += n;
    remaining = static_cast<unsigned char>(remaining - n);
    return static_cast<int>(n);
}

unsigned char XBPITeleBlock::serialize(unsigned char* out) const {
    unsigned char n = 0;
    if (kind_ >= EBlockShort && kind_ <= EBlockValue)
        out[n++] = static_cast<unsigned char>(kTypeBase[kind_] + length_);
    std::memcpy(out + n, data_, length_);
    return static_cast<unsigned char>(n + length_);
}

void XBPITeleBlock::pushByte(unsigned char byte) {
    if (length_ < kMaxData) data_[length_++] = byte;
}

// ---------------------------------------------------------------------------------------------
// XBPITeleBlock: the 40-bit number

void XBPITeleBlock::encodeValue(double value, unsigned char out[5]) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint64_t sign = bits >> 63;
    const std::uint64_t exponent11 = (bits >> 52) & 0x7FF;
    const std::uint64_t exponent8 = ((exponent11 >> 10) << 7) | (exponent11 & 0x7F);
    const std::uint64_t mantissa31 = (bits >> (52 - 31)) & 0x7FFFFFFF;
    const std::uint64_t packed = (sign << 39) | (exponent8 << 31) | mantissa31;
    for (int i = 0; i < 5; ++i) out[i] = static_cast<unsigned char>(packed >> (8 * (4 - i)));
}

bool XBPITeleBlock::decodeValue(const unsigned char* bytes, double& value) const {
    if (bytes[0] == 0xFF && bytes[1] == 0xFF) return false;
    const std::uint32_t singleBits = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                     (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    float single;
    std::memcpy(&single, &singleBits, sizeof single);
    const double widened = single;
    std::uint64_t bits;
    std::memcpy(&bits, &widened, sizeof bits);
    bits |= std::uint64_t{bytes[4]} << 21;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

const char* XBPITeleBlock::unitText(unsigned char code) { return kUnitTexts[code & kUnitCodeMask]; }

int XBPITeleBlock::unitCode(const RWCString& unit) {
    if (unit == "xxx") return -1;
    for (unsigned int code = 0; code < kUnitCodes; ++code)
        if (unit == kUnitTexts[code]) return static_cast<int>(code);
    return -1;
}

bool XBPITeleBlock::getValueAndUnit(VTValueAndUnit& value) const {
    if (!isValueBlock()) return false;
    double number;
    // Besides the FF FF marker, bytes that decode to a NaN or an infinity carry no quantity
    // either: 7F C0 00 00 00 must not read as a weight of "nan kg".
    if (!decodeValue(data_, number) || !std::isfinite(number)) return false;
    value = VTValueAndUnit(number, RWCString(unitText(data_[6])), data_[5] >> 4);
    return true;
}

// ---------------------------------------------------------------------------------------------
// XBPITeleBlock: value and status tests

bool XBPITeleBlock::valueIsUndefined() const { return isValueBlock() && valueCode() == EValueUndefined; }
bool XBPITeleBlock::valueIsCalibPlanned() const { return isValueBlock() && valueCode() == EValueCalibPlanned; }
bool XBPITeleBlock::valueIsCalibDelta() const { return isValueBlock() && valueCode() == EValueCalibDelta; }
bool XBPITeleBlock::valueIsGross() const { return isValueBlock() && valueCode() == EValueGross; }

bool XBPITeleBlock::valueIsNet() const {
    return isValueBlock() && valueCode() >= EValueNet && valueCode() <= EValueNetLast;
}

bool XBPITeleBlock::valueIsTara() const {
    if (!isValueBlock()) return false;
    const bool result = valueCode() == EValueTara;
    KXLogLine(kLogTrace) << "XBPITeleBlock::valueIsTara() =" << result;
    return result;
}

bool XBPITeleBlock::valueIsAppl1Tara() const {
    if (!isValueBlock()) return false;
    const bool result = valueCode() == EValueAppl1Tara || valueCode() == EValueAppl1PresetTara;
    KXLogLine(kLogTrace) << "XBPITeleBlock::valueIsAppl1Tara() =" << result;
    return result;
}

bool XBPITeleBlock::valueIsAppl2Tara() const {
    if (!isValueBlock()) return false;
    const bool result = valueCode() == EValueAppl2Tara || valueCode() == EValueAppl2PresetTara;
    KXLogLine(kLogTrace) << "XBPITeleBlock::valueIsAppl2Tara() =" << result;
    return result;
}

bool XBPITeleBlock::valueIsPresetTara() const {
    return isValueBlock() && (valueCode() == EValueAppl1PresetTara || valueCode() == EValueAppl2PresetTara);
}

bool XBPITeleBlock::valueIsUnstable() const { return isValueBlock() && (data_[7] & EValueUnstableMask) != 0; }

bool XBPITeleBlock::statusBit(EStatusBit bit) const {
    return isStatusBlock() && (data_[statusBitByte(bit)] & statusBitMask(bit)) != 0;
}

bool XBPITeleBlock::statusIsBusy() const { return statusBit(EStatusBusy); }
bool XBPITeleBlock::statusIsError() const { return statusBit(EStatusError); }
bool XBPITeleBlock::statusIsTempError() const { return statusBit(EStatusTempError); }
bool XBPITeleBlock::statusIsError1() const { return statusBit(EStatusError1); }
bool XBPITeleBlock::statusIsError2() const { return statusBit(EStatusError2); }
bool XBPITeleBlock::statusIsCalib() const { return statusBit(EStatusCalib); }
bool XBPITeleBlock::statusCalibDiff() const { return statusBit(EStatusCalibDiff); }

// ---------------------------------------------------------------------------------------------
// XBPITeleBlock: texts

const char* XBPITeleBlock::errorCodeText(unsigned int code) {
    static const char* const texts[] = {
        "unknown error",
        "function not ready",
        "function not active",
        "value underflow/overflow",
        "function number invalid",
        "unsupported data type",
        "function call not allowed (now)",
        "wrong data type",
        "unexpected end of telegram",
        "intern error",
        "wrong length",
        "intern error",
    };
    return code < sizeof texts / sizeof texts[0] ? texts[code] : texts[0];
}

RWCString XBPITeleBlock::errorText() const {
    if (kind_ != EBlockShort) return RWCString("");
    if (length_ == 0) return RWCString("OK");
    return RWCString(errorCodeText(data_[0]));
}

RWCString XBPITeleBlock::bcdByteText(unsigned char byte) {
    const char text[3] = {static_cast<char>((byte >> 4) + 0x30), static_cast<char>((byte & 0x0F) + 0x30),
                          '\0'};
    return RWCString(text);
}

bool XBPITeleBlock::serialNumberText(RWCString& text) const {
    text = "";
    bool leading = true;
    for (unsigned int i = 0; i < 5; ++i) {
        if (leading && data_[i] == 0x00) continue;
        leading = false;
        text += bcdByteText(data_[i]);
    }
    return true;
}

std::string XBPITeleBlock::describe() const {
    std::string text = kindName(kind_);
    text += '[' + std::to_string(length_) + ']';
    if (kind_ == EBlockValue && length_ == 8) {
        // Decoded by hand rather than through the value tests, which trace.
        double number;
        if (decodeValue(data_, number))
            text += ' ' + VTValueAndUnit(number, RWCString(unitText(data_[6])), data_[5] >> 4).asString().str();
        else
            text += std::string(" not-a-number ") + unitText(data_[6]);
        text += ' ';
        text += valueCodeName(valueCode());
        text += (data_[7] & EValueUnstableMask) ? " unstable" : " stable";
        return text;
    }
    appendHex(text, data_, length_);
    if (kind_ == EBlockShort) {
        text += ' ';
        text += errorText().str();
    } else if (kind_ == EBlockNumber && length_ == 5) {
        double number;
        char decoded[40];
        if (decodeValue(data_, number))
            std::snprintf(decoded, sizeof decoded, " = %.9g", number);
        else
            std::snprintf(decoded, sizeof decoded, " = not-a-number");
        text += decoded;
    } else if (isStatusBlock()) {
        struct Flag { bool (XBPITeleBlock::*test)() const; const char* name; };
        static constexpr Flag flags[] = {
            {&XBPITeleBlock::statusIsBusy, "busy"},     {&XBPITeleBlock::statusIsError, "error"},
            {&XBPITeleBlock::statusIsTempError, "temp-error"},
            {&XBPITeleBlock::statusIsError1, "error1"}, {&XBPITeleBlock::statusIsError2, "error2"},
            {&XBPITeleBlock::statusIsCalib, "calib"},   {&XBPITeleBlock::statusCalibDiff, "calib-diff"},
        };
        for (const Flag& f : flags)
            if ((this->*f.test)()) {
                text += ' ';
                text += f.name;
            }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// XBPITelegram

void XBPITelegram::initRequest() {
    rawType_ = 0;
    teleType_ = ETeleRequest;
    blockCount_ = 0;
    address_ = 0;
    truncated_ = false;
}

XBPITelegram::XBPITelegram(ERequestKind kind) {
    initRequest();
    for (const RequestLayout& layout : kRequests) {
        if (layout.request != kind) continue;
        for (unsigned int i = 0; i < layout.count; ++i) addBlock(layout.blocks[i].kind, layout.blocks[i].value);
        break;
    }
}

XBPITelegram::XBPITelegram(ERequestKind kind, const VTValueAndUnit& value) {
    initRequest();
    if (kind == EReqTareValue) {
        addFunction(0x1D);
        addBlock(EBlockParameter, 0x01);
        addValue(EBlockNumber, value);
    } else if (kind == EReqCalibWeight) {
        addFunction(0x49);
        addValue(EBlockNumber, value);
    }
}

XBPITelegram::XBPITelegram(const unsigned char* bytes, unsigned char count) {
    address_ = 0;
    blockCount_ = 0;
    truncated_ = false;
    if (count == 0) {
        rawType_ = 0;
        teleType_ = kTypeUnrecognised;
        truncated_ = true;
        return;
    }
    rawType_ = bytes[0];
    teleType_ = isRecognisedType(rawType_) ? rawType_ : kTypeUnrecognised;
    const unsigned char* cursor = bytes + 1;
    unsigned char remaining = static_cast<unsigned char>(count - 1);
    while (remaining != 0) {
        if (blockCount_ == kMaxBlocks) {
            truncated_ = true;
            break;
        }
        const unsigned int announced = XBPITeleBlock::announcedLength(*cursor);
        if (static_cast<unsigned int>(blocks_[blockCount_].parse(cursor, remaining)) < announced) truncated_ = true;
        ++blockCount_;
    }
    if ((blockCount_ == 1 || blockCount_ == 2) && blocks_[0].kind() == EBlockValue) blocks_[0].setKind(EBlockStatus);
}

bool XBPITelegram::isRecognisedType(unsigned char typeByte) {
    static constexpr unsigned char known[] = {0x00, ETeleRequest, 0x21, 0x40, ETeleShortReply, ETeleDataReply,
                                              0x90, 0x91, 0x93, 0x94, 0x96, 0xD0};
    for (unsigned char k : known)
        if (k == typeByte) return true;
    return false;
}

unsigned char XBPITelegram::addressByte(unsigned char address) {
    return static_cast<unsigned char>(address < 16 ? address - 64 : address - 48);
}

bool XBPITelegram::addressOfScaleNumber(const RWCString& number, unsigned char& address) {
    const std::string& text = number.str();
    unsigned int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned int>(c - '0');
        if (value > kMaxAddress) return false;
    }
    address = static_cast<unsigned char>(value);
    return true;
}

int XBPITelegram::addressOfByte(unsigned char byte) {
    for (unsigned int address = 1; address <= kMaxAddress; ++address)
        if (addressByte(static_cast<unsigned char>(address)) == byte) return static_cast<int>(address);
    return -1;
}

unsigned char XBPITelegram::serialize(unsigned char* out) {
    unsigned int n = 0;
    if (address_ != 0) out[n++] = addressByte(address_);
    rawType_ = static_cast<unsigned char>(teleType_);
    out[n++] = rawType_;
    for (unsigned int i = 0; i < blockCount_; ++i) {
        const XBPITeleBlock& b = blocks_[i];
        const unsigned int size = b.length() + (b.kind() >= EBlockShort && b.kind() <= EBlockValue ? 1 : 0);
        if (n + size > 255) break;
        n += b.serialize(out + n);
    }
    return static_cast<unsigned char>(n);
}

bool XBPITelegram::isAck() const {
    return blockCount_ > 0 && blocks_[0].kind() == EBlockShort && blocks_[0].length() == 0;
}

void XBPITelegram::addBlock(EBlockKind kind, unsigned int value) {
    if (blockCount_ == kMaxBlocks) return;
    XBPITeleBlock& b = blocks_[blockCount_];
    b.setKind(kind);
    if ((value & 0xFFFF) >= 256) b.pushByte(static_cast<unsigned char>((value >> 8) & 0xFF));
    b.pushByte(static_cast<unsigned char>(value & 0xFF));
    ++blockCount_;
}

void XBPITelegram::addValue(EBlockKind kind, const VTValueAndUnit& value) {
    if (blockCount_ == kMaxBlocks) return;
    XBPITeleBlock& b = blocks_[blockCount_];
    b.setKind(kind);
    unsigned char bytes[5];
    XBPITeleBlock::encodeValue(value.valueAsDouble(), bytes);
    for (unsigned char byte : bytes) b.pushByte(byte);
    ++blockCount_;
}

std::string XBPITelegram::describe() const {
    std::string text;
    if (address_ != 0) text += "address " + std::to_string(address_) + " | ";
    char type[32];
    if (teleType_ == kTypeUnrecognised)
        std::snprintf(type, sizeof type, "type 0x%02X (unrecognised)", rawType_);
    else
        std::snprintf(type, sizeof type, "type 0x%02X", static_cast<unsigned int>(teleType_ & 0xFF));
    text += type;
    for (unsigned int i = 0; i < blockCount_; ++i) text += " | " + blocks_[i].describe();
    if (truncated_) text += " | truncated";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Unit conversion and the range of the value format

bool convertMassUnit(const VTValueAndUnit& value, const RWCString& unit, VTValueAndUnit& converted) {
    if (value.unit() == unit || unit.isNull()) {
        converted = value;
        return true;
    }
    if (value.unit().isNull() || value.is0()) {
        // A bare number is meant in the target unit, and zero is zero in any unit.
        converted = value;
        converted.unit(unit);
        return true;
    }
    const double from = kxGramsPerUnit(value.unit().data());
    const double to = kxGramsPerUnit(unit.data());
    if (from == 0.0 || to == 0.0) return false;
    const double factor = from / to;
    // One more decimal for each tenfold step to a larger unit; the tolerance keeps an exact
    // power of ten (g to kg: 3) from rounding up.
    int decimals = value.decimals() + static_cast<int>(std::ceil(-std::log10(factor) - 1e-9));
    decimals = decimals < 0 ? 0 : (decimals > 15 ? 15 : decimals);
    converted = VTValueAndUnit(value.valueAsDouble() * factor, unit, decimals);
    return true;
}

bool valueFitsFormat(double value) {
    if (value == 0.0) return true;
    const double magnitude = std::fabs(value);
    // The smallest normal single, and the first power of two past the largest 40-bit number.
    return std::isfinite(magnitude) && magnitude >= std::ldexp(1.0, -126) && magnitude < std::ldexp(1.0, 128);
}
