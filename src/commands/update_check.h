// The update check: asks the maker's update server (an HTTPS JSON manifest) whether a version newer
// than APP_VERSION exists. It only checks; nothing is downloaded or installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "shell/app.h"

namespace vobrent::commands {

inline constexpr std::chrono::seconds UPDATE_CHECK_TIMEOUT{15};
inline constexpr const char* UPDATE_ENDPOINT_VARIABLE = "VOBRENT_UPDATE_ENDPOINT";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;

struct UpdateConfig {
  std::string endpoint;    // https URL of the manifest (…/downloads/vobrent/latest.json)
  std::string public_key;  // base64; verifies update packages, which a check never reaches
};

// The build-time configuration; the environment variable VOBRENT_UPDATE_ENDPOINT, when set (even
// to the empty text, which turns checks off), replaces the endpoint.
UpdateConfig update_config();

// Where a check goes.
struct UpdateEndpoint {
  std::string host;         // name or address, without brackets
  std::string port;         // "443" unless the URL names one
  std::string host_header;  // as the URL gave the authority
  std::string target;       // path and query
};

// Fails, with the text placed in "updater 初始化失败: {}", when no endpoint is configured or the
// endpoint is not an https URL.
Result<UpdateEndpoint> prepare_updater(const UpdateConfig& config);

// major.minor.patch with an optional pre-release; build metadata is read and ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
};
// Semantic-version syntax; one leading "v" is allowed.
std::optional<Version> parse_version(std::string_view text);
// Precedence: <0, 0 or >0. A pre-release sorts before its release.
int compare_versions(const Version& a, const Version& b);

struct UpdateCheck {
  enum class Kind { NoUpdate, Update, Failed };
  Kind kind = Kind::NoUpdate;
  std::string version;  // Update: the manifest's version
  std::string notes;    // Update: its release notes, "" when it has none
  std::string error;    // Failed
};

// Reads a manifest {"version": text, "notes": text or null or absent}.
UpdateCheck evaluate_manifest(std::string_view body, std::string_view current_version);

// UpdateInfo with its keys in alphabetical order: {"hasUpdate","notes","version"},
// {"hasUpdate"} or {"error","hasUpdate"}.
shell::Json update_info_json(const UpdateCheck& check);

// GET of the manifest over TLS (peer certificate checked against the system's trust store, host
// name or address checked against the certificate), then evaluate_manifest against APP_VERSION.
boost::asio::awaitable<UpdateCheck> run_update_check(UpdateEndpoint endpoint,
                                                     std::chrono::steady_clock::duration timeout);

// The command, already on the async runtime: answers an UpdateInfo, or rejects with
// "updater 初始化失败: {}" when no updater can be prepared.
void check_update(shell::App& app, shell::Invocation inv);

}  // namespace vobrent::commands
