// orvel-test-server: a local subscription server for the tests, the
// benchmarks and the demo. See server/README.md for the options, the data
// file, the start-up line and the control channel.

#include "contentserver.h"
#include "control.h"
#include "dataset.h"
#include "httpserver.h"
#include "issuer.h"
#include "service.h"
#include "util.h"

#include "certfactory.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Default path prefix of the interface. --prefix replaces it.
const char* const DEFAULT_PREFIX = "/api/integrations/candlepin/gateway";
// Every listener binds to a loopback address, so the server is reachable only from this host.
const char* const LOOPBACK = "127.0.0.1";
const char* const LOOPBACK6 = "::1";
const char* const LOOPBACK_UNNAMED = "127.0.0.2";

// Command-line settings. A port of 0 lets listen pick a free port; the number actually bound is
// reported in the READY line.
struct Options {
    std::string dataFile;
    std::string prefix = DEFAULT_PREFIX;
    std::string workDir;
    std::string productCertsOut;
    orvelserver::ContentOptions content;
    unsigned short port = 0;
    unsigned short controlPort = 0;
    // Used both as the io_context concurrency hint and as the total number of threads running it:
    // the main thread plus threads - 1 workers.
    unsigned threads = 4;
    certfactory::KeyType keyType = certfactory::KeyType::Rsa2048;
};

const char* const USAGE = "Usage: orvel-test-server --data FILE --workdir DIR [options]\n"
                          "  --data FILE              users, owners, products and pools (YAML or JSON)\n"
                          "  --workdir DIR            where the CA certificates are written (created if missing)\n"
                          "  --port N                 subscription port on 127.0.0.1 (0: a free port; default 0)\n"
                          "  --control-port N         control port on 127.0.0.1 (0: a free port; default 0)\n"
                          "  --prefix PATH            path prefix of the interface (default "
                          "/api/integrations/candlepin/gateway"
                          ")\n"
                          "  --key-type rsa|ec        keys of the issued certificates (default rsa, 2048 bits)\n"
                          "  --product-certs-out DIR  write product certificates of the data set's demo host to\n"
                          "                           DIR/product and DIR/product-os\n"
                          "  --threads N              worker threads (default 4)\n"
                          "  --content-release R      $releasever of the content paths the content server\n"
                          "                           publishes (default: VERSION_ID of /etc/os-release)\n"
                          "  --content-arch A         $basearch of those paths (default: uname -m)\n"
                          "Prints one line when ready:\n"
                          "  READY port=P control=C token=T ca=ROOT_CA_FILE chain=CHAIN_FILE workdir=DIR\n";

// Prints the problem and the usage to standard error and exits with status 2. This keeps argument
// errors apart from runtime failures, which main reports with status 1.
[[noreturn]] void usage(const std::string& problem)
{
    std::cerr << "orvel-test-server: " << problem << "\n" << USAGE;
    std::exit(2);
}

// Accepts only a whole decimal number up to 65535. "8080" gives 8080. "80x" stops parsing at 2
// characters and "70000" is out of range, so both end in usage. --threads also uses this parser
// and then checks its own range.
unsigned short portValue(const std::string& text)
{
    try {
        std::size_t used = 0;
        unsigned long value = std::stoul(text, &used);
        if (used == text.size() && value <= 65535) {
            return static_cast<unsigned short>(value);
        }
    } catch (const std::exception&) { }
    usage("not a port number: " + text);
}

// Every option takes a value, so each flag consumes the next argument; only --help and -h stand
// alone. A repeated option overwrites its earlier value.
Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        // A flag in the last position has no value after it.
        if (i + 1 >= argc) {
            usage("missing value for " + arg);
        }
        std::string value = argv[++i];
        if (arg == "--data") {
            options.dataFile = value;
        } else if (arg == "--workdir") {
            options.workDir = value;
        } else if (arg == "--port") {
            options.port = portValue(value);
        } else if (arg == "--control-port") {
            options.controlPort = portValue(value);
        } else if (arg == "--prefix") {
            // Trailing slashes are stripped, so "/api/" becomes "/api". A prefix made only of
            // slashes becomes empty, which passes the check below and puts the interface at the
            // root.
            while (!value.empty() && value.back() == '/') {
                value.pop_back();
            }
            if (!value.empty() && value.front() != '/') {
                usage("the prefix must begin with /");
            }
            options.prefix = value;
        } else if (arg == "--key-type") {
            if (value != "rsa" && value != "ec") {
                usage("--key-type is rsa or ec");
            }
            options.keyType = value == "rsa" ? certfactory::KeyType::Rsa2048 : certfactory::KeyType::EcP256;
        } else if (arg == "--content-release") {
            options.content.release = value;
        } else if (arg == "--content-arch") {
            options.content.arch = value;
        } else if (arg == "--product-certs-out") {
            options.productCertsOut = value;
        } else if (arg == "--threads") {
            options.threads = portValue(value);
            if (options.threads == 0 || options.threads > 64) {
                usage("--threads is between 1 and 64");
            }
        } else {
            usage("unknown option " + arg);
        }
    }
    if (options.dataFile.empty()) {
        usage("--data is required");
    }
    if (options.workDir.empty()) {
        usage("--workdir is required");
    }
    // White space here would run into the next key=value field of the READY line.
    if (options.workDir.find_first_of(" \t\n") != std::string::npos) {
        usage("the work directory must not contain white space (it is printed in the start-up line)");
    }
    return options;
}

/// Product certificates of the demo host; every product of the data set
/// when it names no host products.
void writeProductCerts(const orvelserver::DataSet& data, const orvelserver::Issuer& issuer,
                       const std::filesystem::path& dir)
{
    // Host products go to DIR/product and OS products to DIR/product-os. Only when the data set
    // names neither list is every product written to DIR/product.
    std::vector<std::string> products = data.hostProducts;
    if (products.empty() && data.hostOsProducts.empty()) {
        for (const auto& [id, product] : data.products) {
            products.push_back(id);
        }
    }
    // Both directories are created even when one of the lists is empty.
    std::filesystem::create_directories(dir / "product");
    std::filesystem::create_directories(dir / "product-os");
    for (const auto& id : products) {
        certfactory::writeFile(dir / "product" / (id + ".pem"), issuer.productCert(*data.findProduct(id)).certPem);
    }
    for (const auto& id : data.hostOsProducts) {
        certfactory::writeFile(dir / "product-os" / (id + ".pem"), issuer.productCert(*data.findProduct(id)).certPem);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, writing to a peer that has closed its connection fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Options are parsed outside the try block, so their errors end the process through usage with
    // status 2.
    const Options options = parseOptions(argc, argv);
    try {
        orvelserver::DataSet data = orvelserver::loadDataSet(options.dataFile, std::time(nullptr));
        // Each start mints a new root and intermediate. The files below are rewritten, and clients
        // must take them from the new READY line.
        orvelserver::Issuer issuer(options.keyType);

        // Made absolute so the paths printed in the READY line do not depend on the reader's
        // working directory.
        const std::filesystem::path workDir = std::filesystem::absolute(options.workDir);
        std::filesystem::create_directories(workDir);
        const auto caFile = workDir / "ca-root.pem";
        const auto chainFile = workDir / "intermediate-chain.pem";
        certfactory::writeFile(caFile, issuer.rootPem());
        certfactory::writeFile(chainFile, issuer.intermediatePem());
        // The server certificate followed by the intermediate, so a client that trusts only the
        // root can still build the chain.
        certfactory::writeFile(workDir / "server-cert.pem",
                               certfactory::bundle({issuer.server().certPem, issuer.intermediatePem()}));
        if (!options.productCertsOut.empty()) {
            writeProductCerts(data, issuer, options.productCertsOut);
        }

        // The repositories of the content sets, below the work directory
        // (removed with it by the test launcher).
        orvelserver::ContentServer content(data, workDir / "content", options.content);

        // The data set is moved into the service, so data is not used after this line. This is why
        // the content server was built from it first.
        orvelserver::Service service(std::move(data), issuer, options.prefix);
        // The service keeps only a pointer, so content must outlive service; both live in this
        // scope and are destroyed in reverse order.
        service.setContent(&content);
        // The control channel gets a random token, which is printed in the READY line.
        orvelserver::Control control(orvelserver::randomHexId());
        boost::asio::io_context ioc(static_cast<int>(options.threads));
        orvelserver::HttpServer server(ioc, service, control);
        // listen returns the port it actually bound. The other addresses reuse that port, so one
        // number serves IPv4, IPv6 and the unnamed address.
        const unsigned short port = server.listen(LOOPBACK, options.port);
        server.listenAlso(LOOPBACK6, port);
        // A loopback address the server certificate does not name, for
        // clients that must notice a host name mismatch.
        server.listenAlso(LOOPBACK_UNNAMED, port);
        // The control channel gets its own port, also on 127.0.0.1.
        const unsigned short controlPort = server.listenControl(LOOPBACK, options.controlPort);

        // On SIGINT or SIGTERM the server stops accepting and the io_context stops. Every run()
        // then returns, so the worker threads can be joined.
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) {
            server.stop();
            ioc.stop();
        });

        // Printed only after every listener is bound, so a reader waiting for this line can
        // connect at once. The flush is needed because stdout is block-buffered when it is a pipe.
        std::printf("READY port=%u control=%u token=%s ca=%s chain=%s workdir=%s\n", port, controlPort,
                    control.token().c_str(), caFile.c_str(), chainFile.c_str(), workDir.c_str());
        std::fflush(stdout);

        std::vector<std::thread> workers;
        // Starts at 1 because the main thread also runs the loop, giving options.threads threads
        // in total.
        for (unsigned i = 1; i < options.threads; ++i) {
            workers.emplace_back([&ioc] { ioc.run(); });
        }
        ioc.run();
        for (auto& worker : workers) {
            worker.join();
        }
    } catch (const std::exception& e) {
        // Any exception during start-up or serving is reported on one line and gives exit status
        // 1.
        std::cerr << "orvel-test-server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
