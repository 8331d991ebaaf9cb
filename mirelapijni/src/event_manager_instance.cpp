/*
 * Carries callbacks of the native library over to a Java listener. Each callback first builds a
 * Call, which supplies a JNI environment for the current thread, then converts its codes and
 * texts, and finally hands everything to Invoke, which finds the Java method by name and signature
 * and calls it. Callbacks with the same argument shape go through status, idStatus or answer. The
 * global references taken in the constructor are what every later callback works with, and the
 * destructor gives them back. Temporary Java objects are held in LocalRefs declared after the
 * Call, so they are deleted before the thread is detached.
 */
#include "event_manager_instance.h"

#include "conversions.h"

namespace mirelapijni {

// One callback's hold on the JVM: the calling thread's JNI environment,
// attached for this call when the thread was not attached yet and detached
// again at the end; no environment when the thread cannot be attached.
class MirelApiEventManagerInstance::Call {
public:
    // Leaves m_env null when the environment can't be had, for a version the JVM doesn't support
    // as well as for a failed attach. Callers must test env() before using it.
    explicit Call(JavaVM* vm) : m_vm(vm) {
        void* env = nullptr;
        const jint rc = vm->GetEnv(&env, JNI_VERSION_1_6);
        if (rc == JNI_OK) {
            m_env = static_cast<JNIEnv*>(env);
        } else if (rc == JNI_EDETACHED && vm->AttachCurrentThread(&env, nullptr) == JNI_OK) {
            m_env = static_cast<JNIEnv*>(env);
            // Set only when this object did the attaching, so that the destructor never detaches a
            // thread that belongs to Java or to an outer Call.
            m_attached = true;
        }
    }
    ~Call() {
        // A nested Call on the same thread finds it attached, leaves this flag false and keeps the
        // outer one's environment usable.
        if (m_attached) {
            m_vm->DetachCurrentThread();
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    JNIEnv* env() const { return m_env; }

private:
    JavaVM* m_vm;
    JNIEnv* m_env = nullptr;
    bool m_attached = false;
};

namespace {

// Calls the listener's method with the arguments, which the caller made as
// local references of this call; a missing method is skipped and an
// exception the method throws is cleared.
template <class... Args>
void Invoke(JNIEnv* env, jobject listener, jclass listenerClass, const char* name, const char* signature,
            Args... args) {
    // Looked up on every call from the listener's own class, so the name and signature must match
    // the Java method exactly. A mismatch shows only as a callback that doesn't arrive.
    const jmethodID method = env->GetMethodID(listenerClass, name, signature);
    if (method == nullptr) {
        // The failed lookup leaves NoSuchMethodError pending. It has to go before the caller makes
        // further JNI calls or returns to the library.
        env->ExceptionClear();
        return;
    }
    // The arguments pass through C varargs unchecked, so their number, order and types must agree
    // with the signature string.
    env->CallVoidMethod(listener, method, args...);
    if (env->ExceptionCheck()) {
        // There is no Java caller to receive the exception on a library thread, and the LocalRef
        // cleanup and later callbacks need a clear state.
        env->ExceptionClear();
    }
}

// In order: id, reply, data type, data object, reply code, market reply code, spec, tag. The byte
// count is not among them, since the data object carries its own length.
constexpr const char* kAnswerSignature = "(IIILjava/lang/Object;ILjava/lang/String;Ljava/lang/String;I)V";

}  // namespace

MirelApiEventManagerInstance::MirelApiEventManagerInstance(JNIEnv* env, jobject listener,
                                                           const Loaded& loaded)
    : m_loaded(loaded) {
    // Without the JVM no references are taken, and Valid() gives false.
    if (env->GetJavaVM(&m_vm) != JNI_OK) {
        m_vm = nullptr;
        return;
    }
    // A local reference would end when the creating native returns and could not be used from
    // another thread, so callbacks need global ones.
    m_listener = env->NewGlobalRef(listener);
    LocalRef<jclass> listenerClass(env, env->GetObjectClass(listener));
    if (listenerClass.get() != nullptr) {
        // The class gets its own global reference because the local one is deleted at the end of
        // this constructor. If either is missing, Valid() gives false.
        m_listenerClass = static_cast<jclass>(env->NewGlobalRef(listenerClass.get()));
    }
}

MirelApiEventManagerInstance::~MirelApiEventManagerInstance() {
    // A null m_vm means that the constructor stopped before taking any reference.
    if (m_vm == nullptr) {
        return;
    }
    // The deleting thread may be unknown to the JVM, so it gets an environment the same way a
    // callback does.
    Call call(m_vm);
    if (JNIEnv* env = call.env()) {
        if (m_listener != nullptr) {
            env->DeleteGlobalRef(m_listener);
        }
        if (m_listenerClass != nullptr) {
            env->DeleteGlobalRef(m_listenerClass);
        }
    }
    m_listener = nullptr;
    m_listenerClass = nullptr;
    m_vm = nullptr;
}

// Only the status code is translated; the tag goes to Java unchanged.
void MirelApiEventManagerInstance::status(const char* method, int status, int tag) {
    Call call(m_vm);
    if (JNIEnv* env = call.env()) {
        Invoke(env, m_listener, m_listenerClass, method, "(II)V", StatusToJava(m_loaded.java, status), tag);
    }
}

// The id comes first in the Java call, ahead of the translated status and the tag.
void MirelApiEventManagerInstance::idStatus(const char* method, int id, int status, int tag) {
    Call call(m_vm);
    if (JNIEnv* env = call.env()) {
        Invoke(env, m_listener, m_listenerClass, method, "(III)V", id, StatusToJava(m_loaded.java, status),
               tag);
    }
}

// Shared path of the four response callbacks, which differ only in the Java method name and in
// what the id refers to.
void MirelApiEventManagerInstance::answer(const char* method, int id, int reply, int dataType,
                                          const char* data, int replyBytes, int replyCode,
                                          const char* marketReplyCode, const char* spec, int tag) {
    Call call(m_vm);
    JNIEnv* env = call.env();
    if (env == nullptr) {
        return;
    }
    const JavaConstants& java = m_loaded.java;
    // The raw native data type is used here, because ToJavaData tests for 0. Java receives the
    // translated type further down, and the two may differ.
    LocalRef<jobject> value(env, ToJavaData(env, m_loaded.stringClass, dataType, data, replyBytes));
    // A null text reaches the listener as a Java null, and so does one that can't be converted;
    // the callback is still made.
    LocalRef<jstring> market(env, ToJavaString(env, m_loaded.stringClass, marketReplyCode));
    LocalRef<jstring> specText(env, ToJavaString(env, m_loaded.stringClass, spec));
    Invoke(env, m_listener, m_listenerClass, method, kAnswerSignature, id, ReplyToJava(java, reply),
           DataTypeToJava(java, dataType), value.get(), replyCode, market.get(), specText.get(), tag);
}

void MirelApiEventManagerInstance::onConnectionStatus(int status, int tag) {
    // The parameter status hides the method of that name, so this-> is needed to reach it.
    this->status("onConnectionStatus", status, tag);
}

void MirelApiEventManagerInstance::onServiceOperationalStatus(int status, int appID, const char* market,
                                                              const char* member, int tag) {
    Call call(m_vm);
    JNIEnv* env = call.env();
    if (env == nullptr) {
        return;
    }
    // Both Strings exist before Invoke runs, and their references last until the listener has
    // returned.
    LocalRef<jstring> marketText(env, ToJavaString(env, m_loaded.stringClass, market));
    LocalRef<jstring> memberText(env, ToJavaString(env, m_loaded.stringClass, member));
    // Status comes before appID here, unlike idStatus, where the id leads. Both are plain ints, so
    // a swap would go unnoticed by the compiler and by the JVM.
    Invoke(env, m_listener, m_listenerClass, "onServiceOperationalStatus",
           "(IILjava/lang/String;Ljava/lang/String;I)V", StatusToJava(m_loaded.java, status), appID,
           marketText.get(), memberText.get(), tag);
}

void MirelApiEventManagerInstance::onGatewayContextStatus(int status, int tag) {
    this->status("onGatewayContextStatus", status, tag);
}

void MirelApiEventManagerInstance::onSubmitResponse(int TID, int reply, int dataType, const char* data,
                                                    int replyBytes, int replyCode,
                                                    const char* marketReplyCode, const char* spec, int tag) {
    answer("onSubmitResponse", TID, reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec, tag);
}

void MirelApiEventManagerInstance::onSubscribeResponse(int SID, int reply, int dataType, const char* data,
                                                       int replyBytes, int replyCode,
                                                       const char* marketReplyCode, const char* spec,
                                                       int tag) {
    answer("onSubscribeResponse", SID, reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec,
           tag);
}

void MirelApiEventManagerInstance::onSubscribeData(int SID, const char* className, int dataType,
                                                   const char* data, int bytes, int tag) {
    Call call(m_vm);
    JNIEnv* env = call.env();
    if (env == nullptr) {
        return;
    }
    LocalRef<jstring> classText(env, ToJavaString(env, m_loaded.stringClass, className));
    // The byte count is used up here: it bounds the text or sets the array length, and is not
    // passed on.
    LocalRef<jobject> value(env, ToJavaData(env, m_loaded.stringClass, dataType, data, bytes));
    // The argument order is SID, class name, data type, data, tag, as the signature spells out.
    Invoke(env, m_listener, m_listenerClass, "onSubscribeData", "(ILjava/lang/String;ILjava/lang/Object;I)V",
           SID, classText.get(), DataTypeToJava(m_loaded.java, dataType), value.get(), tag);
}

void MirelApiEventManagerInstance::onUnsubscribeResponse(int SID, int reply, int dataType, const char* data,
                                                         int replyBytes, int replyCode,
                                                         const char* marketReplyCode, const char* spec,
                                                         int tag) {
    answer("onUnsubscribeResponse", SID, reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec,
           tag);
}

void MirelApiEventManagerInstance::onInquireResponse(int ID, int reply, int dataType, const char* data,
                                                     int replyBytes, int replyCode,
                                                     const char* marketReplyCode, const char* spec, int tag) {
    answer("onInquireResponse", ID, reply, dataType, data, replyBytes, replyCode, marketReplyCode, spec, tag);
}

// Same shape as onSubscribeData with one more int, the translated chain code, placed just before
// the tag.
void MirelApiEventManagerInstance::onInquireData(int ID, const char* className, int dataType,
                                                 const char* data, int bytes, int chain, int tag) {
    Call call(m_vm);
    JNIEnv* env = call.env();
    if (env == nullptr) {
        return;
    }
    const JavaConstants& java = m_loaded.java;
    LocalRef<jstring> classText(env, ToJavaString(env, m_loaded.stringClass, className));
    LocalRef<jobject> value(env, ToJavaData(env, m_loaded.stringClass, dataType, data, bytes));
    // The two ints that end the signature are chain and tag, in that order.
    Invoke(env, m_listener, m_listenerClass, "onInquireData", "(ILjava/lang/String;ILjava/lang/Object;II)V",
           ID, classText.get(), DataTypeToJava(java, dataType), value.get(), ChainToJava(java, chain), tag);
}

void MirelApiEventManagerInstance::onSubscriptionStatus(int SID, int status, int tag) {
    idStatus("onSubscriptionStatus", SID, status, tag);
}

void MirelApiEventManagerInstance::onTransactionStatus(int TID, int status, int tag) {
    idStatus("onTransactionStatus", TID, status, tag);
}

void MirelApiEventManagerInstance::onServiceConnectionStatus(int status, int tag) {
    this->status("onServiceConnectionStatus", status, tag);
}

}  // namespace mirelapijni
