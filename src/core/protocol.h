// The names both ends of the wire agree on: the receiver's HTTP routes, the upload's header and
// query keys, and the events the native side sends to the page. The sender, the receiver, the
// liveness probe and the shell's event queue all take them from here; docs/protocol.md describes
// what travels under each name.
#pragma once

namespace vobrent {

// HTTP routes of the receiver.
inline constexpr const char* PING_ROUTE = "/ping";
inline constexpr const char* STATUS_ROUTE = "/status";
inline constexpr const char* UPLOAD_ROUTE = "/upload";

// The sender's hash of the whole file, on POST /upload.
inline constexpr const char* HASH_HEADER = "x-vobrent-hash";

// Query keys of /status (mid, name) and /upload (all four).
inline constexpr const char* MID_KEY = "mid";
inline constexpr const char* NAME_KEY = "name";
inline constexpr const char* SIZE_KEY = "size";
inline constexpr const char* RESUME_KEY = "resume";

// The key of /status's answer.
inline constexpr const char* RECEIVED_KEY = "received";

// Events for the page.
inline constexpr const char* DEVICES_CHANGED_EVENT = "devices-changed";
inline constexpr const char* INCOMING_TRANSFER_EVENT = "incoming-transfer";
inline constexpr const char* INCOMING_PROGRESS_EVENT = "incoming-progress";
inline constexpr const char* INCOMING_DONE_EVENT = "incoming-done";
inline constexpr const char* INCOMING_ENDED_EVENT = "incoming-ended";
inline constexpr const char* SEND_PROGRESS_EVENT = "send-progress";
inline constexpr const char* SEND_DONE_EVENT = "send-done";
inline constexpr const char* SEND_FAILED_EVENT = "send-failed";
inline constexpr const char* BATCH_DONE_EVENT = "batch-done";
inline constexpr const char* WINDOW_SHOWN_EVENT = "window-shown";

}  // namespace vobrent
