#pragma once

/// \file
/// The install root: managing a host image (a container root, a chroot, a
/// test directory) from outside, the way a package manager's install-root
/// option does. Thread safety: call setRoot before any other function of
/// the library and never while another runs.

#include <orvel-subscription/export.h>

#include <string>

namespace OrvelSubscription {

/// Takes every file the library uses below dir.
///
/// The configuration is read again from dir + "/etc/orvel-subscription/common.yaml"
/// (a missing file means defaults; a later configuration save writes there),
/// and every location becomes its default path prefixed with dir:
///   consumer identity        dir/etc/pki/consumer
///   entitlement certificates dir/etc/pki/entitlement
///   intermediate chain       dir/etc/pki/intermediate
///   product certificates     dir/usr/share/orvel-subscription/product
///   system products          dir/usr/share/orvel-subscription/product-os
///   server CA certificate    dir/usr/share/orvel-subscription/ca/ca-candlepin-root.crt
///   machine id (host identity) dir/etc/machine-id, then dir/var/lib/dbus/machine-id
/// The log file, syslog switch and log format come from the root's
/// configuration, the log file path taken below dir as well. Temporary files
/// stay in the system's temporary directory.
///
/// Call it first, before any other call of the library: the consumer
/// identity is read again from the new place, but the installed products,
/// once listed, stay as they were read. Changes only this process; nothing
/// is written.
///
/// dir must be an existing directory; relative paths are taken from the
/// current directory, and "/" gives the host's own files. Returns false,
/// with the reason in *error when error is given, and changes nothing
/// otherwise.
ORVEL_EXPORT bool setRoot(const std::string& dir, std::string* error = nullptr);

/// The install root in force: "/" unless setRoot chose another, as an
/// absolute path without links.
ORVEL_EXPORT std::string root();

} // namespace OrvelSubscription
