"use strict";
// scaled-opcua: the scales of a scaled gateway as an OPC UA server (Scales V2 companion model).
// It reads the gateway's own configuration file and talks to the gateway through its HTTP API;
// it holds no driver and nothing the gateway does not have.
const fs = require("fs");
const path = require("path");

const USAGE = `usage: scaled-opcua --config FILE [--log FILE] [--log-levels LIST]

Serves the scales of the scaled gateway configured in FILE over OPC UA, after the
Scales V2 companion model. Its section:

  [GATEWAY/OPCUA]
  listen = :4840        HOST:PORT; ":PORT" is loopback; empty: no OPC UA
  manufacturer =        for Identification; per scale overridable in [SCALE/NAME]
  username =            with password =: no anonymous sessions
  password =
  pki =                 the certificate folder; default opcua-pki beside FILE
                        (under systemd: pki in its STATE_DIRECTORY)

Options:
  --config FILE         the gateway's configuration (required)
  --log FILE            log there, with time stamps, instead of standard error
  --log-levels LIST     0 (default): errors and events; 0,1000: also every method call
  --help, --version
`;

const EXIT_USAGE = 2;
const EXIT_FAILED = 1;

function parseArgs(argv) {
    const o = { levels: new Set([0]) };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        const next = () => {
            if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++i];
        };
        if (a === "--help" || a === "-h") o.help = true;
        else if (a === "--version") o.version = true;
        else if (a === "--config") o.config = next();
        else if (a === "--log") o.log = next();
        else if (a === "--log-levels") {
            o.levels = new Set();
            for (const l of next().split(",")) {
                if (!/^\d+$/.test(l.trim())) throw new Error(`--log-levels: '${l}' is not a level`);
                o.levels.add(Number(l.trim()));
            }
        } else throw new Error(`unknown argument '${a}'`);
    }
    return o;
}

function makeLog(options) {
    let out = process.stderr;
    if (options.log) out = fs.createWriteStream(options.log, { flags: "a" });
    const log = (level, text) => {
        if (!options.levels.has(level)) return;
        out.write(options.log ? `${new Date().toISOString()} ${text}\n` : `scaled-opcua: ${text}\n`);
    };
    log.close = () => new Promise((resolve) => (options.log ? out.end(resolve) : resolve()));
    return log;
}

async function main() {
    let options;
    try {
        options = parseArgs(process.argv.slice(2));
    } catch (e) {
        process.stderr.write(`scaled-opcua: ${e.message}\n${USAGE}`);
        return EXIT_USAGE;
    }
    const version = require(path.join(__dirname, "..", "package.json")).version;
    if (options.help) {
        process.stdout.write(USAGE);
        return 0;
    }
    if (options.version) {
        process.stdout.write(`scaled-opcua ${version}\n`);
        return 0;
    }
    if (!options.config) {
        process.stderr.write(`scaled-opcua: --config FILE is required\n${USAGE}`);
        return EXIT_USAGE;
    }
    const log = makeLog(options);
    const { readSettings } = require("./config");
    const { settings, problems } = readSettings(options.config);
    if (problems.length > 0) {
        for (const p of problems) process.stderr.write(`scaled-opcua: ${p}\n`);
        return EXIT_USAGE;
    }
    if (!settings.enabled) {
        log(0, "[GATEWAY/OPCUA] listen is empty: no OPC UA server");
        await log.close();
        return 0;
    }
    // From here on a signal asks for the end, also while the server is still starting.
    const stopRequested = new Promise((resolve) => {
        process.once("SIGTERM", () => resolve("SIGTERM"));
        process.once("SIGINT", () => resolve("SIGINT"));
    });
    const { startServer } = require("./server");
    let running;
    try {
        running = await startServer(settings, log, version);
    } catch (e) {
        process.stderr.write(`scaled-opcua: ${e.message}\n`);
        await log.close();
        return EXIT_FAILED;
    }
    log(0, `${await stopRequested}, stopping`);
    await running.stop();
    log(0, "stopped");
    await log.close();
    return 0;
}

main().then((code) => process.exit(code), (e) => {
    process.stderr.write(`scaled-opcua: unexpected failure: ${e && e.stack ? e.stack : e}\n`);
    process.exit(EXIT_FAILED);
});
