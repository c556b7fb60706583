// import, export: offline transfer of certificates.

#include "command.h"
#include "output.h"
#include "text.h"

#include <orvel-subscription/orvelsubscription.h>

#include <algorithm>

namespace cli {

namespace {

using namespace OrvelSubscription;

// Imports an offline bundle through the library and reports one row per product returned, either
// as a table or as JSON.
class ImportCommand : public Command {
public:
    std::string name() const override { return "import"; }
    std::string summary() const override { return I18n("Install the certificates of an offline bundle (.tar.gz)"); }
    std::string synopsis() const override { return "--archive FILE"; }
    std::vector<OptionDef> options() const override
    {
        return {{"archive", "FILE", I18n("bundle with consumer/, entitlement/ and intermediate/ certificates")}};
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        // With a single name, requireOneOf makes --archive mandatory.
        requireOneOf(parsed, {"archive"});
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        // Dereferenced without a test. Only check() makes sure --archive is present, so run must
        // come after it.
        const std::string archive = *parsed.value("archive");
        session.progress(I18n("Importing {}...", archive));
        std::list<ProductStatus> products = import(archive);
        // By id, not in the order the archive's files were walked.
        products.sort([](const ProductStatus& a, const ProductStatus& b) { return a.id < b.id; });
        // The JSON is printed before the failure test, so a failed import also emits its record
        // before the error and EXIT_FAILED.
        if (session.json()) {
            session.printJson(toJson(products));
        }
        // A failed import is one record with code 5 and no product id.
        if (products.size() == 1 && products.front().code == ProductCode::Failed && products.front().id.empty()) {
            session.error(products.front().message);
            return EXIT_FAILED;
        }
        // In JSON mode a successful import ends here. The summary and the table appear only as
        // text.
        if (session.json()) {
            return EXIT_OK;
        }
        // The count is the number of product records returned.
        session.result(I18n("Imported {}: {} valid entitlement certificate(s)", archive, products.size()));
        if (!products.empty()) {
            Table table({I18n("Product ID"), I18n("Product name"), I18n("Status"), I18n("Ends")});
            for (const auto& product : products) {
                table.addRow(
                    {product.id, product.name, productStatusText(product), formatDate(product.lifeTime.second)});
            }
            table.print(session.out());
        }
        return EXIT_OK;
    }
};

// Writes the host description and the selected product certificates to an archive, then reports
// the outcome as text, or as JSON with code 0 or 1.
class ExportCommand : public Command {
public:
    std::string name() const override { return "export"; }
    std::string summary() const override
    {
        return I18n("Write a description of this host and its product certificates to an archive");
    }
    std::string synopsis() const override { return "--archive FILE [--product ID ...]"; }
    std::vector<OptionDef> options() const override
    {
        return {
            {"archive", "FILE", I18n("archive to write (gzip-compressed tar; replaced when it exists)")},
            {"product", "ID", I18n("export only this installed product (repeatable; default: all)"), true},
        };
    }
    void check(const ParsedOptions& parsed) const override
    {
        requireNoWords(parsed);
        requireOneOf(parsed, {"archive"});
    }

    int run(Session& session, const ParsedOptions& parsed) override
    {
        const std::string archive = *parsed.value("archive");
        // As a set, a repeated --product collapses into one entry. An empty set means every
        // product is exported.
        const std::set<std::string> selection(parsed.values("product").begin(), parsed.values("product").end());
        // Warnings come before the export and never stop it.
        warnAboutUnknown(session, selection);
        const bool ok = exportData(archive, selection);
        const std::string message = ok ? I18n("System information has been exported to {}", archive)
                                       : I18n("Cannot write the archive {}", archive);
        if (session.json()) {
            web::json::value record = web::json::value::object();
            record["code"] = web::json::value::number(ok ? 0 : 1);
            record["message"] = web::json::value::string(message);
            record["archive"] = web::json::value::string(archive);
            session.printJson(record);
        }
        return session.finish(ok, message);
    }

private:
    // The library leaves products it does not know out of the archive; say
    // so, since the user named them.
    static void warnAboutUnknown(Session& session, const std::set<std::string>& selection)
    {
        if (selection.empty()) {
            return;
        }
        // Installed products are found under the LOCAL_POOL entry of the pool map. When that entry
        // is missing, every selected id gets a warning.
        const PoolMap local = pools(false);
        auto installed = local.find(LOCAL_POOL);
        for (const auto& id : selection) {
            const bool known =
                installed != local.end() && std::any_of(installed->second.begin(), installed->second.end(),
                                                        [&](const ProductStatus& p) { return p.id == id; });
            if (!known) {
                session.warning(I18n("Product {} is not installed; it is left out", id));
            }
        }
    }
};

} // namespace

// The push order here sets these two commands' places in the command list.
void addArchiveCommands(CommandList& list)
{
    list.push_back(std::make_unique<ImportCommand>());
    list.push_back(std::make_unique<ExportCommand>());
}

} // namespace cli
