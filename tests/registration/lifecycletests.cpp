// The host's facts read from trees of a test's own, the digest that decides
// a check-in, and the health record in both of its forms.

#include "store/facts.h"
#include "store/health.h"
#include "utils/containment.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class FactsTest : public TestRootFixture {
protected:
    // Creates the parent directories first, since the stream does not create them. The stream is a
    // temporary, so the file is flushed and closed when the statement ends, before any later read.
    void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    /// A machine of cpus in packages (core ids as given), memory and an image.
    facts::Sources machine(const std::vector<std::pair<int, int>>& cpus)
    {
        // Each pair gives the physical_package_id and core_id of the processor whose index i names
        // its directory: cpu0, cpu1, and so on.
        for (std::size_t i = 0; i < cpus.size(); ++i) {
            const fs::path cpu = m_sys / "devices/system/cpu" / ("cpu" + std::to_string(i));
            write(cpu / "topology/physical_package_id", std::to_string(cpus[i].first) + "\n");
            write(cpu / "topology/core_id", std::to_string(cpus[i].second) + "\n");
        }
        // The expected processor counts in these tests hold only if this entry, which does not
        // have the cpuN form, is not counted.
        fs::create_directories(m_sys / "devices/system/cpu/cpufreq"); // not a processor
        // MemTotal is what the tests expect back as memory.memtotal, with the number unchanged,
        // for example 16318216.
        write(m_proc / "meminfo", "MemTotal:       16318216 kB\nMemFree:         1000000 kB\n");
        // No "hypervisor" flag here, so a case that writes nothing else finds no processor mark of
        // a guest.
        write(m_proc / "cpuinfo", "processor\t: 0\nflags\t\t: fpu vme\n");
        facts::Sources sources;
        sources.root = m_image;
        sources.proc = m_proc;
        sources.sys = m_sys;
        sources.system = m_system;
        // No detection program by default; only the virtualisation cases set one, each to the case
        // it needs.
        sources.detectVirt.clear();
        return sources;
    }

    /// A stand-in for systemd-detect-virt that answers as given.
    std::string detectVirt(const std::string& answer, int status)
    {
        // The script prints the answer and exits with the given status, so one case can answer
        // "none" with a failing status of 1.
        const fs::path script = root() / "detect-virt";
        write(script, "#!/bin/sh\necho " + answer + "\nexit " + std::to_string(status) + "\n");
        // owner_all includes the execute bit, which the script needs to be run as a program.
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }

    // The tree below root()/"host" holds proc, sys and the run marks, so removing it clears a
    // case's leftovers while the image tree stays.
    const fs::path m_proc = root() / "host/proc";
    const fs::path m_sys = root() / "host/sys";
    const fs::path m_system = root() / "host";
    const fs::path m_image = root() / "image";
};

TEST_F(FactsTest, ProcessorsMemoryKernelAndTheImagesDistribution)
{
    // Two packages of two cores, one of them with a second thread; one CPU offline.
    facts::Sources sources = machine({{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 1}, {1, 0}});
    // This marks cpu5 offline, so it is left out of the count of processors.
    write(m_sys / "devices/system/cpu/cpu5/online", "0\n");
    // The values are quoted with single and double quotes, and the expectations below want them
    // unquoted.
    write(m_image / "usr/lib/os-release", "NAME='Image Linux'\nVERSION_ID=\"12\"\nID=image\n");

    const auto collected = facts::collect(sources);
    ASSERT_TRUE(collected) << collected.error().message;
    const facts::FactMap& facts = *collected;
    // Six cpuN directories less the offline cpu5 give 5. Packages {0,1} give 2 sockets. Each
    // package has the core ids {0,1}, so there are 2 cores per socket, because cpu4's (1,1)
    // repeats a core as a second thread rather than adding one.
    EXPECT_EQ(facts.at("cpu.cpu(s)"), "5");
    EXPECT_EQ(facts.at("cpu.cpu_socket(s)"), "2");
    EXPECT_EQ(facts.at("cpu.core(s)_per_socket"), "2");
    EXPECT_EQ(facts.at("memory.memtotal"), "16318216");
    EXPECT_EQ(facts.at("distribution.name"), "Image Linux");
    EXPECT_EQ(facts.at("distribution.version"), "12");
    // The kernel facts come from the running kernel and not from the test's trees, so they are
    // compared with ::uname.
    struct utsname names { };
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(facts.at("uname.machine"), names.machine);
    EXPECT_EQ(facts.at("uname.release"), names.release);
    // No product_uuid was written, so the key is left out and is not sent as an empty value.
    EXPECT_EQ(facts.count("dmi.system.uuid"), 0u) << "not readable, not sent";

    // The image's own os-release wins over the vendor's copy.
    write(m_image / "etc/os-release", "NAME=Other\nVERSION_ID=3\n");
    // The same sources are reused: collect reads the trees again on each call, so the file just
    // written is seen.
    EXPECT_EQ(facts::collect(sources)->at("distribution.name"), "Other");
}

TEST_F(FactsTest, CpuinfoWhereTheKernelGivesNoTopology)
{
    // No cpuN directories, so the kernel topology is absent and the counts must come from cpuinfo.
    facts::Sources sources = machine({});
    write(m_proc / "cpuinfo", "processor\t: 0\nphysical id\t: 0\ncpu cores\t: 2\n\n"
                              "processor\t: 1\nphysical id\t: 0\ncpu cores\t: 2\n\n"
                              "processor\t: 2\nphysical id\t: 1\ncpu cores\t: 2\n\n"
                              "processor\t: 3\nphysical id\t: 1\ncpu cores\t: 2\n");
    const auto collected = facts::collect(sources);
    ASSERT_TRUE(collected) << collected.error().message;
    // Four "processor" entries give 4. The physical ids {0,1} give 2 sockets. "cpu cores" gives 2
    // per socket.
    EXPECT_EQ(collected->at("cpu.cpu(s)"), "4");
    EXPECT_EQ(collected->at("cpu.cpu_socket(s)"), "2");
    EXPECT_EQ(collected->at("cpu.core(s)_per_socket"), "2");

    // With neither topology nor cpuinfo, collect fails instead of guessing, and the error names
    // the missing file.
    fs::remove(m_proc / "cpuinfo");
    const auto none = facts::collect(sources);
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message, HasSubstr((m_proc / "cpuinfo").string()));
}

TEST_F(FactsTest, VirtualisationAsSystemdTellsItElseFromTheMachine)
{
    struct Case {
        const char* name;
        std::function<void(facts::Sources&)> arrange;
        const char* guest;
        const char* type;
    } cases[] = {
        {"systemd-detect-virt names the hypervisor", [&](facts::Sources& s) { s.detectVirt = detectVirt("kvm", 0); },
         "true", "kvm"},
        {"systemd-detect-virt finds none", [&](facts::Sources& s) { s.detectVirt = detectVirt("none", 1); }, "false",
         ""},
        {"no systemd-detect-virt: the DMI vendor",
         [&](facts::Sources& s) {
             // A path where no program exists, so detection cannot run and the DMI vendor decides:
             // "QEMU" yields kvm.
             s.detectVirt = (root() / "missing-program").string();
             write(m_sys / "class/dmi/id/sys_vendor", "QEMU\n");
         },
         "true", "kvm"},
        {"the processor's hypervisor flag alone",
         [&](facts::Sources&) { write(m_proc / "cpuinfo", "processor\t: 0\nflags\t\t: fpu hypervisor\n"); }, "true",
         "unknown"},
        {"a container manager's mark", [&](facts::Sources&) { write(m_system / "run/.containerenv", ""); }, "true",
         "podman"},
        {"bare metal", [](facts::Sources&) {}, "false", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the marks a previous case wrote, such as sys_vendor, .containerenv and the
        // flagged cpuinfo, before machine() rebuilds the tree.
        fs::remove_all(root() / "host");
        facts::Sources sources = machine({{0, 0}});
        // arrange runs after machine(), so it can overwrite the default cpuinfo or set detectVirt
        // on the returned sources.
        c.arrange(sources);
        const auto collected = facts::collect(sources);
        ASSERT_TRUE(collected) << collected.error().message;
        EXPECT_EQ(collected->at("virt.is_guest"), c.guest);
        EXPECT_EQ(collected->at("virt.host_type"), c.type);
    }
}

TEST_F(FactsTest, TheFirmwaresSystemUuidOnlyWhenReadable)
{
    facts::Sources sources = machine({{0, 0}});
    // The value is taken without its trailing newline.
    write(m_sys / "class/dmi/id/product_uuid", "4c4c4544-0042-3510-8051-b7c04f4e3232\n");
    EXPECT_EQ(facts::collect(sources)->at("dmi.system.uuid"), "4c4c4544-0042-3510-8051-b7c04f4e3232");
    // A line with nothing but a newline counts as unreadable: the key is dropped, not sent empty.
    write(m_sys / "class/dmi/id/product_uuid", "\n");
    EXPECT_EQ(facts::collect(sources)->count("dmi.system.uuid"), 0u);
}

TEST(CheckInDigest, DependsOnWhatIsSentNotOnItsOrder)
{
    const facts::FactMap facts{{"cpu.cpu(s)", "4"}, {"memory.memtotal", "1024"}};
    const auto products = web::json::value::parse(R"([{"productId":"7001","productName":"A","version":"1"}])");
    const auto reordered = web::json::value::parse(R"([{"version":"1","productName":"A","productId":"7001"}])");
    const auto another = web::json::value::parse(R"([{"productId":"7001","productName":"A","version":"2"}])");
    const std::string digest = facts::digest(facts, products);
    // Both the key order of a product object and the values matter: reordering keeps the digest,
    // while a new version or a new fact value changes it.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(facts::digest(facts, reordered), digest);
    EXPECT_NE(facts::digest(facts, another), digest);
    EXPECT_NE(facts::digest({{"cpu.cpu(s)", "8"}, {"memory.memtotal", "1024"}}, products), digest);
}

// The textfile is the host's path below the install root: the test's root,
// never the host's own /var/lib.
class HealthTest : public TestRootFixture {
protected:
    void SetUp() override
    {
        // The install root is process-wide state. It is saved and pointed at the test's root so
        // that save, load and textfile paths land there, and TearDown restores it for later tests.
        m_savedRoot = utils::installRoot();
        utils::setInstallRoot(root());
    }
    void TearDown() override { utils::setInstallRoot(m_savedRoot); }

private:
    fs::path m_savedRoot;
};

// The first product name holds a quote, a backslash and a newline to exercise label escaping. The
// certificate ends of 1800000000 and 1700000000 make the second one the earliest.
health::Record sampleRecord()
{
    health::Record record;
    record.registered = true;
    record.consumer = "0b7c2d4e-1111-4222-8333-444455556666";
    record.contentAccessMode = "entitlement";
    record.identityNotAfter = 1900000000;
    record.certificates = {{"123", "Office \"Suite\"\\Pro\nline", 1800000000}, {"456", "Base", 1700000000}};
    record.lastSuccess = 1790000000;
    record.lastFailure = 1790000100;
    record.lastFailureCause = "The server answered 500";
    record.failures = 3;
    record.clockSkew = -42;
    return record;
}

TEST_F(HealthTest, JsonKeepsEveryFieldAndNamesTheEarliestEnd)
{
    const health::Record record = sampleRecord();
    const web::json::value json = health::toJson(record);
    // The earliest end is the smaller of the two certificate ends: min(1800000000, 1700000000) =
    // 1700000000.
    EXPECT_EQ(json.at("earliestNotAfter").as_integer(), 1700000000);
    EXPECT_EQ(json.at("lastFailure").at("cause").as_string(), "The server answered 500");
    // Going to JSON, back, and to JSON again gives the same text, so fromJson loses no field that
    // toJson writes.
    EXPECT_EQ(health::toJson(health::fromJson(json)).serialize(), json.serialize());

    // An empty textfile path writes only the record that load reads back.
    ASSERT_TRUE(health::save(record, "").ok());
    EXPECT_EQ(health::toJson(health::load()).serialize(), json.serialize());
    struct stat file { };
    ASSERT_EQ(::stat(health::recordFile().c_str(), &file), 0);
    // 0644: the owner may read and write, and everyone else may only read.
    EXPECT_EQ(file.st_mode & 0777, 0644u);
}

TEST_F(HealthTest, PrometheusTextHasHelpTypeAndEscapedLabels)
{
    const std::string text = health::toPrometheus(sampleRecord());
    for (const char* metric : {"orvel_subscription_registered", "orvel_subscription_identity_expiry_timestamp_seconds",
                               "orvel_subscription_entitlement_expiry_timestamp_seconds",
                               "orvel_subscription_last_refresh_success_timestamp_seconds",
                               "orvel_subscription_refresh_failures_total", "orvel_subscription_clock_skew_seconds"}) {
        // The trailing space makes sure the full metric name matches, and not only a prefix of a
        // longer name.
        EXPECT_THAT(text, HasSubstr(std::string("# HELP ") + metric + " "));
        EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + metric + " "));
    }
    EXPECT_THAT(text,
                HasSubstr("orvel_subscription_entitlement_expiry_timestamp_seconds{serial=\"123\",product=\"Office "
                          "\\\"Suite\\\"\\\\Pro\\nline\"} 1800000000\n"));
    EXPECT_THAT(text, HasSubstr("orvel_subscription_refresh_failures_total 3\n"));
    EXPECT_THAT(text, HasSubstr("orvel_subscription_clock_skew_seconds -42\n"));

    // A host that is not registered has no identity to tell of.
    const std::string bare = health::toPrometheus(health::Record{});
    EXPECT_THAT(bare, HasSubstr("orvel_subscription_registered 0\n"));
    // The leading newline matches only a sample line. The HELP and TYPE lines also contain the
    // name followed by a space, but there a space comes before it.
    EXPECT_THAT(bare, Not(HasSubstr("\norvel_subscription_identity_expiry_timestamp_seconds ")));
}

TEST_F(HealthTest, TheTextfileLiesBelowTheRootAndAFailureNamesIt)
{
    // The directory is created beforehand, because a missing directory makes save fail, as the
    // second half shows.
    fs::create_directories(root() / "var/lib/node-exporter");
    // The absolute path is taken below the install root, which is the test's root here.
    ASSERT_TRUE(health::save(sampleRecord(), "/var/lib/node-exporter/host.prom").ok());
    EXPECT_TRUE(fs::exists(root() / "var/lib/node-exporter/host.prom"));

    // /no/such/dir does not exist below the root. The message names both the path and the
    // health.textfile setting that led to it.
    const auto failed = health::save(sampleRecord(), "/no/such/dir/host.prom");
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message, HasSubstr("/no/such/dir/host.prom"));
    EXPECT_THAT(failed.error().message, HasSubstr("health.textfile"));
}

} // namespace
