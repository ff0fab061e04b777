"use strict";
// The test's OPC UA client, a process of its own driven by the test over a pipe: one JSON request
// a line on descriptor 3, one JSON answer a line on descriptor 4. It uses node-opcua's client, as
// a plant's client would, and knows nothing of the server's inside.
//
//   {"op":"connect","url","policy"?,"mode"?,"user"?,"password"?,"x509"?,"forge"?}   -> {"ok"} or {"error"}
//        x509: a session with an X509 user token (the client's certificate); forge: sent also where
//        the endpoint offers none
//   {"op":"endpoints","url","pki"}        -> {"endpoints":[{"policy","mode","tokens"}]}
//   {"op":"browse"}                       -> {"deviceSet":[{"name","type"}],"machines":[names]}
//   {"op":"read","scale","path"}          -> {"status","value","sourceTime"}  (path: "CurrentWeight", "CurrentWeight/Net", ...)
//   {"op":"subscribe","scale"}            -> {"ok"}; its changes gather until
//   {"op":"changes"}                      -> {"changes":[{"scale","status","value","sourceTime"}]}
//   {"op":"call","scale","method","args"} -> {"status","outputs"}
//   {"op":"missing","scale"}              -> {"missing":[browse paths of mandatory members not there]}
//   {"op":"close"}
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");
const opcua = createRequire(path.resolve(__dirname, "../../tools/scaled-opcua/package.json"))("node-opcua");
const { OPCUAClient, AttributeIds, StatusCodes, TimestampsToReturn, DataType, MessageSecurityMode, SecurityPolicy,
        makeBrowsePath, ClientMonitoredItem, OPCUACertificateManager, UserTokenType, UserTokenPolicy, BrowseDirection, makeEUInformation, NodeClass } = opcua;

const SCALES_NS = "http://opcfoundation.org/UA/Scales/V2/";
const DI_NS = "http://opcfoundation.org/UA/DI/";
const MACHINERY_NS = "http://opcfoundation.org/UA/Machinery/";

let client = null;
let session = null;
let subscription = null;
let ns = {};
const changes = [];
const out = fs.createWriteStream(null, { fd: 4 });

function dataValueJson(dv) {
    const v = dv.value ? dv.value.value : null;
    let value = v;
    if (v && typeof v === "object" && typeof v.toJSON === "function") value = v.toJSON();
    if (v && v.constructor && v.constructor.name === "WeightType") value = { gross: v.gross, net: v.net, tare: v.tare };
    return { status: dv.statusCode.name, value, sourceTime: dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : null };
}

async function nodeOf(scale, relative) {
    // DeviceSet/<scale>/<relative>, each level in the Scales namespace unless it is DI's.
    const parts = relative ? relative.split("/") : [];
    const q = (p) => (p === "Identification" || p === "SerialNumber" || p === "Manufacturer" || p === "ProductInstanceUri" ? `${ns.di}:${p}` : p === "EngineeringUnits" || p === "EURange" ? p : `${ns.scales}:${p}`);
    const browsePath = "/" + [`${ns.di}:DeviceSet`, `1:${scale}`].concat(parts.map(q)).join("/");
    const r = await session.translateBrowsePath(makeBrowsePath("ObjectsFolder", browsePath));
    if (r.statusCode !== StatusCodes.Good || !r.targets || r.targets.length === 0) throw new Error(`no node at ${browsePath}: ${r.statusCode.name}`);
    return r.targets[0].targetId;
}

async function forwardChildren(nodeId) {
    const r = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
    return r.references || [];
}

async function modellingRule(nodeId) {
    const r = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HasModellingRule", includeSubtypes: false, resultMask: 63 });
    return r.references && r.references[0] ? r.references[0].browseName.name : null;
}

async function superTypes(typeId) {
    const chain = [];
    let t = typeId;
    for (let i = 0; i < 10 && t; ++i) {
        chain.push(t);
        const r = await session.browse({ nodeId: t, browseDirection: BrowseDirection.Inverse, referenceTypeId: "HasSubtype", includeSubtypes: false, resultMask: 63 });
        t = r.references && r.references[0] ? r.references[0].nodeId : null;
        if (t && (t.toString() === "ns=0;i=58" || t.toString() === "ns=0;i=63" || t.toString() === "ns=0;i=62")) break;  // BaseObjectType, BaseDataVariableType, BaseVariableType
    }
    return chain;
}

// The mandatory members of the instance declarations under `declarations` that `instance` lacks.
async function missingMembers(instance, declarations, where, depth, missing) {
    if (depth > 3) return;
    const have = await forwardChildren(instance);
    for (const decl of declarations) {
        for (const ref of await forwardChildren(decl)) {
            const rule = await modellingRule(ref.nodeId);
            const name = ref.browseName.toString();
            if (rule === "Mandatory") {
                const found = have.find((h) => h.browseName.toString() === name);
                if (!found) {
                    missing.push(`${where}/${name}`);
                    continue;
                }
                const nested = [ref.nodeId];
                if (ref.nodeClass === NodeClass.Object || ref.nodeClass === NodeClass.Variable) nested.push(...(await superTypes(ref.typeDefinition)));
                await missingMembers(found.nodeId, nested, `${where}/${name}`, depth + 1, missing);
            } else if (rule === "MandatoryPlaceholder") {
                if (!have.some((h) => h.typeDefinition && h.typeDefinition.toString() === ref.typeDefinition.toString()))
                    missing.push(`${where}/${name}`);
            }
        }
    }
}

async function handle(req) {
    switch (req.op) {
    case "connect": {
        const mode = MessageSecurityMode[req.mode || "None"];
        const policy = SecurityPolicy[req.policy || "None"];
        // The client's own certificate in the test's folder, not in the user's home.
        const clientCertificateManager = new OPCUACertificateManager({ rootFolder: req.pki, automaticallyAcceptUnknownCertificate: true });
        client = OPCUAClient.create({ endpointMustExist: true, securityMode: mode, securityPolicy: policy, connectionStrategy: { maxRetry: 0, initialDelay: 100 },
                                      applicationName: "scaled-opcua test client", clientCertificateManager });
        try {
            await client.connect(req.url);
            let identity;
            if (req.user) identity = { type: UserTokenType.UserName, userName: req.user, password: req.password };
            if (req.x509) {
                // The client's own certificate as the user's. A server that offers no X509 token
                // is sent one anyway, under the policy id the SDK gives such a token, so that it
                // is the server that has to refuse it.
                // (The client picks the session's endpoint from the list it got at connect.)
                for (const e of req.forge ? client._serverEndpoints : []) {
                    const offered = e.userIdentityTokens || [];
                    if (!offered.some((t) => t.tokenType === UserTokenType.Certificate))
                        e.userIdentityTokens = offered.concat([new UserTokenPolicy({ policyId: "certificate_basic256Sha256", tokenType: UserTokenType.Certificate, securityPolicyUri: SecurityPolicy.Basic256Sha256 })]);
                }
                identity = { type: UserTokenType.Certificate, certificateData: client.getCertificate(), privateKey: fs.readFileSync(client.privateKeyFile, "utf8") };
            }
            session = await client.createSession(identity);
        } catch (e) {
            const text = e.message;
            try { await client.disconnect(); } catch (e2) { /* closed already */ }
            client = null;
            session = null;
            return { error: text };
        }
        const table = (await session.readNamespaceArray());
        ns = { scales: table.indexOf(SCALES_NS), di: table.indexOf(DI_NS), machinery: table.indexOf(MACHINERY_NS) };
        return { ok: true };
    }
    case "endpoints": {
        // Its certificate folder is the test's too (the SDK's default is in the user's home).
        const clientCertificateManager = new OPCUACertificateManager({ rootFolder: req.pki, automaticallyAcceptUnknownCertificate: true });
        const c = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 }, clientCertificateManager });
        await c.connect(req.url);
        const list = await c.getEndpoints();
        await c.disconnect();
        return { endpoints: list.map((e) => ({ policy: e.securityPolicyUri.split("#")[1], mode: MessageSecurityMode[e.securityMode], tokens: e.userIdentityTokens.map((t) => UserTokenType[t.tokenType]) })) };
    }
    case "browse": {
        const devSet = (await session.translateBrowsePath(makeBrowsePath("ObjectsFolder", `/${ns.di}:DeviceSet`))).targets[0].targetId;
        const machines = (await session.translateBrowsePath(makeBrowsePath("ObjectsFolder", `/${ns.machinery}:Machines`))).targets[0].targetId;
        const deviceSet = [];
        for (const ref of await forwardChildren(devSet)) {
            if (ref.nodeClass !== NodeClass.Object) continue;
            const type = await session.read({ nodeId: ref.typeDefinition, attributeId: AttributeIds.BrowseName });
            deviceSet.push({ name: ref.browseName.name, type: type.value.value.toString(), typeNamespaceIsScales: type.value.value.namespaceIndex === ns.scales });
        }
        const inMachines = (await forwardChildren(machines)).map((r) => r.browseName.name);
        return { deviceSet, machines: inMachines };
    }
    case "read": {
        const nodeId = await nodeOf(req.scale, req.path);
        const dv = await session.read({ nodeId, attributeId: AttributeIds.Value }, 0);
        return dataValueJson(dv);
    }
    case "subscribe": {
        if (!subscription)
            subscription = await session.createSubscription2({ requestedPublishingInterval: 10, requestedMaxKeepAliveCount: 100, requestedLifetimeCount: 1000, publishingEnabled: true, maxNotificationsPerPublish: 0 });
        const nodeId = await nodeOf(req.scale, "CurrentWeight");
        const item = await subscription.monitor({ nodeId, attributeId: AttributeIds.Value }, { samplingInterval: 0, discardOldest: true, queueSize: 100 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => changes.push(Object.assign({ scale: req.scale, received: new Date().toISOString() }, dataValueJson(dv))));
        return { ok: true };
    }
    case "changes": {
        const list = changes.splice(0, changes.length);
        return { changes: list };
    }
    case "call": {
        const objectId = await nodeOf(req.scale, "");
        const methodId = await nodeOf(req.scale, req.method);
        const inputArguments = (req.args || []).map((a) => (a.unit !== undefined
            ? { dataType: DataType.ExtensionObject, value: makeEUInformation(a.code || "", a.unit, a.unit) }
            : { dataType: DataType.Double, value: a.value }));
        const r = await session.call({ objectId, methodId, inputArguments });
        return { status: r.statusCode.name };
    }
    case "missing": {
        const instance = await nodeOf(req.scale, "");
        const typeRef = (await session.browse({ nodeId: instance, browseDirection: BrowseDirection.Forward, referenceTypeId: "HasTypeDefinition", resultMask: 63 })).references[0];
        const missing = [];
        await missingMembers(instance, await superTypes(typeRef.nodeId), req.scale, 0, missing);
        return { missing };
    }
    case "close":
        if (session) await session.close();
        if (client) await client.disconnect();
        session = null;
        client = null;
        return { ok: true };
    default:
        return { error: `unknown op ${req.op}` };
    }
}

let buffer = "";
let chain = Promise.resolve();
const input = fs.createReadStream(null, { fd: 3, encoding: "utf8" });
input.on("data", (chunk) => {
    buffer += chunk;
    let cut;
    while ((cut = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 1);
        chain = chain.then(async () => {
            let answer;
            try {
                answer = await handle(JSON.parse(line));
            } catch (e) {
                answer = { error: e.message };
            }
            out.write(JSON.stringify(answer) + "\n");
        });
    }
});
input.on("end", () => chain.then(() => process.exit(0)));
