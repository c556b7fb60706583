#include "password.h"

#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

// Switches terminal echo off for its lifetime, so that an exception or an
// interrupted read still gives the user a working terminal back.
class EchoOff {
public:
    EchoOff()
    {
        if (tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff()
    {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios m_saved{};
    bool m_active{false};
};

} // namespace

std::optional<std::string> readSecret(const std::string& prompt)
{
    // std::cin is what the organisation is read from as well, so a script
    // feeding both answers through one pipe gets them in order.
    std::string line;
    if (isatty(STDIN_FILENO)) {
        std::cerr << prompt << std::flush;
        EchoOff echoOff;
        if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
        return line;
    }
    if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace cli
