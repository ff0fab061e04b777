// One configured scale: its driver, brought into operation and watched, and the commands sent
// to it. Each runner has a thread of its own, so that a scale that is slow to open or to answer
// holds up no other.
//
// What the thread does each time it wakes: at news in the driver's status (a weight, a result, an
// error state), at a command or a stop, when its device goes or comes back (DeviceWatch), when
// the next of its own deadlines below is due, and at least every second.
// A fresh weight while nothing else is under way (the scale online, no command, no change of its
// reason) is posted at once by the thread that brought it, the driver's, without waking the
// runner's: it is the bulk of the news, and the wake-up would cost more than the posting.
// * Without a driver (the device could not be opened): the scale is offline; the driver is
//   created again every 2 s.
// * A device path that has vanished (adapter unplugged) makes the scale offline within 200 ms
//   (the gateway's DeviceWatch looks at the paths); the host's port reopens it when it comes back.
// * A weight whose sequence number is new is fresh: it is posted when it differs from the last
//   one posted, or when the heartbeat has passed since. No fresh weight for 1.5 s, or for three
//   rounds of a line that several scales share if that is longer (each scale gets one turn a
//   round), or longer while a command is running (which keeps the line busy), makes the scale
//   "no-weight".
// * One command at a time runs; the next waits in a short queue. A command is the driver's
//   request followed by a wait for its result in the status, looked at with every change of the
//   status, so weights go on being posted meanwhile.
// * The serial number is asked for once per driver, when the scale is first online, and posted
//   when the driver has it.
// * register takes the next stable weight as weigh-stable does and stores it through the
//   registrar (the records store); it is refused, with nothing stored, while the scale is not
//   online, shows an error state or calibrates, and when no stable weight (or no serial number)
//   comes within commandTimeout. The serial number is read again whenever the
//   scale comes back online, so that a scale swapped meanwhile is noticed.
// * A command's outcome is final: one that has not begun within commandTimeout of its arrival
//   leaves the queue with a not-done reply, as does one taken back by its caller (withdraw), and
//   neither is ever sent to the scale afterwards. One that began and got no confirmation within
//   commandTimeout is replied to as unknown. So every reply comes within twice commandTimeout.
#ifndef SCALED_SCALE_RUNNER_H
#define SCALED_SCALE_RUNNER_H

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "command.h"
#include "device_watch.h"
#include "gateway_config.h"
#include "kxdrvsta.h"
#include "kxline.h"
#include "kxmodule.h"
#include "kxrequestwatch.h"
#include "kxserialbackend.h"
#include "registrar.h"
#include "metrics.h"
#include "progress.h"
#include "scale_board.h"
#include "weight_json.h"

namespace scaled {

struct RunnerTiming {
    std::chrono::milliseconds staleAfter{1500};
    std::chrono::milliseconds heartbeat{5000};
    std::chrono::milliseconds reopen{2000};
    std::chrono::milliseconds commandTimeout{15000};
    std::chrono::milliseconds longestSleep{1000};  // the runner goes round at least this often
    int staleRounds = 3;  // rounds of a shared line (KXSharedLine::roundTime) a weight may take
};

class ScaleRunner {
public:
    using Reply = std::function<void(const nlohmann::json&)>;

    // `port`: the host's port number that maps to the scale's device (kxSetSerialDevice);
    // `devices` tells when the scale's device path goes or comes back, and must outlive the runner.
    ScaleRunner(const ScaleSettings& settings, int port, const KXDriverModule& module, ScaleBoard& board,
                DeviceWatch& devices, RunnerTiming timing);
    ScaleRunner(const ScaleRunner&) = delete;
    ScaleRunner& operator=(const ScaleRunner&) = delete;
    ~ScaleRunner();

    const std::string& name() const { return settings_.name; }
    // A reload's new heartbeat and command timeout, from any thread, while the runner goes on:
    // the heartbeat counts from the last weight published, the timeout holds for the commands
    // that arrive from now on (one queued or running keeps the limit it was given).
    void setPace(std::chrono::milliseconds heartbeat, std::chrono::milliseconds commandTimeout);
    // Where register stores its records; before start(). Without one, register is refused.
    void setRegistrar(Registrar* registrar) { registrar_ = registrar; }
    void start();
    // Ends the thread: waiting commands get an error reply, the driver is deleted, the scale is
    // posted offline.
    void stop();
    // Tells the thread to end and returns at once; stop() then waits for it. A host with many
    // scales tells them all first, so that the drivers of a line end their turns together.
    void requestStop();
    // Queues a command; its reply comes later, on the runner's thread. A full queue is replied to
    // at once. Returns the command's ticket for withdraw(), 0 when it was replied to at once.
    std::uint64_t submit(const Command& command, Reply reply);
    // Takes a command back that has not begun: it is replied to as not done and never sent.
    // False when it began already (or was replied to).
    bool withdraw(std::uint64_t ticket);
    // True when deleting the driver had to leave its thread behind: the module must stay loaded.
    // Counted as the runner goes; read from any thread.
    const ScaleMetrics& metrics() const { return metrics_; }
    // The runner's loop: it goes round every tick, unless the driver holds it.
    const Progress& progress() const { return progress_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Queued {
        Command command;
        Reply reply;
        Clock::time_point deadline;  // to begin by
        std::uint64_t ticket = 0;
        std::chrono::milliseconds limit{0};  // the command timeout it was given
    };
    struct Running {
        Command command;
        Reply reply;
        Clock::time_point deadline;
        std::chrono::milliseconds limit;  // the command timeout it was given
        Clock::time_point started;
        std::uint64_t seenSequence = 0;
        // Made before the request: an error state that the request brings up fails the command.
        KXRequestWatch watch;
    };

    void run();
    bool openDriver();
    void closeDriver();
    bool devicePresent() const;
    // How long the scale may go without a fresh weight before it is no-weight.
    Clock::duration patience() const;
    void watch(Clock::time_point now);
    // A fresh weight: counted, posted to the board, published unless it is the same as the last.
    void takeFresh(const KXWeighSample& sample, Clock::time_point now);
    // The change signal's look (KXChangeSignal::setLook), on the thread that changed the status:
    // true when it posted a fresh weight and nothing else needs the runner's thread.
    bool lookAtOnce();
    void setState(ScaleState state, const Reason& why);
    // What the driver's status tells: an error state 1 to 3, a calibration, or nothing.
    Reason driverReason() const;
    // Asks for the serial number once per driver and after each return online, and posts it
    // when it has come.
    void watchSerial();
    // Why a register cannot begin now, and its code; "" when it can.
    std::string registerRefusal(ReplyCode& code) const;
    // The end of a register that found its stable weight: stored, or refused with the reason.
    void finishRegister(const KXWeighSample& sample);
    // The driver's tare, when it posted one, kept as the scale's last.
    bool takeTare(VTValueAndUnit& value, KXAbstractScale::diTaraT& kind);
    WeightReading readingOf(const KXWeighSample& sample);
    // When the thread must look again although nothing happened: the earliest of its deadlines.
    Clock::time_point nextWake(Clock::time_point now);
    void startNext(Clock::time_point now);
    void checkRunning(Clock::time_point now);
    void finish(ReplyCode code, const std::string& error, nlohmann::json result = nlohmann::json::object(),
                const char* outcome = nullptr);
    // Replies not-done to every queued command whose time to begin has passed.
    void expireQueued(Clock::time_point now);

    ScaleSettings settings_;
    int port_;
    const KXDriverModule& module_;
    ScaleBoard& board_;
    RunnerTiming timing_;  // its heartbeat and commandTimeout are those of the start: see the two below
    // What setPace changes, read by the runner's thread, the driver's (a fresh weight) and a
    // submitter's: in milliseconds.
    std::atomic<std::int64_t> heartbeatMs_;
    std::atomic<std::int64_t> commandTimeoutMs_;
    std::chrono::milliseconds heartbeat() const { return std::chrono::milliseconds(heartbeatMs_.load(std::memory_order_relaxed)); }
    std::chrono::milliseconds commandTimeout() const {
        return std::chrono::milliseconds(commandTimeoutMs_.load(std::memory_order_relaxed));
    }

    std::thread thread_;
    std::atomic<std::thread::id> runnerThread_{};
    // Held by whichever thread looks at the driver: the runner's for each round, or the driver's
    // in lookAtOnce (which only tries it: a driver's thread never waits for the runner). Guards
    // what is "touched only on the runner's thread" below.
    std::mutex lookMutex_;
    std::mutex mutex_;  // guards stop_ and queue_
    // What the thread waits on: the driver's status notifies it (useChangeSignal), and so do a
    // command, a stop and the device watch.
    std::shared_ptr<KXChangeSignal> news_ = std::make_shared<KXChangeSignal>();
    // The device path's presence, as the watch last saw it; null for a network line.
    std::shared_ptr<const DeviceWatch::Device> device_;
    bool stop_ = false;
    std::deque<Queued> queue_;
    std::uint64_t nextTicket_ = 1;
    ScaleMetrics metrics_;
    Progress progress_;

    // Touched only on the runner's thread, or under lookMutex_.
    std::unique_ptr<KXScaleDriver> driver_;
    Clock::time_point nextOpen_{};
    std::weak_ptr<KXSharedLine> line_;           // the driver's line, for its round time
    std::chrono::microseconds lineRound_{0};
    bool deviceGone_ = false;
    std::optional<ScaleState> state_;
    Reason reason_;
    std::uint64_t lastSequence_ = 0;
    Clock::time_point lastFresh_{};
    std::optional<WeightReading> lastPosted_;
    Clock::time_point lastPostedAt_{};
    VTValueAndUnit lastTare_{0};
    KXAbstractScale::diTaraT lastTareKind_ = KXAbstractScale::ENoTara;
    std::optional<Running> running_;
    std::array<std::uint64_t, ELineFaultKinds> faultBase_{};  // of drivers deleted before
    bool serialAsked_ = false;  // for the current driver
    bool serialKnown_ = false;
    std::string serial_;        // as the scale gave it, while serialKnown_
    bool calibrating_ = false;  // the scale's calibration bit, as last seen
    Registrar* registrar_ = nullptr;
};

}  // namespace scaled

#endif
