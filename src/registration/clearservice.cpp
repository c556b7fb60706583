#include "registration/clearservice.h"

#include "store/entitlementmanager.h"
#include "log/i18n.h"
#include "log/logger.h"
#include "store/consumer.h"
#include "store/intermediatecertificates.h"
#include "utils/utils.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

/// Logs and reports the outcome as a clean event; returns its text for the
/// result.
std::string cleanEvent(Logger::MessageType type, const I18n& message)
{
    std::string text = Logger::report(type, message);
    Logger::systemEvent(type, {{"action", "clean"}, {"text", text}});
    return text;
}

// False when the file is still there. A dangling link counts as a file.
bool removeFile(const std::string& path, std::error_code& errorCode)
{
    errorCode.clear();
    // A missing file is reported through the error code as well; it is no
    // failure here.
    if (fs::symlink_status(path, errorCode).type() == fs::file_type::not_found) {
        errorCode.clear();
        return true;
    }
    if (!errorCode) {
        fs::remove(path, errorCode);
    }
    if (errorCode) {
        Logger::print(Logger::ERROR, I18n("Can`t remove {}: {}", path, errorCode.message()));
        return false;
    }
    return true;
}

} // namespace

ClearService::ClearService(const Config& config, Consumer& consumer) : m_config(config), m_consumer(consumer)
{ }

InterfaceCandidates::ServiceStatus ClearService::clear()
{
    InterfaceCandidates::ServiceStatus status;
    status.code = InterfaceCandidates::ServiceCode::Failure;
    I18n message;
    if (!utils::isRoot(message)) {
        status.message = Logger::report(Logger::ERROR, message);
        return status;
    }

    bool failed = false;
    std::error_code errorCode;
    Consumer& consumer = m_consumer;
    failed |= !removeFile(consumer.getCertFile(), errorCode);
    failed |= !removeFile(consumer.getKeyFile(), errorCode);
    // The stores report unreadable directories by throwing; here that is one
    // more failed stage, not a reason to leave the others undone.
    try {
        consumer.reload();
    } catch (const std::exception& error) {
        Logger::print(Logger::ERROR, I18n("Cannot reload the consumer identity: {}", error.what()));
        failed = true;
    }
    try {
        if (!EntitlementManager(m_config).clear()) {
            Logger::print(Logger::ERROR, I18n("Entitlement manager cleanup error"));
            failed = true;
        }
    } catch (const std::exception& error) {
        Logger::print(Logger::ERROR, I18n("Entitlement manager cleanup error"), error.what());
        failed = true;
    }
    errorCode.clear();
    if (!IntermediateCertificatesManager(m_config).clear(&errorCode)) {
        Logger::print(Logger::ERROR, I18n("Intermediate certificates manager cleanup error"), errorCode,
                      errorCode.message());
        failed = true;
    }

    if (failed) {
        status.message = cleanEvent(Logger::ERROR, I18n("The system has not been cleared"));
    } else {
        status.code = InterfaceCandidates::ServiceCode::Success;
        status.message = cleanEvent(Logger::INFO, I18n("The system has been cleared"));
    }
    return status;
}
