#include "benchkit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "kxexc.h"
#include "kxserial.h"
#include "kxserialbackend.h"

namespace benchkit {

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
double msSince(Clock::time_point t) { return msBetween(t, Clock::now()); }

namespace {

// The line (a device, or a network line) behind a UART: what is written leaves one byte time per byte after the
// line is free, and reaches the far end only when its last byte has.
const Clock::duration kByte =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(kByteMs));

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<Ms>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class PacedBackend : public KXSerialBackend {
public:
    PacedBackend(std::unique_ptr<KXSerialBackend> device, std::size_t rxTrigger, WritePace writes)
        : device_(std::move(device)), rxTrigger_(rxTrigger), writes_(writes) {}

    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        if (rxTrigger_ <= 1) return device_->read(buffer, max, timeoutMs);
        return fifoRead(buffer, max, Clock::now() + Ms(timeoutMs < 0 ? 0 : timeoutMs));
    }
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override {
        if (writes_ == WritePace::FarEnd) return device_->write(bytes, count, timeoutMs);
        lineFreeAt_ = std::max(Clock::now(), lineFreeAt_) + kByte * static_cast<long>(count);
        std::this_thread::sleep_until(lineFreeAt_);
        return device_->write(bytes, count, timeoutMs);
    }
    void flushInput() override { device_->flushInput(); }

private:
    // The receive FIFO: bytes are handed over once `rxTrigger_` have come, or four character
    // times after the last byte when fewer came (the FIFO's character time-out). The simulator
    // sends the bytes of a reply one character time apart, so once the first byte is in, the
    // model knows when the trigger byte is due and when the last byte came without looking at
    // the line in between. To learn when bytes begin it waits for the first one, which a real
    // FIFO does not wake anyone for: the model wakes once per hand-over more than the hardware.
    // No wait goes past the caller's deadline.
    std::size_t fifoRead(unsigned char* buffer, std::size_t max, Clock::time_point deadline) {
        std::size_t n = device_->read(buffer, max, remainingMs(deadline));
        if (n == 0) return 0;
        const std::size_t trigger = std::min(rxTrigger_, max);
        const Clock::time_point firstAt = Clock::now() - kByte * static_cast<long>(n - 1);
        while (n < trigger && Clock::now() < deadline) {
            std::this_thread::sleep_until(std::min(firstAt + kByte * static_cast<long>(trigger - 1), deadline));
            n += device_->read(buffer + n, max - n, 0);
            if (n >= trigger) break;
            // Fewer than the trigger level: the time-out runs from the last byte that came.
            const Clock::time_point lastAt = std::min(Clock::now(), firstAt + kByte * static_cast<long>(n - 1));
            std::this_thread::sleep_until(std::min(lastAt + kByte * 4, deadline));
            const std::size_t more = device_->read(buffer + n, max - n, 0);
            if (more == 0) break;
            n += more;
        }
        return n;
    }

    std::unique_ptr<KXSerialBackend> device_;
    std::size_t rxTrigger_;
    WritePace writes_;
    Clock::time_point lineFreeAt_{};
};

}  // namespace

PacedLine::PacedLine(std::size_t rxTrigger, WritePace writes) {
    kxSetSerialFactory([rxTrigger, writes](const CIOConfig& config) -> std::unique_ptr<KXSerialBackend> {
        return std::make_unique<PacedBackend>(kxOpenSerialLine(kxSerialDevice(config.nComPort()), config),
                                              rxTrigger, writes);
    });
}

PacedLine::~PacedLine() { kxSetSerialFactory(nullptr); }

std::unique_ptr<xbpisim::Simulator> startPacedScale(WritePace writes) {
    xbpisim::SimOptions options;
    options.pace = true;
    options.paceReceived = writes == WritePace::FarEnd;
    auto sim = std::make_unique<xbpisim::Simulator>(options);
    sim->start();
    sim->setSettleTime(Ms(0));
    return sim;
}

Module::Module() : module_(XBPI_MODULE_PATH) {}

std::unique_ptr<KXScaleDriver> startDriver(const Module& module, int port, const std::string& scaleNo) {
    std::unique_ptr<KXScaleDriver> driver = module.create();
    driver->comPort(port);
    if (!scaleNo.empty()) driver->scaleNo(RWCString(scaleNo.c_str()));
    try {
        driver->initInstance();
    } catch (const KXScaleException&) {
        // No weight within initInstance's polls: the link runs on, as it does for a host.
    } catch (const KXException& e) {
        std::fprintf(stderr, "initInstance on port %d: %s\n", port, e.info().data());
        return nullptr;
    }
    return driver;
}

bool waitForWeight(KXScaleDriver& driver, Ms limit) {
    const auto deadline = Clock::now() + limit;
    VTValueAndUnit v;
    while (!driver.weigh(v, false)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(1));
    }
    return true;
}

unsigned long long weightSequence(KXScaleDriver& driver) {
    KXWeighSample s;
    return driver.status_.weighSample(s) ? s.sequence : 0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t i = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

unsigned long long cpuTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields are counted after it.
    const std::string::size_type close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return utime + stime;
}

double ticksToSeconds(unsigned long long ticks) { return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK); }

double schedCpuSeconds(const std::string& schedstatPath) {
    std::ifstream in(schedstatPath);
    unsigned long long ns = 0;
    if (!(in >> ns)) return 0;
    return static_cast<double>(ns) / 1e9;
}

Spread spreadOf(const std::vector<double>& values) {
    Spread s;
    if (values.empty()) return s;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    return s;
}

std::string showSpread(const Spread& s, const char* format) {
    const std::string f = std::string(format) + " (" + format + "–" + format + ")";
    char text[128];
    std::snprintf(text, sizeof text, f.c_str(), s.median, s.min, s.max);
    return text;
}

Table::Table(std::string title) : title_(std::move(title)) {}

void Table::row(const std::string& figure, const std::string& measured, const std::string& ceiling,
                const std::string& ratio, const std::string& goal) {
    rows_.push_back({figure, measured, ceiling, ratio, goal});
}

void Table::print() const {
    std::printf("\n%s\n\n| figure | measured | ceiling | ratio | goal |\n|---|---|---|---|---|\n", title_.c_str());
    for (const auto& r : rows_)
        std::printf("| %s | %s | %s | %s | %s |\n", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str(),
                    r[4].c_str());
    std::fflush(stdout);
}

std::string fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

Args::Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--quick")
            quick = true;
        else
            words.push_back(w);
    }
}

bool Args::has(const std::string& name) const {
    return std::find(words.begin(), words.end(), name) != words.end();
}

double Args::number(const std::string& name, double fallback) const {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == name) return std::atof(words[i + 1].c_str());
    return fallback;
}

std::string Args::word(const std::string& name, const std::string& fallback) const {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == name) return words[i + 1];
    return fallback;
}

std::vector<int> parseList(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace benchkit
