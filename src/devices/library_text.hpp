// Reading the texts that the vendor library writes into its buffers.
#pragma once

#include <span>
#include <string>

namespace tolk::devices {

// The text in `buffer`: the bytes up to the first zero byte (or the whole
// buffer when there is none), decoded as UTF-8 with every invalid sequence
// replaced by U+FFFD, then stripped of trailing U+FFFD characters.
std::string read_library_text(std::span<const char> buffer);

// `bytes` decoded as UTF-8; each maximal invalid subsequence becomes one
// U+FFFD (the replacement practice of the Unicode standard).
std::string decode_utf8_lossy(std::span<const unsigned char> bytes);

}  // namespace tolk::devices
