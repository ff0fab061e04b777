"use strict";
// scaled-opcua's rules without a server: the configuration it reads, the security it offers, the
// quality of a weight and the status of a method, the units.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const os = require("os");
const path = require("path");

const src = path.resolve(__dirname, "../../tools/scaled-opcua/src");
const { readSettings, parseListen, parseAmount, isLoopback } = require(path.join(src, "config"));
const { endpointSecurity, sameSecret } = require(path.join(src, "security"));
const { weightQuality, weightParts, tareMode, commandStatus, COMMAND_CODES } = require(path.join(src, "mapping"));
const { unitOfEUInformation, convert, euInformation } = require(path.join(src, "units"));
const { parseIni } = require(path.join(src, "ini"));
const { StatusCodes, SecurityPolicy, MessageSecurityMode, UserTokenType } = require(path.join(src, "..", "node_modules", "node-opcua"));

// The settings of a configuration file with `text`, read with the environment `env`.
function config(text, env = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "scaled-opcua-rules-"));
    const file = path.join(dir, "scaled.ini");
    fs.writeFileSync(file, text);
    try {
        return { ...readSettings(file, env), dir };
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

const GATEWAY = "[GATEWAY/MQTT]\nid = line1\n[GATEWAY/HTTP]\nlisten = 127.0.0.1:8080\ntoken = t0k\n[SCALE/filler1]\ndevice = /dev/ttyUSB0\n";

test("the host's INI format: comments, quotes, case, repeated keys", () => {
    const { blocks, problems } = parseIni('# c\n[gateway/opcua] ; c\nListen = :4840 ; c\nmanufacturer = "A; B #1"\nx = a#b\nx = later\nnonsense\n', "f");
    const b = blocks.get("GATEWAY/OPCUA");
    assert.strictEqual(b.keys.get("listen"), ":4840");
    assert.strictEqual(b.keys.get("manufacturer"), "A; B #1");
    assert.strictEqual(b.keys.get("x"), "later");
    assert.deepStrictEqual(problems, ["f:7: not a [SECTION/SUBSECTION] head nor key = value"]);
});

test("settings from the gateway's file", () => {
    const { settings, problems } = config(GATEWAY + "[GATEWAY/OPCUA]\nlisten = :4841\nmanufacturer = M\n[SCALE/filler2]\nmanufacturer = Other\nmax = 30 kg\ninterval = 0.01\n");
    assert.deepStrictEqual(problems, []);
    assert.deepStrictEqual(settings.listen, { host: "127.0.0.1", port: 4841 });
    assert.deepStrictEqual(settings.gateway, { host: "127.0.0.1", port: 8080, token: "t0k" });
    assert.strictEqual(settings.gatewayId, "line1");
    assert.deepStrictEqual(settings.scales.map((s) => [s.name, s.manufacturer, s.max, s.interval]),
        [["filler1", "M", null, null], ["filler2", "Other", { value: 30, unit: "kg" }, { value: 0.01, unit: null }]]);
    assert.strictEqual(config(GATEWAY).settings.enabled, false, "no [GATEWAY/OPCUA] listen: no OPC UA");
});

test("the certificate folder: pki, else the service's state folder, else beside the file", () => {
    const opcua = "[GATEWAY/OPCUA]\nlisten = :4840\n";
    const cases = [
        [opcua + "pki = certs\n", { STATE_DIRECTORY: "/var/lib/scaled-opcua" }, (dir) => path.join(dir, "certs")],
        [opcua + "pki = /srv/pki\n", {}, () => "/srv/pki"],
        [opcua, { STATE_DIRECTORY: "/var/lib/scaled-opcua:/var/lib/other" }, () => "/var/lib/scaled-opcua/pki"],
        [opcua, { STATE_DIRECTORY: "relative" }, (dir) => path.join(dir, "opcua-pki")],
        [opcua, {}, (dir) => path.join(dir, "opcua-pki")],
    ];
    for (const [text, env, expected] of cases) {
        const { settings, problems, dir } = config(GATEWAY + text, env);
        assert.deepStrictEqual(problems, []);
        assert.strictEqual(settings.pki, expected(dir), JSON.stringify(env));
    }
});

test("configuration problems, one line each", () => {
    const cases = [
        ["[GATEWAY/OPCUA]\nlisten = 4840\n", /listen '4840' is not HOST:PORT/],
        ["[GATEWAY/OPCUA]\nlisten = :99999\n", /not a number from 1 to 65535/],
        ["[GATEWAY/OPCUA]\nlisten = :4840\npassword = x\n", /a password without a username/],
        ["[GATEWAY/OPCUA]\nlisten = :4840\nusername = x\n", /username needs a password/],
        ["[SCALE/filler1]\nmax = -3\n", /max '-3' is not a positive number/],
        ["[SCALE/filler1]\nmax = 3 furlong\n", /'furlong' is not a mass unit/],
        ["[SCALE/filler1]\nmax = 3 kg\ninterval = 5 kg\n", /interval is larger than max/],
    ];
    for (const [extra, expected] of cases) {
        const { problems } = config(GATEWAY + extra);
        assert.ok(problems.some((p) => expected.test(p)), `${extra}: ${problems}`);
    }
    assert.match(config("[SCALE/a]\ndevice = x\n").problems.join("\n"), /\[GATEWAY\/HTTP\] listen is empty/);
    assert.match(config("").problems.join("\n"), /no scale configured/);
});

test("listen addresses", () => {
    assert.deepStrictEqual(parseListen(":4840"), { host: "127.0.0.1", port: 4840 });
    assert.deepStrictEqual(parseListen("0.0.0.0:4840"), { host: "0.0.0.0", port: 4840 });
    assert.deepStrictEqual(parseListen("[::1]:4840"), { host: "::1", port: 4840 });
    assert.strictEqual(typeof parseListen("::1:4840", ":4840"), "string");
    assert.deepStrictEqual(parseAmount("0.5", "max"), { value: 0.5, unit: null });
});

test("policy None only on loopback; Sign & Encrypt elsewhere; anonymous only without a username", () => {
    for (const host of ["127.0.0.1", "127.1.2.3", "::1", "localhost"]) {
        assert.ok(isLoopback(host), host);
        const s = endpointSecurity({ host, port: 1 }, "");
        assert.ok(s.securityPolicies.includes(SecurityPolicy.None), host);
        assert.strictEqual(s.allowAnonymous, true);
        assert.deepStrictEqual(s.userTokenTypes, [UserTokenType.Anonymous], "no X509 user tokens");
    }
    for (const host of ["0.0.0.0", "::", "192.0.2.7", "plant-host", "128.0.0.1"]) {
        assert.ok(!isLoopback(host), host);
        const s = endpointSecurity({ host, port: 1 }, "operator");
        assert.deepStrictEqual(s.securityPolicies, [SecurityPolicy.Basic256Sha256], host);
        assert.deepStrictEqual(s.securityModes, [MessageSecurityMode.SignAndEncrypt], host);
        assert.strictEqual(s.allowAnonymous, false);
        assert.deepStrictEqual(s.userTokenTypes, [UserTokenType.UserName], "no X509 user tokens");
    }
    assert.ok(sameSecret("a", "a") && !sameSecret("a", "ab") && !sameSecret("", "a"));
});

test("the quality of a weight", () => {
    const w = { value: 1, error: null };
    const cases = [
        [{ gateway: false, status: "online", reason: "none", weight: w }, StatusCodes.BadNoCommunication],
        [{ gateway: true, status: null, reason: null, weight: null }, StatusCodes.BadWaitingForInitialData],
        [{ gateway: true, status: "offline", reason: "starting", weight: null }, StatusCodes.BadWaitingForInitialData],
        [{ gateway: true, status: "online", reason: "none", weight: null }, StatusCodes.BadWaitingForInitialData],
        [{ gateway: true, status: "offline", reason: "device-missing", weight: null }, StatusCodes.BadNoCommunication],
        [{ gateway: true, status: "no-weight", reason: "no-answer", weight: null }, StatusCodes.BadNoCommunication],
        [{ gateway: true, status: "no-weight", reason: "error-3", weight: null }, StatusCodes.BadSensorFailure],
        [{ gateway: true, status: "no-weight", reason: "calibrating", weight: null }, StatusCodes.BadNoCommunication],
        [{ gateway: true, status: "online", reason: "error-1", weight: w }, StatusCodes.Good],
        [{ gateway: true, status: "online", reason: "none", weight: w }, StatusCodes.Good],
    ];
    for (const [state, expected] of cases) assert.strictEqual(weightQuality(state), expected, JSON.stringify(state));
});

test("gross, net and tare of a weight; the tare mode", () => {
    assert.deepStrictEqual(weightParts({ value: 0.75, decimals: 3, net: true, tare: { tare: 0.5, kind: "preset" } }), { gross: 1.25, net: 0.75, tare: 0.5, decimals: 3 });
    assert.deepStrictEqual(weightParts({ value: 1.25, decimals: 3, net: false, tare: { tare: 0, kind: "none" } }), { gross: 1.25, net: 1.25, tare: 0, decimals: 3 });
    assert.deepStrictEqual([{ tare: { kind: "none" } }, { tare: { kind: "tare" } }, { tare: { kind: "preset" } }].map(tareMode), [0, 1, 2]);
});

test("a method's status from the gateway's answer: its reason code decides, not its words", () => {
    const failed = (code, outcome = "not-done", http = 409) => ({ http, reply: { ok: false, op: "tare", error: "scale filler1 is offline", outcome, code } });
    const cases = [
        [{ http: 200, reply: { ok: true, outcome: "done", code: "none" } }, StatusCodes.Good],
        [failed("not-online"), StatusCodes.BadInvalidState],
        [failed("went-offline", "unknown", 504), StatusCodes.BadInvalidState],
        [failed("stopping"), StatusCodes.BadInvalidState],
        [failed("timeout", "unknown", 504), StatusCodes.BadTimeout],
        [failed("queue-timeout"), StatusCodes.BadTimeout],
        [failed("refused"), StatusCodes.BadOutOfRange],
        [failed("busy"), StatusCodes.BadTooManyOperations],
        [failed("scale-error"), StatusCodes.BadInvalidState],
        [failed("no-stable-weight"), StatusCodes.BadInvalidState],
        [failed("store-failed"), StatusCodes.BadInvalidState],
        [failed("invalid", "not-done", 400), StatusCodes.BadInvalidArgument],
        [failed("unknown-scale", "not-done", 404), StatusCodes.BadNotFound],
        // "none" on a reply that is no success is none.
        [failed("none"), StatusCodes.BadInternalError],
        // A code this service does not know: the outcome, else an internal error.
        [failed("something-new", "unknown", 504), StatusCodes.BadTimeout],
        [failed("something-new"), StatusCodes.BadInternalError],
        [{ http: 401, reply: { ok: false } }, StatusCodes.BadUserAccessDenied],
        [{ http: 403, reply: { ok: false } }, StatusCodes.BadUserAccessDenied],
        [{ http: 415, reply: { ok: false } }, StatusCodes.BadInternalError],
        [{ http: 0, error: "no answer", timeout: true }, StatusCodes.BadTimeout],
        [{ http: 0, error: "ECONNREFUSED" }, StatusCodes.BadNoCommunication],
    ];
    for (const [result, expected] of cases) assert.strictEqual(commandStatus(result), expected, JSON.stringify(result));
});

test("every reason code the gateway replies with has its status here", () => {
    const gateway = fs.readFileSync(path.resolve(__dirname, "../../tools/scaled/command.cpp"), "utf8");
    const table = /const char\* replyCodeName\(ReplyCode code\) \{([\s\S]*?)\n\}/.exec(gateway);
    assert.ok(table, "replyCodeName not found in command.cpp");
    const codes = [...table[1].matchAll(/case ReplyCode::\w+: return "([a-z-]+)";/g)].map((m) => m[1]);
    assert.ok(codes.length >= 10, codes.join(" "));
    assert.deepStrictEqual(codes.filter((c) => !(c in COMMAND_CODES)), []);
    assert.deepStrictEqual(Object.keys(COMMAND_CODES).filter((c) => !codes.includes(c)), []);
});

test("units: the gateway's names, UNECE codes, conversion", () => {
    assert.strictEqual(unitOfEUInformation(euInformation("g")), "g");
    assert.strictEqual(unitOfEUInformation(euInformation("lb")), "lb");
    assert.strictEqual(unitOfEUInformation({ unitId: 0, displayName: { text: "kg" } }), "kg");
    assert.strictEqual(unitOfEUInformation({ unitId: 5067858, displayName: { text: "m" } }), null);  // MTR
    assert.strictEqual(unitOfEUInformation(null), null);
    assert.strictEqual(convert(500, "g", "kg"), 0.5);
    assert.strictEqual(convert(1, "kg", "furlong"), null);
});

test("the gateway's event stream: whole events, events cut across chunks, the general form", () => {
    const { Gateway } = require(path.join(src, "gateway"));
    const logged = [];
    const gateway = new Gateway({ host: "127.0.0.1", port: 1 }, (level, text) => logged.push(text));
    const seen = [];
    for (const name of ["status", "weight", "serial"]) gateway.on(name, (...args) => seen.push([name, ...args]));
    const weight = 'event: weight\ndata: {"scale":"a","weight":{"value":1.5,"unit":"kg"}}\n\n';
    const status = 'event: status\ndata: {"scale":"b","status":"offline","reason":{"code":"no-answer"}}\n\n';
    const expected = [["weight", "a", { value: 1.5, unit: "kg" }], ["status", "b", "offline", "no-answer"]];
    const cases = [
        ["two in one chunk", [weight + status]],
        ["cut inside the data", [weight.slice(0, 30), weight.slice(30) + status]],
        ["cut between the two newlines", [weight.slice(0, -1), weight.slice(-1), status]],
        ["one character at a time", (weight + status).split("")],
        ["the general form: a comment, another field, no space after the colon, data over two lines",
         [': keep-alive\n\nid: 7\nevent:weight\ndata:{"scale":"a",\ndata: "weight":{"value":1.5,"unit":"kg"}}\n\n' + status]],
    ];
    for (const [what, chunks] of cases) {
        seen.length = 0;
        let rest = "";
        for (const c of chunks) rest = gateway.take(rest, c);
        assert.deepStrictEqual(seen, expected, what);
        assert.strictEqual(rest, "", what);
    }
    seen.length = 0;
    assert.strictEqual(gateway.take("", weight + "event: weight\ndata: {"), "event: weight\ndata: {", "an unfinished event waits");
    gateway.take("", "event: weight\ndata: {not json\n\nevent: weight\ndata: [1]\n\nevent: serial\ndata: {\"scale\":\"a\",\"serial\":\"0815\"}\n\n");
    assert.deepStrictEqual(seen, [["weight", "a", { value: 1.5, unit: "kg" }], ["serial", "a", "0815"]]);
    assert.strictEqual(logged.length, 1);
    assert.match(logged[0], /not JSON: \{not json/);
});
