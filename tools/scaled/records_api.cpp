/*
 * Answers GET requests with JSON taken from the records store and from the info callback. Each
 * handler checks its parameters first, then reads the store through the keeper, and sends either
 * the records or an error object with a matching status. The handlers hold the bare keeper
 * pointer, so a keeper that is not null must outlive their use.
 */
#include "records_api.h"

#include <cctype>

#include "command.h"

namespace scaled {

namespace {

using Json = nlohmann::json;

// Handed to the store as a limit, not checked against the range: from=1&to=5000 is accepted, and
// the answer is a plain array without a mark that it was cut.
constexpr std::size_t kMaxPerRequest = 1000;

void send(http::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(http::Response& res, int status, const std::string& why) { send(res, status, Json{{"ok", false}, {"error", why}}); }

// A record number: 1 to 18 digits.
bool number(const std::string& text, std::int64_t& out) {
    // The largest 64-bit number has 19 digits, so with at most 18 stoll cannot overflow and throw.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::stoll(text);
    // Zero passes the digit check and is refused here; "007" gives 7.
    return out > 0;
}

Json list(const std::vector<records::Record>& rs) {
    Json out = Json::array();
    for (const records::Record& r : rs) out.push_back(records::recordJson(r));
    return out;
}

}  // namespace

void addRecordsRoutes(http::Listener& listener, RecordKeeper* keeper, std::function<Json()> info) {
    listener.Get("/api/info", [info](const http::Request&, http::Response& res) { send(res, 200, info()); });

    listener.Get("/api/records", [keeper](const http::Request& req, http::Response& res) {
        if (!keeper) return refuse(res, 404, "this gateway keeps no records ([GATEWAY/RECORDS] store is not set)");
        // With since given, from and to are not looked at.
        if (req.has_param("since")) {
            const std::string since = req.get_param_value("since");
            if (!records::isUtcTime(since))
                return refuse(res, 400, "since must be a UTC time with milliseconds, e.g. 2026-12-22T13:04:05.123Z");
            return send(res, 200, list(keeper->store().recordsSince(since, kMaxPerRequest)));
        }
        std::int64_t from = 0, to = 0;
        if (!number(req.get_param_value("from"), from) || !number(req.get_param_value("to"), to) || from > to)
            return refuse(res, 400, "give from=N&to=M (record numbers, N not above M) or since=TIME");
        send(res, 200, list(keeper->store().records(from, to, kMaxPerRequest)));
    });

    // The pattern takes any single path segment, so that a wrong number gets a 400 with an
    // explanation.
    listener.Get(R"(/api/records/([^/]+))", [keeper](const http::Request& req, http::Response& res) {
        if (!keeper) return refuse(res, 404, "this gateway keeps no records ([GATEWAY/RECORDS] store is not set)");
        std::int64_t n = 0;
        if (!number(req.matches[1], n)) return refuse(res, 400, "'" + printable(req.matches[1]) + "' is not a record number");
        records::Record r;
        if (!keeper->store().record(n, r)) return refuse(res, 404, "no record " + std::to_string(n));
        send(res, 200, records::recordJson(r));
    });
}

}  // namespace scaled
