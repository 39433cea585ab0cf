// The temporary library file: where it goes, how it is written and loaded in
// a shared folder, and how it is removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix/private_folder.hpp"
#include "resources/resources.hpp"
#include "temp_folder.hpp"
#include "vendor-sim/jl_sim.h"

namespace tolk::platform_testing {
namespace {

std::vector<std::byte> file_bytes(const char* path)
{
    std::string text = read_file(path);
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

std::string as_text(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class F>
F entry(platform::Module& module, const char* name)
{
    Result<void*> address = module.symbol(name);
    if (!address) {
        ADD_FAILURE() << name << ": " << address.error().message;
        return nullptr;
    }
    return reinterpret_cast<F>(*address);
}

// The first target code the library reports for its loaded image, or the
// call's failure code as text.
std::string loaded_target(platform::Module& module)
{
    auto get_pid_vid = entry<jl_get_ufw_pid_vid_fn>(module, "JL_getUfwPidVid");
    if (get_pid_vid == nullptr) return "no entry";
    char pid[28] = {};
    char vid[28] = {};
    int32_t result = get_pid_vid(pid, 28, vid, 28);
    return result == 0 ? std::string(pid) : "code " + std::to_string(result);
}

int32_t hand_over_body_image(platform::Module& module)
{
    std::span<const std::byte> image = resources::guitar_body_firmware();
    auto load = entry<jl_load_ufw_data_fn>(module, "JL_loadUfwData");
    if (load == nullptr) return -100;
    return load(reinterpret_cast<const std::uint8_t*>(image.data()),
                static_cast<std::uint32_t>(image.size()));
}

class LibraryFiles : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    std::unique_ptr<platform::LibraryFiles> files = platform::make_library_files();
    std::filesystem::path library = temp.path() / "tmp.dll";
};

std::string own_folder_name() { return "tolk-" + std::to_string(::geteuid()); }

// The folder of this process's own: 32 hex digits.
bool is_process_folder(const std::filesystem::path& folder)
{
    const std::string name = folder.filename().string();
    return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// tmp.dll goes to a folder of the process's own in the user's own checked
// folder under whichever base the environment names, never straight into
// the base; the same path at every call of one program.
TEST_F(LibraryFiles, PathIsTmpDllInAFolderOfTheProcessInTheUsersOwnFolderUnderTheTemporaryFolder)
{
    const Result<std::filesystem::path> path = files->temporary_library_path();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->filename(), "tmp.dll");
    EXPECT_TRUE(is_process_folder(path->parent_path())) << *path;
    EXPECT_EQ(path->parent_path().parent_path(), temp.path() / own_folder_name());
    EXPECT_EQ(*files->temporary_library_path(), *path);
    std::filesystem::create_directory(temp.path() / "runtime");
    ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path().string() + "/runtime");
    for (const std::optional<std::string>& unset_or_empty : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv no_tmpdir("TMPDIR", unset_or_empty);
        const Result<std::filesystem::path> other = platform::make_library_files()->temporary_library_path();
        ASSERT_TRUE(other) << other.error().message;
        EXPECT_EQ(other->parent_path().parent_path(), temp.path() / "runtime" / own_folder_name());
    }
    for (const std::filesystem::path& folder : {path->parent_path().parent_path(), path->parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

// Two programs at once: two files, neither in the other's way; at its end
// each takes its own folder, and the last one tolk-<uid> as well.
TEST_F(LibraryFiles, TwoProgramsAtOnceHaveAFileEachAndRemoveTheirOwnFolder)
{
    std::unique_ptr<platform::LibraryFiles> other = platform::make_library_files();
    const Result<std::filesystem::path> mine = files->temporary_library_path();
    const Result<std::filesystem::path> theirs = other->temporary_library_path();
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine->parent_path(), theirs->parent_path());
    auto my_module = files->write_and_load(*mine, resources::stored_library());
    auto their_module = other->write_and_load(*theirs, resources::stored_library());
    ASSERT_TRUE(my_module && their_module);
    my_module->reset();
    EXPECT_TRUE(files->remove(*mine));
    EXPECT_TRUE(std::filesystem::exists(*theirs)) << "the other program's file stays";

    files->remove_folder_if_empty(*mine);
    EXPECT_FALSE(std::filesystem::exists(mine->parent_path()));
    EXPECT_TRUE(std::filesystem::exists(theirs->parent_path())) << "tolk-<uid> stays while another folder is in it";

    their_module->reset();
    other->remove_folder_if_empty(*theirs);
    EXPECT_TRUE(std::filesystem::exists(theirs->parent_path())) << "not empty: tmp.dll is still there";
    EXPECT_TRUE(other->remove(*theirs));
    other->remove_folder_if_empty(*theirs);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / own_folder_name())) << "the last program takes tolk-<uid>";

    // A program that goes on after that makes a new folder.
    const Result<std::filesystem::path> again = other->temporary_library_path();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(again->parent_path()));
}

// A program that ended without removing its folder (the window leaves its
// tmp.dll): the next program takes it down, with tmp.dll and a staging file
// and nothing else; the folder of a running program (locked) stays, and so
// does a folder of another name.
TEST_F(LibraryFiles, EndedProgramsFolderIsTakenDownByTheNextOne)
{
    const std::filesystem::path own = temp.path() / own_folder_name();
    ASSERT_TRUE(platform::posix::private_folder(own));
    const std::filesystem::path ended = own / "0123456789abcdef0123456789abcdef";
    const std::filesystem::path running = own / "fedcba9876543210fedcba9876543210";
    const std::filesystem::path kept = own / "0123456789abcdef0123456789abcdeX";
    const std::filesystem::path with_more = own / "00000000000000000000000000000000";
    for (const auto& folder : {ended, running, kept, with_more}) {
        std::filesystem::create_directory(folder);
        write_file(folder / "tmp.dll", "left");
    }
    write_file(ended / ".tmp.dll.AbC123", "half written");
    write_file(with_more / "notes.txt", "not the program's");
    const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    const Result<std::filesystem::path> path = files->temporary_library_path();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(running / "tmp.dll")) << "a running program's folder stays";
    EXPECT_TRUE(std::filesystem::exists(kept / "tmp.dll")) << "another name is not the program's";
    EXPECT_FALSE(std::filesystem::exists(with_more / "tmp.dll"));
    EXPECT_TRUE(std::filesystem::exists(with_more / "notes.txt")) << "only the program's files go";
    ::close(lock);
}

// TMPDIR=/tmp, where another user's tmp.dll lies: in a sticky folder nobody
// may replace another user's file, so tmp.dll straight in TMPDIR could never
// be written. Run as root, the test plants the file as root and prepares the
// library as the user "nobody" (uid 65534), in a child process.
TEST(SharedTemporaryFolder, AnotherUsersTmpDllThereIsNotInTheWay)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's file and to act as another user";
    TempFolder shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);  // like /tmp
    write_file(shared.path() / "tmp.dll", "another user's");
    ASSERT_EQ(::chmod((shared.path() / "tmp.dll").c_str(), 0644), 0);
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(10);
            ::setenv("TMPDIR", shared.path().c_str(), 1);
            auto files = platform::make_library_files();
            Result<std::filesystem::path> path = files->temporary_library_path();
            if (!path) {
                std::fprintf(stderr, "no path: %s\n", path.error().message.c_str());
                std::_Exit(11);
            }
            auto module = files->write_and_load(*path, resources::stored_library());
            if (!module) {
                std::fprintf(stderr, "not loaded: %s\n", module.error().message.c_str());
                std::_Exit(12);
            }
            std::_Exit(read_file(shared.path() / "tmp.dll") == "another user's" ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without TMPDIR and XDG_RUNTIME_DIR every user would share one tmp.dll in
// /tmp, and a file left there by another user would block every update: the
// file goes to a folder of the user's own under the shared root instead.
class PrivateFolder : public ::testing::Test {
protected:
    PrivateFolder() { ::chmod(shared.path().c_str(), 01777); }  // like /tmp

    TempFolder shared;
    std::filesystem::path own = shared.path() / ("tolk-" + std::to_string(::geteuid()));

    Result<std::filesystem::path> folder() { return platform::posix::library_folder(nullptr, "", shared.path()); }
    // The error when every base was refused, for `reasons`.
    static std::string refused_every_base(const std::string& reasons)
    {
        return "no temporary folder of this user's own: " + reasons;
    }
};

TEST_F(PrivateFolder, IsMadeClosedToOthersAndTakenAgain)
{
    const mode_t umask_before = ::umask(0);  // the folder is 0700 whatever the umask
    ASSERT_TRUE(folder()) << folder().error().message;
    EXPECT_EQ(*folder(), own);
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ::umask(umask_before);
    EXPECT_EQ(platform::posix::library_folder("", nullptr, shared.path()).value(), own) << "found again";
}

TEST_F(PrivateFolder, SomethingElseUnderItsNameIsRefused)
{
    TempFolder elsewhere;
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"open folder", [&] { std::filesystem::create_directory(own); ::chmod(own.c_str(), 0777); }},
        {"group-readable folder", [&] { std::filesystem::create_directory(own); ::chmod(own.c_str(), 0750); }},
        {"symbolic link to a closed folder", [&] {
             ::chmod(elsewhere.path().c_str(), 0700);
             std::filesystem::create_directory_symlink(elsewhere.path(), own);
         }},
        {"file", [&] { write_file(own, "x"); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.plant();
        Result<std::filesystem::path> refused = folder();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  refused_every_base(own.string() + " is not a folder of this user's own, closed to others"));
        std::filesystem::remove(own);
    }
}

// Without the sticky bit, anybody who may write the base folder could swap
// the checked folder for theirs between the check and the write of tmp.dll.
TEST_F(PrivateFolder, BaseThatOthersMayWriteWithoutTheStickyBitIsRefused)
{
    for (const mode_t mode : {0777, 0770, 0702}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(shared.path().c_str(), mode), 0);
        Result<std::filesystem::path> refused = folder();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  refused_every_base(shared.path().string() +
                                     " lets other users replace what is in it (writable by them, without the sticky bit)"));
        EXPECT_FALSE(std::filesystem::exists(own)) << "nothing is made in a refused folder";
    }
    for (const mode_t mode : {01777, 0755, 0700}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(shared.path().c_str(), mode), 0);
        EXPECT_TRUE(folder()) << folder().error().message;
    }
}

// A refused $TMPDIR (a group-writable ~/tmp of a user-private group, with
// umask 002) stops nothing: the next base that is set and not refused holds
// the folder, $XDG_RUNTIME_DIR, else the shared root.
TEST_F(PrivateFolder, RefusedTemporaryFolderFallsBackToTheRuntimeFolderThenTheSharedRoot)
{
    TempFolder home_tmp;
    ASSERT_EQ(::chmod(home_tmp.path().c_str(), 0775), 0);
    TempFolder runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    TempFolder refused_runtime;
    ASSERT_EQ(::chmod(refused_runtime.path().c_str(), 0770), 0);
    const std::string runtime_dir = runtime.path().string();
    const std::string refused_runtime_dir = refused_runtime.path().string();
    struct Case {
        const char* name;
        const char* runtime_dir;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases{
        {"runtime folder", runtime_dir.c_str(), runtime.path() / own_folder_name()},
        {"no runtime folder", nullptr, own},
        {"empty runtime folder", "", own},
        {"refused runtime folder", refused_runtime_dir.c_str(), own},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Result<std::filesystem::path> folder =
            platform::posix::library_folder(home_tmp.path().c_str(), test.runtime_dir, shared.path());
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, test.expected);
        EXPECT_FALSE(std::filesystem::exists(home_tmp.path() / own_folder_name())) << "nothing made in a refused base";
        EXPECT_FALSE(std::filesystem::exists(refused_runtime.path() / own_folder_name()));
    }
}

// The owner of a folder may rename what is in it, sticky bit or not: a base
// of another user's is refused before anything is made in it, and passed over.
TEST_F(PrivateFolder, BaseOfAnotherUserIsRefusedEvenWithTheStickyBit)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder to another user";
    TempFolder others;
    ASSERT_EQ(::chmod(others.path().c_str(), 01777), 0);
    ASSERT_EQ(::chown(others.path().c_str(), 65534, 65534), 0);
    Result<std::filesystem::path> fallback = platform::posix::library_folder(others.path().c_str(), nullptr, shared.path());
    ASSERT_TRUE(fallback) << fallback.error().message;
    EXPECT_EQ(*fallback, own);

    Result<std::filesystem::path> refused = platform::posix::library_folder(others.path().c_str(), "", others.path());
    ASSERT_FALSE(refused);
    const std::string refusal = others.path().string() + " belongs to another user (uid 65534), who may replace what is in it";
    EXPECT_EQ(refused.error().message, refused_every_base(refusal + "; " + refusal));
    EXPECT_FALSE(std::filesystem::exists(others.path() / own_folder_name())) << "nothing made in a refused base";
}

TEST_F(PrivateFolder, AnotherUsersClosedFolderUnderItsNameIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder to another user";
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    Result<std::filesystem::path> refused = folder();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              refused_every_base(own.string() + " is not a folder of this user's own, closed to others"));
}

TEST_F(PrivateFolder, ProgramWithoutTemporaryVariablesUsesTheUsersFolderInTmp)
{
    ScopedEnv no_tmpdir("TMPDIR", std::nullopt);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    std::unique_ptr<platform::LibraryFiles> files = platform::make_library_files();
    Result<std::filesystem::path> path = files->temporary_library_path();
    ASSERT_TRUE(path) << path.error().message;
    const std::filesystem::path users_folder = "/tmp/tolk-" + std::to_string(::geteuid());
    EXPECT_EQ(path->parent_path().parent_path(), users_folder);
    EXPECT_EQ(path->filename(), "tmp.dll");
    struct stat info {};
    ASSERT_EQ(::lstat(users_folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    files->remove_folder_if_empty(*path);
    EXPECT_FALSE(std::filesystem::exists(path->parent_path()));
}

TEST_F(LibraryFiles, LoadsTheStoredLibraryAndFindsItsExports)
{
    std::span<const std::byte> stored = resources::stored_library();
    Result<std::unique_ptr<platform::Module>> module = files->write_and_load(library, stored);
    ASSERT_TRUE(module) << module.error().message;

    for (const char* name :
         {"JL_loadUfwData", "JL_getUfwPidVid", "JL_getUfwCrc", "JL_queryDevicePidVid", "JL_upgradeDevice"}) {
        EXPECT_TRUE((*module)->symbol(name)) << name;
    }
    EXPECT_EQ(hand_over_body_image(**module), 0);
    EXPECT_EQ(loaded_target(**module), "R73_9E16_245K");

    EXPECT_EQ(read_file(library), as_text(stored));
    struct stat info {};
    ASSERT_EQ(::lstat(library.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the library file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(LibraryFiles, FailedLookupKeepsTheSystemsText)
{
    Result<std::unique_ptr<platform::Module>> module =
        files->write_and_load(library, resources::stored_library());
    ASSERT_TRUE(module) << module.error().message;
    Result<void*> missing = (*module)->symbol("JL_noSuchExport");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("undefined symbol: JL_noSuchExport"), std::string::npos)
        << missing.error().message;
}

TEST_F(LibraryFiles, PlantedSymbolicLinkIsReplacedNotFollowed)
{
    std::filesystem::path victim = temp.path() / "victim.txt";
    write_file(victim, "precious");
    std::filesystem::create_symlink(victim, library);
    std::filesystem::path dangling_target = temp.path() / "created-through-link";
    std::filesystem::path second = temp.path() / "second.dll";
    std::filesystem::create_symlink(dangling_target, second);

    ASSERT_TRUE(files->write_and_load(library, resources::stored_library()));
    ASSERT_TRUE(files->write_and_load(second, resources::stored_library()));

    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(dangling_target));
    EXPECT_FALSE(std::filesystem::is_symlink(library));
    EXPECT_EQ(read_file(library), as_text(resources::stored_library()));
}

TEST_F(LibraryFiles, StaleFileIsReplaced)
{
    write_file(library, "left over by an earlier run, much shorter");
    ::chmod(library.c_str(), 0644);
    ASSERT_TRUE(files->write_and_load(library, resources::stored_library()));
    EXPECT_EQ(read_file(library), as_text(resources::stored_library()));
    struct stat info {};
    ASSERT_EQ(::stat(library.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LibraryFiles, EarlierLoadedLibraryKeepsWorkingAfterANewWrite)
{
    auto first = files->write_and_load(library, resources::stored_library());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(hand_over_body_image(**first), 0);

    // A different library over the same path while the first is in use.
    std::vector<std::byte> failing = file_bytes(JL_SIM_FAILING_PREPARE_LIBRARY);
    auto second = files->write_and_load(library, failing);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(read_file(library), as_text(failing));

    EXPECT_EQ(loaded_target(**first), "R73_9E16_245K");
    EXPECT_EQ(loaded_target(**second), "code -1");

    // The same bytes again: still a copy of its own, with its own state.
    auto third = files->write_and_load(library, resources::stored_library());
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(loaded_target(**third), "code " + std::to_string(JL_SIM_ERR_NO_IMAGE));
    EXPECT_EQ(loaded_target(**first), "R73_9E16_245K");
}

TEST_F(LibraryFiles, ReloadAfterUnloadStartsAfresh)
{
    for (int round = 0; round < 3; ++round) {
        auto module = files->write_and_load(library, resources::stored_library());
        ASSERT_TRUE(module) << module.error().message;
        EXPECT_EQ(loaded_target(**module), "code " + std::to_string(JL_SIM_ERR_NO_IMAGE)) << round;
        ASSERT_EQ(hand_over_body_image(**module), 0);
    }
}

TEST_F(LibraryFiles, BytesThatAreNoLibraryFailToLoadAndStay)
{
    const std::string junk = "not a shared library";
    auto module = files->write_and_load(library, std::as_bytes(std::span(junk)));
    ASSERT_FALSE(module);
    EXPECT_NE(module.error().message.find("cannot load " + library.string()), std::string::npos)
        << module.error().message;
    EXPECT_EQ(read_file(library), junk);
}

TEST_F(LibraryFiles, MissingFolderIsAnError)
{
    std::filesystem::path elsewhere = temp.path() / "missing" / "tmp.dll";
    auto module = files->write_and_load(elsewhere, resources::stored_library());
    ASSERT_FALSE(module);
    EXPECT_NE(module.error().message.find(std::strerror(ENOENT)), std::string::npos)
        << module.error().message;
}

TEST_F(LibraryFiles, RemoveDeletesOrGivesTheSystemsText)
{
    write_file(library, "x");
    EXPECT_TRUE(files->remove(library));
    EXPECT_FALSE(std::filesystem::exists(library));

    Result<void> again = files->remove(library);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, std::strerror(ENOENT));

    std::filesystem::create_directory(library);
    Result<void> folder = files->remove(library);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, std::strerror(EISDIR));
}

}  // namespace
}  // namespace tolk::platform_testing
