"use strict";
// What scaled-opcua takes from the gateway's own configuration file:
//
//     [GATEWAY/MQTT]   id                    the gateway id (ProductInstanceUri); default the host name
//     [GATEWAY/HTTP]   listen, token         where the gateway's API is, and its command token
//     [GATEWAY/RECORDS] store               set: the gateway registers weights
//     [GATEWAY/OPCUA]  listen, manufacturer, username, password, pki
//     [SCALE/NAME]     manufacturer, max, interval   (one block per scale, as the gateway has them)
//
// docs/opcua.md describes the keys. A problem stops the start with one line each.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { parseIni } = require("./ini");
const { isUnit } = require("./units");

const MAX_FILE = 1024 * 1024;

function isName(name) {
    return typeof name === "string" && /^[A-Za-z0-9._-]{1,64}$/.test(name);
}

// The gateway's default id: the host name without its domain, characters a topic level cannot
// carry as '-' (as scaled makes it).
function defaultGatewayId() {
    const name = os.hostname().split(".")[0].replace(/[^A-Za-z0-9_-]/g, "-").slice(0, 64);
    return name === "" ? "gateway" : name;
}

// "host:port", "[v6]:port" or ":port" (loopback). Returns { host, port } or a string: the reason.
function parseListen(text, what) {
    let host;
    let port;
    const v6 = /^\[([^\]]*)\]:(\d+)$/.exec(text);
    if (v6) {
        host = v6[1];
        port = v6[2];
    } else {
        const m = /^([^:[\]]*):(\d+)$/.exec(text);
        if (!m) return `listen '${text}' is not HOST:PORT, e.g. ${what}`;
        host = m[1];
        port = m[2];
    }
    const p = Number(port);
    if (!Number.isInteger(p) || p < 1 || p > 65535 || port.length > 5)
        return `listen '${text}': port '${port}' is not a number from 1 to 65535`;
    return { host: host === "" ? "127.0.0.1" : host, port: p };
}

// "30", "30 kg": a positive number with an optional mass unit. Returns { value, unit|null } or a string.
function parseAmount(text, key) {
    const m = /^([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*([A-Za-z]*)$/.exec(text);
    if (!m || !(Number(m[1]) > 0) || !Number.isFinite(Number(m[1])))
        return `${key} '${text}' is not a positive number with an optional unit, e.g. 30 kg`;
    if (m[2] !== "" && !isUnit(m[2])) return `${key} '${text}': '${m[2]}' is not a mass unit (mg, g, kg, t, ct, lb, oz, ozt, gr, dwt)`;
    return { value: Number(m[1]), unit: m[2] === "" ? null : m[2] };
}

// `env`: the environment; under systemd STATE_DIRECTORY names the service's state folder, where the
// certificates go unless `pki` says otherwise (the configuration's folder is read-only there).
function readSettings(configPath, env = process.env) {
    const problems = [];
    let text;
    try {
        const st = fs.statSync(configPath);
        if (!st.isFile()) return { problems: [`config ${configPath}: not a regular file`] };
        if (st.size > MAX_FILE) return { problems: [`config ${configPath}: larger than 1 MiB`] };
        text = fs.readFileSync(configPath, "utf8");
    } catch (e) {
        return { problems: [`config ${configPath}: cannot read it: ${e.message}`] };
    }
    const ini = parseIni(text, configPath);
    problems.push(...ini.problems);
    const block = (name) => ini.blocks.get(name.toUpperCase());
    const value = (name, key, fallback = "") => {
        const b = block(name);
        return b && b.keys.has(key) ? b.keys.get(key) : fallback;
    };

    const s = { configPath, scales: [] };
    s.gatewayId = value("GATEWAY/MQTT", "id") || defaultGatewayId();
    if (!isName(s.gatewayId)) problems.push(`[GATEWAY/MQTT] id '${s.gatewayId}' is not a name (letters, digits, '-', '_', '.'; at most 64)`);

    const httpListen = value("GATEWAY/HTTP", "listen");
    if (httpListen === "") {
        problems.push("[GATEWAY/HTTP] listen is empty: scaled-opcua talks to the gateway through its HTTP API");
    } else {
        const l = parseListen(httpListen, "127.0.0.1:8080");
        if (typeof l === "string") problems.push("[GATEWAY/HTTP] " + l);
        else {
            // A gateway listening on every interface is reached on loopback.
            const host = l.host === "0.0.0.0" ? "127.0.0.1" : l.host === "::" ? "::1" : l.host;
            s.gateway = { host, port: l.port, token: value("GATEWAY/HTTP", "token") };
        }
    }

    const opcuaListen = value("GATEWAY/OPCUA", "listen");
    s.enabled = opcuaListen !== "";
    if (s.enabled) {
        const l = parseListen(opcuaListen, ":4840");
        if (typeof l === "string") problems.push("[GATEWAY/OPCUA] " + l);
        else s.listen = l;
    }
    s.manufacturer = value("GATEWAY/OPCUA", "manufacturer");
    s.username = value("GATEWAY/OPCUA", "username");
    s.password = value("GATEWAY/OPCUA", "password");
    if (s.username === "" && s.password !== "") problems.push("[GATEWAY/OPCUA] a password without a username");
    if (s.username !== "" && s.password === "") problems.push("[GATEWAY/OPCUA] username needs a password");
    // A gateway with a records store registers weights: then the scales have RegisterWeight.
    s.records = value("GATEWAY/RECORDS", "store") !== "";
    const pki = value("GATEWAY/OPCUA", "pki");
    const base = path.dirname(path.resolve(configPath));
    const state = typeof env.STATE_DIRECTORY === "string" ? env.STATE_DIRECTORY.split(":")[0] : "";
    if (pki !== "") s.pki = path.resolve(base, pki);
    else if (path.isAbsolute(state)) s.pki = path.join(state, "pki");
    else s.pki = path.join(base, "opcua-pki");

    for (const [key, b] of ini.blocks) {
        if (!key.startsWith("SCALE/")) continue;
        const name = b.sub;
        const where = `[SCALE/${name}] `;
        if (!isName(name)) {
            problems.push(where + "the name is not a name (letters, digits, '-', '_', '.'; at most 64)");
            continue;
        }
        const scale = { name, manufacturer: b.keys.has("manufacturer") ? b.keys.get("manufacturer") : s.manufacturer, max: null, interval: null };
        for (const k of ["max", "interval"]) {
            if (!b.keys.has(k) || b.keys.get(k) === "") continue;
            const a = parseAmount(b.keys.get(k), k);
            if (typeof a === "string") problems.push(where + a);
            else scale[k] = a;
        }
        if (scale.max && scale.interval && scale.interval.unit === scale.max.unit && scale.interval.value > scale.max.value)
            problems.push(where + "interval is larger than max");
        s.scales.push(scale);
    }
    if (s.scales.length === 0) problems.push("no scale configured: add a block [SCALE/NAME] as for the gateway");
    return { settings: s, problems };
}

function isLoopback(host) {
    return host === "localhost" || host === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

module.exports = { readSettings, parseListen, parseAmount, isLoopback, defaultGatewayId };
