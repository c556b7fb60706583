#include "process/boundary.h"

#include "log/logger.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <filesystem>
#include <new>

namespace OrvelSubscription {

namespace {

I18n describe(const I18n& operation)
{
    try {
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.path1().empty()) {
            return I18n("{} failed: {}", operation, e.code().message());
        }
        return I18n("{} failed: {}: {}", operation, e.path1().string(), e.code().message());
    } catch (const web::json::json_exception& e) {
        // Every JSON document the library reads is an answer of the server.
        return I18n("{} failed: the server's answer could not be read ({}). Check that server.baseurl, server.port "
                    "and server.prefix name the subscription server, then try again",
                    operation, e.what());
    } catch (const web::http::http_exception& e) {
        // Raised by the HTTP library when an answer is not of the declared
        // type; failed connections are reported by the client itself.
        return I18n("{} failed: the server's answer could not be read ({}). Check that server.baseurl, server.port "
                    "and server.prefix name the subscription server, then try again",
                    operation, e.what());
    } catch (const std::bad_alloc&) {
        return I18n("{} failed: the system is out of memory", operation);
    } catch (const std::exception& e) {
        return I18n("{} failed: {}", operation, e.what());
    } catch (...) {
        return I18n("{} failed for an unknown reason", operation);
    }
}

} // namespace

std::string describeCurrentException(const I18n& operation) noexcept
{
    try {
        const I18n message = describe(operation);
        try {
            Logger::print(Logger::ERROR, message);
        } catch (...) {
            // The record still says it.
        }
        return message.str();
    } catch (...) {
        // Not even the message could be built: the record says at least
        // what failed.
        try {
            return operation.str();
        } catch (...) {
            return {};
        }
    }
}

} // namespace OrvelSubscription
