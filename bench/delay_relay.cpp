// A loopback TCP relay that holds every piece of data for a fixed time in
// each direction, so that a client talking to the local server through it
// sees a network with that round-trip time (the kernel here has no netem).
// It listens on 127.0.0.1, prints "PORT n" once it does, and forwards each
// accepted connection to the target; a connection's end is passed on after
// the same delay. It runs until it is killed.
//
//   delay_relay --target-port N [--target-host 127.0.0.1] [--delay-ms ONE_WAY] [--port N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Piece {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the sender closed its side
};

/// One direction of a connection: a reader that stamps what it reads and a
/// writer that passes it on when it is due.
class Pipe {
public:
    Pipe(int from, int to, std::chrono::milliseconds delay) : m_from(from), m_to(to), m_delay(delay) { }

    void read()
    {
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t got = ::recv(m_from, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            Piece piece{Clock::now() + m_delay, {}};
            if (got > 0) {
                piece.bytes.assign(buffer.begin(), buffer.begin() + got);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_pieces.push_back(std::move(piece));
            }
            m_ready.notify_one();
            if (got <= 0) {
                return;
            }
        }
    }

    void write()
    {
        for (;;) {
            Piece piece;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_pieces.empty(); });
                piece = std::move(m_pieces.front());
                m_pieces.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) {
                ::shutdown(m_to, SHUT_WR);
                return;
            }
            size_t sent = 0;
            while (sent < piece.bytes.size()) {
                const ssize_t put = ::send(m_to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR) {
                    continue;
                }
                if (put <= 0) {
                    ::shutdown(m_from, SHUT_RD);
                    return;
                }
                sent += static_cast<size_t>(put);
            }
        }
    }

private:
    int m_from;
    int m_to;
    std::chrono::milliseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Piece> m_pieces;
};

void noDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void serve(int client, const sockaddr_in target, std::chrono::milliseconds delay)
{
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting costs one round trip on a real network: the delay is paid
    // once each way before the client's first byte can go on.
    std::this_thread::sleep_for(delay);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        std::perror("delay_relay: connect");
        ::close(client);
        if (server >= 0) {
            ::close(server);
        }
        return;
    }
    std::this_thread::sleep_for(delay);
    noDelay(client);
    noDelay(server);
    Pipe up(client, server, delay);
    Pipe down(server, client, delay);
    std::thread upReader([&] { up.read(); });
    std::thread downReader([&] { down.read(); });
    std::thread upWriter([&] { up.write(); });
    down.write();
    upWriter.join();
    upReader.join();
    downReader.join();
    ::close(client);
    ::close(server);
}

} // namespace

int main(int argc, char** argv)
{
    std::string targetHost = "127.0.0.1";
    int targetPort = 0;
    int port = 0;
    long delayMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--target-port") {
            targetPort = std::stoi(argv[i + 1]);
        } else if (option == "--target-host") {
            targetHost = argv[i + 1];
        } else if (option == "--delay-ms") {
            delayMs = std::stol(argv[i + 1]);
        } else if (option == "--port") {
            port = std::stoi(argv[i + 1]);
        } else {
            targetPort = 0;
            break;
        }
    }
    if (targetPort <= 0) {
        std::fprintf(stderr, "usage: delay_relay --target-port N [--target-host 127.0.0.1] [--delay-ms ONE_WAY] "
                             "[--port N]\n");
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(targetPort));
    if (::inet_pton(AF_INET, targetHost.c_str(), &target.sin_addr) != 1) {
        std::fprintf(stderr, "delay_relay: %s is not an IPv4 address\n", targetHost.c_str());
        return 2;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 64) != 0) {
        std::perror("delay_relay: listen");
        return 1;
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("PORT %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const std::chrono::milliseconds delay(delayMs);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("delay_relay: accept");
            return 1;
        }
        std::thread(serve, client, target, delay).detach();
    }
}
