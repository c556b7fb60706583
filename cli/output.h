#pragma once

// Printers: aligned text tables for people and JSON forms of the library's
// result records for scripts. Both forms are built from the same record.

#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/records.h>

#include <cpprest/json.h>

#include <ctime>
#include <list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

/// Columns separated by two spaces, each as wide as its widest cell
/// (counted in terminal columns, so translated headers line up too). Cells
/// are shown through visibleText().
class Table {
public:
    explicit Table(std::vector<std::string> headers);
    void addRow(std::vector<std::string> cells);
    bool empty() const { return m_rows.empty(); }
    void print(std::ostream& out) const;

private:
    /// One line as shown: each cell escaped, with its width in columns.
    struct Line {
        std::vector<std::string> cells;
        std::vector<std::size_t> widths;
    };
    static Line shown(std::vector<std::string> cells);

    // Cells are escaped as they come, so a long listing is held once.
    Line m_header;
    std::vector<Line> m_rows;
};

/// text as it may reach a terminal: names and messages come from servers and
/// files, and a control character in them could move the cursor, clear the
/// screen or recolour what follows. Every C0 control and DEL is shown as
/// \xNN, every C1 control (U+0080 to U+009F) as \uNNNN, and every byte
/// that is not part of valid UTF-8 as \xNN; other characters are kept.
std::string visibleText(std::string_view text);

/// Terminal columns a UTF-8 text takes: wide (East Asian) characters count
/// two, combining marks none, everything else one.
std::size_t displayWidth(const std::string& text);

/// A date as YYYY-MM-DD in local time; empty for 0 (no certificate).
std::string formatDate(time_t when);

/// The words for a product's subscription code of records.h.
std::string productStatusText(const OrvelSubscription::ProductStatus& status);

/// Details as an object of texts, except "quantity" and "consumed"
/// (numbers, null when empty) and "deleted" and "skipped" (true or false).
web::json::value toJson(const std::map<std::string, std::string>& details);

/// An organisation's content access mode in words ("org_environment":
/// organisation-wide; "entitlement": through attached subscriptions).
std::string contentAccessText(const std::string& mode);
web::json::value toJson(const OrvelSubscription::ClientStatus& status);
web::json::value toJson(const InterfaceCandidates::ServiceStatus& status);
/// Typed: a port is a number, insecure and syslog are true or false. Not
/// typed: every value as text, for the texts a validation found in the file.
web::json::value toJson(const InterfaceCandidates::ConfigStatus& status, bool typed = true);
web::json::value toJson(const OrvelSubscription::AttachStatus& status);
web::json::value toJson(const OrvelSubscription::AutoAttachStatus& status);
web::json::value toJson(const OrvelSubscription::RefreshStatus& status);
/// The health members of status --json: times in seconds since the epoch,
/// null when unknown or never.
void addHealth(web::json::value& object, const OrvelSubscription::HealthStatus& health);
web::json::value toJson(const OrvelSubscription::ProductStatus& status);
web::json::value toJson(const std::list<OrvelSubscription::ProductStatus>& statuses);
web::json::value toJson(const OrvelSubscription::PoolMap& pools);

} // namespace cli
