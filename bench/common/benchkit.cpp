#include "benchkit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kxexc.h"
#include "kxserial.h"

namespace benchkit {

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
double msSince(Clock::time_point t) { return msBetween(t, Clock::now()); }

namespace {

// The device backend behind a UART: what is written leaves one byte time per byte after the
// line is free, and reaches the far end only when its last byte has.
const Clock::duration kByte =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(kByteMs));

class PacedBackend : public KXSerialBackend {
public:
    PacedBackend(std::unique_ptr<KXSerialBackend> device, std::size_t rxTrigger)
        : device_(std::move(device)), rxTrigger_(rxTrigger) {}

    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        std::size_t n = device_->read(buffer, max, timeoutMs);
        if (n == 0 || rxTrigger_ <= 1) return n;
        Clock::time_point lastByteAt = Clock::now();
        while (n < std::min(rxTrigger_, max)) {
            // Sleep until the trigger level could have been reached, then look.
            std::this_thread::sleep_for(kByte * static_cast<long>(rxTrigger_ - n));
            std::size_t more = device_->read(buffer + n, max - n, 0);
            if (more == 0) {
                // The FIFO's character time-out: four character times without a new byte.
                std::this_thread::sleep_until(lastByteAt + kByte * 4);
                more = device_->read(buffer + n, max - n, 0);
                if (more == 0) return n;
            }
            n += more;
            lastByteAt = Clock::now();
        }
        return n;
    }
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override {
        lineFreeAt_ = std::max(Clock::now(), lineFreeAt_) + kByte * static_cast<long>(count);
        std::this_thread::sleep_until(lineFreeAt_);
        return device_->write(bytes, count, timeoutMs);
    }
    void flushInput() override { device_->flushInput(); }

private:
    std::unique_ptr<KXSerialBackend> device_;
    std::size_t rxTrigger_;
    Clock::time_point lineFreeAt_{};
};

}  // namespace

PacedLine::PacedLine(std::size_t rxTrigger) {
    kxSetSerialFactory([rxTrigger](const CIOConfig& config) -> std::unique_ptr<KXSerialBackend> {
        return std::make_unique<PacedBackend>(kxOpenSerialDevice(kxSerialDevice(config.nComPort()), config),
                                              rxTrigger);
    });
}

PacedLine::~PacedLine() { kxSetSerialFactory(nullptr); }

Module::Module() : module_(XBPI_MODULE_PATH) {}

std::unique_ptr<KXScaleDriver> startDriver(const Module& module, int port) {
    std::unique_ptr<KXScaleDriver> driver = module.create();
    driver->comPort(port);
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

}  // namespace benchkit
