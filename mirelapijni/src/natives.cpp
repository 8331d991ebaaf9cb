// The 26 natives of com.ostra.mirel.api.JMirelApi, exported under their JNI
// names. Each converts its Java arguments first and returns its failure form
// (MIRELAPI_FAILED, a JMirelReply (MIRELAPI_FAILED, 0), null, or -1 with an
// exception from createApi) without calling the library when a conversion is
// refused or raises a Java exception; no JNI call but cleanup follows a
// pending exception. No C++ exception reaches the JVM: a native that meets
// one returns its failure form. Calls into an API object hold a lease on its
// registry entry, never the bridge mutex (bridge.h).
#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "conversions.h"
#include "event_manager_instance.h"
#include "mirelapi/mirelapi.h"

using mirelapijni::ApiLease;
using mirelapijni::Current;
using mirelapijni::Load;
using mirelapijni::Loaded;
using mirelapijni::LocalRef;
using mirelapijni::NativeCopy;

namespace {

// Turns a library result into the Java reply value: 1 gives MIRELAPI_OK's value and anything else
// MIRELAPI_FAILED's. It makes no JNI call, so it can be used while an exception is pending.
jint ToReply(int native) {
    return mirelapijni::ReplyToJava(Current().java, native);
}

// The failure form of the natives that return an int. It only reads the loaded constants, so it
// works in a catch block and with a Java exception pending.
jint Failed() {
    return Current().java.failed;
}

// Call it only on the way into the library: it expects the Java constant, and any value other than
// the Java ASCII one becomes binary.
int NativeDataType(jint javaType) {
    return mirelapijni::DataTypeToNative(Current().java, javaType);
}

// A JMirelReply (reply, value), the value 0 unless the library answered 1;
// null when a Java exception is pending or the object cannot be made.
jobject MakeReply(JNIEnv* env, int nativeReply, int value) {
    // FindClass and NewObject must not run with an exception pending. Returning null lets the
    // exception surface in Java, which then never sees the null.
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    const Loaded& loaded = Current();
    // Before the loader has run the class has no global reference yet.
    LocalRef<jclass> found(
        env, loaded.replyClass == nullptr ? env->FindClass("com/ostra/mirel/api/JMirelReply") : nullptr);
    // The global reference is preferred; found owns the fallback and keeps it valid until the
    // object has been made.
    const jclass replyClass = loaded.replyClass != nullptr ? loaded.replyClass : found.get();
    if (replyClass == nullptr) {
        return nullptr;
    }
    const jmethodID constructor = env->GetMethodID(replyClass, "<init>", "(II)V");
    if (constructor == nullptr) {
        return nullptr;
    }
    // Compares the native code, not the Java one, whose value may differ. With reply 1 and value 7
    // Java gets (ok, 7); with reply 0 and value 7 it gets (failed, 0).
    const bool ok = nativeReply == 1;
    return env->NewObject(replyClass, constructor, mirelapijni::ReplyToJava(loaded.java, nativeReply),
                          ok ? value : 0);
}

// Runs call on the registered API object; 0 (no call) for an unknown id.
template <class Call>
int OnApi(jint id, Call&& call) {
    // The lease lasts until call has returned, so it covers the whole library call. The 0 for an
    // unknown id then reads as an ordinary failure in ToReply and MakeReply.
    ApiLease lease(id);
    return lease ? call(lease.api()) : 0;
}

// createApi's failure: java.lang.Exception "thrown from native code", unless
// a JNI call left an exception of its own pending; -1.
jint ThrowFromNative(JNIEnv* env) {
    // An exception that is already pending says more about the cause and is kept; FindClass must
    // not be called on top of it either.
    if (!env->ExceptionCheck()) {
        LocalRef<jclass> exception(env, env->FindClass("java/lang/Exception"));
        if (exception.get() != nullptr) {
            env->ThrowNew(exception.get(), "thrown from native code");
        }
    }
    // Java sees the exception rather than this value, since a native's result is ignored while one
    // is pending.
    return -1;
}

// subscribe and inquire share their arguments and their out-value.
using IdSlot = int (CMirelApi::*)(int*, const char*, int, const void*, int, int);

// Text form of subscribe and inquire; slot selects which of the two runs. The id that the library
// writes to value goes back to Java in the JMirelReply.
jobject IdCallText(JNIEnv* env, IdSlot slot, jint id, jstring className, jstring data, jint tag) {
    NativeCopy classText;
    NativeCopy text;
    // The order and the short circuit matter: when the first conversion fails, the second makes no
    // JNI call on top of a pending exception. MakeReply then gives null for an exception, or a
    // failed reply for a null String.
    if (!classText.FromString(env, className) || !text.FromString(env, data)) {
        return MakeReply(env, 0, 0);
    }
    int value = 0;
    const int rc = OnApi(id, [&](CMirelApi* api) {
        // The length includes the NUL: "ABC" is sent as 4 bytes, and an empty text as 1.
        return (api->*slot)(&value, classText.data(), MIRELAPI_ASCII, text.data(), text.size() + 1, tag);
    });
    return MakeReply(env, rc, value);
}

// Binary form of the same two calls. The caller gives the type, and the length is exactly size,
// with no NUL counted.
jobject IdCallBytes(JNIEnv* env, IdSlot slot, jint id, jstring className, jint dataType, jbyteArray data,
                    jint size, jint tag) {
    NativeCopy classText;
    NativeCopy bytes;
    // Once FromBytes succeeds, size lies between 0 and the array length, so it can be handed to
    // the library as it is. A null array with size 0 passes a null pointer and length 0.
    if (!classText.FromString(env, className) || !bytes.FromBytes(env, data, size)) {
        return MakeReply(env, 0, 0);
    }
    const int type = NativeDataType(dataType);
    int value = 0;
    // The lambda captures by reference, which holds because OnApi runs it before returning, while
    // the copies are still alive.
    const int rc = OnApi(id, [&](CMirelApi* api) {
        return (api->*slot)(&value, classText.data(), type, bytes.data(), size, tag);
    });
    return MakeReply(env, rc, value);
}

// subscribeBus and subscribeBusEx share their arguments; so do their
// binary forms. The fifth argument of the text forms is not used.
using BusSlot = int (CMirelApi::*)(int*, const char*, const char*, int, const void*, int, int);

// Like IdCallText with a group in front of the class name; slot selects subscribeBus or
// subscribeBusEx.
jobject SubscribeBusText(JNIEnv* env, BusSlot slot, jint id, jstring group, jstring className, jstring data,
                         jint tag) {
    NativeCopy groupText;
    NativeCopy classText;
    NativeCopy text;
    // Conversions run left to right and stop at the first failure, so nothing is converted after
    // an exception and no lease is taken.
    if (!groupText.FromString(env, group) || !classText.FromString(env, className) ||
        !text.FromString(env, data)) {
        return MakeReply(env, 0, 0);
    }
    int SID = 0;
    const int rc = OnApi(id, [&](CMirelApi* api) {
        // As in the other text calls, the NUL is part of the length sent.
        return (api->*slot)(&SID, groupText.data(), classText.data(), MIRELAPI_ASCII, text.data(),
                            text.size() + 1, tag);
    });
    return MakeReply(env, rc, SID);
}

// Binary counterpart of SubscribeBusText: the data type is translated and size is passed without a
// NUL.
jobject SubscribeBusBytes(JNIEnv* env, BusSlot slot, jint id, jstring group, jstring className, jint dataType,
                          jbyteArray data, jint size, jint tag) {
    NativeCopy groupText;
    NativeCopy classText;
    NativeCopy bytes;
    if (!groupText.FromString(env, group) || !classText.FromString(env, className) ||
        !bytes.FromBytes(env, data, size)) {
        return MakeReply(env, 0, 0);
    }
    const int type = NativeDataType(dataType);
    int SID = 0;
    const int rc = OnApi(id, [&](CMirelApi* api) {
        return (api->*slot)(&SID, groupText.data(), classText.data(), type, bytes.data(), size, tag);
    });
    return MakeReply(env, rc, SID);
}

}  // namespace

extern "C" {

// The folders are gathered in a local list and handed over only after the whole array was read, so
// an early return leaves the earlier setting as it was.
JNIEXPORT void JNICALL Java_com_ostra_mirel_api_JMirelApi_setDllPath(JNIEnv* env, jclass,
                                                                     jobjectArray folders) try {
    std::vector<std::string> list;
    // A null array counts as empty, and SetLibraryFolders is then called with an empty list.
    const jsize count = folders != nullptr ? env->GetArrayLength(folders) : 0;
    for (jsize i = 0; i < count; ++i) {
        // The reference is released on each pass, so a long array doesn't pile up local
        // references.
        LocalRef<jstring> folder(env, static_cast<jstring>(env->GetObjectArrayElement(folders, i)));
        NativeCopy text;
        // Tested before the null check below, because a failed element read also gives null and
        // would otherwise pass for a null entry.
        if (env->ExceptionCheck()) {
            return;
        }
        if (folder.get() == nullptr) {
            continue;  // null entries are skipped
        }
        if (!text.FromString(env, folder.get())) {
            return;  // an exception is pending
        }
        // Built from pointer and length, so the NUL that FromString adds stays out of the string.
        list.emplace_back(text.data(), static_cast<size_t>(text.size()));
    }
    mirelapijni::SetLibraryFolders(std::move(list));
} catch (...) {
    // nothing changes
}

// Gives null when the library isn't loaded, when it refuses the request or when the String can't
// be made.
JNIEXPORT jstring JNICALL Java_com_ostra_mirel_api_JMirelApi_getVersion(JNIEnv* env, jclass) try {
    const Loaded& loaded = Load(env);
    if (!loaded.ok) {
        return nullptr;
    }
    char version[50] = {};
    char date[50] = {};
    char time[50] = {};
    // One size is passed for all three buffers, so they must stay equally large.
    if (loaded.entry.getVersion(version, date, time, sizeof version) != 1) {
        return nullptr;
    }
    // Version "2.1", time "10:30" and date "May 5" give "2.1(10:30)May 5". The arguments arrive in
    // the order version, date, time, but the text puts the time first.
    const std::string text = std::string(version) + "(" + time + ")" + date;
    return mirelapijni::ToJavaString(env, loaded.stringClass, text.c_str(), text.size());
} catch (...) {
    // The handler belongs to the whole function: locals are already destroyed here, and only
    // parameters such as env can still be used.
    return nullptr;
}

// Returns the pool number in a JMirelReply. If loading failed, the library isn't called and rc 0
// makes a failed reply with value 0.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_createThreadPool(JNIEnv* env, jclass,
                                                                              jint size) try {
    const Loaded& loaded = Load(env);
    int pool = 0;
    const int rc = loaded.ok ? loaded.entry.createThreadPool(size, &pool) : 0;
    return MakeReply(env, rc, pool);
} catch (...) {
    // If loading or the call left a Java exception pending, MakeReply gives null and that
    // exception reaches Java.
    return MakeReply(env, 0, 0);
}

JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_destroyThreadPool(JNIEnv* env, jclass,
                                                                            jint pool) try {
    const Loaded& loaded = Load(env);
    // The entry points are used only after loaded.ok was checked; otherwise 0 stands in for the
    // result and becomes the failed value.
    return ToReply(loaded.ok ? loaded.entry.destroyThreadPool(pool) : 0);
} catch (...) {
    return Failed();
}

JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_setTraceListener(JNIEnv*, jclass, jobject) {
    return 0;
}

// The Java level is translated first; one that matches no known constant is passed on as 4, the
// most detailed.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_setTraceLevel(JNIEnv* env, jclass, jint level) try {
    const Loaded& loaded = Load(env);
    if (!loaded.ok) {
        return Failed();
    }
    return ToReply(loaded.entry.setTraceLevel(mirelapijni::TraceLevelToNative(loaded.java, level)));
} catch (...) {
    return Failed();
}

// Creates the adapter, then the API object that calls it, then the registry entry, and returns the
// entry's id. A failure at any step undoes the earlier ones and ends in an exception.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_createApi(JNIEnv* env, jclass, jint pool,
                                                                    jobject listener) try {
    const Loaded& loaded = Load(env);
    // Loading comes first, so an exception it leaves pending is the one that Java sees.
    if (!loaded.ok || listener == nullptr) {
        return ThrowFromNative(env);
    }
    // The unique_ptr owns the adapter until registration succeeds, so each return before that
    // frees it and its global references.
    auto adapter = std::make_unique<mirelapijni::MirelApiEventManagerInstance>(env, listener, loaded);
    if (!adapter->Valid()) {
        return ThrowFromNative(env);
    }
    CMirelApi* api = nullptr;
    // The library gets a plain pointer and may call the adapter from now on. Both the result 1 and
    // a non-null object are required.
    if (loaded.entry.createApi(pool, adapter.get(), &api) != 1 || api == nullptr) {
        return ThrowFromNative(env);
    }
    const int id = mirelapijni::RegisterApi(api, adapter.get());
    if (id < 0) {
        // The API object must go first: the adapter is freed only when this function returns, so
        // callbacks made during destruction still find it.
        loaded.entry.destroyApi(api);
        return ThrowFromNative(env);
    }
    // Without this the adapter would be deleted on return while the API object still calls it;
    // from now on destroyApi deletes it.
    adapter.release();  // owned by the registry entry from here on
    return id;
} catch (...) {
    return ThrowFromNative(env);
}

JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_destroyApi(JNIEnv*, jclass, jint id) try {
    // Taking the entry out comes before everything else. The unique_ptr frees the entry itself at
    // the end, but not the adapter or the API object it points to.
    std::unique_ptr<mirelapijni::ApiEntry> entry(mirelapijni::UnregisterApi(id));
    if (entry == nullptr) {
        return Failed();
    }
    // Has to finish before destroyApi, because calls made through OnApi use the same API pointer
    // under their leases.
    mirelapijni::WaitIdle(*entry);
    // The adapter outlives every callback the library makes while it
    // destroys the object.
    const int rc = Current().entry.destroyApi(entry->api);
    // Deleted whatever rc says, and only now, since the library may call it up to the end of
    // destroyApi.
    delete entry->adapter;
    return ToReply(rc);
} catch (...) {
    return Failed();
}

// The address copy lives until the call has returned; port and tag pass through unchanged.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_connectService(JNIEnv* env, jclass, jint id,
                                                                         jstring ip, jint port,
                                                                         jint tag) try {
    NativeCopy address;
    if (!address.FromString(env, ip)) {
        return Failed();
    }
    return ToReply(OnApi(id, [&](CMirelApi* api) { return api->connectService(address.data(), port, tag); }));
} catch (...) {
    return Failed();
}

// Needs all four texts: a null context, user or password is refused just like a null address, and
// the library isn't called.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_connectGateway(JNIEnv* env, jclass, jint id,
                                                                         jstring ip, jint port,
                                                                         jstring context, jstring user,
                                                                         jstring password, jint tag) try {
    NativeCopy address;
    NativeCopy contextText;
    NativeCopy userText;
    // Being a local, it is wiped on each way out, including a failed conversion after it was
    // filled and an exception that unwinds the function.
    NativeCopy secret(true);  // wiped when freed
    // The password is converted last, so it is not copied at all when one of the other texts is
    // refused.
    if (!address.FromString(env, ip) || !contextText.FromString(env, context) ||
        !userText.FromString(env, user) || !secret.FromString(env, password)) {
        return Failed();
    }
    return ToReply(OnApi(id, [&](CMirelApi* api) {
        return api->connectGateway(address.data(), port, contextText.data(), userText.data(), secret.data(),
                                   tag);
    }));
} catch (...) {
    return Failed();
}

// Two application ids are passed on in the order myAppId, appId. Both are ints, so a swap would
// compile unnoticed.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_connectBus(JNIEnv* env, jclass, jint id, jstring ip,
                                                                     jint port, jint myAppId, jint appId,
                                                                     jint tag) try {
    NativeCopy address;
    if (!address.FromString(env, ip)) {
        return Failed();
    }
    return ToReply(OnApi(
        id, [&](CMirelApi* api) { return api->connectBus(address.data(), port, myAppId, appId, tag); }));
} catch (...) {
    return Failed();
}

// Doesn't call Load: an API object is registered only by createApi, which has loaded the library
// by then. An unknown id gives the failed value.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_disconnect(JNIEnv*, jclass, jint id) try {
    return ToReply(OnApi(id, [](CMirelApi* api) { return api->disconnect(); }));
} catch (...) {
    return Failed();
}

// The library writes the new transaction's number to TID, which Java gets in the JMirelReply. It
// starts at 0 and is reported as 0 on failure.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_createTransaction(JNIEnv* env, jclass, jint id,
                                                                               jint tag) try {
    int TID = 0;
    const int rc = OnApi(id, [&](CMirelApi* api) { return api->createTransaction(&TID, tag); });
    return MakeReply(env, rc, TID);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// The caller supplies the TID here, unlike createTransaction, so there is no out-value and a plain
// reply value is enough.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_createGatewayTransaction(JNIEnv*, jclass, jint id,
                                                                                   jint TID, jint tag) try {
    return ToReply(OnApi(id, [&](CMirelApi* api) { return api->createGatewayTransaction(TID, tag); }));
} catch (...) {
    return Failed();
}

// Nothing here checks the TID; the library's answer decides between the ok and failed values.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_destroyTransaction(JNIEnv*, jclass, jint id,
                                                                             jint TID) try {
    return ToReply(OnApi(id, [&](CMirelApi* api) { return api->destroyTransaction(TID); }));
} catch (...) {
    return Failed();
}

// Sends text under an existing TID. A null class name or null data is refused before the library
// is called, while empty data is sent as a single NUL.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_submit(JNIEnv* env, jclass, jint id, jint TID,
                                                                 jstring className, jstring data) try {
    NativeCopy classText;
    NativeCopy text;
    if (!classText.FromString(env, className) || !text.FromString(env, data)) {
        return Failed();
    }
    // Text travels with its NUL.
    return ToReply(OnApi(id, [&](CMirelApi* api) {
        return api->submit(TID, classText.data(), MIRELAPI_ASCII, text.data(), text.size() + 1);
    }));
} catch (...) {
    return Failed();
}

// Binary form of submit, also used with a data type of the caller's choice. ASCII data sent this
// way gets no NUL added to its length.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_submitEx(JNIEnv* env, jclass, jint id, jint TID,
                                                                   jstring className, jint dataType,
                                                                   jbyteArray data, jint size) try {
    NativeCopy classText;
    NativeCopy bytes;
    // A size larger than the array gives the failed value without a Java exception.
    if (!classText.FromString(env, className) || !bytes.FromBytes(env, data, size)) {
        return Failed();
    }
    const int type = NativeDataType(dataType);
    return ToReply(OnApi(
        id, [&](CMirelApi* api) { return api->submit(TID, classText.data(), type, bytes.data(), size); }));
} catch (...) {
    return Failed();
}

// Runs the shared text path with the library's subscribe; the value in the reply is the new SID
// when the reply is ok.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_subscribe(JNIEnv* env, jclass, jint id,
                                                                       jstring className, jstring data,
                                                                       jint tag) try {
    return IdCallText(env, &CMirelApi::subscribe, id, className, data, tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// Same library method as subscribe, but with the caller's data type and byte count instead of
// ASCII and a counted NUL.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_subscribeEx(JNIEnv* env, jclass, jint id,
                                                                         jstring className, jint dataType,
                                                                         jbyteArray data, jint size,
                                                                         jint tag) try {
    return IdCallBytes(env, &CMirelApi::subscribe, id, className, dataType, data, size, tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// The unnamed jint must stay in the list, because the JVM passes arguments by position and tag
// would otherwise receive its value.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_subscribeBus(JNIEnv* env, jclass, jint id,
                                                                          jstring group, jstring className,
                                                                          jstring data, jint, jint tag) try {
    return SubscribeBusText(env, &CMirelApi::subscribeBus, id, group, className, data, tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// Has no unused argument, unlike the text form: size is the byte count and is checked against the
// array.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_subscribeBusBinary(
    JNIEnv* env, jclass, jint id, jstring group, jstring className, jint dataType, jbyteArray data, jint size,
    jint tag) try {
    return SubscribeBusBytes(env, &CMirelApi::subscribeBus, id, group, className, dataType, data, size, tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// Differs from subscribeBus only in the library method it selects; the unnamed jint is ignored
// here as well.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_subscribeBusEx(JNIEnv* env, jclass, jint id,
                                                                            jstring group, jstring className,
                                                                            jstring data, jint,
                                                                            jint tag) try {
    return SubscribeBusText(env, &CMirelApi::subscribeBusEx, id, group, className, data, tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// Follows the same path as subscribeBusBinary with subscribeBusEx as the target, so changes to the
// shared helper affect both.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_subscribeBusExBinary(
    JNIEnv* env, jclass, jint id, jstring group, jstring className, jint dataType, jbyteArray data, jint size,
    jint tag) try {
    return SubscribeBusBytes(env, &CMirelApi::subscribeBusEx, id, group, className, dataType, data, size,
                             tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// Takes the SID that a successful subscribe reply carried. It makes no JNI call and so needs no
// conversion check.
JNIEXPORT jint JNICALL Java_com_ostra_mirel_api_JMirelApi_unsubscribe(JNIEnv*, jclass, jint id,
                                                                      jint SID) try {
    return ToReply(OnApi(id, [&](CMirelApi* api) { return api->unsubscribe(SID); }));
} catch (...) {
    return Failed();
}

// Shares IdCallText with subscribe; the reply's value is the inquiry's id, under which the answers
// arrive.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_inquire(JNIEnv* env, jclass, jint id,
                                                                     jstring className, jstring data,
                                                                     jint tag) try {
    return IdCallText(env, &CMirelApi::inquire, id, className, data, tag);
} catch (...) {
    return MakeReply(env, 0, 0);
}

// Binary inquiry through IdCallBytes: a negative size, or one beyond the array, gives a failed
// reply without a library call.
JNIEXPORT jobject JNICALL Java_com_ostra_mirel_api_JMirelApi_inquireEx(JNIEnv* env, jclass, jint id,
                                                                       jstring className, jint dataType,
                                                                       jbyteArray data, jint size,
                                                                       jint tag) try {
    return IdCallBytes(env, &CMirelApi::inquire, id, className, dataType, data, size, tag);
} catch (...) {
    // Also reached when the library call itself throws; the lease and the copies have been
    // released by then.
    return MakeReply(env, 0, 0);
}

}  // extern "C"
