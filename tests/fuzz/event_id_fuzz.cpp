// Last-Event-ID header text into the event broker: any text either resumes after a kept event or
// starts with a resync; a stream never gets an event twice or one it should not have.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/events/broker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto broker = [] {
        api::events::Limits limits;
        limits.keep = 2;
        auto b = api::events::Broker::make(limits, "r1");
        for (int i = 0; i < 3; ++i) b->publish("peer", "{}");  // r1-1 .. r1-3; r1-2 and r1-3 kept
        return b;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto opened = broker->open(text);
    auto* stream = std::get_if<std::shared_ptr<api::events::Stream>>(&opened);
    if (!stream) std::abort();  // each stream goes before the next input: never too many
    const std::string out = (*stream)->take().text;
    const auto id = api::events::parse_event_id(text);
    const bool resumable = id && id->run == "r1" && id->seq >= 1 && id->seq <= 3;
    if (resumable) {
        // Exactly the events after the id.
        std::string want;
        for (std::uint64_t s = id->seq + 1; s <= 3; ++s) want += "id: r1-" + std::to_string(s) + "\nevent: peer\ndata: {}\n\n";
        if (out != want) std::abort();
    } else if (out != "id: r1-3\nevent: resync\ndata: {}\n\n") {
        std::abort();
    }
    return 0;
}
