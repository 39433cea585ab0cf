// The usbflags preparation against the real registry. Wine runs programs
// elevated, so the removal branch runs for real; the branches of a process
// without elevation are covered with fakes in tests/registry.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "log/capture.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "registry/usbflags.hpp"

namespace tolk {
namespace {

using ::testing::AnyOf;
using ::testing::IsEmpty;

const std::wstring kParent = L"SYSTEM\\CurrentControlSet\\Control\\usbflags";
const wchar_t* const kSubkeys[] = {L"281907730415", L"462305180209", L"507712940301"};

bool key_exists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void create_key(const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS)
        << "cannot create HKLM\\" << std::string(path.begin(), path.end());
    const DWORD value = 1;
    ASSERT_EQ(RegSetValueExW(key, L"osvc", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class UsbFlagsRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // The real preparation would relaunch this program "runas" and end it
        // if the process were not elevated; then there is nothing to test.
        platform::win32::UsbFlagsSystem system;
        ASSERT_EQ(system.query(), registry::Elevation::elevated) << "these tests need an elevated process";
        for (const wchar_t* subkey : kSubkeys) RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kParent + L"\\" + subkey).c_str());
        // Windows always has the usbflags key; a fresh Wine prefix does not.
        HKEY parent = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParent.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &parent, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(parent);
    }
};

TEST_F(UsbFlagsRegistry, RemovesTheThreeSubkeysWithEverythingBelowAndLogsNothing) {
    for (const wchar_t* subkey : kSubkeys) {
        create_key(kParent + L"\\" + subkey);
        create_key(kParent + L"\\" + subkey + L"\\Device Parameters");
    }
    // An identity that is not ours stays.
    create_key(kParent + L"\\045E02EA0408");

    log::Capture capture;
    platform::make_usb_preparation()();

    EXPECT_THAT(capture.lines(), IsEmpty());
    for (const wchar_t* subkey : kSubkeys) {
        EXPECT_FALSE(key_exists(kParent + L"\\" + subkey)) << platform::win32::to_utf8(subkey);
    }
    EXPECT_TRUE(key_exists(kParent + L"\\045E02EA0408"));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kParent + L"\\045E02EA0408").c_str());
}

TEST_F(UsbFlagsRegistry, MissingSubkeysGiveThreeDeleteFailuresWithTheSystemText) {
    log::Capture capture;
    platform::make_usb_preparation()();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "ERROR ui::utils::registry::windows_impl: Failed to delete registry key: ";
    for (const auto& line : lines) {
        const auto at = line.find(prefix);
        ASSERT_NE(at, std::string::npos) << line;
        // Windows' and Wine's texts for a missing file.
        EXPECT_THAT(line.substr(at + prefix.size()),
                    AnyOf("The system cannot find the file specified. (0x80070002)", "File not found. (0x80070002)"))
            << line;
    }
}

TEST(UsbFlagsMessageText, HresultOfAWin32CodeHasTheSystemText) {
    platform::win32::UsbFlagsSystem system;
    const auto text = system.for_hresult(0x80070002u);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, platform::win32::system_message(ERROR_FILE_NOT_FOUND).value_or("?"));
    EXPECT_EQ(registry::error_text(2, system), *text + " (0x80070002)");
    // No system text for this one: the hexadecimal form alone.
    EXPECT_EQ(registry::error_text(static_cast<registry::Win32Status>(0xE0001234), system), "(0xE0001234)");
}

}  // namespace
}  // namespace tolk
