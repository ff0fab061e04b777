// The host log.
//
// A record is written only when the global `kxHostLog` is set and its level is active. A record
// is one line: source path, "-", source line, " ", the text, and it is written to the log's stream
// under the log's mutex. Levels used by the drivers: 0 errors, 2220 status changes, 2230 entry
// and protocol traces. The host may prefix each line with a time stamp.
//
// Drivers write records through KXLogLine, which takes the caller's file and line by itself:
//
//     KXLogLine(kLogTrace) << "XBPIComm::sendCmd(cmd = " << *cmd << ")";
//
// The text is composed first and written in one piece, so the mutex is held only for the write.
// A line whose level is off costs one look at the active levels (no lock, no stream, nothing
// formatted): the driver writes several per received byte.
#ifndef KX_KXLOG_H
#define KX_KXLOG_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ipcsem.h"

class KXLogRepeats;

class KXLog {
public:
    // Logs to standard error with level 0 active.
    KXLog();
    KXLog(const KXLog&) = delete;
    KXLog& operator=(const KXLog&) = delete;
    virtual ~KXLog();

    virtual bool isActive(int level) const;
    ipcMutexSemaphore* mtxSem() { return &mutex_; }
    // The stream that receives a record of this level; call only under mtxSem(). With time stamps
    // on, the time stamp is already written to it.
    virtual std::ostream& set(int level);

    // Lock-free: a record's level is checked on every trace call, also from the drivers'
    // communication threads while another thread changes the levels.
    // Active levels as text: a comma-separated list of levels and ranges, e.g. "0,2220,2230",
    // "0-9999" or "all"; "none" or "" switches everything off. Returns false (and changes nothing)
    // when the text does not parse.
    bool setLevels(const std::string& text);
    void setAllActive(bool on);
    // Sends records to a file (appended); false when it cannot be opened or is no regular file
    // (the target is unchanged), with the reason in `why` when given.
    bool toFile(const std::string& path, std::string* why = nullptr);
    // Sends records to a caller's stream, which must outlive its use by the log.
    void toStream(std::ostream& os);
    void toStandardError();
    void timeStamps(bool on) { timeStamps_ = on; }

    // Writes one record's text as a line, control bytes escaped, repeats collapsed (a run of
    // the same line or group of lines is written once and then summarised as "last line repeated
    // N times"); takes mtxSem() itself.
    void write(int level, const std::string& text);
    // Writes the summary of a run of repeats still held back; call under mtxSem().
    void endRepeats();
    // Collapses repeated lines (the default) or writes every record.
    void collapseRepeats(bool on);
    // The clock of the repeat collapse; for tests.
    void setRepeatClock(std::function<std::chrono::steady_clock::time_point()> now);
    // Lines that could not be written (a full disk, a file size limit): counted, and the first
    // failure is said once on standard error.
    std::uint64_t lostLines() const;

private:
    struct Range { int from, to; };
    // One set of active levels, never changed once published. A reader may still look at an
    // older set while a new one is published, so every set lives as long as the log.
    struct Levels {
        bool all = false;
        std::vector<Range> ranges;
    };
    void publish(bool all, std::vector<Range> ranges);
    std::mutex levelsMutex_;  // serialises publishing
    std::vector<std::unique_ptr<const Levels>> levelSets_;
    std::atomic<const Levels*> levels_{nullptr};
    ipcMutexSemaphore mutex_;
    std::unique_ptr<std::ofstream> file_;
    std::ostream* out_;
    std::atomic<bool> timeStamps_{false};
    std::unique_ptr<KXLogRepeats> repeats_;  // guarded by mutex_
    bool collapse_ = true;  // guarded by mutex_
    // Writes one line to its stream and counts it when the stream refuses it; under mutex_.
    void emit(int level, const std::string& line);
    std::atomic<std::uint64_t> lost_{0};
    bool lossTold_ = false;  // guarded by mutex_
};

// The host's log; may be null, then nothing is logged.
extern KXLog* kxHostLog;

// The levels the drivers write at; hosts choose among them with setLevels ("0,2220,2230").
constexpr int kLogError = 0;      // errors and events that need a look
constexpr int kLogStatus = 2220;  // every change of a driver's status
constexpr int kLogTrace = 2230;   // the entry of every operation, and the protocol's details

class KXLogLine {
public:
    explicit KXLogLine(int level, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : level_(level), active_(kxHostLog != nullptr && kxHostLog->isActive(level)) {
        if (active_) start(file, line);
    }
    KXLogLine(const KXLogLine&) = delete;
    KXLogLine& operator=(const KXLogLine&) = delete;
    ~KXLogLine();

    bool active() const { return active_; }

    template <class T>
    KXLogLine& operator<<(const T& v) {
        if (active_) *text_ << v;
        return *this;
    }
    KXLogLine& operator<<(bool b) {
        if (active_) *text_ << (b ? 1 : 0);
        return *this;
    }
    // Stream manipulators (std::hex, std::setw(...) and the like) apply to this line only.
    KXLogLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (active_) *text_ << manipulator;
        return *this;
    }

private:
    void start(const char* file, int line);

    int level_;
    bool active_;
    std::optional<std::ostringstream> text_;  // made only for an active line
};

#endif
