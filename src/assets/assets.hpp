// The page's files, stored in the program as a table of Brotli-compressed
// entries keyed by absolute path, and the answering of the web view's
// requests from it. Nothing of the page is read from disk at run time.
#pragma once

#include <cstdint>
#include <optional>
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
//
// The rules, in order: query ("?") and fragment ("#") are cut off; one
// trailing "/" is dropped; the path is percent-decoded (a '%' without two hex
// digits stays as it is); an empty path means "index.html". The file is looked
// up as "/<path>", then "/<path>.html", "/<path>/index.html" and
// "/index.html"; the first that exists answers, decompressed anew. Its
// content type comes from content_type_for() on the requested path.
Result<Response> answer(std::span<const Entry> table, std::string_view url, std::string_view origin);

// "%XX" becomes the byte XX; a '%' not followed by two hex digits stays as it
// is (such a path then simply finds no file of its own).
std::string percent_decode(std::string_view text);

// The content type of a file served for `path` (the requested path, without
// its leading "/"): from the file's first bytes where they identify a format
// (PNG, TrueType) unless the path ends in ".svg"; otherwise, and when the
// bytes only say text/plain (a byte-order mark), from the path's extension
// (matched exactly; no extension or an unknown one gives text/html).
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// The two halves of content_type_for().
std::optional<std::string_view> content_type_from_bytes(std::span<const std::uint8_t> bytes);
std::string_view content_type_from_path(std::string_view path);

}  // namespace tolk::assets
