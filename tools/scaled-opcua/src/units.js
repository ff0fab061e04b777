"use strict";
// The mass units the gateway names (its weight JSON's "unit" and a preset tare's "unit"), with
// their UNECE common codes, which an OPC UA EUInformation carries as its unitId.
const { makeEUInformation } = require("node-opcua");

const UNITS = [
    // gateway name, UNECE code, long name, grams
    ["mg", "MGM", "milligram", 0.001],
    ["g", "GRM", "gram", 1],
    ["kg", "KGM", "kilogram", 1000],
    ["t", "TNE", "tonne", 1e6],
    ["ct", "CTM", "metric carat", 0.2],
    ["lb", "LBR", "pound", 453.59237],
    ["oz", "ONZ", "ounce", 28.349523125],
    ["ozt", "APZ", "troy ounce", 31.1034768],
    ["gr", "GRN", "grain", 0.06479891],
    ["dwt", "DWT", "pennyweight", 1.55517384],
];

const byName = new Map(UNITS.map(([name, code, long, grams]) => [name, { name, code, long, grams }]));

// The unitId of an EUInformation: the common code's characters packed into an integer.
function unitIdOf(code) {
    let id = 0;
    for (const c of code) id = (id << 8) | c.charCodeAt(0);
    return id;
}
const byUnitId = new Map(UNITS.map(([name, code]) => [unitIdOf(code), byName.get(name)]));

function euInformation(unitName) {
    const u = byName.get(unitName);
    if (!u) return makeEUInformation("", unitName, unitName);
    return makeEUInformation(u.code, u.name, u.long);
}

// The gateway's unit name for an EUInformation a client sent: by its unitId, else by its
// display name ("kg", "g", ...); null when it is no mass unit the gateway knows.
function unitOfEUInformation(eu) {
    if (!eu) return null;
    if (eu.unitId && eu.unitId > 0 && byUnitId.has(eu.unitId)) return byUnitId.get(eu.unitId).name;
    const text = eu.displayName && eu.displayName.text ? eu.displayName.text.trim() : "";
    return byName.has(text) ? text : null;
}

// `value` in unit `from` expressed in unit `to`; null for an unknown unit.
function convert(value, from, to) {
    if (from === to) return value;
    const a = byName.get(from);
    const b = byName.get(to);
    if (!a || !b) return null;
    return (value * a.grams) / b.grams;
}

module.exports = { UNITS, euInformation, unitOfEUInformation, unitIdOf, convert, isUnit: (n) => byName.has(n) };
