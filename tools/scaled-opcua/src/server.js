"use strict";
// The OPC UA server: the standard nodesets, the scales, the endpoint's security, the gateway link.
const fs = require("fs");
const path = require("path");
const { OPCUAServer, OPCUACertificateManager, Subscription, nodesets } = require("node-opcua");
const { Gateway } = require("./gateway");
const { buildScales } = require("./scales");
const { endpointSecurity, userManager } = require("./security");

// A client that asks for fast publishing gets 10 ms at the least (the SDK's own floor is 50 ms,
// which alone would add up to 50 ms to a new weight's way).
const MINIMUM_PUBLISHING_MS = 10;

const NODESETS = [nodesets.standard, nodesets.di, nodesets.ia, nodesets.machinery, nodesets.packML, nodesets.scales];

function endpointUrl(listen) {
    const host = listen.host.includes(":") ? `[${listen.host}]` : listen.host;
    return `opc.tcp://${host}:${listen.port}`;
}

// node-opcua 2.180.0 offers X509 user tokens on every endpoint whatever it is told (its
// userTokenTypes option is not passed on to the endpoints), and its default user certificate store
// accepts any certificate: a client with a certificate of its own making would get a session past
// the login. The endpoints this server makes offer only the token types `userTokenTypes` of its
// options names; a token of another type finds no policy on the endpoint and is refused
// (BadIdentityTokenInvalid).
class ScaledOpcUaServer extends OPCUAServer {
    createEndpoint(port, options) {
        const endPoint = super.createEndpoint(port, options);
        const addStandard = endPoint.addStandardEndpointDescriptions.bind(endPoint);
        endPoint.addStandardEndpointDescriptions = (o) => addStandard({ ...o, userTokenTypes: options.userTokenTypes });
        return endPoint;
    }
}

async function startServer(settings, log, version) {
    Subscription.minimumPublishingInterval = MINIMUM_PUBLISHING_MS;
    fs.mkdirSync(settings.pki, { recursive: true, mode: 0o700 });
    const certificateManager = new OPCUACertificateManager({ rootFolder: settings.pki, automaticallyAcceptUnknownCertificate: false });
    await certificateManager.initialize();
    // User certificates are not taken; this store (none trusted, none accepted) stands in for the
    // SDK's default one, which would accept any and live in the user's home.
    const userCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(settings.pki, "users"), automaticallyAcceptUnknownCertificate: false });
    const security = endpointSecurity(settings.listen, settings.username);
    const server = new ScaledOpcUaServer({
        port: settings.listen.port,
        host: settings.listen.host,
        hostname: settings.listen.host,
        nodeset_filename: NODESETS,
        serverCertificateManager: certificateManager,
        securityPolicies: security.securityPolicies,
        securityModes: security.securityModes,
        allowAnonymous: security.allowAnonymous,
        userTokenTypes: security.userTokenTypes,
        userCertificateManager,
        userManager: userManager(settings.username, settings.password, log),
        disableDiscovery: false,
        buildInfo: { productName: "scaled-opcua", productUri: "urn:scaled:opcua", manufacturerName: "scaled", softwareVersion: version },
        serverInfo: { applicationUri: `urn:scaled:${settings.gatewayId}:opcua`, productUri: "urn:scaled:opcua", applicationName: { text: `scaled-opcua ${settings.gatewayId}` } },
    });
    await server.initialize();
    const gateway = new Gateway(settings.gateway, log);
    buildScales(server.engine.addressSpace, settings, gateway, log);
    try {
        await server.start();
    } catch (e) {
        gateway.stop();
        throw new Error(`cannot listen on ${endpointUrl(settings.listen)}: ${e.message}`);
    }
    gateway.start();
    const policies = security.securityPolicies.map((p) => p.split("#")[1]).join(", ");
    log(0, `OPC UA at ${endpointUrl(settings.listen)} (${policies}; ${security.allowAnonymous ? "anonymous" : "user " + settings.username}), ` +
        `${settings.scales.length} scale(s) of gateway ${settings.gatewayId} at ${gateway.where()}`);
    return {
        server,
        async stop() {
            gateway.stop();
            await server.shutdown(0);
        },
    };
}

module.exports = { startServer, endpointUrl };
