"use strict";
// Who may talk to the server, and how.
//
// On loopback the server offers policy None beside Basic256Sha256: nothing leaves the machine.
// On any other address it offers Basic256Sha256 with Sign & Encrypt only. Anonymous sessions
// only when no username is configured; with one, a session needs that username and password.
const crypto = require("crypto");
const { SecurityPolicy, MessageSecurityMode, UserTokenType } = require("node-opcua");
const { isLoopback } = require("./config");

// The user tokens: anonymous without a username, user name and password with one; never an X509
// user certificate.
function endpointSecurity(listen, username) {
    const loopback = isLoopback(listen.host);
    return {
        securityPolicies: loopback ? [SecurityPolicy.None, SecurityPolicy.Basic256Sha256] : [SecurityPolicy.Basic256Sha256],
        securityModes: loopback ? [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt] : [MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: username === "",
        userTokenTypes: username === "" ? [UserTokenType.Anonymous] : [UserTokenType.UserName],
    };
}

// Compared as hashes of equal length, in constant time.
function sameSecret(presented, expected) {
    const a = crypto.createHash("sha256").update(String(presented)).digest();
    const b = crypto.createHash("sha256").update(String(expected)).digest();
    return crypto.timingSafeEqual(a, b);
}

// The user manager for the configured login; refusals are logged with the user name, never the
// password.
function userManager(username, password, log) {
    return {
        isValidUser(user, pass) {
            const ok = username !== "" && sameSecret(user, username) && sameSecret(pass, password);
            if (!ok) log(0, `OPC UA: login refused for user '${String(user).replace(/[^\x20-\x7e]/g, "?").slice(0, 64)}'`);
            return ok;
        },
    };
}

module.exports = { endpointSecurity, userManager, sameSecret };
