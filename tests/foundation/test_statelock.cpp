// The state lock against a second process holding it (flock(1), the same
// kind of lock any other run of the library takes).

#include "utils/statelock.h"

#include "testroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

/// A process that holds the lock file until killed: flock(1) running a
/// shell that first records itself the way the library does.
class Holder {
public:
    explicit Holder(const fs::path& lockFile, const std::string& record)
    {
        fs::create_directories(lockFile.parent_path());
        const std::string script = "printf '%s\\n' '" + record + "' > '" + lockFile.string() + "'; exec sleep 60";
        const char* argv[] = {"flock", "-x", lockFile.c_str(), "sh", "-c", script.c_str(), nullptr};
        // A group of its own: the shell that flock starts holds the lock too,
        // and is killed with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = posix_spawnp(&m_pid, "flock", nullptr, &attributes, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            throw std::runtime_error("cannot start flock");
        }
        // Held once the record is in the file.
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(lockFile);
            std::string line;
            if (std::getline(in, line) && line == record) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("flock did not take the lock");
    }
    ~Holder() { kill(); }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

/// Whether another process can take the lock right now.
bool freeForOthers(const fs::path& lockFile)
{
    const std::string command = "flock -n -x '" + lockFile.string() + "' true";
    return std::system(command.c_str()) == 0;
}

class StateLockTest : public TestRootFixture {
protected:
    fs::path lockFile() const { return fs::path(utils::stateDir()) / "lock"; }
};

TEST_F(StateLockTest, WaitsForAnotherProcessThenGivesUpNamingIt)
{
    Holder holder(lockFile(), "4242 register");
    testRoot().setEnv("ORVEL_SUBSCRIPTION_LOCK_WAIT", "0.3");

    const auto start = std::chrono::steady_clock::now();
    utils::StateLock lock("attach");

    EXPECT_FALSE(lock.held());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_THAT(lock.error(), HasSubstr("4242 register"));
    EXPECT_THAT(lock.error(), HasSubstr(lockFile().string()));
}

TEST_F(StateLockTest, KilledHolderLeavesNothingHeld)
{
    Holder holder(lockFile(), "4242 import");
    holder.kill();
    // The kernel lets go of the lock as the killed processes finish exiting.
    testRoot().setEnv("ORVEL_SUBSCRIPTION_LOCK_WAIT", "5");

    utils::StateLock lock("refresh");

    ASSERT_TRUE(lock.held()) << lock.error();
    std::ifstream in(lockFile());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, std::to_string(::getpid()) + " refresh");
}

TEST_F(StateLockTest, HolderIsWaitedFor)
{
    auto holder = std::make_unique<Holder>(lockFile(), "4242 register");
    testRoot().setEnv("ORVEL_SUBSCRIPTION_LOCK_WAIT", "20");
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder->kill();
    });

    utils::StateLock lock("attach");
    release.join();

    EXPECT_TRUE(lock.held()) << lock.error();
}

TEST_F(StateLockTest, NestedOperationsTakeItOnceAndReleaseIt)
{
    {
        utils::StateLock outer("attach --auto");
        ASSERT_TRUE(outer.held()) << outer.error();
        {
            utils::StateLock inner("attach");
            EXPECT_TRUE(inner.held()) << inner.error();
        }
        // The inner operation's end does not release the outer one's lock.
        EXPECT_FALSE(freeForOthers(lockFile()));
    }
    EXPECT_TRUE(freeForOthers(lockFile()));
    utils::StateLock again("remove");
    EXPECT_TRUE(again.held()) << again.error();
}

// A long-lived process (the D-Bus service) takes the lock once per call:
// each call, after the ones before it ended, must again keep every other
// process out, whether or not an earlier call nested operations.
TEST_F(StateLockTest, EveryLaterLockOfTheProcessExcludesOthersAgain)
{
    for (const bool nestedCall : {true, false, true}) {
        SCOPED_TRACE(nestedCall ? "with a nested operation" : "alone");
        {
            utils::StateLock call("attach --auto");
            ASSERT_TRUE(call.held()) << call.error();
            EXPECT_FALSE(call.nested());
            EXPECT_FALSE(freeForOthers(lockFile()));
            if (nestedCall) {
                utils::StateLock inner("attach");
                EXPECT_TRUE(inner.held()) << inner.error();
                EXPECT_TRUE(inner.nested());
            }
            EXPECT_FALSE(freeForOthers(lockFile()));
        }
        EXPECT_TRUE(freeForOthers(lockFile()));
    }
}

} // namespace
