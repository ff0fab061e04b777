// xbpisim: a simulated scale on a pseudo-terminal.
//
// A Simulator owns a pty pair and one serving thread. The thread reads request frames from the
// master side, answers them from a ScaleModel (scale_model.h) and writes the replies back, with
// optional line pacing, reply latency, RS485 echo and injected faults. Clients open the slave
// side (devicePath()) like any serial device. One line may carry several scales, each with its own
// address and model, as on an RS485 bus (SimOptions::addresses, Simulator::scale).
//
// Every public member function is thread-safe. Model changes act on the next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scale_model.h"

namespace xbpisim {

struct SimOptions {
  // Scale address 1..255; the scale answers frames addressed to it and frames without an
  // address. 0: no address of its own, answers only frames without an address.
  uint8_t address = 0;
  // Several scales on one line (an RS485 bus): each address 1..255 is answered by a scale of its
  // own (own load, tare, serial number, errors, faults); a frame for an address nobody has, and
  // a frame without an address, gets no answer. Empty: the one scale at `address`.
  // std::invalid_argument for 0 among several, or two addresses that share an address byte.
  std::vector<uint8_t> addresses;
  bool pace = false;            // 9600 baud 8O1: 11 bit times (1.146 ms) for every byte sent
  // 9600 baud 8O1 for the bytes received too: a request written at once through the pty is
  // heard complete one byte time per byte after its first byte came, as when the host's UART
  // shifts it out, so that the host need not pace its own writes.
  bool paceReceived = false;
  int replyLatencyMs = 0;       // from the last byte of a request to the first byte of its reply
  bool rs485Echo = false;       // send every received byte straight back, as a 2-wire bus does
  std::string linkPath;         // if set: a symlink at this path points at the pty slave
  uint32_t seed = 1;            // noise and probabilistic faults
  int interByteTimeoutMs = 50;  // a partial frame is dropped after this much silence
  size_t recordLimit = 100000;  // frames kept in the record; the oldest go first
};

enum class Direction { Received, Sent };

enum class FrameKind {
  // received
  Request,       // a request addressed to this scale (answered unless a fault swallowed it)
  NotAddressed,  // a good frame for another address
  BadCheck,      // wrong check byte
  Partial,       // a frame cut short by silence
  Malformed,     // a good frame that is no request (no content, type byte not 0x01)
  // sent
  Reply,
  Unsolicited,   // status+weight telegram nobody asked for
  Garbage,       // random bytes in place of a reply
};
const char* frameKindName(FrameKind k);

struct FrameRecord {
  Clock::time_point begin;  // first byte received / written
  Clock::time_point end;    // last byte received / written
  Direction direction;
  FrameKind kind;
  std::vector<uint8_t> bytes;  // the whole frame, length byte to check byte
  bool corrupted = false;      // sent with a deliberately wrong check byte
};
// One trace line for a frame: milliseconds since t0, direction, kind, corruption, the bytes in hex.
std::string traceLine(const FrameRecord& f, Clock::time_point t0);

enum class Fault {
  NoReply,      // the request is lost: no effect on the scale, no reply
  BadCheck,     // the request acts, its reply goes out with a wrong check byte
  Garbage,      // the request acts, random bytes go out instead of its reply
  Unsolicited,  // a status+weight telegram follows the reply
  TempError,    // the scale enters a temporary error before answering
  FatalError,   // the scale enters a fatal error before answering
  BusyForever,  // the scale reports busy from now on
  Unplug,       // the device disappears for the unplug duration; the request gets no reply
  Twice,        // the reply goes out twice, the copy right after the first
};
const char* faultName(Fault f);
bool faultFromName(const std::string& name, Fault& out);

class Simulator;
struct Station;

// The controls of one scale on the simulated line. A Simulator is the control of its first scale;
// Simulator::scale gives the others. A ScaleControl is valid while its Simulator lives.
class ScaleControl {
 public:
  // --- load (values in the current unit) ---
  void setLoad(double gross);  // constant load from now on; drops any script
  // Script segments run one after the other, starting when the previous one ends.
  void rampTo(double target, std::chrono::milliseconds duration);
  void hold(std::chrono::milliseconds duration);
  void stepTo(double target);
  void setNoise(double amplitude);  // uniform in [-amplitude, +amplitude] on every reading
  // Noise up to this amplitude still counts as stable; 0 (default) means five display digits.
  void setStableBand(double band);
  // After a step or the end of a ramp the load reads unstable for this long.
  void setSettleTime(std::chrono::milliseconds t);
  void setUnit(Unit u);  // converts load, tares and calibration values between mass units
  void setDecimals(int decimals);  // 0..15

  // --- conditions ---
  void setErrors(const ErrorFlags& e);
  ErrorFlags errors() const;
  void setBusyPolls(int statusPolls);       // busy for the next n status answers
  void setBusyForever(bool on);
  void setBusyAfterCommand(int statusPolls);  // busy after zero, tare and reset (default 2)
  void setSerialNumber(const std::string& digits);  // 1..10 digits; std::invalid_argument
  void setReading(Reading r);        // weight readings that carry no number (Normal: the weight)
  void setStatusLength(int dataBytes);  // 0..63 data bytes per status block (8: a sound scale)
  void setCalibration(const CalibrationConfig& c);
  CalibrationConfig calibration() const;

  // --- faults ---
  // Fires on each request addressed to this scale with the given probability (0 turns it off).
  void injectFault(Fault f, double probability);
  void injectFaultOnce(Fault f);  // fires on the next request (Unsolicited: also on silence)
  void clearFaults();

  // --- timing and manners on a shared line ---
  // This scale answers that much later than the line's reply latency (a slow or late scale).
  void setAnswerDelay(std::chrono::milliseconds delay);
  // A device that answers every request, whatever its address, right after the addressed scale's
  // reply (or alone when that scale is silent): a babbler on the bus.
  void setAnswersAll(bool on);

  // The scale's address; std::invalid_argument when another scale of the line has its byte.
  void setAddress(uint8_t address);
  uint8_t address() const;

  ScaleModel model() const;  // a copy of the scale's state
  uint64_t exchanges() const;  // requests addressed to this scale

 protected:
  ScaleControl(Simulator* sim, size_t index) : sim_(sim), index_(index) {}

 private:
  friend class Simulator;
  // Runs f(Station&) under the simulator's lock and returns what it returns.
  template <class F>
  auto with(F f) const;
  Simulator* sim_;
  size_t index_;
};

class Simulator : public ScaleControl {
 public:
  struct Stats {
    uint64_t framesReceived = 0;  // frames and frame attempts (bad check, partial) received
    uint64_t framesIgnored = 0;   // of these, the ones that got no answer by design
    uint64_t repliesSent = 0;     // replies written, corrupted ones included
    uint64_t faultsInjected = 0;
    uint64_t exchanges = 0;       // requests addressed to a scale of this line
    uint64_t badCheck = 0, partial = 0, notAddressed = 0, malformed = 0;
    uint64_t unsolicitedSent = 0, garbageSent = 0;
    uint64_t bytesReceived = 0, bytesSent = 0, echoBytes = 0, bytesDropped = 0;
    uint64_t unplugs = 0, plugs = 0;  // plugs counts every pty created, the first one included
  };

  explicit Simulator(SimOptions = {});
  ~Simulator();  // stops the thread, closes the pty, removes the symlink
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty (and the symlink) and starts serving; std::runtime_error on failure.
  void start();
  void stop();
  bool running() const;
  // The symlink if linkPath is set, else the slave path (e.g. /dev/pts/7).
  std::string devicePath() const;
  std::string slavePath() const;  // changes at every replug

  // One command line as xbpisim takes it on stdin ("load 1.25 kg", "fault noreply once", ...;
  // "help" lists them). On a line of several scales the commands for one scale begin with its
  // address ("2 load 1.5 kg"). Returns the answer text; a bad command returns a text beginning
  // with "error: " and changes nothing. Never throws.
  std::string execute(const std::string& commandLine);
  static std::string commandHelp();

  // --- the scales of the line ---
  std::vector<uint8_t> addresses() const;  // in the order given
  // The scale at `address`; std::invalid_argument when the line has none.
  ScaleControl scale(uint8_t address);

  void setUnplugDuration(std::chrono::milliseconds d);  // for the Unplug fault (default 1 s)

  // --- line ---
  void setPace(bool on);
  void setReplyLatency(std::chrono::milliseconds latency);
  void setEcho(bool on);

  // --- unplug ---
  // Removes the symlink and closes the pty (clients see a hang-up); after `duration` a new pty
  // appears under the same symlink. Returns once the device is gone. Needs linkPath and a
  // running simulator: std::logic_error otherwise.
  void unplug(std::chrono::milliseconds duration);
  // Ends an unplug at once; returns when the new pty is in place (std::runtime_error if not).
  void replug();
  bool plugged() const;
  // Waits until the device is in place again; false if the time-out passed first.
  bool waitPlugged(std::chrono::milliseconds timeout) const;

  // --- inspection ---
  Stats stats() const;
  std::vector<FrameRecord> record() const;
  void clearRecord();
  // Called on the serving thread for every frame as it is recorded; keep it short.
  void setTrace(std::function<void(const FrameRecord&)> sink);
  // Readiness handshakes for tests: wait until that many frames (of any kind) or exchanges have
  // been seen in all; false if the time-out passed first.
  bool waitForFrames(uint64_t framesReceived, std::chrono::milliseconds timeout) const;
  bool waitForExchanges(uint64_t exchanges, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  friend class ScaleControl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xbpisim
