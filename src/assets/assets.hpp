// The page's files, stored in the program as a table of Brotli-compressed
// entries keyed by absolute path, and the answering of the web view's
// requests from it. Nothing of the page is read from disk at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tolk::assets {

struct Entry {
    std::string_view path;                    // "/index.html", "/imgs/logo_tolk.svg", ...
    std::span<const std::uint8_t> compressed;  // Brotli stream of the file
};

// The table built from the page (generated at build time).
std::span<const Entry> page_table();

struct Response {
    std::vector<std::uint8_t> body;  // the plain file
    std::string content_type;
    std::string allow_origin;        // Access-Control-Allow-Origin: the page's origin
};

// Answers a request for `url` (an absolute URL under `origin`, or just the
// part after the origin). Fails with "asset not found" when no entry answers.
Result<Response> answer(std::span<const Entry> table, std::string_view url, std::string_view origin);

}  // namespace tolk::assets
