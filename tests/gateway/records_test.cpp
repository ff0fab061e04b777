// Registered weights end to end: the gateway with a records store, a real mosquitto, simulated
// scales, registrations through MQTT and HTTP. What the gateway answers and publishes is compared
// with the file as Python's sqlite3 and hashlib read it (tests/records/independent_check.py).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "independent_check.h"
#include "mqtt_probe.h"
#include "rig.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using recordstest::capture;
using recordstest::independentCheck;

// The parse does not throw: a payload that is not JSON becomes a discarded value. Calling value()
// on that, or on anything else that is no object, does throw, so callers check the topic first.
Json payload(const Message& m) { return Json::parse(m.payload, nullptr, false); }

// Without a key the `key` line is left out altogether, not written empty.
std::string recordsBlock(const std::string& store, const std::string& key = "") {
    return "[GATEWAY/RECORDS]\nstore = " + store + "\n" + (key.empty() ? "" : "key = " + key + "\n");
}

// Null when no answer came, and then `status` keeps what it held; callers start it at 0 so that a
// missing answer fails their check. The long read timeout is there because a registration is
// answered only once a stable weight has come or the command has been refused.
Json post(Rig& rig, const std::string& scale, const std::string& body, int* status = nullptr) {
    httplib::Client http("127.0.0.1", rig.httpPort());
    http.set_read_timeout(40, 0);
    auto res = http.Post("/api/scales/" + scale + "/cmd", body, "application/json");
    if (!res) return nullptr;
    if (status) *status = res->status;
    return Json::parse(res->body, nullptr, false);
}

// As with post(), null and an untouched `status` mean that no answer came.
Json get(Rig& rig, const std::string& path, int* status = nullptr) {
    httplib::Client http("127.0.0.1", rig.httpPort());
    auto res = http.Get(path);
    if (!res) return nullptr;
    if (status) *status = res->status;
    return Json::parse(res->body, nullptr, false);
}

// A gateway with a records store at `db` (and the options given).
RigOptions withStore(const std::string& db, int scales = 2) {
    RigOptions o;
    o.scales = scales;
    o.extra = recordsBlock(db);
    return o;
}

// The tests wait for this before they register: a scale that is not online refuses with the code
// not-online.
bool waitOnline(MqttProbe& probe, Rig& rig, int i) { return probe.waitFor(rig.topic(i, "status"), "online", 60s); }

// The info's pending count, once it is `pending`.
bool waitPending(Rig& rig, long pending) {
    // At least 30 s in all: 600 looks with 50 ms between them.
    for (int i = 0; i < 600; ++i) {
        const Json info = get(rig, "/api/info");
        if (info.is_object() && info["records"].is_object() && info["records"]["pending"] == pending) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Follows two records through every way out of the gateway: the command's answer, the record
// topic, the HTTP lookup and the file. The answers `first` and `second` are the reference that the
// other views are compared with, whole where the form is the same and field by field for the file.
TEST(GatewayRecords, RegisterOverMqttAndHttpStoresAndPublishesTheRecordTheFileHolds) {
    kxtest::TempDir keys("records-gw-");
    const std::string key = keys.file("records.key"), pub = keys.file("records.pub");
    int status = 0;
    // The gateway gets the private half through its configuration; the public half goes only to
    // the independent check, which can so verify the signatures without the gateway's help.
    capture("openssl genpkey -algorithm ed25519 -out " + key + " && openssl pkey -in " + key + " -pubout -out " + pub, status);
    ASSERT_EQ(status, 0);
    ::chmod(key.c_str(), 0600);
    const std::string db = keys.file("records.db");
    RigOptions o;
    o.extra = recordsBlock(db, key);
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(waitOnline(probe, rig, 0)) << rig.gatewayLog();

    probe.publish(rig.topic(0, "cmd"), R"({"op":"register","id":"r1"})");
    Message m;
    // The topic is tested first: the probe also hears payloads such as "online", which are no JSON
    // objects and would make value() throw.
    ASSERT_TRUE(probe.waitFor([](const Message& x) { return x.topic.find("/reply") != std::string::npos &&
                                                            payload(x).value("id", Json()) == "r1"; }, m, 40s))
        << rig.gatewayLog();
    const Json viaMqtt = payload(m);
    ASSERT_EQ(viaMqtt["ok"], true) << viaMqtt;
    EXPECT_EQ(viaMqtt["op"], "register");
    EXPECT_EQ(viaMqtt["outcome"], "done");
    EXPECT_EQ(viaMqtt["code"], "none");
    const Json first = viaMqtt["record"];
    EXPECT_EQ(first["number"], 1);
    EXPECT_EQ(first["scale"], "filler1");
    EXPECT_EQ(first["gateway"], "line1");
    EXPECT_EQ(first["gross"], 1.25);
    EXPECT_EQ(first["net"], 1.25);
    EXPECT_EQ(first["serial"], "123456");
    EXPECT_TRUE(first["signature"].is_string());
    EXPECT_NE(first["software"].get<std::string>().find("scaled sha256:"), std::string::npos);

    int code = 0;
    // The other scale, the other way in, and a number as the id where MQTT had a string.
    const Json viaHttp = post(rig, "filler2", R"({"op":"register","id":2})", &code);
    ASSERT_EQ(code, 200) << viaHttp;
    const Json second = viaHttp["record"];
    // Numbers run through the whole store and not per scale: filler2's first record is number 2.
    EXPECT_EQ(second["number"], 2);
    EXPECT_EQ(second["gross"], 2.5);
    // The hash chain crosses scales too: each record names the hash of the one before it in the
    // store, here filler1's.
    EXPECT_EQ(second["prev_hash"], first["hash"]);

    // Published on SCALE/record as answered.
    ASSERT_TRUE(probe.waitFor([](const Message& x) { return x.topic == "scales/line1/filler2/record"; }, m, 30s));
    EXPECT_EQ(payload(m), second);
    ASSERT_TRUE(probe.waitFor([](const Message& x) { return x.topic == "scales/line1/filler1/record"; }, m, 30s));
    EXPECT_EQ(payload(m), first);

    // Looked up as published.
    EXPECT_EQ(get(rig, "/api/records/2"), second);
    // Both bounds are inclusive: 1 to 2 gives two records.
    const Json range = get(rig, "/api/records?from=1&to=2");
    ASSERT_TRUE(range.is_array());
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[0], first);
    // `since` is inclusive as well: the second record's own time still finds that record, and
    // leaves out the first.
    EXPECT_EQ(get(rig, "/api/records?since=" + second["time"].get<std::string>()).size(), 1u);
    get(rig, "/api/records/3", &code);
    // A number past the last record is 404, while a bound that is no number is 400 below.
    EXPECT_EQ(code, 404);
    get(rig, "/api/records?from=x", &code);
    EXPECT_EQ(code, 400);
    // Delivery runs apart from the answers, so the count of records still to be delivered is
    // waited for, not read once.
    ASSERT_TRUE(waitPending(rig, 0)) << get(rig, "/api/info");
    const Json info = get(rig, "/api/info");
    EXPECT_EQ(info["records"]["last"], 2);
    EXPECT_EQ(info["software"]["id"], first["software"]);
    ASSERT_TRUE(probe.waitFor([](const Message& x) { return x.topic == "scales/line1/info"; }, m, 30s));
    EXPECT_EQ(payload(m)["software"]["id"], first["software"]);

    // The file, read without the store's code.
    const Json check = independentCheck(db, pub);
    EXPECT_TRUE(check["ok"].get<bool>()) << check.dump(1);
    ASSERT_EQ(check["records"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Json& row = check["records"][i];
        const Json& answered = i == 0 ? first : second;
        // `computed` is the hash that the script works out itself, so this compares two
        // calculations and not two copies of one value.
        EXPECT_EQ(row["computed"], answered["hash"]);
        EXPECT_EQ(row["signature"], answered["signature"]);
        EXPECT_EQ(row["serial"], answered["serial"]);
        EXPECT_EQ(row["time"], answered["time"]);
    }
    // The file keeps the weight as text with its three decimals, where the JSON answer has the
    // number 1.25.
    EXPECT_EQ(check["records"][0]["gross"], "1.250");
    std::vector<std::string> kinds;
    for (const Json& e : check["events"]) kinds.push_back(e["kind"]);
    // The whole list in order, so one event too many fails as well: three from the start, then a
    // serial number for each of the two scales.
    EXPECT_EQ(kinds, (std::vector<std::string>{"configuration", "software", "signing-key", "scale-serial", "scale-serial"}))
        << check["events"].dump(1);
}

// Each refusal is checked for its HTTP status, outcome, text and code, and at the end the store
// must still be empty. The faults are all made in the simulated scales, so the gateway meets them
// through its normal reading.
TEST(GatewayRecords, RefusedRegistrationsSayWhyAndLeaveNoRecord) {
    kxtest::TempDir dir("records-gw-");
    const std::string db = dir.file("records.db");
    RigOptions o = withStore(db);
    o.commandTimeout = 1;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(waitOnline(probe, rig, 0)) << rig.gatewayLog();
    ASSERT_TRUE(waitOnline(probe, rig, 1)) << rig.gatewayLog();
    xbpisim::ErrorFlags error1;
    error1.error1 = true;
    // `fault` and `heal` belong together, as the next case uses the same scale. `part` needs only
    // to occur in the error text; `code` must match exactly.
    struct Case {
        const char* legend;
        std::function<void()> fault, heal;
        const char* part;
        const char* code;
    };
    // The scale is unplugged for 60 s, longer than the 30 s allowed for the fault to show, so it
    // does not come back by itself while the refusal is being tested; replug() ends it early.
    const Case cases[] = {
        {"error state", [&] { rig.sim(0).setErrors(error1); }, [&] { rig.sim(0).setErrors(xbpisim::ErrorFlags()); },
         "error state 1", "scale-error"},
        {"offline", [&] { rig.sim(0).unplug(60s); }, [&] { rig.sim(0).replug(); }, "is offline", "not-online"},
    };
    for (const Case& c : cases) {
        // Taken before the fault, so that only states published from here on are looked at.
        const std::size_t mark = probe.count();
        c.fault();
        Message m;
        // The fault shows in the scale's state (an error state 1 even while weights still come).
        ASSERT_TRUE(probe.waitFor([&](const Message& x) {
            return x.topic == rig.topic(0, "state") && payload(x)["reason"].value("code", "none") != "none";
        }, m, 30s, mark)) << c.legend << "\n" << rig.gatewayLog();
        // Posted only after the state has shown the fault; earlier, the registration could still
        // find a good weight and succeed.
        int code = 0;
        const Json r = post(rig, "filler1", R"({"op":"register","id":"x"})", &code);
        EXPECT_EQ(code, 409) << c.legend << ": " << r;
        EXPECT_EQ(r["ok"], false) << c.legend;
        EXPECT_EQ(r["outcome"], "not-done") << c.legend << ": " << r;
        EXPECT_NE(r["error"].get<std::string>().find(c.part), std::string::npos) << c.legend << ": " << r;
        EXPECT_EQ(r["code"], c.code) << c.legend << ": " << r;
        EXPECT_FALSE(r.contains("record")) << c.legend;
        // A new mark, again before the change. The state from before the fault also had the code
        // "none", and must not pass for the healed one.
        const std::size_t healed = probe.count();
        c.heal();
        // The default is "" here and "none" in the wait above: a state without a code counts
        // neither as a fault nor as healed.
        ASSERT_TRUE(probe.waitFor([&](const Message& x) {
            return x.topic == rig.topic(0, "state") && payload(x)["reason"].value("code", "") == "none";
        }, m, 60s, healed)) << c.legend;
    }
    // A weight that never settles: refused when the command's time is up (1 s here).
    rig.sim(1).setNoise(0.5);
    // The noise of 0.5 is thousands of times the band of 0.0001, so the weights do not settle.
    rig.sim(1).setStableBand(0.0001);
    const Json unstable = post(rig, "filler2", R"({"op":"register","id":"u"})");
    EXPECT_EQ(unstable["ok"], false) << unstable;
    EXPECT_EQ(unstable["outcome"], "not-done") << unstable;
    EXPECT_NE(unstable.value("error", "").find("no stable weight"), std::string::npos) << unstable;
    EXPECT_EQ(unstable["code"], "no-stable-weight") << unstable;
    // A refusal uses up no number: the last one is still 0, so the first good registration would
    // be number 1.
    EXPECT_EQ(get(rig, "/api/info")["records"]["last"], 0);
    EXPECT_EQ(independentCheck(db)["records"].size(), 0u);
}

// The broker away while ten weights are registered: when it is back, a subscriber gets all ten,
// in the order of their numbers.
TEST(GatewayRecords, RecordsRegisteredWhileTheBrokerIsAwayArriveAllInOrder) {
    kxtest::TempDir dir("records-gw-");
    const std::string db = dir.file("records.db");
    RigOptions o;
    o.extra = recordsBlock(db);
    Rig rig(o);
    {
        // In a block of its own, so that this probe is gone before its broker is killed. The scale
        // must be online first, since the registrations below are expected to succeed at once.
        MqttProbe probe(rig.broker().port());
        probe.subscribe("scales/line1/#");
        ASSERT_TRUE(waitOnline(probe, rig, 0)) << rig.gatewayLog();
    }
    rig.broker().kill();
    std::vector<long> answered;
    // Registering does not need the broker: the answer comes over HTTP with the record's number,
    // and the record stays pending.
    for (int i = 0; i < 10; ++i) {
        const Json r = post(rig, "filler1", R"({"op":"register"})");
        ASSERT_EQ(r.value("ok", false), true) << r;
        answered.push_back(r["record"]["number"]);
    }
    // Exactly ten: nothing was delivered or dropped while the broker was away.
    EXPECT_EQ(get(rig, "/api/info")["records"]["pending"], 10);
    // Held while the broker comes back and the subscriber is in, so that the gateway cannot
    // deliver before anyone listens.
    rig.gateway().signal(SIGSTOP);
    rig.broker().restart();
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/+/record");
    rig.gateway().signal(SIGCONT);
    // Zero pending tells that the broker has taken all ten, not that this probe has them yet; the
    // loop below still waits for each message.
    ASSERT_TRUE(waitPending(rig, 0)) << rig.gatewayLog();
    std::vector<long> seen;
    // A record may arrive more than once when it is sent again after a lost connection. Only first
    // arrivals go to `seen`: 1, 2, 2, 3 counts as 1, 2, 3.
    std::set<long> firsts;
    Message m;
    // `from` steps through the probe's messages one at a time. The loop ends with ten different
    // numbers, or when 30 s bring no further message.
    for (std::size_t from = 0; firsts.size() < 10 && probe.waitFor([](const Message&) { return true; }, m, 30s, from); ++from) {
        const long n = payload(m)["number"];
        if (firsts.insert(n).second) seen.push_back(n);
    }
    EXPECT_EQ(seen, answered) << rig.gatewayLog();
}

// The gateway killed again and again while registrations run: the store verifies, its numbers
// have no gap, and every number that was answered is in it.
TEST(GatewayRecords, AGatewayKilledWhileRegisteringLosesNoAnsweredRecord) {
    kxtest::TempDir dir("records-gw-");
    const std::string db = dir.file("records.db");
    Rig rig(withStore(db, 1));
    std::set<long> answered;
    for (int round = 0; round < 3; ++round) {
        // Round 0 uses the gateway that the rig started; later rounds start one on the same store,
        // which must open after the kill and carry on its numbering.
        if (round > 0) rig.startGateway();
        {
            MqttProbe probe(rig.broker().port());
            probe.subscribe("scales/line1/#");
            ASSERT_TRUE(waitOnline(probe, rig, 0)) << rig.gatewayLog();
        }
        // `killed` and `count` are shared between the two threads, hence atomic. `answered` is
        // filled under the mutex and read by the main thread only after the last join.
        std::atomic<bool> killed{false};
        // Starts at 0 in each round, so the kills come after 2, 3 and 4 answers of the round.
        std::atomic<int> count{0};
        std::mutex mutex;
        std::thread client([&] {
            while (!killed) {
                const Json r = post(rig, "filler1", R"({"op":"register"})");
                // A request cut off by the kill gives null and is not counted. Its record may
                // still be in the store, which is allowed: with 1 and 2 answered, a stored 3 is no
                // error, but a missing 2 is.
                if (!r.is_object() || !r.value("ok", false)) continue;
                std::lock_guard<std::mutex> lock(mutex);
                answered.insert(r["record"]["number"].get<long>());
                ++count;
            }
        });
        // Killed after a different number of answers each round, while the next one runs.
        while (count < 2 + round) std::this_thread::sleep_for(5ms);
        rig.gateway().signal(SIGKILL);
        // Set only after the signal, so that the client is still sending requests when the kill
        // comes, and before join(), which would otherwise wait for ever.
        killed = true;
        client.join();
        int status = 0;
        // Reaps the killed gateway before the next round, so that the new one does not find the
        // store still in use.
        rig.gateway().wait(10s, status);
    }
    const Json check = independentCheck(db);
    EXPECT_TRUE(check["ok"].get<bool>()) << check.dump(1);
    std::set<long> present;
    long expected = 1;
    for (const Json& r : check["records"]) {
        // Numbers must be 1, 2, 3 and so on without a gap, across all three gateways.
        EXPECT_EQ(r["number"], expected++);
        present.insert(r["number"].get<long>());
    }
    for (long n : answered) EXPECT_TRUE(present.count(n)) << "answered record " << n << " is missing";
    int status = 0;
    // A second verdict on the same file, from scalectl's own verification beside the Python one.
    EXPECT_EQ(WEXITSTATUS(std::system((std::string(SCALECTL_PROGRAM) + " records verify " + db + " >/dev/null").c_str())), 0);
    (void)status;
}

// The swap is played by one simulator that changes its serial number while it is unplugged from
// the gateway's view. The record, the store's events and the log must each show the new number.
TEST(GatewayRecords, ASwappedScaleIsAnEventAndItsRecordsCarryTheNewNumber) {
    kxtest::TempDir dir("records-gw-");
    const std::string db = dir.file("records.db");
    Rig rig(withStore(db, 1));
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(waitOnline(probe, rig, 0)) << rig.gatewayLog();
    // The old number must be on record first, or there would be nothing for the new one to differ
    // from.
    ASSERT_EQ(post(rig, "filler1", R"({"op":"register"})")["record"]["serial"], "123456");
    // Another scale on the line: unplugged, and back with another serial number.
    const std::size_t mark = probe.count();
    // Changed before the unplugging, so that what answers after replug() has the new number from
    // its first reply.
    rig.sim(0).setSerialNumber("4711");
    rig.sim(0).unplug(60s);
    Message m;
    // Both waits start at the mark: the "online" from the start of the test lies before it and
    // cannot satisfy the second one.
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "offline", 30s, mark));
    rig.sim(0).replug();
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online", 60s, mark));
    Json r;
    // At least 5 s of tries, since "online" may be published before the serial number has been
    // read again.
    for (int i = 0; i < 100; ++i) {
        r = post(rig, "filler1", R"({"op":"register"})");
        if (r.value("ok", false)) break;  // refused until the new serial number has been read
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(r.value("ok", false), true) << r;
    EXPECT_EQ(r["record"]["serial"], "4711");
    const Json check = independentCheck(db);
    EXPECT_TRUE(check["ok"].get<bool>());
    std::vector<std::string> serials;
    for (const Json& e : check["events"])
        if (e["kind"] == "scale-serial") serials.push_back(e["value"]);
    // One event per number: the registrations and the lost connection in between add none.
    EXPECT_EQ(serials, (std::vector<std::string>{"123456", "4711"}));
    const std::string log = rig.gatewayLog();
    EXPECT_NE(log.find("serial number 4711, before 123456: another scale"), std::string::npos) << log;
}

// The store names the configuration each record was made under: a reload that is applied notes
// the new file's hash as the start does, one with the same file or a refused one notes nothing.
TEST(GatewayRecords, AReloadNotesItsConfigurationAndARefusedOneNothing) {
    kxtest::TempDir dir("records-gw-");
    const std::string db = dir.file("records.db");
    Rig rig(withStore(db));
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(waitOnline(probe, rig, 0)) << rig.gatewayLog();
    // Hashed by sha256sum, apart from the gateway's own code, from a file of its own beside the
    // store. The tool prints the hash, spaces and the name, so the text up to the first space is
    // the hash.
    const auto sha256 = [&](const std::string& text) {
        dir.write("hashed.ini", text);
        int status = 0;
        const std::string out = capture("sha256sum " + dir.file("hashed.ini"), status);
        return out.substr(0, out.find(' '));
    };
    // `times` counts over the whole log, which keeps its earlier lines: the second reload that is
    // applied has to wait for two such lines, or it would be satisfied by the first one's.
    const auto reloadAndWait = [&](const std::string& ini, const std::string& said, std::size_t times) {
        rig.writeConfiguration(ini);
        rig.gateway().signal(SIGHUP);
        return rig.waitLog(said, times);
    };
    // The text that the gateway was started with; its hash is expected as the first event.
    const std::string first = rig.configuration({0, 1});
    // Only a comment is added: the scales stay as they are, but the file's hash changes.
    const std::string second = first + "; the same scales, another file\n";
    ASSERT_TRUE(reloadAndWait(second, "configuration reloaded", 1)) << rig.gatewayLog();
    ASSERT_TRUE(reloadAndWait(second, "configuration reloaded", 2)) << rig.gatewayLog();
    // This text has a hash of its own, so if the refused reload were noted, it would show as a
    // third event.
    ASSERT_TRUE(reloadAndWait(second + "[SCALE/filler9]\ndevize = /dev/null\n", "reload refused", 1)) << rig.gatewayLog();
    std::vector<std::string> hashes;
    const Json check = independentCheck(db);
    for (const Json& e : check["events"])
        if (e["kind"] == "configuration") hashes.push_back(e["value"]);
    // Two hashes from one start and three reloads: the repeated file and the refused one are
    // absent.
    EXPECT_EQ(hashes, (std::vector<std::string>{sha256(first), sha256(second)})) << check.dump(1);
    EXPECT_NE(rig.gatewayLog().find("records: the configuration differs from the one before the reload (event kept)"),
              std::string::npos) << rig.gatewayLog();
}

// Two starts that must fail with exit code 1 and a reason in the log: one on a file that is no
// store, one on a store that another gateway holds. In both, what was there before must be
// unharmed.
TEST(GatewayRecords, AStoreThatIsNoneOrInUseStopsTheStartAndIsLeftAsItIs) {
    kxtest::TempDir dir("records-gw-");
    dir.write("notes.db", "not a store\n");
    {
        RigOptions o;
        o.scales = 1;
        o.extra = recordsBlock(dir.file("notes.db"));
        Rig rig(o);
        int status = 0;
        // The gateway has to end by itself; no signal is sent.
        ASSERT_TRUE(rig.gateway().wait(30s, status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(rig.gatewayLog().find("not a records store"), std::string::npos) << rig.gatewayLog();
        // Compared in full: the refused start must not have turned the file into a store or added
        // to it.
        EXPECT_EQ(readFile(dir.file("notes.db")), "not a store\n");
    }
    // A second gateway on a store that one already writes to.
    RigOptions o;
    o.scales = 1;
    o.extra = recordsBlock(dir.file("records.db"));
    Rig first(o);
    {
        // The first gateway must be up, with the store in its hands, before the second starts;
        // otherwise the second might win it and the test would check the wrong one.
        MqttProbe probe(first.broker().port());
        probe.subscribe("scales/line1/#");
        ASSERT_TRUE(waitOnline(probe, first, 0)) << first.gatewayLog();
    }
    // A rig of its own from the same options: the two gateways meet only at the store's path.
    Rig second(o);
    int status = 0;
    ASSERT_TRUE(second.gateway().wait(30s, status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(second.gatewayLog().find("in use by another process"), std::string::npos) << second.gatewayLog();
    // The refused start must not disturb the gateway that holds the store.
    EXPECT_TRUE(first.gateway().running());
}

}  // namespace
}  // namespace gatewaytest
