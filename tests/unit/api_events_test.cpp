// The event stream: the broker's numbering, replay and limits on their own, then GET /events
// over loopback against the fake backend: each event from its cause, in order, replay after a
// reconnection, the stream limit, a reader that reads nothing, keep-alive and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/events/broker.hpp"
#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using namespace std::chrono_literals;
using api::events::Broker;
using api::events::Limits;
using nlohmann::json;

// ---- the broker on its own ------------------------------------------------------------------

std::shared_ptr<api::events::Stream> open(Broker& b, std::optional<std::string_view> last = std::nullopt) {
    // A refusal becomes a null pointer, so callers can test the result directly. Tests that care
    // about the reason call the broker's own open and read the Refusal from the variant.
    auto opened = b.open(last);
    auto* s = std::get_if<std::shared_ptr<api::events::Stream>>(&opened);
    return s ? *s : nullptr;
}

TEST(EventBroker, IdsNumberEventsInOrderUnderTheRun) {
    auto b = Broker::make({}, "r1");
    auto s = open(*b);
    b->publish("interface", R"({"interface":"wg0","change":"created"})");
    b->publish("peer", R"({"x":1})");
    // One take hands out all that is queued as a single text. Numbers start at 1 under the run
    // given to make, and a blank line ends each event.
    EXPECT_EQ(s->take().text,
              "id: r1-1\nevent: interface\ndata: {\"interface\":\"wg0\",\"change\":\"created\"}\n\n"
              "id: r1-2\nevent: peer\ndata: {\"x\":1}\n\n");
    // The take before emptied the queue, so this one returns at once with empty text instead of
    // waiting.
    EXPECT_EQ(s->take().text, "");
}

TEST(EventBroker, ReplayOrResyncAfterALastEventId) {
    Limits small;
    // With five events published and three kept, r1-1 and r1-2 are dropped. That puts the border
    // between replay and resync at r1-2, whose successor is the oldest event still held.
    small.keep = 3;
    auto b = Broker::make(small, "r1");
    for (int i = 0; i < 5; ++i) b->publish("peer", "{}");  // r1-1 .. r1-5; r1-3 .. r1-5 kept
    // A resync bears the number of the newest event, not one of its own, so a client that stores
    // it can resume from there.
    const std::string resync = "id: r1-5\nevent: resync\ndata: {}\n\n";
    struct Case {
        const char* last;
        std::string first;  // what the stream starts with
    };
    // Replay needs all events after the given id to be kept still. After r1-2 these are 3, 4 and
    // 5, which are there; after r1-1 number 2 is needed too, so the stream starts with a resync
    // instead.
    const Case cases[] = {
        {"r1-5", ""},                                   // nothing missed
        {"r1-4", "id: r1-5\nevent: peer\ndata: {}\n\n"},
        {"r1-2", "id: r1-3\nevent: peer\ndata: {}\n\n"},  // r1-3 on: all kept
        {"r1-1", resync},                               // r1-2 is gone
        {"r0-4", resync},                               // another run
        {"r1-9", resync},                               // not given yet
        {"garbage", resync},
        {"", resync},
        {"r1-", resync},
        {"r1-4x", resync},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        // An empty string here is an id that was given but cannot be read, which differs from
        // nullopt, where no id was given at all. That is why the case "" expects a resync.
        auto s = open(*b, c.last);
        ASSERT_TRUE(s);
        // Only the start is compared, because a replay may run on: after r1-2 the text goes on
        // with r1-4 and r1-5.
        EXPECT_EQ(s->take().text.substr(0, c.first.size()), c.first);
    }
}

TEST(EventBroker, LimitsStreamsAndCutsOffOneThatFallsBehind) {
    Limits small;
    // Two streams fill the broker, and a queue holds three events, so a fourth unread event is the
    // one that overflows.
    small.streams = 2;
    small.queue_events = 3;
    auto b = Broker::make(small, "r1");
    auto slow = open(*b);
    auto fast = open(*b);
    ASSERT_TRUE(slow && fast);
    // The helper would turn this refusal into null, so the broker is asked directly to see the
    // reason.
    EXPECT_EQ(std::get<Broker::Refusal>(b->open(std::nullopt)), Broker::Refusal::TooMany);
    for (int i = 0; i < 4; ++i) {
        b->publish("peer", "{}");
        // The fast stream drains its queue after the first three events and takes the fourth after
        // the loop, so it holds at most one. The slow stream takes nothing and overflows on the
        // fourth.
        if (i < 3) fast->take();
    }
    fast->take();
    // Being cut off also ends the stream: the one result reports both, so the code serving the
    // connection learns that it must close.
    auto cut = slow->take();
    EXPECT_TRUE(cut.cut);
    EXPECT_TRUE(cut.ended);
    EXPECT_FALSE(fast->cut());
    // A closed stream makes room.
    slow.reset();
    // The stream opened here is a temporary and is let go at the end of the check, so its place is
    // free again before stop.
    EXPECT_TRUE(open(*b));
    b->stop();
    auto last = fast->take();
    // Four events were published before, so the shutdown event takes the next number, 5. It is
    // still delivered after stop, together with the mark that the stream has ended.
    EXPECT_EQ(last.text, "id: r1-5\nevent: shutdown\ndata: {}\n\n");
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(std::get<Broker::Refusal>(b->open(std::nullopt)), Broker::Refusal::Stopping);
}

// A stream whose connection lets go of it while an event is being handed out must not end inside
// the publisher's hold on the broker (its end once took the same lock: every publisher hung).
TEST(EventBroker, AStreamLetGoDuringAPublishEndsCleanly) {
    // The default limits are used on purpose: this test is about the lifetime of a stream, and one
    // that is opened, read once and dropped over and over should meet publish at many different
    // moments.
    auto b = Broker::make(Limits{}, "r1");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            auto s = open(*b);
            if (s) s->take();
        }
    });
    // The publisher runs as a future so that a hang can be noticed with a time limit, which
    // joining a plain thread does not offer.
    auto done = std::async(std::launch::async, [&] {
        const auto end = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < end) b->publish("peer", "{}");
    });
    // Publishing stops by itself after one second, so ten seconds without a result means a hang
    // and not a slow machine.
    const bool finished = done.wait_for(10s) == std::future_status::ready;
    stop = true;
    if (!finished) {
        // std::_Exit runs no destructors. A normal return would block in the destructor of done,
        // since a future from std::async waits for its task.
        ADD_FAILURE() << "publish hung with a stream let go meanwhile";
        std::_Exit(1);  // the hung threads cannot be joined
    }
    churn.join();
    // Both threads are finished here, so a count above zero would mean that a dropped stream still
    // occupies a place.
    EXPECT_EQ(b->open_streams(), 0u);
}

TEST(EventBroker, ParsesOnlyItsOwnIds) {
    // The id is split at its last dash, so a run may contain dashes itself: a-b-7 is run a-b,
    // number 7. Refused are an empty run, an empty number, a sign, a trailing space and a number
    // too large for 64 bits.
    EXPECT_EQ(api::events::parse_event_id("ab12-7")->seq, 7u);
    EXPECT_EQ(api::events::parse_event_id("a-b-7")->run, "a-b");
    for (const char* bad : {"", "-", "7", "-7", "ab-", "ab-7 ", "ab-+7", "ab-99999999999999999999"})
        EXPECT_FALSE(api::events::parse_event_id(bad)) << bad;
}

// ---- over HTTP ------------------------------------------------------------------------------

struct Sse {
    std::string id, type;
    nlohmann::ordered_json data;  // members in the order sent
};

// An event stream as a client reads it, over a raw socket.
class EventReader {
public:
    // An empty last_id sends no Last-Event-ID header at all, as a client does on its first
    // connection.
    EventReader(std::uint16_t port, const std::string& last_id = {}) : conn_(port) {
        Headers h{{"Authorization", std::string("Bearer ") + kApiKey}};
        if (!last_id.empty()) h.emplace_back("Last-Event-ID", last_id);
        // The constructor does not wait for the answer. A test that needs the stream to see an
        // event must first wait until the broker counts it, or the event may be published too
        // early.
        conn_.send(testhttp::request("GET", "/api/v1/events", h));
    }
    // Reads until `done(events)` holds, the stream closes or `limit` passes.
    template <class Done>
    bool until(Done done, std::chrono::milliseconds limit = 5s) {
        // The socket is read in slices of up to 20 ms, with the condition checked before each one.
        // When the stream closes or time runs out the condition is asked once more, so that data
        // which came with the last slice still counts.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (closed_ || std::chrono::steady_clock::now() > end) return done();
            closed_ = conn_.closed_within(20ms);
        }
        return true;
    }
    // Events arrived so far, counted without parsing them.
    std::size_t count() const {
        // The scan starts at the beginning of all received data, so the result is a total since
        // the connection opened. An event counts as soon as its event line is there, even if its
        // data has not arrived in full.
        const auto& p = conn_.pending();
        std::size_t n = 0;
        for (auto at = p.find("\nevent: "); at != std::string::npos; at = p.find("\nevent: ", at + 1)) ++n;
        return n;
    }
    // Meant for thousands of events, where parsing all the JSON again on each poll as wait_events
    // does would be slow.
    bool until_count(std::size_t n, std::chrono::milliseconds limit) {
        return until([&] { return count() >= n; }, limit);
    }
    bool wait_events(std::size_t n, std::chrono::milliseconds limit = 5s) {
        return until([&] { return events().size() >= n; }, limit);
    }
    bool closed(std::chrono::milliseconds limit) {
        // The condition never holds, so the loop ends only on the close or at the limit. Whatever
        // arrives meanwhile stays available to events().
        until([] { return false; }, limit);
        return closed_;
    }
    std::string head() const {
        const auto& p = conn_.pending();
        // Until the blank line after the header has arrived the result is empty, which tests use
        // to wait for the answer to begin.
        const auto end = p.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : p.substr(0, end);
    }
    int keep_alives() const {
        // A keep-alive is a comment line of the event stream format: it starts with a colon and
        // carries no event, so it is counted apart from the events.
        const auto& p = conn_.pending();
        int n = 0;
        for (auto at = p.find(": keep-alive\n\n"); at != std::string::npos; at = p.find(": keep-alive\n\n", at + 1)) ++n;
        return n;
    }
    // Everything received is parsed anew on each call. Only blocks already closed by a blank line
    // are taken, so an event that is half there is left for a later call and its JSON is not
    // parsed too early.
    std::vector<Sse> events() const {
        std::vector<Sse> out;
        const auto& p = conn_.pending();
        auto at = p.find("\r\n\r\n");
        if (at == std::string::npos) return out;
        at += 4;
        for (auto end = p.find("\n\n", at); end != std::string::npos; at = end + 2, end = p.find("\n\n", at)) {
            Sse e;
            std::string_view block(p.data() + at, end - at);
            while (!block.empty()) {
                const auto nl = block.find('\n');
                // On the last line of a block nl is npos, so substr takes all that is left, and
                // the step below then empties the block to end the loop.
                const auto line = block.substr(0, nl);
                if (line.starts_with("id: ")) e.id = line.substr(4);
                if (line.starts_with("event: ")) e.type = line.substr(7);
                if (line.starts_with("data: ")) e.data = nlohmann::ordered_json::parse(line.substr(6));
                block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
            }
            // A block without an event line, such as a keep-alive, is left out.
            if (!e.type.empty()) out.push_back(std::move(e));
        }
        return out;
    }

private:
    testhttp::Conn conn_;
    bool closed_ = false;
};

class EventsApi : public ::testing::Test {
protected:
    // Short periods let a test see several keep-alives and several handshake reads within a
    // fraction of a second.
    EventsApi() : api(HarnessOptions{.event_keep_alive = 200ms, .handshake_read_every = 50ms}) {}
    ApiHarness api;
    // Must stay below api: members are initialised in the order they are declared, and this
    // reference is taken from the harness.
    FakeWorld& world = api.world();
};

// Ids are left out because the run in them is not known beforehand; tests that care about them
// compare them separately.
std::vector<std::string> summary(const std::vector<Sse>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type + " " + e.data.dump());
    return out;
}

TEST_F(EventsApi, EachChangeIsToldInOrderBeforeItsAnswer) {
    EventReader r(api.port());
    // The stream counts once its handler has run, which may be before its header arrives here.
    ASSERT_TRUE(r.until([&] { return api.state<Broker>().open_streams() == 1 && !r.head().empty(); }));
    // A header check up front tells a refused or wrongly routed request apart from a stream that
    // merely has no events yet.
    EXPECT_THAT(r.head(), ::testing::HasSubstr("Content-Type: text/event-stream"));
    const std::string a = key_text(1), b = key_text(2), c = key_text(3);
    ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);  // no change, no event
    ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", a}, {"allowed_ips", {"10.0.0.2/32"}}}).status, 200);
    ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", b}, {"allowed_ips", {"10.0.0.3/32"}}}).status, 200);
    // A sync: b changes, c comes, a goes.
    ASSERT_EQ(api.put("/interface/wg0/peers", {{"peers", {{{"pubkey", b}, {"allowed_ips", {"10.0.0.9/32"}}},
                                                          {{"pubkey", c}, {"allowed_ips", {"10.0.0.4/32"}}}}}})
                  .status,
              200);
    ASSERT_EQ(api.del("/interface/wg0/peer/" + path_escape(c)).status, 200);
    ASSERT_EQ(api.put("/interface/wg0/dns", {{"dns", {"10.0.0.53"}}}).status, 200);
    // A resolver failure does not fail the request, which still answers 200. The event is where
    // the client learns of it, with the reason.
    world.fail_dns("set_dns", wg::DnsError{wg::DnsErrorKind::SetServers, "resolver gone"});
    ASSERT_EQ(api.put("/interface/wg0/dns", {{"dns", {"10.0.0.53"}}}).status, 200);
    ASSERT_EQ(api.del("/interface/wg0/dns").status, 200);
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "stop"}}).status, 200);
    ASSERT_EQ(api.del("/interface/wg0").status, 200);
    // Every answer above came after its event was published: the events are there at once.
    ASSERT_TRUE(r.wait_events(13, 2s)) << ::testing::PrintToString(summary(r.events()));
    const auto events = r.events();
    // The sync shows as removal, change and addition, in that order, although the request names b
    // and c and leaves a out. The second start has no entry, so thirteen events remain.
    const std::vector<std::string> expected = {
        R"(interface {"interface":"wg0","change":"created"})",
        R"(interface {"interface":"wg0","change":"running"})",
        R"(peer {"interface":"wg0","pubkey":")" + a + R"(","change":"added"})",
        R"(peer {"interface":"wg0","pubkey":")" + b + R"(","change":"added"})",
        R"(peer {"interface":"wg0","pubkey":")" + a + R"(","change":"removed"})",
        R"(peer {"interface":"wg0","pubkey":")" + b + R"(","change":"changed"})",
        R"(peer {"interface":"wg0","pubkey":")" + c + R"(","change":"added"})",
        R"(peer {"interface":"wg0","pubkey":")" + c + R"(","change":"removed"})",
        R"(dns {"interface":"wg0","change":"set","reason":null})",
        R"(dns {"interface":"wg0","change":"failed","reason":"Failed to set new DNS servers on interface: resolver gone"})",
        R"(dns {"interface":"wg0","change":"reset","reason":null})",
        R"(interface {"interface":"wg0","change":"stopped"})",
        R"(interface {"interface":"wg0","change":"deleted"})",
    };
    EXPECT_EQ(summary(events), expected);
    // Ids count up under one run.
    const auto run = events[0].id.substr(0, events[0].id.rfind('-'));
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].id, run + "-" + std::to_string(i + 1));
}

TEST_F(EventsApi, HealingIsTold) {
    ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
    // The reader connects after the creation and gives no last id, so the created event is not
    // sent to it and the tunnel events are the first it sees.
    EventReader r(api.port());
    ASSERT_TRUE(r.until([&] { return api.state<Broker>().open_streams() == 1; }));
    world.announce("wg0", "wireguard-go (pid 7) exited with status 1");
    ASSERT_TRUE(r.wait_events(2));
    EXPECT_EQ(summary(r.events()),
              (std::vector<std::string>{
                  R"(tunnel {"interface":"wg0","change":"lost","reason":"wireguard-go (pid 7) exited with status 1","restarts":0})",
                  R"(tunnel {"interface":"wg0","change":"restored","reason":null,"restarts":1})"}));
}

// Sessions as the protocol sees them: a new handshake makes a peer active, one older than 180 s
// expired; a peer that never shook hands, or whose state did not move, is not told.
TEST_F(EventsApi, PeerStatesFollowTheHandshakes) {
    ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
    const std::string a = key_text(1), b = key_text(2);
    ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", a}, {"allowed_ips", {"10.0.0.2/32"}}}).status, 200);
    ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", b}, {"allowed_ips", {"10.0.0.3/32"}}}).status, 200);
    EventReader r(api.port());
    ASSERT_TRUE(r.until([&] { return api.state<Broker>().open_streams() == 1; }));
    // Handshake times are seconds since the Unix epoch, so the ages below are set by subtracting
    // from the present.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto states = [&] {
        std::vector<std::string> out;
        for (const auto& e : r.events())
            if (e.type == "peer_state") out.push_back(e.data.dump());
        return out;
    };
    // Uses ordered JSON with the members in the order they are sent, since the comparison is
    // between dumped texts. A null endpoint pointer becomes a JSON null.
    auto peer_state = [](const std::string& key, const char* state, std::uint64_t hs, const char* endpoint) {
        nlohmann::ordered_json j{{"interface", "wg0"}, {"pubkey", key}, {"state", state}, {"last_handshake", hs},
                                 {"endpoint", endpoint ? nlohmann::ordered_json(endpoint) : nlohmann::ordered_json(nullptr)}};
        return j.dump();
    };
    // The handshake of a is 5 s old, which makes it active. A time of 0 for b means no handshake
    // yet, so one event is expected and not two.
    world.set_peer_status("wg0", {{a, "192.0.2.1:51820", now - 5, 1, 2}, {b, std::nullopt, 0, 0, 0}});
    ASSERT_TRUE(r.until([&] { return states().size() >= 1; }));
    std::this_thread::sleep_for(200ms);  // a few more reads: nothing new to tell
    // 200 s is past the limit of 180 s, so a expires although its handshake was moved back and no
    // new one took place.
    world.set_peer_status("wg0", {{a, "192.0.2.1:51820", now - 200, 1, 2}, {b, std::nullopt, 0, 0, 0}});
    ASSERT_TRUE(r.until([&] { return states().size() >= 2; }));
    // Both peers change in one reading: a becomes active again from a newer handshake and b for
    // the first time, which brings the total from two to four.
    world.set_peer_status("wg0", {{a, "192.0.2.9:51820", now, 3, 4}, {b, "192.0.2.2:51820", now - 1, 5, 6}});
    ASSERT_TRUE(r.until([&] { return states().size() >= 4; }));
    // Leaves time for about four more reads at 50 ms, so that a repeated event would show up in
    // the exact comparison below.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(states(), (std::vector<std::string>{peer_state(a, "active", now - 5, "192.0.2.1:51820"),
                                                 peer_state(a, "expired", now - 200, "192.0.2.1:51820"),
                                                 peer_state(a, "active", now, "192.0.2.9:51820"),
                                                 peer_state(b, "active", now - 1, "192.0.2.2:51820")}));
}

TEST_F(EventsApi, AClientThatComesBackGetsWhatItMissed) {
    std::string last;
    {
        EventReader r(api.port());
        ASSERT_TRUE(r.until([&] { return api.state<Broker>().open_streams() == 1; }));
        ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
        ASSERT_TRUE(r.wait_events(1));
        // The id is kept beyond the block, whose end closes the connection. The two changes after
        // it therefore happen while this client is away.
        last = r.events()[0].id;
    }
    ASSERT_EQ(api.post("/interface", iface_body("wg1")).status, 200);
    ASSERT_EQ(api.del("/interface/wg0").status, 200);
    EventReader back(api.port(), last);
    ASSERT_TRUE(back.wait_events(2));
    EXPECT_EQ(summary(back.events()), (std::vector<std::string>{R"(interface {"interface":"wg1","change":"created"})",
                                                               R"(interface {"interface":"wg0","change":"deleted"})"}));
    // The run in this id is not the broker's, so the number 2 says nothing about what was missed
    // and a resync is the answer.
    EventReader stranger(api.port(), "someotherrun-2");
    ASSERT_TRUE(stranger.wait_events(1));
    EXPECT_EQ(stranger.events()[0].type, "resync");
    EXPECT_EQ(stranger.events()[0].id, back.events()[1].id);  // resuming from it misses nothing
}

TEST_F(EventsApi, AtMost32StreamsAndTheNextIsRefused) {
    std::vector<std::unique_ptr<EventReader>> open;
    for (int i = 0; i < 32; ++i) open.push_back(std::make_unique<EventReader>(api.port()));
    // The last reader serves just as a polling loop here; the condition looks at the broker, so
    // all 32 handlers must have run.
    ASSERT_TRUE(open.back()->until([&] { return api.state<Broker>().open_streams() == 32; }));
    // The refusal is an ordinary answer that ends, so the plain client can be used where an
    // accepted stream would stay open.
    auto r = api.get("/events");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, error_body("Too many event streams open"));
    // Open streams must not use up what serves other requests, even with all 32 places taken.
    EXPECT_EQ(api.get("/heartbeat").status, 200);
    open.pop_back();
    ASSERT_TRUE(EventReader(api.port()).until([&] { return api.state<Broker>().open_streams() == 32; }));
}

// A client that closes its stream gives its place back at once, not at the next event or
// keep-alive (an hour here): a client that reconnects at the limit is not refused meanwhile.
TEST(EventsApiClients, AClientThatLeavesGivesItsPlaceBackAtOnce) {
    // With keep-alives an hour apart and no event published, no write to the closed connection can
    // reveal that the client left. The server has to notice the close itself.
    ApiHarness api(HarnessOptions{.event_keep_alive = 1h});
    auto& broker = api.state<Broker>();
    std::vector<std::unique_ptr<EventReader>> open;
    for (int i = 0; i < 32; ++i) open.push_back(std::make_unique<EventReader>(api.port()));
    ASSERT_TRUE(open.back()->until([&] { return broker.open_streams() == 32; }));
    open.erase(open.begin());
    EXPECT_TRUE(open.back()->until([&] { return broker.open_streams() == 31; }, 2s)) << broker.open_streams();
    EventReader again(api.port());
    ASSERT_TRUE(again.until([&] { return !again.head().empty(); }, 2s));
    EXPECT_THAT(again.head(), ::testing::HasSubstr("200 OK"));
    // 31 streams were left and this one makes 32, so it got the freed place.
    EXPECT_EQ(broker.open_streams(), 32u);
    // Published straight to the broker, to show that both the new stream and one that was open all
    // along are still served.
    broker.publish("peer", R"({"n":1})");
    EXPECT_TRUE(again.wait_events(1));
    EXPECT_TRUE(open.front()->wait_events(1));
}

// A client that reads nothing is cut off once the socket and its queue are full (a few MiB);
// a client that reads gets every event meanwhile.
TEST_F(EventsApi, AReaderThatReadsNothingIsCutOffAndSlowsNoOne) {
    // Nothing reads from this connection until the end of the test, so the data piles up first in
    // the socket and then in the stream's queue.
    testhttp::Conn idle(api.port());
    idle.send(testhttp::request("GET", "/api/v1/events", {{"Authorization", std::string("Bearer ") + kApiKey}}));
    EventReader reader(api.port());
    auto& broker = api.state<Broker>();
    ASSERT_TRUE(reader.until([&] { return broker.open_streams() == 2; }));
    // About 1 KB per event, so that the socket buffers fill after some thousands of events.
    const std::string data = R"({"pad":")" + std::string(1000, 'x') + R"("})";
    int sent = 0;
    // In steps the reader keeps up with, so only the idle client falls behind.
    while (broker.open_streams() == 2 && sent < 40000) {
        // The pause after each 500 events lets the reader catch up. The loop ends when a stream is
        // cut off, or at 40000 events, about 40 MB, if none is.
        for (int i = 0; i < 500; ++i) broker.publish("peer", data);
        sent += 500;
        // Fails if the reader is the one that gets cut off or is held up by the idle client, since
        // it would then lack events.
        ASSERT_TRUE(reader.until_count(static_cast<std::size_t>(sent), 10s)) << sent;
    }
    EXPECT_EQ(broker.open_streams(), 1u) << "the idle client was not cut off after " << sent << " events";
    // The count in the broker shows that the stream is gone; this shows that the connection itself
    // was closed too.
    EXPECT_TRUE(idle.closed_within(5s));
    EXPECT_EQ(api.get("/heartbeat").status, 200);
}

TEST_F(EventsApi, IdleStreamsGetKeepAlivesAndShutdownEndsThem) {
    EventReader r(api.port());
    // At 200 ms between keep-alives two of them take about 0.4 s, so the limit of 3 s leaves ample
    // room.
    ASSERT_TRUE(r.until([&] { return r.keep_alives() >= 2; }, 3s));
    api.stop();
    // Nothing else was published, and keep-alives are no events, so the first event to arrive must
    // be the shutdown.
    ASSERT_TRUE(r.wait_events(1));
    EXPECT_EQ(r.events().back().type, "shutdown");
    // The server closes the connection after the shutdown event, so the client need not hang up
    // first.
    EXPECT_TRUE(r.closed(3s));
}

}  // namespace
