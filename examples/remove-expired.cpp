// Gives back every installed entitlement whose certificate has expired, so
// that the server can hand the subscription to another host. Needs root and
// a registered host. With DIR, manages the host image below DIR.
//
// Written the way many front ends are, with the library's namespace in
// scope. It calls removeEntitlement(), not remove(): next to <cstdio>,
// remove("A1") is C's ::remove and would delete a file named A1.

#include <orvel-subscription/entitlements.h>
#include <orvel-subscription/orvelsubscription.h>
#include <orvel-subscription/root.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

using namespace OrvelSubscription;

int main(int argc, char* argv[])
{
    if (argc > 2) {
        std::cerr << "Usage: remove-expired [DIR]\n";
        return 2;
    }
    std::string error;
    if (argc == 2 && !setRoot(argv[1], &error)) {
        std::cerr << error << '\n';
        return 1;
    }

    const std::list<ProductStatus> installed = installedEntitlements();
    if (installed.size() == 1 && installed.front().code == EntitlementCode::Unreadable &&
        installed.front().serial.empty()) {
        std::cerr << installed.front().message << '\n';
        return 1;
    }
    std::vector<ProductStatus> expired;
    std::copy_if(installed.begin(), installed.end(), std::back_inserter(expired),
                 [](const ProductStatus& entitlement) { return entitlement.code == EntitlementCode::Expired; });

    int failures = 0;
    for (const ProductStatus& entitlement : expired) {
        const ProductStatus result = removeEntitlement(entitlement.serial);
        std::cout << entitlement.serial << ' ' << entitlement.name << ": " << result.message << '\n';
        failures += result.code == RemoveCode::Removed ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
