// The desktop shell's queue of events for the page: what replaces what while it waits, and how
// many calls into the page run at once.
#include "shell/gtk/page_events.h"

#include <gtest/gtest.h>

namespace vobrent::shell::gtk {
namespace {

// replacement_key names the slot in which a waiting event is replaced by a newer one.
// devices-changed uses its name alone. Progress events use the name, a newline and their text id.
// A missing id, a numeric id or an end event gives no key, so each such event reaches the page.
TEST(PageEventKeyTest, OnlyWholeStatesReplaceEachOther) {
  struct Case {
    const char* event;
    Json payload;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"devices-changed", Json::array(), "devices-changed"},
      {"send-progress", {{"id", "t1"}, {"sent", 5}, {"total", 9}}, "send-progress\nt1"},
      {"incoming-progress", {{"id", "m"}, {"received", 5}}, "incoming-progress\nm"},
      {"send-progress", {{"sent", 5}}, std::nullopt},
      {"send-progress", {{"id", 7}}, std::nullopt},
      {"send-done", {{"id", "t1"}, {"ok", true}}, std::nullopt},
      {"incoming-transfer", {{"id", "m"}}, std::nullopt},
      {"batch-done", {{"batchId", "b"}}, std::nullopt},
      {"window-shown", nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replacement_key(c.event, c.payload), c.key) << c.event << " " << c.payload.dump();
}

// The key is empty by default, and an event without a key never replaces another one.
PageEvent event(const char* name, std::string json, std::optional<std::string> key = {}) {
  return PageEvent{name, std::move(json), std::move(key)};
}

std::vector<std::string> texts(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.name + " " + e.payload_json);
  return out;
}

TEST(PageEventQueueTest, AFloodOfListsWaitsAsTheLatestListOnly) {
  // One call into the page at a time. push returns true only when the caller should ask for a
  // pump. take hands over what the free calls can run, and done frees a call.
  PageEventQueue q(1);
  EXPECT_TRUE(q.push(event("devices-changed", "[1]", "devices-changed")));
  EXPECT_EQ(texts(q.take()), std::vector<std::string>{"devices-changed [1]"});
  // The page is busy with [1]: 20,000 lists and other events arrive meanwhile.
  EXPECT_FALSE(q.push(event("send-done", "{}")));
  for (int i = 2; i <= 20000; ++i)
    EXPECT_FALSE(
        q.push(event("devices-changed", "[" + std::to_string(i) + "]", "devices-changed")));
  EXPECT_FALSE(q.push(event("send-failed", "{}")));
  EXPECT_EQ(q.waiting(), 3u);
  q.done();
  // The lists keep the place of the first one that waited, right after send-done, but carry the
  // latest payload, so three entries wait instead of 20,002.
  EXPECT_EQ(texts(q.take()), std::vector<std::string>{"send-done {}"});
  q.done();
  EXPECT_EQ(texts(q.take()), std::vector<std::string>{"devices-changed [20000]"});
  q.done();
  EXPECT_EQ(texts(q.take()), std::vector<std::string>{"send-failed {}"});
  q.done();
  EXPECT_TRUE(q.take().empty());
}

// A replacement keeps the slot of the first waiting event with the same key. So a's sent:3,
// although pushed after send-done for a, is delivered in a's first slot, ahead of b and of a's
// end.
TEST(PageEventQueueTest, ProgressOfOneTransferKeepsItsPlaceBeforeItsEnd) {
  PageEventQueue q(1);
  q.push(event("send-done", R"({"id":"x"})"));
  // The single call stays busy with x, so every push below waits.
  q.take();  // in flight
  q.push(event("send-progress", R"({"id":"a","sent":1})", "send-progress\na"));
  q.push(event("send-progress", R"({"id":"b","sent":1})", "send-progress\nb"));
  q.push(event("send-progress", R"({"id":"a","sent":2})", "send-progress\na"));
  q.push(event("send-done", R"({"id":"a"})"));
  q.push(event("send-progress", R"({"id":"a","sent":3})", "send-progress\na"));
  std::vector<std::string> order;
  // Each round frees the call and takes the one event that fits, until nothing waits.
  for (q.done(); q.waiting() > 0; q.done()) {
    for (auto& t : texts(q.take()))
      order.push_back(t);
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"(send-progress {"id":"a","sent":3})",
                                             R"(send-progress {"id":"b","sent":1})",
                                             R"(send-done {"id":"a"})"}));
}

TEST(PageEventQueueTest, APumpIsAskedForOnlyWhenOneCanHandSomethingOver) {
  PageEventQueue q(2);
  EXPECT_TRUE(q.push(event("a", "1")));
  // A pump has been asked for but has not taken yet, so a second request would be redundant.
  EXPECT_FALSE(q.push(event("b", "2")));  // the pump asked for will take it as well
  EXPECT_EQ(q.take().size(), 2u);
  EXPECT_FALSE(q.push(event("c", "3")));  // both calls busy: the next done() hands it over
  q.done();
  EXPECT_EQ(texts(q.take()), std::vector<std::string>{"c 3"});
  q.done();
  q.done();
  // After three done calls both calls are free and nothing waits, so pushing d needs a new pump.
  EXPECT_TRUE(q.push(event("d", "4")));
}

}  // namespace
}  // namespace vobrent::shell::gtk
