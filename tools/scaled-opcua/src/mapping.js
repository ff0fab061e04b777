"use strict";
// How the gateway's words become OPC UA values and status codes. Pure functions, so that every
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

// The OPC UA status for a method from the gateway's answer to its command:
//   { http: 200|400|401|404|409|504, reply } or { http: 0, error, timeout }.
// The gateway's reply says in words why a command was not carried out; the words are its own
// (tools/scaled/scale_runner.cpp, command.cpp).
function commandStatus(result) {
    if (result.http === 200 && result.reply && result.reply.ok) return StatusCodes.Good;
    if (result.http === 0) return result.timeout ? StatusCodes.BadTimeout : StatusCodes.BadNoCommunication;
    if (result.http === 504) return StatusCodes.BadTimeout;
    if (result.http === 400) return StatusCodes.BadInvalidArgument;
    if (result.http === 401 || result.http === 403) return StatusCodes.BadUserAccessDenied;
    if (result.http === 404) return StatusCodes.BadNotFound;
    const error = result.reply && typeof result.reply.error === "string" ? result.reply.error : "";
    if (/no result within/.test(error)) return StatusCodes.BadTimeout;
    if (/ is (offline|no-weight)$| went offline|is stopping/.test(error)) return StatusCodes.BadInvalidState;
    if (/too many commands waiting/.test(error)) return StatusCodes.BadTooManyOperations;
    // register: the scale in an error state, calibrating, no stable weight, the store failing.
    if (/; not registered$/.test(error)) return StatusCodes.BadInvalidState;
    if (/did not carry it out|refused the request/.test(error)) return StatusCodes.BadOutOfRange;
    // Sent to the scale, and no confirmation: it may or may not have been done.
    if (result.reply && result.reply.outcome === "unknown") return StatusCodes.BadTimeout;
    return StatusCodes.BadInternalError;
}

module.exports = { weightQuality, weightParts, tareMode, commandStatus };
