// The service as the tests run it: the same program as orvel-subscriptiond,
// with an authoriser that decides by uid instead of asking polkit, and that
// writes every question it is asked to a file. It is built only with the
// tests and never installed.
//
//   orvel-subscriptiond-test --allow-uids=UID[,UID...] --decision-log=FILE [service options]
//
// A line of the log: "UID ACTION allowed" or "UID ACTION denied".

#include "daemon.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

class UidAuthorizer : public orveld::Authorizer {
public:
    UidAuthorizer(std::set<uid_t> allowed, std::string log) : m_allowed(std::move(allowed)), m_log(std::move(log)) { }

    orveld::Decision check(const orveld::Caller& caller, const std::string& action) override
    {
        const bool allowed = m_allowed.count(caller.uid) > 0;
        if (!m_log.empty()) {
            std::ofstream(m_log, std::ios::app)
                << caller.uid << ' ' << action << ' ' << (allowed ? "allowed" : "denied") << std::endl;
        }
        if (allowed) {
            return {true, {}};
        }
        return {false, "the test authoriser does not allow uid " + std::to_string(caller.uid)};
    }

private:
    std::set<uid_t> m_allowed;
    std::string m_log;
};

std::set<uid_t> parseUids(const std::string& list)
{
    std::set<uid_t> uids;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            uids.insert(static_cast<uid_t>(std::stoul(item)));
        }
    }
    return uids;
}

} // namespace

int main(int argc, char** argv)
{
    std::set<uid_t> allowed;
    std::string log;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--allow-uids=", 13) == 0) {
            allowed = parseUids(argv[i] + 13);
        } else if (std::strncmp(argv[i], "--decision-log=", 15) == 0) {
            log = argv[i] + 15;
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    return orveld::runDaemon(static_cast<int>(rest.size() - 1), rest.data(),
                             [&](bool) { return std::make_unique<UidAuthorizer>(allowed, log); });
}
