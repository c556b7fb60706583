#pragma once

// The host's health as monitoring reads it: whether it is registered, when
// its identity and its certificates end, when a refresh last worked and
// last failed (and why), and how far its clock is from the server's.
//
// Each refresh writes the record to "<state dir>/health.json" and, when the
// configuration names one (health.textfile), to a file in the Prometheus
// text exposition format for node_exporter's textfile collector. Both are
// replaced atomically, so a reader never sees half a record.

#include "utils/result.h"

#include <cpprest/json.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace health {

struct CertificateEnd {
    std::string serial;  ///< decimal, as the files are named
    std::string product; ///< product name (or id) the certificate is for; may be empty
    std::time_t notAfter = 0;
};

struct Record {
    bool registered = false;
    std::string consumer;          ///< UUID; empty when not registered
    std::string contentAccessMode; ///< as the server last said; empty when unknown
    std::optional<std::time_t> identityNotAfter;
    std::vector<CertificateEnd> certificates; ///< entitlement and content-access certificates
    std::optional<std::time_t> lastSuccess;   ///< last refresh that worked
    std::optional<std::time_t> lastFailure;   ///< last refresh that did not
    std::string lastFailureCause;
    std::uint64_t failures = 0;             ///< refreshes that failed, counted since the record began
    std::optional<std::int64_t> clockSkew;  ///< the server's clock minus this host's, seconds
    std::optional<std::time_t> lastRenewal; ///< last time the identity was renewed

    /// The certificate that ends first, if any.
    const CertificateEnd* earliest() const;
};

web::json::value toJson(const Record& record);
/// The fields that toJson writes; members missing or of another type stay unset.
Record fromJson(const web::json::value& json);

/// The Prometheus text exposition of the record (HELP and TYPE lines, one
/// sample per entitlement certificate).
std::string toPrometheus(const Record& record);

std::filesystem::path recordFile();
/// The last record written; an empty one when there is none or it cannot be read.
Record load();
/// Writes the record file and, when textfile is not empty, the textfile
/// (under the install root), each atomically.
utils::Status save(const Record& record, const std::string& textfile);

} // namespace health
