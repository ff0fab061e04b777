/*
 * Drives a headless Chromium over two pipes, with JSON messages that each end in a NUL byte. The
 * constructor starts the browser, polls until it has a page and attaches to it; the session id
 * from there addresses that page in later calls. Apart from the closing message, requests go
 * through call(), which numbers one, writes it and reads until the reply with that number comes,
 * dropping what else arrives. Bytes read past a reply stay in buffer_ for the next call, so calls
 * must follow one another and not overlap.
 */
#include "devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gatewaytest {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::chrono::seconds kGuard(60);

// Collects six bits a character and gives out a byte whenever eight are there. For "TWFu" the
// values are 19, 22, 5 and 46: the second character completes "M", the third "a" and the fourth
// "n". Characters outside the alphabet, "=" among them, are skipped, and bits left over at the end
// are dropped.
std::string base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    std::uint32_t value = 0;  // never more than 14 bits in use
    for (char c : in) {
        const std::size_t v = chars.find(c);
        if (v == std::string::npos) continue;
        value = ((value << 6) | static_cast<std::uint32_t>(v)) & 0x3FFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

bool Browser::available() { return ::access(kChromium, X_OK) == 0; }

Browser::Browser(const TempDir& dir, const std::string& url) {
    int to[2], from[2];
    // O_CLOEXEC keeps the test's own ends out of the started browser. A stray copy of a writing
    // end would hide the browser's exit from read() in call().
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The child gets the reading end of `to` as 3 and the writing end of `from` as 4.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-extensions", "--disable-background-networking", "--user-data-dir=" + dir.file("chromium"),
                                 "--window-size=1100,640", "--remote-debugging-pipe", url},
        dir.file("chromium.log"), std::vector<int>{to[0], from[1]});
    ::close(to[0]);
    ::close(from[1]);
    toBrowser_ = to[1];
    fromBrowser_ = from[0];
    // The page target that the URL opened.
    nlohmann::json page;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (page.is_null()) {
        // Named: a range-for over a member of the temporary would outlive the temporary.
        const nlohmann::json targets = call("Target.getTargets", nlohmann::json::object(), false);
        for (const auto& t : targets["targetInfos"])
            if (t.value("type", "") == "page") page = t;
        if (page.is_null()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("chromium opened no page");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // With `flatten`, messages for the page travel on the same pipe and carry a sessionId, which
    // call() adds when `inPage` is set.
    session_ = call("Target.attachToTarget", {{"targetId", page["targetId"]}, {"flatten", true}}, false)["sessionId"];
}

// The closing message is sent without waiting for a reply; a browser that has not ended after ten
// seconds is ended through its process.
Browser::~Browser() {
    try {
        nlohmann::json m{{"id", nextId_++}, {"method", "Browser.close"}};
        const std::string text = m.dump() + std::string(1, '\0');
        (void)!::write(toBrowser_, text.data(), text.size());
    } catch (...) {
    }
    int status = 0;
    if (!process_->wait(std::chrono::seconds(10), status)) process_->end();
    ::close(toBrowser_);
    ::close(fromBrowser_);
}

nlohmann::json Browser::call(const std::string& method, const nlohmann::json& params, bool inPage) {
    const int id = nextId_++;
    nlohmann::json m{{"id", id}, {"method", method}, {"params", params}};
    if (inPage) m["sessionId"] = session_;
    const std::string text = m.dump() + std::string(1, '\0');
    if (::write(toBrowser_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to chromium");
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
        std::size_t end;
        // One read can bring several messages or part of one, so the complete ones are taken out
        // before waiting for more.
        while ((end = buffer_.find('\0')) != std::string::npos) {
            nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            // Events carry no id and count as 0 here; ids start at 1, so an event cannot pass for
            // a reply. Text that does not parse is no object and is dropped too.
            if (reply.is_object() && reply.value("id", 0) == id) {
                if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
                return reply["result"];
            }
        }
        // The time left is worked out anew each round, so a steady flow of events does not extend
        // the 60 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("chromium did not answer " + method);
        pollfd p{fromBrowser_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("chromium closed its pipe");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json Browser::evaluate(const std::string& expression) {
    // The page may still be on its way from the blank start page to the gateway's (or reloading):
    // an evaluation that the navigation cut off is made again on the new page, within the guard.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
        try {
            const nlohmann::json r =
                call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true);
            // An expression that gives undefined has no "value" in the reply and comes back as
            // JSON null.
            return r["result"].value("value", nlohmann::json());
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            const bool navigating = what.find("Execution context was destroyed") != std::string::npos ||
                                    what.find("Cannot find default execution context") != std::string::npos;
            if (!navigating || std::chrono::steady_clock::now() > deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Browser::setViewport(int width, int height, bool mobile) {
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}}, true);
    // The page lays itself out again on resize; one frame later what is drawn is the new layout.
    evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
}

// Returns at the browser's reply, not when the page has loaded; an evaluate() that follows copes
// with the change of page.
void Browser::reload() { call("Page.reload", {{"ignoreCache", true}}, true); }

std::string Browser::screenshot() {
    return base64Decode(call("Page.captureScreenshot", {{"format", "png"}}, true)["data"].get<std::string>());
}

}  // namespace gatewaytest
