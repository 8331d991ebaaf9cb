package com.ostra.mirel.api;

/** The result of a native that hands back an identifier: the reply and the value. */
public final class JMirelReply {
    /** {@link JMirelConstants#MIRELAPI_OK} or {@link JMirelConstants#MIRELAPI_FAILED}. */
    public final int reply;
    /** The pool id, TID, SID or inquiry id; 0 when the reply is not OK. */
    public final int value;

    public JMirelReply(int reply, int value) {
        this.reply = reply;
        this.value = value;
    }
}
