#include "scale_runner.h"

#include <algorithm>

#include "kxexc.h"
#include "kxlog.h"
#include "kxrequestwatch.h"
#include "kxserialbackend.h"

namespace scaled {

namespace {

constexpr std::size_t kQueueLimit = 16;

// The status stamps weights with the monotonic clock; the published time is the wall-clock
// moment that corresponds to it.
std::chrono::system_clock::time_point wallTime(std::chrono::steady_clock::time_point t) {
    const auto age = std::chrono::steady_clock::now() - t;
    return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

std::string secondsText(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

}  // namespace

ScaleRunner::ScaleRunner(const ScaleSettings& settings, int port, const KXDriverModule& module, ScaleBoard& board,
                         DeviceWatch& devices, RunnerTiming timing)
    : settings_(settings), port_(port), module_(module), board_(board), timing_(timing),
      heartbeatMs_(timing.heartbeat.count()), commandTimeoutMs_(timing.commandTimeout.count()) {
    // A network line (tcp://, rfc2217://) has no path to look at; its silence shows as no weight.
    if (DeviceWatch::watchable(settings_.device)) device_ = devices.watch(settings_.device, news_);
}

void ScaleRunner::setPace(std::chrono::milliseconds heartbeat, std::chrono::milliseconds commandTimeout) {
    heartbeatMs_.store(heartbeat.count(), std::memory_order_relaxed);
    commandTimeoutMs_.store(commandTimeout.count(), std::memory_order_relaxed);
}

ScaleRunner::~ScaleRunner() { stop(); }

void ScaleRunner::start() { thread_ = std::thread([this] { run(); }); }

void ScaleRunner::requestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    news_->notify();
}

void ScaleRunner::stop() {
    requestStop();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t ScaleRunner::submit(const Command& command, Reply reply) {
    std::string refusal;
    ReplyCode code = ReplyCode::None;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            refusal = "the gateway is stopping";
            code = ReplyCode::Stopping;
        } else if (queue_.size() >= kQueueLimit) {
            refusal = "scale " + name() + " is busy: too many commands waiting";
            code = ReplyCode::Busy;
        } else {
            ticket = nextTicket_++;
            const std::chrono::milliseconds limit = commandTimeout();
            queue_.push_back(Queued{command, std::move(reply), Clock::now() + limit, ticket, limit});
        }
        metrics_.queueDepth = static_cast<int>(queue_.size());
    }
    if (refusal.empty()) {
        news_->notify();
    } else {
        metrics_.countCommand(opName(command.op), "refused", -1);
        reply(replyJson(command.id, opName(command.op), code, refusal));
    }
    return ticket;
}

bool ScaleRunner::withdraw(std::uint64_t ticket) {
    Queued taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.ticket == ticket; });
        if (it == queue_.end()) return false;
        taken = std::move(*it);
        queue_.erase(it);
        metrics_.queueDepth = static_cast<int>(queue_.size());
    }
    metrics_.countCommand(opName(taken.command.op), "refused", -1);
    KXLogLine(1000) << "scale " << name() << ": " << opName(taken.command.op) << " taken back: its caller stopped waiting";
    taken.reply(replyJson(taken.command.id, opName(taken.command.op), ReplyCode::Withdrawn, "taken back: the caller stopped waiting"));
    return true;
}

void ScaleRunner::expireQueued(Clock::time_point now) {
    std::deque<Queued> late;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->deadline <= now) {
                late.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        metrics_.queueDepth = static_cast<int>(queue_.size());
    }
    for (Queued& q : late) {
        const std::string why = "not carried out: scale " + name() + " was busy with other commands for " +
                                secondsText(q.limit);
        KXLogLine(0) << "scale " << name() << ": " << opName(q.command.op) << " " << why;
        metrics_.countCommand(opName(q.command.op), "refused", -1);
        q.reply(replyJson(q.command.id, opName(q.command.op), ReplyCode::QueueTimeout, why));
    }
}

void ScaleRunner::run() {
    runnerThread_.store(std::this_thread::get_id());
    news_->setLook([this] { return lookAtOnce(); });
    for (;;) {
        // Noted before looking, so that what happens while the thread looks wakes it again.
        const std::uint64_t seen = news_->count();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
        }
        progress_.beat();
        Clock::time_point wake;
        {
            std::lock_guard<std::mutex> looking(lookMutex_);
            const Clock::time_point now = Clock::now();
            if (!driver_ && now >= nextOpen_ && !openDriver()) nextOpen_ = Clock::now() + timing_.reopen;
            watch(Clock::now());
            if (running_) checkRunning(Clock::now());
            expireQueued(Clock::now());
            if (!running_) startNext(Clock::now());
            wake = nextWake(Clock::now());
        }
        news_->waitForChange(seen, wake);
    }
    // From here on the runner's thread alone looks (a look under way has ended).
    news_->setLook(nullptr);
    std::lock_guard<std::mutex> looking(lookMutex_);
    if (running_) finish(ReplyCode::Stopping, "the gateway is stopping", nlohmann::json::object(), kOutcomeUnknown);
    std::deque<Queued> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
    metrics_.queueDepth = 0;
    for (Queued& q : left) {
        metrics_.countCommand(opName(q.command.op), "refused", -1);
        q.reply(replyJson(q.command.id, opName(q.command.op), ReplyCode::Stopping, "the gateway is stopping"));
    }
    closeDriver();
    setState(ScaleState::Offline, reason::stopping());
}

ScaleRunner::Clock::time_point ScaleRunner::nextWake(Clock::time_point now) {
    Clock::time_point next = driver_ ? now + timing_.longestSleep : nextOpen_;
    {
        // A command that waits behind another expires at its own deadline.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Queued& q : queue_) next = std::min(next, q.deadline);
    }
    if (!driver_) return next;
    // The moment the scale turns no-weight; once it is past, the state is set and only news counts.
    const Clock::time_point stale = lastFresh_ + patience();
    if (stale >= now) next = std::min(next, stale + std::chrono::milliseconds(1));
    if (running_) next = std::min(next, running_->deadline);
    return next;
}

bool ScaleRunner::openDriver() {
    std::unique_ptr<KXScaleDriver> driver;
    try {
        driver = module_.create();
    } catch (const KXException& e) {
        KXLogLine(0) << "scale " << name() << ": the driver module failed to create a driver: " << e.what();
        setState(ScaleState::Offline, reason::driverFailed(std::string("the driver module failed to create a driver: ") + e.what()));
        return false;
    }
    if (!driver) {
        KXLogLine(0) << "scale " << name() << ": the driver module returned no driver";
        setState(ScaleState::Offline, reason::driverFailed("the driver module returned no driver"));
        return false;
    }
    driver->comPort(port_);
    driver->status_.useChangeSignal(news_);
    if (!settings_.number.empty()) driver->scaleNo(RWCString(settings_.number));
    try {
        driver->initInstance();
    } catch (const KXScaleException& e) {
        // The link runs and keeps asking; the weight may come later.
        KXLogLine(0) << "scale " << name() << " on " << settings_.device << ": " << e.what() << "; still trying";
    } catch (const KXException& e) {
        // The line could not be opened: the driver has no link. Deleting it waits for nothing.
        if (state_ != ScaleState::Offline)
            KXLogLine(0) << "scale " << name() << ": " << e.what() << "; trying again every "
                         << secondsText(timing_.reopen);
        setState(ScaleState::Offline, reason::openFailure(settings_.device, e.what(), devicePresent()));
        return false;
    }
    driver_ = std::move(driver);
    serialAsked_ = serialKnown_ = false;
    serial_.clear();
    lastFresh_ = Clock::now();  // the staleness of the first weight counts from here
    line_ = kxFindSharedLine(kxLineName(kxSerialDevice(port_)));
    return true;
}

void ScaleRunner::closeDriver() {
    if (!driver_) return;
    for (int k = 0; k < ELineFaultKinds; ++k) faultBase_[static_cast<std::size_t>(k)] += driver_->status_.lineFaults(k);
    driver_.reset();
}

bool ScaleRunner::devicePresent() const {
    return !DeviceWatch::watchable(settings_.device) || DeviceWatch::exists(settings_.device);
}

ScaleRunner::Clock::duration ScaleRunner::patience() const {
    // A running command keeps the line busy (a tare waits for the scale to settle), so it
    // stretches the time a weight may take, up to the command's own limit.
    // On a line that many scales share, a weight comes once a round.
    if (running_) return running_->limit;
    return std::max<Clock::duration>(timing_.staleAfter,
                                     std::chrono::ceil<std::chrono::milliseconds>(timing_.staleRounds * lineRound_));
}

void ScaleRunner::setState(ScaleState state, const Reason& why) {
    if (state_ == state && reason_ == why) return;
    const bool first = !state_;
    const bool changed = state_ != state;
    state_ = state;
    reason_ = why;
    if (changed && (!first || state != ScaleState::Online))
        KXLogLine(0) << "scale " << name() << ": " << stateName(state) << (why.text.empty() ? "" : " (" + why.text + ")");
    else if (!changed)
        KXLogLine(0) << "scale " << name() << ": " << stateName(state) << ", now "
                     << (why.text.empty() ? std::string("without a reason") : why.text);
    if (state != ScaleState::Online) lastPosted_.reset();  // the next weight goes out at once
    if (changed && !first && state == ScaleState::Online && driver_) {
        // Back online: the scale on the line may be another one now. Its number is asked for
        // again, and the old one is no answer.
        serialAsked_ = serialKnown_ = false;
        serial_.clear();
        driver_->status_.dropSerialNo();
    }
    board_.postState(name(), state, why);
}

Reason ScaleRunner::driverReason() const {
    int code = 0;
    if (driver_->status_.error(code) && code >= EErrStatusFlag1 && code <= EErrScaleFatal) return reason::errorState(code);
    if (driver_->status_.scaleCalibrating()) return reason::calibrating();
    return reason::none();
}

bool ScaleRunner::takeTare(VTValueAndUnit& value, KXAbstractScale::diTaraT& kind) {
    if (!driver_->tare(value, kind)) return false;
    lastTare_ = value;
    lastTareKind_ = kind;
    return true;
}

WeightReading ScaleRunner::readingOf(const KXWeighSample& sample) {
    WeightReading reading;
    reading.value = sample.value;
    reading.stable = sample.stable;
    reading.seq = sample.sequence;
    reading.time = wallTime(sample.setAt);
    // The driver posts a tare only when it changed; while a request has dropped it (or the
    // scale refused one) the last one posted is still the scale's. Before any, it is zero.
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind = KXAbstractScale::ENoTara;
    takeTare(value, kind);
    reading.tare = lastTare_;
    reading.tareKind = lastTareKind_;
    if (reading.tare.unit().str().empty()) reading.tare.unit(reading.value.unit());
    reading.hasError = driver_->status_.error(reading.error);
    return reading;
}

void ScaleRunner::watch(Clock::time_point now) {
    if (!driver_) return;
    deviceGone_ = device_ && !device_->present();
    {
        const std::shared_ptr<KXSharedLine> line = line_.lock();
        lineRound_ = line ? line->roundTime() : std::chrono::microseconds(0);
    }
    // A calibration carried out on the scale shows as its calibration bit going off again.
    const bool calibrating = driver_->status_.scaleCalibrating();
    if (calibrating_ && !calibrating && registrar_) registrar_->calibrationSeen(name());
    calibrating_ = calibrating;
    if (deviceGone_) {
        setState(ScaleState::Offline, reason::deviceMissing(settings_.device));
        return;
    }
    for (int k = 0; k < ELineFaultKinds; ++k)
        metrics_.lineFaults[static_cast<std::size_t>(k)] = faultBase_[static_cast<std::size_t>(k)] + driver_->status_.lineFaults(k);
    KXWeighSample sample;
    const bool hasWeight = driver_->status_.weighSample(sample);
    if (hasWeight && sample.sequence > lastSequence_) {
        takeFresh(sample, now);
        return;
    }
    const Clock::duration patience = this->patience();
    // A scale that has dropped its weight and says why (an error state, a calibration) is
    // no-weight at once, with that reason; silence only after the patience has run out.
    const Reason why = hasWeight ? reason::none() : driverReason();
    if (why.code != "none")
        setState(ScaleState::NoWeight, why);
    else if (now - lastFresh_ > patience)
        setState(ScaleState::NoWeight, reason::noAnswer(std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
}

void ScaleRunner::takeFresh(const KXWeighSample& sample, Clock::time_point now) {
    metrics_.weightsRead.fetch_add(sample.sequence - lastSequence_, std::memory_order_relaxed);
    lastSequence_ = sample.sequence;
    lastFresh_ = sample.setAt;
    const WeightReading reading = readingOf(sample);
    setState(ScaleState::Online, driverReason());
    watchSerial();
    std::shared_ptr<const std::string> weight;
    if (!lastPosted_ || !reading.sameAs(*lastPosted_) || now - lastPostedAt_ >= heartbeat()) {
        lastPosted_ = reading;
        lastPostedAt_ = now;
        weight = std::make_shared<const std::string>(weightText(reading));
    }
    board_.postFresh(name(), reading, std::move(weight));
}

bool ScaleRunner::lookAtOnce() {
    // The runner's own changes (it drops the serial number, say) it looks at in its own round.
    if (std::this_thread::get_id() == runnerThread_.load()) return false;
    std::unique_lock<std::mutex> looking(lookMutex_, std::try_to_lock);
    if (!looking.owns_lock()) return false;  // the runner is looking: it looks again
    // Whatever is more than a fresh weight is the runner's: a state to change, a command, the
    // serial number to ask for, a calibration, the device to look at.
    if (!driver_ || running_ || deviceGone_ || state_ != ScaleState::Online || !serialKnown_) return false;
    if (device_ && !device_->present()) return false;  // gone: the runner takes the scale offline
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || !queue_.empty()) return false;
    }
    if (driver_->status_.scaleCalibrating() != calibrating_ || !(driverReason() == reason_)) return false;
    KXWeighSample sample;
    if (!driver_->status_.weighSample(sample) || sample.sequence <= lastSequence_) return false;
    for (int k = 0; k < ELineFaultKinds; ++k)
        metrics_.lineFaults[static_cast<std::size_t>(k)] = faultBase_[static_cast<std::size_t>(k)] + driver_->status_.lineFaults(k);
    takeFresh(sample, now);
    return true;
}

void ScaleRunner::watchSerial() {
    if (serialKnown_) return;
    if (!serialAsked_) {
        serialAsked_ = true;
        driver_->serialNoRq();
        return;
    }
    RWCString serial;
    if (!driver_->getSerialNo(serial) || serial.str().empty()) return;
    serialKnown_ = true;
    serial_ = serial.str();
    board_.postSerial(name(), serial_);
    if (registrar_) registrar_->serialSeen(name(), serial_);
}

namespace {
// An error state or a calibration that keeps a register from its weight.
ReplyCode codeOf(const Reason& why) { return why.code == "calibrating" ? ReplyCode::Calibrating : ReplyCode::ScaleError; }
}  // namespace

std::string ScaleRunner::registerRefusal(ReplyCode& code) const {
    code = ReplyCode::NoRecords;
    if (!registrar_) return "this gateway keeps no records ([GATEWAY/RECORDS] store is not set)";
    const std::string scale = "scale " + name();
    code = ReplyCode::NotOnline;
    if (!driver_ || state_ != ScaleState::Online)
        return scale + " is " + stateName(state_.value_or(ScaleState::Offline)) +
               (reason_.text.empty() ? "" : " (" + reason_.text + ")") + "; not registered";
    const Reason why = driverReason();
    code = codeOf(why);
    if (why.code != "none") return scale + ": " + why.text + "; not registered";
    code = ReplyCode::None;
    return "";
}

void ScaleRunner::finishRegister(const KXWeighSample& sample) {
    const WeightReading reading = readingOf(sample);
    const Reason why = driverReason();
    if (why.code != "none") return finish(codeOf(why), "scale " + name() + ": " + why.text + "; not registered");
    if (reading.hasError && reading.error != EErrCommandFailed)
        return finish(ReplyCode::ScaleError, "the weight came with error state " + std::to_string(reading.error) + " (" +
                      kxDriverErrorMeaning(reading.error) + "); not registered");
    nlohmann::json record;
    std::string failure;
    if (!registrar_->registerWeight(name(), serial_, reading, record, failure))
        return finish(ReplyCode::StoreFailed, failure + "; not registered");
    finish(ReplyCode::None, "", {{"record", record}});
}

void ScaleRunner::startNext(Clock::time_point now) {
    Queued next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        metrics_.queueDepth = static_cast<int>(queue_.size());
    }
    const char* op = opName(next.command.op);
    ReplyCode code = ReplyCode::None;
    const std::string refusal = next.command.op == Op::Register ? registerRefusal(code) : "";
    if (!refusal.empty()) {
        KXLogLine(0) << "scale " << name() << ": register refused: " << refusal;
        next.reply(replyJson(next.command.id, op, code, refusal));
        return;
    }
    if (!driver_ || state_ != ScaleState::Online) {
        metrics_.countCommand(op, "refused", -1);
        next.reply(replyJson(next.command.id, op, ReplyCode::NotOnline,
                             "scale " + name() + " is " + stateName(state_.value_or(ScaleState::Offline))));
        return;
    }
    KXLogLine(1000) << "scale " << name() << ": command " << op;
    const std::chrono::milliseconds limit = commandTimeout();
    running_.emplace(Running{next.command, std::move(next.reply), now + limit, limit, now, lastSequence_,
                             KXRequestWatch(driver_->status_)});
    try {
        switch (running_->command.op) {
        case Op::Tare: driver_->tareRq(); break;
        case Op::ClearTare: driver_->tareRq(VTValueAndUnit(0)); break;  // a zero tare is the interface's "clear"
        case Op::PresetTare: driver_->tareRq(running_->command.value); break;
        case Op::Zero: driver_->zeroRq(); break;
        case Op::WeighStable:
        case Op::Register: driver_->weighRq(); break;
        }
    } catch (const KXException& e) {
        finish(ReplyCode::Refused, std::string("the driver refused the request: ") + e.what());
    }
}

void ScaleRunner::checkRunning(Clock::time_point now) {
    Running& r = *running_;
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind = KXAbstractScale::ENoTara;
    switch (r.command.op) {
    case Op::Tare:
    case Op::ClearTare:
    case Op::PresetTare:
        if (takeTare(value, kind)) {
            finish(ReplyCode::None, "", {{"tare", tareJson(value, kind)}});
            return;
        }
        break;
    case Op::Zero:
        if (driver_->zero()) {
            finish(ReplyCode::None, "");
            return;
        }
        break;
    case Op::WeighStable: {
        // The first weight after the request may come from the exchange already on the line; the
        // second was asked for after it.
        KXWeighSample s;
        if (driver_->status_.weighSample(s) && s.sequence >= r.seenSequence + 2 && s.stable) {
            finish(ReplyCode::None, "", {{"weight", weightJson(readingOf(s))}});
            return;
        }
        break;
    }
    case Op::Register: {
        // The record names the scale by its serial number: read after every (re)opening, it may
        // still be on its way.
        KXWeighSample s;
        if (serialKnown_ && driver_->status_.weighSample(s) && s.sequence >= r.seenSequence + 2 && s.stable) {
            finishRegister(s);
            return;
        }
        break;
    }
    }
    // Nothing is stored until the stable weight is there: a register that ends otherwise is
    // certainly not done.
    const bool registering = r.command.op == Op::Register;
    int code = 0;
    if (r.watch.commandFailed(code)) {
        finish(ReplyCode::Refused, "the scale did not carry it out (error state " + std::to_string(code) + ": " + kxDriverErrorMeaning(code) + ")");
        return;
    }
    if (state_ == ScaleState::Offline) {
        finish(ReplyCode::WentOffline, "scale " + name() + " went offline" + (registering ? "; not registered" : ""), nlohmann::json::object(),
               registering ? kOutcomeNotDone : kOutcomeUnknown);
        return;
    }
    if (now >= r.deadline && registering)
        finish(serialKnown_ ? ReplyCode::NoStableWeight : ReplyCode::NoSerial,
               (serialKnown_ ? "no stable weight within " : "the scale's serial number did not come within ") +
               secondsText(r.limit) + "; not registered");
    else if (now >= r.deadline)
        finish(ReplyCode::Timeout, "no result within " + secondsText(r.limit), nlohmann::json::object(), kOutcomeUnknown);
}

void ScaleRunner::finish(ReplyCode code, const std::string& error, nlohmann::json result, const char* outcome) {
    Running r = std::move(*running_);
    running_.reset();
    // The command's own exchanges kept the line busy and show that it lives: the time a weight
    // may take counts again from here, not from the last weight before the command.
    lastFresh_ = Clock::now();
    metrics_.countCommand(opName(r.command.op), error.empty() ? "ok" : "failed",
                          std::chrono::duration<double>(Clock::now() - r.started).count());
    nlohmann::json reply = replyJson(r.command.id, opName(r.command.op), code, error, outcome);
    for (auto it = result.begin(); it != result.end(); ++it) reply[it.key()] = it.value();
    if (!error.empty()) KXLogLine(0) << "scale " << name() << ": " << opName(r.command.op) << " failed: " << error;
    r.reply(reply);
}

}  // namespace scaled
