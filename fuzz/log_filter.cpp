// The log filter parser (TOLK_LOG): any value of the variable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/log.hpp"

using tolk::log::Filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto filter = Filter::parse(text);
    // A failed parse must explain itself: an empty error message traps, so the fuzzer reports it.
    if (!filter) {
        if (filter.error().message.empty()) __builtin_trap();
        return 0;
    }
    // Looks up every parsed entry's own target, then the raw input as a target.
    for (const auto& entry : filter->entries()) (void)filter->level_for(entry.target);
    (void)filter->level_for(text);
    return 0;
}
