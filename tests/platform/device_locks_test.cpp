// The POSIX locks between programs, with real processes: a lock held by
// another process refuses with its id, and is free once that process is
// gone, however it ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/platform.hpp"
#include "temp_folder.hpp"

namespace tolk::platform_testing {
namespace {

// A child process that takes `name` under `folder`, says so on a pipe and
// then waits until it is killed.
class Holder {
public:
    // The pipe makes the constructor wait until the child has tried the lock. If the child dies
    // before writing, read sees end of file, because the parent closed its own write end first,
    // and took() stays false.
    Holder(const std::filesystem::path& folder, const char* name) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            // The locks object and the attempt are made after fork, so the lock is taken by the
            // child process itself.
            auto locks = platform::make_device_locks(folder);
            auto attempt = locks->try_lock(name);
            // The answer is 'y' only when try_lock succeeded and actually holds the lock; a
            // refusal or an error gives 'n'.
            const char answer = attempt && attempt->held ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            // The child never returns into the test code; only the SIGKILL from end() stops it,
            // and the lock stays taken until then.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        if (::read(ready[0], &answer, 1) != 1) answer = 0;
        ::close(ready[0]);
        took_ = answer == 'y';
    }
    ~Holder() { end(); }
    bool took() const { return took_; }
    pid_t pid() const { return pid_; }
    // Killed: no code of its own runs.
    void end() {
        // Setting pid_ to -1 after reaping makes a second call, such as the one from the
        // destructor, do nothing. Reaping means the child has exited and been collected by the
        // time end returns.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool took_ = false;
};

TEST(DeviceLocks, AnotherProcesssLockRefusesWithItsIdUntilItIsKilled) {
    TempFolder folder;
    const std::filesystem::path locks_folder = folder.path() / "state" / "locks";
    Holder holder(locks_folder, "flash-E");
    ASSERT_TRUE(holder.took());
    // The id a refusal reports is compared with the holder's process id.
    const std::uint64_t holder_id = static_cast<std::uint64_t>(holder.pid());

    auto locks = platform::make_device_locks(locks_folder);
    Result<platform::DeviceLocks::Attempt> refused = locks->try_lock("flash-E");
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->held, nullptr);
    EXPECT_EQ(refused->holder, holder_id);
    // While the other process holds the lock, waiting 20 ms for it fails.
    EXPECT_FALSE(locks->lock("flash-E", std::chrono::milliseconds(20)));
    // Another drive is free meanwhile.
    Result<platform::DeviceLocks::Attempt> other = locks->try_lock("flash-F");
    ASSERT_TRUE(other);
    EXPECT_NE(other->held, nullptr);

    auto processes = platform::make_processes();
    EXPECT_TRUE(processes->alive(holder_id));
    holder.end();
    EXPECT_FALSE(processes->alive(holder_id));

    // The killed holder never let the lock go itself, yet the lock is free now that its process is
    // gone.
    Result<platform::DeviceLocks::Attempt> free = locks->try_lock("flash-E");
    ASSERT_TRUE(free);
    ASSERT_NE(free->held, nullptr);
    // Its file names the new holder, and the folder is the user's alone.
    std::ifstream file(locks_folder / "flash-E.lock");
    std::uint64_t written = 0;
    // The lock file holds the holder's process id as decimal text; after this take it must name
    // the test process.
    file >> written;
    EXPECT_EQ(written, static_cast<std::uint64_t>(::getpid()));
    // Masking with perms::all compares only the permission bits, which must be exactly owner read,
    // write and execute.
    EXPECT_EQ(std::filesystem::status(locks_folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// Two lock objects on one folder in one process still exclude each other. The refusal names this
// process's own id, and after the Held is reset the second object gets the lock within 200 ms.
TEST(DeviceLocks, TwoTakersInOneProcessExcludeEachOtherUntilLetGo) {
    TempFolder folder;
    auto first = platform::make_device_locks(folder.path());
    auto second = platform::make_device_locks(folder.path());
    Result<platform::DeviceLocks::Attempt> held = first->try_lock("flash-E");
    ASSERT_TRUE(held);
    ASSERT_NE(held->held, nullptr);
    Result<platform::DeviceLocks::Attempt> refused = second->try_lock("flash-E");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->held, nullptr);
    EXPECT_EQ(refused->holder, static_cast<std::uint64_t>(::getpid()));
    held->held.reset();
    Result<std::unique_ptr<platform::DeviceLocks::Held>> taken = second->lock("flash-E", std::chrono::milliseconds(200));
    ASSERT_TRUE(taken);
    EXPECT_NE(*taken, nullptr);
}

TEST(DeviceLocks, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    TempFolder folder;
    const std::filesystem::path target = folder.path() / "elsewhere";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, folder.path() / "flash-E.lock");
    auto locks = platform::make_device_locks(folder.path());
    // A symlink in place of the lock file makes try_lock return an error, not a refusal, and the
    // linked file keeps its contents.
    EXPECT_FALSE(locks->try_lock("flash-E"));
    std::ifstream kept(target);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

TEST(FlushToDisk, FlushesAFileAndAFolderAndNamesWhatIsMissing) {
    TempFolder folder;
    std::ofstream(folder.path() / "file") << "bytes";
    EXPECT_TRUE(platform::flush_to_disk(folder.path() / "file"));
    EXPECT_TRUE(platform::flush_to_disk(folder.path()));
    Result<void> missing = platform::flush_to_disk(folder.path() / "missing");
    ASSERT_FALSE(missing);
    // The error message must include the missing path's name.
    EXPECT_NE(missing.error().message.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace tolk::platform_testing
