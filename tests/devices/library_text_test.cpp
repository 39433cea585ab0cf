/*
 * Tests read_library_text, which turns a character buffer from the library into a string. It reads
 * up to the first zero byte, or the whole buffer when there is none, and decodes it leniently.
 * Replacement characters are dropped only at the end of the text; inner ones stay, and so do
 * trailing spaces. decode_utf8_lossy is checked on its own for how many replacements one invalid
 * run yields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/library_text.hpp"

namespace tolk::devices {
namespace {

struct TextCase {
    const char* name;
    std::vector<unsigned char> buffer;
    std::string expected;
    friend void PrintTo(const TextCase& test_case, std::ostream* out) { *out << test_case.name; }
};

// The default empty tail serves the case whose buffer has no zero byte.
std::vector<unsigned char> with(std::string_view text, std::vector<unsigned char> tail = {}) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

class ReadLibraryText : public ::testing::TestWithParam<TextCase> {};

// read_library_text takes chars, so each case's unsigned bytes are copied into a char buffer
// first.
TEST_P(ReadLibraryText, ReadsToTheFirstZeroAndDropsTrailingReplacements) {
    std::vector<char> buffer(GetParam().buffer.begin(), GetParam().buffer.end());
    EXPECT_EQ(read_library_text(buffer), GetParam().expected);
}

// An incomplete sequence at the end is dropped entirely. The three-byte surrogate in the middle
// gives one replacement per byte.
INSTANTIATE_TEST_SUITE_P(
    Buffers, ReadLibraryText,
    ::testing::Values(
        TextCase{"plain", with("KRW_7QM42_318F", {0}), "KRW_7QM42_318F"},
        TextCase{"stops_at_first_zero", with("R75_W382_245K", {0, 'X', 'Y'}), "R75_W382_245K"},
        TextCase{"no_zero_reads_whole_buffer", with("ABCDEFGHIJKLMNOPQRSTUVWXYZ01"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01"},
        TextCase{"trailing_invalid_bytes_dropped", with("R75_W382_245K", {0xFF, 0xFE, 0}), "R75_W382_245K"},
        TextCase{"truncated_sequence_at_end_dropped", with("R75_W382_245K", {0xE2, 0x82}), "R75_W382_245K"},
        TextCase{"inner_invalid_byte_replaced", with("R75", {0xFF, '_', 0}), "R75\xEF\xBF\xBD_"},
        TextCase{"valid_multibyte_kept", with("caf", {0xC3, 0xA9, 0}), "caf\xC3\xA9"},
        TextCase{"surrogate_replaced", with("a", {0xED, 0xA0, 0x80, 'b'}), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        TextCase{"trailing_space_kept", with("R75_W382_245K ", {0}), "R75_W382_245K "},
        TextCase{"empty", with("", {0, 'A'}), ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    // E2 82 is the valid start of a three-byte sequence cut short: one U+FFFD.
    const std::vector<unsigned char> bytes = {'A', 0xE2, 0x82, 'B', 0xC0, 0x80, 'C'};
    // The literal is split after each \xBD because a hex escape continues over following hex
    // digits, and B and C are hex digits.
    EXPECT_EQ(decode_utf8_lossy(bytes), "A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xEF\xBF\xBD" "C");
}

}  // namespace
}  // namespace tolk::devices
