// MirelApiEventManagerInstance: the event manager the bridge gives to every
// API object it creates. It turns each client callback into a call of the
// method of the same name on the Java listener that createApi was given; the
// callbacks of the listener role and of the bus (membership, group and
// private data) are accepted and ignored.
//
// Threads: callbacks run on the library's thread that makes them (connection
// threads, their keep-alive timers, bus threads, or the Java thread whose
// send failed), several at a time, and take no lock. A thread the JVM does
// not know is attached for the one callback and detached again; a thread
// that was attached already stays attached. A thread that cannot be attached
// (the JVM is ending) skips the callback.
//
// Lifetime: made by createApi, deleted by destroyApi only after the library
// has destroyed the API object, so no callback reaches a deleted adapter.
// Deleting it releases the global references to the listener and its class.
#pragma once

#include <jni.h>

#include "bridge.h"
#include "mirelapi/mirelapi.h"

namespace mirelapijni {

class MirelApiEventManagerInstance : public CMirelApiEventManager {
public:
    // Takes global references to the listener and its class; check Valid().
    // The loader's outcome is fixed once it has run and outlives the adapter.
    MirelApiEventManagerInstance(JNIEnv* env, jobject listener, const Loaded& loaded);
    ~MirelApiEventManagerInstance() override;
    MirelApiEventManagerInstance(const MirelApiEventManagerInstance&) = delete;
    MirelApiEventManagerInstance& operator=(const MirelApiEventManagerInstance&) = delete;

    // Whether the Java virtual machine and both references were obtained.
    bool Valid() const { return m_vm != nullptr && m_listener != nullptr && m_listenerClass != nullptr; }

    void onConnectionStatus(int status, int tag) override;
    void onServiceOperationalStatus(int status, int appID, const char* market, const char* member,
                                    int tag) override;
    void onGatewayContextStatus(int status, int tag) override;
    void onSubmitResponse(int TID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                          const char* marketReplyCode, const char* spec, int tag) override;
    void onSubscribeResponse(int SID, int reply, int dataType, const char* data, int replyBytes,
                             int replyCode, const char* marketReplyCode, const char* spec, int tag) override;
    void onSubscribeData(int SID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override;
    void onUnsubscribeResponse(int SID, int reply, int dataType, const char* data, int replyBytes,
                               int replyCode, const char* marketReplyCode, const char* spec,
                               int tag) override;
    void onInquireResponse(int ID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                           const char* marketReplyCode, const char* spec, int tag) override;
    void onInquireData(int ID, const char* className, int dataType, const char* data, int bytes, int chain,
                       int tag) override;
    void onSubscriptionStatus(int SID, int status, int tag) override;
    void onTransactionStatus(int TID, int status, int tag) override;
    void onServiceConnectionStatus(int status, int tag) override;

    // Requests forwarded by the server and bus events: ignored.
    void onListenerConnection(int, int, int) override {}
    void onContextActivationRequest(int, const char*, const char*, const char*, int) override {}
    void onSubmitRequest(int, int, const char*, int, const char*, int, int) override {}
    void onDestroyTransactionRequest(int, int, int) override {}
    void onSubscribeRequest(int, int, const char*, int, const char*, int, int) override {}
    void onUnsubscribeRequest(int, int, int) override {}
    void onInquireRequest(int, int, const char*, int, const char*, int, int) override {}
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override {}
    void onBusGroupData(const char*, int, const char*, int, int) override {}
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override {}
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override {}

private:
    class Call;

    // The four answers share one Java signature.
    void answer(const char* method, int id, int reply, int dataType, const char* data, int replyBytes,
                int replyCode, const char* marketReplyCode, const char* spec, int tag);
    // The three callbacks of (id, status, tag) and the two of (status, tag).
    void status(const char* method, int status, int tag);
    void idStatus(const char* method, int id, int status, int tag);

    const Loaded& m_loaded;
    JavaVM* m_vm = nullptr;
    jobject m_listener = nullptr;
    jclass m_listenerClass = nullptr;
};

}  // namespace mirelapijni
