// A real headless Chromium that the test drives through its DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages separated by NUL bytes on descriptors 3 and 4), so
// that the page can be read while it stays open and follows the event stream.
#ifndef GATEWAY_TESTS_DEVTOOLS_H
#define GATEWAY_TESTS_DEVTOOLS_H

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway_support.h"

namespace gatewaytest {

class Browser {
public:
    static bool available();
    Browser(const TempDir& dir, const std::string& url);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The value of a JavaScript expression in the page, as JSON.
    nlohmann::json evaluate(const std::string& expression);
    // The window the page is laid out in, as a screen of that size (a phone when `mobile`).
    void setViewport(int width, int height, bool mobile = false);
    // Loads the page anew, as the reload button does.
    void reload();
    // A PNG of the page as it shows now.
    std::string screenshot();

private:
    nlohmann::json call(const std::string& method, const nlohmann::json& params, bool inPage);
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string session_;
    std::string buffer_;
    std::unique_ptr<Process> process_;
};

}  // namespace gatewaytest

#endif
