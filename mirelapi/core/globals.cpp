#include "globals.h"

CMirelApiProcessObjects& MirelApiProcess() {
    static CMirelApiProcessObjects* const objects = new CMirelApiProcessObjects();
    return *objects;
}

namespace {

// Built while the library loads, before any entry function can run.
[[maybe_unused]] const CMirelApiProcessObjects& g_builtAtLoad = MirelApiProcess();

}  // namespace
