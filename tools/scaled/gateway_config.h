// The gateway's configuration, read through the host's configuration lookup (kxrsc.h) from the
// file named by --config:
//
//     [GATEWAY/MQTT]   url, id, prefix, username, password, heartbeat, command-timeout, cafile,
//                      certfile, keyfile
//     [GATEWAY/HTTP]   listen, token, hosts
//     [GATEWAY/RECORDS] store, key
//     [SCALE/NAME]     device, number, rs485        (one block per scale)
//
// [GATEWAY/OPCUA] (listen, manufacturer, username, password, pki) and the keys manufacturer,
// max and interval of [SCALE/NAME] are known here and read by scaled-opcua (docs/opcua.md).
//
// docs/gateway.md describes every key. A block or key the gateway does not know (a typing
// error would otherwise be a silent default) and a value it cannot use are errors that stop the
// start, each named with its line; an unknown name comes with the nearest known one. The host's
// and the driver's own blocks ([HOST/…], [DRIVERS/…], [ZEVO/…]) may stand in the same file.
#ifndef SCALED_GATEWAY_CONFIG_H
#define SCALED_GATEWAY_CONFIG_H

#include <string>
#include <vector>

namespace scaled {

// One broker of the url's list.
struct BrokerAddress {
    std::string url;     // as configured, for messages
    bool tls = false;    // mqtts://
    std::string host = "127.0.0.1";
    int port = 1883;
    bool operator==(const BrokerAddress& o) const { return url == o.url && tls == o.tls && host == o.host && port == o.port; }
    bool operator!=(const BrokerAddress& o) const { return !(*this == o); }
};

struct MqttSettings {
    // Tried in this order, one after the other when a connection is lost or refused; all of one
    // scheme, so `tls` and the TLS files hold for each.
    std::vector<BrokerAddress> brokers{BrokerAddress{"mqtt://127.0.0.1:1883"}};
    bool tls = false;    // mqtts://
    std::string cafile, certfile, keyfile;
    std::string id;      // gateway id: the host name unless configured
    std::string prefix = "scales";
    std::string username, password;
    long heartbeatSeconds = 5;
    long commandTimeoutSeconds = 15;  // a command's time to begin, and then to be confirmed
};

struct HttpSettings {
    bool enabled = false;  // listen is empty: no page and no API
    std::string host;
    int port = 0;          // 0: any free port (reported in the log)
    std::string token;
    std::vector<std::string> hosts;  // more names of this gateway for the Host check, lower case
};

struct RecordsSettings {
    std::string store;  // "": no registered weights
    std::string key;    // "": records are not signed
};

struct ScaleSettings {
    std::string name;
    std::string device;
    std::string number;  // "" when the scale has no number on its line
    bool rs485 = false;
};

struct GatewaySettings {
    MqttSettings mqtt;
    HttpSettings http;
    RecordsSettings records;
    std::vector<ScaleSettings> scales;
};

// Reads the loaded configuration. Returns false with one line per problem in `problems`.
bool readGatewaySettings(GatewaySettings& out, std::vector<std::string>& problems);

// The known name nearest to `name` (edit distance, case ignored): the hint for a typing error.
std::string nearestName(const std::string& name, const std::vector<std::string>& known);
std::size_t editDistance(const std::string& a, const std::string& b);

// A name that can stand as one MQTT topic level and in a URL path: letters, digits, '-', '_',
// '.', at most 64 characters, not empty, not "." or "..".
bool isTopicName(const std::string& name);

// "mqtt://host[:port]" or "mqtts://host[:port]"; false with the reason in `error`.
bool parseBrokerUrl(const std::string& url, BrokerAddress& out, std::string& error);
// The url key: one broker or several apart by commas or spaces, in the order they are tried
// ("mqtt://a.plant, mqtt://b.plant:1884"), into out.brokers and out.tls. False with one reason
// per problem in `errors`: a url that cannot be read, the same broker twice, mqtt:// and mqtts://
// mixed, no broker at all.
bool parseBrokerUrls(const std::string& text, MqttSettings& out, std::vector<std::string>& errors);
// "host:port", "[v6]:port" or ":port" (loopback); false with the reason in `error`.
bool parseListen(const std::string& text, HttpSettings& out, std::string& error);
// "scales.plant, 10.0.0.5 [fe80::1]": names and addresses apart by commas or spaces, into
// out.hosts (lower case, without brackets); false with the reason in `error`.
bool parseHosts(const std::string& text, HttpSettings& out, std::string& error);

}  // namespace scaled

#endif
