package com.ostra.mirel.api;

/**
 * Java values that differ from every native code, for the values test: put
 * before mirelapi.jar on the class path, this class is the one the bridge
 * reads.
 */
public final class JMirelConstants {
    private JMirelConstants() {}

    public static final int MIRELAPI_OK = 101;
    public static final int MIRELAPI_FAILED = 100;
    public static final int MIRELAPI_STATUS_CRASH = 200;
    public static final int MIRELAPI_STATUS_DOWN = 201;
    public static final int MIRELAPI_STATUS_READY = 202;
    public static final int MIRELAPI_STATUS_WARNING = 203;
    public static final int MIRELAPI_STATUS_UP = 204;
    public static final int MIRELAPI_CHAIN_BROKEN = 300;
    public static final int MIRELAPI_CHAIN_NO_DATA = 301;
    public static final int MIRELAPI_CHAIN_END = 302;
    public static final int MIRELAPI_CHAIN_CONTINUE = 303;
    public static final int MIRELAPI_TRACE_OFF = 400;
    public static final int MIRELAPI_TRACE_ERROR = 401;
    public static final int MIRELAPI_TRACE_INFO = 402;
    public static final int MIRELAPI_TRACE_DEBUG = 403;
    public static final int MIRELAPI_TRACE_DETAILED = 404;
    public static final int MIRELAPI_ASCII = 500;
    public static final int MIRELAPI_BINARY = 501;
}
