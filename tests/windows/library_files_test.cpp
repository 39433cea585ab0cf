// The Win32 library loader for real: the temporary folder, tmp.dll written,
// loaded, its exports looked up, released and deleted. Runs on Windows or
// under Wine.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "resources/resources.hpp"
#include "windows/test_folder.hpp"

namespace tolk {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kExports[] = {"JL_loadUfwData", "JL_getUfwPidVid", "JL_getUfwCrc", "JL_queryDevicePidVid",
                                    "JL_upgradeDevice"};

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::byte> as_bytes(const std::vector<char>& data) {
    return std::as_bytes(std::span<const char>(data));
}

bool same_bytes(const std::vector<char>& file, std::span<const std::byte> bytes) {
    return file.size() == bytes.size() && std::memcmp(file.data(), bytes.data(), bytes.size()) == 0;
}

TEST(TemporaryFolder, GetTempPathWFallbackGivesTheSameFolder) {
    const auto fallback = platform::win32::temporary_folder(nullptr);
    ASSERT_TRUE(fallback.ok()) << fallback.error().message;
    wchar_t expected[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, expected), 0u);
    EXPECT_EQ(fallback->wstring(), std::wstring(expected));

    // Whichever call this system has, the folder exists; for a process that
    // is not SYSTEM both calls name the same folder.
    const auto preferred = platform::win32::temporary_folder(platform::win32::find_get_temp_path2());
    ASSERT_TRUE(preferred.ok()) << preferred.error().message;
    EXPECT_EQ(preferred->wstring(), fallback->wstring());
    EXPECT_TRUE(std::filesystem::is_directory(*preferred));
}

TEST(TemporaryFolder, LibraryPathIsTmpDllInTheTemporaryFolder) {
    auto files = platform::make_library_files();
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    const auto folder = platform::win32::temporary_folder(nullptr);
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(path->wstring(), (*folder / L"tmp.dll").wstring());
}

// The whole life of tmp.dll in the real temporary folder, with the stored
// library (the simulator, padded) as the program uses it.
TEST(LibraryFiles, StoredLibraryIsWrittenLoadedLookedUpReleasedAndDeleted) {
    auto files = platform::make_library_files();
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    const auto library = resources::stored_library();
    ASSERT_EQ(library.size(), 640032u);

    // A stale file of an earlier run is replaced.
    { std::ofstream(*path, std::ios::binary) << "stale"; }

    UINT mode_before = GetThreadErrorMode();
    auto module = files->write_and_load(*path, library);
    ASSERT_TRUE(module.ok()) << module.error().message;
    EXPECT_EQ(GetThreadErrorMode(), mode_before);  // restored after the load
    EXPECT_TRUE(same_bytes(read_file(*path), library));

    for (const char* name : kExports) {
        const auto address = (*module)->symbol(name);
        EXPECT_TRUE(address.ok()) << name << ": " << address.error().message;
    }
    const auto missing = (*module)->symbol("JL_noSuchExport");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message, EndsWith("(os error 127)"));

    module->reset();  // FreeLibrary
    EXPECT_TRUE(files->remove(*path).ok());
    EXPECT_FALSE(std::filesystem::exists(*path));

    const auto again = files->remove(*path);
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error().message, EndsWith("(os error 2)"));
}

TEST(LibraryFiles, LookupErrorIsKeptPerEntryPoint) {
    test::TestFolder folder;
    const auto variant = read_file(test::beside_this_program(L"jl_sim_missing_crc.dll"));
    ASSERT_FALSE(variant.empty());
    auto files = platform::make_library_files();
    auto module = files->write_and_load(folder.path() / L"tmp.dll", as_bytes(variant));
    ASSERT_TRUE(module.ok()) << module.error().message;

    for (const char* name : kExports) {
        const auto address = (*module)->symbol(name);
        EXPECT_EQ(address.ok(), std::string_view(name) != "JL_getUfwCrc") << name;
    }
    const auto crc = (*module)->symbol("JL_getUfwCrc");
    ASSERT_FALSE(crc.ok());
    // The system's text for ERROR_PROC_NOT_FOUND, then the code.
    const auto text = platform::win32::system_message(ERROR_PROC_NOT_FOUND);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(crc.error().message, *text + " (os error 127)");
}

TEST(LibraryFiles, FileThatIsNoLibraryFailsToLoadAndStaysBehind) {
    test::TestFolder folder;
    const std::string junk(4096, 'x');
    auto files = platform::make_library_files();
    const auto path = folder.path() / L"tmp.dll";
    auto module = files->write_and_load(path, std::as_bytes(std::span<const char>(junk)));
    ASSERT_FALSE(module.ok());
    EXPECT_THAT(module.error().message, StartsWith("LoadLibraryExW failed: "));
    EXPECT_THAT(module.error().message, EndsWith("(os error 193)"));  // ERROR_BAD_EXE_FORMAT
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Another program holds the old tmp.dll open for writing and lets others do
// anything with it. Either the file cannot be taken over (Windows: the old
// file is only marked for deletion, so the name stays taken), or the name
// gets a new file that the other handle does not reach (Wine unlinks at
// once); in no case does what that program writes end up in the library.
TEST(LibraryFiles, WriterOfTheOldFileCannotChangeTheLoadedLibrary) {
    test::TestFolder folder;
    const auto path = folder.path() / L"tmp.dll";
    { std::ofstream(path, std::ios::binary) << "old"; }
    HANDLE other = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    auto files = platform::make_library_files();
    const auto library = resources::stored_library();
    auto module = files->write_and_load(path, library);
    const std::string junk(1000, 'j');
    DWORD written = 0;
    WriteFile(other, junk.data(), static_cast<DWORD>(junk.size()), &written, nullptr);
    CloseHandle(other);
    if (module.ok()) {
        EXPECT_TRUE(same_bytes(read_file(path), library));
        EXPECT_TRUE((*module)->symbol("JL_upgradeDevice").ok());
    } else {
        EXPECT_THAT(module.error().message, HasSubstr("cannot create the file"));
    }
}

TEST(LibraryFiles, EntryPointsOfTheLoadedLibraryWork) {
    test::TestFolder folder;
    auto files = platform::make_library_files();
    auto module = files->write_and_load(folder.path() / L"tmp.dll", resources::stored_library());
    ASSERT_TRUE(module.ok()) << module.error().message;
    using LoadUfwData = std::int32_t (*)(const std::uint8_t*, std::uint32_t);
    using GetUfwPidVid = std::int32_t (*)(char*, std::int32_t, char*, std::int32_t);
    const auto load = (*module)->symbol("JL_loadUfwData");
    const auto pid_vid = (*module)->symbol("JL_getUfwPidVid");
    ASSERT_TRUE(load.ok() && pid_vid.ok());
    const auto image = resources::guitar_body_firmware();
    EXPECT_EQ(reinterpret_cast<LoadUfwData>(*load)(reinterpret_cast<const std::uint8_t*>(image.data()),
                                                   static_cast<std::uint32_t>(image.size())),
              0);
    char pid[28] = {};
    char vid[28] = {};
    EXPECT_EQ(reinterpret_cast<GetUfwPidVid>(*pid_vid)(pid, 28, vid, 28), 0);
    EXPECT_GT(std::strlen(pid), 0u);
}

}  // namespace
}  // namespace tolk
