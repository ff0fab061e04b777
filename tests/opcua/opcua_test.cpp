// scaled-opcua end to end: a real scaled with simulated scales and a real mosquitto (the gateway's
// rig), scaled-opcua as its own process on the rig's configuration, and node-opcua's client in a
// third process looking at it as a plant's client would. Waits are bounded polls (guards against
// a hang), never measured durations.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt_probe.h"
#include "rig.h"
#include "test_platform.h"
#include "ua_client.h"

namespace opcuatest {
namespace {

using Json = nlohmann::json;
using gatewaytest::Rig;
using gatewaytest::RigOptions;
using namespace std::chrono_literals;

constexpr auto kGuard = 30s;

bool near(double a, double b) { return std::abs(a - b) < 1e-6; }
double tareSum(const xbpisim::ScaleModel& m) { return m.tare(0) + m.tare(1) + m.tare(2); }

// A rig whose configuration has the OPC UA section, scaled-opcua on it and a client connected.
struct Stack {
    explicit Stack(const std::string& opcua = "", const std::string& listenHost = "127.0.0.1", bool connect = true)
        : scratch(), port(kxtest::freeLoopbackPort()), rig(options(opcua, listenHost, port, scratch)), client(rig.dir()) {
        // The port was free when it was picked; a parallel test's connection may take it before
        // scaled-opcua binds it: then it starts again on another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            sidecar = std::make_unique<Sidecar>(rig.dir(), rig.dir().file("scaled.ini"), port);
            if (!sidecar->portTaken()) break;
            const std::string section = "[GATEWAY/OPCUA]\nlisten = " + listenHost + ":";
            std::string ini = gatewaytest::readFile(rig.dir().file("scaled.ini"));
            const std::size_t at = ini.find(section + std::to_string(port) + "\n");
            if (at == std::string::npos) break;
            const int taken = port;
            port = kxtest::freeLoopbackPort();
            ini.replace(at + section.size(), std::to_string(taken).size(), std::to_string(port));
            rig.writeConfiguration(ini);
        }
        if (!sidecar->ready()) ADD_FAILURE() << "scaled-opcua did not start\n" << sidecar->log();
        if (connect) {
            const Json r = client.ask({{"op", "connect"}, {"url", url()}, {"pki", rig.dir().file("client-pki")}});
            if (!r.value("ok", false)) ADD_FAILURE() << r << "\n" << sidecar->log();
        }
    }
    // `opcua`: more lines; "@DIR@" in them is a folder of the test's own.
    static RigOptions options(std::string opcua, const std::string& host, int port, const gatewaytest::TempDir& dir) {
        for (std::size_t at; (at = opcua.find("@DIR@")) != std::string::npos;) opcua.replace(at, 5, dir.path());
        RigOptions o;
        o.extra = "[GATEWAY/OPCUA]\nlisten = " + host + ":" + std::to_string(port) + "\nmanufacturer = Example Weighing\n" + opcua;
        return o;
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    Json read(int scale, const std::string& path) { return client.ask({{"op", "read"}, {"scale", rig.scaleName(scale)}, {"path", path}}); }
    // Reads until `match` holds; the last reading either way.
    Json readUntil(int scale, const std::string& path, const std::function<bool(const Json&)>& match) {
        Json r;
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        do {
            r = read(scale, path);
            if (match(r)) return r;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    }
    Json call(int scale, const std::string& method, const Json& args = Json::array()) {
        return client.ask({{"op", "call"}, {"scale", rig.scaleName(scale)}, {"method", method}, {"args", args}});
    }
    std::string logs() { return sidecar->log() + "\n" + rig.gatewayLog(); }

    gatewaytest::TempDir scratch;
    int port;
    Rig rig;
    std::unique_ptr<Sidecar> sidecar;  // ended after the client
    UaClient client;
};

bool good(const Json& r) { return r.value("status", "") == "Good"; }
std::function<bool(const Json&)> grossIs(double v) {
    return [v](const Json& r) { return good(r) && r["value"].is_object() && near(r["value"].value("gross", -1.0), v); };
}
// A WeightType whose fields are no numbers (NaN reaches the test as JSON null).
bool noNumbers(const Json& r) {
    const Json& v = r["value"];
    return v.is_object() && v.contains("gross") && v["gross"].is_null() && v["net"].is_null() && v["tare"].is_null();
}
std::function<bool(const Json&)> statusIs(const std::string& s) {
    return [s](const Json& r) { return r.value("status", "") == s; };
}

TEST(OpcUa, EachScaleIsASimpleScaleInTheDeviceSetWithItsWeightAndIdentification) {
    Stack s;
    const Json b = s.client.ask({{"op", "browse"}});
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(s.rig.scaleName(i));
        bool found = false;
        for (const Json& d : b["deviceSet"])
            if (d["name"] == s.rig.scaleName(i)) {
                found = true;
                EXPECT_EQ(d["typeNamespaceIsScales"], true) << d;
                EXPECT_NE(d.value("type", "").find("SimpleScaleType"), std::string::npos) << d;
            }
        EXPECT_TRUE(found) << b;
        EXPECT_NE(std::find(b["machines"].begin(), b["machines"].end(), s.rig.scaleName(i)), b["machines"].end()) << b;

        const Json w = s.readUntil(i, "CurrentWeight", grossIs(1.25 * (i + 1)));
        ASSERT_TRUE(grossIs(1.25 * (i + 1))(w)) << w << s.logs();
        EXPECT_TRUE(near(w["value"]["net"], 1.25 * (i + 1))) << w;
        EXPECT_TRUE(near(w["value"]["tare"], 0)) << w;
        EXPECT_TRUE(near(s.read(i, "CurrentWeight/Gross").value("value", -1.0), 1.25 * (i + 1)));
        EXPECT_TRUE(near(s.read(i, "CurrentWeight/Net").value("value", -1.0), 1.25 * (i + 1)));
        EXPECT_EQ(s.read(i, "CurrentWeight/WeightStable")["value"], true);
        EXPECT_EQ(s.read(i, "CurrentWeight/TareMode")["value"], 0);
        const Json eu = s.read(i, "CurrentWeight/EngineeringUnits");
        EXPECT_EQ(eu["value"]["displayName"]["text"], "kg") << eu;
        EXPECT_EQ(eu["value"]["unitId"], 4933453) << eu;  // UNECE "KGM"

        const Json serial = s.readUntil(i, "Identification/SerialNumber", good);
        EXPECT_EQ(serial["value"], s.rig.sim(i).model().serial()) << serial;
        EXPECT_EQ(s.read(i, "Identification/Manufacturer")["value"]["text"], "Example Weighing");
        EXPECT_EQ(s.read(i, "Identification/ProductInstanceUri")["value"], "urn:scaled:line1:" + s.rig.scaleName(i));

        // The source time stamp is the driver's: the time of that weight as the gateway published it.
        gatewaytest::MqttProbe probe(s.rig.broker().port());
        probe.subscribe(s.rig.topic(i, "weight"));
        s.rig.scale(i).setLoad(1.5 * (i + 1));
        const Json moved = s.readUntil(i, "CurrentWeight", grossIs(1.5 * (i + 1)));
        ASSERT_TRUE(grossIs(1.5 * (i + 1))(moved)) << moved;
        gatewaytest::Message m;
        ASSERT_TRUE(probe.waitFor([&](const gatewaytest::Message& x) { return near(Json::parse(x.payload).value("value", -1.0), 1.5 * (i + 1)); }, m));
        std::vector<std::string> times;
        for (const gatewaytest::Message& x : probe.messages()) times.push_back(Json::parse(x.payload).value("time", ""));
        EXPECT_NE(std::find(times.begin(), times.end(), moved.value("sourceTime", "")), times.end()) << moved << Json(times);

        // The node-opcua client's own check of the model: every mandatory member of the type is there.
        const Json missing = s.client.ask({{"op", "missing"}, {"scale", s.rig.scaleName(i)}});
        EXPECT_EQ(missing["missing"], Json::array()) << missing;
    }
}

TEST(OpcUa, ASubscriptionHearsEachNewWeightAndEachChangeOfQuality) {
    Stack s;
    ASSERT_TRUE(grossIs(1.25)(s.readUntil(0, "CurrentWeight", grossIs(1.25)))) << s.logs();
    ASSERT_EQ(s.client.ask({{"op", "subscribe"}, {"scale", "filler1"}}).value("ok", false), true);
    Json changes = Json::array();
    auto waitChange = [&](const std::function<bool(const Json&)>& match) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json answer = s.client.ask({{"op", "changes"}});
            if (!answer.contains("changes")) {
                ADD_FAILURE() << answer;
                return false;
            }
            for (const Json& c : answer["changes"]) {
                changes.push_back(c);
                if (match(c)) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    s.rig.scale(0).setLoad(2.5);
    EXPECT_TRUE(waitChange(grossIs(2.5))) << changes << s.logs();
    s.rig.scale(0).setLoad(3.75);
    EXPECT_TRUE(waitChange(grossIs(3.75))) << changes;

    // A silent line: the gateway says no-weight, the subscription hears Bad; then Good again.
    s.rig.scale(0).injectFault(xbpisim::Fault::NoReply, 1.0);
    EXPECT_TRUE(waitChange(statusIs("BadNoCommunication"))) << changes << s.logs();
    s.rig.scale(0).clearFaults();
    EXPECT_TRUE(waitChange(grossIs(3.75))) << changes << s.logs();
    // Never an old value with Good in between: every Good change carries a weight the scale had.
    // A Bad one carries no numbers.
    for (const Json& c : changes) {
        if (good(c)) {
            EXPECT_TRUE(grossIs(1.25)(c) || grossIs(2.5)(c) || grossIs(3.75)(c)) << c;
        } else {
            EXPECT_TRUE(noNumbers(c)) << c;
        }
    }
}

TEST(OpcUa, AnUnpluggedOrFailingScaleIsBadAndGoodAgain) {
    Stack s;
    ASSERT_TRUE(grossIs(1.25)(s.readUntil(0, "CurrentWeight", grossIs(1.25)))) << s.logs();
    s.rig.sim(0).unplug(10min);
    Json r = s.readUntil(0, "CurrentWeight", [](const Json& x) { return !good(x); });
    EXPECT_EQ(r["status"], "BadNoCommunication") << r << s.logs();
    EXPECT_TRUE(noNumbers(r)) << "the old weight with a Bad status: " << r;
    EXPECT_EQ(s.read(0, "CurrentWeight/Net")["status"], "BadNoCommunication");
    EXPECT_TRUE(good(s.read(1, "CurrentWeight"))) << "the other scale stays Good";
    // A method on a scale that is not online.
    EXPECT_EQ(s.call(0, "SetTare")["status"], "BadInvalidState");
    s.rig.sim(0).replug();
    EXPECT_TRUE(grossIs(1.25)(s.readUntil(0, "CurrentWeight", grossIs(1.25)))) << s.logs();

    // The scale's fatal error: a sensor failure.
    xbpisim::ErrorFlags fatal;
    fatal.fatal = true;
    s.rig.scale(0).setErrors(fatal);
    r = s.readUntil(0, "CurrentWeight", [](const Json& x) { return !good(x); });
    EXPECT_EQ(r["status"], "BadSensorFailure") << r << s.logs();
    EXPECT_TRUE(noNumbers(r)) << r;
    s.rig.scale(0).setErrors(xbpisim::ErrorFlags());
    EXPECT_TRUE(grossIs(1.25)(s.readUntil(0, "CurrentWeight", grossIs(1.25)))) << s.logs();
}

TEST(OpcUa, MethodsZeroAndTareTheScaleWithTheStatusThatFitsTheOutcome) {
    Stack s;
    ASSERT_TRUE(grossIs(1.25)(s.readUntil(0, "CurrentWeight", grossIs(1.25)))) << s.logs();
    const Json g = {{"unit", "g"}, {"code", "GRM"}};
    struct Case {
        const char* legend;
        const char* method;
        Json args;
        const char* status;
        double tare;  // the scale's tare afterwards, in kg; < 0: not looked at
    };
    const Case cases[] = {
        {"tare", "SetTare", Json::array(), "Good", 1.25},
        {"clear", "ClearTare", Json::array(), "Good", 0},
        {"preset 500 g on a kg scale", "SetPresetTare", Json::array({{{"value", 500}}, g}), "Good", 0.5},
        {"preset 0.25 kg", "SetPresetTare", Json::array({{{"value", 0.25}}, {{"unit", "kg"}, {"code", "KGM"}}}), "Good", 0.25},
        {"preset by unit name only", "SetPresetTare", Json::array({{{"value", 100}}, {{"unit", "g"}}}), "Good", 0.1},
        {"a unit that is no mass", "SetPresetTare", Json::array({{{"value", 1}}, {{"unit", "m"}, {"code", "MTR"}}}), "BadInvalidArgument", 0.1},
        {"a negative preset", "SetPresetTare", Json::array({{{"value", -1}}, g}), "BadInvalidArgument", 0.1},
        {"a preset the scale refuses", "SetPresetTare", Json::array({{{"value", 2e12}}, g}), "BadOutOfRange", 0.1},
        {"zero", "SetZero", Json::array(), "Good", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const Json r = s.call(0, c.method, c.args);
        EXPECT_EQ(r.value("status", ""), c.status) << r << s.logs();
        if (c.tare >= 0) {
            EXPECT_TRUE(near(tareSum(s.rig.sim(0).model()), c.tare)) << tareSum(s.rig.sim(0).model());
        }
    }
    // The last preset tare, 100 g, in the weight after the zero: gross, net and tare, the tare
    // mode PresetTare (weights from before the zero may still come first).
    const Json w = s.readUntil(0, "CurrentWeight", [](const Json& x) { return good(x) && near(x["value"].value("net", 1.0), -0.1); });
    EXPECT_TRUE(near(w["value"].value("tare", -1.0), 0.1) && near(w["value"].value("gross", -1.0), 0)) << w << s.logs();
    const auto netAfterZero = [](const Json& x) { return good(x) && near(x.value("value", 1.0), -0.1); };
    const Json net = s.readUntil(0, "CurrentWeight/Net", netAfterZero);
    EXPECT_TRUE(netAfterZero(net)) << net;
    EXPECT_TRUE(near(s.read(0, "CurrentWeight/Tare").value("value", -1.0), 0.1));
    EXPECT_EQ(s.read(0, "CurrentWeight/TareMode")["value"], 2) << "PresetTare";
}

TEST(OpcUa, WithARecordsStoreRegisterWeightRegistersAndShowsTheRecord) {
    Stack s("[GATEWAY/RECORDS]\nstore = @DIR@/records.db\n");
    ASSERT_TRUE(grossIs(1.25)(s.readUntil(0, "CurrentWeight", grossIs(1.25)))) << s.logs();
    EXPECT_EQ(s.read(0, "RegisteredWeight")["status"], "BadWaitingForInitialData");
    const Json r = s.call(0, "RegisterWeight");
    ASSERT_EQ(r.value("status", ""), "Good") << r << s.logs();
    const Json w = s.read(0, "RegisteredWeight");
    EXPECT_TRUE(grossIs(1.25)(w)) << w;
    EXPECT_EQ(s.read(0, "RegisteredWeight/WeightId")["value"], "1");
    EXPECT_EQ(s.client.ask({{"op", "missing"}, {"scale", "filler1"}})["missing"], Json::array());
    // Offline: refused, nothing registered.
    s.rig.sim(1).unplug(10min);
    EXPECT_EQ(s.readUntil(1, "CurrentWeight", [](const Json& x) { return !good(x); })["status"], "BadNoCommunication");
    EXPECT_EQ(s.call(1, "RegisterWeight")["status"], "BadInvalidState");
}

TEST(OpcUa, ScaledKilledMakesEveryScaleBadAndItsReturnGoodAgain) {
    Stack s;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(good(s.readUntil(i, "CurrentWeight", good))) << s.logs();
    s.rig.gateway().signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(s.rig.gateway().wait(kGuard, status));
    for (int i = 0; i < 2; ++i) {
        const Json r = s.readUntil(i, "CurrentWeight", [](const Json& x) { return !good(x); });
        EXPECT_EQ(r["status"], "BadNoCommunication") << r << s.logs();
    }
    EXPECT_EQ(s.call(0, "SetZero")["status"], "BadInvalidState");
    s.rig.startGateway();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(grossIs(1.25 * (i + 1))(s.readUntil(i, "CurrentWeight", grossIs(1.25 * (i + 1))))) << s.logs();
}

TEST(OpcUa, OnANonLoopbackAddressOnlySignAndEncryptIsOffered) {
    // Listening on every interface; the test's own traffic still goes to loopback.
    Stack s("", "0.0.0.0", false);
    const Json e = s.client.ask({{"op", "endpoints"}, {"url", s.url()}, {"pki", s.rig.dir().file("client-pki")}});
    ASSERT_TRUE(e["endpoints"].is_array() && !e["endpoints"].empty()) << e << s.logs();
    for (const Json& x : e["endpoints"]) {
        EXPECT_EQ(x["policy"], "Basic256Sha256") << x;
        EXPECT_EQ(x["mode"], "SignAndEncrypt") << x;
        EXPECT_EQ(x["tokens"], Json::array({"Anonymous"})) << x;
    }
    const Json none = s.client.ask({{"op", "connect"}, {"url", s.url()}, {"policy", "None"}, {"mode", "None"}, {"pki", s.rig.dir().file("client-pki")}});
    EXPECT_TRUE(none.contains("error")) << none;
    // The server's own certificate was made at this first start, in the PKI folder beside the configuration.
    EXPECT_TRUE(std::filesystem::exists(s.rig.dir().file("opcua-pki/own/certs/certificate.pem")));
}

// The endpoints as `endpoints` lists them: "policy/mode: tokens" each, sorted.
std::vector<std::string> offered(const Json& e) {
    std::vector<std::string> out;
    for (const Json& x : e["endpoints"]) {
        std::string line = x.value("policy", "?") + "/" + x.value("mode", "?") + ":";
        for (const Json& t : x["tokens"]) line += " " + t.get<std::string>();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// On loopback without a username: None and Basic256Sha256 Sign & Encrypt, anonymous sessions
// only; a session with an X509 user token is refused, also when the client sends one unasked.
TEST(OpcUa, OnLoopbackTheEndpointsOfferAnonymousOnlyAndAnX509UserIsRefused) {
    Stack s("", "127.0.0.1", false);
    const Json e = s.client.ask({{"op", "endpoints"}, {"url", s.url()}, {"pki", s.rig.dir().file("client-pki")}});
    EXPECT_EQ(offered(e), (std::vector<std::string>{"Basic256Sha256/SignAndEncrypt: Anonymous", "None/None: Anonymous"})) << e;
    for (const bool forge : {false, true}) {
        const Json r = s.client.ask({{"op", "connect"}, {"url", s.url()}, {"pki", s.rig.dir().file("client-pki")}, {"x509", true}, {"forge", forge}});
        // Not offered: the client finds no policy for it; sent anyway: the server refuses it.
        EXPECT_NE(r.value("error", "").find(forge ? "BadIdentityTokenInvalid" : "Cannot find Certificate"), std::string::npos)
            << "forged " << forge << ": " << r << s.logs();
    }
    const Json anonymous = s.client.ask({{"op", "connect"}, {"url", s.url()}, {"pki", s.rig.dir().file("client-pki")}});
    EXPECT_EQ(anonymous.value("ok", false), true) << anonymous << s.logs();
}

TEST(OpcUa, WithAUsernameNoAnonymousSessionAndAWrongPasswordIsLoggedWithoutIt) {
    Stack s("username = operator\npassword = Pa55-word-9\n", "127.0.0.1", false);
    auto connect = [&](const Json& extra) {
        Json r = {{"op", "connect"}, {"url", s.url()}, {"pki", s.rig.dir().file("client-pki")}};
        r.update(extra);
        return s.client.ask(r);
    };
    const Json e = s.client.ask({{"op", "endpoints"}, {"url", s.url()}, {"pki", s.rig.dir().file("client-pki")}});
    EXPECT_EQ(offered(e), (std::vector<std::string>{"Basic256Sha256/SignAndEncrypt: UserName", "None/None: UserName"})) << e;
    // An X509 user token gets no session in place of the login, offered or not.
    for (const bool forge : {false, true}) {
        const Json r = connect({{"x509", true}, {"forge", forge}});
        EXPECT_NE(r.value("error", "").find(forge ? "BadIdentityTokenInvalid" : "Cannot find Certificate"), std::string::npos)
            << "forged " << forge << ": " << r;
    }
    EXPECT_TRUE(connect(Json::object()).contains("error")) << "anonymous";
    EXPECT_TRUE(connect({{"user", "operator"}, {"password", "guess-me-not"}}).contains("error"));
    const Json ok = connect({{"user", "operator"}, {"password", "Pa55-word-9"}});
    EXPECT_EQ(ok.value("ok", false), true) << ok << s.logs();
    const std::string log = s.sidecar->log();
    EXPECT_NE(log.find("login refused for user 'operator'"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess-me-not"), std::string::npos) << log;
    EXPECT_EQ(log.find("Pa55-word-9"), std::string::npos) << log;
}

TEST(OpcUa, SigtermEndsItCleanly) {
    Stack s("", "127.0.0.1", false);
    s.sidecar->process().signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(s.sidecar->process().wait(kGuard, status)) << s.logs();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.logs();
    EXPECT_NE(s.sidecar->log().find("SIGTERM, stopping"), std::string::npos) << s.logs();
}

}  // namespace
}  // namespace opcuatest
