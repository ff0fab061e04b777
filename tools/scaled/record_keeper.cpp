/*
 * Turns weighings and gateway happenings into entries of one records store. Opening hands the path
 * and the optional signing key to the store, and a keeper exists only when both were accepted.
 * Events are drafted with the current time and the gateway's name; most go through the store's
 * change check, which also gives the previous value for the log. A weighing is converted,
 * appended, turned into JSON from what the store gave back and then passed to the courier. Some
 * failures return their reason to the caller, while those of serials and calibrations end in the
 * log.
 */
#include "record_keeper.h"

#include "crypto.h"
#include "kxdrvsta.h"
#include "kxlog.h"

namespace scaled {

std::unique_ptr<RecordKeeper> RecordKeeper::open(const std::string& storePath, const std::string& keyFile,
                                                 const std::string& gateway, const records::SoftwareId& software,
                                                 std::string& why) {
    std::unique_ptr<records::SigningKey> key;
    // Without a key file the key stays null and is handed on as such; a key file that is named but
    // does not load ends the opening instead of going on without a key.
    if (!keyFile.empty()) {
        key = records::SigningKey::load(keyFile, why);
        if (!key) {
            why = "[GATEWAY/RECORDS] key " + keyFile + " " + why;
            return nullptr;
        }
    }
    records::StoreFault fault = records::StoreFault::None;
    std::unique_ptr<records::RecordStore> store = records::RecordStore::openForWriting(storePath, std::move(key), fault, why);
    if (!store) {
        why = "records store " + storePath + " " + why + "; it is left as it is";
        return nullptr;
    }
    return std::unique_ptr<RecordKeeper>(new RecordKeeper(std::move(store), gateway, software));
}

records::Event RecordKeeper::draft(const std::string& scale, const std::string& kind, const std::string& value,
                                   const std::string& detail) const {
    return records::makeEvent(isoTime(std::chrono::system_clock::now()), gateway_, scale, kind, value, detail);
}

bool RecordKeeper::note(const records::Event& e, std::string& previous, bool& changed) {
    std::string why;
    if (store_->noteChange(e, changed, previous, why)) return true;
    KXLogLine(0) << "records: the " << e.kind << " event cannot be stored: " << why;
    return false;
}

bool RecordKeeper::noteFact(const char* kind, const std::string& value, const char* when, std::string& why) {
    bool changed = false;
    std::string previous;
    if (!store_->noteChange(draft("", kind, value, ""), changed, previous, why)) {
        why = "records store " + store_->path() + ": " + why;
        return false;
    }
    // The first value of a kind has no previous one to differ from, so only a replacement is
    // logged.
    if (changed && !previous.empty()) KXLogLine(0) << "records: the " << kind << " differs from " << when << " (event kept)";
    return true;
}

bool RecordKeeper::noteStart(const std::string& configHash, std::string& why) {
    // Stops at the first fact that cannot be stored, with its reason in why. A store without a key
    // notes "none", so that gaining or losing a key shows as a change too.
    return noteFact("configuration", configHash, "the last start", why) &&
           noteFact("software", software_.text(), "the last start", why) &&
           noteFact("signing-key", store_->signs() ? records::sha256Hex(store_->publicKey()) : std::string("none"),
                    "the last start", why);
}

bool RecordKeeper::noteConfiguration(const std::string& configHash, std::string& why) {
    // Uses the same kind as noteStart, so the next start is compared with the configuration noted
    // here.
    return noteFact("configuration", configHash, "the one before the reload", why);
}

nlohmann::json RecordKeeper::summaryJson() {
    return nlohmann::json{{"store", store_->path()},
                          {"last", store_->lastNumber()},
                          {"pending", store_->pendingCount()},
                          {"signed", store_->signs()}};
}

bool RecordKeeper::registerWeight(const std::string& scale, const std::string& serial, const WeightReading& r,
                                  nlohmann::json& record, std::string& why) {
    records::Weighing w;
    w.time = isoTime(r.time);
    w.gateway = gateway_;
    w.scale = scale;
    w.serial = records::fieldText(serial);
    w.unit = r.value.unit().str();
    w.tareKind = kxTareKindName(r.tareKind);
    w.seq = r.seq;
    w.software = software_.text();
    // The amounts go on as plain numbers with one unit, that of the weight: a net weight in kg
    // with a tare in g would mix the two.
    if (r.net() && !(r.tare.unit() == r.value.unit())) {
        why = "the tare is in " + r.tare.unit().str() + ", the weight in " + w.unit;
        return false;
    }
    if (!records::setAmounts(w, r.value.valueAsDouble(), r.value.decimals(), r.net(), r.tare.valueAsDouble(), why))
        return false;
    records::Record stored;
    if (!store_->append(w, stored, why)) return false;
    record = records::recordJson(stored);
    KXLogLine(1000) << "records: record " << stored.number << " of scale " << scale << " stored";
    // Only after the append has succeeded, so the courier gets no record that the store refused.
    // The pointer is not owned and may be null.
    if (courier_) courier_->add(stored);
    return true;
}

void RecordKeeper::serialSeen(const std::string& scale, const std::string& serial) {
    bool changed = false;
    std::string previous;
    // A failure has been logged by note already; the first serial number of a scale replaces
    // nothing and is no swap.
    if (!note(draft(scale, "scale-serial", serial, ""), previous, changed) || !changed || previous.empty()) return;
    KXLogLine(0) << "scale " << scale << ": serial number " << records::fieldText(serial) << ", before "
                 << previous << ": another scale stands on this line; its records carry the new number (event kept)";
}

void RecordKeeper::calibrationSeen(const std::string& scale) {
    records::Event e;
    std::string why;
    // Appended without the change check: the value is the same text each time, so a second
    // calibration would not count as a change.
    if (!store_->appendEvent(draft(scale, "calibration", "on the scale", "the scale's calibration ended"), e, why))
        KXLogLine(0) << "records: the calibration event cannot be stored: " << why;
}

}  // namespace scaled
