// The host's serial port: CBasisIO on a replaceable backend, the port-number-to-line map and the
// wire trace. The kind of line is chosen in serial_open.cpp; the POSIX device backend is in
// serial_posix.cpp.
//
// Wire trace format (also in docs/serial.md; `scalectl decode --file` parses it):
//
//     # 12.300120 port 1 open (9600 8O1)
//     12.345678 TX 06 01 09 30 09 1E 67
//     12.380001 RX 15 61 48 00 00 00 00 00 00 00 00 20 40 33
//
// * A line that begins with '#' is a comment: the port opened (with its settings) or closed, or a
//   write failed (the TX line before it shows what was handed over, not what went out).
// * Otherwise: time stamp, direction, bytes. The time stamp is the monotonic clock (platform.h) in
//   seconds with six decimals (the same clock in every process of the machine), taken when the first byte of the
//   line was handed to the backend for writing (TX) or returned by it (RX). Direction is TX (written by the
//   host) or RX (read by the host). Bytes are two upper-case hex digits each, one blank apart.
// * One line is one run: a new line begins whenever the direction changes or when more than
//   5 ms passed since the previous byte of the run (at 9600 baud a byte takes 1.15 ms on an 8O1
//   line, so a gap of 5 ms separates frames, not bytes of one frame). A line holds at most
//   256 bytes; a longer run goes on in the next line.
// * Several ports may share one file. As soon as a second port number has opened the same file in
//   this process, every following line carries the port as a first field: "p2 12.345678 TX 06 …".
//   A reader tells the two forms apart by the first character of the line ('p' or a digit).
//   Lines are written whole, under one process-wide mutex, and flushed at once.
#include "kxserial.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "kxconfig.h"
#include "kxexc.h"
#include "kxfile.h"
#include "kxline.h"
#include "kxlog.h"
#include "kxrsc.h"
#include "kxserialbackend.h"
#include "serial_device.h"

namespace {

// ---- registry: factory, device paths, trace file ---------------------------------------------

struct Registry {
    std::mutex m;
    KXSerialFactory factory;
    std::map<int, std::string> devices;
    bool traceSet = false;
    std::string tracePath;
};

Registry& registry() {
    static Registry r;
    return r;
}

// ---- wire trace ------------------------------------------------------------------------------

using kxclock::monotonicSeconds;

// The one mutex under which every trace line of the process is written.
std::mutex& traceMutex() {
    static std::mutex m;
    return m;
}

struct TraceFile {
    std::FILE* f = nullptr;
    std::set<int> ports;    // port numbers that opened this file
    bool portPrefix = false;  // a second port number has opened it
    ~TraceFile() {
        if (f) std::fclose(f);
    }
};

// Open trace files by path, shared by the ports that trace into them; guarded by traceMutex().
std::map<std::string, std::weak_ptr<TraceFile>>& traceFiles() {
    static std::map<std::string, std::weak_ptr<TraceFile>> files;
    return files;
}

const char* parityName(char p) {
    switch (p) {
        case 'O': case 'o': return "O";
        case 'E': case 'e': return "E";
        case 'N': case 'n': return "N";
        default: return "?";
    }
}

constexpr double kRunGapSeconds = 0.005;
constexpr std::size_t kMaxRun = 256;

}  // namespace

struct CBasisIO::Trace {
    std::shared_ptr<TraceFile> file;
    int port = 0;
    char direction = 0;  // 'T', 'R' or 0 for no run pending
    std::vector<unsigned char> run;
    double firstAt = 0;
    double lastAt = 0;

    // Writes the pending run as one line.
    void flush() {
        if (run.empty()) return;
        std::string line;
        line.reserve(32 + run.size() * 3);
        char head[64];
        std::lock_guard<std::mutex> lock(traceMutex());
        if (file->portPrefix) {
            std::snprintf(head, sizeof head, "p%d ", port);
            line += head;
        }
        std::snprintf(head, sizeof head, "%.6f %s", firstAt, direction == 'T' ? "TX" : "RX");
        line += head;
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned char b : run) {
            line += ' ';
            line += hex[b >> 4];
            line += hex[b & 15];
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file->f);
        std::fflush(file->f);
        run.clear();
        direction = 0;
    }

    void comment(const std::string& text) {
        char head[48];
        std::snprintf(head, sizeof head, "# %.6f ", monotonicSeconds());
        std::lock_guard<std::mutex> lock(traceMutex());
        std::string line = head + text + "\n";
        std::fwrite(line.data(), 1, line.size(), file->f);
        std::fflush(file->f);
    }

    void record(char dir, const unsigned char* bytes, std::size_t n) {
        if (n == 0) return;
        double now = monotonicSeconds();
        if (!run.empty() && (dir != direction || now - lastAt > kRunGapSeconds)) flush();
        for (std::size_t i = 0; i < n; ++i) {
            if (run.size() == kMaxRun) flush();
            if (run.empty()) {
                direction = dir;
                firstAt = now;
            }
            run.push_back(bytes[i]);
        }
        lastAt = now;
    }

    // Ends a run that has been quiet for longer than the gap, so that lines appear while the
    // line is idle and not only when the next byte comes.
    void idle() {
        if (!run.empty() && monotonicSeconds() - lastAt > kRunGapSeconds) flush();
    }
};

// ---- registry functions -------------------------------------------------------------------------

KXSerialFactory kxSetSerialFactory(KXSerialFactory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    KXSerialFactory previous = std::move(r.factory);
    r.factory = std::move(factory);
    return previous;
}

std::string kxSerialDevice(int port) {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.devices.find(port);
        if (it != r.devices.end()) return it->second;
    }
    std::string configured;
    if (KXConfig::lookup("HOST", "SERIAL", "port" + std::to_string(port), configured) && !configured.empty())
        return configured;
    return kxDefaultSerialDevice(port);
}

void kxSetSerialDevice(int port, const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    if (path.empty())
        r.devices.erase(port);
    else
        r.devices[port] = path;
}

void kxSetSerialTrace(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.traceSet = true;
    r.tracePath = path;
}

void kxClearSerialTrace() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.traceSet = false;
    r.tracePath.clear();
}

namespace {

// The shared trace file of `path`, opened on first use; null (logged) when it cannot be opened.
std::shared_ptr<TraceFile> openTraceFile(const std::string& path, int port) {
    std::lock_guard<std::mutex> lock(traceMutex());
    auto& files = traceFiles();
    std::shared_ptr<TraceFile> file = files[path].lock();
    if (!file) {
        std::string why;
        std::FILE* f = kxAppendRegularFile(path, why);  // a FIFO or device must not block the open
        if (!f) {
            files.erase(path);
            KXLogLine(0) << "serial wire trace " << path << " cannot be opened: " << why
                         << "; not tracing port " << port;
            return nullptr;
        }
        file = std::make_shared<TraceFile>();
        file->f = f;
        files[path] = file;
    }
    file->ports.insert(port);
    if (file->ports.size() > 1) file->portPrefix = true;
    return file;
}

// A day: far beyond any sensible time-out, within int.
constexpr long long kMaxTimeoutMs = 24LL * 3600 * 1000;

int timeUnitMs() {
    return static_cast<int>(KXRscLong::find("HOST", "SERIAL", "timeUnitMs", 1,
                                            "milliseconds per unit of the serial read and write time-outs",
                                            "1-100"));
}

}  // namespace

// ---- CBasisIO -----------------------------------------------------------------------------------

int kxReadTimeoutMs(const CIOConfig& config) {
    // The unit as timeUnitMs() takes it, without logging a bad value again: the port has.
    long long unit = 1;
    std::string text;
    if (KXConfig::lookup("HOST", "SERIAL", "timeUnitMs", text)) {
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str() && *end == '\0' && v >= 1 && v <= 100) unit = v;
    }
    return static_cast<int>(std::min<long long>(kMaxTimeoutMs, config.usReadTimeOut() * unit));
}

CBasisIO::CBasisIO(CIOConfig* config) : config_(config ? *config : CIOConfig()) {
    const long long unit = timeUnitMs();
    unitMs_ = unit;
    const long long maxMs = kMaxTimeoutMs;
    readTimeoutMs_ = static_cast<int>(std::min(maxMs, config_.usReadTimeOut() * unit));
    writeTimeoutMs_ = static_cast<int>(std::min(maxMs, config_.usWriteTimeOut() * unit));

    KXSerialFactory factory;
    bool traceSet;
    std::string tracePath;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        factory = r.factory;
        traceSet = r.traceSet;
        tracePath = r.tracePath;
    }
    // Ports that name the same line share it and take turns (line.cpp).
    const std::string device = kxSerialDevice(config_.nComPort());
    backend_ = kxAttachSharedLine(kxLineName(device), config_, [&]() -> std::unique_ptr<KXSerialBackend> {
        if (!factory) return kxOpenSerialLine(device, config_);
        std::unique_ptr<KXSerialBackend> made = factory(config_);
        if (!made)
            throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                                      "cannot open serial port " + std::to_string(config_.nComPort()) +
                                          ": the serial factory gave no backend");
        return made;
    });
    if (!traceSet) KXConfig::lookup("HOST", "SERIAL", "trace", tracePath);
    if (!tracePath.empty()) {
        if (std::shared_ptr<TraceFile> file = openTraceFile(tracePath, config_.nComPort())) {
            trace_ = std::make_unique<Trace>();
            trace_->file = std::move(file);
            trace_->port = config_.nComPort();
            char settings[64];
            std::snprintf(settings, sizeof settings, "(%lu %d%s%d)", config_.ulBaudrate(), config_.nDataBits(),
                          parityName(config_.chParity()), config_.nStopBits());
            trace_->comment("port " + std::to_string(trace_->port) + " open " + settings);
        }
    }
}

CBasisIO::~CBasisIO() {
    if (trace_) {
        trace_->flush();
        trace_->comment("port " + std::to_string(trace_->port) + " closed");
    }
}

char CBasisIO::readOneCharacter() { return readWithin(readTimeoutMs_); }

char CBasisIO::readOneCharacterWithin(unsigned short timeOut) {
    return readWithin(static_cast<int>(std::min<long long>(kMaxTimeoutMs, timeOut * unitMs_)));
}

char CBasisIO::readWithin(int timeoutMs) {
    if (head_ == tail_) {
        head_ = tail_ = 0;
        std::size_t n = backend_->read(buffer_, sizeof buffer_, timeoutMs);
        if (n > sizeof buffer_) n = sizeof buffer_;  // a faulty backend must not overrun us
        if (n == 0) {
            if (trace_) trace_->idle();
            lastReadTimedOut_ = true;
            return 0;
        }
        if (trace_) trace_->record('R', buffer_, n);
        tail_ = n;
    }
    lastReadTimedOut_ = false;
    return static_cast<char>(buffer_[head_++]);
}

bool CBasisIO::write(const unsigned char* bytes, std::size_t count) {
    if (count == 0) return true;
    if (trace_) trace_->record('T', bytes, count);
    bool ok = backend_->write(bytes, count, writeTimeoutMs_);
    if (!ok && trace_) {
        // The TX line above shows what was handed over; say that it did not (all) go out.
        trace_->flush();
        trace_->comment("port " + std::to_string(trace_->port) + " write failed");
    }
    return ok;
}

void CBasisIO::flushInputBuffer() {
    // What is dropped here was traced as RX when it arrived.
    if (trace_) trace_->idle();
    head_ = tail_ = 0;
    backend_->flushInput();
}
