#include "assets/assets.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <brotli/decode.h>

namespace tolk::assets {
namespace {

// Steps 1 and the origin: the part of `url` after the origin, without query
// and fragment.
std::string_view path_part(std::string_view url, std::string_view origin) {
    url = url.substr(0, url.find_first_of("?#"));
    if (!origin.empty() && url.starts_with(origin)) return url.substr(origin.size());
    // An absolute URL under some other spelling of the origin: skip
    // scheme://authority.
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const auto path_start = url.find('/', scheme_end + 3);
        return path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
    }
    return url;
}

const Entry* find(std::span<const Entry> table, std::string_view path) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.path == path; });
    return it == table.end() ? nullptr : &*it;
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::vector<std::uint8_t> plain(std::max<std::size_t>(compressed.size() * 4, 1024));
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::size_t produced = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (produced == plain.size()) plain.resize(plain.size() * 2);
        std::size_t available_out = plain.size() - produced;
        std::uint8_t* next_out = plain.data() + produced;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = plain.size() - available_out;
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the end of the stream are as wrong as a cut one.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    plain.resize(produced);
    return plain;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}


std::optional<std::string_view> content_type_from_bytes(std::span<const std::uint8_t> bytes) {
    struct Signature {
        std::string_view magic;
        std::string_view content_type;
    };
    // The binary formats the page holds, and the byte-order marks that mark
    // a text file (text/plain, which then gives way to the path's type).
    static constexpr std::array<Signature, 5> kSignatures{{
        {{"\x89PNG\r\n\x1a\n", 8}, "image/png"},
        {{"\x00\x01\x00\x00\x00", 5}, "application/font-sfnt"},
        {{"\xEF\xBB\xBF", 3}, "text/plain"},
        {{"\xFE\xFF", 2}, "text/plain"},
        {{"\xFF\xFE", 2}, "text/plain"},
    }};
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const auto& signature : kSignatures) {
        if (head.starts_with(signature.magic)) return signature.content_type;
    }
    return std::nullopt;
}

std::string_view content_type_from_path(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"svg", "image/svg+xml"},
        {"csv", "text/csv"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
    }};
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    const std::string_view extension = path.substr(dot + 1);
    for (const auto& [known, content_type] : kByExtension) {
        if (known == extension) return content_type;
    }
    return "text/html";
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
    if (!path.ends_with(".svg")) {
        if (const auto sniffed = content_type_from_bytes(bytes); sniffed && *sniffed != "text/plain") {
            return *sniffed;
        }
    }
    return content_type_from_path(path);
}

Result<Response> answer(std::span<const Entry> table, std::string_view url, std::string_view origin) {
    // Steps 2 to 4: one trailing slash off, percent-decoding, the leading
    // slash off (an empty path is the entry document).
    std::string_view raw = path_part(url, origin);
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    // Step 5: the file, then path.html, path/index.html, and the entry
    // document; the first that exists answers.
    const Entry* entry = nullptr;
    for (const std::string& candidate :
         {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        if ((entry = find(table, candidate)) != nullptr) break;
    }
    if (entry == nullptr) return Error{"asset not found"};

    // Step 6: a fresh decompression for every request; nothing is cached.
    auto plain = decompress(entry->compressed);
    if (!plain) return Error{"asset " + std::string(entry->path) + " is not a valid Brotli stream"};

    // Step 7: the type follows the requested path, not the file that answered.
    Response response;
    response.content_type = std::string(content_type_for(path, *plain));
    response.body = std::move(*plain);
    response.allow_origin = std::string(origin);
    return response;
}

}  // namespace tolk::assets
