// A polkit authority for the service's tests: owns org.freedesktop.PolicyKit1
// on the bus it is given and answers CheckAuthorization from a table, so
// that the installed service's authoriser can be tried against every kind
// of answer without a polkitd. Built only with the tests.
//
//   orvel-fake-polkit --bus-address=ADDRESS --table=FILE --log=FILE
//
// The table is read at every question, so a test changes the answer
// between calls. A line is "ACTION ANSWER", ANSWER one of
//   allowed    authorised
//   challenge  not authorised, but would be after authentication
//   denied     not authorised
//   fail       the authority answers with an error
// An action the table does not name is denied. Every question is logged as
// "UID ACTION FLAGS": the uid the bus gives for the subject's bus name, so
// a test sees whose authorisation was asked for.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

const char* const NAME = "org.freedesktop.PolicyKit1";
const char* const PATH = "/org/freedesktop/PolicyKit1/Authority";
const char* const INTERFACE = "org.freedesktop.PolicyKit1.Authority";

using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
using Result = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;

std::string answerFor(const std::string& table, const std::string& action)
{
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string named;
        std::string answer;
        if (fields >> named >> answer && named == action) {
            return answer;
        }
    }
    return "denied";
}

} // namespace

int main(int argc, char** argv)
{
    std::string address;
    std::string table;
    std::string log;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--bus-address=", 14) == 0) {
            address = argv[i] + 14;
        } else if (std::strncmp(argv[i], "--table=", 8) == 0) {
            table = argv[i] + 8;
        } else if (std::strncmp(argv[i], "--log=", 6) == 0) {
            log = argv[i] + 6;
        } else {
            std::cerr << "orvel-fake-polkit: unknown option " << argv[i] << std::endl;
            return 2;
        }
    }
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        // The subject's uid is asked on a connection of its own: the first
        // one is busy dispatching the question.
        auto lookupConnection = sdbus::createSessionBusConnectionWithAddress(address);
        auto bus = sdbus::createProxy(*lookupConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto object = sdbus::createObject(*connection, PATH);
        object->registerMethod("CheckAuthorization")
            .onInterface(INTERFACE)
            .implementedAs([&](const Subject& subject, const std::string& action,
                               const std::map<std::string, std::string>&, std::uint32_t flags,
                               const std::string&) -> Result {
                std::string uid = "?";
                const auto& details = std::get<1>(subject);
                if (std::get<0>(subject) == "system-bus-name" && details.count("name")) {
                    std::uint32_t value = 0;
                    bus->callMethod("GetConnectionUnixUser")
                        .onInterface("org.freedesktop.DBus")
                        .withArguments(details.at("name").get<std::string>())
                        .storeResultsTo(value);
                    uid = std::to_string(value);
                }
                std::ofstream(log, std::ios::app) << uid << ' ' << action << ' ' << flags << std::endl;
                const std::string answer = answerFor(table, action);
                if (answer == "fail") {
                    throw sdbus::Error("org.freedesktop.PolicyKit1.Error.Failed", "the test authority is failing");
                }
                return Result{answer == "allowed", answer == "challenge", std::map<std::string, std::string>{}};
            });
        object->finishRegistration();
        connection->requestName(NAME);
        connection->enterEventLoop();
    } catch (const sdbus::Error& error) {
        std::cerr << "orvel-fake-polkit: " << error.getName() << ": " << error.getMessage() << std::endl;
        return 1;
    }
    return 0;
}
