// The narrow part of the app that a background channel needs: emitting one event to the page, and
// the runtime whose timers pace those events and run the short jobs that lead to them.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vobrent::shell {

// Values that travel to and from the page. Records keep their field order; objects assembled at
// run time with sorted keys are built as nlohmann::json (a sorted map) and converted.
using Json = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Sends an event with its payload to the page of the window "main"; safe from any thread.
  virtual Status emit(std::string_view event, const Json& payload) = 0;

  // The multi-thread async runtime for asynchronous commands and blocking jobs.
  virtual boost::asio::io_context& runtime() = 0;
};

}  // namespace vobrent::shell
