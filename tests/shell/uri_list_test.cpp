/*
 * Checks conversion between text/uri-list text and local paths. paths_from_uri_list
 * percent-decodes file URIs in order, skips comment and blank lines, and accepts an empty or
 * localhost host and any case of the scheme. It returns an empty list if any entry is not a local
 * file or holds a broken or NUL escape. The round trip shows that uri_list_from_paths encodes
 * spaces, #, % and ; so they decode back unchanged.
 */
#include "shell/uri_list.h"

#include <gtest/gtest.h>

namespace vobrent::shell {
namespace {

TEST(UriList, DecodesLocalFileUrisInOrder) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///home/u/a.txt\r\nfile:///home/u/b.txt\r\n", {"/home/u/a.txt", "/home/u/b.txt"}},
      {"file:///home/u/My%20File.txt", {"/home/u/My File.txt"}},
      {"file:///home/u/%E6%96%87%E4%BB%B6.txt\n", {"/home/u/文件.txt"}},
      {"# copied\r\nfile://localhost/tmp/x\r\n\r\n", {"/tmp/x"}},
      {"FILE:///tmp/x", {"/tmp/x"}},
      {"", {}},
      {"https://example.invalid/a", {}},    // not a file
      {"file:///tmp/a\r\nhttp://h/b", {}},  // anything else spoils the list
      {"file://otherhost/share/a", {}},     // a remote file
      {"file:///tmp/bad%zz", {}},           // broken escape
      {"file:///tmp/nul%00byte", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(UriList, PathsRoundTripThroughAList) {
  const std::vector<std::string> paths = {"/tmp/a b", "/tmp/文件#1%.txt", "/tmp/semi;colon"};
  EXPECT_EQ(paths_from_uri_list(uri_list_from_paths(paths)), paths);
  EXPECT_EQ(file_uri_from_path("/tmp/a b"), "file:///tmp/a%20b");
}

}  // namespace
}  // namespace vobrent::shell
