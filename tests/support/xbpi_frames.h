// Contents of the telegrams the driver and the scale exchange, written out byte by byte (the
// length and check byte come from frame()).
#ifndef XBPI_TESTS_XBPI_FRAMES_H
#define XBPI_TESTS_XBPI_FRAMES_H

#include <initializer_list>

#include "scripted_peer.h"

namespace xbpitest {

// Requests without an address.
namespace req {
extern const Bytes zero, tare, all, clearTare, getTare, reset, errorReset, status, calibFinish, calibStop,
    calibInternal, calibExternalUser, calibExternal, calibMesswert, serialNo, keysOff, keysOn;
Bytes tareValue(double value);
Bytes calibWeight(double value);
}  // namespace req

// The 40-bit value format: the single's four bytes, most significant first, then eight further
// mantissa bits (0 here: a float has no more).
Bytes value40(float value);

// Unit codes and value codes of a value block.
enum Unit { kG = 2, kKg = 3, kLb = 5 };
enum ValueCode {
    kUndefined = 0, kCalibPlanned = 1, kCalibDelta = 2, kGross = 4, kNet = 5, kTare = 8,
    kAppl1Tare = 9, kAppl1Preset = 10, kAppl2Tare = 11, kAppl2Preset = 12
};

// A value block (type byte 0x48, 8 data bytes).
Bytes valueBlock(float value, int unit, int code, bool unstable = false, int decimals = 3);
// A value block whose value is the not-a-number marker.
Bytes nanBlock(int code);
// A status block (type byte 0x48, 8 data bytes) with the given bits.
struct StatusBits {
    bool busy = false, error = false, tempError = false, error1 = false, error2 = false,
         calib = false, calibDiff = false;
};
// A fatal error: the error bit without the temporary-error bit, the error flags 1 and 2 as given.
StatusBits fatalError(bool error1 = false, bool error2 = false);
// A temporary error: the error bit and the temporary-error bit, which the driver answers with an
// error reset.
StatusBits temporaryError();
Bytes statusBlock(const StatusBits& bits);
Bytes statusBlock();  // all clear
// Any status block of 8 raw bytes, e.g. a serial number reply.
Bytes rawStatusBlock(std::initializer_list<unsigned char> eight);

// Telegram contents (type byte first).
Bytes ack(unsigned char type = 0x41);
Bytes telegram(unsigned char type, const Bytes& blocks);
// The reply to EReqAll: status then weight.
Bytes allReply(float weight, int code = kGross, bool unstable = false, int unit = kKg);
// The reply to EReqStatus.
Bytes statusReply(const StatusBits& bits = {});
// The reply to EReqGetTare: tare, application-1 tare, application-2 tare.
Bytes tareReply(float tare, float appl1 = 0, float appl2 = 0, int unit = kKg, bool presetAppl1 = false);

}  // namespace xbpitest

#endif
