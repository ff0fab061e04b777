/*
 * Runs a Prometheus server as a child process and has promtool judge a metrics text. The
 * constructor writes the configuration, starts the process and polls it until it is ready, so a
 * finished object can be queried at once. Queries go over HTTP to the port chosen at construction,
 * and the log is the file that the child's output goes to. Both programs have fixed paths, which a
 * test can check with available() before it builds anything.
 */
#include "prometheus.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace gatewaytest {

namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

bool executable(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && (st.st_mode & S_IXUSR);
}

}  // namespace

bool Prometheus::available() { return executable(kPrometheus) && executable(kPromtool); }

// `dir` is kept by reference for log(), so the folder must outlive this object.
Prometheus::Prometheus(const TempDir& dir, int targetPort) : dir_(dir), port_(kxtest::freeLoopbackPort()) {
    dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                                "scrape_configs:\n  - job_name: scaled\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" + std::to_string(targetPort) + "']\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kPrometheus, "--config.file=" + dir.file("prometheus.yml"),
                                 "--storage.tsdb.path=" + dir.file("prometheus-data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        dir.file("prometheus.log"));
    httplib::Client http("127.0.0.1", port_);
    // 600 tries with 50 ms between them give at least 30 s; a process that has already ended stops
    // the wait early.
    for (int i = 0; i < 600; ++i) {
        auto res = http.Get("/-/ready");
        if (res && res->status == 200) return;
        if (!process_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // process_ is already set here, so unwinding destroys it and ends the child although
    // ~Prometheus does not run.
    throw std::runtime_error("prometheus did not become ready: " + log());
}

Prometheus::~Prometheus() = default;

nlohmann::json Prometheus::query(const std::string& expression) {
    httplib::Client http("127.0.0.1", port_);
    // PromQL uses braces, quotes and plus signs, which would not survive in a URL unencoded.
    auto res = http.Get(("/api/v1/query?query=" + httplib::detail::encode_query_param(expression)).c_str());
    if (!res || res->status != 200) return nlohmann::json::array();
    // Parsed without exceptions: a body that is not JSON gives a discarded value, which fails
    // is_object() and ends as the empty array.
    const nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object() || j.value("status", "") != "success") return nlohmann::json::array();
    return j["data"]["result"];
}

std::string Prometheus::log() const { return readFile(dir_.file("prometheus.log")); }

std::string promtoolCheck(const TempDir& dir, const std::string& text) {
    dir.write("metrics.txt", text);
    const std::string out = dir.file("promtool.out");
    const std::string command = std::string(kPromtool) + " check metrics < " + dir.file("metrics.txt") + " > " + out + " 2>&1";
    const int rc = std::system(command.c_str());
    const std::string said = readFile(out);
    // Output alone fails the text even when the status is 0; the file holds both streams because
    // of 2>&1.
    return rc == 0 && said.empty() ? "" : "promtool: exit " + std::to_string(rc) + ": " + said;
}

}  // namespace gatewaytest
