/*
 * Checks the web page embedded in the program. find_page_asset serves index.html at both "/" and
 * "/index.html", and the index refers to exactly one module script and one stylesheet under
 * /assets/, each served with its MIME type. A small case-insensitive tag scanner reads the HTML
 * instead of a full parser: it only needs script and link tags and their double-quoted attributes.
 * Lookups are exact, so any other spelling of a path is not found.
 */
#include "shell/page_assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vobrent::shell {
namespace {

struct Tag {
  std::string attributes;  // everything between the tag name and '>'
  std::string body;        // text up to the closing tag (scripts only)
};

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Tags named `name` in `html`, found case-insensitively; with `closing`, also their bodies.
std::vector<Tag> tags(const std::string& html, const std::string& name, bool closing) {
  // Searches the lower-cased copy but slices the original, which works because lower() keeps the
  // length and so the positions line up. Attributes and bodies keep their original case.
  const std::string folded = lower(html);
  const std::string open = "<" + name;
  const std::string close = "</" + name;
  std::vector<Tag> found;
  for (size_t at = folded.find(open); at != std::string::npos; at = folded.find(open, at + 1)) {
    size_t attrs = at + open.size();
    // Skips longer tag names that merely start with name, such as <scripts, when the next
    // character is a letter or digit.
    if (attrs < folded.size() && std::isalnum(static_cast<unsigned char>(folded[attrs]))) continue;
    size_t gt = folded.find('>', attrs);
    // An unclosed tag ends the scan.
    if (gt == std::string::npos) break;
    Tag tag{html.substr(attrs, gt - attrs), ""};
    if (closing) {
      size_t end = folded.find(close, gt);
      // When no closing tag follows, the body runs to the end of the text.
      tag.body = html.substr(gt + 1, end == std::string::npos ? std::string::npos : end - gt - 1);
    }
    found.push_back(tag);
  }
  return found;
}

std::vector<Tag> script_tags(const std::string& html) {
  return tags(html, "script", true);
}

std::vector<Tag> stylesheet_links(const std::string& html) {
  std::vector<Tag> links;
  for (const Tag& t : tags(html, "link", false)) {
    // Only links whose rel is the quoted stylesheet value count; icons and other links are left
    // out.
    if (lower(t.attributes).find("rel=\"stylesheet\"") != std::string::npos) links.push_back(t);
  }
  return links;
}

std::string attribute(const std::string& attributes, const std::string& name) {
  // The leading space stops a match inside a longer name, e.g. data-src when looking for src. A
  // missing or unterminated value gives an empty string.
  const std::string key = " " + name + "=\"";
  size_t at = attributes.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = attributes.find('"', at);
  return end == std::string::npos ? "" : attributes.substr(at, end - at);
}

// "/assets/<name><extension>" with no further folder.
bool is_asset_path(const std::string& path, const std::string& extension) {
  const std::string prefix = "/assets/";
  // Example: /assets/app.js passes. /assets/.js fails the length check, since 11 is not more than
  // 8 + 3, and /assets/x/y.js fails the no-further-slash check.
  return path.starts_with(prefix) && path.ends_with(extension) &&
         path.size() > prefix.size() + extension.size() &&
         path.find('/', prefix.size()) == std::string::npos;
}

std::string index_html() {
  auto index = find_page_asset("/index.html");
  // Records a failure without aborting, so callers carry on with an empty page.
  if (!index) ADD_FAILURE() << "/index.html is not embedded";
  return index ? index->body : "";
}

TEST(PageAssets, IndexIsTheDocumentOfThePage) {
  auto index = find_page_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(index->body.find("<title>沃传 Vobrent</title>"), std::string::npos);
  EXPECT_NE(index->body.find("<div id=\"app\"></div>"), std::string::npos);
}

TEST(PageAssets, RootIsTheIndex) {
  auto root = find_page_asset("/");
  auto index = find_page_asset("/index.html");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->mime_type, index->mime_type);
  EXPECT_EQ(root->body, index->body);
}

// The CSP blocks inline scripts: every script must be an external one with an empty body.
TEST(PageAssets, IndexLoadsOneModuleScriptAndNoInlineCode) {
  auto scripts = script_tags(index_html());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(attribute(scripts[0].attributes, "type"), "module");
  EXPECT_PRED2(is_asset_path, attribute(scripts[0].attributes, "src"), ".js");
  // The body must be only whitespace; find_first_not_of then finds nothing.
  EXPECT_EQ(scripts[0].body.find_first_not_of(" \t\r\n"), std::string::npos) << scripts[0].body;
}

TEST(PageAssets, IndexLoadsOneStylesheet) {
  auto links = stylesheet_links(index_html());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_PRED2(is_asset_path, attribute(links[0].attributes, "href"), ".css");
}

TEST(PageAssets, ReferencedAssetsAreServedWithTheirTypes) {
  std::string html = index_html();
  auto scripts = script_tags(html);
  auto links = stylesheet_links(html);
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(links.size(), 1u);

  struct Case {
    std::string path;
    std::string mime;
  };
  for (const Case& c : {Case{attribute(scripts[0].attributes, "src"), "text/javascript"},
                        Case{attribute(links[0].attributes, "href"), "text/css"}}) {
    SCOPED_TRACE(c.path);
    auto asset = find_page_asset(c.path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mime_type, c.mime);
    EXPECT_FALSE(asset->body.empty());
  }
}

TEST(PageAssets, UnknownPathsAreNotFound) {
  // Near misses of served paths (another case, a missing, doubled or trailing slash, a shortened
  // name) and paths that were never embedded are all not found.
  for (const char* path : {"", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                           "/assets/", "/assets/missing.js", "/favicon.ico", "//index.html"}) {
    EXPECT_FALSE(find_page_asset(path)) << path;
  }
}

}  // namespace
}  // namespace vobrent::shell
