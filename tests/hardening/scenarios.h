// Hardening scenarios: a driver against a simulated scale that misbehaves, measured from the
// host's side. The tests in this folder run them short and check the outcome; bench/hardening
// runs them long and prints the figures.
//
// Every scenario bounds its own run time, creates its own simulator and driver and deletes them
// before it returns; none sleeps for a fixed time to let something happen, each waits for the
// event it needs with a limit.
#ifndef XBPI_TESTS_HARDENING_SCENARIOS_H
#define XBPI_TESTS_HARDENING_SCENARIOS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kxdrvsta.h"
#include "xbpisim.h"
#include "xbpiterm.h"

namespace xbpihard {

using Ms = std::chrono::milliseconds;

// Waits for `done` with a limit, looking every millisecond; true when it came.
bool waitFor(const std::function<bool()>& done, Ms limit);

// A driver on its own simulated scale, started as a host starts one. The simulator serves from
// construction on; the driver exists from startDriver on.
class Rig {
public:
    explicit Rig(const xbpisim::SimOptions& options);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The trace sink must be in place before the driver sends its first request.
    void setTrace(std::function<void(const xbpisim::FrameRecord&)> sink);
    // initInstance may give up before the first weight (it then leaves the link running); this
    // waits for that weight itself. False when none came.
    bool startDriver();
    // True when the status holds a weight newer than any seen before; remembers it.
    bool fresh(KXWeighSample* out = nullptr);
    bool hasWeight();
    std::uint64_t lastSequence() const { return lastSequence_; }
    // Stops the link's thread as the destructor does, and keeps the driver for a last look at
    // its status; true when the thread ended within the link's own limit.
    bool stopLink();
    bool stopAndDelete();

    XBPITerm& driver() { return *driver_; }
    xbpisim::Simulator& sim() { return sim_; }

private:
    xbpisim::Simulator sim_;
    int port_;
    std::unique_ptr<XBPITerm> driver_;
    std::uint64_t lastSequence_ = 0;
};

// What the kernel says about this process.
struct ProcessSample {
    long rssKb = 0;    // VmRSS
    int openFds = 0;   // entries of /proc/self/fd
    double cpuSeconds = 0;  // user + system time of all threads
};
ProcessSample sampleProcess();

// Faults on about `faultProbability` of the requests each (no reply, wrong check byte, garbage,
// unsolicited telegram, temporary error), seeded, while the driver polls an unpaced scale whose
// load changes all the time.
struct SoakOptions {
    std::uint64_t exchanges = 100000;
    double faultProbability = 0.02;
    std::uint32_t seed = 1;
    Ms timeLimit{std::chrono::minutes(60)};
};

struct SoakResult {
    std::uint64_t exchanges = 0;        // requests the scale received
    std::uint64_t faultsInjected = 0;
    std::uint64_t goodWeightFrames = 0;  // status-and-weight telegrams sent intact, no error bit
    std::uint64_t damagedFrames = 0;     // sent with a wrong check byte, or garbage
    std::uint64_t unsolicited = 0;       // of the good weight frames, those nobody asked for
    std::uint64_t weightsPosted = 0;     // setWeighValue calls (the status's sequence numbers)
    std::uint64_t weightsSeen = 0;       // of these, the ones the host's poll saw
    std::uint64_t staleSeen = 0;         // seen as fresh, but no intact frame carried that value lately
    long rssStartKb = 0, rssEndKb = 0;
    double seconds = 0;
    bool threadEnded = false;            // the link's thread ended when asked to stop
    // Weights that intact frames carried but that never reached the status.
    std::int64_t weightsLost() const {
        return static_cast<std::int64_t>(goodWeightFrames) - static_cast<std::int64_t>(weightsPosted);
    }
    // What the faults may cost beyond their own frames: a damaged frame can take the telegram
    // behind it along when the input is flushed, and an unsolicited telegram can be taken as
    // another command's reply; each at most one weight.
    std::int64_t lossAllowance() const { return static_cast<std::int64_t>(damagedFrames + unsolicited); }
};
SoakResult runSoak(const SoakOptions& options);

// The device path vanishes (mid-frame on a paced line, as a pulled USB adapter) and comes back
// on a new pseudo-terminal.
struct UnplugOptions {
    int cycles = 1000;
    Ms cpuWindow{200};           // how long the CPU is watched while the device is gone
    Ms failLimit{5000};          // how long weigh may take to fail once the device is gone
    Ms resumeLimit{5000};        // how long the first new weight may take after the return
    bool pace = true;
};

struct UnplugResult {
    int cycles = 0;
    int weighFailedWhileGone = 0;  // cycles in which weigh failed before the device came back
    int resumed = 0;               // cycles in which a new weight came after the return
    double failMsMax = 0;          // from the unplug to weigh failing
    double resumeMsP50 = 0, resumeMsMax = 0;  // from the return to the first new weight
    double goneCpuPercentMax = 0;  // process CPU while gone, in % of one core, worst window
    double goneCpuPercentMean = 0;
    int fdsStart = 0, fdsEnd = 0;
    long rssStartKb = 0, rssEndKb = 0;
    double seconds = 0;
    bool threadEnded = false;
};
UnplugResult runUnplug(const UnplugOptions& options);

// Host threads issue every kind of request as fast as they can against an unpaced scale.
struct HammerOptions {
    int threads = 8;
    Ms duration{30000};
};

struct HammerResult {
    std::uint64_t requests = 0;
    std::uint64_t refusals = 0;        // VTADTException: the command stack was full
    std::uint64_t otherExceptions = 0;  // anything else that reached a caller
    std::string firstOtherException;
    std::uint64_t exchanges = 0;
    std::uint64_t weightsPosted = 0;
    long rssStartKb = 0, rssEndKb = 0;
    double seconds = 0;
    double deleteMs = 0;  // deleting the driver with a full stack and a command running
    bool threadEnded = false;
};
HammerResult runHammer(const HammerOptions& options);

}  // namespace xbpihard

#endif
