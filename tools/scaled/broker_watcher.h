// What the MQTT publisher tells a part that needs to know whether its QoS 1 messages arrived (the
// records' courier): the connection's ups and downs and the broker's acknowledgements. Called on
// the publisher's network thread, never under its lock; the watcher may publish from there.
#ifndef SCALED_BROKER_WATCHER_H
#define SCALED_BROKER_WATCHER_H

namespace scaled {

class BrokerWatcher {
public:
    virtual ~BrokerWatcher() = default;
    virtual void brokerUp() = 0;
    virtual void brokerDown() = 0;
    // The broker took (accepted) or refused the QoS 1 publish with message id `mid`.
    virtual void acknowledged(int mid, bool accepted) = 0;
};

}  // namespace scaled

#endif
