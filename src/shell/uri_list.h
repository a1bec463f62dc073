// text/uri-list as the clipboard carries a list of files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vobrent::shell {

// "file:///path" with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri_from_path(std::string_view path);

// The local paths of the file URIs of a uri-list, in order. Comment lines ("#") and blank lines
// are skipped; a list holding anything but local file URIs gives the empty list.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// A uri-list (CRLF-separated) for the given paths.
std::string uri_list_from_paths(const std::vector<std::string>& paths);

}  // namespace vobrent::shell
