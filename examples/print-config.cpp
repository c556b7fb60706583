// Prints the configuration in effect, one "section.key = value" line per
// option, through the library's public interface only, then whether the
// configuration file is valid (listing invalid or unknown options). Exits
// with 1 only when the configuration cannot be read at all. With DIR, reads
// the configuration of the host image below DIR.

#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/root.h>

#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    using InterfaceCandidates::ConfigStatus;

    if (argc > 2) {
        std::cerr << "Usage: print-config [DIR]\n";
        return 2;
    }
    std::string error;
    if (argc == 2 && !OrvelSubscription::setRoot(argv[1], &error)) {
        std::cerr << error << '\n';
        return 1;
    }

    const ConfigStatus list = InterfaceCandidates::config(ConfigStatus::Command::List, {}, {});
    if (list.code != InterfaceCandidates::ConfigCode::Success) {
        std::cerr << list.message << '\n';
        return 1;
    }
    for (const auto& [option, value] : list.options) {
        std::cout << option.first << '.' << option.second << " = " << value << '\n';
    }

    const ConfigStatus check = InterfaceCandidates::config(ConfigStatus::Command::Validate, {}, {});
    std::cout << check.message << '\n';
    for (const auto& [option, value] : check.options) {
        std::cout << "  " << option.first << '.' << option.second << ": " << value << '\n';
    }
    return 0;
}
