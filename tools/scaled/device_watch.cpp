/*
 * Polls device paths with stat() on its own thread and notifies a device's signal when its path
 * appears or vanishes. The list holds weak pointers, so a device is watched for as long as
 * somebody keeps the pointer that watch() returned, and a later look drops the expired entry.
 */
#include "device_watch.h"

#include <sys/stat.h>

#include <algorithm>

namespace scaled {

DeviceWatch::Device::Device(std::string path, std::shared_ptr<KXChangeSignal> tell)
    : path_(std::move(path)), tell_(std::move(tell)) {}

DeviceWatch::DeviceWatch(std::chrono::milliseconds period) : period_(period) {
    thread_ = std::thread([this] { run(); });
}

DeviceWatch::~DeviceWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the thread cannot miss it between testing stop_ and going to
        // sleep.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool DeviceWatch::exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::shared_ptr<const DeviceWatch::Device> DeviceWatch::watch(const std::string& path,
                                                             std::shared_ptr<KXChangeSignal> tell) {
    auto device = std::make_shared<Device>(path, std::move(tell));
    // Filled in before the thread can see the device, so its first look notifies only on a real
    // change.
    device->present_.store(exists(path), std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(device);
    return device;
}

void DeviceWatch::lookOnce() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [](const std::weak_ptr<Device>& d) { return d.expired(); }),
                       devices_.end());
        for (const std::weak_ptr<Device>& d : devices_)
            if (std::shared_ptr<Device> held = d.lock()) devices.push_back(std::move(held));
    }
    // The mutex is free by now, so a slow stat() does not hold up watch().
    for (const std::shared_ptr<Device>& d : devices) {
        const bool present = exists(d->path_);
        if (d->present_.exchange(present, std::memory_order_acq_rel) != present && d->tell_) d->tell_->notify();
    }
}

void DeviceWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, period_, [this] { return stop_; })) return;
        // lookOnce() takes the same mutex, which is not recursive.
        lock.unlock();
        lookOnce();
        lock.lock();
    }
}

}  // namespace scaled
