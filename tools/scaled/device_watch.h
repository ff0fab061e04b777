// Whether the scales' device paths are there. One thread looks at all of them (a stat each) every
// 200 ms and tells a scale's runner when its device has gone or come back: an unplugged adapter is
// noticed as soon as when each runner looked for itself, without every runner waking five times a
// second to do so (while weights flow, the drivers' threads post them and the runners sleep).
// A network line (tcp://, rfc2217://) has no path to look at and is not watched.
#ifndef SCALED_DEVICE_WATCH_H
#define SCALED_DEVICE_WATCH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxdrvsta.h"

namespace scaled {

class DeviceWatch {
public:
    // One watched path.
    class Device {
    public:
        Device(std::string path, std::shared_ptr<KXChangeSignal> tell);
        // As the last look found it (the first look is made by watch()).
        bool present() const { return present_.load(std::memory_order_acquire); }
        const std::string& path() const { return path_; }

    private:
        friend class DeviceWatch;
        const std::string path_;
        const std::shared_ptr<KXChangeSignal> tell_;
        std::atomic<bool> present_{true};
    };

    // Starts the thread, which looks every `period`.
    explicit DeviceWatch(std::chrono::milliseconds period = std::chrono::milliseconds(200));
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    ~DeviceWatch();

    // Whether `device` names a path to watch: a local device, not a network line.
    static bool watchable(const std::string& device) { return !device.empty() && device[0] == '/'; }
    // Whether the path is there now (one stat).
    static bool exists(const std::string& path);
    // Watches `path` from now on, until the device returned is let go; `tell` is notified each
    // time its presence changes.
    std::shared_ptr<const Device> watch(const std::string& path, std::shared_ptr<KXChangeSignal> tell);
    // One look at every watched path, as the thread takes one every period.
    void lookOnce();

private:
    void run();

    const std::chrono::milliseconds period_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<std::weak_ptr<Device>> devices_;
    std::thread thread_;
};

}  // namespace scaled

#endif
