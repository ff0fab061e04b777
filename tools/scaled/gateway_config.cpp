/*
 * Turns the loaded configuration into a GatewaySettings and collects what is wrong with it as
 * lines of text. readGatewaySettings() drives the rest: it checks the names and repeats of blocks
 * over the whole configuration, then reads key by key with text(), gives values that must have a
 * form to a strict parser and puts lineOf() before the complaint. It goes on after a problem, so
 * that one attempt shows the whole list, and succeeds only when that list is empty. Scales are
 * read last, each compared with those before it by the line its device stands for.
 */
#include "gateway_config.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "kxconfig.h"
#include "kxfile.h"
#include "kxline.h"
#include "kxrsc.h"

namespace scaled {

namespace {

// The lookups, the table of known blocks and lineOf() share these names; kGateway and kScale are
// sections, the other three are subsections of kGateway. The messages further down spell the block
// names out again, so a rename has to touch both.
const char kMqtt[] = "MQTT";
// A certificate, a chain or a key is a few kB; anything much larger is not one.
constexpr std::size_t kTlsFileLimit = 1024 * 1024;
const char kHttp[] = "HTTP";
const char kRecords[] = "RECORDS";
const char kGateway[] = "GATEWAY";
const char kScale[] = "SCALE";

// The fallback is used only when the lookup reports no value. Whatever the lookup does deliver
// goes to the caller unchanged and is checked there.
std::string text(const char* section, const std::string& subsection, const char* key, const std::string& fallback = "") {
    std::string value;
    return KXConfig::lookup(section, subsection, key, value) ? value : fallback;
}

// "line 12: " for a configured value, so that a problem names the line to mend; "" for a default.
std::string lineOf(const char* section, const std::string& subsection, const char* key) {
    std::string value, origin;
    if (!KXConfig::lookup(section, subsection, key, value, &origin)) return "";
    const std::size_t colon = origin.rfind(':');
    if (colon == std::string::npos || colon + 1 >= origin.size() ||
        !std::isdigit(static_cast<unsigned char>(origin[colon + 1])))
        return "";
    return "line " + origin.substr(colon + 1) + ": ";
}

// The cast to unsigned char is needed because tolower() is undefined for negative values, which a
// plain char can hold for bytes above 127. The copy is changed and returned; the caller's text
// stays as it was for messages.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The keys of each block the gateway reads. The host's and the driver's own blocks (HOST/…,
// DRIVERS/…, ZEVO/…) may stand in the same file; they check their values themselves.
struct KnownBlock {
    const char* section;
    const char* subsection;  // nullptr: any name (one block per scale)
    std::vector<const char*> keys;
};

// Built once, on the first call. checkNames() uses it both to accept names and to offer the
// nearest one, so a key newly read by readGatewaySettings() has to be added here too, or a
// configuration that uses it is refused.
const std::vector<KnownBlock>& knownBlocks() {
    static const std::vector<KnownBlock> blocks = {
        {kGateway, kMqtt, {"url", "id", "prefix", "username", "password", "heartbeat", "command-timeout", "cafile", "certfile", "keyfile"}},
        {kGateway, kHttp, {"listen", "token", "hosts"}},
        // Read by scaled-opcua, the OPC UA server beside the gateway, from this same file.
        {kGateway, "OPCUA", {"listen", "manufacturer", "username", "password", "pki"}},
        {kGateway, kRecords, {"store", "key"}},
        {kScale, nullptr, {"device", "number", "rs485", "manufacturer", "max", "interval"}},
    };
    return blocks;
}

// checkNames() skips these sections without looking at their keys, yet offers them as hints for a
// misspelt block.
const char* const kForeignSections[] = {"HOST", "DRIVERS", "ZEVO"};

// A strict whole number in [low, high]; false for anything else (no fallback: a wrong value stops
// the start).
bool wholeNumber(const std::string& text, long low, long high, long& out) {
    // Nine digits at most keep strtol() below 999999999, which fits even a 32-bit long, so
    // overflow needs no check of its own. A sign, a blank or a decimal point fails the digit test,
    // while leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    // Written only on success; after a refusal the caller's default is still in place.
    out = v;
    return true;
}

// The comma expressions store the value first and then return true for "understood". The return
// value thus says whether the text was readable, and `out` says what it meant; unreadable text
// leaves `out` alone.
bool truthValue(const std::string& text, bool& out) {
    const std::string v = lower(text);
    if (v == "true" || v == "yes" || v == "on" || v == "1") return out = true, true;
    if (v == "false" || v == "no" || v == "off" || v == "0") return out = false, true;
    return false;
}

// A block written twice, or twice in different case (names match without regard to case): the
// host would merge them without a word, and one scale would take the other's keys.
void checkRepeatedBlocks(std::vector<std::string>& problems) {
    std::map<std::string, KXConfigEntry> first;  // by lower-case head
    for (const KXConfigEntry& b : KXConfig::blocks()) {
        const std::string head = "[" + b.section + (b.subsection.empty() ? "" : "/" + b.subsection) + "]";
        const auto [it, isNew] = first.emplace(lower(head), b);
        if (isNew) continue;
        const KXConfigEntry& was = it->second;
        const std::string wasHead = "[" + was.section + (was.subsection.empty() ? "" : "/" + was.subsection) + "]";
        if (wasHead == head)
            problems.push_back("line " + std::to_string(b.line) + ": " + head + " is written twice (first at line " +
                               std::to_string(was.line) + "); give each block once");
        else
            problems.push_back("line " + std::to_string(b.line) + ": " + head + " is " + wasHead + " (line " +
                               std::to_string(was.line) +
                               ") in another case; names are matched without regard to case, so give it one "
                               "spelling and one block");
    }
}

// The line a scale's device names, as far as it can be told before opening it: a device path with
// its links resolved (the host shares the line under that name), a network line by the addresses
// its host has and its port.
struct LineIdentity {
    std::string name;                // the host's name of the line
    std::set<std::string> endpoints; // network lines: "address port" of each address of the host
};

LineIdentity identify(const std::string& device) {
    // The name is there from the start, and each early return below leaves the endpoints empty.
    // Such a line can then be matched by its name alone.
    LineIdentity id{kxLineName(device), {}};
    const std::size_t scheme = device.find("://");
    if (scheme == std::string::npos) return id;
    std::string rest = device.substr(scheme + 3), host, port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        // A bracketed address must be followed directly by a colon and the port; the search for
        // the last colon would otherwise cut inside the address.
        if (close == std::string::npos || rest.compare(close + 1, 1, ":") != 0) return id;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return id;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // Asking for stream sockets only keeps the lookup from listing an address once per socket
    // type. AI_NUMERICSERV refuses a port given as a service name without searching for it.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // This may ask a name server and so can take a while. A host that cannot be resolved is no
    // problem here: the line simply keeps its name as its only identity.
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return id;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char address[NI_MAXHOST], service[NI_MAXSERV];
        // The address is turned back into digits, so that two host names for one machine give the
        // same "address port" text.
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, service, sizeof service,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            id.endpoints.insert(std::string(address) + " " + service);
    }
    ::freeaddrinfo(found);
    return id;
}

// One common endpoint is enough: a host with two addresses matches a line written with either of
// them. Two lines with no endpoints match only by name.
bool sameLine(const LineIdentity& a, const LineIdentity& b) {
    if (a.name == b.name) return true;
    for (const std::string& e : a.endpoints)
        if (b.endpoints.count(e)) return true;
    return false;
}

// The configuration's blocks and keys that the gateway does not know, one problem per line of the
// file, each with the nearest known name.
void checkNames(std::vector<std::string>& problems) {
    std::vector<std::string> reported;  // blocks already named as unknown
    for (const KXConfigEntry& e : KXConfig::entries()) {
        const std::string at = "line " + std::to_string(e.line) + ": ";
        const std::string block = "[" + e.section + (e.subsection.empty() ? "" : "/" + e.subsection) + "]";
        bool foreign = false;
        // Compared without regard to case, as the block and key names below are.
        for (const char* f : kForeignSections) foreign = foreign || lower(e.section) == lower(f);
        if (foreign) continue;
        const KnownBlock* known = nullptr;
        // A block with a fixed subsection must match in both parts. One with nullptr takes any
        // subsection except an empty one, so a bare [SCALE] counts as unknown and gets the hint
        // [SCALE/NAME].
        for (const KnownBlock& b : knownBlocks())
            if (lower(e.section) == lower(b.section) &&
                (b.subsection ? lower(e.subsection) == lower(b.subsection) : !e.subsection.empty()))
                known = &b;
        if (!known) {
            // The loop runs over entries, so an unknown block with five keys would come up five
            // times. The list of lower-case heads lets it be named once, at the first of its
            // entries.
            if (std::find(reported.begin(), reported.end(), lower(block)) != reported.end()) continue;
            reported.push_back(lower(block));
            std::vector<std::string> names;
            // The open subsection is filled with the one the user wrote, so that only the misspelt
            // part counts in the distance. For [SCAEL/a] the candidate is [SCALE/a], two edits
            // away, and not [SCALE/NAME].
            for (const KnownBlock& b : knownBlocks())
                names.push_back("[" + std::string(b.section) + "/" + (b.subsection ? b.subsection : e.subsection.empty() ? "NAME" : e.subsection) + "]");
            for (const char* f : kForeignSections) names.push_back("[" + std::string(f) + "/" + e.subsection + "]");
            problems.push_back(at + "unknown block " + block + "; did you mean " + nearestName(block, names) + "?");
            continue;
        }
        bool keyKnown = false;
        for (const char* k : known->keys) keyKnown = keyKnown || lower(e.key) == lower(k);
        if (!keyKnown) {
            const std::vector<std::string> keys(known->keys.begin(), known->keys.end());
            problems.push_back(at + block + " unknown key '" + e.key + "'; did you mean '" + nearestName(e.key, keys) + "'?");
        }
    }
}

// Five digits at most, then the upper bound: "65535" passes, "65536" and "123456" do not. Zero
// passes as well, since parseListen() takes it for any free port; callers that cannot use zero
// refuse it themselves. `port` changes only on success.
bool parsePort(const std::string& digits, int& port) {
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long p = std::strtol(digits.c_str(), nullptr, 10);
    if (p > 65535) return false;
    port = static_cast<int>(p);
    return true;
}

// "host:port" / "[v6]:port" / "host" into its parts; false when it cannot be read.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        // `port` is left untouched when the text has none, so callers pass an empty string and
        // read "still empty" as "not given". A text that ends in a colon, such as "broker:", looks
        // the same to them.
        if (rest.empty()) return true;
        if (rest[0] != ':') return false;
        port = rest.substr(1);
        return true;
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        return true;
    }
    if (text.find(':') != colon) return false;  // a bare IPv6 address needs its brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

// Supplies the gateway's id when none is configured. The result keeps to the characters and the
// length that isTopicName() accepts: "scale pc.plant" becomes "scale-pc".
std::string hostName() {
    char buffer[256] = {};
    // One byte fewer than the buffer is offered, and the buffer starts zeroed, so the text is
    // terminated even when the system cuts a long name without ending it.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "gateway";
    std::string name(buffer);
    // A domain part would only make the topic longer; a character a topic level cannot carry
    // becomes '-'.
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
    // Nothing is left of a name that is empty or begins with a dot; the fixed word then stands in,
    // because an empty id would be refused later.
    return name.empty() ? "gateway" : name.substr(0, 64);
}

}  // namespace

// The number of single-character insertions, deletions and replacements that turn one text into
// the other, case ignored. "devise" and "device" are 1 apart; swapped neighbours count as two
// edits, so "prot" and "port" are 2 apart. With `a` empty the result is the length of `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // One row of the distance table is enough: before the pass for character i it holds the
    // distances of the first i - 1 characters of `a` to each beginning of `b`.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // The three choices are dropping a character of `a`, adding one of `b`, and replacing
            // or keeping one. row[j] still holds the previous pass's value here and row[j - 1]
            // already this pass's; `diagonal` saves the old row[j - 1], which has been
            // overwritten.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Gives the best match however far off it is; no distance is too large for a hint. An empty list
// gives "".
std::string nearestName(const std::string& name, const std::vector<std::string>& known) {
    std::string best;
    std::size_t bestDistance = std::string::npos;
    for (const std::string& k : known) {
        const std::size_t d = editDistance(name, k);
        // Strictly smaller, so that among equally near names the first in the list wins and the
        // hint does not vary.
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

bool isTopicName(const std::string& name) {
    // "." and ".." would step out of their place in a URL path.
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    // What is not listed is refused, which covers the topic separator '/' and the MQTT wildcards
    // '+' and '#'.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// `out.tls` is set as soon as the scheme is known, the other fields only when the whole url has
// been accepted. After a failure `out` must therefore not be used; parseBrokerUrls() gives each
// url a fresh one.
bool parseBrokerUrl(const std::string& url, BrokerAddress& out, std::string& error) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        out.tls = false;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        out.tls = true;
        rest = url.substr(8);
    } else {
        error = "url '" + url + "' does not begin with mqtt:// or mqtts://";
        return false;
    }
    // One slash at the end is forgiven; any slash left after that means a path and is refused
    // below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host, port;
    if (!splitHostPort(rest, host, port) || host.empty() || rest.find('/') != std::string::npos ||
        rest.find('@') != std::string::npos) {
        error = "url '" + url + "' is not mqtt://HOST[:PORT] (user and password go into username and password)";
        return false;
    }
    int p = out.tls ? 8883 : 1883;
    if (!port.empty() && (!parsePort(port, p) || p == 0)) {
        error = "url '" + url + "': port '" + port + "' is not a number from 1 to 65535";
        return false;
    }
    out.url = url;
    out.host = host;
    out.port = p;
    return true;
}

bool parseBrokerUrls(const std::string& text, MqttSettings& out, std::vector<std::string>& errors) {
    std::vector<std::string> urls;
    std::string url;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // One step past the end a comma is made up, so that the last url is stored by the same
        // branch as the others. Separators in a row add nothing, because an empty url is skipped.
        const char c = i < text.size() ? text[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            url += c;
        } else if (!url.empty()) {
            urls.push_back(url);
            url.clear();
        }
    }
    // An empty value is read as one url, so that it is refused as a single one is.
    if (urls.empty()) urls.push_back(text);
    // The list may already hold problems from elsewhere, so success is judged by whether it grew
    // and not by whether it is empty.
    const std::size_t before = errors.size();
    std::vector<BrokerAddress> brokers;
    for (const std::string& u : urls) {
        BrokerAddress b;
        std::string error;
        if (!parseBrokerUrl(u, b, error)) {
            errors.push_back(error);
            continue;
        }
        const bool twice = std::any_of(brokers.begin(), brokers.end(), [&](const BrokerAddress& o) {
            return lower(o.host) == lower(b.host) && o.port == b.port;
        });
        if (twice) {
            errors.push_back("url names the broker " + u + " twice");
            continue;
        }
        brokers.push_back(b);
    }
    // A TLS broker lost would hand the login and the weights in clear to the next one.
    const bool someTls = std::any_of(brokers.begin(), brokers.end(), [](const BrokerAddress& b) { return b.tls; });
    const bool somePlain = std::any_of(brokers.begin(), brokers.end(), [](const BrokerAddress& b) { return !b.tls; });
    if (someTls && somePlain)
        errors.push_back("url mixes mqtt:// and mqtts:// brokers; give every broker the same scheme (a TLS broker that "
                         "goes away must not be followed by one in clear)");
    if (errors.size() != before) return false;
    // Reached only when no url had a problem, so a refused value leaves the brokers in `out` as
    // they were.
    out.brokers = brokers;
    out.tls = someTls;
    return true;
}

bool parseListen(const std::string& value, HttpSettings& out, std::string& error) {
    if (value.empty()) {
        out.enabled = false;
        return true;
    }
    std::string host, port;
    // Unlike a broker url, a listen value needs its port; "host" and "host:" are both refused.
    // Port 0 is accepted and leaves the choice to the system when the listener binds.
    if (!splitHostPort(value, host, port) || port.empty() || !parsePort(port, out.port)) {
        error = "listen '" + value + "' is not HOST:PORT, e.g. 127.0.0.1:8080";
        return false;
    }
    // No host: loopback. Another interface only when it is named.
    out.host = host.empty() ? "127.0.0.1" : host;
    out.enabled = true;
    return true;
}

// The list is emptied first, so a second call replaces the names and does not add to them. After a
// failure it holds the names that came before the bad one.
bool parseHosts(const std::string& text, HttpSettings& out, std::string& error) {
    out.hosts.clear();
    std::string name;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // A comma is made up one step past the end, so that the last name is checked and stored
        // like the others.
        const char c = i < text.size() ? text[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            continue;
        }
        if (name.empty()) continue;
        // The brackets come off before the character test, which does not allow them; "[]" becomes
        // empty and is refused.
        if (name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        bool ok = !name.empty() && name.size() <= 253;
        for (char n : name) ok = ok && (std::isalnum(static_cast<unsigned char>(n)) || n == '-' || n == '.' || n == ':');
        if (!ok) {
            error = "hosts: '" + name + "' is not a host name or address";
            return false;
        }
        out.hosts.push_back(name);
        name.clear();
    }
    return true;
}

bool readGatewaySettings(GatewaySettings& out, std::vector<std::string>& problems) {
    // Starts from the defaults, so nothing of an earlier reading stays behind. `problems` is only
    // added to, and has to arrive empty, since the result is whether it is empty at the end.
    out = GatewaySettings();
    checkNames(problems);
    checkRepeatedBlocks(problems);
    std::string error;
    std::vector<std::string> urlErrors;
    if (!parseBrokerUrls(text(kGateway, kMqtt, "url", "mqtt://127.0.0.1:1883"), out.mqtt, urlErrors))
        for (const std::string& e : urlErrors) problems.push_back(lineOf(kGateway, kMqtt, "url") + "[GATEWAY/MQTT] " + e);
    out.mqtt.id = text(kGateway, kMqtt, "id");
    // A configured but empty id is treated like a missing one. The check that follows applies to
    // both sources.
    if (out.mqtt.id.empty()) out.mqtt.id = hostName();
    if (!isTopicName(out.mqtt.id))
        problems.push_back(lineOf(kGateway, kMqtt, "id") + "[GATEWAY/MQTT] id '" + out.mqtt.id +
                           "' is not a topic name (letters, digits, '-', '_', '.'; at most 64; not . or ..)");
    out.mqtt.prefix = text(kGateway, kMqtt, "prefix", "scales");
    // The prefix may have levels of its own ("plant/scales"), each a topic name.
    std::string levels = out.mqtt.prefix + "/";
    // The slash added at the end closes the last level, so each level ends at a slash.
    // "plant/scales/" gives [0, 5) "plant" and [6, 12) "scales". A doubled, leading or trailing
    // slash in the configured prefix yields an empty level and is refused.
    for (std::size_t b = 0, e; (e = levels.find('/', b)) != std::string::npos; b = e + 1)
        if (!isTopicName(levels.substr(b, e - b))) {
            problems.push_back(lineOf(kGateway, kMqtt, "prefix") + "[GATEWAY/MQTT] prefix '" + out.mqtt.prefix +
                               "' is not a topic path (levels of letters, digits, '-', '_', '.')");
            break;
        }
    out.mqtt.username = text(kGateway, kMqtt, "username");
    out.mqtt.password = text(kGateway, kMqtt, "password");
    if (out.mqtt.username.empty() && !out.mqtt.password.empty())
        problems.push_back("[GATEWAY/MQTT] a password without a username");
    out.mqtt.cafile = text(kGateway, kMqtt, "cafile");
    out.mqtt.certfile = text(kGateway, kMqtt, "certfile");
    out.mqtt.keyfile = text(kGateway, kMqtt, "keyfile");
    if (out.mqtt.tls && out.mqtt.cafile.empty())
        problems.push_back("[GATEWAY/MQTT] mqtts:// needs cafile (the certificate of the authority that signed the broker's)");
    if (!out.mqtt.tls && !(out.mqtt.cafile.empty() && out.mqtt.certfile.empty() && out.mqtt.keyfile.empty()))
        problems.push_back("[GATEWAY/MQTT] cafile, certfile and keyfile need an mqtts:// url");
    // Unequal exactly when one of the two is given and the other is not.
    if (out.mqtt.certfile.empty() != out.mqtt.keyfile.empty())
        problems.push_back("[GATEWAY/MQTT] certfile and keyfile go together");
    // Looked at as the host looks at its files: a FIFO would hold the TLS library's open for ever,
    // and its own message for an unreadable file says nothing ("Invalid function arguments").
    const std::pair<const char*, const std::string*> tlsFiles[] = {
        {"cafile", &out.mqtt.cafile}, {"certfile", &out.mqtt.certfile}, {"keyfile", &out.mqtt.keyfile}};
    for (const auto& f : tlsFiles) {
        // Without TLS the files are not opened: the check above has already reported them as out
        // of place.
        if (f.second->empty() || !out.mqtt.tls) continue;
        std::string content, why;
        if (!kxReadRegularFile(*f.second, kTlsFileLimit, content, why))
            problems.push_back(lineOf(kGateway, kMqtt, f.first) + "[GATEWAY/MQTT] " + f.first + " " + *f.second + ": " + why);
    }
    const std::string heartbeat = text(kGateway, kMqtt, "heartbeat", "5");
    // The value is read as text with its default, so that the default passes through the same
    // range check and the message can quote what was written.
    if (!wholeNumber(heartbeat, 1, 3600, out.mqtt.heartbeatSeconds))
        problems.push_back(lineOf(kGateway, kMqtt, "heartbeat") + "[GATEWAY/MQTT] heartbeat '" + heartbeat +
                           "' is not a whole number of seconds from 1 to 3600");
    const std::string commandTimeout = text(kGateway, kMqtt, "command-timeout", "15");
    if (!wholeNumber(commandTimeout, 1, 300, out.mqtt.commandTimeoutSeconds))
        problems.push_back(lineOf(kGateway, kMqtt, "command-timeout") + "[GATEWAY/MQTT] command-timeout '" +
                           commandTimeout + "' is not a whole number of seconds from 1 to 300");

    if (!parseListen(text(kGateway, kHttp, "listen"), out.http, error)) problems.push_back(lineOf(kGateway, kHttp, "listen") + "[GATEWAY/HTTP] " + error);
    out.http.token = text(kGateway, kHttp, "token");
    if (!parseHosts(text(kGateway, kHttp, "hosts"), out.http, error))
        problems.push_back(lineOf(kGateway, kHttp, "hosts") + "[GATEWAY/HTTP] " + error);

    out.records.store = text(kGateway, kRecords, "store");
    out.records.key = text(kGateway, kRecords, "key");
    if (out.records.store.empty() && !out.records.key.empty())
        problems.push_back(lineOf(kGateway, kRecords, "key") + "[GATEWAY/RECORDS] a key without a store: give store = FILE too");

    // Kept in step with out.scales: a scale that is stored also adds an entry here, and one
    // skipped for its name adds to neither. The comparison below relies on equal indexes.
    std::vector<LineIdentity> lines;  // of out.scales, by index
    for (const std::string& name : KXConfig::subsections(kScale)) {
        ScaleSettings s;
        s.name = name;
        const std::string where = "[SCALE/" + name + "] ";
        if (!isTopicName(name)) {
            problems.push_back(where + "the name is not a topic name (letters, digits, '-', '_', '.'; at most 64; not . or ..)");
            continue;
        }
        s.device = text(kScale, name, "device");
        if (s.device.empty()) problems.push_back(where + "needs device = (e.g. /dev/ttyUSB0)");
        s.number = text(kScale, name, "number");
        if (!s.number.empty()) {
            int n = 0;
            // parsePort() serves as a reader of plain digits here; the range of a scale number is
            // checked on top of it.
            if (!parsePort(s.number, n) || n < 1 || n > 47)
                problems.push_back(lineOf(kScale, name, "number") + where + "number '" + s.number + "' is not a scale number from 1 to 47");
            else
                s.number = std::to_string(n);
        }
        const std::string rs485 = text(kScale, name, "rs485", "false");
        if (!truthValue(rs485, s.rs485))
            problems.push_back(lineOf(kScale, name, "rs485") + where + "rs485 '" + rs485 +
                               "' is not a truth value (true or false)");
        // A scale without a device has been reported already and has no line to compare.
        if (!s.device.empty()) {
            const LineIdentity line = identify(s.device);
            const std::string at = lineOf(kScale, name, "device");
            // Only scales stored earlier are looked at, so each pair is compared once and the
            // problem is named at the later block.
            for (std::size_t k = 0; k < out.scales.size(); ++k) {
                const ScaleSettings& other = out.scales[k];
                if (other.device.empty() || !sameLine(line, lines[k])) continue;
                const std::string otherName = "[SCALE/" + other.name + "]";
                const std::string same = other.device == s.device ? "" : " (" + s.device + " is " + other.device + ")";
                // The order of the tests picks one message per pair. Equal numbers come before
                // missing ones, so two scales that both lack a number are reported as using the
                // same line and number; after that at most one of them can lack it.
                if (other.rs485 != s.rs485)
                    problems.push_back(at + where + "shares its line with " + otherName + same +
                                       " but not its rs485: a line is RS485 or not for all its scales");
                else if (other.number == s.number)
                    problems.push_back(at + where + "uses the same line and number as " + otherName + same);
                else if (s.number.empty() || other.number.empty())
                    problems.push_back(at + where + "shares its line with " + otherName + same + ", and " +
                                       (s.number.empty() ? "has" : otherName + " has") +
                                       " no number: on a shared line every scale needs its number");
                else if (!line.endpoints.empty() && line.name != lines[k].name)
                    problems.push_back(at + where + "device " + s.device + " is the line of " + otherName +
                                       " written another way (" + other.device +
                                       "): write it the same way in both, so that the scales share it");
            }
            lines.push_back(line);
        } else {
            // An empty entry holds the place, so that the indexes of the later scales still fit.
            lines.push_back(LineIdentity{});
        }
        out.scales.push_back(s);
    }
    if (out.scales.empty()) problems.push_back("no scale configured: add a block [SCALE/NAME] with device =");
    return problems.empty();
}

}  // namespace scaled
