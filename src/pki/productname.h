#pragma once

#include <string>

namespace utils {

// Product names of the family read "QX<edition> <execution> <version>",
// for example "QXSE base 2.0". A name of any other form has neither part.

/// The edition ("SE" of "QXSE base 2.0"); empty when the name does not match.
std::string getProductEdition(const std::string& name);
/// The execution ("base" of "QXSE base 2.0"); empty when the name does not match.
std::string getProductExecution(const std::string& name);

} // namespace utils
