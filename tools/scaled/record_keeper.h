// The gateway's records store ([GATEWAY/RECORDS]): opened, locked and verified at start, the
// registrations of the runners, the events of the gateway (a configuration or software that
// differs from the last start, the signing key, a swapped scale, a calibration seen), and the
// courier that delivers every record over MQTT (record_courier.h).
#ifndef SCALED_RECORD_KEEPER_H
#define SCALED_RECORD_KEEPER_H

#include <memory>
#include <string>

#include "record_courier.h"
#include "record_store.h"
#include "registrar.h"
#include "software_id.h"

namespace scaled {

class RecordKeeper : public Registrar {
public:
    // Null with the reason in `why` when the key or the store is refused.
    static std::unique_ptr<RecordKeeper> open(const std::string& storePath, const std::string& keyFile,
                                              const std::string& gateway, const records::SoftwareId& software,
                                              std::string& why);
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    records::RecordStore& store() { return *store_; }
    // The events of this start: the configuration file's hash, the software, the signing key.
    bool noteStart(const std::string& configHash, std::string& why);
    // A configuration a reload applied: an event when its hash differs from the last one noted.
    bool noteConfiguration(const std::string& configHash, std::string& why);
    // The courier gets every record from now on.
    void deliverBy(RecordCourier* courier) { courier_ = courier; }
    // {"store", "last", "pending", "signed"}: for the gateway's info.
    nlohmann::json summaryJson();

    bool registerWeight(const std::string& scale, const std::string& serial, const WeightReading& reading,
                        nlohmann::json& record, std::string& why) override;
    void serialSeen(const std::string& scale, const std::string& serial) override;
    void calibrationSeen(const std::string& scale) override;

private:
    RecordKeeper(std::unique_ptr<records::RecordStore> store, std::string gateway, records::SoftwareId software)
        : store_(std::move(store)), gateway_(std::move(gateway)), software_(std::move(software)) {}
    records::Event draft(const std::string& scale, const std::string& kind, const std::string& value,
                         const std::string& detail) const;
    // Appends the event when its value differs from the last of its kind; logs a failure.
    bool note(const records::Event& e, std::string& previous, bool& changed);
    // The same for one of the gateway's own facts; `when` says against what it differs in the log.
    bool noteFact(const char* kind, const std::string& value, const char* when, std::string& why);

    std::unique_ptr<records::RecordStore> store_;
    std::string gateway_;
    records::SoftwareId software_;
    RecordCourier* courier_ = nullptr;
};

}  // namespace scaled

#endif
