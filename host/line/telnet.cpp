// Telnet with the COM port control option, client side (telnet.h).
#include "telnet.h"

#include <algorithm>
#include <cstring>

namespace telnet {

namespace {

// Counted after IAC IAC has become one byte; the longest answer evaluated, the baud rate, takes 6:
// option, code and four value bytes.
constexpr std::size_t kMaxSub = 64;  // longer subnegotiations are dropped: no answer of ours needs more

// RFC 2217 parity codes.
std::uint8_t parityCode(char p) {
    // Any other letter, 'N' included, asks for no parity.
    switch (p) {
        case 'O': case 'o': return 2;
        case 'E': case 'e': return 3;
        default: return 1;
    }
}
const char* parityName(std::uint32_t code) {
    switch (code) {
        case 1: return "none";
        case 2: return "odd";
        case 3: return "even";
        case 4: return "mark";
        case 5: return "space";
        default: return "unknown";
    }
}

// A lone 0xFF would be read as the start of a command, so 41 FF 42 goes out as 41 FF FF 42.
void escaped(std::uint8_t b, Bytes& out) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
}

// Only the value is escaped; the IAC of the frame must stay single. SET_BAUDRATE with 9600
// (0x2580) gives FF FA 2C 01 00 00 25 80 FF F0.
void subCommand(std::uint8_t code, const std::uint8_t* value, std::size_t n, Bytes& out) {
    out.insert(out.end(), {IAC, SB, COM_PORT_OPTION, code});
    for (std::size_t i = 0; i < n; ++i) escaped(value[i], out);
    out.insert(out.end(), {IAC, SE});
}

bool known(std::uint8_t option) { return option == BINARY || option == SGA || option == COM_PORT_OPTION; }

}  // namespace

// Called once per connection, before encode() or decode() is used on it. The settings and notices
// not yet taken outlive the reset.
Bytes Session::start() {
    state_ = State::Data;
    sub_.clear();
    subOverflow_ = false;
    commands_ = 0;
    comPortOn_ = false;
    comPortRefused_ = false;
    std::fill(std::begin(refusedOnce_), std::end(refusedOnce_), false);
    std::fill(std::begin(weWill_), std::end(weWill_), false);
    std::fill(std::begin(weDo_), std::end(weDo_), false);

    Bytes out{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COM_PORT_OPTION};
    // The offers count as made, so a DO or WILL that answers them is a confirmation and gets no
    // reply. Without this each side could go on answering the other.
    weWill_[BINARY] = weWill_[SGA] = weWill_[COM_PORT_OPTION] = true;
    weDo_[BINARY] = weDo_[SGA] = true;
    settingsTo(out);
    // What the server read from the serial line before we came is not ours.
    const Bytes purge = purgeReceived();
    out.insert(out.end(), purge.begin(), purge.end());
    return out;
}

// The baud rate goes out as four bytes, highest first, whatever the byte order of the host.
void Session::settingsTo(Bytes& out) const {
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(settings_.baud >> 24),
                                  static_cast<std::uint8_t>(settings_.baud >> 16),
                                  static_cast<std::uint8_t>(settings_.baud >> 8),
                                  static_cast<std::uint8_t>(settings_.baud)};
    subCommand(SET_BAUDRATE, baud, 4, out);
    const std::uint8_t size = settings_.dataBits;
    subCommand(SET_DATASIZE, &size, 1, out);
    const std::uint8_t parity = parityCode(settings_.parity);
    subCommand(SET_PARITY, &parity, 1, out);
    // Anything but 2 is sent as 1; subnegotiation() maps the setting the same way before it
    // compares, so the two must change together.
    const std::uint8_t stop = settings_.stopBits == 2 ? 2 : 1;
    subCommand(SET_STOPSIZE, &stop, 1, out);
    const std::uint8_t noFlowControl = 1;
    subCommand(SET_CONTROL, &noFlowControl, 1, out);
}

Bytes Session::purgeReceived() const {
    Bytes out;
    const std::uint8_t receiveBuffer = 1;
    subCommand(PURGE_DATA, &receiveBuffer, 1, out);
    return out;
}

void Session::encode(const std::uint8_t* bytes, std::size_t count, Bytes& out) const {
    // Room for one doubled byte in eight, 900 bytes for 800; more of them only cost another
    // growth.
    out.reserve(out.size() + count + count / 8);
    for (std::size_t i = 0; i < count; ++i) escaped(bytes[i], out);
}

// state_, verb_ and sub_ outlast the call, which lets a command be cut anywhere: after a piece
// ending in FF FD, the state is Option and verb_ is DO, and a next piece starting with 2C
// completes DO COM-PORT-OPTION. `data` and `reply` are appended to, not cleared.
void Session::decode(const std::uint8_t* bytes, std::size_t count, Bytes& data, Bytes& reply) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == IAC)
                    state_ = State::Iac;
                else
                    data.push_back(b);
                break;
            case State::Iac:
                afterIac(b, data);
                break;
            case State::Option:
                command(verb_, b, reply);
                state_ = State::Data;
                break;
            // Past the limit the bytes are still consumed up to IAC SE, only not stored; leaving
            // the state early would let the rest run into the serial data.
            case State::Sub:
                if (b == IAC)
                    state_ = State::SubIac;
                else if (sub_.size() < kMaxSub)
                    sub_.push_back(b);
                else
                    subOverflow_ = true;
                break;
            case State::SubIac:
                if (b == SE) {
                    // Counted at its end, so a subnegotiation is one command, also when it was too
                    // long and is dropped.
                    ++commands_;
                    if (!subOverflow_) subnegotiation();
                    state_ = State::Data;
                } else if (b == IAC) {
                    // IAC IAC inside a subnegotiation is one value byte of 0xFF, not its end.
                    if (sub_.size() < kMaxSub)
                        sub_.push_back(IAC);
                    else
                        subOverflow_ = true;
                    state_ = State::Sub;
                } else {
                    // IAC and anything but SE or IAC ends the subnegotiation unfinished (RFC 854
                    // leaves it open); the byte is taken as a command of its own.
                    afterIac(b, data);
                }
                break;
        }
    }
}

// `b` is the byte after an IAC, in plain data or in a subnegotiation that broke off. The range
// test relies on WILL, WONT, DO and DONT being consecutive, 251 to 254.
void Session::afterIac(std::uint8_t b, Bytes& data) {
    if (b == IAC) {
        data.push_back(IAC);
        state_ = State::Data;
    } else if (b >= WILL && b <= DONT) {
        verb_ = b;
        state_ = State::Option;
    } else if (b == SB) {
        sub_.clear();
        subOverflow_ = false;
        state_ = State::Sub;
    } else {
        ++commands_;  // NOP, GA, a stray SE, ...: nothing to do
        state_ = State::Data;
    }
}

// `option` can be any byte value, which is why the flag arrays have 256 entries. A request that
// changes nothing gets no reply, which keeps the two sides from answering each other endlessly.
void Session::command(std::uint8_t verb, std::uint8_t option, Bytes& reply) {
    ++commands_;
    switch (verb) {
        case DO:
            if (!known(option)) {
                if (!refusedOnce_[option]) reply.insert(reply.end(), {IAC, WONT, option});
                refusedOnce_[option] = true;
                return;
            }
            if (!weWill_[option]) reply.insert(reply.end(), {IAC, WILL, option});
            weWill_[option] = true;
            // The server may have ignored the settings sent before it agreed to the option, so
            // they go again. comPortOn_ keeps a repeated DO from sending them each time.
            if (option == COM_PORT_OPTION && !comPortOn_) {
                comPortOn_ = true;
                settingsTo(reply);
            }
            return;
        case DONT:
            // One notice per connection, however often the server repeats its DONT.
            if (option == COM_PORT_OPTION && !comPortRefused_) {
                comPortRefused_ = true;
                comPortOn_ = false;
                notices_.push_back("the server refuses the COM port control option (RFC 2217); the line keeps "
                                   "the settings configured on the device server");
            }
            if (weWill_[option] && known(option) && option != COM_PORT_OPTION) {
                // An option we had agreed to is switched off: acknowledge once.
                reply.insert(reply.end(), {IAC, WONT, option});
            }
            weWill_[option] = false;
            return;
        case WILL:
            // The COM port option is missing here because it is ours to offer: a server's WILL for
            // it is refused like that of an unknown option.
            if (option == BINARY || option == SGA) {
                if (!weDo_[option]) reply.insert(reply.end(), {IAC, DO, option});
                weDo_[option] = true;
                return;
            }
            if (!refusedOnce_[option]) reply.insert(reply.end(), {IAC, DONT, option});
            refusedOnce_[option] = true;
            return;
        case WONT:
            if (weDo_[option]) {
                weDo_[option] = false;  // refused or switched off; nothing to acknowledge for a refusal
            }
            return;
        default:
            return;
    }
}

// sub_ holds option, code and value without the frame: 2C 65 00 00 25 80 is code 101, the answer
// to SET_BAUDRATE, with n = 4 and the value 9600. A value of unexpected length is ignored.
void Session::subnegotiation() {
    if (sub_.size() < 2 || sub_[0] != COM_PORT_OPTION) return;
    const std::uint8_t code = sub_[1];
    const std::uint8_t* value = sub_.data() + 2;
    const std::size_t n = sub_.size() - 2;
    switch (code) {
        case SERVER_OFFSET + SET_BAUDRATE:
            if (n == 4) {
                // Widened first: a byte would be promoted to int, and shifting 128 or more by 24
                // does not fit there.
                const std::uint32_t got = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                          (std::uint32_t{value[2]} << 8) | value[3];
                noteAnswer("baud rate", settings_.baud, got);
            }
            return;
        case SERVER_OFFSET + SET_DATASIZE:
            if (n == 1) noteAnswer("data bits", settings_.dataBits, value[0]);
            return;
        case SERVER_OFFSET + SET_PARITY:
            if (n == 1) noteAnswer("parity", parityCode(settings_.parity), value[0]);
            return;
        case SERVER_OFFSET + SET_STOPSIZE:
            if (n == 1) noteAnswer("stop bits", settings_.stopBits == 2 ? 2 : 1, value[0]);
            return;
        default:
            return;  // line and modem state notifications, flow control answers: nothing to do
    }
}

// Parity is passed as its code on both sides. Asked 9600 and got 19200 gives "the server set the
// baud rate to 19200 instead of 9600".
void Session::noteAnswer(const char* what, std::uint32_t asked, std::uint32_t got) {
    if (asked == got || got == 0) return;  // 0: the server did not say
    // Depends on the exact word that subnegotiation() passes; with another one the notice would
    // show the codes instead of names.
    const bool parity = std::strcmp(what, "parity") == 0;
    notices_.push_back(std::string("the server set the ") + what + " to " +
                       (parity ? parityName(got) : std::to_string(got)) + " instead of " +
                       (parity ? parityName(asked) : std::to_string(asked)));
}

// The swap leaves notices_ empty, so each notice is handed out once.
std::vector<std::string> Session::takeNotices() {
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
}

}  // namespace telnet
