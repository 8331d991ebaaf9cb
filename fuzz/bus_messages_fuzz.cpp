// Fuzz target of the bus application messages a client API object reads:
// every input is one message that a publisher could send, handed to the
// object's bus handler as the bus library would hand it over, private data
// (1019 to 1036) through the handler's copy and its worker's read-back, group
// data (10021, 10023) straight from the delivery thread's call. The object
// holds a snapshot subscription and an inquiry, so answers that decode reach
// the checks behind the decoders.
//
// Input: byte 0 picks the message code, the rest is the frame as delivered.
// Whatever a decoder accepts must lie inside the delivered bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api_instance.h"
#include "bus_event_copy.h"
#include "bus_messages.h"
#include "bus_receiver_handler.h"
#include "checking_events.h"
#include "mirelapi/mirelapi.h"
#include "trace_sink.h"

namespace {

constexpr int kCodes[] = {1019, 1024, 1025, 1032, 1033, 1034, 1035, 1036, 10021, 10022, 10023, 4242};
constexpr const char* kPublisher = "LISTENER[1]APP[7]#P1_1@127.0.0.1";
constexpr const char* kGroup = "Quotes";

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Client {
    Client() {
        MirelApi_SetTraceFunction(fuzzinput::SinkTrace);
        MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED);
        Check(MirelApi_CreateThreadPool(1, &pool) == 1);
        CMirelApi* made = nullptr;
        Check(MirelApi_CreateAPI(pool, &events, &made) == 1);
        api = static_cast<CMirelApiInstance*>(made);
        int32_t SID = 0;
        bool already = false;
        Check(api->subscriptions().createApiBusSubscription(true, kGroup, "C", 0, nullptr, 0, 1, &SID,
                                                            &already));
        int32_t ID = 0;
        Check(api->subscriptions().createApiBusInquiry(kGroup, 2, &ID));
        handler.setOwner(api);
    }

    int pool = -1;
    fuzzinput::CheckingEvents events;
    CMirelApiInstance* api = nullptr;
    CMirelApiBusReceiverEventHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Client* const client = new Client();  // lives for the whole run
    if (size < 1) {
        return 0;
    }
    const int code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    const char* frame = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);

    MirelApiBusMessage message;
    if (DecodeBusMessage(code, frame, size - 1, &message) == MIRELAPI_FRAME_OK && message.data != nullptr) {
        Check(message.data >= frame && message.bytes > 0 && message.data + message.bytes <= frame + length);
    }
    if (code == MIRELAPI_BUS_GROUP_DATA || code == MIRELAPI_BUS_NOTIFY_DATA || code == 4242) {
        client->handler.onGroupPublishedData(kPublisher, kGroup, code, length > 0 ? frame : nullptr, length);
    } else {
        client->handler.ManageMessage(MIRELAPI_BUS_EVENT_PRIVATE_DATA,
                                      MirelApiCopyPrivateData(kPublisher, code, frame, length), nullptr);
    }
    return 0;
}
