// The records of the request registry: one consumer's subscription, its key
// values and its text key. The registry's operations are CGlobalManager's
// (request_registry.cpp); the rows are found and served by the worksheet
// interfaces (sheet_solving.cpp).
//
// A subscription's key is "%d%c%d": its connection's identity, EM (0x19)
// and its subscription id. Primary requests stand in the model's requests
// by class; a later request for the same key values hangs, owned, in its
// primary's linked requests and receives what the primary receives. The
// worksheets only point at primaries (their request links).
//
// Threads: every field is read and changed under the model's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tabrix {

struct ClassRangeInfo;

inline constexpr char kKeySeparator = '\x19';
inline constexpr size_t kRequestKeyValueMax = 255;

// The status of a request (not the reply codes of a rejection).
inline constexpr int32_t kRequestNew = -10;
inline constexpr int32_t kRequestServed = 0;
inline constexpr int32_t kRequestRowLost = -20;
inline constexpr int32_t kRequestSourceError = -50;

// MirelApi's subscription statuses and chain flags, as the engine sends them.
inline constexpr int32_t kStatusCrash = 0;
inline constexpr int32_t kStatusDown = 1;
inline constexpr int32_t kStatusReady = 2;
inline constexpr int32_t kStatusWarning = 3;
inline constexpr int32_t kStatusUp = 4;
inline constexpr int32_t kChainBroken = 0;
inline constexpr int32_t kChainNoData = 1;
inline constexpr int32_t kChainEnd = 2;
inline constexpr int32_t kChainContinue = 3;

struct RequestKeyField {
    std::string name;
    std::string value;  // upper case, at most kRequestKeyValueMax bytes
};

struct RequestInfo {
    int32_t subscriptionId = 0;
    int32_t connectionId = 0;
    std::string className;  // the SubscribeClassName the consumer asked for
    std::vector<RequestKeyField> keyFields;
    int32_t row = -1;
    const ClassRangeInfo* range = nullptr;
    int32_t status = kRequestNew;
    std::map<std::string, std::unique_ptr<RequestInfo>> linked;

    std::string Key() const;
};

// "%d%c%d" of a connection's identity and a subscription or inquiry id.
std::string RequestKey(int32_t connectionId, int32_t id);
// "%d%c" of a connection's identity: the start of each of its keys.
std::string ConnectionKeyPrefix(int32_t connectionId);
// "CRASH", "DOWN", "READY", "WARNING", "UP", or "UNDEFINED".
const char* SubscriptionStatusName(int32_t status);

// Replies on the request's own connection (ReplyConnections): 0 when the
// connection is gone or did not take the reply.
int SendSubscribeResponse(const RequestInfo& request, int32_t reply, int32_t replyCode, const char* text);
int SendSubscriptionStatus(const RequestInfo& request, int32_t status);
int SendNotifyData(const RequestInfo& request, const std::string& className, const std::string& record);
// The record to the request, then to each of its linked requests.
void SendNotifyDataToAll(const RequestInfo& request, const std::string& className, const std::string& record);

using ClassRequests = std::map<std::string, std::unique_ptr<RequestInfo>>;

}  // namespace Tabrix
