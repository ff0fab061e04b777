// The client side of a Telnet session with the COM port control option (RFC 854, RFC 2217), on
// byte strings: no socket, no clock, no log. serial_rfc2217.cpp puts it on a connection.
//
// What it does:
// * start() offers BINARY both ways, SUPPRESS-GO-AHEAD both ways and the COM port option, and
//   sends the line settings at once, and asks the server to drop what it read from the serial
//   line before we came; the settings go again when the server agrees (DO COM-PORT-OPTION).
//   Nothing waits for an answer: serial bytes flow from the first moment, and a server that
//   answers only some requests (or none) is fine.
// * encode() doubles every 0xFF (IAC) of the serial bytes.
// * decode() takes what the server sent, in pieces of any size: serial bytes go to `data`
//   (IAC IAC as one 0xFF), Telnet commands are taken out wherever they stand, also in the middle
//   of a telegram or split over two pieces, and what they call for goes to `reply`.
// * Options we do not know are refused (WONT / DONT), once per option.
// * What the log should hear (a server that refuses the COM port option, or sets the line other
//   than asked) is collected as notices.
#ifndef KX_HOST_TELNET_H
#define KX_HOST_TELNET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace telnet {

using Bytes = std::vector<std::uint8_t>;

enum : std::uint8_t {
    SE = 240, NOP = 241, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255,
};
enum : std::uint8_t { BINARY = 0, SGA = 3, COM_PORT_OPTION = 44 };
// COM port option commands, client to server; the server answers with the same code + 100.
enum : std::uint8_t {
    SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
    PURGE_DATA = 12, SERVER_OFFSET = 100,
};

struct LineSettings {
    std::uint32_t baud = 9600;
    std::uint8_t dataBits = 8;
    char parity = 'O';  // 'N', 'O', 'E'
    std::uint8_t stopBits = 1;
};

class Session {
public:
    explicit Session(LineSettings settings) : settings_(settings) {}

    // Forgets the previous connection; the bytes that open a new one.
    Bytes start();
    void encode(const std::uint8_t* bytes, std::size_t count, Bytes& out) const;
    void decode(const std::uint8_t* bytes, std::size_t count, Bytes& data, Bytes& reply);
    // Asks the server to drop what it received from the serial line and has not sent yet.
    Bytes purgeReceived() const;

    // Notices since the last call, for the log.
    std::vector<std::string> takeNotices();
    // Telnet commands seen on this connection (a raw server sends none).
    std::size_t commandsSeen() const { return commands_; }
    bool comPortRefused() const { return comPortRefused_; }

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    void afterIac(std::uint8_t b, Bytes& data);
    void command(std::uint8_t verb, std::uint8_t option, Bytes& reply);
    void subnegotiation();
    void settingsTo(Bytes& out) const;
    void noteAnswer(const char* what, std::uint32_t asked, std::uint32_t got);

    LineSettings settings_;
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    Bytes sub_;
    bool subOverflow_ = false;
    std::size_t commands_ = 0;
    bool comPortOn_ = false;
    bool comPortRefused_ = false;
    bool refusedOnce_[256] = {};  // options we already answered WONT/DONT for
    bool weWill_[256] = {};       // options we offered or agreed to (WILL)
    bool weDo_[256] = {};         // options we asked the server for (DO)
    std::vector<std::string> notices_;
};

}  // namespace telnet

#endif
