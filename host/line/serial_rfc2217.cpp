// rfc2217://HOST:PORT: a serial line over Telnet with the COM port control option. The connection
// is the one of serial_tcp.cpp; this file puts the Telnet session of telnet.h on it and logs what
// the session notices: a server that refuses the option or sets the line otherwise (once each),
// and a server that sends data without any Telnet negotiation, whose port is most likely in raw
// mode (then our negotiation reaches the scale as noise and a 0xFF in the data is lost).
#include <set>
#include <string>

#include "kxlog.h"
#include "kxserialbackend.h"
#include "serial_line.h"
#include "serial_tcp.h"
#include "telnet.h"

namespace {

constexpr std::size_t kDataBeforeRawHint = 16;

class TelnetCodec : public KXLineCodec {
public:
    TelnetCodec(std::string line, telnet::LineSettings settings) : line_(std::move(line)), session_(settings) {}

    void connected(Bytes& out) override {
        const telnet::Bytes opening = session_.start();
        out.insert(out.end(), opening.begin(), opening.end());
        dataOnConnection_ = 0;
    }
    void decode(const unsigned char* in, std::size_t n, Bytes& data, Bytes& reply) override {
        const std::size_t before = data.size();
        session_.decode(in, n, data, reply);
        dataOnConnection_ += data.size() - before;
        for (const std::string& notice : session_.takeNotices())
            if (logged_.insert(notice).second) KXLogLine(0) << "serial port " << line_ << ": " << notice;
        if (!rawHinted_ && session_.commandsSeen() == 0 && dataOnConnection_ >= kDataBeforeRawHint) {
            rawHinted_ = true;
            KXLogLine(0) << "serial port " << line_
                         << ": the server sends data but no Telnet negotiation; if its port is in raw mode, use tcp://";
        }
    }
    void encode(const unsigned char* in, std::size_t n, Bytes& out) override { session_.encode(in, n, out); }
    void flushed(Bytes& out) override {
        const telnet::Bytes purge = session_.purgeReceived();
        out.insert(out.end(), purge.begin(), purge.end());
    }

private:
    std::string line_;
    telnet::Session session_;
    std::size_t dataOnConnection_ = 0;
    bool rawHinted_ = false;
    std::set<std::string> logged_;
};

}  // namespace

std::unique_ptr<KXSerialBackend> kxOpenRfc2217Line(const std::string& line, const CIOConfig& config,
                                                   kxhost::RxClock& clock) {
    KXNetAddress address;
    std::string why;
    if (!kxParseNetAddress(line, address, why)) kxSerialOpenFailure(config, line, why);
    telnet::LineSettings settings;
    settings.baud = static_cast<std::uint32_t>(config.ulBaudrate());
    settings.dataBits = static_cast<std::uint8_t>(config.nDataBits());
    settings.parity = config.chParity();
    settings.stopBits = static_cast<std::uint8_t>(config.nStopBits());
    return kxOpenTcpLine(line, address, config, std::make_unique<TelnetCodec>(line, settings), clock);
}
