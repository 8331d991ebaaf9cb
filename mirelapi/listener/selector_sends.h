// Every frame a listener object sends to one client through its thread
// pool, listed once: the name its traces give it (the same at the pool and
// on the selector), the category of its frame's trace, the frame type and
// the name of the ID (or value) it carries. The selector has one send per
// kind (selector_send.cpp).
#pragma once

#include "message.h"
#include "send_operations.h"

namespace MirelApiListenerSends {

inline constexpr MirelApiSendContextStatus kContextStatus{
    {"contextStatus", "contextStatus", "MIRELAPI_TX_CONTEXT_STATUS", MIRELAPI_MSG_CONTEXT_STATUS, ""}};

inline constexpr MirelApiSendResponse kSubmitResponse{
    {"submitResponse", "submitResponse", "MIRELAPI_TX_SUBMIT_RESP", MIRELAPI_MSG_SUBMIT_RESP, "TID"}};
inline constexpr MirelApiSendResponse kSubscribeResponse{{"subscribeResponse", "subscribeResponse",
                                                          "MIRELAPI_TX_SUBSCRIBE_RESP",
                                                          MIRELAPI_MSG_SUBSCRIBE_RESP, "SID"}};
inline constexpr MirelApiSendResponse kUnsubscribeResponse{{"unsubscribeResponse", "unsubscribeResponse",
                                                            "MIRELAPI_TX_UNSUBSCRIBE_RESP",
                                                            MIRELAPI_MSG_UNSUBSCRIBE_RESP, "SID"}};
inline constexpr MirelApiSendResponse kInquireResponse{
    {"inquireResponse", "inquireResponse", "MIRELAPI_TX_INQUIRE_RESP", MIRELAPI_MSG_INQUIRE_RESP, "ID"}};

inline constexpr MirelApiSendRequest kNotifyData{
    {"notifyData", "notifyData", "MIRELAPI_TX_NOTIFY_DATA", MIRELAPI_MSG_SUBSCRIBE_DATA, "SID"}};
inline constexpr MirelApiSendInquireData kInquireData{
    {"inquireData", "inquireData", "MIRELAPI_TX_NOTIFY_DATA", MIRELAPI_MSG_INQUIRE_DATA, "ID"}};

inline constexpr MirelApiSendIdStatus kTransactionStatus{
    {"transactionStatus", "transactionStatus", "MIRELAPI_TX_TID_STATUS", MIRELAPI_MSG_TID_STATUS, "TID"}};
inline constexpr MirelApiSendIdStatus kSubscriptionStatus{
    {"subscriptionStatus", "subscriptionStatus", "MIRELAPI_TX_SID_STATUS", MIRELAPI_MSG_SID_STATUS, "SID"}};
inline constexpr MirelApiSendValue kServiceConnectionStatus{
    {"serviceConnectionStatus", "serviceConnectionStatus", "MIRELAPI_TX_SERVICE_CONN_STATUS",
     MIRELAPI_MSG_SERVICE_CONN_STATUS, "status"}};

// Requests to the client. An inquiry is filed with its connection before it
// leaves, so that only that client may answer it.
inline constexpr MirelApiSendRequest kSubmit{
    {"sendSubmitRequest", "sendSubmitRequest", "MIRELAPI_TX_SUBMIT_Q", MIRELAPI_MSG_SUBMIT_Q, "TID"}};
inline constexpr MirelApiSendRequest kSubscribe{{"sendSubcribeRequest", "sendSubcribeRequest",
                                                 "MIRELAPI_TX_SUBSCRIBE_Q", MIRELAPI_MSG_SUBSCRIBE_Q, "SID"}};
inline constexpr MirelApiSendValue kUnsubscribe{{"sendUnsubcribeRequest", "sendUnsubcribeRequest",
                                                 "MIRELAPI_TX_UNSUBSCRIBE_Q", MIRELAPI_MSG_UNSUBSCRIBE_Q,
                                                 "SID"}};
inline constexpr MirelApiSendRequest kInquire{
    {"sendInquireRequest", "sendInquireRequest", "MIRELAPI_TX_INQUIRE_Q", MIRELAPI_MSG_INQUIRE_Q, "ID"}};

}  // namespace MirelApiListenerSends
