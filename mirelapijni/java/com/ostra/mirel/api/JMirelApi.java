package com.ostra.mirel.api;

/**
 * The natives of the Java bridge (the library "MirelApiJNI", which the
 * application loads itself, e.g. with System.loadLibrary).
 *
 * <p>Call setDllPath first: the first native that needs the messaging library
 * loads it once from those folders (absolute folders only) and keeps it for
 * the life of the process. API objects are known by ids from createApi,
 * handed out from 0 and never reused. Replies are the values of
 * {@link JMirelConstants}. A null String or array, a size below 0 or beyond
 * the array gives the native's failure form without any call. Any thread may
 * call any native, also from inside a callback.
 */
public final class JMirelApi {
    private JMirelApi() {}

    public static native void setDllPath(String[] folders);

    /** "version(time)date" of the messaging library, or null when it is not loaded. */
    public static native String getVersion();

    public static native JMirelReply createThreadPool(int size);

    public static native int destroyThreadPool(int pool);

    /** Returns 0 and changes nothing: the bridge installs no trace function. */
    public static native int setTraceListener(Object listener);

    public static native int setTraceLevel(int level);

    /** The new API id; on failure throws java.lang.Exception and returns -1. */
    public static native int createApi(int pool, Object listener) throws Exception;

    public static native int destroyApi(int api);

    public static native int connectService(int api, String ip, int port, int tag);

    public static native int connectGateway(int api, String ip, int port, String context, String user,
            String password, int tag);

    public static native int connectBus(int api, String ip, int port, int myAppId, int appId, int tag);

    public static native int disconnect(int api);

    public static native JMirelReply createTransaction(int api, int tag);

    public static native int createGatewayTransaction(int api, int TID, int tag);

    public static native int destroyTransaction(int api, int TID);

    public static native int submit(int api, int TID, String className, String data);

    public static native int submitEx(int api, int TID, String className, int dataType, byte[] data, int size);

    public static native JMirelReply subscribe(int api, String className, String data, int tag);

    public static native JMirelReply subscribeEx(int api, String className, int dataType, byte[] data, int size,
            int tag);

    public static native JMirelReply subscribeBus(int api, String group, String className, String data,
            int unused, int tag);

    public static native JMirelReply subscribeBusBinary(int api, String group, String className, int dataType,
            byte[] data, int size, int tag);

    public static native JMirelReply subscribeBusEx(int api, String group, String className, String data,
            int unused, int tag);

    public static native JMirelReply subscribeBusExBinary(int api, String group, String className,
            int dataType, byte[] data, int size, int tag);

    public static native int unsubscribe(int api, int SID);

    public static native JMirelReply inquire(int api, String className, String data, int tag);

    public static native JMirelReply inquireEx(int api, String className, int dataType, byte[] data, int size,
            int tag);
}
