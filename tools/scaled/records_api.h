// The records over HTTP, on the gateway's listener (docs/records.md):
//
//   GET /api/info                      the gateway's version, software identification and records
//                                      summary, as on PREFIX/ID/info
//   GET /api/records?from=N&to=M       records N to M (at most 1000 per request), as published
//   GET /api/records?since=TIME        records whose time is TIME or later (at most 1000)
//   GET /api/records/N                 record N; 404 when there is none
//
// Without a store the records routes answer 404 with the reason.
#ifndef SCALED_RECORDS_API_H
#define SCALED_RECORDS_API_H

#include <functional>
#include <nlohmann/json.hpp>

#include "http_listener.h"
#include "record_keeper.h"

namespace scaled {

// `keeper` may be null; `info` makes the info JSON.
void addRecordsRoutes(http::Listener& listener, RecordKeeper* keeper, std::function<nlohmann::json()> info);

}  // namespace scaled

#endif
