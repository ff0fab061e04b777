/*
 * Simulates one or more scales on a serial line, with a pseudo-terminal as the port. One serving
 * thread polls the terminal, cuts the bytes into frames, picks the addressed station, lets its
 * model answer, bends the answer by injected faults and sends it at line speed. The public methods
 * run on other threads: they change settings and stations under the mutex `m`, or leave a request
 * that the serving thread carries out, waking it through a pipe (while it polls) and a condition
 * variable (while it waits). Sending and trace callbacks run without the mutex, because they take
 * it themselves.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pty.h"
#include "simulator_impl.h"
#include "wire.h"
#include "xbpisim.h"

namespace xbpisim {

namespace {

// 9600 baud, 8 data bits, odd parity, 1 stop bit: 11 bit times per byte.
constexpr int64_t kNsPerByte11Bits = 11LL * 1000000000LL;  // divided by the baud rate below
constexpr int64_t kBaud = 9600;

// Multiplies before dividing, so the truncation stays below one nanosecond for the whole span. One
// byte gives 1,145,833 ns; ten bytes give 11,458,333 ns, not ten times the truncated value.
Clock::duration byteTimes(int64_t n) {
  // Whole multiples from one origin, so rounding never accumulates over a long reply.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(n * kNsPerByte11Bits / kBaud));
}

// How long the line must be quiet before a pending one-shot unsolicited telegram goes out on its
// own (normally it rides behind the next reply).
constexpr auto kQuietForUnsolicited = std::chrono::milliseconds(100);

}  // namespace

const char* frameKindName(FrameKind k) {
  switch (k) {
    case FrameKind::Request: return "request";
    case FrameKind::NotAddressed: return "not-addressed";
    case FrameKind::BadCheck: return "bad-check";
    case FrameKind::Partial: return "partial";
    case FrameKind::Malformed: return "malformed";
    case FrameKind::Reply: return "reply";
    case FrameKind::Unsolicited: return "unsolicited";
    case FrameKind::Garbage: return "garbage";
  }
  // Reached by a value that has no case above.
  return "?";
}

// Times are relative to `t0`: a frame begun 12.3456 ms after it with the bytes 0A FF prints as
// "12.346 ms <- partial: 0A FF".
std::string traceLine(const FrameRecord& f, Clock::time_point t0) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << std::chrono::duration<double, std::milli>(f.begin - t0).count()
      << " ms " << (f.direction == Direction::Received ? "<- " : "-> ") << frameKindName(f.kind)
      << (f.corrupted ? " (corrupted)" : "") << ":" << std::hex << std::uppercase << std::setfill('0');
  // The width applies to one output only and must be set again for each byte, while hex, upper
  // case and fill persist. Without the cast the byte would print as a character.
  for (uint8_t b : f.bytes) out << ' ' << std::setw(2) << static_cast<unsigned>(b);
  return out.str();
}

namespace {
// The order matters: faultName returns the first match, so the preferred name of a fault must
// stand before its other spellings.
const std::pair<Fault, const char*> kFaultNames[] = {
    // "badcheck" is the name shown ("check byte" in every tool); "badbcc" is still understood.
    {Fault::NoReply, "noreply"},        {Fault::BadCheck, "badcheck"},
    {Fault::BadCheck, "badbcc"},
    {Fault::Garbage, "garbage"},        {Fault::Unsolicited, "unsolicited"},
    {Fault::TempError, "temp"},         {Fault::FatalError, "fatal"},
    {Fault::BusyForever, "busy"},       {Fault::Unplug, "unplug"},
    {Fault::Twice, "twice"},
};
}  // namespace

const char* faultName(Fault f) {
  for (const auto& [fault, name] : kFaultNames)
    if (fault == f) return name;
  return "?";
}

// Leaves `out` untouched when the name is unknown.
bool faultFromName(const std::string& name, Fault& out) {
  for (const auto& [fault, n] : kFaultNames) {
    if (name == n) {
      out = fault;
      return true;
    }
  }
  if (name == "badcheck") {
    out = Fault::BadCheck;
    return true;
  }
  return false;
}

Station::Station(uint8_t a, uint32_t seed)
    : address(a),
      model(seed),
      // A seed of its own for the faults, so turning faults on does not change the noise.
      faultRng(seed ^ 0x9E3779B9u) {}

Simulator::Impl::Impl(SimOptions o)
    : opts(std::move(o)),
      assembler(std::chrono::milliseconds(std::max(1, opts.interByteTimeoutMs))) {
  // The address list wins over the single address; the latter counts only when the list is empty.
  const std::vector<uint8_t> addrs =
      opts.addresses.empty() ? std::vector<uint8_t>{opts.address} : opts.addresses;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (addrs.size() > 1 && addrs[i] == 0)
      throw std::invalid_argument("every scale on a line of several needs an address 1..255");
    // The first scale keeps the seed as given, so that a line of one reads as it always did.
    stations.emplace_back(addrs[i], opts.seed + static_cast<uint32_t>(i) * 7919u);
    // Checked after the station is in the list, with its own index left out so that it does not
    // collide with itself.
    if (addressTaken(addrs[i], i))
      throw std::invalid_argument("address " + std::to_string(addrs[i]) +
                                  " is on the line twice (or shares its address byte with another)");
    // Serial numbers of their own on a shared line, so that a scan tells the scales apart.
    if (addrs.size() > 1) {
      // Address 7 becomes serial number "123007"; the padding keeps all of them six digits long.
      std::ostringstream serial;
      serial << "123" << std::setw(3) << std::setfill('0') << static_cast<unsigned>(addrs[i]);
      stations.back().model.setSerial(serial.str());
    }
  }
  // `opts.address` mirrors the first station; setAddress keeps this up for index 0.
  opts.address = addrs.front();
}

// Compares the plain address, unlike addressTaken, and throws rather than returning a sentinel.
// The caller holds the mutex.
size_t Simulator::Impl::indexOf(uint8_t address) const {
  for (size_t i = 0; i < stations.size(); ++i)
    if (stations[i].address == address) return i;
  throw std::invalid_argument("no scale with address " + std::to_string(address) + " on this line");
}

// Compares the encoded address bytes, since two different addresses that share one could not be
// told apart on the line. `except` is the index of the station being set up or renamed.
bool Simulator::Impl::addressTaken(uint8_t address, size_t except) const {
  for (size_t i = 0; i < stations.size(); ++i)
    if (i != except && wire::addressByte(stations[i].address) == wire::addressByte(address))
      return true;
  return false;
}

// A request without an address goes to a lone scale whatever its address is; among several it
// belongs to nobody, or all would answer at once. A request with an address must match even on a
// line of one.
Station* Simulator::Impl::stationFor(const wire::Request& req) {
  if (!req.addressByte) return stations.size() == 1 ? &stations.front() : nullptr;
  for (auto& st : stations)
    if (wire::addressByte(st.address) == req.addressByte) return &st;
  return nullptr;
}

// The thread must be joined before its members go: destroying a joinable std::thread ends the
// process.
Simulator::Impl::~Impl() { stop(); }

// ---------------------------------------------------------------- lifecycle

void Simulator::Impl::start() {
  std::unique_lock<std::mutex> lk(m);
  if (thread.joinable()) throw std::logic_error("simulator already started");
  auto p = std::make_unique<PseudoTerminal>();
  if (!opts.linkPath.empty()) pointSymlink(opts.linkPath, p->slavePath());
  int fds[2];
  // Non-blocking on both ends: run() drains the pipe until it is empty, and wake() must not hang
  // on a full one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The link already points to the new terminal, which is closed when `p` goes out of scope on
    // the throw, so the link has to go as well.
    if (!opts.linkPath.empty()) removeSymlinkTo(opts.linkPath, p->slavePath());
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  pty = std::move(p);
  slave = pty->slavePath();
  isPlugged = true;
  ++stats.plugs;
  // Needed for a start after an earlier stop(), which leaves the flag set.
  stopping = false;
  lastActivity = Clock::now();
  // The mutex is still held here, so run() does not get past its first lock until start() returns.
  thread = std::thread([this] { run(); });
}

// Sets the flag under the mutex but joins without it, because run() needs the mutex to see the
// flag. Without a running thread it does nothing, so the destructor may call it again.
void Simulator::Impl::stop() {
  {
    std::lock_guard<std::mutex> lk(m);
    if (!thread.joinable()) return;
    stopping = true;
  }
  // Both wake-ups are needed: the condition variable ends a paced send or an unplugged wait, the
  // pipe ends a poll.
  cv.notify_all();
  wake();
  thread.join();
  std::lock_guard<std::mutex> lk(m);
  if (pty && !opts.linkPath.empty()) removeSymlinkTo(opts.linkPath, pty->slavePath());
  pty.reset();
  isPlugged = false;
  ::close(wakeRead);
  ::close(wakeWrite);
  wakeRead = wakeWrite = -1;
  // Drops a half-received frame, so that it cannot join up with the first bytes after a restart.
  assembler.reset();
}

void Simulator::Impl::wake() {
  const uint8_t b = 1;
  if (wakeWrite >= 0) {
    // A full pipe already guarantees a wake-up; nothing to do about EAGAIN.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  }
}

// ---------------------------------------------------------------- serving thread

void Simulator::Impl::run() {
  uint8_t buf[512];
  // Each turn looks at the requests under the mutex, polls without it, handles what came in, and
  // takes it again for time-outs and unsolicited telegrams.
  for (;;) {
    std::unique_lock<std::mutex> lk(m);
    if (stopping) return;
    // While the thread runs, the terminal is closed on this thread alone, here or in handleFrame.
    // That is why poll and writeAll may use its descriptor without holding the mutex.
    if (unplugRequest) {
      doUnplug(*unplugRequest);
      unplugRequest.reset();
      cv.notify_all();
    }
    if (!pty) {
      // Unplugged, there is nothing to poll, so the thread waits for the replug time or an earlier
      // request.
      cv.wait_until(lk, replugAt, [&] { return stopping || replugRequest || unplugRequest; });
      if (stopping) return;
      // A new unplug during the gap goes back to the top, where doUnplug sets a new replug time.
      if (unplugRequest) continue;
      if (replugRequest || Clock::now() >= replugAt) doReplug();
      continue;
    }
    const int master = pty->master();
    // Wait for bytes, for the inter-byte deadline of a partial frame, or for a pending one-shot
    // unsolicited telegram to find the line quiet.
    auto now = Clock::now();
    Clock::time_point until = now + std::chrono::seconds(1);
    if (auto d = assembler.deadline()) until = std::min(until, *d);
    // Finds the first station with a one-shot telegram pending. Telegrams set by probability are
    // not looked for here; they go out behind replies.
    const auto unsolicitedOnce = [this]() -> Station* {
      for (auto& st : stations)
        if (st.faults[Fault::Unsolicited].once) return &st;
      return nullptr;
    };
    if (unsolicitedOnce()) until = std::min(until, lastActivity + kQuietForUnsolicited);
    lk.unlock();

    // Rounds up: with 0.4 ms left, rounding down would give a time-out of 0 and a busy loop until
    // the deadline. A deadline already past is raised to 0.
    int timeoutMs = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration{0}))
            .count());
    pollfd pfd[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int rc = ::poll(pfd, 2, timeoutMs);
    // An interrupted poll counts as a turn without input. Other failures would return at once each
    // time, so the pause keeps the loop from spinning.
    if (rc < 0 && errno != EINTR) {
      lk.lock();
      cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return stopping; });
      continue;
    }
    if (rc > 0 && (pfd[1].revents & POLLIN)) {
      // Empties the pipe, so several wake-ups cost one turn; a byte left behind would make the
      // next poll return immediately.
      while (::read(wakeRead, buf, sizeof buf) > 0) {
      }
    }
    ssize_t n = 0;
    if (rc > 0 && (pfd[0].revents & POLLIN)) {
      n = ::read(master, buf, sizeof buf);
    } else if (rc > 0 && (pfd[0].revents & (POLLHUP | POLLERR))) {
      // Cannot normally happen, as the simulator holds the slave open itself; do not spin on it.
      lk.lock();
      cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return stopping; });
      continue;
    }
    now = Clock::now();
    if (n > 0) handleBytes(buf, static_cast<size_t>(n), now);

    lk.lock();
    if (auto e = assembler.expire(Clock::now())) {
      std::vector<FrameRecord> recs;
      noteIgnored(*e, recs);
      // emit() locks the mutex itself, so holding it here would deadlock.
      lk.unlock();
      emit(recs);
      lk.lock();
    }
    // Looked up again because the mutex was free in between: a reply may have carried the telegram
    // already, or a control call may have cleared it.
    Station* teller = unsolicitedOnce();
    // The terminal is checked again too, as handling the bytes may have unplugged it.
    if (pty && teller && !assembler.pending() &&
        Clock::now() - lastActivity >= kQuietForUnsolicited) {
      teller->faults[Fault::Unsolicited].once = false;
      ++stats.faultsInjected;
      // Built while the mutex is held, because the model has no locking of its own; only the
      // finished bytes are sent without it.
      Outgoing out{wire::frame(teller->model.statusAndWeight(Clock::now())),
                   FrameKind::Unsolicited, false};
      lk.unlock();
      transmit({out}, Clock::now(), std::chrono::milliseconds(0));  // from now: the line is quiet
    }
  }
}

void Simulator::Impl::doUnplug(std::chrono::milliseconds d) {
  // The path goes first, then the device: a client that reopens after the hang-up finds nothing
  // instead of the dying pty.
  if (!opts.linkPath.empty() && pty) removeSymlinkTo(opts.linkPath, pty->slavePath());
  pty.reset();
  assembler.reset();
  isPlugged = false;
  // An older replug request must not cut this gap short.
  replugRequest = false;
  replugAt = Clock::now() + d;
  ++stats.unplugs;
}

// Members change only after both the terminal and the link exist. If either step throws, `pty`
// stays empty and run() tries again in 250 ms; clearing the request and waking the waiters lets
// replug() report `lastError` at once.
void Simulator::Impl::doReplug() {
  try {
    auto p = std::make_unique<PseudoTerminal>();
    pointSymlink(opts.linkPath, p->slavePath());
    pty = std::move(p);
    slave = pty->slavePath();
    isPlugged = true;
    replugRequest = false;
    lastError.clear();
    ++stats.plugs;
    lastActivity = Clock::now();
  } catch (const std::exception& e) {
    lastError = e.what();
    replugRequest = false;
    replugAt = Clock::now() + std::chrono::milliseconds(250);
  }
  cv.notify_all();
}

// A one-shot goes first and is used up without drawing a random number. A probability of 0 draws
// none either, so a fault that is off does not shift the random sequence of the others. With
// probability 1 it fires each time, as the draw lies in [0, 1).
bool Simulator::Impl::fires(Station& st, Fault f) {
  FaultSetting& s = st.faults[f];
  bool hit = false;
  if (s.once) {
    s.once = false;
    hit = true;
  } else if (s.probability > 0) {
    hit = std::uniform_real_distribution<double>(0.0, 1.0)(st.faultRng) < s.probability;
  }
  if (hit) ++stats.faultsInjected;
  return hit;
}

// Takes events that are no complete frame; whatever is not a bad check byte counts as partial. The
// caller holds the mutex and passes `recs` to emit() after releasing it.
void Simulator::Impl::noteIgnored(const wire::FrameAssembler::Event& e,
                                  std::vector<FrameRecord>& recs) {
  ++stats.framesReceived;
  ++stats.framesIgnored;
  FrameKind k = FrameKind::Partial;
  if (e.kind == wire::FrameAssembler::EventKind::BadCheck) {
    k = FrameKind::BadCheck;
    ++stats.badCheck;
  } else {
    ++stats.partial;
  }
  recs.push_back(addRecord({e.begin, e.end, Direction::Received, k, e.bytes, false}));
}

// Needs the mutex held. The notification is what makes waitForFrames and waitForExchanges look
// again, so their counters must be raised in the same locked section. A limit of 0 still keeps one
// record. Returns a copy, as the stored one may be dropped before it is traced.
FrameRecord Simulator::Impl::addRecord(FrameRecord r) {
  records.push_back(r);
  while (records.size() > std::max<size_t>(1, opts.recordLimit)) records.pop_front();
  cv.notify_all();
  return r;
}

// Copies the sink under the mutex and calls it without, so a sink may call the simulator's
// methods. One replaced by setTrace meanwhile may still receive the rest of its batch.
void Simulator::Impl::emit(const std::vector<FrameRecord>& recs) {
  std::function<void(const FrameRecord&)> sink;
  {
    std::lock_guard<std::mutex> lk(m);
    sink = trace;
  }
  if (sink)
    for (const auto& r : recs) sink(r);
}

// Must be called without the mutex, which it takes in short sections: sending can last many byte
// times, and control calls have to get through meanwhile.
void Simulator::Impl::handleBytes(const uint8_t* data, size_t n, Clock::time_point now) {
  std::unique_lock<std::mutex> lk(m);
  stats.bytesReceived += n;
  lastActivity = now;
  const bool echo = opts.rs485Echo;
  lk.unlock();
  if (echo) {
    // On a two-wire bus the sender hears its own bytes as they go out, before any answer.
    transmitRaw(data, n, nullptr, now);
    lk.lock();
    stats.echoBytes += n;
    lk.unlock();
  }

  lk.lock();
  auto events = assembler.feed(data, n, now);
  lk.unlock();
  for (const auto& e : events) {
    lk.lock();
    std::vector<FrameRecord> recs;
    std::vector<Outgoing> plan;
    std::chrono::milliseconds delay{0};
    if (e.kind != wire::FrameAssembler::EventKind::Frame) {
      noteIgnored(e, recs);
    } else {
      plan = handleFrame(e, recs, delay);
    }
    const auto latency = std::chrono::milliseconds(std::max(0, opts.replyLatencyMs)) + delay;
    // A pseudo-terminal can deliver a frame faster than a real line would. With `paceReceived` the
    // frame counts as heard no earlier than its length takes: 5 bytes end 5.729 ms after they
    // began, and the latency runs from there.
    const Clock::time_point heard =
        opts.paceReceived ? std::max(e.end, e.begin + byteTimes(static_cast<int64_t>(e.bytes.size()))) : e.end;
    lk.unlock();
    emit(recs);
    if (!plan.empty()) {
      transmit(plan, heard, latency);
      lk.lock();
      // Sending happens on this thread, so nothing was read meanwhile; the assembler therefore
      // gets the time after the reply, not the older `now`.
      assembler.resume(Clock::now());
      lk.unlock();
    }
  }
}

// Stations set to answer everything add their telegrams behind those already planned, as if they
// took the request for their own; it acts on their models too. `addressed` is skipped to avoid a
// second answer and is null when nobody was addressed.
void Simulator::Impl::babblersAnswer(const wire::Request& req, const Station* addressed,
                                     std::vector<Outgoing>& plan) {
  for (auto& b : stations) {
    if (!b.answersAll || &b == addressed) continue;
    ++b.exchanges;
    plan.push_back({wire::frame(b.model.answer(req, Clock::now())), FrameKind::Reply, false});
  }
}

// Decides what goes back for one complete frame: an empty plan means silence. Runs under the mutex
// and sends nothing itself; `delay` stays at the caller's 0 unless a station is found.
std::vector<Simulator::Impl::Outgoing> Simulator::Impl::handleFrame(
    const wire::FrameAssembler::Event& e, std::vector<FrameRecord>& recs, std::chrono::milliseconds& delay) {
  ++stats.framesReceived;
  // Takes off the first byte and the check byte at the end, leaving what parseRequest and the
  // models work on.
  const wire::Bytes content(e.bytes.begin() + 1, e.bytes.end() - 1);
  const auto parsed = wire::parseRequest(content);
  FrameRecord rec{e.begin, e.end, Direction::Received, FrameKind::Request, e.bytes, false};

  if (parsed.error == wire::ParseError::Empty || parsed.error == wire::ParseError::NotARequest) {
    ++stats.framesIgnored;
    ++stats.malformed;
    rec.kind = FrameKind::Malformed;
    recs.push_back(addRecord(rec));
    return {};
  }
  Station* st = stationFor(parsed.request);
  if (!st) {
    ++stats.framesIgnored;
    ++stats.notAddressed;
    rec.kind = FrameKind::NotAddressed;
    recs.push_back(addRecord(rec));
    std::vector<Outgoing> plan;
    if (parsed.error == wire::ParseError::None) babblersAnswer(parsed.request, nullptr, plan);
    return plan;
  }
  delay = st->answerDelay;
  // Counted before the faults are drawn, so an exchange may end without any reply.
  ++stats.exchanges;
  ++st->exchanges;
  recs.push_back(addRecord(rec));

  const auto now = Clock::now();
  // The order of the faults matters. An unplug ends the exchange here, so the faults below are not
  // drawn and their one-shots stay pending for a later request.
  if (fires(*st, Fault::Unplug)) {
    doUnplug(unplugDuration);
    return {};
  }
  // These three change the model before it answers and remain there: clearing the faults later
  // does not undo them.
  if (fires(*st, Fault::TempError)) st->model.errors().temporary = true;
  if (fires(*st, Fault::FatalError)) st->model.errors().fatal = true;
  if (fires(*st, Fault::BusyForever)) st->model.setBusyForever(true);
  // The addressed model is never asked, so the request has no effect on it, whereas stations that
  // answer everything still react.
  if (fires(*st, Fault::NoReply)) {
    std::vector<Outgoing> plan;
    if (parsed.error == wire::ParseError::None) babblersAnswer(parsed.request, st, plan);
    return plan;
  }

  wire::Bytes answer;
  if (parsed.error == wire::ParseError::None) {
    answer = st->model.answer(parsed.request, now);
  } else {
    // Addressed to us but not readable as blocks: say so, as a scale would.
    answer = {wire::kTypeShortAnswer, 0x01,
              static_cast<uint8_t>(parsed.error == wire::ParseError::Truncated ? kErrEnd
                                                                               : kErrDataType)};
  }

  std::vector<Outgoing> plan;
  // The model has answered by now, so the request has taken effect even if the host gets garbage.
  // Garbage excludes a bad check byte: a one-shot of the latter then waits for the next request.
  if (fires(*st, Fault::Garbage)) {
    std::uniform_int_distribution<int> len(3, 12), byte(0, 255);
    wire::Bytes g(static_cast<size_t>(len(st->faultRng)));
    for (auto& b : g) b = static_cast<uint8_t>(byte(st->faultRng));
    if (g[0] == 0) g[0] = 0x5A;  // a zero first byte would look like silence, not garbage
    plan.push_back({g, FrameKind::Garbage, false});
  } else if (fires(*st, Fault::BadCheck)) {
    auto f = wire::frame(answer);
    // Adding one, with 255 wrapping to 0, gives a value that differs from the right check byte in
    // every case.
    f.back() = static_cast<uint8_t>(f.back() + 1);
    plan.push_back({f, FrameKind::Reply, true});
  } else {
    plan.push_back({wire::frame(answer), FrameKind::Reply, false});
  }
  // Repeats whatever was planned last, garbage and a wrong check byte included.
  if (fires(*st, Fault::Twice)) plan.push_back(plan.back());
  if (fires(*st, Fault::Unsolicited))
    plan.push_back({wire::frame(st->model.statusAndWeight(now)), FrameKind::Unsolicited, false});
  if (parsed.error == wire::ParseError::None) babblersAnswer(parsed.request, st, plan);
  return plan;
}

// ---------------------------------------------------------------- sending

bool Simulator::Impl::sleepUntil(Clock::time_point t) {
  std::unique_lock<std::mutex> lk(m);
  // A time already past returns at once, which lets a late sender catch up. False means a stop or
  // an unplug is waiting and the rest of the transmission must be given up.
  cv.wait_until(lk, t, [&] { return stopping || unplugRequest.has_value(); });
  return !stopping && !unplugRequest;
}

// Call it without the mutex, which it takes to count dropped bytes. Returns true only when every
// byte was written; a partial write goes on with the remainder.
bool Simulator::Impl::writeAll(const uint8_t* p, size_t n) {
  const int fd = pty ? pty->master() : -1;
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // Nobody is reading and the pty buffer is full: wait a little, then give the bytes up.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLOUT)) continue;
    }
    std::lock_guard<std::mutex> lk(m);
    stats.bytesDropped += n;
    return false;
  }
  return true;
}

bool Simulator::Impl::transmitRaw(const uint8_t* p, size_t n, FrameRecord* rec,
                                  Clock::time_point notBefore) {
  // Sends one block, paced byte by byte or in one go. `rec` receives the real begin and end times
  // and may be null, as for the echo. False means the block did not go out whole.
  bool pace;
  Clock::time_point start;
  {
    std::lock_guard<std::mutex> lk(m);
    pace = opts.pace;
    // The line is a schedule, not this thread's wake-ups: bytes go out back to back after the
    // last transmission, or from `notBefore` (arrival plus latency) when the line was idle by
    // then. A thread that wakes late catches up instead of stretching the schedule.
    start = pace ? std::max(lineFreeAt, notBefore) : notBefore;
    // Reserves the line before the first byte leaves. If it is busy until 100 ms and `notBefore`
    // is 95 ms, ten bytes start at 100 ms and free it at 111.458 ms; an echo thus pushes back the
    // reply that follows it.
    if (pace) lineFreeAt = start + byteTimes(static_cast<int64_t>(n));
  }
  if (!pace) {
    if (start > Clock::now() && !sleepUntil(start)) return false;
    if (rec) rec->begin = Clock::now();
    const bool ok = writeAll(p, n);
    if (rec) rec->end = Clock::now();
    std::lock_guard<std::mutex> lk(m);
    if (ok) stats.bytesSent += n;
    return ok;
  }
  // Each byte leaves when the line would have finished shifting it out: absolute deadlines from
  // one start, so the pace cannot drift however long the reply.
  for (size_t i = 0; i < n; ++i) {
    // The first byte leaves one byte time after `start`, the last after n of them, matching the
    // end reserved above.
    if (!sleepUntil(start + byteTimes(static_cast<int64_t>(i + 1)))) return false;
    if (rec && i == 0) rec->begin = Clock::now();
    if (!writeAll(p + i, 1)) return false;
    // Counted byte by byte, so a reply broken off halfway still shows what was sent.
    std::lock_guard<std::mutex> lk(m);
    ++stats.bytesSent;
  }
  if (rec) rec->end = Clock::now();
  return true;
}

void Simulator::Impl::transmit(const std::vector<Outgoing>& plan, Clock::time_point requestEnd,
                               std::chrono::milliseconds latency) {
  Clock::time_point notBefore = requestEnd + latency;
  for (const auto& o : plan) {
    FrameRecord rec{Clock::now(), Clock::now(), Direction::Sent, o.kind, o.bytes, o.corrupted};
    // A telegram broken off is neither recorded nor counted as sent, and the rest of the plan is
    // dropped.
    if (!transmitRaw(o.bytes.data(), o.bytes.size(), &rec, notBefore)) return;
    // The latency holds for the first telegram only. The clock's zero point lies in the past, so
    // the next ones follow back to back as soon as the line is free.
    notBefore = Clock::time_point{};
    std::vector<FrameRecord> recs;
    {
      std::lock_guard<std::mutex> lk(m);
      if (o.kind == FrameKind::Reply) ++stats.repliesSent;
      if (o.kind == FrameKind::Unsolicited) ++stats.unsolicitedSent;
      if (o.kind == FrameKind::Garbage) ++stats.garbageSent;
      // Restarts the quiet period that a one-shot unsolicited telegram waits for.
      lastActivity = Clock::now();
      recs.push_back(addRecord(rec));
    }
    emit(recs);
  }
}

// ---------------------------------------------------------------- public face

Simulator::Simulator(SimOptions o) : ScaleControl(this, 0), impl_(std::make_unique<Impl>(std::move(o))) {}
// Defined here because deleting Impl needs its full type.
Simulator::~Simulator() = default;

void Simulator::start() { impl_->start(); }
void Simulator::stop() { impl_->stop(); }

bool Simulator::running() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->thread.joinable();
}

// The link path stays the same across unplug and replug, whereas the terminal's own path is set
// anew with each plug.
std::string Simulator::devicePath() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->opts.linkPath.empty() ? impl_->slave : impl_->opts.linkPath;
}

std::string Simulator::slavePath() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->slave;
}

// ---------------------------------------------------------------- one scale's controls

template <class F>
auto ScaleControl::with(F f) const {
  // The mutex is held while `f` runs, so `f` must not call anything that locks it again. The
  // `auto` return type drops references: callers get a copy made under the mutex.
  const auto lk = sim_->impl_->lock();
  return f(sim_->impl_->station(index_));
}

void ScaleControl::setLoad(double v) { with([&](Station& s) { s.model.setLoad(v, Clock::now()); }); }
void ScaleControl::rampTo(double v, std::chrono::milliseconds d) {
  with([&](Station& s) { s.model.appendRamp(v, d, Clock::now()); });
}
void ScaleControl::hold(std::chrono::milliseconds d) {
  with([&](Station& s) { s.model.appendHold(d, Clock::now()); });
}
void ScaleControl::stepTo(double v) { with([&](Station& s) { s.model.appendStep(v, Clock::now()); }); }
void ScaleControl::setNoise(double a) { with([&](Station& s) { s.model.setNoise(std::fabs(a)); }); }
void ScaleControl::setStableBand(double b) { with([&](Station& s) { s.model.setStableBand(std::fabs(b)); }); }
void ScaleControl::setSettleTime(std::chrono::milliseconds t) {
  with([&](Station& s) { s.model.setSettle(std::max(t, std::chrono::milliseconds(0))); });
}
void ScaleControl::setUnit(Unit u) { with([&](Station& s) { s.model.setUnit(u); }); }
void ScaleControl::setDecimals(int d) {
  if (d < 0 || d > 15) throw std::invalid_argument("decimals must be 0..15");
  with([&](Station& s) { s.model.setDecimals(d); });
}
void ScaleControl::setErrors(const ErrorFlags& e) { with([&](Station& s) { s.model.errors() = e; }); }
ErrorFlags ScaleControl::errors() const { return with([](Station& s) { return s.model.errors(); }); }
void ScaleControl::setBusyPolls(int n) { with([&](Station& s) { s.model.setBusyPolls(std::max(0, n)); }); }
void ScaleControl::setBusyForever(bool on) { with([&](Station& s) { s.model.setBusyForever(on); }); }
void ScaleControl::setReading(Reading r) { with([&](Station& s) { s.model.setReading(r); }); }
void ScaleControl::setStatusLength(int n) { with([&](Station& s) { s.model.setStatusLength(std::clamp(n, 0, 63)); }); }
void ScaleControl::setBusyAfterCommand(int n) {
  with([&](Station& s) { s.model.setBusyAfterCommand(std::max(0, n)); });
}
void ScaleControl::setSerialNumber(const std::string& digits) {
  // Checked before the mutex is taken, so a refused number changes nothing.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("serial number must be 1 to 10 decimal digits");
  with([&](Station& s) { s.model.setSerial(digits); });
}
void ScaleControl::setCalibration(const CalibrationConfig& c) {
  with([&](Station& s) { s.model.calibrationConfig() = c; });
}
CalibrationConfig ScaleControl::calibration() const {
  return with([](Station& s) { return s.model.calibrationConfig(); });
}

// Stays in force until changed; 0 turns it off but leaves a pending one-shot alone.
void ScaleControl::injectFault(Fault f, double p) {
  with([&](Station& s) { s.faults[f].probability = std::clamp(p, 0.0, 1.0); });
}
void ScaleControl::injectFaultOnce(Fault f) {
  with([&](Station& s) { s.faults[f].once = true; });
  // A poll already under way may last up to a second; the wake-up makes run() work out its
  // time-out afresh with the new telegram in mind.
  sim_->impl_->wake();
}
void ScaleControl::clearFaults() { with([](Station& s) { s.faults.clear(); }); }

// Check and change happen under one lock, so two calls cannot both claim an address. Setting a
// scale's present address again is allowed, since its own index is left out.
void ScaleControl::setAddress(uint8_t a) {
  with([&](Station& s) {
    if (sim_->impl_->addressTaken(a, index_))
      throw std::invalid_argument("another scale of this line answers address " + std::to_string(a));
    if (a == 0 && sim_->impl_->stations.size() > 1)
      throw std::invalid_argument("every scale on a line of several needs an address 1..255");
    s.address = a;
    if (index_ == 0) sim_->impl_->opts.address = a;
  });
}
void ScaleControl::setAnswerDelay(std::chrono::milliseconds d) {
  with([&](Station& s) { s.answerDelay = std::max(std::chrono::milliseconds(0), d); });
}
void ScaleControl::setAnswersAll(bool on) { with([&](Station& s) { s.answersAll = on; }); }
uint8_t ScaleControl::address() const { return with([](Station& s) { return s.address; }); }
// A snapshot with its own copy of the random generator: taking readings from it does not advance
// the noise of the live scale.
ScaleModel ScaleControl::model() const { return with([](Station& s) { return s.model; }); }
uint64_t ScaleControl::exchanges() const { return with([](Station& s) { return s.exchanges; }); }

// ---------------------------------------------------------------- the line

std::vector<uint8_t> Simulator::addresses() const {
  const auto lk = impl_->lock();
  std::vector<uint8_t> out;
  for (const auto& st : impl_->stations) out.push_back(st.address);
  return out;
}

// The handle keeps the index, not the address, so it still points to the same scale after
// setAddress.
ScaleControl Simulator::scale(uint8_t address) {
  const auto lk = impl_->lock();
  return ScaleControl(this, impl_->indexOf(address));
}

void Simulator::setUnplugDuration(std::chrono::milliseconds d) {
  // Applies to unplugs caused by the fault; unplug() brings its own duration.
  const auto lk = impl_->lock();
  impl_->unplugDuration = std::max(d, std::chrono::milliseconds(0));
}

void Simulator::setPace(bool on) { const auto lk = impl_->lock(); impl_->opts.pace = on; }
void Simulator::setReplyLatency(std::chrono::milliseconds l) {
  const auto lk = impl_->lock();
  impl_->opts.replyLatencyMs = static_cast<int>(std::max<int64_t>(0, l.count()));
}
void Simulator::setEcho(bool on) { const auto lk = impl_->lock(); impl_->opts.rs485Echo = on; }

void Simulator::unplug(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(impl_->m);
  if (impl_->opts.linkPath.empty())
    throw std::logic_error("unplug needs a device link (SimOptions::linkPath, --link)");
  if (!impl_->thread.joinable()) throw std::logic_error("unplug needs a running simulator");
  // Waits on the counter rather than on `isPlugged`: after a short gap the line may be plugged in
  // again before this thread wakes, and the unplug would go unnoticed.
  const uint64_t before = impl_->stats.unplugs;
  impl_->unplugRequest = std::max(d, std::chrono::milliseconds(0));
  lk.unlock();
  impl_->cv.notify_all();
  impl_->wake();
  lk.lock();
  if (!impl_->cv.wait_for(lk, std::chrono::seconds(10), [&] {
        return impl_->stats.unplugs > before || !impl_->thread.joinable();
      }))
    throw std::runtime_error("the serving thread did not take the unplug");
}

void Simulator::replug() {
  std::unique_lock<std::mutex> lk(impl_->m);
  if (impl_->isPlugged) return;
  if (!impl_->thread.joinable()) throw std::logic_error("replug needs a running simulator");
  impl_->replugRequest = true;
  lk.unlock();
  impl_->cv.notify_all();
  impl_->wake();
  lk.lock();
  // Also ends when the request is cleared while still unplugged, which is how doReplug signals a
  // failed attempt.
  impl_->cv.wait_for(lk, std::chrono::seconds(10), [&] {
    return impl_->isPlugged || !impl_->replugRequest || impl_->stopping;
  });
  if (!impl_->isPlugged)
    throw std::runtime_error("replug failed: " +
                             (impl_->lastError.empty() ? std::string("time-out") : impl_->lastError));
}

bool Simulator::plugged() const { const auto lk = impl_->lock(); return impl_->isPlugged; }

bool Simulator::waitPlugged(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->isPlugged; });
}

Simulator::Stats Simulator::stats() const { const auto lk = impl_->lock(); return impl_->stats; }
// Returns a copy, oldest first, holding no more than the record limit lets through.
std::vector<FrameRecord> Simulator::record() const {
  const auto lk = impl_->lock();
  return {impl_->records.begin(), impl_->records.end()};
}
void Simulator::clearRecord() { const auto lk = impl_->lock(); impl_->records.clear(); }
// The sink runs on the serving thread, so a slow one holds up the replies; an empty one turns
// tracing off.
void Simulator::setTrace(std::function<void(const FrameRecord&)> sink) {
  const auto lk = impl_->lock();
  impl_->trace = std::move(sink);
}

// `n` is a total that start() does not reset: to wait for one more frame, pass the present count
// plus one.
bool Simulator::waitForFrames(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->stats.framesReceived >= n; });
}

// The count rises when a request is accepted, before its answer is sent, so true does not mean the
// reply is out.
bool Simulator::waitForExchanges(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->stats.exchanges >= n; });
}


}  // namespace xbpisim
