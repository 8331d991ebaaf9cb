/*
 * Reads a text configuration file of one common block and numbered application blocks, and answers
 * queries from the values kept. The load method cuts each line down to its text and hands it to
 * parseLine, which passes it on according to the block that is open. A bad line is traced with its
 * number and skipped, so reading goes on and the remaining lines still count. An application's
 * settings collect in a separate object that joins the map only when its end marker finds them
 * complete. At the end, load succeeds if the common address and both ports are set.
 */
#include "configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

// The markers are matched as case-sensitive line beginnings, and whatever follows one on its line
// is taken as the block's name.
constexpr const char* kBeginCommon = "begin_common_configuration";
constexpr const char* kEndCommon = "end_common_configuration";
constexpr const char* kBeginApplication = "begin_application_configuration";
constexpr const char* kEndApplication = "end_application_configuration";
// The largest number that fits the 16-bit port field of UDP and TCP.
constexpr int kMaxPort = 65535;

// Strips spaces and tabs only. For two spaces, "a b" and a tab, first is 2 and last is 4, so 3
// characters are kept; a blank text gives an empty string.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// One line without its line feed: at most MAX_LINE_CHARS characters are kept,
// the rest up to the line feed is read and dropped, as is everything after a
// NUL byte. A carriage return ending the line (a file edited on Windows) is
// no part of it. False at the end of the file with nothing read.
bool ReadLine(FILE* file, std::string* line) {
    line->clear();
    bool any = false;
    bool cut = false;
    bool afterNul = false;
    int c;
    while ((c = std::getc(file)) != EOF) {
        // Set before the line feed is looked at, so an empty line still returns true and is
        // counted. A last line without a line feed is returned too, and the call after it gives
        // false.
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == '\0') {
            afterNul = true;
        }
        // Reading continues to the line feed although nothing more is kept; stopping here would
        // make the rest appear as a new line and shift the line numbers.
        if (afterNul) {
            continue;
        }
        if (line->size() < CMirelApiConfiguration::MAX_LINE_CHARS) {
            line->push_back(static_cast<char>(c));
        } else {
            cut = true;
        }
    }
    // In a cut line the last character kept is not the end of the line, so a carriage return there
    // is left in place.
    if (!cut && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return any;
}

void TraceInvalidValue(const char* path, int lineNo) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "configuration file[%s]. Invalid value at line[%d]", path, lineNo);
}

void TraceUnexpected(const char* path, int lineNo) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "configuration file[%s]. Unexpected command at line[%d]", path, lineNo);
}

// Lets the unique_ptr in load close the file on every way out; unique_ptr does not call its
// deleter for a null pointer, so a failed open is not closed.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Reads leading digits and ignores what follows: "80x" gives 80, while "", "x" and "-5" give 0 and
// still return true. Callers that need a positive number must therefore test for it. False means a
// value above 2147483647 and leaves *value unchanged.
bool ParseConfigNumber(const std::string& text, int* value) {
    int64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        result = result * 10 + (c - '0');
        // Tested after each digit, so result is at most 2147483647 before the next step, and ten
        // times that plus 9 fits easily in 64 bits.
        if (result > INT32_MAX) {
            return false;
        }
    }
    *value = static_cast<int>(result);
    return true;
}

// "begin_application_configuration 12" gives the name "12"; a marker alone on its line matches
// with an empty name. Leading blanks are skipped before the cut to MAX_VALUE_CHARS, so they do not
// use up the limit.
bool CMirelApiConfiguration::isBlockMarker(const std::string& line, const char* marker, std::string* name) {
    // The string operations may fail to get memory; that is traced and then treated as a line that
    // does not match.
    try {
        const size_t markerLength = std::strlen(marker);
        if (line.compare(0, markerLength, marker) != 0) {
            return false;
        }
        const size_t start = line.find_first_not_of(" \t\r\n", markerLength);
        *name = start == std::string::npos ? std::string() : Trim(line.substr(start, MAX_VALUE_CHARS));
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiConfiguration::isBlockMarker()");
        return false;
    }
}

// Matches a line of the form key = value, with or without blanks around the sign. The value may be
// empty, and the callers decide whether that is allowed. It may also contain further equals signs,
// since the first one in the line divides it.
bool CMirelApiConfiguration::isAssignment(const std::string& line, const char* key, std::string* value) {
    try {
        const size_t keyLength = std::strlen(key);
        // A line no longer than the key has no room for the equals sign, and the test guarantees
        // that line[keyLength] below is a character of the line.
        if (line.size() <= keyLength || line.compare(0, keyLength, key) != 0) {
            return false;
        }
        const char next = line[keyLength];
        // The key must end here, so "udp_port2 = 5" is not taken for udp_port.
        if (next != ' ' && next != '\t' && next != '=') {
            return false;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        *value = Trim(line.substr(equals + 1, MAX_VALUE_CHARS));
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiConfiguration::isAssignment()");
        return false;
    }
}

// Holds m_lock during the whole read. After one complete load, later calls return true at once
// without looking at their path. After an incomplete one m_loaded stays false, so the next call
// opens a file again.
bool CMirelApiConfiguration::load(const char* path) {
    Kordo::CMutexGuard guard(m_lock);
    if (m_loaded) {
        return true;
    }
    std::unique_ptr<FILE, FileCloser> file(path != nullptr ? std::fopen(path, "r") : nullptr);
    // A directory opens on this platform but reads nothing: it is no file.
    struct stat info;
    // The null test must come first, since fileno needs an open file.
    if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Configuration file [%s] not found! [CMirelApiConfiguration::load()]",
                      path != nullptr ? path : "");
        return false;
    }

    // The open block and the application being filled belong together: application is set exactly
    // while block is APPLICATION, and parseApplicationLine relies on it not being null.
    Block block = Block::OUTSIDE;
    std::unique_ptr<CMirelApiApplicationConfig> application;
    std::string line;
    int lineNo = 0;
    while (ReadLine(file.get(), &line)) {
        ++lineNo;
        std::string text = Trim(line);
        // A comment may start anywhere in the line, even inside a value: "tcp_interface = a//b"
        // sets "a". Trimming again removes the blanks that stood before the slashes.
        const size_t comment = text.find("//");
        if (comment != std::string::npos) {
            text = Trim(text.substr(0, comment));
        }
        // Blank and comment lines are skipped here, yet they were counted, so the traces name the
        // line as an editor shows it.
        if (!text.empty()) {
            parseLine(text, lineNo, path, block, application);
        }
    }
    file.reset();
    // An application block still open at the end is dropped.
    application.reset();

    // The checks form one chain, so a file lacking several settings gets a trace for the first one
    // only, in the order address, port, rerequest port.
    bool complete = true;
    if (m_udpIP.empty()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s]. Missing common configuration UDP IP", path);
        complete = false;
    } else if (m_udpPort == 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s]. Missing common configuration UDP port", path);
        complete = false;
    } else if (m_tcpRerequestPort == 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s]. Missing common configuration TCP rerequest port", path);
        complete = false;
    }
    m_loaded = complete;
    return complete;
}

// Begin markers are recognized only outside a block. If an end marker is missing, the next begin
// marker is traced as unexpected, and the lines after it still go to the open block, where a
// udp_IP line would replace the earlier one.
void CMirelApiConfiguration::parseLine(const std::string& line, int lineNo, const char* path, Block& block,
                                       std::unique_ptr<CMirelApiApplicationConfig>& application) {
    if (block == Block::COMMON) {
        parseCommonLine(line, lineNo, path, block);
        return;
    }
    if (block == Block::APPLICATION) {
        parseApplicationLine(line, lineNo, path, block, application);
        return;
    }
    std::string name;
    if (isBlockMarker(line, kBeginCommon, &name)) {
        // A common block counts as present once an address has been stored, not from its begin
        // marker.
        if (!m_udpIP.empty()) {
            // The block's lines then count as unexpected.
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "configuration file[%s]. Duplicated common configuration at line[%d]", path,
                          lineNo);
        } else {
            block = Block::COMMON;
        }
        return;
    }
    if (isBlockMarker(line, kBeginApplication, &name)) {
        int appID = 0;
        if (name.empty()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "configuration file[%s]. Missing name at line [%d] after token[%s].", path, lineNo,
                          kBeginApplication);
        } else if (!ParseConfigNumber(name, &appID)) {
            TraceInvalidValue(path, lineNo);
        } else if (m_applications.count(appID) != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "configuration file[%s] line [%d]. Duplicated application[%d]", path, lineNo,
                          appID);
        } else {
            // The object stays with load until the end marker; the map does not know the number
            // before then.
            application = std::make_unique<CMirelApiApplicationConfig>(appID);
            block = Block::APPLICATION;
        }
        return;
    }
    TraceUnexpected(path, lineNo);
}

// Handles one line of the common block. A repeated setting replaces the earlier value, except
// udp_outgoing_interface, whose values add up. A refused value leaves the setting as it was.
void CMirelApiConfiguration::parseCommonLine(const std::string& line, int lineNo, const char* path,
                                             Block& block) {
    std::string value;
    int number = 0;
    if (isBlockMarker(line, kEndCommon, &value)) {
        block = Block::OUTSIDE;
    } else if (isAssignment(line, "udp_IP", &value)) {
        if (value.empty()) {
            TraceInvalidValue(path, lineNo);
        } else {
            m_udpIP = value;
        }
    } else if (isAssignment(line, "udp_port", &value)) {
        // Zero is refused because it stands for a port not set in the checks of load; it is also
        // what ParseConfigNumber gives for a text without digits.
        if (ParseConfigNumber(value, &number) && number > 0 && number <= kMaxPort) {
            m_udpPort = number;
        } else {
            TraceInvalidValue(path, lineNo);
        }
    } else if (isAssignment(line, "tcp_rerequest_port", &value)) {
        if (ParseConfigNumber(value, &number) && number > 0 && number <= kMaxPort) {
            m_tcpRerequestPort = number;
        } else {
            TraceInvalidValue(path, lineNo);
        }
    } else if (isAssignment(line, "add_interface_for_udp_outgoing_channel", &value)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s]. line[%d]. Command[%s] is no more managed; use[%s] instead",
                      path, lineNo, "add_interface_for_udp_outgoing_channel", "udp_outgoing_interface");
    } else if (isAssignment(line, "udp_outgoing_interface", &value)) {
        if (value.empty()) {
            TraceInvalidValue(path, lineNo);
        } else {
            addOutgoingInterface(value.c_str());
        }
    } else if (isAssignment(line, "tcp_interface", &value)) {
        // An empty value is passed over silently and keeps the former interface.
        if (!value.empty()) {
            m_tcpInterface = value;
        }
    } else if (isAssignment(line, "udp_incoming_interface", &value)) {
        // An empty value is stored here too, and getUDPIncomingInterface then returns an empty
        // text instead of null.
        m_udpIncomingInterface = value;
    } else {
        // The plain integer settings share one rule, so each is a row with its key, its member and
        // the smallest value accepted. The table is static and built once; the member pointers are
        // applied to this object in the loop below.
        static const struct {
            const char* key;
            int CMirelApiConfiguration::*setting;
            int minimum;
        } kTimings[] = {
            {"subscription_timeout_sec", &CMirelApiConfiguration::m_subscriptionTimeoutSec, 1},
            {"mirelapi_keep_alive_period_ms", &CMirelApiConfiguration::m_keepAlivePeriodMs, 1},
            {"mirelapi_keep_alive_timeout_ms", &CMirelApiConfiguration::m_keepAliveTimeoutMs, 1},
            {"bus_keep_alive_timeout_ms", &CMirelApiConfiguration::m_busKeepAliveTimeoutMs, 1},
            {"subscription_recovery_rate_sec", &CMirelApiConfiguration::m_subscriptionRecoveryRate, 1},
            {"subscription_recovery_period_sec", &CMirelApiConfiguration::m_subscriptionRecoveryPeriodSec, 1},
            {"time_begin_period", &CMirelApiConfiguration::m_timeBeginPeriod, 1},
            // A frame is never shorter than its length field and type byte.
            {"mirelapi_max_frame_bytes", &CMirelApiConfiguration::m_maxFrameBytes, 5},
            {"bus_max_inquiries_per_requester", &CMirelApiConfiguration::m_busMaxInquiriesPerRequester, 1},
        };
        // The return after a match matters: without it a handled line would reach the trace for
        // unexpected commands.
        for (const auto& timing : kTimings) {
            if (isAssignment(line, timing.key, &value)) {
                // 0, no digits, a sign or an overflow keep the setting as it was.
                if (ParseConfigNumber(value, &number) && number >= timing.minimum) {
                    this->*timing.setting = number;
                } else {
                    TraceInvalidValue(path, lineNo);
                }
                return;
            }
        }
        TraceUnexpected(path, lineNo);
    }
}

// Values go into the pending application and not into the map, so a query cannot see a block that
// is half read.
void CMirelApiConfiguration::parseApplicationLine(const std::string& line, int lineNo, const char* path,
                                                  Block& block,
                                                  std::unique_ptr<CMirelApiApplicationConfig>& application) {
    std::string value;
    int number = 0;
    if (isBlockMarker(line, kEndApplication, &value)) {
        // The block is closed whether or not the application is accepted, so the lines after it
        // are read as outside.
        endApplicationBlock(path, application);
        block = Block::OUTSIDE;
    } else if (isAssignment(line, "udp_IP", &value)) {
        if (value.empty()) {
            TraceInvalidValue(path, lineNo);
        } else {
            application->m_udpIP = value;
        }
    } else if (isAssignment(line, "udp_port", &value)) {
        // As in the common block, 0 is kept free to mean a port not set, which endApplicationBlock
        // tests.
        if (ParseConfigNumber(value, &number) && number > 0 && number <= kMaxPort) {
            application->m_udpPort = number;
        } else {
            TraceInvalidValue(path, lineNo);
        }
    } else if (isAssignment(line, "tcp_rerequest_port", &value)) {
        if (ParseConfigNumber(value, &number) && number > 0 && number <= kMaxPort) {
            application->m_tcpRerequestPort = number;
        } else {
            TraceInvalidValue(path, lineNo);
        }
    } else if (isAssignment(line, "bus_sender_receiver_both_active", &value)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s] line[%d]. This command is no more managed!", path, lineNo);
    } else if (isAssignment(line, "is_compression_enabled", &value)) {
        // The text itself is compared, so "01" or "1 x" is refused rather than read as a number.
        if (value == "1" || value == "0") {
            application->m_compressionEnabled = value == "1";
        } else {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "configuration file[%s], line[%d], command[%s]. Invalid value[%s]; valid values are(%s,%s)",
                path, lineNo, "is_compression_enabled", value.c_str(), "1", "0");
        }
    } else {
        TraceUnexpected(path, lineNo);
    }
}

// Moves a complete application into the map or drops it with a trace for the first missing
// setting. The number of a dropped one stays free, so a later block may use it without being
// reported as duplicated.
void CMirelApiConfiguration::endApplicationBlock(const char* path,
                                                 std::unique_ptr<CMirelApiApplicationConfig>& application) {
    const int appID = application->m_appID;
    if (application->m_udpIP.empty()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s]. Missing UDP IP for application[%d]", path, appID);
    } else if (application->m_udpPort == 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "configuration file[%s]. Missing port for application[%d]", path, appID);
    } else if (application->m_tcpRerequestPort == 0) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "configuration file[%s]. Missing common configuration TCP rerequest port for application[%d]",
            path, appID);
    } else {
        m_applications[appID] = std::move(application);
    }
    // After a move the pointer is already null and this does nothing; for a refused application it
    // frees the object.
    application.reset();
}

// The returned address points into this object's string and is valid until that string changes. On
// false the three outputs are left untouched.
bool CMirelApiConfiguration::getCommonUDPChannel(const char** IP, int* port, int* tcpRerequestPort) const {
    if (m_udpIP.empty()) {
        return false;
    }
    *IP = m_udpIP.c_str();
    *port = m_udpPort;
    *tcpRerequestPort = m_tcpRerequestPort;
    return true;
}

bool CMirelApiConfiguration::getApplicationUDPChannel(int appID, const char** IP, int* port,
                                                      int* tcpRerequestPort) const {
    // An application without a block of its own gives false; the common channel is not substituted
    // here, so a caller wanting it has to ask for it.
    const auto found = m_applications.find(appID);
    if (found == m_applications.end() || found->second->m_udpIP.empty()) {
        return false;
    }
    *IP = found->second->m_udpIP.c_str();
    *port = found->second->m_udpPort;
    *tcpRerequestPort = found->second->m_tcpRerequestPort;
    return true;
}

// An unknown application counts as having compression off.
bool CMirelApiConfiguration::isCompressionEnabled(int appID) const {
    const auto found = m_applications.find(appID);
    return found != m_applications.end() && found->second->m_compressionEnabled;
}

bool CMirelApiConfiguration::getUDPOutgoingInterfaces(std::set<std::string>& interfaces) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // Adds to the caller's set without emptying it first, and as a set it drops interfaces
        // already present.
        interfaces.insert(m_udpOutgoingInterfaces.begin(), m_udpOutgoingInterfaces.end());
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiConfiguration::getUDPOutgoingInterfaces");
        return false;
    }
}

const char* CMirelApiConfiguration::getUDPIncomingInterface() const {
    return m_udpIncomingInterface ? m_udpIncomingInterface->c_str() : nullptr;
}

const char* CMirelApiConfiguration::getTCPInterface() const {
    return m_tcpInterface.empty() ? nullptr : m_tcpInterface.c_str();
}

// Half the time-out, rounded down: 5 s gives a check period of 2 s.
int CMirelApiConfiguration::getSubscriptionCheckPeriodSec() const {
    // A time-out of 1 s would otherwise give a period of 0 and a spinning timer.
    return std::max(1, m_subscriptionTimeoutSec >> 1);
}

// Takes no lock itself, because load reaches it through parseCommonLine with m_lock already held.
// An interface named twice is kept once, and the call still returns true.
bool CMirelApiConfiguration::addOutgoingInterface(const char* text) {
    if (text == nullptr) {
        return false;
    }
    try {
        m_udpOutgoingInterfaces.insert(text);
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiConfiguration::addOutgoingInterface");
        return false;
    }
}
