// Conversions between Java values and the messaging library's: the mappings
// of replies, statuses, chains, data types and trace levels to and from the
// Java values of JMirelConstants, native copies of Java Strings and byte
// arrays, and Java Strings, byte arrays and data objects made from native
// texts and data.
//
// Every function here makes JNI calls only while no Java exception is
// pending, and reports a conversion that raised one (it is left pending for
// the caller) or that was refused (a null argument, a size below 0 or beyond
// the array) by its result, so that a native returns its failure form without
// calling into the library.
#pragma once

#include <jni.h>

#include <cstddef>
#include <memory>

namespace mirelapijni {

// The Java values of the library's codes, in the order the loader reads them
// from JMirelConstants. They hold the native codes until the loader has read
// the Java ones.
struct JavaConstants {
    int ok = 1;
    int failed = 0;
    int statusCrash = 0;
    int statusDown = 1;
    int statusReady = 2;
    int statusWarning = 3;
    int statusUp = 4;
    int chainBroken = 0;
    int chainNoData = 1;
    int chainEnd = 2;
    int chainContinue = 3;
    int traceOff = 0;
    int traceError = 1;
    int traceInfo = 2;
    int traceDebug = 3;
    int traceDetailed = 4;
    int ascii = 0;
    int binary = 1;
};

// The JMirelConstants fields, in the order the loader reads them.
struct JavaConstantField {
    const char* name;
    int JavaConstants::*member;
};
inline constexpr JavaConstantField kConstantFields[] = {
    {"MIRELAPI_OK", &JavaConstants::ok},
    {"MIRELAPI_FAILED", &JavaConstants::failed},
    {"MIRELAPI_STATUS_CRASH", &JavaConstants::statusCrash},
    {"MIRELAPI_STATUS_DOWN", &JavaConstants::statusDown},
    {"MIRELAPI_STATUS_READY", &JavaConstants::statusReady},
    {"MIRELAPI_STATUS_WARNING", &JavaConstants::statusWarning},
    {"MIRELAPI_STATUS_UP", &JavaConstants::statusUp},
    {"MIRELAPI_CHAIN_BROKEN", &JavaConstants::chainBroken},
    {"MIRELAPI_CHAIN_NO_DATA", &JavaConstants::chainNoData},
    {"MIRELAPI_CHAIN_END", &JavaConstants::chainEnd},
    {"MIRELAPI_CHAIN_CONTINUE", &JavaConstants::chainContinue},
    {"MIRELAPI_TRACE_OFF", &JavaConstants::traceOff},
    {"MIRELAPI_TRACE_ERROR", &JavaConstants::traceError},
    {"MIRELAPI_TRACE_INFO", &JavaConstants::traceInfo},
    {"MIRELAPI_TRACE_DEBUG", &JavaConstants::traceDebug},
    {"MIRELAPI_TRACE_DETAILED", &JavaConstants::traceDetailed},
    {"MIRELAPI_ASCII", &JavaConstants::ascii},
    {"MIRELAPI_BINARY", &JavaConstants::binary},
};

// Value mappings; native codes on one side, the given Java values on the other.
int ReplyToJava(const JavaConstants& java, int native);
int StatusToJava(const JavaConstants& java, int native);
int ChainToJava(const JavaConstants& java, int native);
int DataTypeToJava(const JavaConstants& java, int native);
int DataTypeToNative(const JavaConstants& java, int javaType);
int TraceLevelToNative(const JavaConstants& java, int javaLevel);

// A native copy of a Java String's bytes (its default character set) with a
// NUL after them, or of the first bytes of a byte array. A secret copy is
// wiped before it is freed.
class NativeCopy {
public:
    NativeCopy() = default;
    explicit NativeCopy(bool secret) : m_secret(secret) {}
    ~NativeCopy() { Release(); }
    NativeCopy(const NativeCopy&) = delete;
    NativeCopy& operator=(const NativeCopy&) = delete;

    // The text (NUL-terminated) or the bytes; null for a null array of size 0.
    const char* data() const { return m_bytes.get(); }
    // The byte count, without the NUL of a text.
    int size() const { return static_cast<int>(m_size); }

    // False, without a copy, when the String is null, the conversion raised
    // a Java exception (left pending) or the copy cannot be allocated. A
    // String whose bytes Java cannot give becomes an empty text.
    bool FromString(JNIEnv* env, jstring text);
    // False when size is below 0 or beyond the array, the array is null and
    // size above 0, or the copy cannot be allocated; a null array of size 0
    // gives no data.
    bool FromBytes(JNIEnv* env, jbyteArray array, jint size);

private:
    bool Allocate(size_t size);
    void Release();

    std::unique_ptr<char[]> m_bytes;
    size_t m_size = 0;
    bool m_secret = false;
};

// A local reference deleted at the end of the scope.
template <class T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : m_env(env), m_ref(ref) {}
    ~LocalRef() {
        if (m_ref != nullptr) {
            m_env->DeleteLocalRef(m_ref);
        }
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    T get() const { return m_ref; }

private:
    JNIEnv* m_env;
    T m_ref;
};

// A Java String made from a native text (null stays null) through the
// String(byte[]) constructor of the given String class, or null when it
// cannot be made; a Java exception raised meanwhile is cleared.
jstring ToJavaString(JNIEnv* env, jclass stringClass, const char* text);
jstring ToJavaString(JNIEnv* env, jclass stringClass, const char* text, size_t length);
// A byte[] of exactly length bytes (null data stays null), or null when it
// cannot be made; a Java exception raised meanwhile is cleared.
jbyteArray ToJavaBytes(JNIEnv* env, const char* data, int length);
// The data object of a callback: for ASCII data a String of the text up to
// its NUL and never beyond bytes, for binary data a byte[] of bytes.
jobject ToJavaData(JNIEnv* env, jclass stringClass, int nativeDataType, const char* data, int bytes);

}  // namespace mirelapijni
