"use strict";
// The address space: one SimpleScaleType object (Scales V2) per configured scale, organised by
// the DI DeviceSet and referenced from the Machinery Machines folder, its values fed from the
// gateway's event stream and its methods carried out as the gateway's commands.
//
// Values are set with their own status code and source timestamp (setValueFromSource), so a
// subscription on change hears every new weight and every change of quality, and a scale whose
// weight is not current reads Bad, never as the old value with Good.
const { DataType, StatusCodes, coerceLocalizedText, coerceClock, Range } = require("node-opcua");
// The SDK's own update of a structure-valued variable and its field properties, and its touch of a
// value (new time stamps, a copy to the monitored items) (node-opcua is pinned by the lockfile;
// this module is part of its address space package).
const { setExtensionObjectPartialValue, _touchValue } = require("node-opcua-address-space/dist/src/ua_variable_impl_ext_obj");
const { euInformation, unitOfEUInformation, convert } = require("./units");
const { weightQuality, weightParts, tareMode, commandStatus } = require("./mapping");

const SCALES_NS = "http://opcfoundation.org/UA/Scales/V2/";
const DI_NS = "http://opcfoundation.org/UA/DI/";
const MACHINERY_NS = "http://opcfoundation.org/UA/Machinery/";

const OPTIONALS = ["CurrentWeight.Gross", "CurrentWeight.Net", "CurrentWeight.Tare", "CurrentWeight.WeightStable",
                   "SetZero", "SetTare", "ClearTare", "SetPresetTare"];
// With the gateway's records store: the last registered weight and the method that registers one.
const RECORD_OPTIONALS = ["RegisteredWeight", "RegisteredWeight.Gross", "RegisteredWeight.Net", "RegisteredWeight.Tare",
                          "RegisteredWeight.WeightId", "RegisterWeight"];

// A Bad CurrentWeight carries no numbers: its structure stays (the SDK's bound structure takes
// no Null), with NaN in every field, so that no old weight goes with the Bad status.
const NO_NUMBERS = Object.freeze({ gross: NaN, net: NaN, tare: NaN });

// A structure-valued variable: the SDK binds one whose structure has field properties (and then
// takes no status with a value), and keeps the others plain.
function setStructure(variable, fields, statusCode, make) {
    if (variable.$extensionObject) {
        variable.$dataValue.statusCode = statusCode;
        setExtensionObjectPartialValue(variable, fields);
    } else {
        variable.setValueFromSource({ dataType: DataType.ExtensionObject, value: make() }, statusCode);
    }
}

class Scale {
    constructor(addressSpace, settings, gatewayId, records, gateway, log) {
        this.name = settings.name;
        this.records = records;
        this.settings = settings;
        this.gateway = gateway;
        this.log = log;
        this.status = null;
        this.weight = null;
        this.reason = null;
        this.unit = null;
        this.serial = null;
        this.build(addressSpace, gatewayId);
    }

    build(addressSpace, gatewayId) {
        const nsScales = addressSpace.getNamespaceIndex(SCALES_NS);
        const nsDi = addressSpace.getNamespaceIndex(DI_NS);
        const nsMachinery = addressSpace.getNamespaceIndex(MACHINERY_NS);
        const deviceSet = addressSpace.rootFolder.objects.getFolderElementByName("DeviceSet", nsDi);
        const machines = addressSpace.rootFolder.objects.getFolderElementByName("Machines", nsMachinery);
        const type = addressSpace.findObjectType("SimpleScaleType", nsScales);
        this.object = type.instantiate({
            browseName: this.name,
            nodeId: `s=${this.name}`,
            organizedBy: deviceSet,
            optionals: this.records ? OPTIONALS.concat(RECORD_OPTIONALS) : OPTIONALS,
        });
        machines.addReference({ referenceType: "Organizes", nodeId: this.object });

        const weight = this.object.getComponentByName("CurrentWeight", nsScales);
        this.current = weight;
        this.gross = weight.getPropertyByName("Gross", nsScales);
        this.net = weight.getPropertyByName("Net", nsScales);
        this.tare = weight.getPropertyByName("Tare", nsScales);
        this.stable = weight.getPropertyByName("WeightStable", nsScales);
        this.tareMode = weight.getPropertyByName("TareMode", nsScales);
        this.overload = weight.getPropertyByName("Overload", nsScales);
        this.underload = weight.getPropertyByName("Underload", nsScales);
        this.units = weight.getPropertyByName("EngineeringUnits");
        this.euRange = weight.getPropertyByName("EURange");
        this.plainVariables = [this.gross, this.net, this.tare, this.stable, this.tareMode, this.overload, this.underload];
        // Changes are announced as they come: a monitored item with sampling interval 0 hears each.
        for (const v of [this.current, ...this.plainVariables]) v.minimumSamplingInterval = 0;

        // The identification (an add-in of the Machinery's MachineIdentificationType).
        const identification = this.object.getChildByName("Identification", nsDi);
        this.serialNumber = identification.getPropertyByName("SerialNumber", nsDi);
        identification.getPropertyByName("Manufacturer", nsDi).setValueFromSource(
            { dataType: DataType.LocalizedText, value: coerceLocalizedText(this.settings.manufacturer) });
        identification.getPropertyByName("ProductInstanceUri", nsDi).setValueFromSource(
            { dataType: DataType.String, value: `urn:scaled:${gatewayId}:${this.name}` });
        this.serialNumber.setValueFromSource({ dataType: DataType.String, value: null }, StatusCodes.BadWaitingForInitialData);

        // The weighing range: one element of the mandatory <ListOfWeighingRanges>.
        const rangeType = addressSpace.findObjectType("WeighingRangeElementType", nsScales);
        this.range = rangeType.instantiate({ browseName: { name: "WeighingRange", namespaceIndex: nsScales }, componentOf: this.object, nodeId: `s=${this.name}-WeighingRange` });
        this.rangeRange = this.range.getComponentByName("Range", nsScales);
        this.actualInterval = this.range.getComponentByName("ActualScaleInterval", nsScales);
        this.verificationInterval = this.range.getComponentByName("VerificationScaleInterval", nsScales);

        if (this.records) {
            const r = this.object.getComponentByName("RegisteredWeight", nsScales);
            this.registered = {
                weight: r,
                gross: r.getPropertyByName("Gross", nsScales),
                net: r.getPropertyByName("Net", nsScales),
                tare: r.getPropertyByName("Tare", nsScales),
                id: r.getPropertyByName("WeightId", nsScales),
                tareMode: r.getPropertyByName("TareMode", nsScales),
                overload: r.getPropertyByName("Overload", nsScales),
                underload: r.getPropertyByName("Underload", nsScales),
                units: r.getPropertyByName("EngineeringUnits"),
            };
            // None yet registered through this service.
            r.$dataValue.statusCode = StatusCodes.BadWaitingForInitialData;
            for (const k of ["gross", "net", "tare", "id", "tareMode", "overload", "underload"])
                this.registered[k].setValueFromSource({ dataType: DataType.Null }, StatusCodes.BadWaitingForInitialData);
        }
        this.bindMethods(nsScales);
        this.publish();
    }

    // The record the gateway answered a register with (docs/records.md): its amounts, its number
    // as the WeightId, the driver's time of the weight as the source time.
    showRecord(record) {
        const r = this.registered;
        const parsed = new Date(record.time);
        const at = Number.isNaN(parsed.getTime()) ? new Date() : parsed;
        const dbl = (v) => ({ dataType: DataType.Double, value: v });
        const bool = (v) => ({ dataType: DataType.Boolean, value: v });
        r.units.setValueFromSource({ dataType: DataType.ExtensionObject, value: euInformation(record.unit) });
        r.weight.$dataValue.statusCode = StatusCodes.Good;
        setExtensionObjectPartialValue(r.weight, { gross: record.gross, net: record.net, tare: record.tare }, coerceClock(at, 0));
        r.gross.setValueFromSource(dbl(record.gross), StatusCodes.Good, at);
        r.net.setValueFromSource(dbl(record.net), StatusCodes.Good, at);
        r.tare.setValueFromSource(dbl(record.tare), StatusCodes.Good, at);
        r.id.setValueFromSource({ dataType: DataType.String, value: String(record.number) }, StatusCodes.Good, at);
        r.tareMode.setValueFromSource({ dataType: DataType.Int32, value: tareMode({ tare: { kind: record.tare_kind } }) }, StatusCodes.Good, at);
        r.overload.setValueFromSource(bool(false), StatusCodes.Good, at);
        r.underload.setValueFromSource(bool(false), StatusCodes.Good, at);
    }

    bindMethods(nsScales) {
        const bind = (name, makeCommand, done) => {
            const method = this.object.getMethodByName(name, nsScales);
            method.bindMethod((inputArguments, context, callback) => {
                this.call(name, makeCommand(inputArguments)).then(({ statusCode, reply }) => {
                    if (done && statusCode === StatusCodes.Good) done(reply);
                    callback(null, { statusCode });
                }, (e) => callback(null, { statusCode: StatusCodes.BadInternalError, error: e }));
            });
        };
        if (this.records)
            bind("RegisterWeight", () => ({ op: "register" }), (reply) => reply && reply.record && this.showRecord(reply.record));
        bind("SetZero", () => ({ op: "zero" }));
        bind("SetTare", () => ({ op: "tare" }));
        bind("ClearTare", () => ({ op: "clear-tare" }));
        bind("SetPresetTare", (args) => {
            const value = args[0] ? args[0].value : undefined;
            const eu = args[1] ? args[1].value : undefined;
            const unit = unitOfEUInformation(eu);
            if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return { refused: StatusCodes.BadInvalidArgument, why: "the preset tare is not a number of at least 0" };
            if (!unit) return { refused: StatusCodes.BadInvalidArgument, why: "the engineering unit is no mass unit the gateway knows" };
            return { op: "preset-tare", value, unit };
        });
    }

    // Carries out one method as the gateway's command; resolves to { statusCode, reply }.
    async call(method, command) {
        if (command.refused) {
            this.log(1000, `scale ${this.name}: ${method} refused: ${command.why}`);
            return { statusCode: command.refused };
        }
        if (!this.gateway.up || this.status !== "online") {
            this.log(1000, `scale ${this.name}: ${method} refused: the scale is ${this.gateway.up ? this.status || "not known yet" : "not reached (gateway gone)"}`);
            return { statusCode: StatusCodes.BadInvalidState };
        }
        const result = await this.gateway.command(this.name, command);
        const status = commandStatus(result);
        const why = result.reply && result.reply.error ? result.reply.error : result.error || "";
        this.log(status === StatusCodes.Good ? 1000 : 0, `scale ${this.name}: ${method} ${status === StatusCodes.Good ? "done" : "failed: " + status.name + (why ? " (" + why + ")" : "")}`);
        return { statusCode: status, reply: result.reply };
    }

    // `reason`: the code of the state's reason ("no-answer", "error-3", ...), or null.
    onStatus(status, reason) {
        if (status !== "online") this.weight = null;
        this.status = status;
        this.reason = reason;
        this.publish();
    }

    onWeight(weight) {
        if (!weight || typeof weight.value !== "number") return;
        this.weight = weight;
        this.publish();
    }

    onSerial(serial) {
        this.serial = serial;
        this.serialNumber.setValueFromSource({ dataType: DataType.String, value: serial }, StatusCodes.Good);
    }

    // Everything from the gateway is void: the next picture sets it again.
    onGatewayGone() {
        this.status = null;
        this.reason = null;
        this.weight = null;
        this.publish(false);
    }

    publish(gatewayUp = this.gateway.up) {
        const quality = weightQuality({ gateway: gatewayUp, status: this.status, reason: this.reason, weight: this.weight });
        if (quality !== StatusCodes.Good) {
            const at = new Date();
            this.stampStructure(quality, coerceClock(at, 0), NO_NUMBERS);
            for (const v of this.plainVariables) v.setValueFromSource({ dataType: DataType.Null }, quality, at);
            return;
        }
        const w = this.weight;
        const parsed = Date.parse(w.time);
        const at = new Date(Number.isNaN(parsed) ? Date.now() : parsed);
        const clock = coerceClock(at, 0);
        const parts = weightParts(w);
        if (w.unit !== this.unit) this.setUnit(w.unit, parts.decimals);
        const d = this.interval(parts.decimals);
        const max = this.max();
        this.stampStructure(StatusCodes.Good, clock, parts);
        this.change(this.gross, DataType.Double, parts.gross, at, clock);
        this.change(this.net, DataType.Double, parts.net, at, clock);
        this.change(this.tare, DataType.Double, parts.tare, at, clock);
        this.change(this.stable, DataType.Boolean, !!w.stable, at, clock);
        this.change(this.tareMode, DataType.Int32, tareMode(w), at, clock);
        // Over and under the weighing range as the scale's interval d sets them: more than max + 9 d,
        // less than -20 d.
        this.change(this.overload, DataType.Boolean, max !== null && parts.gross > max + 9 * d, at, clock);
        this.change(this.underload, DataType.Boolean, parts.gross < -20 * d, at, clock);
    }

    // A property is set when its value or its status changes, with the time of that change: most
    // of them stay the same from one weight to the next. A Good value that follows a Good value of
    // the same type is changed in place and announced the way the SDK touches a value (a copy to
    // whoever listens: the monitored items with sampling interval 0), which spares the SDK's checks
    // and copies of a full set for a variable nobody monitors; the first value and every change of
    // status go through the SDK's own setter.
    change(variable, dataType, value, at, clock) {
        const dv = variable.$dataValue;
        if (dv.statusCode === StatusCodes.Good && dv.value.dataType === dataType) {
            if (dv.value.value === value) return;
            dv.value.value = value;
            _touchValue(variable, clock);
            return;
        }
        variable.setValueFromSource({ dataType, value }, StatusCodes.Good, at);
    }

    // CurrentWeight is a WeightType structure, which the SDK keeps as a bound object that takes no
    // status with a value. Its fields are written on the object behind the SDK's proxy (a write
    // through the proxy would touch the field properties one by one, which change() sets anyway),
    // and it is announced once, with its status and the driver's time.
    stampStructure(statusCode, clock, parts) {
        const current = this.current;
        current.$dataValue.statusCode = statusCode;
        if (parts) {
            const fields = current.$extensionObject.$proxyTarget;
            fields.gross = parts.gross;
            fields.net = parts.net;
            fields.tare = parts.tare;
        }
        _touchValue(current, clock);
    }

    // The configured interval in the weight's unit, else the scale's display step.
    interval(decimals) {
        const i = this.settings.interval;
        if (i) {
            const v = convert(i.value, i.unit || this.unit, this.unit);
            if (v !== null) return v;
        }
        return 10 ** -decimals;
    }

    max() {
        const m = this.settings.max;
        if (!m) return null;
        return convert(m.value, m.unit || this.unit, this.unit);
    }

    setUnit(unit, decimals) {
        this.unit = unit;
        const eu = { dataType: DataType.ExtensionObject, value: euInformation(unit) };
        this.units.setValueFromSource(eu);
        for (const v of [this.rangeRange, this.actualInterval, this.verificationInterval]) {
            const p = v.getPropertyByName("EngineeringUnits");
            if (p) p.setValueFromSource(eu);
        }
        const max = this.max();
        const d = this.interval(decimals);
        // Without `max` configured the range is not known: it reads Bad, not as a made-up number.
        const range = { low: 0, high: max === null ? 0 : max };
        const rangeStatus = max === null ? StatusCodes.BadConfigurationError : StatusCodes.Good;
        for (const v of [this.euRange, this.rangeRange]) setStructure(v, range, rangeStatus, () => new Range(range));
        this.actualInterval.setValueFromSource({ dataType: DataType.Double, value: d });
        this.verificationInterval.setValueFromSource({ dataType: DataType.Double, value: d });
    }
}

function buildScales(addressSpace, settings, gateway, log) {
    const scales = new Map();
    for (const s of settings.scales) scales.set(s.name, new Scale(addressSpace, s, settings.gatewayId, settings.records, gateway, log));
    // An event the address space cannot take is logged; it does not end the service.
    const guarded = (what, f) => (...args) => {
        try {
            f(...args);
        } catch (e) {
            log(0, `${what} of ${args[0]} not taken: ${e.message}`);
        }
    };
    gateway.on("status", guarded("status", (name, status, reason) => scales.has(name) && scales.get(name).onStatus(status, reason)));
    gateway.on("weight", guarded("weight", (name, weight) => scales.has(name) && scales.get(name).onWeight(weight)));
    gateway.on("serial", guarded("serial", (name, serial) => scales.has(name) && scales.get(name).onSerial(serial)));
    gateway.on("gone", guarded("loss", () => scales.forEach((s) => s.onGatewayGone())));
    return scales;
}

module.exports = { buildScales, SCALES_NS, OPTIONALS };
