"use strict";
// How the gateway's events and replies become OPC UA values and status codes. Pure functions, so that every
// rule can be tested without a server.
const { StatusCodes } = require("node-opcua");

// The quality of a scale's CurrentWeight from what the gateway said last:
//   gateway  false while the gateway's event stream is not open
//   status   "online", "no-weight", "offline", or null before the gateway said anything
//   reason   the state's reason code ("none", "starting", "error-3", "no-answer", ...) or null
//   weight   the latest weight JSON (null while there is none)
function weightQuality({ gateway, status, reason, weight }) {
    if (!gateway) return StatusCodes.BadNoCommunication;
    if (status === null || status === undefined || reason === "starting") return StatusCodes.BadWaitingForInitialData;
    if (reason === "error-3") return StatusCodes.BadSensorFailure;  // the scale reports a fatal error
    if (status !== "online") return StatusCodes.BadNoCommunication;
    if (!weight) return StatusCodes.BadWaitingForInitialData;
    return StatusCodes.Good;
}

// Gross, net and tare of a weight JSON, in its unit, rounded to its decimals.
function weightParts(weight) {
    const decimals = Number.isInteger(weight.decimals) && weight.decimals >= 0 && weight.decimals <= 9 ? weight.decimals : 6;
    const round = (v) => Math.round(v * 10 ** decimals) / 10 ** decimals;
    const tare = weight.tare && typeof weight.tare.tare === "number" ? weight.tare.tare : 0;
    const value = weight.value;
    const net = weight.net ? value : value - tare;
    const gross = weight.net ? value + tare : value;
    return { gross: round(gross), net: round(net), tare: round(tare), decimals };
}

// TareMode: None_0, MeasuredTare_1, PresetTare_2.
function tareMode(weight) {
    const kind = weight && weight.tare ? weight.tare.kind : "none";
    return kind === "tare" ? 1 : kind === "preset" ? 2 : 0;
}

// The OPC UA status of a method for each reason code of the gateway's command reply ("code",
// docs/gateway.md).
const COMMAND_CODES = {
    none: StatusCodes.Good,
    invalid: StatusCodes.BadInvalidArgument,
    "unknown-scale": StatusCodes.BadNotFound,
    retained: StatusCodes.BadInvalidArgument,
    "broker-lost": StatusCodes.BadNoCommunication,
    busy: StatusCodes.BadTooManyOperations,
    // Not begun within the gateway's time (its outcome not-done), or taken back when this
    // service stopped waiting: no result came.
    "queue-timeout": StatusCodes.BadTimeout,
    withdrawn: StatusCodes.BadTimeout,
    stopping: StatusCodes.BadInvalidState,
    "not-online": StatusCodes.BadInvalidState,
    "went-offline": StatusCodes.BadInvalidState,
    refused: StatusCodes.BadOutOfRange,
    // Sent to the scale, and no confirmation: it may or may not have been done.
    timeout: StatusCodes.BadTimeout,
    "no-records": StatusCodes.BadNotSupported,
    // Register: the scale in an error state or calibrating, no stable weight, the store failing.
    "scale-error": StatusCodes.BadInvalidState,
    calibrating: StatusCodes.BadInvalidState,
    "no-stable-weight": StatusCodes.BadInvalidState,
    "no-serial": StatusCodes.BadInvalidState,
    "store-failed": StatusCodes.BadInvalidState,
};

// The OPC UA status for a method from the gateway's answer to its command:
//   { http: 200|400|401|403|404|409|504, reply } or { http: 0, error, timeout } when no answer came.
// The reply's reason code decides; a reply without one the service knows falls back on its
// outcome.
function commandStatus(result) {
    if (result.http === 0) return result.timeout ? StatusCodes.BadTimeout : StatusCodes.BadNoCommunication;
    if (result.http === 401 || result.http === 403) return StatusCodes.BadUserAccessDenied;
    const reply = result.reply && typeof result.reply === "object" ? result.reply : {};
    if (Object.prototype.hasOwnProperty.call(COMMAND_CODES, reply.code)) {
        const status = COMMAND_CODES[reply.code];
        // A "none" that is not a success is no success.
        return status === StatusCodes.Good && !(result.http === 200 && reply.ok === true) ? StatusCodes.BadInternalError : status;
    }
    if (reply.outcome === "unknown" || result.http === 504) return StatusCodes.BadTimeout;
    return StatusCodes.BadInternalError;
}

module.exports = { weightQuality, weightParts, tareMode, commandStatus, COMMAND_CODES };
