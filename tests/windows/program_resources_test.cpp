// The resources of the Windows programs, read with the Win32 resource and
// version APIs from copies of tolk-updater.exe (the window),
// tolk-updater-web.exe (the browser host) and tolk-updater-cli.exe (the
// command line) that the build puts beside this test: icon group, version
// block, manifest and subsystem.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "windows/test_folder.hpp"

namespace tolk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

#pragma pack(push, 2)
struct IconGroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
// One image of the group. A width byte of 0 is read as 256 by the test. The id field names the
// RT_ICON resource that holds that image's data.
struct IconGroupEntry {
    BYTE width;
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// Parameters of one test case: the file expected beside the test, the PE subsystem its header must
// carry, and the suffix used in the test's name.
struct Program {
    const wchar_t* file;
    WORD subsystem;
    const char* name;  // of the test case
};

const Program kPrograms[] = {
    {L"tolk-updater.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI, "window"},              // no console
    {L"tolk-updater-web.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI, "browser_host"},    // prints the address to open
    {L"tolk-updater-cli.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI, "command_line"},    // a console program
};

// SetUp opens each program as a data file and image resource, so its resources can be read without
// running its code. A fatal ASSERT there skips the test body. TearDown still runs, which is why it
// checks module_ for null.
class ProgramResources : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        program_ = test::beside_this_program(GetParam().file).wstring();
        module_ = LoadLibraryExW(program_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "cannot open the program beside the test";
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // Returns the raw bytes of one resource, or an empty string when it is not found, so tests
    // check emptiness. The bytes are copied into the string while module_ is still loaded.
    std::string resource(LPCWSTR type, LPCWSTR name) {
        HRSRC found = FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const auto* data = static_cast<const char*>(LockResource(loaded));
        return std::string(data, SizeofResource(module_, found));
    }

    // Reads one string from the version block's string table. On failure it returns marker text
    // rather than failing, so a mismatching EXPECT_EQ shows which step went wrong.
    std::wstring version_string(const wchar_t* key) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(program_.c_str(), &ignored);
        std::vector<char> block(size);
        if (size == 0 || !GetFileVersionInfoW(program_.c_str(), 0, size, block.data())) return L"<no version block>";
        wchar_t* value = nullptr;
        UINT length = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
        if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) return L"<missing>";
        // The reported length counts the terminating null, hence minus one. For example, "0.0.0"
        // reports 6 and yields 5 characters; a length of 0 yields an empty string.
        return std::wstring(value, length > 0 ? length - 1 : 0);
    }

    std::wstring program_;
    HMODULE module_ = nullptr;
};

TEST_P(ProgramResources, IconGroupHoldsSixSizesIn32BitColour) {
    const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    IconGroupHeader header{};
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    // The group must be exactly the header plus count entries, with nothing more or less. For
    // example, six images give 6 + 6 × 14 = 90 bytes.
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(IconGroupEntry));
    std::vector<int> sizes;
    for (WORD i = 0; i < header.count; ++i) {
        IconGroupEntry entry{};
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        // Width 0 stands for 256, so a 256-pixel image is recorded as 256 rather than 0.
        sizes.push_back(entry.width == 0 ? 256 : entry.width);
        EXPECT_EQ(entry.bit_count, 32) << "image " << i;
        EXPECT_EQ(entry.width, entry.height) << "image " << i;
        EXPECT_FALSE(resource(RT_ICON, MAKEINTRESOURCEW(entry.id)).empty()) << "image " << i;
    }
    // The order of images in the resource is not fixed, so the sizes are sorted before the
    // comparison.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_THAT(sizes, ElementsAre(16, 24, 32, 48, 64, 256));
}

TEST_P(ProgramResources, VersionBlockNamesTheProduct) {
    EXPECT_EQ(version_string(L"FileDescription"), L"TOLK Updater");
    EXPECT_EQ(version_string(L"ProductName"), L"tolk-updater");
    EXPECT_EQ(version_string(L"FileVersion"), L"0.0.0");
    EXPECT_EQ(version_string(L"ProductVersion"), L"0.0.0");

    // The fixed part of the block is checked separately. Its signature must match, and the OR of
    // all four version words is 0 only when every numeric version part is 0, agreeing with the
    // "0.0.0" strings.
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program_.c_str(), &ignored);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program_.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS | fixed->dwFileVersionLS | fixed->dwProductVersionMS | fixed->dwProductVersionLS,
              0u);
}

// The user's rights at the start (asInvoker: without an execution level
// Windows takes a program named "...updater" for an installer and asks for
// elevation), Windows 10/11 behaviour, common controls 6, per-monitor DPI.
TEST_P(ProgramResources, ManifestAsksForTheUsersRightsWindows10CommonControlsSixAndPerMonitorDpi) {
    const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    EXPECT_THAT(manifest, HasSubstr("<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">"));
    EXPECT_THAT(manifest, HasSubstr("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"));
    EXPECT_THAT(manifest, HasSubstr("<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">"));
    EXPECT_THAT(manifest, HasSubstr("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"));
    EXPECT_THAT(manifest, HasSubstr("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));
    EXPECT_THAT(manifest, HasSubstr(">PerMonitorV2, PerMonitor</dpiAwareness>"));
    EXPECT_THAT(manifest, HasSubstr(">true/pm</dpiAware>"));
    EXPECT_THAT(manifest, Not(HasSubstr("requireAdministrator")));
}

TEST_P(ProgramResources, Subsystem) {
    // The subsystem is read from the file's bytes through the DOS header's e_lfanew offset to the
    // NT headers.
    std::ifstream in(std::filesystem::path(program_), std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(file.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, file.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    // Checks that the NT headers lie inside the file before copying them. The 64-bit header layout
    // is used to reach Subsystem.
    ASSERT_LT(static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), file.size());
    IMAGE_NT_HEADERS64 nt{};
    std::memcpy(&nt, file.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, GetParam().subsystem);
}

// The name generator gives each case a readable name, such as "window", in place of a numeric
// index.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& program) {
                             return std::string(program.param.name);
                         });

}  // namespace
}  // namespace tolk
