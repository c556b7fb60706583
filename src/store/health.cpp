/*
 * Converts the health record between the in-memory Record, the JSON kept as health.json in the
 * state directory, and Prometheus text-exposition metrics. fromJson takes damaged or partial JSON
 * member by member, falling back to defaults, so load never fails: a missing or unparseable file
 * gives a default Record. save writes the JSON atomically first and then, only when a textfile
 * path is configured, the metrics below the install root. earliestNotAfter is derived on output
 * and never read back.
 */
#include "store/health.h"

#include "log/i18n.h"
#include "utils/containment.h"
#include "utils/fileops.h"
#include "utils/statelock.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using web::json::value;

namespace health {

namespace {

value timeValue(const std::optional<std::time_t>& when)
{
    // An absent time is stored as JSON null, which timeOf reads back as absent.
    return when ? value::number(static_cast<int64_t>(*when)) : value::null();
}

std::optional<std::time_t> timeOf(const value& object, const char* name)
{
    // A non-integer value, such as a number with a fraction or a numeric string, counts as absent.
    if (!object.has_field(name) || !object.at(name).is_integer()) {
        return std::nullopt;
    }
    return static_cast<std::time_t>(object.at(name).as_number().to_int64());
}

std::string textOf(const value& object, const char* name)
{
    // A missing or non-string member gives an empty string, the same as an absent value.
    return object.has_field(name) && object.at(name).is_string() ? object.at(name).as_string() : std::string();
}

/// A label value as the exposition format writes it: backslash, double quote
/// and line feed escaped.
std::string labelValue(const std::string& text)
{
    // Example: a"b\c becomes a\"b\\c, and a line feed becomes the two characters \n; every other
    // byte passes unchanged.
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void family(std::ostringstream& out, const char* name, const char* type, const char* help)
{
    // Every family gets its HELP and TYPE lines even when no sample follows, as when
    // identityNotAfter is absent.
    out << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
}

} // namespace

const CertificateEnd* Record::earliest() const
{
    // Smallest notAfter; on a tie the first in certificates wins, and no certificates gives null.
    // The pointer is valid only while certificates is unchanged.
    const auto first = std::min_element(certificates.begin(), certificates.end(),
                                        [](const auto& a, const auto& b) { return a.notAfter < b.notAfter; });
    return first == certificates.end() ? nullptr : &*first;
}

value toJson(const Record& record)
{
    value json = value::object();
    json["registered"] = value::boolean(record.registered);
    // Empty consumer and content access mode are written as null, which textOf reads back as
    // empty.
    json["consumer"] = record.consumer.empty() ? value::null() : value::string(record.consumer);
    json["contentAccessMode"] =
        record.contentAccessMode.empty() ? value::null() : value::string(record.contentAccessMode);
    json["identityNotAfter"] = timeValue(record.identityNotAfter);
    value certificates = value::array();
    // Filled by index; assigning one past the end grows the cpprest array.
    for (std::size_t i = 0; i < record.certificates.size(); ++i) {
        value certificate = value::object();
        certificate["serial"] = value::string(record.certificates[i].serial);
        certificate["product"] = value::string(record.certificates[i].product);
        certificate["notAfter"] = value::number(static_cast<int64_t>(record.certificates[i].notAfter));
        certificates[i] = certificate;
    }
    json["certificates"] = certificates;
    const CertificateEnd* earliest = record.earliest();
    // For readers of the file only; fromJson does not read it back.
    json["earliestNotAfter"] = earliest ? value::number(static_cast<int64_t>(earliest->notAfter)) : value::null();
    json["lastSuccessfulRefresh"] = timeValue(record.lastSuccess);
    // Time and cause are kept together as one object, written only when a failure time is set; a
    // cause without a time is not saved.
    if (record.lastFailure) {
        value failure = value::object();
        failure["time"] = timeValue(record.lastFailure);
        failure["cause"] = value::string(record.lastFailureCause);
        json["lastFailure"] = failure;
    } else {
        json["lastFailure"] = value::null();
    }
    json["refreshFailures"] = value::number(static_cast<uint64_t>(record.failures));
    json["clockSkewSeconds"] =
        record.clockSkew ? value::number(static_cast<int64_t>(*record.clockSkew)) : value::null();
    json["lastIdentityRenewal"] = timeValue(record.lastRenewal);
    return json;
}

Record fromJson(const value& json)
{
    Record record;
    if (!json.is_object()) {
        return record;
    }
    // Only a JSON true sets registered; anything else, a missing member included, makes it false.
    record.registered =
        json.has_field("registered") && json.at("registered").is_boolean() && json.at("registered").as_bool();
    record.consumer = textOf(json, "consumer");
    record.contentAccessMode = textOf(json, "contentAccessMode");
    record.identityNotAfter = timeOf(json, "identityNotAfter");
    if (json.has_field("certificates") && json.at("certificates").is_array()) {
        for (const value& item : json.at("certificates").as_array()) {
            // Items that are not objects are dropped; a missing or non-integer notAfter becomes 0,
            // which earliest() then picks first.
            if (item.is_object()) {
                record.certificates.push_back(
                    {textOf(item, "serial"), textOf(item, "product"), timeOf(item, "notAfter").value_or(0)});
            }
        }
    }
    record.lastSuccess = timeOf(json, "lastSuccessfulRefresh");
    // A lastFailure object without a usable time still sets the cause but leaves lastFailure
    // absent, so the next toJson writes null.
    if (json.has_field("lastFailure") && json.at("lastFailure").is_object()) {
        record.lastFailure = timeOf(json.at("lastFailure"), "time");
        record.lastFailureCause = textOf(json.at("lastFailure"), "cause");
    }
    // An absent or non-integer count leaves failures at the Record default.
    if (json.has_field("refreshFailures") && json.at("refreshFailures").is_integer()) {
        record.failures = json.at("refreshFailures").as_number().to_uint64();
    }
    if (json.has_field("clockSkewSeconds") && json.at("clockSkewSeconds").is_integer()) {
        record.clockSkew = json.at("clockSkewSeconds").as_number().to_int64();
    }
    record.lastRenewal = timeOf(json, "lastIdentityRenewal");
    return record;
}

std::string toPrometheus(const Record& record)
{
    std::ostringstream out;
    family(out, "orvel_subscription_registered", "gauge", "Whether the host is registered (1) or not (0).");
    // Written on every call, for example "orvel_subscription_registered 1"; the optional gauges
    // below appear only when their value is set.
    out << "orvel_subscription_registered " << (record.registered ? 1 : 0) << '\n';
    family(out, "orvel_subscription_identity_expiry_timestamp_seconds", "gauge",
           "When the host's identity certificate expires, in seconds since the epoch.");
    if (record.identityNotAfter) {
        out << "orvel_subscription_identity_expiry_timestamp_seconds " << *record.identityNotAfter << '\n';
    }
    family(out, "orvel_subscription_entitlement_expiry_timestamp_seconds", "gauge",
           "When each entitlement or content-access certificate expires, in seconds since the epoch.");
    // One sample per certificate: serial "12" and product "p" give {serial="12",product="p"}
    // followed by its notAfter.
    for (const CertificateEnd& certificate : record.certificates) {
        out << "orvel_subscription_entitlement_expiry_timestamp_seconds{serial=\"" << labelValue(certificate.serial)
            << "\",product=\"" << labelValue(certificate.product) << "\"} " << certificate.notAfter << '\n';
    }
    family(out, "orvel_subscription_last_refresh_success_timestamp_seconds", "gauge",
           "When a refresh last completed, in seconds since the epoch.");
    if (record.lastSuccess) {
        out << "orvel_subscription_last_refresh_success_timestamp_seconds " << *record.lastSuccess << '\n';
    }
    family(out, "orvel_subscription_refresh_failures_total", "counter", "Refreshes that failed.");
    // The counter is written even when zero.
    out << "orvel_subscription_refresh_failures_total " << record.failures << '\n';
    family(out, "orvel_subscription_clock_skew_seconds", "gauge",
           "The subscription server's clock minus this host's, as of the last refresh.");
    if (record.clockSkew) {
        out << "orvel_subscription_clock_skew_seconds " << *record.clockSkew << '\n';
    }
    return out.str();
}

fs::path recordFile()
{
    return fs::path(utils::stateDir()) / "health.json";
}

Record load()
{
    std::ifstream in(recordFile());
    // A file that cannot be opened or parsed gives a default Record rather than an error.
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return fromJson(value::parse(text.str()));
    } catch (const std::exception&) {
        return {};
    }
}

utils::Status save(const Record& record, const std::string& textfile)
{
    const fs::path file = recordFile();
    // The JSON record goes first; if it cannot be written, the metrics file is left as it was.
    std::error_code ec = utils::makeDirectories(file.parent_path());
    if (!ec) {
        ec = utils::writeFileAtomic(file, toJson(record).serialize() + "\n", 0644);
    }
    if (ec) {
        return utils::Error{I18n("Cannot write the health record {}: {}", file.string(), ec.message()).str(),
                            ec.message()};
    }
    if (textfile.empty()) {
        return {};
    }
    // The configured path is the host's; under an install root it lies there.
    const fs::path metrics = utils::installRoot() / fs::path(textfile).relative_path();
    // Example: "/var/lib/node/health.prom" loses its leading slash and is joined below the install
    // root, so with root "/" the path is unchanged. Its directory is not created here, hence the
    // advice in the error.
    ec = utils::writeFileAtomic(metrics, toPrometheus(record), 0644);
    if (ec) {
        return utils::Error{I18n("Cannot write the health metrics {} (health.textfile): {}. Create its directory "
                                 "or change health.textfile.",
                                 metrics.string(), ec.message())
                                .str(),
                            ec.message()};
    }
    return {};
}

} // namespace health
