package com.ostra.mirel.api;

/**
 * The callbacks of a client API object, as the bridge calls them. The bridge
 * looks each method up by name and signature on the listener's class, so a
 * listener that does not implement this interface may leave out the methods
 * it does not want.
 *
 * <p>Callbacks run on the messaging library's threads (and, after a failed
 * send, on the Java thread that sent), several at a time: a listener must be
 * safe for that. An exception thrown by a callback is cleared and goes no
 * further. The data object is a String for ASCII data and a byte[] for binary
 * data; codes are the values of {@link JMirelConstants}.
 */
public interface JMirelListener {
    void onConnectionStatus(int status, int tag);

    void onServiceOperationalStatus(int status, int appID, String market, String member, int tag);

    void onGatewayContextStatus(int status, int tag);

    void onSubmitResponse(int TID, int reply, int dataType, Object data, int replyCode, String marketReplyCode,
            String spec, int tag);

    void onSubscribeResponse(int SID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag);

    void onSubscribeData(int SID, String className, int dataType, Object data, int tag);

    void onUnsubscribeResponse(int SID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag);

    void onInquireResponse(int ID, int reply, int dataType, Object data, int replyCode, String marketReplyCode,
            String spec, int tag);

    void onInquireData(int ID, String className, int dataType, Object data, int chain, int tag);

    void onSubscriptionStatus(int SID, int status, int tag);

    void onTransactionStatus(int TID, int status, int tag);

    void onServiceConnectionStatus(int status, int tag);
}
