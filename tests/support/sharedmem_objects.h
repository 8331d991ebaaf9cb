// The shared-memory client and listener objects for tests and benchmarks: a
// listener's event manager that answers every request at once, and the
// small waits around the entry functions.
#pragma once

#include <atomic>
#include <string>

#include "mirelapi/mirelapi.h"
#include "recording_event_manager.h"

namespace smobjects {

// Records every callback and answers each request from inside it, on the
// receiver thread: a submit with its data, a subscription with a response
// and the data, an unsubscription with a response and a status, a
// destroyed transaction with a status, a gateway context with the context's
// and the service's status.
class AnsweringListener : public mireltest::RecordingEventManager {
public:
    void setListener(CMirelApiListener* listener) { m_listener = listener; }

    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override {
        RecordingEventManager::onSubmitRequest(conn, TID, className, dataType, data, bytes, tag);
        m_listener.load()->submitResponse(conn, TID, 0, dataType, data, bytes, 5, "mkt", "spec");
    }
    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        RecordingEventManager::onSubscribeRequest(conn, SID, className, dataType, data, bytes, tag);
        m_listener.load()->subscribeResponse(conn, SID, 0, dataType, data, bytes, 6, "m", "s");
        m_listener.load()->notifyData(conn, SID, className, dataType, data, bytes);
    }
    void onUnsubscribeRequest(int conn, int SID, int tag) override {
        RecordingEventManager::onUnsubscribeRequest(conn, SID, tag);
        m_listener.load()->unsubscribeResponse(conn, SID, 0, 0, "", 0, 7, "", "");
        m_listener.load()->subscriptionStatus(conn, SID, 2);
    }
    void onDestroyTransactionRequest(int conn, int TID, int tag) override {
        RecordingEventManager::onDestroyTransactionRequest(conn, TID, tag);
        m_listener.load()->transactionStatus(conn, TID, 3);
    }
    void onContextActivationRequest(int conn, const char* context, const char* user, const char* password,
                                    int tag) override {
        RecordingEventManager::onContextActivationRequest(conn, context, user, password, tag);
        m_listener.load()->contextStatus(conn, "mk", context, MIRELAPI_STATUS_UP);
        m_listener.load()->serviceConnectionStatus(conn, MIRELAPI_STATUS_UP);
    }

private:
    std::atomic<CMirelApiListener*> m_listener{nullptr};
};

// The connection number in a line "onListenerConnection conn=N ...", or -1.
inline int ConnectionOf(const std::string& line) {
    const std::string key = "conn=";
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size()));
}

}  // namespace smobjects
