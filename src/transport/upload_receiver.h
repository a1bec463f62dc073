// The handler of POST /upload: one file from a peer, held in a partial file until the local user
// accepts it, verified against the sender's hash and moved to a free name in the save folder.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "transport/form_query.h"
#include "transport/receiver_context.h"

namespace vobrent::transport {

// A reply of the route: status and JSON body (keys sorted). `abandoned`: the upload was given up
// (its body stalled) and nothing is sent.
struct Reply {
  unsigned status = 200;
  nlohmann::json body;
  bool abandoned = false;
};

boost::asio::awaitable<Reply> handle_upload(const UploadContext& ctx, UploadQuery query,
                                            std::optional<std::string> hash_header,
                                            RequestBody& body);

}  // namespace vobrent::transport
