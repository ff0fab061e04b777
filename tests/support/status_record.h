// What a driver posted into its status, set by set and drop by drop in order, changed or not:
// the tests observe posts here instead of the status's trace lines. Attached for the object's
// lifetime.
#ifndef XBPI_TESTS_STATUS_RECORD_H
#define XBPI_TESTS_STATUS_RECORD_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kxdrvsta.h"

namespace xbpitest {

class StatusRecord {
public:
    struct Post {
        int state;  // an EDriverStates, or KXStatusRecorder::kCalibrationRecord
        bool set;   // false: dropped
        bool operator==(const Post& o) const { return state == o.state && set == o.set; }
    };

    explicit StatusRecord(KXScaleDriverStatus& status) : status_(status), recorder_(std::make_shared<Recorder>()) {
        status_.recordPosts(recorder_);
    }
    ~StatusRecord() { status_.recordPosts(nullptr); }
    StatusRecord(const StatusRecord&) = delete;
    StatusRecord& operator=(const StatusRecord&) = delete;

    std::vector<Post> posts() const {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        return recorder_->posts;
    }
    // How often `state` was set.
    std::size_t sets(int state) const { return count([&](const Post& p) { return p.set && p.state == state; }); }
    // How often `state` was dropped.
    std::size_t drops(int state) const { return count([&](const Post& p) { return !p.set && p.state == state; }); }
    // How often any state was dropped.
    std::size_t drops() const { return count([](const Post& p) { return !p.set; }); }
    void clear() {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        recorder_->posts.clear();
    }

private:
    struct Recorder : KXStatusRecorder {
        void posted(int state, bool set) override {
            std::lock_guard<std::mutex> lock(mutex);
            posts.push_back(Post{state, set});
        }
        std::mutex mutex;
        std::vector<Post> posts;
    };
    template <class Match>
    std::size_t count(Match match) const {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        std::size_t n = 0;
        for (const Post& p : recorder_->posts)
            if (match(p)) ++n;
        return n;
    }

    KXScaleDriverStatus& status_;
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace xbpitest

#endif
