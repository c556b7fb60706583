#pragma once

#include <optional>
#include <string>

namespace cli {

/// Reads a secret: from the terminal without echo (the prompt on standard
/// error) when standard input is a terminal, otherwise one line of standard
/// input. No value at end of input.
std::optional<std::string> readSecret(const std::string& prompt);

} // namespace cli
