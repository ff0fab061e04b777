// Fuzz target: an arbitrary byte stream as the scale's side of the line, fed to the driver's
// link (its reading, framing, commands and dispatcher) through a fake serial backend.
//
// The input is a sequence of arrivals, each a count byte n followed by up to n bytes. An arrival
// reaches the line when the driver writes a request (it is the "reply") or when a read finds the
// line empty (it is what the scale sent unasked during that read time-out), so the stream is
// consumed in the same order on every run of the same input: the communication thread is the
// only reader and the host thread only waits. flushInputBuffer drops what has arrived and not
// been read, as a UART does, never what has not arrived yet.
//
// Once every arrival is used up the line goes quiet; the driver is then deleted, which must end
// its thread. A hang shows up as a libFuzzer time-out, a read past a buffer as an ASan report.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <vector>

#include "kxexc.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "kxsleep.h"
#include "xbpiterm.h"

namespace {

class Line {
public:
    void load(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(m_);
        arrivals_.clear();
        arrived_.clear();
        size_t i = 0;
        while (i < size) {
            const size_t n = std::min<size_t>(data[i], size - i - 1);
            arrivals_.emplace_back(data + i + 1, data + i + 1 + n);
            i += 1 + n;
        }
        drained_ = arrivals_.empty();
    }

    size_t read(unsigned char* buffer, size_t max) {
        std::lock_guard<std::mutex> lock(m_);
        if (arrived_.empty()) deliverLocked();
        size_t n = 0;
        while (n < max && !arrived_.empty()) {
            buffer[n++] = arrived_.front();
            arrived_.pop_front();
        }
        return n;
    }

    void wrote() {
        std::lock_guard<std::mutex> lock(m_);
        deliverLocked();
    }

    void flush() {
        std::lock_guard<std::mutex> lock(m_);
        arrived_.clear();
    }

    // True once every arrival has been delivered and read or flushed, or when `ms` passed.
    bool waitDrained(int ms) {
        std::unique_lock<std::mutex> lock(m_);
        return drainedCv_.wait_for(lock, std::chrono::milliseconds(ms),
                                   [this] { return drained_ && arrived_.empty(); });
    }

private:
    void deliverLocked() {
        if (!arrivals_.empty()) {
            arrived_.insert(arrived_.end(), arrivals_.front().begin(), arrivals_.front().end());
            arrivals_.pop_front();
        }
        if (arrivals_.empty() && !drained_) {
            drained_ = true;
        }
        if (drained_) drainedCv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable drainedCv_;
    std::deque<std::vector<unsigned char>> arrivals_;
    std::deque<unsigned char> arrived_;
    bool drained_ = true;
};

Line line;

class FuzzBackend : public KXSerialBackend {
public:
    size_t read(unsigned char* buffer, size_t max, int) override { return line.read(buffer, max); }
    bool write(const unsigned char*, size_t, int) override {
        line.wrote();
        return true;
    }
    void flushInput() override { line.flush(); }
};

// Every trace line is composed, so that the formatting of what was received is fuzzed too, and
// then thrown away.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void setUp() {
    static NullBuffer sink;
    static std::ostream out(&sink);
    static KXLog log;
    log.toStream(out);
    log.setAllActive(true);
    kxHostLog = &log;
    // Poll pauses only make a run slower, never different.
    setSleepFunction([](unsigned long) {});
    kxSetSerialFactory([](const CIOConfig&) { return std::unique_ptr<KXSerialBackend>(new FuzzBackend); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;

    line.load(data, size);
    {
        XBPITerm driver;
        driver.comPort(1);
        try {
            driver.initInstance();
        } catch (const KXException&) {
            // No weight among the arrivals: the link keeps running, as for a host.
        }
        // Generous: a healthy run drains in well under a millisecond per arrival; libFuzzer's own
        // time-out is the judge of a hang.
        line.waitDrained(20000);
    }
    return 0;
}
