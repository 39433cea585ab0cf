// Asset path resolution: any request target, against a small table like the
// page's (entry document, a script, an image, a nested index).
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"

using namespace tolk::assets;

namespace {

std::vector<std::uint8_t> brotli(std::string_view plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
    out.resize(size);
    return out;
}

struct Table {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    std::vector<Entry> entries;
    Table() {
        files = {
            {"/index.html", brotli("<!doctype html><div id=\"root\"></div>")},
            {"/assets/index-1.js", brotli("export {}")},
            {"/imgs/icon_close.png", brotli(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))},
            {"/docs/index.html", brotli("<p>docs</p>")},
            {"/fonts/a.ttf", brotli(std::string_view("\0\1\0\0\0\x10\0\x80\0\3\0`GDEF", 16))},
        };
        for (const auto& [path, bytes] : files) entries.push_back({path, bytes});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Table table;
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto answer = tolk::assets::answer(table.entries, url, "http://127.0.0.1:1");
    // The entry document is in the table, so every request finds a file.
    if (!answer || answer->content_type.empty() || answer->allow_origin != "http://127.0.0.1:1") __builtin_trap();
    return 0;
}
