// The entry functions that create and destroy bus objects.
#include "garbage.h"
#include "halvexapi/halvexapi.h"
#include "process.h"
#include "receiver.h"
#include "receiver_factory.h"
#include "sender.h"
#include "sender_factory.h"
#include "trace.h"

extern "C" {

// Gives applications plain C functions to create and destroy senders and receivers. Each call
// takes the API mutex, refuses when the API is not initialised, traces the request, hands the work
// to the sender or receiver factory and traces the outcome. The result is 1 on success and 0 for a
// refusal, a factory failure or an exception, so only the trace tells the failures apart. A
// created object reaches the caller through the out-argument, and the same pointer is later passed
// to the matching destroy function.
HALVEXAPI_API int HalvexApi_CreateSender(const char* name, const char* udpAddress, int udpPort, int tcpPort,
                                         CHalvexApi_SenderEventHandler* handler,
                                         CHalvexApi_SenderInterface** sender) {
    // No exception may cross the C boundary, so the handler at the end turns anything thrown into
    // a 0 result. The mutex guard lives inside the try block, so unwinding has already destroyed
    // it when the handler traces.
    try {
        Kordo::CMutexGuard guard(HalvexApi_ApiMutex());
        // Checked with the mutex held, so that the check and the factory call below fall within
        // one hold of it.
        if (!HalvexApi_IsInitialised()) {
            HalvexApi_Trace(1, "HalvexApi CreateSender_Q", "API not initialized [HalvexApi_CreateSender]");
            return 0;
        }
        // Only the traces use this substitute, because formatting a null pointer with %s is
        // undefined. The factory still gets udpAddress itself and so sees the null.
        const char* address = udpAddress != nullptr ? udpAddress : "(null)";
        HalvexApi_Trace(2, "HalvexApi CreateSender_Q",
                        "udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR "] [HalvexApi_CreateSender]",
                        address, udpPort, HX_ADDR(handler));
        // The factory fills in a pointer to the concrete class, while the caller's variable holds
        // an interface pointer; the two pointer-to-pointer types do not convert, hence this local.
        // It also means that the caller's variable is written only on success and keeps its old
        // value after a failure.
        CHalvexApi_Sender* created = nullptr;
        // Without an out-argument the factory refuses as for any bad argument.
        if (!HalvexApi_SenderFactoryObject().create(name, udpAddress, udpPort, tcpPort, handler,
                                                    sender != nullptr ? &created : nullptr)) {
            HalvexApi_Trace(1, "HalvexApi CreateSender_A",
                            "reply[HalvexApi_Failed] udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR
                            "] [HalvexApi_CreateSender]",
                            address, udpPort, HX_ADDR(handler));
            return 0;
        }
        HalvexApi_Trace(2, "HalvexApi CreateSender_A",
                        "reply[HalvexApi_Ok] udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR
                        "] [HalvexApi_CreateSender]",
                        address, udpPort, HX_ADDR(handler));
        *sender = created;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_CreateSender");
        return 0;
    }
}

// The pointer goes to the factory as received, null included, and the factory's answer decides the
// result. Like creation, the whole destruction call runs under the API mutex.
HALVEXAPI_API int HalvexApi_DestroySender(CHalvexApi_SenderInterface* sender) {
    try {
        Kordo::CMutexGuard guard(HalvexApi_ApiMutex());
        if (!HalvexApi_IsInitialised()) {
            HalvexApi_Trace(1, "HalvexApi DestroySender_Q", "API not initialized [HalvexApi_DestroySender]");
            return 0;
        }
        HalvexApi_Trace(2, "HalvexApi DestroySender_Q", "sender[0x" HX_PTR "] [HalvexApi_DestroySender]",
                        HX_ADDR(sender));
        if (!HalvexApi_SenderFactoryObject().destroy(sender)) {
            HalvexApi_Trace(1, "HalvexApi DestroySender_A",
                            "reply[HalvexApi_Failed] sender[0x" HX_PTR "] [HalvexApi_DestroySender]",
                            HX_ADDR(sender));
            return 0;
        }
        HalvexApi_Trace(2, "HalvexApi DestroySender_A",
                        "reply[HalvexApi_Ok] sender[0x" HX_PTR "] [HalvexApi_DestroySender]",
                        HX_ADDR(sender));
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_DestroySender");
        return 0;
    }
}

// Follows the same steps as sender creation but through the receiver factory, and takes no TCP
// port.
HALVEXAPI_API int HalvexApi_CreateReceiver(const char* name, const char* udpAddress, int udpPort,
                                           CHalvexApi_ReceiverEventHandler* handler,
                                           CHalvexApi_ReceiverInterface** receiver) {
    try {
        Kordo::CMutexGuard guard(HalvexApi_ApiMutex());
        if (!HalvexApi_IsInitialised()) {
            HalvexApi_Trace(1, "HalvexApi CreateReceiver_Q",
                            "API not initialized [HalvexApi_CreateReceiver]");
            return 0;
        }
        const char* address = udpAddress != nullptr ? udpAddress : "(null)";
        HalvexApi_Trace(2, "HalvexApi CreateReceiver_Q",
                        "udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR "] [HalvexApi_CreateReceiver]",
                        address, udpPort, HX_ADDR(handler));
        CHalvexApi_Receiver* created = nullptr;
        // A null out-argument is passed on as null rather than as the address of the local, so the
        // factory's refusal is what keeps the assignment further down from dereferencing null.
        if (!HalvexApi_ReceiverFactoryObject().create(name, udpAddress, udpPort, handler,
                                                      receiver != nullptr ? &created : nullptr)) {
            HalvexApi_Trace(1, "HalvexApi CreateReceiver_A",
                            "reply[HalvexApi_Failed] udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR
                            "] [HalvexApi_CreateReceiver]",
                            address, udpPort, HX_ADDR(handler));
            return 0;
        }
        HalvexApi_Trace(2, "HalvexApi CreateReceiver_A",
                        "reply[HalvexApi_Ok] udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR
                        "] [HalvexApi_CreateReceiver]",
                        address, udpPort, HX_ADDR(handler));
        *receiver = created;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_CreateReceiver");
        return 0;
    }
}

// Mirrors sender destruction with the receiver factory: 1 means the factory accepted the pointer,
// 0 that it refused, that the API was not initialised or that something threw.
HALVEXAPI_API int HalvexApi_DestroyReceiver(CHalvexApi_ReceiverInterface* receiver) {
    try {
        Kordo::CMutexGuard guard(HalvexApi_ApiMutex());
        if (!HalvexApi_IsInitialised()) {
            HalvexApi_Trace(1, "HalvexApi DestroyReceiver_Q",
                            "API not initialized [HalvexApi_DestroyReceiver]");
            return 0;
        }
        HalvexApi_Trace(2, "HalvexApi DestroyReceiver_Q",
                        "receiver[0x" HX_PTR "] [HalvexApi_DestroyReceiver]", HX_ADDR(receiver));
        if (!HalvexApi_ReceiverFactoryObject().destroy(receiver)) {
            HalvexApi_Trace(1, "HalvexApi DestroyReceiver_A",
                            "reply[HalvexApi_Failed] receiver[0x" HX_PTR "] [HalvexApi_DestroyReceiver]",
                            HX_ADDR(receiver));
            return 0;
        }
        HalvexApi_Trace(2, "HalvexApi DestroyReceiver_A",
                        "reply[HalvexApi_Ok] receiver[0x" HX_PTR "] [HalvexApi_DestroyReceiver]",
                        HX_ADDR(receiver));
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "HalvexApi_DestroyReceiver");
        return 0;
    }
}

}  // extern "C"
