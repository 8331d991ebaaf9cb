// The decoders of the shared-memory client and listener objects take a
// record as the other process left it: a text not terminated within its
// array, a byte count past the type's limit, a data type other than 0 or 1
// or a record of the wrong size is dropped with a trace and no callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../mirelapi/sharedmem/api_instance_sm.h"
#include "../../mirelapi/sharedmem/listener_instance_sm.h"
#include "../../mirelapi/sharedmem/records.h"
#include "mirelapi_trace_recorder.h"
#include "recording_event_manager.h"

namespace {

// Copies the raw bytes of a record into a buffer of the given size. The default is the whole
// record, and a smaller size gives a cut-off one. The std::min keeps memcpy from reading past r if
// a larger size is asked for, in which case the tail of the buffer stays zero.
template <class Record>
std::vector<char> Bytes(const Record& r, size_t size = sizeof(Record)) {
    std::vector<char> out(size);
    std::memcpy(out.data(), &r, std::min(size, sizeof r));
    return out;
}

SmRequestRecord Request(int dataType, int bytes, bool terminated = true) {
    SmRequestRecord r{};
    r.id = 7;
    // Fills the whole array, overwriting the zeros from r{}, so that without the next step no
    // terminator is left in it. With it the name reads "ccccc".
    std::memset(r.className, 'c', sizeof r.className);
    if (terminated) {
        r.className[5] = '\0';
    }
    r.dataType = dataType;
    r.bytes = bytes;
    r.tag = 11;
    return r;
}

SmResponseRecord Response(int dataType, int bytes, bool marketTerminated = true, bool specTerminated = true) {
    SmResponseRecord r{};
    r.id = 7;
    r.dataType = dataType;
    r.replyBytes = bytes;
    std::memset(r.marketReplyCode, 'm', sizeof r.marketReplyCode);
    std::memset(r.spec, 's', sizeof r.spec);
    // Terminated, this puts '\0' at index 3 and the text reads "mmm". Otherwise it writes 'm' over
    // the last 'm', which changes nothing and leaves the array without a zero. The spec line works
    // the same way.
    r.marketReplyCode[marketTerminated ? 3 : sizeof r.marketReplyCode - 1] = marketTerminated ? '\0' : 'm';
    r.spec[specTerminated ? 3 : sizeof r.spec - 1] = specTerminated ? '\0' : 's';
    return r;
}

SmDataRecord Data(int dataType, int bytes, bool terminated = true) {
    SmDataRecord r{};
    r.id = 21;
    std::memset(r.className, 'c', sizeof r.className);
    if (terminated) {
        r.className[2] = '\0';
    }
    r.dataType = dataType;
    r.bytes = bytes;
    return r;
}

// The argument is the index of the field to spoil: 0 context, 1 user, 2 password. With -1 all
// three stay terminated.
SmGatewayRecord Gateway(int unterminated) {
    SmGatewayRecord r{};
    std::strcpy(r.context, "ctx");
    std::strcpy(r.user, "user");
    std::strcpy(r.password, "pw");
    char* fields[] = {r.context, r.user, r.password};
    if (unterminated >= 0) {
        // Through a char* the array size is lost, so the length comes from SM_SHORT_TEXT, and each
        // of the three arrays must be at least that long. The fill also overwrites the terminator
        // that strcpy wrote.
        std::memset(fields[unterminated], 'x', SM_SHORT_TEXT);
    }
    return r;
}

// One record and its expected fate. Delivered means exactly one more callback and no drop trace,
// not delivered means the reverse.
struct Case {
    const char* what;
    int type;
    std::vector<char> record;
    bool delivered;
};

TEST(SmDecoderTest, TheListenerDeliversOnlyRecordsWithinTheirLimits) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    mireltest::RecordingEventManager events;
    CMirelApiListenerInstanceSM listener(1, &events);
    ASSERT_TRUE(listener.Started());
    // The byte counts sit on both sides of the limit: 3883 passes, 3884 does not, and 0 is valid
    // while -1 is not. The size argument of Bytes cuts a record that is otherwise valid, so only
    // its size can cause the drop.
    const Case cases[] = {
        {"submit", SM_REC_SUBMIT, Bytes(Request(0, 3883)), true},
        {"subscribe binary", SM_REC_SUBSCRIBE, Bytes(Request(1, 0)), true},
        {"bytes past the limit", SM_REC_SUBMIT, Bytes(Request(0, 3884)), false},
        {"negative bytes", SM_REC_SUBSCRIBE, Bytes(Request(0, -1)), false},
        {"data type 2", SM_REC_SUBMIT, Bytes(Request(2, 1)), false},
        {"class unterminated", SM_REC_SUBMIT, Bytes(Request(0, 1, false)), false},
        {"short record", SM_REC_SUBMIT, Bytes(Request(0, 1), 100), false},
        {"gateway", SM_REC_CONNECT_GATEWAY, Bytes(Gateway(-1)), true},
        {"context unterminated", SM_REC_CONNECT_GATEWAY, Bytes(Gateway(0)), false},
        {"user unterminated", SM_REC_CONNECT_GATEWAY, Bytes(Gateway(1)), false},
        {"password unterminated", SM_REC_CONNECT_GATEWAY, Bytes(Gateway(2)), false},
        {"destroy transaction", SM_REC_DESTROY_TRANSACTION, Bytes(SmPairRecord{7, 11}), true},
        {"unsubscribe short", SM_REC_UNSUBSCRIBE, Bytes(SmPairRecord{7, 11}, 4), false},
        {"connect service", SM_REC_CONNECT_SERVICE, {}, false},
    };
    for (const Case& c : cases) {
        const size_t before = events.count();
        // The recorder runs through all rows, so each row compares against the counts taken before
        // it. A drop may show as either text, hence the sum.
        const int dropped = traces.Count("Bad record dropped.") + traces.Count("Unknown message type[");
        // An empty vector need not return null from data(), so the row without a record passes
        // null explicitly, with size 0.
        listener.ProcessServerData(1, c.type, c.record.empty() ? nullptr : c.record.data(),
                                   static_cast<int>(c.record.size()));
        EXPECT_EQ(before + (c.delivered ? 1 : 0), events.count()) << c.what;
        EXPECT_EQ(dropped + (c.delivered ? 0 : 1),
                  traces.Count("Bad record dropped.") + traces.Count("Unknown message type["))
            << c.what;
    }
    EXPECT_TRUE(traces.Has("Unknown message type[6]", MIRELAPI_TRACE_ERROR));
    // The delivered gateway row carries the password "pw", so this covers the successful path at
    // the detailed trace level.
    EXPECT_FALSE(traces.Has("pw"));
}

TEST(SmDecoderTest, TheClientDeliversOnlyRecordsWithinTheirLimits) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    mireltest::RecordingEventManager events;
    CMirelApiInstanceSM client(&events);
    // Replies and subscription data have different limits: 2955 passes and 2956 fails for a reply,
    // 3887 passes and 3888 fails for data. The last row is a well-formed request, which the client
    // must treat as an unknown type.
    const Case cases[] = {
        {"submit response", SM_REC_SUBMIT_RESPONSE, Bytes(Response(0, 2955)), true},
        {"reply bytes past the limit", SM_REC_SUBSCRIBE_RESPONSE, Bytes(Response(0, 2956)), false},
        {"negative reply bytes", SM_REC_UNSUBSCRIBE_RESPONSE, Bytes(Response(1, -5)), false},
        {"reply data type 3", SM_REC_SUBMIT_RESPONSE, Bytes(Response(3, 1)), false},
        {"market unterminated", SM_REC_SUBMIT_RESPONSE, Bytes(Response(0, 1, false)), false},
        {"spec unterminated", SM_REC_SUBMIT_RESPONSE, Bytes(Response(0, 1, true, false)), false},
        {"subscription data", SM_REC_SUBSCRIPTION_DATA, Bytes(Data(1, 3887)), true},
        {"data bytes past the limit", SM_REC_SUBSCRIPTION_DATA, Bytes(Data(1, 3888)), false},
        {"class unterminated", SM_REC_SUBSCRIPTION_DATA, Bytes(Data(0, 1, false)), false},
        {"connection status", SM_REC_CONNECTION_STATUS, Bytes(SmPairRecord{4, 11}), true},
        {"status short", SM_REC_TRANSACTION_STATUS, Bytes(SmPairRecord{7, 3}, 4), false},
        {"service status", SM_REC_SERVICE_CONNECTION_STATUS, Bytes(int32_t{4}), true},
        {"a request type", SM_REC_SUBMIT, Bytes(Request(0, 1)), false},
    };
    for (const Case& c : cases) {
        const size_t before = events.count();
        const int dropped = traces.Count("Bad record dropped.") + traces.Count("Unknown message type[");
        client.ProcessServerData(c.type, c.record.empty() ? nullptr : c.record.data(),
                                 static_cast<int>(c.record.size()));
        // Checked together with the drop count, this also catches a record that is both delivered
        // and traced as bad, or neither.
        EXPECT_EQ(before + (c.delivered ? 1 : 0), events.count()) << c.what;
        EXPECT_EQ(dropped + (c.delivered ? 0 : 1),
                  traces.Count("Bad record dropped.") + traces.Count("Unknown message type["))
            << c.what;
    }
}

}  // namespace
