// The settings of the library, read once from "MirelApi.cfg" during the
// library's initialisation and read-only afterwards.
//
// The file holds one common block and any number of application blocks:
//
//     // comments run from "//" to the end of the line
//     begin_common_configuration
//     udp_IP = 239.1.1.1
//     udp_port = 5000
//     tcp_rerequest_port = 5001
//     mirelapi_keep_alive_period_ms = 10000
//     end_common_configuration
//     begin_application_configuration 7
//     udp_IP = 239.1.1.7
//     udp_port = 5007
//     tcp_rerequest_port = 5008
//     is_compression_enabled = 1
//     end_application_configuration
//
// Errors in the file are traced with their line and never stop the reading;
// values stored before a failure stay stored. The load succeeds only when the
// common block names the UDP IP, the UDP port and the TCP re-request port.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kordo/locks.h"

// The bus channel of one application.
class CMirelApiApplicationConfig {
public:
    explicit CMirelApiApplicationConfig(int appID) : m_appID(appID) {}
    virtual ~CMirelApiApplicationConfig() = default;

    int m_appID;
    std::string m_udpIP;  // empty: not set
    int m_udpPort = 0;
    int m_tcpRerequestPort = 0;
    bool m_compressionEnabled = false;
};

class CMirelApiConfiguration {
public:
    // The file's name and folder below "ORVANTA_INSTALLATION_PATH".
    static constexpr const char* FILE_NAME = "MirelApi.cfg";
    static constexpr const char* FOLDER = "commonfiles/config";
    // Lines are cut to this many characters, block names and values to 1023.
    static constexpr size_t MAX_LINE_CHARS = 10239;
    static constexpr size_t MAX_VALUE_CHARS = 1023;
    // Longest TCP frame a client accepts unless "mirelapi_max_frame_bytes"
    // says otherwise.
    static constexpr int DEFAULT_MAX_FRAME_BYTES = 64 * 1024 * 1024;
    static constexpr int DEFAULT_BUS_MAX_INQUIRIES_PER_REQUESTER = 1000;

    CMirelApiConfiguration() = default;
    virtual ~CMirelApiConfiguration() = default;
    CMirelApiConfiguration(const CMirelApiConfiguration&) = delete;
    CMirelApiConfiguration& operator=(const CMirelApiConfiguration&) = delete;

    // Reads the file once: after a successful load it returns true at once.
    bool load(const char* path);

    // The texts stay valid as long as this object: nothing changes them after
    // the load.
    bool getCommonUDPChannel(const char** IP, int* port, int* tcpRerequestPort) const;
    bool getApplicationUDPChannel(int appID, const char** IP, int* port, int* tcpRerequestPort) const;
    bool isCompressionEnabled(int appID) const;
    bool getUDPOutgoingInterfaces(std::set<std::string>& interfaces);
    const char* getUDPIncomingInterface() const;
    const char* getTCPInterface() const;
    int getSubscriptionTimeoutSec() const { return m_subscriptionTimeoutSec; }
    // Half the subscription time-out, and never below 1 s.
    int getSubscriptionCheckPeriodSec() const;
    int getMirelApiKeepAlivePeriodMs() const { return m_keepAlivePeriodMs; }
    int getMirelApiKeepAliveTimeoutMs() const { return m_keepAliveTimeoutMs; }
    int getBusKeepAliveTimeoutMs() const { return m_busKeepAliveTimeoutMs; }
    // A count of subscriptions, despite the key's name.
    int getSubscriptionRecoveryRate() const { return m_subscriptionRecoveryRate; }
    int getSubscriptionRecoveryPeriodSec() const { return m_subscriptionRecoveryPeriodSec; }
    int getTimeBeginPeriod() const { return m_timeBeginPeriod; }
    int getMaxFrameBytes() const { return m_maxFrameBytes; }
    // The inquiries a bus listener keeps open for one requester; past it a
    // request is dropped.
    int getBusMaxInquiriesPerRequester() const { return m_busMaxInquiriesPerRequester; }
    bool addOutgoingInterface(const char* text);

private:
    enum class Block { OUTSIDE, COMMON, APPLICATION };

    void parseLine(const std::string& line, int lineNo, const char* path, Block& block,
                   std::unique_ptr<CMirelApiApplicationConfig>& application);
    void parseCommonLine(const std::string& line, int lineNo, const char* path, Block& block);
    void parseApplicationLine(const std::string& line, int lineNo, const char* path, Block& block,
                              std::unique_ptr<CMirelApiApplicationConfig>& application);
    void endApplicationBlock(const char* path, std::unique_ptr<CMirelApiApplicationConfig>& application);
    static bool isBlockMarker(const std::string& line, const char* marker, std::string* name);
    static bool isAssignment(const std::string& line, const char* key, std::string* value);

    Kordo::CMutex m_lock;
    bool m_loaded = false;
    std::string m_udpIP;  // empty: not set
    int m_udpPort = 0;
    std::optional<std::string> m_udpIncomingInterface;
    std::string m_tcpInterface;  // empty: not set
    int m_tcpRerequestPort = 0;
    std::map<int, std::unique_ptr<CMirelApiApplicationConfig>> m_applications;
    std::set<std::string> m_udpOutgoingInterfaces;
    int m_subscriptionTimeoutSec = 16;
    int m_keepAlivePeriodMs = 10000;
    int m_keepAliveTimeoutMs = 30000;
    int m_busKeepAliveTimeoutMs = 30000;
    int m_subscriptionRecoveryRate = 2000;
    int m_subscriptionRecoveryPeriodSec = 30;
    int m_timeBeginPeriod = 1;
    int m_maxFrameBytes = DEFAULT_MAX_FRAME_BYTES;
    int m_busMaxInquiriesPerRequester = DEFAULT_BUS_MAX_INQUIRIES_PER_REQUESTER;
};

// The value of a number in a configuration line: its leading decimal digits,
// no sign; 0 when there are none. False when the digits exceed INT32_MAX.
bool ParseConfigNumber(const std::string& text, int* value);
