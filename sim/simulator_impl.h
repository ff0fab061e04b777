// Inside of Simulator, shared by simulator.cpp (the serving thread) and commands.cpp (the text
// commands). Not part of the public interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "wire.h"
#include "xbpisim.h"

namespace xbpisim {

struct FaultSetting {
  bool once = false;
  double probability = 0.0;
};

// One scale of the line: its address and everything of its own.
struct Station {
  Station(uint8_t address, uint32_t seed);
  uint8_t address;
  ScaleModel model;
  std::mt19937 faultRng;
  std::map<Fault, FaultSetting> faults;
  uint64_t exchanges = 0;
  std::chrono::milliseconds answerDelay{0};
  bool answersAll = false;
};

struct Simulator::Impl {
  explicit Impl(SimOptions o);
  ~Impl();

  void start();
  void stop();
  void wake();
  std::lock_guard<std::mutex> lock() const { return std::lock_guard<std::mutex>(m); }

  // serving thread
  struct Outgoing {
    wire::Bytes bytes;
    FrameKind kind;
    bool corrupted;
  };
  void run();
  void handleBytes(const uint8_t* data, size_t n, Clock::time_point now);
  // The plan for one frame; `delay` gets the addressed scale's own answer delay.
  std::vector<Outgoing> handleFrame(const wire::FrameAssembler::Event& e,
                                    std::vector<FrameRecord>& recs,
                                    std::chrono::milliseconds& delay);        // m held
  void babblersAnswer(const wire::Request& req, const Station* addressed,
                      std::vector<Outgoing>& plan);                           // m held
  void noteIgnored(const wire::FrameAssembler::Event& e, std::vector<FrameRecord>& recs);  // m held
  FrameRecord addRecord(FrameRecord r);                                       // m held
  void emit(const std::vector<FrameRecord>& recs);                            // m not held
  bool fires(Station& st, Fault f);                                           // m held
  Station* stationFor(const wire::Request& req);                              // m held
  Station& station(size_t index) { return stations.at(index); }               // m held
  size_t indexOf(uint8_t address) const;  // std::invalid_argument if none     // m held
  bool addressTaken(uint8_t address, size_t except) const;                    // m held
  void doUnplug(std::chrono::milliseconds d);                                 // m held
  void doReplug();                                                            // m held
  void transmit(const std::vector<Outgoing>& plan, Clock::time_point requestEnd,
                std::chrono::milliseconds latency);                           // m not held
  bool transmitRaw(const uint8_t* p, size_t n, FrameRecord* rec,
                   Clock::time_point notBefore);                              // m not held
  bool writeAll(const uint8_t* p, size_t n);                                  // m not held
  bool sleepUntil(Clock::time_point t);                                       // m not held

  // Everything below is guarded by m, except what only the serving thread touches after start
  // (pty, assembler is also only touched with m held for simplicity).
  mutable std::mutex m;
  mutable std::condition_variable cv;

  SimOptions opts;
  std::vector<Station> stations;  // fixed in number after construction; the first is the default
  std::chrono::milliseconds unplugDuration{1000};

  std::unique_ptr<PseudoTerminal> pty;  // written only by start/stop and the serving thread
  std::string slave;
  bool isPlugged = false;
  std::optional<std::chrono::milliseconds> unplugRequest;
  bool replugRequest = false;
  Clock::time_point replugAt{};
  std::string lastError;

  wire::FrameAssembler assembler;
  Clock::time_point lineFreeAt{};
  Clock::time_point lastActivity{};

  Simulator::Stats stats;
  std::deque<FrameRecord> records;
  std::function<void(const FrameRecord&)> trace;

  std::thread thread;
  bool stopping = false;
  int wakeRead = -1, wakeWrite = -1;
};

}  // namespace xbpisim
