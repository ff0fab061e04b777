/*
 * Writes weighings and events of the direct line into a records store, and prints, lists and
 * verifies what a store holds. A StoreSession opens the store once and notes the software in use;
 * each registration or event then first compares the scale's serial number with the last one
 * noted, and appends its own entry after that. recordsCommand works without a session:
 * verification goes through the store's file, while listing opens it for reading and fetches in
 * batches. Refusals are thrown as failures that carry the exit code, and output goes through
 * Output as a JSON object paired with a line of text.
 */
#include "records_commands.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "kxdrvsta.h"
#include "record_store.h"
#include "software_id.h"

namespace scalectl {

namespace {

using Json = nlohmann::json;

std::string hostName() {
    // The buffer is zeroed and its last byte withheld from gethostname, so the name stays
    // terminated even when it is cut off.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0]) return "localhost";
    return records::fieldText(buffer);
}

// The "gateway" of an entry made on the direct line.
std::string gatewayName() { return "scalectl@" + hostName(); }

// The hash is cut to its first 16 characters to keep the line readable. "signed" tells that a
// signature is stored with the record; it is not checked here.
std::string recordText(const records::Record& r) {
    std::string text = "record " + std::to_string(r.number) + "  " + r.time + "  " + r.scale + " (serial " + r.serial +
                       ")  gross " + r.gross + " " + r.unit + "  tare " + r.tare + " " + r.unit + " (" + r.tareKind +
                       ")  net " + r.net + " " + r.unit + "  hash " + r.hash.substr(0, 16);
    if (!r.signature.empty()) text += "  signed";
    return text;
}

// An empty scale or detail is left out together with its separators, so the line shows no gaps or
// empty parentheses.
std::string eventText(const records::Event& e) {
    return "event " + std::to_string(e.number) + "  " + e.time + "  " + e.kind + (e.scale.empty() ? "" : "  " + e.scale) +
           "  " + e.value + (e.detail.empty() ? "" : "  (" + e.detail + ")") + "  hash " + e.hash.substr(0, 16);
}

// A file that is not a store gets the usage exit code, as in recordsCommand's verify branch; other
// refusals count as failed runs.
std::unique_ptr<records::RecordStore> openForReading(const std::string& path) {
    records::StoreFault fault = records::StoreFault::None;
    std::string why;
    std::unique_ptr<records::RecordStore> store = records::RecordStore::openForReading(path, fault, why);
    if (!store) throw Failure(fault == records::StoreFault::NotAStore ? kExitUsage : kExitFailed, path + " " + why);
    return store;
}

records::SoftwareId identify(const std::string& modulePath) {
    records::SoftwareId id;
    std::string why;
    if (!records::identifySoftware("scalectl", modulePath, id, why)) throw runFailure(why);
    return id;
}

}  // namespace

struct StoreSession::Impl {
    std::unique_ptr<records::RecordStore> store;
    records::SoftwareId software;
    std::string gateway = gatewayName();

    records::Event draft(const std::string& scale, const std::string& kind, const std::string& value,
                         const std::string& detail) const {
        return records::makeEvent(isoTime(std::chrono::system_clock::now()), gateway, scale, kind, value, detail);
    }
    // A serial number other than the last one seen on this line: another scale stands there.
    void noteSerial(const LineFacts& f) {
        // Runs before each registration or event, so a change of scale stands in the store ahead
        // of the entry that follows it. With no previous number there is nothing to contradict,
        // and the warning is left out. A changed number warns on standard error but does not stop
        // the caller.
        bool changed = false;
        std::string previous, why;
        const records::Event e = draft(f.scale, "scale-serial", f.serial, "");
        if (!store->noteChange(e, changed, previous, why)) throw runFailure("records store " + store->path() + ": " + why);
        if (changed && !previous.empty())
            std::fprintf(stderr, "scalectl: %s: the scale's serial number is %s, it was %s: another scale stands on this line\n",
                         f.scale.c_str(), f.serial.c_str(), previous.c_str());
    }
};

StoreSession::StoreSession(const CommandOptions& o, const std::string& modulePath) : impl_(new Impl) {
    std::unique_ptr<records::SigningKey> key;
    std::string why;
    // The key is loaded before the store is opened, so a bad key file is refused without the store
    // being created. Without --key the pointer handed over is null.
    if (!o.key.empty()) {
        key = records::SigningKey::load(o.key, why);
        if (!key) throw usageError("--key " + o.key + " " + why);
    }
    records::StoreFault fault = records::StoreFault::None;
    impl_->store = records::RecordStore::openForWriting(o.store, std::move(key), fault, why);
    if (!impl_->store) throw runFailure("records store " + o.store + " " + why);
    impl_->software = identify(modulePath);
    // The software identification is noted under an empty scale name, since it belongs to the
    // whole session and not to one line.
    bool changed = false;
    std::string previous;
    if (!impl_->store->noteChange(impl_->draft("", "software", impl_->software.text(), "scalectl"), changed, previous, why))
        throw runFailure("records store " + o.store + ": " + why);
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
StoreSession::~StoreSession() = default;

void StoreSession::registerReading(const Reading& r, const LineFacts& facts, Output& out) {
    impl_->noteSerial(facts);
    records::Weighing w;
    w.time = isoTime(r.time);
    w.gateway = impl_->gateway;
    w.scale = facts.scale;
    w.serial = records::fieldText(facts.serial);
    w.unit = r.value.unit().str();
    w.tareKind = kxTareKindName(r.tareKind);
    w.seq = r.sequence;
    w.software = impl_->software.text();
    std::string why;
    // A tare kind with a tare of zero counts as no net weighing, and its unit is then not
    // compared. With a real tare, amounts in two units, say g and kg, cannot be subtracted, so the
    // weight is refused before anything is appended for it.
    const bool isNet = r.tareKind != KXAbstractScale::ENoTara && !r.tare.is0();
    if (isNet && !(r.tare.unit() == r.value.unit()))
        throw runFailure("register: the tare is in " + r.tare.unit().str() + ", the weight in " + w.unit +
                         "; not registered");
    if (!records::setAmounts(w, r.value.valueAsDouble(), r.value.decimals(), isNet, r.tare.valueAsDouble(), why))
        throw runFailure("register: " + why + "; not registered");
    records::Record record;
    if (!impl_->store->append(w, record, why)) throw runFailure("register: " + why + "; not registered");
    out.entry(records::recordJson(record), recordText(record));
}

// Unlike a registration this prints nothing; the entry handed back by the store is dropped.
void StoreSession::recordEvent(const LineFacts& facts, const std::string& kind, const std::string& value,
                               const std::string& detail) {
    impl_->noteSerial(facts);
    records::Event e;
    std::string why;
    if (!impl_->store->appendEvent(impl_->draft(facts.scale, kind, value, detail), e, why))
        throw runFailure("records store " + impl_->store->path() + ": " + why);
}

int recordsCommand(const CommandOptions& o, Output& out) {
    if (o.command == Command::RecordsVerify) {
        std::unique_ptr<records::VerifyingKey> key;
        std::string why;
        if (!o.publicKey.empty()) {
            key = records::VerifyingKey::load(o.publicKey, why);
            if (!key) throw usageError("--public-key " + o.publicKey + " " + why);
        }
        // A null key leaves the signatures unchecked, which the text for a sound store says
        // outright.
        const records::VerifyReport r = records::verifyStoreFile(o.store, key.get());
        const char* outcome = r.outcome == records::VerifyReport::Sound ? "sound"
                              : r.outcome == records::VerifyReport::Broken ? "broken" : "not a store";
        Json j{{"outcome", outcome}, {"records", r.records}, {"events", r.events}, {"signatures", r.signaturesChecked}};
        std::string text;
        if (r.outcome == records::VerifyReport::Sound) {
            text = o.store + ": sound: " + std::to_string(r.records) + " records, " + std::to_string(r.events) + " events";
            text += key ? ", every signature valid (" + std::to_string(r.signaturesChecked) + ")"
                        : "; signatures not checked (no --public-key)";
        } else {
            // Zero stands for no particular wrong entry and becomes null in the JSON.
            j["first_wrong"] = r.firstWrong ? Json(r.firstWrong) : Json(nullptr);
            j["chain"] = r.chain;
            j["why"] = r.why;
            text = o.store + ": " + outcome + ": " + r.why;
        }
        out.entry(j, text);
        out.flush();
        return r.outcome == records::VerifyReport::Sound ? kExitDone
               : r.outcome == records::VerifyReport::Broken ? kExitFailed : kExitUsage;
    }
    std::unique_ptr<records::RecordStore> store = openForReading(o.store);
    constexpr std::size_t kBatch = 1000;
    if (o.command == Command::RecordsEvents) {
        for (std::int64_t next = 1;;) {
            const std::vector<records::Event> batch = store->events(next, kBatch);
            for (const records::Event& e : batch) out.entry(records::eventJson(e), eventText(e));
            // A short batch is the last one. With 2000 events the third fetch is empty and ends
            // the loop here, before back() would be called on an empty vector.
            if (batch.size() < kBatch) break;
            next = batch.back().number + 1;
        }
        out.flush();
        return kExitDone;
    }
    if (o.recordNumber) {
        records::Record r;
        if (!store->record(*o.recordNumber, r))
            throw runFailure(o.store + " has no record " + std::to_string(*o.recordNumber));
        out.entry(records::recordJson(r), recordText(r));
        out.flush();
        return kExitDone;
    }
    const std::int64_t to = o.to ? *o.to : INT64_MAX;
    // Without limits this runs from 1 to the largest number. For 1 to 1000 a full batch sets next
    // to 1001 and the loop ends without another fetch; a start beyond the end prints no records
    // and still succeeds.
    for (std::int64_t next = o.from ? *o.from : 1; next <= to;) {
        const std::vector<records::Record> batch = store->records(next, to, kBatch);
        for (const records::Record& r : batch) out.entry(records::recordJson(r), recordText(r));
        if (batch.size() < kBatch) break;
        next = batch.back().number + 1;
    }
    out.flush();
    return kExitDone;
}

std::string versionText(const std::string& modulePath) {
    std::string text = "scalectl " XBPI_VERSION "\n";
    std::string hash, why;
    // /proc/self/exe leads to the running program itself, whatever path it was started by. A file
    // that cannot be hashed yields a line with the reason instead of an exception, so the version
    // is still shown.
    text += records::sha256File("/proc/self/exe", hash, why) ? "program sha256 " + hash + "\n"
                                                              : "program: cannot be read to identify it: " + why + "\n";
    if (modulePath.empty()) return text + "module: not found\n";
    text += records::sha256File(modulePath, hash, why) ? "module " + modulePath + " sha256 " + hash + "\n"
                                                       : "module " + modulePath + ": " + why + "\n";
    return text;
}

}  // namespace scalectl
