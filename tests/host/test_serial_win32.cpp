// The Win32 serial backend's line settings, checked on the DCB it hands to SetCommState (a COM
// port on a pty under wine drops parity, so only here can 8O1 be seen), its device names and
// time-outs; and the port-number map.
#include <gtest/gtest.h>

#include "kxserial.h"
#include "kxserialbackend.h"
#include "serial_win32.h"

namespace {

CIOConfig lineOf(unsigned long baud, int bits, char parity, int stop) {
    CIOConfig c;
    c.setulBaudrate(baud);
    c.setnDataBits(bits);
    c.setchParity(parity);
    c.setnStopBits(stop);
    return c;
}

// A DCB as a port might hand it over: flow control and replacements switched on, to see them go.
DCB busyDcb() {
    DCB d{};
    d.DCBlength = sizeof d;
    d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = d.fOutX = d.fInX = TRUE;
    d.fErrorChar = d.fNull = d.fAbortOnError = d.fParity = TRUE;
    d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    return d;
}

TEST(Win32Serial, TheScaleLine9600OddParityOneStopBitWithoutFlowControl) {
    DCB d = busyDcb();
    std::string why;
    ASSERT_TRUE(kxwin32::lineSettings(lineOf(9600, 8, 'O', 1), d, why)) << why;
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, ODDPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_TRUE(d.fBinary);
    EXPECT_FALSE(d.fParity);  // a byte with a parity error is passed on; the check byte decides
    EXPECT_FALSE(d.fOutxCtsFlow);
    EXPECT_FALSE(d.fOutxDsrFlow);
    EXPECT_FALSE(d.fDsrSensitivity);
    EXPECT_FALSE(d.fOutX);
    EXPECT_FALSE(d.fInX);
    EXPECT_FALSE(d.fErrorChar);
    EXPECT_FALSE(d.fNull);
    EXPECT_FALSE(d.fAbortOnError);
    EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
}

TEST(Win32Serial, OtherLineSettings) {
    struct Case {
        CIOConfig config;
        BYTE parity;
        BYTE stopBits;
    } cases[] = {
        {lineOf(19200, 7, 'E', 2), EVENPARITY, TWOSTOPBITS},
        {lineOf(1200, 8, 'N', 1), NOPARITY, ONESTOPBIT},
        {lineOf(9600, 8, 'o', 1), ODDPARITY, ONESTOPBIT},
    };
    for (const Case& c : cases) {
        DCB d = busyDcb();
        std::string why;
        ASSERT_TRUE(kxwin32::lineSettings(c.config, d, why)) << why;
        EXPECT_EQ(d.BaudRate, c.config.ulBaudrate());
        EXPECT_EQ(d.ByteSize, c.config.nDataBits());
        EXPECT_EQ(d.Parity, c.parity);
        EXPECT_EQ(d.StopBits, c.stopBits);
    }
}

TEST(Win32Serial, SettingsTheSystemCannotExpressAreRefusedWithTheReason) {
    DCB d{};
    std::string why;
    EXPECT_FALSE(kxwin32::lineSettings(lineOf(9600, 9, 'N', 1), d, why));
    EXPECT_EQ(why, "9 data bits are not supported");
    EXPECT_FALSE(kxwin32::lineSettings(lineOf(0, 8, 'N', 1), d, why));
    EXPECT_EQ(why, "baud rate 0 is not supported");
}

TEST(Win32Serial, DeviceNamesReachEveryComPort) {
    EXPECT_EQ(kxwin32::deviceFileName("COM1"), "\\\\.\\COM1");
    EXPECT_EQ(kxwin32::deviceFileName("COM12"), "\\\\.\\COM12");
    EXPECT_EQ(kxwin32::deviceFileName("\\\\.\\COM3"), "\\\\.\\COM3");
}

TEST(Win32Serial, ReadsEndAfterTheTotalTimeOutAlone) {
    COMMTIMEOUTS t = kxwin32::timeouts(10, 250);
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 10u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 250u);
    // 0 would wait for ever
    EXPECT_EQ(kxwin32::timeouts(0, 0).ReadTotalTimeoutConstant, 1u);
}

TEST(Win32Serial, PortNumbersMapToComPorts) {
    EXPECT_EQ(kxSerialDevice(1), "COM1");
    EXPECT_EQ(kxSerialDevice(0), "COM1");
    EXPECT_EQ(kxSerialDevice(12), "COM12");
}

TEST(Win32Serial, AMissingPortIsRefusedWithThePortAndTheSystemsReason) {
    CIOConfig c = lineOf(9600, 8, 'O', 1);
    c.setnComPort(7);
    try {
        (void)kxOpenSerialDevice("COM199", c);
        FAIL() << "COM199 opened";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open serial port 7 (COM199): "), std::string::npos) << e.what();
    }
}

}  // namespace
