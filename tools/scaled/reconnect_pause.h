// How long the gateway waits before it tries the broker again.
#ifndef SCALED_RECONNECT_PAUSE_H
#define SCALED_RECONNECT_PAUSE_H

#include <algorithm>
#include <chrono>

namespace scaled {

constexpr std::chrono::milliseconds kFirstReconnectPause(500);
constexpr std::chrono::milliseconds kLongestReconnectPause(10000);

// The pause after one of `paused`: twice as long, up to the longest. A try made at once (a pause of
// 0, as after a broker that wants MQTT 3.1.1) is followed by the first pause, not by another try
// at once: a broker that then refuses again, or is gone, is not hammered.
inline std::chrono::milliseconds nextReconnectPause(std::chrono::milliseconds paused) {
    return std::max(kFirstReconnectPause, std::min(paused * 2, kLongestReconnectPause));
}

}  // namespace scaled

#endif
