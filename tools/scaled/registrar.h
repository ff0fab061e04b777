// What a scale runner needs of the records store (record_keeper.h): registering a weight, and
// telling what the events log keeps. Null in a runner when no store is configured.
#ifndef SCALED_REGISTRAR_H
#define SCALED_REGISTRAR_H

#include <nlohmann/json.hpp>
#include <string>

#include "weight_json.h"

namespace scaled {

class Registrar {
public:
    virtual ~Registrar() = default;
    // Stores the record of a stable weight without error state, on the runner's thread. True with
    // the record as it was committed and read back (its JSON), or false with the reason; then
    // nothing was stored.
    virtual bool registerWeight(const std::string& scale, const std::string& serial, const WeightReading& reading,
                                nlohmann::json& record, std::string& why) = 0;
    // The serial number the scale gave after its line was (re)opened.
    virtual void serialSeen(const std::string& scale, const std::string& serial) = 0;
    // The scale's calibration bit went off: a calibration was carried out on it.
    virtual void calibrationSeen(const std::string& scale) = 0;
};

}  // namespace scaled

#endif
