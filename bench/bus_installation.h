// A temporary installation for the programs that drive MirelApi's bus: a
// "MirelApi.cfg" whose common block puts the channel on a random group of
// 239.<second>.0.0/16 and a random port, with every interface on 127.0.0.1,
// named by "ORVANTA_INSTALLATION_PATH" before the library's first call.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_util.h"

namespace bench {

struct BusChannel {
    std::string ip;
    int port = 0;
};

inline BusChannel InstallBusChannel(const char* folderPrefix, int second, int firstPort) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> part(1, 254);
    BusChannel channel{"239." + std::to_string(second) + "." + std::to_string(part(random)) + "." +
                           std::to_string(part(random)),
                       std::uniform_int_distribution<int>(firstPort, firstPort + 9999)(random)};
    std::string pattern = std::string("/tmp/") + folderPrefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        Fail("mkdtemp");
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "commonfiles/config");
    std::ofstream(root / "commonfiles/config/MirelApi.cfg")
        << "begin_common_configuration\nudp_IP = " << channel.ip << "\nudp_port = " << channel.port
        << "\ntcp_rerequest_port = " << channel.port + 1
        << "\ntcp_interface = 127.0.0.1\nudp_incoming_interface = 127.0.0.1\nudp_outgoing_interface = "
           "127.0.0.1\n"
           "end_common_configuration\n";
    setenv("ORVANTA_INSTALLATION_PATH", root.c_str(), 1);
    return channel;
}

}  // namespace bench
