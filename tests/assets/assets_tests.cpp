// Answering requests from an asset table: the path rules, the lookups, the
// content types, and the table packed from the real page.
#include "assets/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolk::assets {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes. Callers pass a string_view with an explicit length wherever the
// text holds NUL bytes.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One-shot Brotli compression. The buffer is sized to the encoder's worst-case bound, then shrunk
// to the size it reports. EXPECT is used rather than ASSERT because ASSERT only works in functions
// returning void.
Bytes brotli(const Bytes& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    Bytes out(size);
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      plain.size(), plain.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// The explicit length of 16 keeps the embedded NUL bytes, which the char-pointer constructor would
// stop at. The ContentType tests show which type each head yields.
const Bytes kPngHead = bytes_of(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
const Bytes kTrueTypeHead = bytes_of(std::string_view("\0\1\0\0\0\x10\0\x80\0\3\0`GDEF", 16));

// A small table like the page's, built (and compressed) per test.
class SmallTable {
public:
    // Every file is kept plain, for the expected bodies, and Brotli-compressed, for the table.
    // entries_ is filled only after compressed_ holds every file, from the map's own elements, in
    // sorted path order.
    explicit SmallTable(const std::map<std::string, Bytes>& files) {
        for (const auto& [path, plain] : files) {
            plain_[path] = plain;
            compressed_[path] = brotli(plain);
        }
        for (const auto& [path, compressed] : compressed_) entries_.push_back({path, compressed});
    }
    // The span views entries_, so it is valid only while this table lives.
    std::span<const Entry> entries() const { return entries_; }
    // at() throws on a path not in the table, so a case naming a wrong "served" path fails loudly
    // rather than comparing against nothing.
    const Bytes& plain(const std::string& path) const { return plain_.at(path); }

private:
    std::map<std::string, Bytes> plain_;
    std::map<std::string, Bytes> compressed_;
    std::vector<Entry> entries_;
};

std::map<std::string, Bytes> page_files() {
    return {
        {"/index.html", bytes_of("<!doctype html><div id=\"root\"></div>")},
        {"/assets/a b.js", bytes_of("console.log(1)")},
        {"/imgs/logo_tolk.svg", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")},
        {"/imgs/icon_close.png", kPngHead},
        {"/fonts/AnekBangla-Bold.ttf", kTrueTypeHead},
        {"/about.html", bytes_of("about page")},
        {"/docs/index.html", bytes_of("docs page")},
        {"/drawn.svg", kPngHead},        // an .svg is never judged by its bytes
        {"/picture.txt", kPngHead},       // bytes win over the extension
        {"/marked.css", bytes_of("\xEF\xBB\xBF" "body{}")},  // text/plain from the bytes gives way
        {"/empty.json", Bytes{}},
    };
}

// Used both as a URL prefix in the cases and as the allow_origin every answer must echo.
constexpr std::string_view kOrigin = "http://127.0.0.1:4711";

// Each case names the table file whose plain bytes must come back, proving that answer()
// decompresses. It also fixes the content type.
TEST(AnswerRequest, FindsTheFileAndTypeTheRulesGive) {
    const SmallTable table(page_files());
    struct Case {
        std::string url;
        std::string served;  // path of the table entry whose bytes answer
        std::string content_type;
    };
    // A bad escape such as "%2" or "%zz" is kept literally, matches no file, and falls back to the
    // entry document. A missing "/nothing.css" gets index.html's bytes but the type of the
    // requested ".css" path.
    const std::vector<Case> cases = {
        // The bare origin and "/" are the entry document.
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {std::string(kOrigin), "/index.html", "text/html"},
        {std::string(kOrigin) + "/", "/index.html", "text/html"},
        {"//", "/index.html", "text/html"},
        // Query and fragment play no part.
        {"/imgs/logo_tolk.svg?v=2#top", "/imgs/logo_tolk.svg", "image/svg+xml"},
        {"/imgs/logo_tolk.svg#top?v=2", "/imgs/logo_tolk.svg", "image/svg+xml"},
        {std::string(kOrigin) + "/imgs/logo_tolk.svg?", "/imgs/logo_tolk.svg", "image/svg+xml"},
        // One trailing slash is dropped.
        {"/imgs/logo_tolk.svg/", "/imgs/logo_tolk.svg", "image/svg+xml"},
        // Percent-encoded paths find the decoded file; a bad escape stays.
        {"/imgs/icon%5Fclose.png", "/imgs/icon_close.png", "image/png"},
        {"/imgs/icon%5fclose.png", "/imgs/icon_close.png", "image/png"},
        {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
        {"/assets/a%2", "/index.html", "text/html"},
        {"/%zz", "/index.html", "text/html"},
        // The lookups: .html, /index.html, then the entry document, typed
        // by the requested path.
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/nothing", "/index.html", "text/html"},
        {"/nothing.css", "/index.html", "text/css"},
        {"/nothing.svg", "/index.html", "image/svg+xml"},
        // Content type from the bytes, with the two exceptions.
        {"/fonts/AnekBangla-Bold.ttf", "/fonts/AnekBangla-Bold.ttf", "application/font-sfnt"},
        {"/drawn.svg", "/drawn.svg", "image/svg+xml"},
        {"/picture.txt", "/picture.txt", "image/png"},
        {"/marked.css", "/marked.css", "text/css"},
        {"/empty.json", "/empty.json", "application/json"},
    };
    for (const auto& c : cases) {
        // Labels every failure inside the loop with its URL. The ASSERT ends the whole test at the
        // first unanswered case.
        SCOPED_TRACE("url: " + c.url);
        const auto response = answer(table.entries(), c.url, kOrigin);
        ASSERT_TRUE(response.ok()) << response.error().message;
        EXPECT_EQ(response->body, table.plain(c.served));
        EXPECT_EQ(response->content_type, c.content_type);
        EXPECT_EQ(response->allow_origin, kOrigin);
    }
}

// The entry document is the last fallback. Without it, "/", unknown paths and "/docs/missing" all
// fail with "asset not found", while files that exist still answer.
TEST(AnswerRequest, AssetNotFoundOnlyWithoutTheEntryDocument) {
    auto files = page_files();
    files.erase("/index.html");
    const SmallTable table(files);
    for (const std::string url : {"/", "/nothing", "/docs/missing"}) {
        const auto response = answer(table.entries(), url, kOrigin);
        ASSERT_FALSE(response.ok()) << url;
        EXPECT_EQ(response.error().message, "asset not found");
    }
    // The other files still answer.
    const auto about = answer(table.entries(), "/about", kOrigin);
    ASSERT_TRUE(about.ok());
    EXPECT_EQ(about->body, table.plain("/about.html"));
}

// Two answers for the same path must be equal but held in different buffers, so nothing is cached
// between calls.
TEST(AnswerRequest, DecompressesAnewAndRefusesABrokenStream) {
    const SmallTable table(page_files());
    const auto first = answer(table.entries(), "/about", kOrigin);
    const auto second = answer(table.entries(), "/about", kOrigin);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->body, second->body);
    EXPECT_NE(first->body.data(), second->body.data());

    // A large file grows the output buffer several times.
    Bytes large(3'000'000);
    // Each byte is (i * 7919) >> 5 truncated to 8 bits. This gives 3,000,000 bytes of varied data
    // that makes the decompressor grow its output more than once.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
    const SmallTable big({{"/index.html", large}});
    const auto whole = answer(big.entries(), "/", kOrigin);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->body, large);

    const Bytes good = brotli(bytes_of("some text that compresses"));
    // Two broken streams: the valid stream cut by 2 bytes, and the valid stream with one extra 0
    // byte after it. Both must be refused, with a message naming /index.html.
    const Bytes cut(good.begin(), good.end() - 2);
    Bytes trailing = good;
    trailing.push_back(0);
    // &cut is a const Bytes* but &trailing is a Bytes*. The cast gives both the same type, so the
    // braced list can deduce one element type.
    for (const Bytes* broken : {&cut, static_cast<const Bytes*>(&trailing)}) {
        const Entry entries[] = {{"/index.html", *broken}};
        const auto response = answer(entries, "/", kOrigin);
        ASSERT_FALSE(response.ok());
        EXPECT_NE(response.error().message.find("/index.html"), std::string::npos);
    }
}

// Unknown or missing extensions default to text/html. So do "x.", "dir.v2/file" (a dot only in a
// folder name) and "x.png", which is recognised only from its bytes.
TEST(ContentType, FromTheExtension) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"index.html", "text/html"},
        {"assets/index-1a2b3c4d.js", "text/javascript"},
        {"x.mjs", "text/javascript"},
        {"x.css", "text/css"},
        {"x.less", "text/css"},
        {"x.sass", "text/css"},
        {"x.styl", "text/css"},
        {"x.svg", "image/svg+xml"},
        {"x.csv", "text/csv"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"x.json", "application/json"},
        {"x.jsonld", "application/ld+json"},
        {"x.mp4", "video/mp4"},
        {"x.rtf", "application/rtf"},
        {"x.txt", "text/plain"},
        {"x.bin", "application/octet-stream"},
        {"nothing", "text/html"},
        {"x.unknown", "text/html"},
        {"x.png", "text/html"},  // PNG is known from its bytes only
        {"dir.v2/file", "text/html"},
        {"x.", "text/html"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(content_type_from_path(path), expected) << path;
    }
}

// Heads too short or unrecognised give nullopt. In content_type_for, an .svg extension beats PNG
// bytes, bytes decide when there is no extension, and a byte order mark's text/plain gives way to
// the .json extension.
TEST(ContentType, FromTheBytes) {
    EXPECT_EQ(content_type_from_bytes(kPngHead), "image/png");
    EXPECT_EQ(content_type_from_bytes(kTrueTypeHead), "application/font-sfnt");
    EXPECT_EQ(content_type_from_bytes(bytes_of("\xEF\xBB\xBFhello")), "text/plain");
    EXPECT_EQ(content_type_from_bytes(bytes_of("<svg/>")), std::nullopt);
    EXPECT_EQ(content_type_from_bytes(Bytes{0x89, 'P', 'N'}), std::nullopt);  // too short for PNG
    EXPECT_EQ(content_type_from_bytes(Bytes{}), std::nullopt);
    EXPECT_EQ(content_type_for("logo.svg", kPngHead), "image/svg+xml");
    EXPECT_EQ(content_type_for("font", kTrueTypeHead), "application/font-sfnt");
    EXPECT_EQ(content_type_for("notes.json", bytes_of("\xEF\xBB\xBF{}")), "application/json");
}

// The table packed from the built page holds every file of it, byte for byte.
TEST(PageTable, HoldsThePageFilesByteForByte) {
    const std::filesystem::path page_dir = TOLK_PAGE_DIR;
    std::set<std::string> on_disk;
    for (const auto& file : std::filesystem::recursive_directory_iterator(page_dir)) {
        if (file.is_regular_file()) {
            // Each path is made relative with generic separators and prefixed with "/", so it
            // matches the table's path form on every OS.
            on_disk.insert("/" + std::filesystem::relative(file.path(), page_dir).generic_string());
        }
    }
    std::set<std::string> packed;
    for (const auto& entry : page_table()) packed.insert(std::string(entry.path));
    // Set equality catches both a packed file missing on disk and a disk file left out of the
    // table.
    EXPECT_EQ(packed, on_disk);
    ASSERT_TRUE(packed.contains("/index.html"));

    for (const auto& path : packed) {
        SCOPED_TRACE(path);
        // substr(1) drops the leading "/". Joining an absolute path with operator/ would discard
        // page_dir.
        std::ifstream file(page_dir / path.substr(1), std::ios::binary);
        const Bytes expected{std::istreambuf_iterator<char>(file), {}};
        const auto response = answer(page_table(), path, kOrigin);
        ASSERT_TRUE(response.ok()) << response.error().message;
        EXPECT_EQ(response->body, expected);
    }

    // The entry document names its script and style sheet, and both are in
    // the table.
    const auto index = answer(page_table(), "/", kOrigin);
    ASSERT_TRUE(index.ok());
    const std::string html(index->body.begin(), index->body.end());
    // Only the hashed "/assets/index-" files must be named in the entry document; other .js or
    // .css files are not checked here.
    for (const auto& path : packed) {
        if (path.ends_with(".js") || path.ends_with(".css")) {
            if (path.starts_with("/assets/index-")) {
                EXPECT_NE(html.find(path), std::string::npos) << path;
            }
        }
    }
}

// The table is fixed: the entry document, one script and one style sheet
// under /assets/ (named by the page build), the two fonts and the images,
// 35 entries in all. A stray, missing or split file fails here.
TEST(PageTable, IsExactlyTheThirtyFiveFilesOfThePage) {
    // Thirty-three fixed paths, plus the one hashed script and one hashed style sheet the loop
    // below finds, make 35.
    const std::set<std::string> fixed{
        "/index.html",
        "/fonts/AnekBangla-Bold.ttf",
        "/fonts/AnekBangla-VariableFont_wdth_wght.ttf",
        "/imgs/banner/guitar_body.png",
        "/imgs/banner/guitar_body_ps.png",
        "/imgs/banner/guitar_body_xb.png",
        "/imgs/banner/guitar_dongle.png",
        "/imgs/banner/guitar_fret.png",
        "/imgs/banner_controller.svg",
        "/imgs/btn/btn_fret_neck_update.svg",
        "/imgs/btn/btn_guitar_neck_watch_tutorial.png",
        "/imgs/btn/btn_platform_guitar_body.png",
        "/imgs/btn/btn_platform_guitar_body_ps.png",
        "/imgs/btn/btn_platform_guitar_body_xb.png",
        "/imgs/btn/btn_platform_guitar_dongle.png",
        "/imgs/btn/btn_platform_guitar_dongle_ps.png",
        "/imgs/btn/btn_platform_guitar_dongle_xb.png",
        "/imgs/btn/btn_update.svg",
        "/imgs/icon/icon_btn_menu.png",
        "/imgs/icon/icon_btn_tolk.png",
        "/imgs/icon_close.png",
        "/imgs/logo_fenwa_pad.svg",
        "/imgs/logo_tolk.svg",
        "/imgs/text/text_btn_close.svg",
        "/imgs/text/text_btn_update.svg",
        "/imgs/text/text_complete.svg",
        "/imgs/text/text_connected.svg",
        "/imgs/text/text_desc.svg",
        "/imgs/text/text_device_status.svg",
        "/imgs/text/text_do_not_disconnecet.svg",
        "/imgs/text/text_not_connected.svg",
        "/imgs/text/text_update_failed.svg",
        "/imgs/text/text_updating.svg",
    };
    // Guards the list itself, so a slip in editing it cannot silently change what is checked.
    ASSERT_EQ(fixed.size(), 33u);
    std::set<std::string> packed;
    std::vector<std::string> scripts;
    std::vector<std::string> style_sheets;
    for (const auto& entry : page_table()) {
        const std::string path(entry.path);
        // insert() returns false for a path already seen, so a duplicate entry is reported.
        EXPECT_TRUE(packed.insert(path).second) << "twice: " << path;
        if (fixed.contains(path)) continue;
        // "/assets/" is 8 characters, so searching from index 8 finds any deeper slash.
        // "/assets/index-ab.js" has none and counts as tagged; "/assets/index-x/a.js" does not.
        const bool tagged = path.starts_with("/assets/index-") && path.find('/', 8) == std::string::npos;
        if (tagged && path.ends_with(".js")) {
            scripts.push_back(path);
        } else if (tagged && path.ends_with(".css")) {
            style_sheets.push_back(path);
        } else {
            ADD_FAILURE() << "a file that is not the page's: " << path;
        }
    }
    // Thirty-five holds only if nothing was duplicated and every non-fixed entry was the single
    // script or style sheet.
    EXPECT_EQ(packed.size(), 35u);
    for (const auto& path : fixed) EXPECT_TRUE(packed.contains(path)) << "missing: " << path;
    ASSERT_EQ(scripts.size(), 1u) << "one script";
    ASSERT_EQ(style_sheets.size(), 1u) << "one style sheet";

    const auto index = answer(page_table(), "/", kOrigin);
    ASSERT_TRUE(index.ok());
    const std::string html(index->body.begin(), index->body.end());
    // The entry document must reference the script through src="…" and the style sheet through
    // href="…", each with its exact packed path.
    EXPECT_NE(html.find("src=\"" + scripts[0] + "\""), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"" + style_sheets[0] + "\""), std::string::npos) << html;
}

}  // namespace
}  // namespace tolk::assets
