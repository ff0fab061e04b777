"use strict";
// The benchmark's OPC UA client: monitors CurrentWeight of each named scale (sampling interval 0)
// and writes one line per data change to standard output:
//     SCALE STATUS GROSS SOURCE_MS ARRIVAL_MS
// (both times in milliseconds since the epoch, the arrival with a fraction), and one per publish
// response that carried data changes:
//     publish ARRIVAL_MS CHANGES
// after a line "ready" once every item is monitored. The subscription asks for the first of the
// publishing intervals given (10 ms without the option); each SIGUSR1 asks for the next one and,
// once the server has taken it, writes a line
//     interval MS ARRIVAL_MS
//   node ua_watch.js [--intervals MS,MS,...] URL SCALE...
const path = require("path");
const { createRequire } = require("module");
const opcua = createRequire(path.resolve(__dirname, "../../tools/scaled-opcua/package.json"))("node-opcua");
const { OPCUAClient, AttributeIds, TimestampsToReturn, makeBrowsePath, OPCUACertificateManager } = opcua;
const { performance } = require("perf_hooks");

const args = process.argv.slice(2);
let intervals = [10];
if (args[0] === "--intervals") {
    intervals = args[1].split(",").map(Number);
    args.splice(0, 2);
}
const [url, ...scales] = args;
const lines = [];
const flush = () => {
    if (lines.length) process.stdout.write(lines.splice(0, lines.length).join(""));
};
setInterval(flush, 50);

(async () => {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
                                        clientCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(process.env.BENCH_DIR || ".", "client-pki") }) });
    await client.connect(url);
    const session = await client.createSession();
    const table = await session.readNamespaceArray();
    const di = table.indexOf("http://opcfoundation.org/UA/DI/");
    const sc = table.indexOf("http://opcfoundation.org/UA/Scales/V2/");
    const sub = await session.createSubscription2({ requestedPublishingInterval: intervals[0], requestedMaxKeepAliveCount: 100, requestedLifetimeCount: 1000,
                                                    publishingEnabled: true, maxNotificationsPerPublish: 0 });
    sub.on("raw_notification", (message) => {
        let count = 0;
        for (const d of message.notificationData || []) count += d.monitoredItems ? d.monitoredItems.length : 0;
        if (count > 0) lines.push(`publish ${(performance.timeOrigin + performance.now()).toFixed(3)} ${count}\n`);
    });
    for (const name of scales) {
        const r = await session.translateBrowsePath(makeBrowsePath("ObjectsFolder", `/${di}:DeviceSet/1:${name}/${sc}:CurrentWeight`));
        const item = await sub.monitor({ nodeId: r.targets[0].targetId, attributeId: AttributeIds.Value },
                                       { samplingInterval: 0, discardOldest: true, queueSize: 1000 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            const arrival = performance.timeOrigin + performance.now();
            const v = dv.value && dv.value.value;
            const gross = v && typeof v.gross === "number" ? v.gross : NaN;
            lines.push(`${name} ${dv.statusCode.name} ${gross} ${dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : 0} ${arrival.toFixed(3)}\n`);
        });
    }
    lines.push("ready\n");
    flush();
    let next = 1;
    process.on("SIGUSR1", async () => {
        if (next >= intervals.length) return;
        const ms = intervals[next++];
        const r = await sub.modify({ requestedPublishingInterval: ms, requestedMaxKeepAliveCount: 100, requestedLifetimeCount: 1000,
                                     maxNotificationsPerPublish: 0 });
        lines.push(`interval ${r.revisedPublishingInterval} ${(performance.timeOrigin + performance.now()).toFixed(3)}\n`);
        flush();
    });
    process.on("SIGTERM", async () => {
        flush();
        try {
            await session.close();
            await client.disconnect();
        } finally {
            process.exit(0);
        }
    });
})().catch((e) => {
    process.stderr.write(`ua_watch: ${e.message}\n`);
    process.exit(1);
});
