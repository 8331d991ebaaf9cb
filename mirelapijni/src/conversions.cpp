/*
 * Translates codes, texts and byte data between the Java side and the native library. Code
 * mappings read the caller's JavaConstants and fall back to a default for values they don't know.
 * Java input goes through NativeCopy, which first drops any earlier copy, then sizes its buffer
 * and fills it with a NUL after the last byte. Native output goes through ToJavaData, which picks
 * ToJavaString or ToJavaBytes; the string form is itself built from a byte array. Copying in
 * leaves a raised Java exception pending, while building Java objects clears it and returns null.
 */
#include "conversions.h"

#include <string.h>

#include <atomic>
#include <cstring>
#include <new>

namespace mirelapijni {

// Only 1 counts as success, so 0, a negative code or 2 all give the Java failed value.
int ReplyToJava(const JavaConstants& java, int native) {
    return native == 1 ? java.ok : java.failed;
}

namespace {

// The Java value of native codes 0 to count - 1, and of every other code.
template <size_t count>
int MapToJava(const int (&values)[count], int otherwise, int native) {
    // The lower bound matters as much as the upper one: with four values, 2 gives values[2], while
    // 4 and -1 both give otherwise instead of reading outside the array.
    return native >= 0 && native < static_cast<int>(count) ? values[native] : otherwise;
}

}  // namespace

// The array position is the native code, so the order must not change: 2 gives statusReady. Code 4
// and every unknown code give statusUp.
int StatusToJava(const JavaConstants& java, int native) {
    const int values[] = {java.statusCrash, java.statusDown, java.statusReady, java.statusWarning};
    return MapToJava(values, java.statusUp, native);
}

// Code 2 gives chainEnd; 3, a negative code or anything larger gives chainContinue.
int ChainToJava(const JavaConstants& java, int native) {
    const int values[] = {java.chainBroken, java.chainNoData, java.chainEnd};
    return MapToJava(values, java.chainContinue, native);
}

int DataTypeToJava(const JavaConstants& java, int native) {
    return native == 0 ? java.ascii : java.binary;
}

// Anything but the Java ASCII value becomes 1, so an unknown type is handled as binary.
int DataTypeToNative(const JavaConstants& java, int javaType) {
    return javaType == java.ascii ? 0 : 1;
}

int TraceLevelToNative(const JavaConstants& java, int javaLevel) {
    // Checked in this order, so equal Java values resolve to the lower level.
    const int levels[] = {java.traceOff, java.traceError, java.traceInfo, java.traceDebug};
    for (int native = 0; native < 4; ++native) {
        if (javaLevel == levels[native]) {
            return native;
        }
    }
    // No match means the most detailed level, 4, which covers traceDetailed and also any value
    // Java made up.
    return 4;
}

namespace {

// String.getBytes(); java.lang.String is never unloaded, so its method id
// stays valid for the life of the process.
jmethodID GetBytesMethod(JNIEnv* env, jstring text) {
    static std::atomic<jmethodID> cached{nullptr};
    // Threads that find null at the same time each look the id up and store the same value, so no
    // lock is needed.
    jmethodID method = cached.load(std::memory_order_acquire);
    if (method == nullptr) {
        LocalRef<jclass> stringClass(env, env->GetObjectClass(text));
        method = env->GetMethodID(stringClass.get(), "getBytes", "()[B");
        // A failed lookup is not stored; the next call tries again.
        if (method != nullptr) {
            cached.store(method, std::memory_order_release);
        }
    }
    return method;
}

}  // namespace

void NativeCopy::Release() {
    if (m_bytes != nullptr && m_secret) {
        // The wipe covers the NUL too and must come before reset, while the buffer is still owned.
        // A plain memset just before a free could be optimized away.
        explicit_bzero(m_bytes.get(), m_size + 1);
    }
    m_bytes.reset();
    m_size = 0;
}

bool NativeCopy::Allocate(size_t size) {
    // One extra byte holds the NUL, so size 0 still gets a real buffer. Without nothrow a failed
    // allocation would throw instead of giving false. The old buffer is freed here unwiped, which
    // is why callers run Release first.
    m_bytes.reset(new (std::nothrow) char[size + 1]);
    m_size = m_bytes != nullptr ? size : 0;
    return m_bytes != nullptr;
}

bool NativeCopy::FromString(JNIEnv* env, jstring text) {
    // Dropping the old copy first means that no failure below can leave earlier text behind.
    Release();
    if (text == nullptr) {
        return false;
    }
    const jmethodID getBytes = GetBytesMethod(env, text);
    if (getBytes == nullptr) {
        return false;  // NoSuchMethodError pending
    }
    LocalRef<jbyteArray> bytes(env, static_cast<jbyteArray>(env->CallObjectMethod(text, getBytes)));
    if (env->ExceptionCheck()) {
        return false;
    }
    const jsize length = bytes.get() != nullptr ? env->GetArrayLength(bytes.get()) : 0;
    if (!Allocate(static_cast<size_t>(length))) {
        return false;
    }
    if (length > 0) {
        env->GetByteArrayRegion(bytes.get(), 0, length, reinterpret_cast<jbyte*>(m_bytes.get()));
        if (m_secret) {
            // The Java copy is garbage from here on; leave no readable secret in it.
            const std::unique_ptr<jbyte[]> zeros(new (std::nothrow) jbyte[static_cast<size_t>(length)]());
            if (zeros != nullptr) {
                env->SetByteArrayRegion(bytes.get(), 0, length, zeros.get());
            }
        }
    }
    m_bytes[m_size] = '\0';
    return !env->ExceptionCheck();
}

bool NativeCopy::FromBytes(JNIEnv* env, jbyteArray array, jint size) {
    Release();
    if (size < 0) {
        return false;
    }
    // Size 0 succeeds with data() null and size() 0; a larger size has nothing to copy from.
    if (array == nullptr) {
        return size == 0;
    }
    // Checked before the copy, since GetByteArrayRegion would raise an exception for a range
    // beyond the array.
    if (size > env->GetArrayLength(array)) {
        return false;
    }
    if (!Allocate(static_cast<size_t>(size))) {
        return false;
    }
    env->GetByteArrayRegion(array, 0, size, reinterpret_cast<jbyte*>(m_bytes.get()));
    m_bytes[m_size] = '\0';
    return !env->ExceptionCheck();
}

jstring ToJavaString(JNIEnv* env, jclass stringClass, const char* text) {
    return text == nullptr ? nullptr : ToJavaString(env, stringClass, text, std::strlen(text));
}

jstring ToJavaString(JNIEnv* env, jclass stringClass, const char* text, size_t length) {
    if (text == nullptr || stringClass == nullptr) {
        return nullptr;
    }
    // Room for the byte array and for the String made from it.
    if (env->EnsureLocalCapacity(2) != JNI_OK) {
        env->ExceptionClear();
        return nullptr;
    }
    LocalRef<jbyteArray> bytes(env, ToJavaBytes(env, text, static_cast<int>(length)));
    if (bytes.get() == nullptr) {
        return nullptr;
    }
    // The id belongs to the class given on the first successful call, so later calls must pass the
    // same String class.
    static std::atomic<jmethodID> cached{nullptr};
    jmethodID constructor = cached.load(std::memory_order_acquire);
    if (constructor == nullptr) {
        constructor = env->GetMethodID(stringClass, "<init>", "([B)V");
        if (constructor == nullptr) {
            env->ExceptionClear();
            return nullptr;
        }
        cached.store(constructor, std::memory_order_release);
    }
    jstring result = static_cast<jstring>(env->NewObject(stringClass, constructor, bytes.get()));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    return result;
}

jbyteArray ToJavaBytes(JNIEnv* env, const char* data, int length) {
    if (data == nullptr || length < 0) {
        return nullptr;
    }
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(data));
    return array;
}

jobject ToJavaData(JNIEnv* env, jclass stringClass, int nativeDataType, const char* data, int bytes) {
    if (data == nullptr) {
        return nullptr;
    }
    // A negative count becomes 0, giving an empty String or array rather than null.
    const int count = bytes > 0 ? bytes : 0;
    if (nativeDataType == 0) {
        // strnlen stops at the NUL or at count: with count 10, "AB" followed by a NUL gives 2, and
        // ten bytes without a NUL give 10.
        return ToJavaString(env, stringClass, data, strnlen(data, static_cast<size_t>(count)));
    }
    return ToJavaBytes(env, data, count);
}

}  // namespace mirelapijni
