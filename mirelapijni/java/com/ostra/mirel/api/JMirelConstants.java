package com.ostra.mirel.api;

/**
 * The values Java uses for the library's codes. The bridge reads these 18
 * fields once, when it loads the messaging library, and maps every reply,
 * status, chain, data type and trace level between them and the native codes.
 */
public final class JMirelConstants {
    private JMirelConstants() {}

    public static final int MIRELAPI_OK = 1;
    public static final int MIRELAPI_FAILED = 0;
    public static final int MIRELAPI_STATUS_CRASH = 0;
    public static final int MIRELAPI_STATUS_DOWN = 1;
    public static final int MIRELAPI_STATUS_READY = 2;
    public static final int MIRELAPI_STATUS_WARNING = 3;
    public static final int MIRELAPI_STATUS_UP = 4;
    public static final int MIRELAPI_CHAIN_BROKEN = 0;
    public static final int MIRELAPI_CHAIN_NO_DATA = 1;
    public static final int MIRELAPI_CHAIN_END = 2;
    public static final int MIRELAPI_CHAIN_CONTINUE = 3;
    public static final int MIRELAPI_TRACE_OFF = 0;
    public static final int MIRELAPI_TRACE_ERROR = 1;
    public static final int MIRELAPI_TRACE_INFO = 2;
    public static final int MIRELAPI_TRACE_DEBUG = 3;
    public static final int MIRELAPI_TRACE_DETAILED = 4;
    public static final int MIRELAPI_ASCII = 0;
    public static final int MIRELAPI_BINARY = 1;
}
