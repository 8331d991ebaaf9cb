// Fuzz target of a bus-mode listener's private-data path: every input is one
// private datum that any bus member could send the listener's sender
// (activations 1019, inquiries 1024 and 1032, group data 10022, or another
// type), handed to a sender event handler of the listener as the bus
// library hands it over: copied, then read back by the handler's worker
// step. The listener is a real one, started on a random multicast group on
// the loopback interface of a temporary installation; its event manager
// answers every request at once, so the answers' paths run behind the
// decoders and the listener keeps no state from one input to the next.
//
// Input: byte 0 picks the type (its low bits) and the requester's name (bit
// 4: one past the longest name a listener takes), byte 1 the answers (bit 0:
// accept, bit 1: end an inquiry at once), the rest is the frame as
// delivered.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "bus_event_copy.h"
#include "bus_sender_handler.h"
#include "checking_events.h"
#include "listener_instance.h"
#include "mirelapi/mirelapi.h"
#include "temp_folder.h"
#include "trace_sink.h"

namespace {

constexpr int kCodes[] = {1019, 1024, 1032, 10022, 4242};
constexpr const char* kRequester = "API[1]APP[3]#S1_1@127.0.0.1";

// Answers every request as the flags of the current input say.
class AnsweringEvents : public fuzzinput::CheckingEvents {
public:
    CMirelApiListener* listener = nullptr;
    uint8_t flags = 0;

    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        CheckingEvents::onSubscribeRequest(conn, SID, className, dataType, data, bytes, tag);
        const int reply = flags & 1;
        if (listener->subscribeResponse(conn, SID, reply, 0, nullptr, 0, 0, "", "") == 1 && reply == 1) {
            Check(listener->unsubscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", "") == 1);
        }
    }
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int tag) override {
        CheckingEvents::onInquireRequest(conn, ID, className, dataType, data, bytes, tag);
        listener->inquireResponse(conn, ID, flags & 1, 0, "r", 1, 0, "", "");
        // The inquiry ends here, whether or not its answers reached anyone.
        listener->inquireData(conn, ID, "C", 1, "d", 1, MIRELAPI_CHAIN_END);
        Check(listener->inquireData(conn, ID, "C", 1, "d", 1, MIRELAPI_CHAIN_END) == 0);
    }
    void onInquireRequestEx(int conn, int ID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        CheckingEvents::onInquireRequestEx(conn, ID, className, dataType, data, bytes, tag);
        if ((flags & 2) != 0) {
            listener->inquireResponseEx(conn, ID, flags & 1, "C", 1, 1, "s", 1, 0, "", "");
        } else {
            listener->inquireResponseEnh(conn, ID, 1, "C", 1, 1, "s", 1, 0, "", "", MIRELAPI_CHAIN_CONTINUE);
            listener->inquireDataEnh(conn, ID, "C", 1, "t", 1, MIRELAPI_CHAIN_END);
        }
        Check(listener->inquireDataEnh(conn, ID, "C", 1, "t", 1, MIRELAPI_CHAIN_END) == 0);
    }
};

struct Listener {
    Listener() {
        const std::filesystem::path root = MakeTempFolder("bus-listener-fuzz");
        std::filesystem::create_directories(root / "commonfiles/config");
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> part(1, 254);
        const int port = std::uniform_int_distribution<int>(40000, 49999)(random);
        std::ofstream(root / "commonfiles/config/MirelApi.cfg")
            << "begin_common_configuration\nudp_IP = 239.252." << part(random) << "." << part(random)
            << "\nudp_port = " << port << "\ntcp_rerequest_port = " << port + 1
            << "\ntcp_interface = 127.0.0.1\nudp_incoming_interface = 127.0.0.1\n"
               "udp_outgoing_interface = 127.0.0.1\nbus_max_inquiries_per_requester = 4\n"
               "end_common_configuration\n";
        ::setenv("ORVANTA_INSTALLATION_PATH", root.c_str(), 1);
        MirelApi_SetTraceFunction(fuzzinput::SinkTrace);
        MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED);
        Check(MirelApi_CreateThreadPool(1, &pool) == 1);
        Check(MirelApi_CreateListener(pool, &events, &events.listener) == 1);
        Check(events.listener->startBusListening(0, 0, 7, 1) == 1);
        handler.setListener(static_cast<CMirelApiListenerInstance*>(events.listener));
    }

    int pool = -1;
    AnsweringEvents events;
    CMirelApiBusSenderEventHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener* const listener = new Listener();  // lives for the whole run
    if (size < 2) {
        return 0;
    }
    const int code = kCodes[(data[0] & 0x0F) % (sizeof kCodes / sizeof kCodes[0])];
    const std::string requester = (data[0] & 0x10) != 0
                                      ? std::string(CMirelApiListenerInstance::kMaxBusNameChars + 1, 'R')
                                      : std::string(kRequester);
    listener->events.flags = data[1];
    const char* frame = reinterpret_cast<const char*>(data + 2);
    const int length = static_cast<int>(size - 2);
    listener->handler.ManageMessage(MIRELAPI_BUS_EVENT_PRIVATE_DATA,
                                    MirelApiCopyPrivateData(requester.c_str(), code, frame, length), nullptr);
    return 0;
}
