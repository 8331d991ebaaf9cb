// The Calc pipe-name setting read from a real "Tabrix.cfg".
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/host/host_settings.h"
#include "temp_dir.h"

using namespace Tabrix::Host;

namespace {

// Section and key match in either letter case, and blanks, quotes and a carriage return around the
// value are dropped. A semicolon or comma would add further parts to a UNO connection string, so
// such names are refused, as are a path, an empty value and a key under another section.
TEST(HostSettings, ThePipeNameIsReadAndOnlyPlainNamesAreTaken) {
    const struct {
        const char* file;
        bool ok;
        const char* name;
    } cases[] = {
        {"[SPREADSHEET_SETTINGS]\nCALC_PIPE_NAME=tabrix-calc_1.0\n", true, "tabrix-calc_1.0"},
        {"[spreadsheet_settings]\r\ncalc_pipe_name = \"calc\"\r\n", true, "calc"},
        {"[SPREADSHEET_SETTINGS]\nCALC_PIPE_NAME=calc;urp;StarOffice.ServiceManager\n", false, ""},
        {"[SPREADSHEET_SETTINGS]\nCALC_PIPE_NAME=a,b\n", false, ""},
        {"[SPREADSHEET_SETTINGS]\nCALC_PIPE_NAME=../x\n", false, ""},
        {"[SPREADSHEET_SETTINGS]\nCALC_PIPE_NAME=\n", false, ""},
        {"[GENERIC_SETTINGS]\nCALC_PIPE_NAME=calc\n", false, ""},
        {"", false, ""},
    };
    TempDir dir("tabrix-host-settings");
    const std::string path = dir / "Tabrix.cfg";
    for (const auto& c : cases) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before it is read.
        std::ofstream(path, std::ios::trunc) << c.file;
        // A refused name must leave the caller's string as it was and give a reason.
        std::string name = "unchanged", why;
        EXPECT_EQ(ReadCalcPipeName(path, &name, &why), c.ok) << c.file;
        if (c.ok) {
            EXPECT_EQ(name, c.name);
        } else {
            EXPECT_FALSE(why.empty()) << c.file;
            EXPECT_EQ(name, "unchanged");
        }
    }
    std::string why;
    // The longest permitted name passes and one character more fails.
    EXPECT_TRUE(ValidPipeName(std::string(kPipeNameMax, 'p'), &why));
    EXPECT_FALSE(ValidPipeName(std::string(kPipeNameMax + 1, 'p'), &why));
}

}  // namespace
