// The telegram model: the content of one telegram between its length byte and its check byte,
// and its data blocks.
//
// Content on the wire: [address byte, requests only, only when the address is not 0] then the
// telegram type byte (0x01 for every request) then the blocks, each a type byte followed by its
// data bytes. The type byte tells the block's kind and its length:
//
//   0x00-0x03 short (the type byte is the length; 0x00 alone is the positive reply)
//   0x08-0x0F function     0x10-0x1F data     0x20-0x2F parameter     0x30-0x3F number
//   0x40-0x7F status, except 0x48: an 8-byte value block
//   anything else: invalid, no data
//
// In a received telegram of one or two blocks, a first 0x48 block is the scale's status, not a
// value: it gets kind EBlockStatus.
//
// Numbers travel in a 40-bit format: an IEEE single, most significant byte first, followed by
// one byte of further mantissa bits (31 mantissa bits in all).
//
// Both classes are plain objects of fixed size: they allocate nothing (only the texts they
// return do).
#ifndef XBPI_XBPITELE_H
#define XBPI_XBPITELE_H

#include <string>

#include "rwcstring.h"
#include "vtvalue.h"

enum EBlockKind {
    EBlockShort = 0,
    EBlockFunction = 1,
    EBlockData = 2,
    EBlockParameter = 3,
    EBlockNumber = 4,
    EBlockStatus = 5,
    EBlockValue = 6,
    EBlockInvalid = 7
};

// Telegram types: the first content byte of a telegram (after a request's address byte). Every
// request is ETeleRequest; the scale answers a command with ETeleShortReply and a reading with
// ETeleDataReply, the only two types the link acts on. The other types that the receive
// constructor recognises (XBPITelegram::isRecognisedType) are kept under their byte.
enum ETeleType {
    ETeleRequest = 0x01,
    ETeleShortReply = 0x41,
    ETeleDataReply = 0x61,
    ETeleUnrecognised = 255
};

// Value codes: bits 0-3 of a value block's data byte 7.
enum EValueCode {
    EValueUndefined = 0,
    EValueCalibPlanned = 1,
    EValueCalibDelta = 2,
    EValueGross = 4,
    EValueNet = 5,           // 5, 6 and 7 are all net weights
    EValueNetLast = 7,
    EValueTara = 8,
    EValueAppl1Tara = 9,
    EValueAppl1PresetTara = 10,
    EValueAppl2Tara = 11,
    EValueAppl2PresetTara = 12
};

// Flags of a value block's data byte 7 beside the value code.
enum EValueFlag { EValueUnstableMask = 0x40 };

// The bits of the scale's 8-byte status block, each as (data byte << 8) | mask.
enum EStatusBit {
    EStatusTempError = 0x0104,
    EStatusCalib = 0x0208,
    EStatusError = 0x0210,
    EStatusError1 = 0x0302,
    EStatusError2 = 0x0304,
    EStatusBusy = 0x0340,
    EStatusCalibDiff = 0x0501
};
constexpr unsigned int statusBitByte(EStatusBit bit) { return static_cast<unsigned int>(bit) >> 8; }
constexpr unsigned char statusBitMask(EStatusBit bit) { return static_cast<unsigned char>(bit & 0xFF); }

// Unit codes: bits 0-4 of a value block's data byte 6.
constexpr unsigned int kUnitCodes = 32;
constexpr unsigned char kUnitCodeMask = 0x1F;

// The driver's own numbering of its requests; never on the wire.
enum ERequestKind {
    EReqZero = 0,
    EReqTare = 1,
    EReqTareValue = 2,
    EReqAll = 3,
    EReqClearTare = 4,
    EReqGetTare = 5,
    EReqReset = 6,
    EReqErrorReset = 7,
    EReqStatus = 8,
    EReqCalibFinish = 10,
    EReqCalibStop = 11,
    EReqCalibInternal = 13,
    EReqCalibExternalUser = 14,
    EReqCalibExternal = 15,
    EReqCalibWeight = 17,
    EReqCalibMesswert = 18,
    EReqSerialNo = 19,
    EReqKeysOff = 20,
    EReqKeysOn = 21
};

class XBPITeleBlock {
public:
    static constexpr unsigned int kMaxData = 64;

    XBPITeleBlock() = default;

    // Reads one block at `cursor` into this block (replacing what it held); advances the cursor
    // and decreases `remaining` by the bytes taken. Returns the number of data bytes read. A type
    // byte that announces more data than remains keeps only the bytes that remain: length() and
    // the result are then below announcedLength() of that type byte. With `remaining` 0 nothing
    // is read and the block is left fresh (invalid, no data).
    int parse(const unsigned char*& cursor, unsigned char& remaining);
    // The number of data bytes that block type byte `typeByte` announces.
    static unsigned int announcedLength(unsigned char typeByte);
    // Writes the type byte and the data; returns the number of bytes written.
    unsigned char serialize(unsigned char* out) const;

    int kind() const { return kind_; }
    void setKind(int kind) { kind_ = kind; }
    unsigned int length() const { return length_; }
    const unsigned char* data() const { return data_; }
    // Appends one data byte; a full block ignores further bytes.
    void pushByte(unsigned char byte);

    // The 40-bit value at `bytes` (5 bytes); false for the not-a-number marker (FF FF ...), then
    // `value` is untouched.
    bool decodeValue(const unsigned char* bytes, double& value) const;
    // The 40-bit encoding of `value`: sign, exponent, 31 mantissa bits cut off without rounding.
    static void encodeValue(double value, unsigned char out[5]);
    // For a value block with a finite number: value, unit text and decimals; false otherwise,
    // also for the not-a-number marker and for bytes that decode to a NaN or an infinity
    // (`value` untouched).
    bool getValueAndUnit(VTValueAndUnit& value) const;

    // The unit text of unit code `code` (only bits 0-4 count); "xxx" for a code without a unit.
    static const char* unitText(unsigned char code);
    // The unit code whose text is `unit`; -1 for a text that names no unit of the table.
    static int unitCode(const RWCString& unit);

    // Value tests: false unless the block is a value block.
    bool valueIsUndefined() const;
    bool valueIsCalibPlanned() const;
    bool valueIsCalibDelta() const;
    bool valueIsGross() const;
    bool valueIsNet() const;
    bool valueIsTara() const;
    bool valueIsAppl1Tara() const;
    bool valueIsAppl2Tara() const;
    bool valueIsPresetTara() const;
    bool valueIsUnstable() const;

    // Status tests: false unless the block is a status block of exactly 8 bytes.
    bool statusIsBusy() const;
    bool statusIsError() const;
    bool statusIsTempError() const;
    bool statusIsError1() const;
    bool statusIsError2() const;
    bool statusIsCalib() const;
    bool statusCalibDiff() const;
    // One status bit; false unless the block is a status block of exactly 8 bytes.
    bool statusBit(EStatusBit bit) const;

    // Text of a short block: "OK" for the empty one, the error text for an error code; "" for
    // any other kind.
    RWCString errorText() const;
    // The text of the scale's error code `code`, as a short block carries it (a refusal); codes
    // beyond the table read as "unknown error".
    static const char* errorCodeText(unsigned int code);
    // The serial number in data bytes 0-4 as packed decimal digits, leading "00" pairs left out.
    bool serialNumberText(RWCString& text) const;
    static RWCString bcdByteText(unsigned char byte);

    // Readable form: kind, [length], the data bytes in hex, and what they mean where they have a
    // meaning, e.g. "value[8] 10.00 kg gross stable", "function[1] 18",
    // "short[1] 04 function number invalid", "status[8] 00 00 10 40 00 00 00 00 busy error".
    std::string describe() const;

private:
    unsigned char valueCode() const { return data_[7] & 0x0F; }  // an EValueCode
    bool isValueBlock() const { return kind_ == EBlockValue; }
    bool isStatusBlock() const { return kind_ == EBlockStatus && length_ == 8; }

    int kind_ = EBlockInvalid;
    unsigned int length_ = 0;
    unsigned char data_[kMaxData] = {};
};

class XBPITelegram {
public:
    static constexpr unsigned int kMaxBlocks = 20;
    static constexpr int kTypeUnrecognised = ETeleUnrecognised;

    // A request without a value.
    explicit XBPITelegram(ERequestKind kind);
    // A request with a value (EReqTareValue, EReqCalibWeight; other kinds get no blocks).
    XBPITelegram(ERequestKind kind, const VTValueAndUnit& value);
    // A received telegram: `count` content bytes beginning with the type byte (no length byte,
    // no check byte). Never reads past `count` bytes and never stores more than 20 blocks.
    // A telegram that breaks a limit keeps what fits and sets truncated():
    //   - more than 20 blocks: the first 20 are kept, the bytes after them are not read;
    //   - a last block that announces more data than remains: it keeps the bytes that remain;
    //   - no byte at all (count 0): type 255 (unrecognised), no blocks.
    // A truncated telegram is damaged; the link treats it like an unrecognised one.
    XBPITelegram(const unsigned char* bytes, unsigned char count);

    void setAddress(unsigned char address) { address_ = address; }
    unsigned char address() const { return address_; }
    // True for the type bytes that a received telegram keeps as its type (the others read as
    // ETeleUnrecognised).
    static bool isRecognisedType(unsigned char typeByte);
    // The address byte that stands for `address` (1-255) on the wire.
    static unsigned char addressByte(unsigned char address);
    // The addresses whose byte stands for no other address and is no type byte: 1-47.
    static constexpr unsigned char kMaxAddress = 47;
    // The address of a scale number as the host gives it: decimal digits alone, 1-47; "" and 0
    // mean no address (0). False for anything else, `address` then untouched: a number from 48
    // would reach a type byte or, modulo 256, another scale.
    static bool addressOfScaleNumber(const RWCString& number, unsigned char& address);
    // The address (1-47) that address byte `byte` stands for; -1 for a byte that is none of them.
    static int addressOfByte(unsigned char byte);

    // Writes the content into `out` (room for 255 bytes); returns the number of bytes. Blocks
    // that would take the content past 255 bytes are left out (requests never come near it).
    unsigned char serialize(unsigned char* out);

    int teleType() const { return teleType_; }
    unsigned char rawType() const { return rawType_; }
    unsigned int blockCount() const { return blockCount_; }
    // No range check: keep index below blockCount().
    XBPITeleBlock* block(unsigned int index) { return &blocks_[index]; }
    const XBPITeleBlock* block(unsigned int index) const { return &blocks_[index]; }
    // The plain acknowledgement: block 0 is an empty short block.
    bool isAck() const;
    // True when the received bytes broke a limit (see the .cpp) and were cut.
    bool truncated() const { return truncated_; }

    // Append a block; a telegram that already holds 20 blocks ignores further ones.
    void addBlock(EBlockKind kind, unsigned int value);
    void addFunction(unsigned int code) { addBlock(EBlockFunction, code); }
    void addValue(EBlockKind kind, const VTValueAndUnit& value);

    // One line: the address (requests with one), the type, then each block, and a final
    // "truncated" mark for a damaged telegram, e.g.
    // "type 0x61 | status[8] 00 00 00 00 00 00 00 00 | value[8] 10.00 kg gross stable".
    // An unrecognised type shows its raw byte: "type 0x42 (unrecognised)".
    std::string describe() const;

private:
    void initRequest();

    unsigned char rawType_ = 0;
    int teleType_ = ETeleRequest;
    XBPITeleBlock blocks_[kMaxBlocks];
    unsigned int blockCount_ = 0;
    unsigned char address_ = 0;
    bool truncated_ = false;
};

// Converting values between the units of the unit table, for what the driver sends and sums.
//
// `value` expressed in `unit`, into `converted`: true when the units are the same, when the
// target has no unit (`value` as it is), when the value is a bare number or zero (it takes the
// target unit), or when both are mass units of known size (kxmassunit.h: mg, g, kg, t, ct, lb,
// oz, ozt, gr, dwt). The decimals grow or shrink with the unit so that the value keeps its
// resolution (500.000 g is 0.500000 kg). False for any other
// pair: the units of regional mass (taels, tola, momme ...), counts and "xxx" do not convert,
// and a relabelled number would be a wrong weight. `converted` is untouched then.
bool convertMassUnit(const VTValueAndUnit& value, const RWCString& unit, VTValueAndUnit& converted);
// True when the 40-bit value format carries `value`: zero, or a finite magnitude within the
// single's normal range (about 1.2e-38 up to, not including, 2^128). Anything else would be sent
// as a different number.
bool valueFitsFormat(double value);

#endif
