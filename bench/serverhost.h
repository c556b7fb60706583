#pragma once

// Set-up shared by the benchmarks that talk to the local subscription server.

#include "config/config.h"
#include "store/hostidentity.h"

#include "certfactory.h"
#include "localserver.h"
#include "testroot.h"

#include <string>

namespace benchsupport {

/// Points root's configuration at the started server and gives the host a
/// fixed machine id (machineIdLine is the machine-id file's content), so that
/// every run registers the same host.
inline void useServer(TestRoot& root, const testsupport::LocalServer& server, const std::string& machineIdLine)
{
    Config* config = root.config();
    config->setBaseUrl(server.baseUrl());
    config->setPort(server.port());
    config->setCaCert(server.caFile());
    certfactory::writeFile(root.root() / "machine-id", machineIdLine);
    HostIdentity::setMachineIdFiles({(root.root() / "machine-id").string()});
}

} // namespace benchsupport
