// What GET /metrics tells, in the Prometheus text format 0.0.4: counters and gauges that the
// runners, the MQTT publisher and the HTTP server keep as they go (cheap, lock-free where hot),
// and the text made from them and the board's picture when someone asks.
//
// Per scale (label scale="NAME"):
//   scaled_weights_read_total                fresh weights the driver read
//   scaled_line_faults_total{kind}           bad-check, no-reply, cut-frame, echo-mismatch
//   scaled_scale_status{status}              1 for the current status word, 0 for the others
//   scaled_scale_reason{code}                1 for the current reason code, 0 for the others
//   scaled_weight_age_seconds                age of the newest weight (absent before the first)
//   scaled_commands_total{op,outcome}        outcome ok, failed (the scale did not carry it out)
//                                            or refused (never reached the scale)
//   scaled_command_duration_seconds          histogram of the commands carried out to an outcome
//   scaled_command_queue_depth               commands waiting
// The gateway:
//   scaled_broker_connected                  1 while the broker connection is up
//   scaled_broker_reconnects_total           connections made again after one was lost
//   scaled_weights_unpublished_total         weights dropped while the broker was away
//   scaled_http_requests_total{code}         HTTP answers by status code
//   scaled_event_streams                     event streams open now
//   scaled_event_streams_opened_total        event streams opened
//   scaled_records_pending                   registered weights not yet taken by the broker
//                                            (with a records store only)
#ifndef SCALED_METRICS_H
#define SCALED_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kxdrvsta.h"
#include "scale_status.h"

namespace scaled {

// A Prometheus histogram with fixed bounds (seconds); observe() from any thread.
class Histogram {
public:
    static constexpr std::array<double, 10> kBounds{0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30};
    void observe(double seconds);
    // Counts per bound, not yet cumulative; the last one is above every bound.
    std::array<std::uint64_t, kBounds.size() + 1> counts() const;
    double sum() const { return static_cast<double>(sumMicros_.load()) / 1e6; }

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> counts_{};
    std::atomic<std::uint64_t> sumMicros_{0};
};

struct ScaleMetrics {
    std::atomic<std::uint64_t> weightsRead{0};
    std::array<std::atomic<std::uint64_t>, ELineFaultKinds> lineFaults{};
    std::atomic<int> queueDepth{0};
    Histogram commandSeconds;

    // `outcome`: "ok", "failed" or "refused"; `seconds` < 0: not carried out, no duration.
    void countCommand(const std::string& op, const std::string& outcome, double seconds);
    std::map<std::pair<std::string, std::string>, std::uint64_t> commands() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> commands_;  // (op, outcome)
};

struct GatewayMetrics {
    std::atomic<bool> brokerConnected{false};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> weightsUnpublished{0};
    std::atomic<int> eventStreams{0};
    std::atomic<std::uint64_t> eventStreamsOpened{0};
    std::atomic<long long> recordsPending{-1};  // < 0: no records store
    void countHttp(int code);
    std::map<int, std::uint64_t> httpRequests() const;

private:
    mutable std::mutex mutex_;
    std::map<int, std::uint64_t> http_;
};

// One scale as the metrics text shows it.
struct ScaleView {
    std::string name;
    ScaleStatus status;
    std::optional<double> weightAgeSeconds;
    const ScaleMetrics* metrics = nullptr;
};

// The whole text, every family with its HELP and TYPE.
std::string metricsText(const std::vector<ScaleView>& scales, const GatewayMetrics& gateway);

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text);

}  // namespace scaled

#endif
