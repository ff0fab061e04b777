// A driver whose link has no thread: the test runs the thread's passes and the commands itself,
// on its own thread, against the scripted peer and the recording sleep. Member order matters:
// the peer must exist before the link opens its port and outlive it.
#ifndef XBPI_TESTS_STEP_DRIVER_H
#define XBPI_TESTS_STEP_DRIVER_H

#include <memory>

#include "scripted_peer.h"
#include "status_record.h"
#include "xbpi_frames.h"
#include "xbpicmd.h"
#include "xbpicomm.h"
#include "xbpiterm.h"

namespace xbpitest {

struct StepDriver {
    ScriptedPeer peer;
    SleepRecorder sleeps;
    LogCapture log;
    XBPITerm driver;
    StatusRecord posts{driver.status_};
    XBPIComm* link = nullptr;

    StepDriver() {
        driver.useLink(std::make_unique<XBPIComm>(&driver, XBPIComm::NoThread{}));
        link = driver.link();
    }

    // Runs a command as the thread would, without deleting it.
    bool run(XBPICommand& cmd) {
        cmd.comm(link);
        return cmd.execute();
    }

    // Runs the newest pending command (one pass of the thread) and gives the first request it
    // wrote, or nothing.
    Bytes runNext() {
        std::size_t before = peer.requests().size();
        link->pass(XBPIComm::EOk);
        std::vector<Bytes> r = peer.requests();
        return r.size() > before ? r[before] : Bytes{};
    }

    // Hands a received telegram to the dispatcher.
    void dispatch(const Bytes& content) {
        XBPITelegram t(content.data(), static_cast<unsigned char>(content.size()));
        link->dispatch(&t);
    }

    bool weight(VTValueAndUnit& value) { return driver.weigh(value, false); }
};

}  // namespace xbpitest

#endif
