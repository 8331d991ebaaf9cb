// Every frame a client API object sends through its thread pool, listed
// once: the names its traces give it at the pool and on the connection
// thread, the category of its frame's trace, the frame type and the name of
// the ID it carries. The client connection thread has one send per kind
// (client_send.cpp).
#pragma once

#include "message.h"
#include "send_operations.h"

namespace MirelApiClientSends {

// The inner braces hold, in order, the name at the pool, the name on the connection thread, the
// trace category, the frame type and the ID's name. The constant's own type decides which send
// overload takes it, and so which arguments go with it. Being inline, each constant is one object
// shared by the sources that include this header.
inline constexpr MirelApiSendRequest kSubmit{{"CMirelApiClientThreadPool::submit",
                                              "CMirelApiClientThreadTCP::sendSubmitRequest",
                                              "MIRELAPI_TX_SUBMIT_Q", MIRELAPI_MSG_SUBMIT_Q, "TID"}};
// Of the value kind, like kUnsubscribe: the ID is all the frame carries.
inline constexpr MirelApiSendValue kDestroyTransaction{
    {"CMirelApiClientThreadPool::sendDestroyTransactionRequest",
     "CMirelApiClientThreadTCP::sendDestroyTransactionRequest", "MIRELAPI_TX_DESTROY_TID_Q",
     MIRELAPI_MSG_DESTROY_TID, "TID"}};
inline constexpr MirelApiSendRequest kSubscribe{{"CMirelApiClientThreadPool::sendSubcribeRequest",
                                                 "CMirelApiClientThreadTCP::sendSubcribeRequest",
                                                 "MIRELAPI_TX_SUBSCRIBE_Q", MIRELAPI_MSG_SUBSCRIBE_Q, "SID"}};
inline constexpr MirelApiSendValue kUnsubscribe{
    {"CMirelApiClientThreadPool::sendUnsubcribeRequest", "CMirelApiClientThreadTCP::sendUnsubcribeRequest",
     "MIRELAPI_TX_UNSUBSCRIBE_Q", MIRELAPI_MSG_UNSUBSCRIBE_Q, "SID"}};
inline constexpr MirelApiSendRequest kInquire{{"CMirelApiClientThreadPool::sendInquireRequest",
                                               "CMirelApiClientThreadTCP::sendInquireRequest",
                                               "MIRELAPI_TX_INQUIRE_Q", MIRELAPI_MSG_INQUIRE_Q, "ID"}};

// The four responses answer requests that the server forwards to this client. They use the same
// frame types that the client's reading side decodes when the server answers, so one type can
// travel both ways.
inline constexpr MirelApiSendResponse kSubmitResponse{
    {"CMirelApiClientThreadPool::submitResponse", "CMirelApiClientThreadTCP::submitResponse",
     "MIRELAPI_TX_SUBMIT_RESP", MIRELAPI_MSG_SUBMIT_RESP, "ID"}};
inline constexpr MirelApiSendResponse kSubscribeResponse{
    {"CMirelApiClientThreadPool::subscribeResponse", "CMirelApiClientThreadTCP::subscribeResponse",
     "MIRELAPI_TX_SUBSCRIBE_RESP", MIRELAPI_MSG_SUBSCRIBE_RESP, "ID"}};
inline constexpr MirelApiSendResponse kUnsubscribeResponse{
    {"CMirelApiClientThreadPool::unsubscribeResponse", "CMirelApiClientThreadTCP::unsubscribeResponse",
     "MIRELAPI_TX_UNSUBSCRIBE_RESP", MIRELAPI_MSG_UNSUBSCRIBE_RESP, "ID"}};
inline constexpr MirelApiSendResponse kInquireResponse{
    {"CMirelApiClientThreadPool::inquireResponse", "CMirelApiClientThreadTCP::inquireResponse",
     "MIRELAPI_TX_INQUIRE_RESP", MIRELAPI_MSG_INQUIRE_RESP, "ID"}};
// Of the request kind although it is no request: it carries the same fields, an ID, a class and a
// typed payload, and so shares that overload.
inline constexpr MirelApiSendRequest kNotifyData{
    {"CMirelApiClientThreadPool::notifyData", "CMirelApiClientThreadTCP::notifyData",
     "MIRELAPI_TX_NOTIFY_DATA", MIRELAPI_MSG_SUBSCRIBE_DATA, "SID"}};
// Has a kind of its own because each frame also says whether more data follows in the chain.
inline constexpr MirelApiSendInquireData kInquireData{
    {"CMirelApiClientThreadPool::inquireData", "CMirelApiClientThreadTCP::inquireData",
     "MIRELAPI_TX_NOTIFY_DATA", MIRELAPI_MSG_INQUIRE_DATA, "ID"}};
// The two status operations share one layout, an ID followed by a status; the frame type tells the
// receiver whether the ID is a transaction's or a subscription's.
inline constexpr MirelApiSendIdStatus kTransactionStatus{
    {"CMirelApiClientThreadPool::transactionStatus", "CMirelApiClientThreadTCP::transactionStatus",
     "MIRELAPI_TX_TID_STATUS", MIRELAPI_MSG_TID_STATUS, "TID"}};
inline constexpr MirelApiSendIdStatus kSubscriptionStatus{
    {"CMirelApiClientThreadPool::subscriptionStatus", "CMirelApiClientThreadTCP::subscriptionStatus",
     "MIRELAPI_TX_SID_STATUS", MIRELAPI_MSG_SID_STATUS, "SID"}};
// The frame carries no ID, so there is no name to give. Its send overload does not read these
// values.
inline constexpr MirelApiSendCompressionSwitch kEnableCompression{
    {"CMirelApiClientThreadPool::enableCompression", "CMirelApiClientThreadTCP::enableCompression",
     "MIRELAPI_TX_ENABLE_COMPRESSION", MIRELAPI_MSG_ENABLE_COMPRESSION, ""}};

}  // namespace MirelApiClientSends
