// An event manager with an empty body for every callback, so that an
// application overrides only the callbacks it cares about.
#pragma once

#include <mirelapi/mirelapi.h>

// Gives each callback a body that does nothing, so an event that a derived class leaves alone
// passes unnoticed: Quotes, for one, would not see a refusal in onSubscribeResponse and would just
// wait until its deadline. Mark the derived methods `override`; with different parameters they
// would otherwise only hide these, and the empty body would still run.
class EventManagerBase : public CMirelApiEventManager {
public:
    void onConnectionStatus(int, int) override {}
    void onServiceOperationalStatus(int, int, const char*, const char*, int) override {}
    void onGatewayContextStatus(int, int) override {}
    void onSubmitResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {}
    void onSubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {}
    // The data comes with its byte count, and both example clients print by that count rather than
    // up to a terminating zero.
    void onSubscribeData(int, const char*, int, const char*, int, int) override {}
    void onUnsubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {
    }
    void onInquireResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {}
    // The sixth argument is the chain; DemoClient takes any value but MIRELAPI_CHAIN_CONTINUE as
    // the end of the inquiry.
    void onInquireData(int, const char*, int, const char*, int, int, int) override {}
    void onSubscriptionStatus(int, int, int) override {}
    void onTransactionStatus(int, int, int) override {}
    void onListenerConnection(int, int, int) override {}
    void onContextActivationRequest(int, const char*, const char*, const char*, int) override {}
    void onSubmitRequest(int, int, const char*, int, const char*, int, int) override {}
    void onDestroyTransactionRequest(int, int, int) override {}
    void onSubscribeRequest(int, int, const char*, int, const char*, int, int) override {}
    void onUnsubscribeRequest(int, int, int) override {}
    void onInquireRequest(int, int, const char*, int, const char*, int, int) override {}
    void onServiceConnectionStatus(int, int) override {}
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override {}
    void onBusGroupData(const char*, int, const char*, int, int) override {}
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override {}
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override {}
};
