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
// (its body stalled or its connection broke) and nothing is sent.
struct Reply {
  unsigned status = 200;
  nlohmann::json body;
  bool abandoned = false;
};

// `source_ip`: the dotted address of the connection's peer, which together with the query's mid
// tells one offer from another.
boost::asio::awaitable<Reply> handle_upload(const UploadContext& ctx, std::string source_ip,
                                            UploadQuery query,
                                            std::optional<std::string> hash_header,
                                            RequestBody& body);

}  // namespace vobrent::transport
