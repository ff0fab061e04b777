"use strict";
// The gateway's HTTP API as this service uses it: the event stream (GET /api/events) for states,
// weights and serial numbers, and the command endpoint (POST /api/scales/NAME/cmd).
//
// The stream starts with the gateway's current picture, so a reconnect needs no other request.
// When the stream ends or cannot be opened, "gone" is emitted at once and it is opened again
// after 0.5 s, doubling up to 2 s. A stream that stays silent longer than the gateway's
// keep-alive (every 10 s) is taken as gone too.
const http = require("http");
const { EventEmitter } = require("events");

const FIRST_RETRY_MS = 500;
const LAST_RETRY_MS = 2000;
const SILENCE_MS = 15000;
const COMMAND_WAIT_MS = 20000;  // longer than the gateway gives a command (15 s)

class Gateway extends EventEmitter {
    constructor(settings, log) {
        super();
        this.host = settings.host;
        this.port = settings.port;
        this.token = settings.token;
        this.log = log;
        this.up = false;
        this.stopped = false;
        this.retryMs = FIRST_RETRY_MS;
        this.request = null;
        this.timer = null;
        this.silence = null;
    }

    start() {
        this.connect();
    }

    stop() {
        this.stopped = true;
        clearTimeout(this.timer);
        clearTimeout(this.silence);
        if (this.request) this.request.destroy();
    }

    where() {
        return `http://${this.host.includes(":") ? "[" + this.host + "]" : this.host}:${this.port}`;
    }

    connect() {
        if (this.stopped) return;
        const req = http.get({ host: this.host, port: this.port, path: "/api/events", headers: { Accept: "text/event-stream" } });
        this.request = req;
        let ended = false;
        const end = (why) => {
            if (ended) return;
            ended = true;
            clearTimeout(this.silence);
            this.silence = null;
            req.destroy();
            this.lost(why);
        };
        // One timer for the stream's silence, pushed back by every chunk (refresh() re-arms it
        // without a new timer each time).
        const alive = () => {
            if (this.silence) this.silence.refresh();
            else this.silence = setTimeout(() => end("no event for 15 s"), SILENCE_MS);
        };
        req.on("error", (e) => end(e.message));
        req.on("response", (res) => {
            if (res.statusCode !== 200) {
                res.resume();
                end(`event stream answered ${res.statusCode}`);
                return;
            }
            res.setEncoding("utf8");
            this.retryMs = FIRST_RETRY_MS;
            if (!this.up) {
                this.up = true;
                this.log(0, `gateway at ${this.where()}: connected`);
                this.emit("up");
            }
            alive();
            let rest = "";
            res.on("data", (chunk) => {
                alive();
                rest = this.take(rest, chunk);
            });
            res.on("end", () => end("the event stream ended"));
            res.on("error", (e) => end(e.message));
            res.on("close", () => end("the event stream closed"));
        });
    }

    lost(why) {
        this.request = null;
        if (this.up) {
            this.up = false;
            this.log(0, `gateway at ${this.where()}: lost (${why}); every scale is Bad until it is back`);
            this.emit("gone");
        } else if (this.retryMs === FIRST_RETRY_MS) {
            this.log(0, `gateway at ${this.where()}: not reached (${why}); trying again`);
            this.emit("gone");
        }
        if (this.stopped) return;
        this.timer = setTimeout(() => this.connect(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, LAST_RETRY_MS);
    }

    // Dispatches the events that end in rest + chunk (an event ends with an empty line) and returns
    // what is left unfinished. A chunk mostly holds whole events: the text is cut where it stands.
    take(rest, chunk) {
        const text = rest === "" ? chunk : rest + chunk;
        let from = 0;
        let cut;
        while ((cut = text.indexOf("\n\n", from)) >= 0) {
            this.dispatch(text, from, cut);
            from = cut + 2;
        }
        return from === 0 ? text : text.slice(from);
    }

    // One server-sent event, text[from, to): "event: NAME" and "data: JSON" lines. The gateway
    // sends one of each, in that order, which is read without splitting the text; anything else
    // (several data lines, comments, other fields) is read line by line.
    dispatch(text, from = 0, to = text.length) {
        let name = "message";
        let data = "";
        const eol = text.indexOf("\n", from);
        if (text.startsWith("event: ", from) && eol < to && text.startsWith("data: ", eol + 1) && text.indexOf("\n", eol + 1) === to) {
            name = text.slice(from + 7, eol).trim();
            data = text.slice(eol + 7, to).trim();
        } else {
            for (const line of text.slice(from, to).split("\n")) {
                if (line.startsWith("event:")) name = line.slice(6).trim();
                else if (line.startsWith("data:")) data += line.slice(5).trim();
            }
        }
        if (data === "") return;
        let body;
        try {
            body = JSON.parse(data);
        } catch (e) {
            this.log(0, `gateway: an event that is not JSON: ${data.slice(0, 80)}`);
            return;
        }
        if (!body || typeof body.scale !== "string") return;
        if (name === "status") this.emit(name, body.scale, body.status, body.reason && typeof body.reason.code === "string" ? body.reason.code : null);
        else if (name === "weight" || name === "serial") this.emit(name, body.scale, body[name]);
    }

    // Sends a command; resolves to { http: STATUS, reply: JSON } or { http: 0, error: TEXT } when no
    // answer came (no connection, or none within the wait).
    command(scale, command) {
        return new Promise((resolve) => {
            const body = JSON.stringify(command);
            const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) };
            if (this.token) headers.Authorization = "Bearer " + this.token;
            const req = http.request({ host: this.host, port: this.port, method: "POST", path: `/api/scales/${encodeURIComponent(scale)}/cmd`, headers });
            const timer = setTimeout(() => {
                req.destroy();
                resolve({ http: 0, error: "no answer from the gateway within 20 s", timeout: true });
            }, COMMAND_WAIT_MS);
            req.on("error", (e) => {
                clearTimeout(timer);
                resolve({ http: 0, error: e.message });
            });
            req.on("response", (res) => {
                let text = "";
                res.setEncoding("utf8");
                res.on("data", (c) => (text += c));
                res.on("end", () => {
                    clearTimeout(timer);
                    let reply = null;
                    try {
                        reply = JSON.parse(text);
                    } catch (e) {
                        reply = null;
                    }
                    resolve({ http: res.statusCode, reply });
                });
            });
            req.end(body);
        });
    }
}

module.exports = { Gateway };
