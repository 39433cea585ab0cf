/*
 * Turns the raw bytes in the vendor library's buffers into well-formed UTF-8. decode_utf8_lossy
 * copies each well-formed sequence and writes one replacement sequence for each malformed one.
 * read_library_text first cuts the buffer at its first zero byte and afterwards trims replacements
 * off the end.
 */
#include "devices/library_text.hpp"

#include <algorithm>
#include <string_view>

namespace tolk::devices {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

struct LeadByte {
    int length;                  // 0: never valid as a lead byte
    unsigned char second_low;    // valid range of the second byte
    unsigned char second_high;
};

// For E0, ED, F0 and F4 the second byte has a narrower range, which rejects overlong and
// out-of-range forms already at the second byte.
LeadByte classify(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};  // no UTF-16 surrogates
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        const unsigned char lead = bytes[index];
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++index;
            continue;
        }
        const LeadByte kind = classify(lead);
        std::size_t valid = 1;  // bytes of the sequence found valid so far
        if (kind.length > 0 && index + 1 < bytes.size() && bytes[index + 1] >= kind.second_low &&
            bytes[index + 1] <= kind.second_high) {
            valid = 2;
            while (valid < static_cast<std::size_t>(kind.length) && index + valid < bytes.size() &&
                   is_continuation(bytes[index + valid])) {
                ++valid;
            }
        }
        if (kind.length > 0 && valid == static_cast<std::size_t>(kind.length)) {
            text.append(reinterpret_cast<const char*>(bytes.data() + index), valid);
        } else {
            text.append(kReplacement);
        }
        // Advances past exactly the bytes judged valid, so the byte that broke a sequence starts
        // the next round: E2 82 41 gives one replacement, then "A".
        index += valid;
    }
    return text;
}

std::string read_library_text(std::span<const char> buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    const auto length = static_cast<std::size_t>(end - buffer.begin());
    std::string text =
        decode_utf8_lossy({reinterpret_cast<const unsigned char*>(buffer.data()), length});
    while (text.ends_with(kReplacement)) text.resize(text.size() - kReplacement.size());
    return text;
}

}  // namespace tolk::devices
