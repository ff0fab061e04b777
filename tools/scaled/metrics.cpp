/*
 * Counts commands, their durations and HTTP answers, and turns these and the other metrics into
 * one text on request. Counting threads touch either a relaxed atomic or a map behind a short
 * lock, and the rendering side takes copies through counts(), commands() and httpRequests(), so no
 * lock is held while text is built. metricsText() walks the scales once per family, and passes
 * each value through Text and number(). The values are read one after another, so one text is not
 * a snapshot of a single moment.
 */
#include "metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace scaled {

namespace {

// Compared as text with stateName(); a state whose word is missing here would show 0 on every
// status sample.
const char* const kStatusWords[] = {"online", "no-weight", "offline"};
// Must hold each code that a status reason can carry: one that is not listed shows as 0 on all the
// samples, with no error.
const char* const kReasonCodes[] = {"none",        "starting",       "error-1",     "error-2",
                                    "error-3",     "calibrating",    "no-answer",   "device-missing",
                                    "device-busy", "cannot-open",    "driver-failed", "stopping"};

// NaN and the infinities are spelled out because printf would write them as nan and inf.
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char text[64];
    // As short as reads back the same double: 0.05, not 0.050000000000000003.
    for (int digits = 6; digits <= 17; ++digits) {
        // Six digits do for 0.05, but 1234567 would come out as 1.23457e+06, which reads back as
        // 1234570, so the loop goes on to seven. Seventeen digits are enough for any double.
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// Collects the text in call order: family() comes before the samples of its name, and those stay
// together as the format wants.
class Text {
public:
    void family(const char* name, const char* type, const char* help) {
        out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    // The labels are written as given, so the caller must already have escaped their values; an
    // empty string leaves out the braces.
    void sample(const std::string& name, const std::string& labels, double value) {
        out_ << name;
        if (!labels.empty()) out_ << "{" << labels << "}";
        out_ << " " << number(value) << "\n";
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

std::string scaleLabel(const ScaleView& s) { return "scale=\"" + labelValue(s.name) + "\""; }

}  // namespace

constexpr std::array<double, 10> Histogram::kBounds;

// Bounds are inclusive: 0.1 s lands in the 0.1 slot, 0.3 s in the 0.5 slot, and 31 s passes all
// ten bounds into the extra last slot.
void Histogram::observe(double seconds) {
    std::size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole microseconds, so an integer add is enough: 0.0123456 s adds 12346.
    // A negative duration adds nothing, as the unsigned sum could not take it.
    sumMicros_.fetch_add(static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * 1e6)), std::memory_order_relaxed);
}

std::array<std::uint64_t, Histogram::kBounds.size() + 1> Histogram::counts() const {
    std::array<std::uint64_t, kBounds.size() + 1> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
    return out;
}

void ScaleMetrics::countCommand(const std::string& op, const std::string& outcome, double seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A pair seen for the first time starts from zero, so its first count gives 1.
        ++commands_[{op, outcome}];
    }
    // Outside the lock, since the histogram has its own atomics. Commands without a duration are
    // counted above but not here, so the histogram's count can be lower than the commands' total.
    if (seconds >= 0) commandSeconds.observe(seconds);
}

std::map<std::pair<std::string, std::string>, std::uint64_t> ScaleMetrics::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void GatewayMetrics::countHttp(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++http_[code];
}

std::map<int, std::uint64_t> GatewayMetrics::httpRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return http_;
}

// A quote or backslash gets a backslash in front and is then copied itself; a line feed is
// replaced by a backslash and the letter n, since a raw one would end the sample line.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Each view's metrics pointer must be set and outlive the call; it is dereferenced unchecked.
std::string metricsText(const std::vector<ScaleView>& scales, const GatewayMetrics& g) {
    Text t;
    t.family("scaled_weights_read_total", "counter", "Fresh weights the driver read.");
    for (const ScaleView& s : scales) t.sample("scaled_weights_read_total", scaleLabel(s), static_cast<double>(s.metrics->weightsRead.load()));

    t.family("scaled_line_faults_total", "counter", "Faults on the scale's line, by kind.");
    for (const ScaleView& s : scales)
        for (int k = 0; k < ELineFaultKinds; ++k)
            t.sample("scaled_line_faults_total", scaleLabel(s) + ",kind=\"" + kxLineFaultName(k) + "\"",
                     static_cast<double>(s.metrics->lineFaults[static_cast<std::size_t>(k)].load()));

    t.family("scaled_scale_status", "gauge", "1 for the scale's current status word, 0 for the others.");
    for (const ScaleView& s : scales)
        for (const char* w : kStatusWords)
            t.sample("scaled_scale_status", scaleLabel(s) + ",status=\"" + w + "\"", std::string(stateName(s.status.state)) == w ? 1 : 0);

    t.family("scaled_scale_reason", "gauge", "1 for the reason code beside the scale's status, 0 for the others.");
    for (const ScaleView& s : scales)
        for (const char* c : kReasonCodes)
            t.sample("scaled_scale_reason", scaleLabel(s) + ",code=\"" + c + "\"", s.status.reason.code == c ? 1 : 0);

    t.family("scaled_weight_age_seconds", "gauge", "Age of the newest weight the driver has read.");
    // A scale without an age gets no sample, as a 0 would read as a weight just taken.
    for (const ScaleView& s : scales)
        if (s.weightAgeSeconds) t.sample("scaled_weight_age_seconds", scaleLabel(s), *s.weightAgeSeconds);

    t.family("scaled_commands_total", "counter", "Commands by op and outcome (ok, failed, refused).");
    for (const ScaleView& s : scales)
        for (const auto& c : s.metrics->commands())
            t.sample("scaled_commands_total",
                     scaleLabel(s) + ",op=\"" + labelValue(c.first.first) + "\",outcome=\"" + labelValue(c.first.second) + "\"",
                     static_cast<double>(c.second));

    t.family("scaled_command_duration_seconds", "histogram", "Time from a command's start to its outcome.");
    for (const ScaleView& s : scales) {
        const auto counts = s.metrics->commandSeconds.counts();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
            // The format wants each bucket to include the smaller ones: slots of 2, 0 and 1 are
            // written as 2, 2 and 3.
            cumulative += counts[i];
            t.sample("scaled_command_duration_seconds_bucket", scaleLabel(s) + ",le=\"" + number(Histogram::kBounds[i]) + "\"",
                     static_cast<double>(cumulative));
        }
        cumulative += counts.back();
        t.sample("scaled_command_duration_seconds_bucket", scaleLabel(s) + ",le=\"+Inf\"", static_cast<double>(cumulative));
        t.sample("scaled_command_duration_seconds_sum", scaleLabel(s), s.metrics->commandSeconds.sum());
        // Taken from the same copy as the buckets, so the count equals the +Inf bucket even if a
        // command ends meanwhile.
        t.sample("scaled_command_duration_seconds_count", scaleLabel(s), static_cast<double>(cumulative));
    }

    t.family("scaled_command_queue_depth", "gauge", "Commands waiting for the scale.");
    for (const ScaleView& s : scales) t.sample("scaled_command_queue_depth", scaleLabel(s), s.metrics->queueDepth.load());

    t.family("scaled_broker_connected", "gauge", "1 while the connection to the MQTT broker is up.");
    t.sample("scaled_broker_connected", "", g.brokerConnected ? 1 : 0);
    t.family("scaled_broker_reconnects_total", "counter", "Connections to the broker made again after one was lost.");
    t.sample("scaled_broker_reconnects_total", "", static_cast<double>(g.reconnects.load()));
    t.family("scaled_weights_unpublished_total", "counter", "Weights dropped while the broker was away.");
    t.sample("scaled_weights_unpublished_total", "", static_cast<double>(g.weightsUnpublished.load()));
    t.family("scaled_http_requests_total", "counter", "HTTP requests by the status code of their answer.");
    for (const auto& c : g.httpRequests())
        t.sample("scaled_http_requests_total", "code=\"" + std::to_string(c.first) + "\"", static_cast<double>(c.second));
    t.family("scaled_event_streams", "gauge", "Server-sent event streams open now.");
    t.sample("scaled_event_streams", "", g.eventStreams.load());
    t.family("scaled_event_streams_opened_total", "counter", "Server-sent event streams opened.");
    t.sample("scaled_event_streams_opened_total", "", static_cast<double>(g.eventStreamsOpened.load()));
    // A negative value leaves out the whole family, HELP and TYPE too, while 0 is shown: an empty
    // store is not the same as none.
    if (g.recordsPending >= 0) {
        t.family("scaled_records_pending", "gauge", "Registered weights not yet taken by the broker.");
        t.sample("scaled_records_pending", "", static_cast<double>(g.recordsPending.load()));
    }
    return t.str();
}

}  // namespace scaled
